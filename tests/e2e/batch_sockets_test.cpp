// The batch sockets of punch attempts, which the process holds together within what it may hold.

#include <sys/resource.h>

#include <fstream>

#include "e2e/library_test.h"
#include "e2e/process.h"

namespace e2e {
namespace {

/// Attempts whose batch sockets stay open until they give up: everything that the devices send is lost but what they
/// tell the punch servers, which therefore report them to the library.
class batch_sockets : public library_test {
protected:
    ~batch_sockets() override { setrlimit(RLIMIT_NOFILE, &original_); }

    /// Lets this process, and the host of the library that it starts, hold `limit` descriptors.
    void limit_descriptors(rlim_t limit) {
        rlimit lowered = original_;
        lowered.rlim_cur = limit;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    }

    void add_silent_device(const std::string& id) {
        const testbed::impairment silent{
            .loss = 1, .spared = [](std::string_view datagram) { return v1::type_of(datagram) == v1::type::verify; }};
        add_device({.id = id, .link = silent});
        bed.call([&] {
            // Long enough for the attempts to be watched with their sockets open.
            service.punch_answer["create_time"] = 30'000;
            service.punch_answer["client_heartbeat_timeout"] = 30'000;
        });
    }

private:
    rlimit original_ = [] {
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        return limit;
    }();
};

TEST_F(batch_sockets, two_attempts_at_once_leave_the_host_half_its_descriptors) {
    constexpr std::ptrdiff_t limit = 1024;
    limit_descriptors(limit);
    const std::string second_id = "wva000000000000002";
    add_silent_device(device_id);
    add_silent_device(second_id);
    ON_BED(service.punch_answer["socket_number"] = 2000);
    const std::ptrdiff_t before = count_descriptors();

    init();
    const auto first = connected_session(device_id);
    const auto second = connected_session(second_id);
    ASSERT_EQ(first->map(), 0);
    ASSERT_EQ(second->map(mapped_port + 1), 0);
    ASSERT_EVENTUALLY(service.punch_servers_informed(1) && service.punch_servers_informed(2));
    // Each session's connections, its punch socket, its listener, and the library's logs.
    EXPECT_LE(count_descriptors() - before, limit / 2 + 32);
}

TEST_F(batch_sockets, a_large_socket_number_opens_no_more_than_the_process_may_hold) {
    // Half of this, and on Windows, which sets no such limit, as many: an eighth of its dynamic ports.
    constexpr std::ptrdiff_t bound = 2048;
    limit_descriptors(2 * bound);
    add_silent_device(device_id);
    ON_BED(service.punch_answer["socket_number"] = 3000);
    const std::ptrdiff_t before = count_udp_sockets_in_network();

    const auto device = mapped_session();
    ASSERT_EVENTUALLY(service.punch_servers_informed(1));
    // With the attempt's first socket.
    EXPECT_LE(count_udp_sockets_in_network() - before, bound + 1);
}

TEST_F(batch_sockets, takes_no_more_than_an_eighth_of_the_ports_that_the_system_hands_out) {
    // The network is this test's own, and so is its range of ports.
    constexpr const char* range_file = "/proc/sys/net/ipv4/ip_local_port_range";
    constexpr std::ptrdiff_t ports = 800;
    {
        std::ofstream range(range_file);
        range << "40000 " << 40000 + ports - 1 << "\n";
        ASSERT_TRUE(range.flush()) << range_file;
    }
    limit_descriptors(16384);
    add_silent_device(device_id);
    ON_BED(service.punch_answer["socket_number"] = 3000);
    const std::ptrdiff_t before = count_udp_sockets_in_network();

    const auto device = mapped_session();
    ASSERT_EVENTUALLY(service.punch_servers_informed(1));
    // With the attempt's first socket.
    EXPECT_LE(count_udp_sockets_in_network() - before, ports / 8 + 1);
}

}  // namespace
}  // namespace e2e
