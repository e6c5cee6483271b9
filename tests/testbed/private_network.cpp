#include "testbed/private_network.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <system_error>
#include <vector>

namespace testbed {
namespace {

/// Tells a restarted program, and its children, how far the set-up has come.
constexpr const char* stage_variable = "KX_TESTBED_NAMESPACE";

constexpr const char* advice = R"(The test bed needs a private network namespace, and `unshare -rnm true` fails here.
  Debian:  sudo sysctl kernel.unprivileged_userns_clone=1 user.max_user_namespaces=15000
  Ubuntu:  sudo sysctl kernel.apparmor_restrict_unprivileged_userns=0
  In a container, allow it to make namespaces and mounts (CAP_SYS_ADMIN and CAP_NET_ADMIN), or run as root outside.
)";

int checked(int result, const char* what) {
    if (result < 0) throw std::system_error(errno, std::generic_category(), what);
    return result;
}

[[noreturn]] void restart_under_unshare(char** argv) {
    std::string self = std::filesystem::read_symlink("/proc/self/exe");
    std::string program = "unshare";
    // Root needs no user namespace, and some machines give it none. Without one, a test may also act as another user.
    const bool root = geteuid() == 0;
    for (std::string options : {root ? "-nm" : "-rnm", root ? "-rnm" : "-nm"}) {
        if (std::system(("unshare " + options + " true 2>/dev/null").c_str()) != 0) continue;
        std::vector<char*> arguments{program.data(), options.data(), self.data()};
        for (char** argument = argv + 1; *argument; ++argument) arguments.push_back(*argument);
        arguments.push_back(nullptr);
        setenv(stage_variable, "entered", 1);
        execvp(arguments[0], arguments.data());
    }
    std::cerr << advice;
    std::exit(EXIT_FAILURE);
}

void bring_loopback_up() {
    const int control = checked(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0), "socket");
    ifreq request{};
    std::string("lo").copy(request.ifr_name, IFNAMSIZ - 1);
    request.ifr_flags = IFF_UP;
    checked(ioctl(control, SIOCSIFFLAGS, &request), "bringing loopback up");
    close(control);
}

/// Covers `path`, in this mount namespace only, with a file that holds `text`. Every user may read it, as the file
/// that it covers: a test may run a program as another user, and one that cannot read the hosts file resolves no name.
void cover_file(const char* path, const std::string& text) {
    constexpr mode_t readable_by_all = 0644;
    std::string cover = std::filesystem::temp_directory_path() / "kx_testbed_XXXXXX";
    const int file = checked(mkstemp(cover.data()), "mkstemp");
    checked(fchmod(file, readable_by_all), "fchmod");
    close(file);
    std::ofstream(cover) << text;
    checked(mount(cover.c_str(), path, nullptr, MS_BIND, nullptr), path);
    unlink(cover.c_str());
}

void make_names_private() {
    cover_file("/etc/hosts", "127.0.0.1 localhost\n");
    if (std::filesystem::exists("/etc/nsswitch.conf")) cover_file("/etc/nsswitch.conf", "hosts: files\n");
    // A name cache daemon would answer from outside: its socket is a file, which no network namespace hides.
    if (std::filesystem::exists("/run/nscd")) checked(mount("none", "/run/nscd", "tmpfs", 0, nullptr), "/run/nscd");
}

/// Both ends of every connection are in one process.
void raise_descriptor_limit() {
    rlimit limit{};
    checked(getrlimit(RLIMIT_NOFILE, &limit), "getrlimit");
    limit.rlim_cur = limit.rlim_max;
    checked(setrlimit(RLIMIT_NOFILE, &limit), "setrlimit");
}

int open_current_network() {
    return checked(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC), "opening the network namespace");
}

/// Takes the calling thread back to the network namespace it was in.
class return_ticket {
public:
    return_ticket() = default;
    return_ticket(const return_ticket&) = delete;
    return_ticket& operator=(const return_ticket&) = delete;
    ~return_ticket() {
        if (setns(home_, CLONE_NEWNET) < 0) std::abort();
        close(home_);
    }

private:
    int home_ = open_current_network();
};

void open_at(const site& where, const std::function<void()>& open_socket) {
    where.network ? where.network->enter(open_socket) : open_socket();
}

}  // namespace

void enter_private_network(char** argv) {
    const char* stage = std::getenv(stage_variable);
    if (!stage) restart_under_unshare(argv);
    if (std::string_view(stage) == "ready") return;
    bring_loopback_up();
    make_names_private();
    raise_descriptor_limit();
    setenv(stage_variable, "ready", 1);
}

void add_host(const std::string& name, const std::string& address) {
    if (!std::getenv(stage_variable)) throw std::logic_error("add_host would write to the machine's own hosts file");
    std::ofstream("/etc/hosts", std::ios::app) << address << ' ' << name << '\n';
}

void run_command(const std::string& command) {
    // ip and nft live in folders that an ordinary user's PATH lacks.
    const std::string script = "set -e; PATH=\"$PATH:/usr/sbin:/sbin\"\n" + command;
    if (std::system(script.c_str()) != 0) throw std::runtime_error("command failed: " + command);
}

network_namespace::network_namespace() {
    const return_ticket ticket;
    checked(unshare(CLONE_NEWNET), "making a network namespace");
    descriptor_ = open_current_network();
    bring_loopback_up();
}

network_namespace::~network_namespace() {
    close(descriptor_);
}

void network_namespace::enter(const std::function<void()>& job) const {
    const return_ticket ticket;
    checked(setns(descriptor_, CLONE_NEWNET), "entering a network namespace");
    job();
}

void network_namespace::run_command(const std::string& command) const {
    enter([&] { testbed::run_command(command); });
}

std::string network_namespace::path() const {
    return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(descriptor_);
}

tcp::acceptor site::listen(asio::io_context& io, std::uint16_t port) const {
    tcp::acceptor acceptor(io);
    open_at(*this, [&] { acceptor = tcp::acceptor(io, {asio::ip::make_address(address), port}); });
    return acceptor;
}

udp::socket site::bind(asio::io_context& io, std::uint16_t port) const {
    udp::socket socket(io);
    open_at(*this, [&] { socket = udp::socket(io, {asio::ip::make_address(address), port}); });
    return socket;
}

}  // namespace testbed
