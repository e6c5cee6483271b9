#include <gmock/gmock.h>

#include "v1/signalling/id_status_table.h"
#include "v1/signalling/iot_frame.h"

namespace kx_p2p_v1 {
namespace {

using namespace std::string_literals;

TEST(IotFrame, ACallMatchesItsLiteralBytes) {
    const net_msg frame = call_param{.seq = 7, .url = "/u", .body = "body", .did = "d"}.packer_msg();
    EXPECT_EQ(
        kx::to_text(frame.buffer.unread()),
        "\0\0\x44\0\x04\0\0\0{\n\t\"act\" : \"req\",\n\t\"did\" : \"d\",\n\t\"msg\" : \"/u\",\n\t\"via\" : \n\t[\n\t\t7\n\t]\n}body"s);
}

TEST(IotFrame, IsCutWhereverTheReadsEnd) {
    const std::string stream = "\xff\xff\x02\0\x03\0\0\0{}abc"s + std::string(8, '\0') + "\0\0\0\0\x01\0\0\0z"s;
    for (std::size_t split = 0; split <= stream.size(); ++split) {
        byte_buffer received;
        std::string seen;
        for (const std::string& piece : {stream.substr(0, split), stream.substr(split)}) {
            received.append(piece);
            cut_iot_frames(received, [&seen](const iot_frame& frame) {
                seen += std::string(frame.head) + "|" + std::string(frame.body) + ";";
                return 0;
            });
        }
        EXPECT_EQ(seen, "{}|abc;|;|z;") << split;
    }
}

TEST(IotFrame, SixteenMebibytesAreRefusedWithoutWrapping) {
    const std::pair<std::string, int> samples[] = {
        {"\0\0\0\0\xf7\xff\xff\0"s, 0}, {"\0\0\x01\0\xf7\xff\xff\0"s, -39}, {"\0\0\0\0\xf8\xff\xff\xff"s, -39}};
    for (const auto& [header, result] : samples) {
        byte_buffer received;
        received.append(header);
        EXPECT_EQ(cut_iot_frames(received, [](const iot_frame&) { return -1; }), result);
    }
}

TEST(IotFrame, TheSequenceNumberIsTheLastElementOfVia) {
    EXPECT_EQ(parse_iot_head(R"({"via": [3, 7]})").value().seq, 7);
    EXPECT_EQ(parse_iot_head(R"({"via": []})").value().seq, 0);
    EXPECT_EQ(parse_iot_head(R"({"via": 5})").value().seq, 0);
    EXPECT_FALSE(parse_iot_head(R"({"via": ["7"]})"));
}

/// `count` devices that a connection has asked for, none of them yet reported.
device_statuses watching(std::size_t count) {
    device_statuses watched;
    for (std::size_t i = 0; i < count; ++i) watched.emplace("wva" + std::to_string(i), -37);
    return watched;
}

TEST(IotFrame, APushGivesTheFirstStatusOfEachDeviceAskedFor) {
    const device_statuses watched = {{"a", -37}, {"b", -37}, {"c", -37}, {"d", -37}};
    device_statuses statuses;
    EXPECT_EQ(parse_device_statuses(R"([{"did": "a", "online": 1, "sleep_online": true}, {"did": "a"}, {"online": 1},
                                        {"did": "b", "online": 2, "sleep_online": true}, {"did": "c"},
                                        {"did": "e", "online": 1}])",
                                    watched, statuses),
              push_body::valid);
    EXPECT_EQ(status_json(statuses), R"({"status":{"a":0,"b":-51,"c":-22}})");
    EXPECT_EQ(parse_device_statuses("[5]", watched, statuses), push_body::malformed);
}

/// Empty objects, which a push may hold, counted as `values` values: a byte that may begin a value comes before "[" and
/// before each "{}" but the first, and the colon of one member makes an even count.
std::string push_counting(std::size_t values) {
    std::string text = values % 2 == 0 ? R"([{"more": ""})" : "[{}";
    for (std::size_t counted = values % 2 == 0 ? 4 : 3; counted < values; counted += 2) text += ", {}";
    return text + "]";
}

// However few devices are watched, a push may hold as many values as an answer, and beyond that 64 for each device.
TEST(IotFrame, APushIsRefusedOnlyPastItsBound) {
    const struct {
        std::size_t watched;
        std::size_t values;
        push_body verdict;
    } rows[] = {
        {0, 65536, push_body::valid},
        {1, 65537, push_body::unreadable},
        {2000, 128000, push_body::valid},
        {2000, 128001, push_body::unreadable},
    };
    for (const auto& row : rows) {
        device_statuses statuses;
        EXPECT_EQ(parse_device_statuses(push_counting(row.values), watching(row.watched), statuses), row.verdict)
            << row.watched << " watched, " << row.values << " values";
    }
}

TEST(IdStatusTable, AZeroIdIsOfflineOnlyWhileEveryRegionSaysSo) {
    id_status_table table;
    table.watch({"wv91"}, {"wvm", "wva"});
    const auto after = [&table](const std::string& region, int status) {
        table.handle_ids_status({{"wv91", status}}, region);
        return table.register_ids({"wv91"}).at("wv91");
    };
    EXPECT_EQ(after("wvm", -22), -37);
    EXPECT_EQ(after("wvm", 0), 0);
    EXPECT_EQ(after("wva", -22), 0);
    EXPECT_EQ(after("wvm", -22), -22);
    EXPECT_EQ(after("wva", -51), -51);
    EXPECT_THAT(table.register_ids({"unwatched", "wv91"}), testing::IsEmpty());
}

}  // namespace
}  // namespace kx_p2p_v1
