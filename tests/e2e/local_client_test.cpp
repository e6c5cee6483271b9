// What another local process can do to the mapped port. The host runs in a process of its own, so that its memory and
// its descriptors can be measured and limited.
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "e2e/paths.h"
#include "e2e/process.h"

namespace e2e {
namespace {

using testing::HasSubstr;
using testing::Not;

/// How many connections wait at the mapped port for the host to accept them.
std::size_t waiting_at_mapped_port() {
    std::ifstream table("/proc/net/tcp");
    const std::string listener = fmt::format("0100007F:{:04X}", mapped_port);
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        // For a listener, the receive queue is the accept queue.
        if (local == listener && state == "0A") return std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
    return 0;
}

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t found = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
    return found;
}

class local_client : public library_test, public testing::WithParamInterface<path> {
protected:
    void SetUp() override {
        library_test::SetUp();
        GetParam().add(*this);
        host.emplace(files.path(), GetParam().id);
        ASSERT_TRUE(testbed::wait_until([] { return listening(mapped_port); }));
    }

    bool earlier() const { return GetParam().id == earlier_id; }
    /// The log of the generation under test, whole once the host has finished.
    std::string log_name(const char* rotation = "") const {
        return fmt::format("p2p_v{}{}.log", earlier() ? 0 : 1, rotation);
    }

    std::optional<host_process> host;
};

TEST_P(local_client, has_its_text_logged_only_in_part_and_held_not_at_all) {
    // Records as the log writes them, a window title and a cleared screen, then enough to fill the log many times.
    const std::string forged = "\r\n[2026-12-30 01:00:00.000] [important 1 1] [info ] forged\x1b]0;owned\x07\x1b[2J\n";
    std::string text = "[stream]" + forged;
    text.resize(0xfffffe, 'x');
    const std::string header = first_header(text);
    text = {};

    host->forget_peak();
    ASSERT_TRUE(open().carries(MiB));
    const std::size_t plain_peak = host->peak_memory();
    host->forget_peak();
    ASSERT_TRUE(open(header).carries(MiB));
    const std::size_t announced_peak = host->peak_memory();
    std::cout << "The host's peak: " << plain_peak / KiB << " KiB with a plain connection, " << announced_peak / KiB
              << " KiB with a header of " << header.size() / KiB << " KiB\n";
    if (!host_process::memory_is_shadowed()) {
        EXPECT_LT(announced_peak, plain_peak + 4 * MiB);
    }

    ASSERT_TRUE(host->finish());
    EXPECT_FALSE(std::filesystem::exists(files.path(log_name(".1")))) << "the log has rolled over";
    const std::string log = files.read(log_name());
    EXPECT_LT(log.size(), MiB);
    EXPECT_THAT(log, HasSubstr("[stream]\\x0d\\x0a[2026-12-30 01:00:00.000] [important 1 1] [info ] "
                               "forged\\x1b]0;owned\\x07\\x1b[2J\\x0axxx"));
    EXPECT_THAT(log, Not(HasSubstr("\n[2026-12-30 01:00:00.000]")));
    EXPECT_EQ(log.find_first_of("\x1b\x07"), std::string::npos);
    if (!earlier()) {
        EXPECT_THAT(log, HasSubstr("<kx_p2p_agent_init"));
        EXPECT_THAT(log, HasSubstr("xxx...(16777214 bytes)], user call connect, is_conn:false, is_stream:true"));
    }
}

TEST_P(local_client, is_told_of_in_the_log_when_the_host_runs_out_of_descriptors) {
    auto probe = open();
    ASSERT_TRUE(probe.carries(KiB));
    const std::size_t limit = host->limit_descriptors(4);
    const auto full = [&] { return host->descriptors_below(limit) == limit; };
    std::vector<tcp_socket> idle;
    do {
        while (!full() || waiting_at_mapped_port() == 0) {
            idle.push_back(tcp_socket::connect(mapped_port));
            ASSERT_TRUE(testbed::wait_until([&] { return waiting_at_mapped_port() == 0 || full(); }));
        }
        // A connection that still waits once the host has passed these bytes on and back is one that it failed to
        // accept, rather than one that it has not tried yet, or one that met a descriptor which the host soon closed.
        ASSERT_TRUE(probe.carries(KiB));
    } while (waiting_at_mapped_port() == 0);
    // A few of its retries pass.
    std::this_thread::sleep_for(3 * 100ms);

    const std::size_t waiting = waiting_at_mapped_port();
    ASSERT_GT(idle.size(), waiting + 2);
    for (std::size_t i = 0; i < waiting + 2; ++i) idle.at(i).close();
    ASSERT_TRUE(testbed::wait_until([] { return waiting_at_mapped_port() == 0; }));
    ASSERT_TRUE(probe.carries(KiB));

    ASSERT_TRUE(host->finish());
    const std::string log = files.read(log_name());
    EXPECT_EQ(count(log, "cannot accept, err:Too many open files, retrying every 100ms"), 1U);
    EXPECT_EQ(count(log, "accepting again"), 1U);
}

INSTANTIATE_TEST_SUITE_P(, local_client, testing::ValuesIn([] {
                             std::vector<path> punched;
                             for (const path& way : all_paths()) {
                                 if (way.name == "current_punched" || way.name == "earlier_punched") {
                                     punched.push_back(way);
                                 }
                             }
                             return punched;
                         }()),
                         testing::PrintToStringParamName());

}  // namespace
}  // namespace e2e
