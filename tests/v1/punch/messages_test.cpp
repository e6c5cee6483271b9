#include <gtest/gtest.h>

#include "common/global_config.h"
#include "v1/punch/punch_messages.h"

namespace kx_p2p_v1 {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

std::optional<p2p_stun_config> configured(const std::string& members) {
    p2p_stun_config config;
    if (!config.init_iot_config("test", parse_attempt_answer("{" + members + "}").value())) return std::nullopt;
    return config;
}

const std::string one_server = R"("server_list": [{"ip": "10.0.0.1", "port": 5}])";

TEST(PunchMessages, MatchTheirLiteralBytes) {
    const auto config = configured(one_server + R"(, "retransmit": [0, 300, 600], "pair_timeout": 5000,
                                                     "random": 72623859790382856, "uuid": "abc")");
    const udp::endpoint target = ipv4_endpoint("1.2.3.4", 80).value();
    const auto bytes = [](const net_msg& message) { return std::string(kx::to_text(message.buffer.unread())); };
    EXPECT_EQ(bytes(build_verify_code(*config, target)),
              "\xc9\x11\0\0\0C\x2c\x01\0\0\x88\x13\0\0\x08\x07\x06\x05\x04\x03\x02\x01"s);
    EXPECT_EQ(bytes(build_reply(*config, target)), "\xcc\x09\0\0\0C\x08\x07\x06\x05\x04\x03\x02\x01"s);
    EXPECT_EQ(bytes(build_syn(*config, 9, target)), "\x98\x0d\0\0\0\x09\0\0\0\x01\x02\x03\x04\x50\0abc"s);
    EXPECT_EQ(endpoint_key(target), 0x5004030201U);

    const std::string addresses = "\x01\x02\x03\x04\x05\x06\x07\x08\x50\0\x01\x01"s;
    const address_report report = parse_address_report(kx::to_bytes(addresses)).value();
    EXPECT_EQ(address_text(report.first), "1.2.3.4:80");
    EXPECT_EQ(address_text(report.candidate), "5.6.7.8:257");
    const syn_ack answer = parse_syn_ack(kx::to_bytes(addresses)).value();
    EXPECT_EQ(answer.socket_id, 0x04030201U);
    EXPECT_EQ(address_text(answer.target), "5.6.7.8:80");
    EXPECT_EQ(answer.device_protocols, 257);
    EXPECT_FALSE(parse_address_report(kx::to_bytes(addresses).first(11)));
    EXPECT_FALSE(parse_syn_ack(kx::to_bytes(addresses).first(11)));
}

TEST(PunchConfig, MissingKeysReadAsZeroAndMinusOneAsNoLimit) {
    // Below what the library may take of any host's descriptors: half of the 1024 that an ordinary user has.
    global_config::instance().max_fd_number = 100;
    const auto bare = configured(one_server).value();
    EXPECT_EQ(bare.retransmit, std::vector{50ms});
    EXPECT_EQ(bare.pair_timeout, 0ms);
    EXPECT_EQ(bare.max_stream_per_stun, 0U);

    const auto unlimited = configured(one_server + R"(, "socket_number": -1, "max_stream_per_stun": -1)").value();
    EXPECT_EQ(unlimited.socket_number, 100U);
    EXPECT_EQ(unlimited.max_stream_per_stun, 0xffffffffU);
}

TEST(PunchConfig, RefusesAnAnswerWithoutAServerOrWithAValueOfTheWrongType) {
    for (const std::string& members :
         {""s, R"("server_list": 5)"s, R"("server_list": [{"ip": "", "port": 5}, {"ip": "a", "port": 65536}])"s,
          R"("server_list": [{"ip": "a", "port": "443"}])"s, one_server + R"(, "random": -1)",
          one_server + R"(, "retransmit": [[]])"}) {
        EXPECT_FALSE(configured(members)) << members;
    }
}

}  // namespace
}  // namespace kx_p2p_v1
