#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "common/global_config.h"
#include "platform/platform.h"
#include "v1/punch/p2p_stun_config.h"
#include "v1/relay/p2p_turn_config.h"

namespace kx_p2p_v1 {
namespace {

using namespace std::chrono_literals;

template <class Config>
Config configured(const std::string& members) {
    Config config;
    const std::string body = R"({"server_list": [{"ip": "10.0.0.1", "port": 5}])" + members + "}";
    EXPECT_TRUE(config.init_iot_config("test", parse_attempt_answer(body).value())) << body;
    return config;
}

struct bounded_time {
    /// Continues the answer, as in `, "create_time": 0`.
    std::string members;
    std::function<std::chrono::milliseconds(const std::string&)> read;
    std::chrono::milliseconds expected;
};

template <auto member>
std::function<std::chrono::milliseconds(const std::string&)> punch() {
    return [](const std::string& members) { return configured<p2p_stun_config>(members).*member; };
}

template <auto member>
std::function<std::chrono::milliseconds(const std::string&)> relay() {
    return [](const std::string& members) { return configured<p2p_turn_config>(members).*member; };
}

TEST(AttemptConfig, TimesThatAPathNeedsReadZeroAsTheDefaultAndStayWithinBounds) {
    const bounded_time rows[] = {
        {R"(, "create_time": 0)", punch<&p2p_stun_config::create_time>(), 5000ms},
        {R"(, "create_time": -1)", punch<&p2p_stun_config::create_time>(), 1min},
        {R"(, "heartbeat_time": 0)", punch<&p2p_stun_config::heartbeat_time>(), 1000ms},
        {R"(, "heartbeat_time": -1)", punch<&p2p_stun_config::heartbeat_time>(), 2500ms},
        {R"(, "heartbeat_time": 3000, "client_heartbeat_timeout": 20000)", punch<&p2p_stun_config::heartbeat_time>(),
         2500ms},
        {R"(, "heartbeat_time": 3000, "client_heartbeat_timeout": 20000, "work_heartbeat_timeout": 20000)",
         punch<&p2p_stun_config::heartbeat_time>(), 3000ms},
        {R"(, "heartbeat_time": 1000, "work_heartbeat_timeout": 1)", punch<&p2p_stun_config::heartbeat_time>(), 1ms},
        {R"(, "client_heartbeat_timeout": 0)", punch<&p2p_stun_config::client_heartbeat_timeout>(), 5000ms},
        {R"(, "client_heartbeat_timeout": -1)", punch<&p2p_stun_config::client_heartbeat_timeout>(), 10min},
        {R"(, "work_heartbeat_timeout": 0)", punch<&p2p_stun_config::work_heartbeat_timeout>(), 5000ms},
        {R"(, "work_heartbeat_timeout": -1)", punch<&p2p_stun_config::work_heartbeat_timeout>(), 10min},
        {R"(, "work_heartbeat_timeout": 600001)", punch<&p2p_stun_config::work_heartbeat_timeout>(), 10min},
        {R"(, "create_time": 0)", relay<&p2p_turn_config::create_time>(), 5000ms},
        {R"(, "free_heartbeat_time": 0)", relay<&p2p_turn_config::free_heartbeat_time>(), 30s},
        {R"(, "free_heartbeat_time": -1, "free_heartbeat_timeout": 8000)",
         relay<&p2p_turn_config::free_heartbeat_time>(), 4000ms},
        {R"(, "free_heartbeat_time": 20000)", relay<&p2p_turn_config::free_heartbeat_time>(), 20000ms},
        {R"(, "free_heartbeat_timeout": 0)", relay<&p2p_turn_config::free_heartbeat_timeout>(), 60000ms},
        {R"(, "free_heartbeat_timeout": -1)", relay<&p2p_turn_config::free_heartbeat_timeout>(), 10min},
        {R"(, "work_heartbeat_time": 0)", relay<&p2p_turn_config::work_heartbeat_time>(), 1000ms},
        {R"(, "work_heartbeat_time": -1)", relay<&p2p_turn_config::work_heartbeat_time>(), 2500ms},
        {R"(, "work_heartbeat_timeout": 0)", relay<&p2p_turn_config::work_heartbeat_timeout>(), 5000ms},
        {R"(, "work_heartbeat_timeout": -1)", relay<&p2p_turn_config::work_heartbeat_timeout>(), 10min},
    };
    for (const bounded_time& row : rows) EXPECT_EQ(row.read(row.members), row.expected) << row.members;
}

TEST(AttemptConfig, TheBatchPaceIsAtMostTwiceTheUsualOneAndSendsAPhaseWithinTheAttempt) {
    const std::pair<const char*, std::uint32_t> rows[] = {
        {R"("send_packet_us": 0)", 200},
        {R"("send_packet_us": 1)", 100},
        {R"("send_packet_us": 99)", 100},
        {R"("send_packet_us": 150)", 150},
        {R"("send_packet_us": 2000, "times_per_ip": 2000)", 2000},
        // The probes for one address, 1 when no phase has any, in the 5 seconds of the usual `create_time`.
        {R"("send_packet_us": -1)", 5'000'000},
        {R"("send_packet_us": -1, "times_per_ip": 2000, "socket_number": 1000)", 2500},
        {R"("send_packet_us": 2147483647, "times_per_ip": 250, "socket_number": 500)", 10'000},
        {R"("send_packet_us": -1, "times_per_ip": 2000, "create_time": -1)", 30'000},
        {R"("send_packet_us": 1000, "times_per_ip": 64512)", 200},
    };
    for (const auto& [members, expected] : rows) {
        EXPECT_EQ(configured<p2p_stun_config>(std::string(", ") + members).send_packet_us, expected) << members;
    }
}

TEST(AttemptConfig, TheBatchPhaseLeavesTheHostHalfItsDescriptorsAndMostOfItsPorts) {
    global_config::instance().max_fd_number = std::numeric_limits<std::uint32_t>::max();
    const std::uint32_t spare = kx::platform::spare_socket_limit();
    EXPECT_LE(spare, kx::platform::descriptor_limit() / 2);
    EXPECT_EQ(configured<p2p_stun_config>(R"(, "socket_number": -1)").socket_number, spare);
    EXPECT_EQ(configured<p2p_stun_config>(R"(, "socket_number": 2)").socket_number, std::min(spare, 2U));
    global_config::instance().max_fd_number = 1;
    EXPECT_EQ(configured<p2p_stun_config>(R"(, "socket_number": -1)").socket_number, 1U);
    global_config::instance().max_fd_number = std::numeric_limits<std::uint32_t>::max();
}

TEST(AttemptConfig, ComplexAttemptsAreSpacedAnHourApartAtMost) {
    const std::pair<const char*, std::chrono::seconds> rows[] = {{"0", 0s},    {"1", 1s},    {"60", 60s},
                                                                 {"3600", 1h}, {"3601", 1h}, {"-1", 1h}};
    for (const auto& [value, expected] : rows) {
        const std::string members = std::string(R"(, "batch_punch_interval_time": )") + value;
        EXPECT_EQ(configured<p2p_stun_config>(members).batch_punch_interval_time, expected) << value;
    }
}

TEST(AttemptConfig, VerifyCodesAreResentEvery50MsAtMost) {
    const std::pair<const char*, std::vector<std::chrono::milliseconds>> rows[] = {
        {"[]", {50ms}},
        {"[0]", {50ms}},
        {"[1, 0, 49, 50, 300]", {50ms, 50ms, 50ms, 300ms}},
        {"[-1]", {4294967295ms}},
    };
    for (const auto& [value, expected] : rows) {
        const std::string members = std::string(R"(, "retransmit": )") + value;
        EXPECT_EQ(configured<p2p_stun_config>(members).retransmit, expected) << value;
    }
    // No attempt lasts longer than a minute, in which 1200 intervals of 50 ms fit.
    std::string many = R"(, "retransmit": [1)";
    for (int i = 0; i < 9999; ++i) many += ", 1";
    EXPECT_EQ(configured<p2p_stun_config>(many + "]").retransmit.size(), 1200u);
}

TEST(AttemptConfig, ARetryIsAskedForAnHourAheadAtMost) {
    const std::pair<const char*, std::chrono::milliseconds> rows[] = {
        {"{}", 0ms},
        {R"({"after_try": 0})", 0ms},
        {R"({"after_try": 3000})", 3000ms},
        {R"({"after_try": 3600000})", 1h},
        {R"({"after_try": 3600001})", 1h},
        {R"({"after_try": 2147483647})", 1h},
        {R"({"after_try": -1})", 1h},
        {R"({"after_try": -2147483648})", 1h},
    };
    for (const auto& [body, expected] : rows) {
        const Json::Value parsed = parse_attempt_answer(body).value();
        kx::json_reader answer(parsed);
        EXPECT_EQ(p2p_stun_config::read_after_try(answer), expected) << body;
        EXPECT_TRUE(answer.ok()) << body;
    }
    const Json::Value text = parse_attempt_answer(R"({"after_try": "3000"})").value();
    kx::json_reader answer(text);
    p2p_stun_config::read_after_try(answer);
    EXPECT_FALSE(answer.ok());
}

}  // namespace
}  // namespace kx_p2p_v1
