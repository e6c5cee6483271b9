#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/outside_text.h"
#include "v1/common/net_msg.h"

namespace kx_p2p_v1 {

struct server_info {
    kx::outside_text ip;
    std::uint16_t port = 0;
    /// For a relay server, how long its connection waits before it starts.
    std::chrono::milliseconds time{};

    // What a punch server has said.
    bool answered = false;
    bool address_reported = false;
    udp::endpoint first_address;
    udp::endpoint candidate_address;

    /// "ip:port" as the answer gave it, for the outcome documents.
    std::string text() const { return ip.value() + ":" + std::to_string(port); }
};

/// The body of an answer for a relay or a punch attempt; empty when it cannot be one.
std::optional<Json::Value> parse_attempt_answer(std::string_view body);

/// What the service's answers for a relay attempt and for a punch attempt have in common. Once an answer has a usable
/// server, every key that it leaves out reads as 0 and not as the default, but for the times that a path could not do
/// without: there 0 stands for the default.
struct attempt_config {
    std::vector<server_info> server_list;
    /// How long the attempt may take to reach the device.
    static constexpr std::chrono::milliseconds default_create_time{5000};
    std::chrono::milliseconds create_time{default_create_time};
    bool report_log = false;
    kx::outside_text uuid;
    /// Proves to the servers that we are the client whom the service announced.
    std::uint64_t random = 0;

protected:
    /// The longest wait between attempts that an answer can ask for. The wait outlives the answer that set it, so a
    /// longer one would keep the device, or every later session, from being tried again for as long.
    static constexpr std::chrono::hours longest_retry_wait{1};

    /// A missing key reads as 0, which stands for `fallback`.
    static std::chrono::milliseconds read_duration(kx::json_reader& answer, std::string_view key,
                                                   std::chrono::milliseconds fallback = {}) {
        const std::chrono::milliseconds read(answer.low32(key));
        return read.count() != 0 ? read : fallback;
    }
    /// A wait on the way to the device. A longer one would hold the application's call for the mapping for as long.
    static std::chrono::milliseconds read_delay(kx::json_reader& answer, std::string_view key,
                                                std::chrono::milliseconds fallback = {}) {
        return std::min<std::chrono::milliseconds>(read_duration(answer, key, fallback), std::chrono::minutes(1));
    }
    /// The silence after which a path is given up. A longer one would keep a dead path, and what it holds, for as long.
    static std::chrono::milliseconds read_timeout(kx::json_reader& answer, std::string_view key,
                                                  std::chrono::milliseconds fallback) {
        return std::min<std::chrono::milliseconds>(read_duration(answer, key, fallback), std::chrono::minutes(10));
    }
    /// A heartbeat interval, which leaves the peer time for a second heartbeat before `timeout` ends the path.
    static std::chrono::milliseconds heartbeat_within(std::chrono::milliseconds interval,
                                                      std::chrono::milliseconds timeout) {
        return std::min(interval, std::max(timeout / 2, std::chrono::milliseconds(1)));
    }

    /// Whether `text`, the answer's `key`, is at most `longest` bytes. A longer one is refused with a log line, and so
    /// is the answer, which the attempt then asks for again like any other that it cannot use.
    static bool within(const std::string& desc, std::string_view step, std::string_view key,
                       const kx::outside_text& text, std::size_t longest);

    /// Appends the answer's servers and reads the members above. `desc` and `step` are for the log.
    bool read_common(const std::string& desc, std::string_view step, kx::json_reader& answer, bool with_delays);
};

}  // namespace kx_p2p_v1
