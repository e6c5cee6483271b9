// JSON from the service, a kind at a time.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "v1/common/domain_search.h"
#include "v1/signalling/caches.h"
#include "v1/signalling/iot_frame.h"
#include "v1/tunnel/attempt_config.h"

namespace kx_p2p_v1 {
namespace {

/// `count` elements, each `element` with its index, joined by commas, between `open` and `close`.
std::string listed(std::string open, std::size_t count, std::string_view element, std::string_view close) {
    for (std::size_t i = 0; i < count; ++i) {
        if (i != 0) open += ", ";
        open += fmt::format(fmt::runtime(element), i);
    }
    return open.append(close);
}

// What a text from the service can hold is bounded by what a message of its kind can mean. The largest that a sound
// service sends is taken, and the same with many empty objects more is refused before it is built.
TEST(OutsideJson, EachKindTakesTheLargestSoundTextAndNotOneOfManyMoreValues) {
    constexpr std::size_t watched = 1000;
    const struct {
        const char* kind;
        std::string sound;
        std::function<bool(std::string_view)> taken;
    } rows[] = {
        {"head",
         R"({"act": "push", "did": "wva000000000000001", "msg": "/usr/sub_dev_state", "ret": "ok", "via": [1, 2]})",
         [](std::string_view text) { return parse_iot_head(text).has_value(); }},
        {"push", listed("[", watched, R"({{"did": "wva{:015}", "online": 1, "sleep_online": false}})", "]"),
         [](std::string_view text) {
             device_statuses asked_for;
             for (std::size_t i = 0; i < watched; ++i) asked_for.emplace(fmt::format("wva{:015}", i), -37);
             device_statuses statuses;
             return parse_device_statuses(text, asked_for, statuses) == push_body::valid && statuses.size() == watched;
         }},
        {"address list", listed(R"({"port": 443, "ip_list": [)", 200, R"("10.0.{}.1")", "]}"),
         [](std::string_view text) { return parse_ip_list(text).size() == 200; }},
        {"region list", R"({"refresh_hours": 24, "zero_id_regions_time": 1, "regions": ["0", "1", "2", "3"]})",
         [](std::string_view text) {
             regions_cache cache;
             cache.init_cache("router", text, true);
             return cache.get_regions("router").regions.size() == 4;
         }},
        {"punch answer",
         listed(R"({"uuid": "u", "random": 7, "retransmit": [100, 200], "candidate": [{"ip": "10.1.0.1", "port": 9}],
                    "server_list": [)",
                32, R"({{"ip": "10.0.0.{}", "port": 9}})", "]}"),
         [](std::string_view text) { return parse_attempt_answer(text).has_value(); }},
    };
    std::string objects = "{}";
    for (int i = 1; i < 100'000; ++i) objects += ", {}";
    // Elements that the reader skips, or a member that it does not read, before the last bracket.
    const auto padded = [&objects](std::string text) {
        const char* more = text.front() == '[' ? ", {}" : R"(, "more": [{}])";
        return text.insert(text.size() - 1, fmt::format(fmt::runtime(more), objects));
    };
    for (const auto& row : rows) {
        EXPECT_TRUE(row.taken(row.sound)) << row.kind;
        EXPECT_FALSE(row.taken(padded(row.sound))) << row.kind;
    }
}

}  // namespace
}  // namespace kx_p2p_v1
