#include <gmock/gmock.h>

#include <fmt/format.h>
#include <json/writer.h>

#include "v0/common/message_bound.h"
#include "v0/proto/client_device.pb.h"
#include "v0/proto/client_iot.pb.h"
#include "v0/proto/client_stun.pb.h"
#include "v0/proto/client_turn.pb.h"
#include "v0/proto/device_iot.pb.h"
#include "v0/proto/iot.pb.h"
#include "v0/proto/iot_punch_client.pb.h"
#include "v0/proto/iot_turn.pb.h"
#include "v0/proto/iot_turn_client.pb.h"
#include "v0/signalling/iot_frame.h"
#include "v0/signalling/route_list.h"

namespace kx_p2p {
namespace {

using namespace std::string_literals;

template <class Message, class Fill>
std::string hex_of(Fill fill) {
    Message message;
    fill(message);
    const std::string bytes = message.SerializeAsString();
    return fmt::format("{:02X}", fmt::join(kx::to_bytes(bytes), " "));
}

#define WRITTEN(Message, ...) hex_of<Message>([](Message& m) { __VA_ARGS__; })

TEST(EarlierMessages, AreWrittenAsPeersExpectThem) {
    const std::vector<std::pair<std::string, std::string>> table = {
        {WRITTEN(iot::header, m.add_via(via_element(7)), m.set_to("iot"), m.set_type(1), m.set_length(9)),
         "0A 04 07 00 00 00 12 03 69 6F 74 18 01 20 09"},
        {WRITTEN(client_iot::Client2Iot::DevOnlineList, m.add_iotid("ab1234"), m.add_notify_iotid("ab1234")),
         "0A 06 61 62 31 32 33 34 12 06 61 62 31 32 33 34"},
        {WRITTEN(client_iot::Client2Iot::Hello, m.set_sid(300)), "08 AC 02"},
        {WRITTEN(client_iot::Client2Iot::Hello, m.set_sid(0)), ""},
        {WRITTEN(client_iot::Iot2Client::Config, m.mutable_connection(), m.set_start_punch_time(1500)),
         "0A 00 10 DC 0B"},
        {WRITTEN(iot_punch::Client2Iot::PunchReq, m.set_iotid("ab1234"), m.mutable_candidate(), m.set_client_id("F")),
         "0A 06 61 62 31 32 33 34 12 00 1A 01 46"},
        {WRITTEN(iot_punch::PunchRep::Stun, m.add_resend_delay(100), m.add_resend_delay(300)), "12 03 64 AC 02"},
        {WRITTEN(iot_turn::Client2Iot::TurnReq, m.set_iotid("ab1234")), "0A 06 61 62 31 32 33 34"},
        {WRITTEN(iot_turn::TurnInfo::ServerList, m.set_port(443)), "10 BB 03"},
        {WRITTEN(device_iot::Device2Iot::Hello, m.set_value_6(1)), "30 01"},
        {WRITTEN(device_iot::Iot2Device::Auth, m.set_success(true), m.mutable_doname_query()), "08 01 12 00"},
        {WRITTEN(client_device::Header, m.set_uuid("a1b2"), m.set_length(16)), "12 04 61 31 62 32 18 10"},
        {WRITTEN(client_device::Client2Device, m.mutable_syn()->set_ip("127.0.0.1")),
         "0A 0B 0A 09 31 32 37 2E 30 2E 30 2E 31"},
        {WRITTEN(client_device::Client2Device, m.mutable_ack()), "12 00"},
        {WRITTEN(client_device::Client2Device, m.mutable_heartbeat()), "1A 00"},
        {WRITTEN(client_device::Client2Device, m.mutable_protocol()->set_protocol("https")),
         "22 07 0A 05 68 74 74 70 73"},
        {WRITTEN(client_device::Device2Client, m.mutable_null()), "0A 00"},
        {WRITTEN(client_device::Device2Client, m.mutable_heartbeat()), "1A 00"},
        {WRITTEN(client_device::Device2Client, m.mutable_syn_ack()->add_support_protocol("https"),
                 m.mutable_syn_ack()->add_support_protocol("http")),
         "12 0D 0A 05 68 74 74 70 73 0A 04 68 74 74 70"},
        {WRITTEN(client_stun::Stun2Client, m.mutable_ack()->set_uuid("ab"), m.mutable_ack()->set_ok(true)),
         "12 06 0A 02 61 62 10 01"},
        {WRITTEN(client_stun::Stun2Client, m.mutable_candidate()->set_uuid("ab"),
                 m.mutable_candidate()->add_endpoint("\xcb\x00\x71\x07\x40\x9c"s)),
         "0A 0C 0A 02 61 62 12 06 CB 00 71 07 40 9C"},
        {WRITTEN(client_turn::Client2Turn, m.mutable_pair()->set_p2pid("abc123"), m.mutable_pair()->set_token("t")),
         "12 0B 0A 06 61 62 63 31 32 33 12 01 74"},
        {WRITTEN(client_turn::Client2Turn, m.mutable_syn()), "1A 00"},
        {WRITTEN(client_turn::Client2Turn, m.mutable_ack()->set_protocol("https")), "22 07 0A 05 68 74 74 70 73"},
        {WRITTEN(client_turn::Turn2Client, m.mutable_pair()), "12 00"},
        {WRITTEN(client_turn::Turn2Client, m.mutable_syn_ack()->add_support_protocol("http")),
         "1A 06 0A 04 68 74 74 70"},
    };
    for (const auto& [written, expected] : table) EXPECT_EQ(written, expected);
}

const std::string heartbeat = "\x01\x05\x00\x12\x03iot"s;

/// Feeds the pieces to one reader. Gives a line for each frame, and then the last result.
std::vector<std::string> read_pieces(const std::vector<std::string>& pieces) {
    iot_frame_reader reader;
    byte_buffer received;
    std::vector<std::string> seen;
    int result = 0;
    for (const std::string& piece : pieces) {
        received.append(piece);
        result = reader.read(received, [&](const iot_frame& head, kx::byte_view body) {
            seen.push_back(fmt::format("{} {} {} {}", head.index, head.to, head.type, kx::to_text(body)));
            return 0;
        });
    }
    seen.push_back(std::to_string(result));
    return seen;
}

TEST(EarlierSignallingFrames, AreReadAlikeWhereverTheyAreSplit) {
    const std::string with_body = "\x01\x10\x00\x0a\x04\x07\x01\x00\x00\x12\x04turn\x18\x02\x20\x03xyz"s;
    const std::string short_via = "\xff\x0b\x00\x0a\x02\x09\x09\x12\x03iot\x18\x03"s;
    const std::string stream = heartbeat + with_body + short_via;
    for (std::size_t cut = 1; cut < stream.size(); ++cut) {
        EXPECT_THAT(read_pieces({stream.substr(0, cut), stream.substr(cut)}),
                    testing::ElementsAre("0 iot 0 ", "263 turn 2 xyz", "0 iot 3 ", "0"))
            << "cut at " << cut;
    }
}

TEST(EarlierSignallingFrames, AreRefusedForAnEmptyOrUnreadableHeaderAndAHugeBody) {
    EXPECT_THAT(read_pieces({"\x01\x00\x00"s}), testing::ElementsAre("-12"));
    EXPECT_THAT(read_pieces({heartbeat + "\x01\x01\x00\x12"s}), testing::ElementsAre("0 iot 0 ", "-15"));
    EXPECT_THAT(read_pieces({"\x01\x05\x00\x20\x80\x80\x80\x08"s}), testing::ElementsAre("-13"));
    EXPECT_THAT(read_pieces({"\x01\x05\x00\x20\xff\xff\xff\x07"s}), testing::ElementsAre("0"));
}

/// A punch answer whose candidate lists `count` endpoints of an address and a port each.
std::string punch_answer_of(int count) {
    iot_punch::PunchRep answer;
    for (int i = 0; i < count; ++i) {
        auto& endpoint = *answer.mutable_candidate()->add_endpoint();
        endpoint.set_ip("10.0.0.1");
        endpoint.set_port(static_cast<std::uint32_t>(1000 + i));
    }
    return answer.SerializeAsString();
}

TEST(EarlierMessageBound, CountsEveryElementOnTheWireAndRefusesMalformedBodies) {
    // The candidate, and each endpoint with its two fields.
    const std::string thousands = punch_answer_of(3000);
    constexpr std::size_t thousands_counted = 1 + 3000 * 3;
    const struct {
        const char* what;
        std::string bytes;
        const message_shape& shape;
        std::size_t bound;
        bool holds;
    } rows[] = {
        {"empty", "", shapes::punch_answer, 0, true},
        {"one element", "\x18\x05", shapes::punch_answer, 1, true},
        {"one element beyond", "\x18\x05", shapes::punch_answer, 0, false},
        {"a nested list at the bound", thousands, shapes::punch_answer, thousands_counted, true},
        {"a nested list one above", thousands, shapes::punch_answer, thousands_counted - 1, false},
        {"a nested list left out of the shape", thousands, shapes::flat, 1, true},
        {"packed, a byte each", "\x12\x03\x64\xac\x02", shapes::punch_servers, 3, true},
        {"packed, beyond", "\x12\x03\x64\xac\x02", shapes::punch_servers, 2, false},
        {"a scalar of every size", "\x08\x01\x11" + std::string(8, 'x') + "\x1d" + std::string(4, 'x'), shapes::flat, 3,
         true},
        {"a varint cut short", "\x08\x80"s, shapes::flat, 9, false},
        {"a varint of eleven bytes", "\x08" + std::string(10, '\xff') + "\x01", shapes::flat, 9, false},
        {"a length past the end", "\x0a\x05\x61", shapes::flat, 9, false},
        {"a nested length past its end", "\x0a\x04\x0a\x05\x61\x62", shapes::punch_answer, 9, false},
        {"a group", "\x0b\x0c"s, shapes::flat, 9, false},
        {"field number 0", "\x02\x00"s, shapes::flat, 9, false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(holds_at_most(kx::to_bytes(row.bytes), {row.shape, row.bound}), row.holds) << row.what;
    }
}

TEST(RouteList, TakesTextsNamedByAPrefixAsRoutesAndNeedsAReadableId) {
    const route_list list = parse_route_list(
        R"({"zz": "z.test", "id": 5, "ab": "a.test", "n": 1, "o": {}, "abc": "c.test", "q": "q.test", "": "e.test"})");
    EXPECT_EQ(list.sid, 5U);
    EXPECT_THAT(list.hosts, testing::ElementsAre(testing::Pair("ab", "a.test"), testing::Pair("zz", "z.test")));
    for (const char* text : {R"({"ab": "a"})", R"({"id": "5", "ab": "a"})", R"({"id": -1, "ab": "a"})", "[5]", "{"}) {
        EXPECT_EQ(parse_route_list(text).sid, 0U) << text;
    }
}

TEST(RouteList, RoutesEveryPairOfPrintableCharactersButIsNotBuiltBeyond) {
    Json::Value every_pair;
    for (char first = ' '; first <= '~'; ++first) {
        for (char second = ' '; second <= '~'; ++second) every_pair[std::string{first, second}] = "host.test";
    }
    every_pair["id"] = 5;
    const route_list list = parse_route_list(Json::writeString(Json::StreamWriterBuilder(), every_pair));
    EXPECT_EQ(list.sid, 5U);
    EXPECT_EQ(list.hosts.size(), 95U * 95U - 1);

    std::string objects;
    for (int i = 0; i < 100'000; ++i) objects += ", {}";
    EXPECT_EQ(parse_route_list(R"({"id": 5, "ab": "a.test", "more": [{})" + objects + "]}").sid, 0U);
}

}  // namespace
}  // namespace kx_p2p
