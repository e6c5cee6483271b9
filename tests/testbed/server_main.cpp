/*
 * Parses its arguments, enters a private network and there sets up one TCP service and five
 * devices of two generations that offer it. The options are gathered in one `settings` value
 * first, so a bad argument is reported before the network is touched. The devices are added in one
 * call on the bed, which stays alive in main until the command has ended or, without a command,
 * until the process is killed.
 */
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <iterator>

#include "testbed/v0/service.h"
#include "testbed/v1/service.h"

namespace {

using namespace testbed;

constexpr const char* usage = R"(usage: kx_testbed_server [option value]... [-- command [argument]...]

Plays the services and devices for the test build of the library, in a private network. With a command it runs that
inside the network and ends with its status. Without one it prints "ready" and serves until it is killed, which suits a
program that has entered such a network itself and starts this one from there.

  --service-port PORT  the TCP service on 127.0.0.1 that the devices offer (default: a web server with the page /)
  --file PATH          what that web server sends for /file
  --loss RATE          of datagrams, from 0 to 1, in each direction; likewise --reordering and --duplication
  --delay-ms TIME      of datagrams, in each direction
  --seed NUMBER        of the above

The router is router.test. The device id chooses the paths:
  wva-relay  a relay only
  wva-punch  a punched path only
  wva-move   a relay at once and a punched path after a second
The earlier generation has these; the current one finds them offline. Ask for them with a session made from a null
record, or with the second session made for the id:
  qda-relay  a relay only
  qda-punch  a punched path only
)";

struct settings {
    std::uint16_t service_port = 0;
    std::string file;
    impairment link;
    // Points into main's argv, whose closing null also ends the command's own argument list. Null
    // means to serve until killed.
    char** command = nullptr;
};

std::string read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::invalid_argument("cannot read " + path);
    return {std::istreambuf_iterator<char>(file), {}};
}

void set_option(settings& chosen, const std::string& name, const std::string& value) {
    if (name == "--service-port") {
        chosen.service_port = static_cast<std::uint16_t>(std::stoi(value));
    } else if (name == "--file") {
        chosen.file = read_file(value);
    } else if (name == "--loss") {
        chosen.link.loss = std::stod(value);
    } else if (name == "--reordering") {
        chosen.link.reordering = std::stod(value);
    } else if (name == "--duplication") {
        chosen.link.duplication = std::stod(value);
    } else if (name == "--delay-ms") {
        chosen.link.delay = std::chrono::milliseconds(std::stoi(value));
    } else if (name == "--seed") {
        chosen.link.seed = static_cast<std::uint32_t>(std::stoul(value));
    } else {
        throw std::invalid_argument("unknown option " + name);
    }
}

// Takes pairs of name and value up to "--" or the end. The value is checked for null before the
// step of two, so the step cannot pass argv's closing null. With `--loss 0.1 -- ls -l` the loop
// stops at "--" and the command begins at `ls`; a "--" with nothing after it leaves the command
// null.
settings parse(char** argument) {
    settings chosen;
    for (; *argument && std::string_view(*argument) != "--"; argument += 2) {
        if (!argument[1]) throw std::invalid_argument(std::string(*argument) + " needs a value");
        set_option(chosen, argument[0], argument[1]);
    }
    if (*argument && argument[1]) chosen.command = argument + 1;
    return chosen;
}

tcp::endpoint device_service(bed& host, const settings& chosen) {
    // With a port given, no web server is made and the content read for --file goes unused.
    if (chosen.service_port != 0) return {asio::ip::address_v4::loopback(), chosen.service_port};
    auto& pages = host.add<web_server>();
    pages.answer("/", {200, "Hello from the device.\n"});
    pages.answer("/file", {200, chosen.file});
    return host.add_service([&pages](const channel_ptr& client) { pages.serve(client); });
}

void add_current_generation(bed& host, const tcp::endpoint& offered, const impairment& link) {
    auto& service = host.add<v1::service>(host);
    // The relay-only device is not given `link`, so --loss and the other link options do not reach
    // it.
    service.add_device({.id = "wva-relay", .service = offered, .punch = false});
    service.add_device({.id = "wva-punch", .service = offered, .relay = false, .link = link});
    service.add_device({.id = "wva-move", .service = offered, .punch_delay = 1s, .link = link});
}

void add_earlier_generation(bed& host, const tcp::endpoint& offered, const impairment& link) {
    auto& service = host.add<v0::service>(host);
    service.add_device({.id = "qda-relay", .service = offered, .punch = false});
    service.add_device({.id = "qda-punch", .service = offered, .relay = false, .link = link});
}

int run(char** command) {
    pid_t child = 0;
    int status = 0;
    if (posix_spawnp(&child, command[0], nullptr, nullptr, command, environ) != 0) {
        throw std::runtime_error(std::string("cannot run ") + command[0]);
    }
    waitpid(child, &status, 0);
    // A command that exits with 3 gives 3 here; one killed by a signal has no exit status and
    // counts as a failure.
    return WIFEXITED(status) ? WEXITSTATUS(status) : EXIT_FAILURE;
}

}  // namespace

int main(int, char** argv) try {
    const settings chosen = parse(argv + 1);
    enter_private_network(argv);
    bed host;
    host.call([&] {
        const tcp::endpoint offered = device_service(host, chosen);
        add_current_generation(host, offered, chosen.link);
        add_earlier_generation(host, offered, chosen.link);
    });
    if (chosen.command) return run(chosen.command);
    // std::endl flushes, so a parent that reads through a pipe sees the line before this process
    // goes to sleep.
    std::cout << "ready" << std::endl;
    for (;;) pause();
} catch (const std::invalid_argument& error) {
    // std::stoi and its relatives throw this type too, so `--seed abc` prints the usage. A number
    // out of their range throws std::out_of_range, which gets only its message below.
    std::cerr << error.what() << "\n\n" << usage;
    return EXIT_FAILURE;
} catch (const std::exception& error) {
    std::cerr << error.what() << '\n';
    return EXIT_FAILURE;
}
