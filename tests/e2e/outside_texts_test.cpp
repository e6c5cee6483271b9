// Texts that the services and the devices send, forged to look like records of the log's own, reach the logs only
// escaped and cut.
#include <sstream>

#include <fmt/format.h>

#include "e2e/library_test.h"

namespace e2e {
namespace {

/// A line break, the start of a record, and a terminal escape that clears the screen.
/// A day on which no record of the test is written.
const std::string forged_day = "[2026-01-01 ";
const std::string forged_record = "\r\n" + forged_day + "00:00:00.000] [forged] record\x1b[2J";
/// How the log shows the start of a forged text, also when a masked address keeps only that.
const std::string escaped_start = R"(\x0d\x0a[2026-01-01 00:00:00)";

/// The forged record, padded to `size` bytes.
std::string forged(std::size_t size = MiB) {
    std::string text = forged_record;
    text.resize(std::max(size, text.size()), 'x');
    return text;
}

/// A text of a signalling head, where the length of the whole head has 16 bits.
std::string forged_in_head() {
    return forged(16 * KiB);
}

constexpr std::size_t longest_line = 4 * KiB;

const std::string forging_id = "wva000000000000002";

/// The longest uuid and id that a relay answer may hold, for the relay attempt to go on and log them.
constexpr std::size_t longest_relay_text = 64 * KiB;

/// Each server that the answer lists is forged: the attempt fails once it has tried them. A log line shows a server by
/// what lies before the first dot of its address and after the last.
Json::Value forged_answer(Json::Value answer) {
    answer["server_list"] = parse_json(R"([{"port": 443}])");
    answer["server_list"][0]["ip"] = forged() + "." + forged();
    answer["uuid"] = forged(longest_relay_text);
    answer["id"] = forged(longest_relay_text);
    answer["create_time"] = 1000;
    return answer;
}

std::string head_text(const std::string& url, const std::string& act, const std::string& ret) {
    Json::Value head;
    head["msg"] = url;
    head["act"] = act;
    head["ret"] = ret;
    return json_text(head);
}

class outside_texts : public library_test {
public:
    /// The device `device_id` gets answers with forged bodies, and `forging_id` answers with a forged result.
    void forge_answers() {
        for (const std::string* url : {&relay_url, &punch_url}) {
            Json::Value usual = *url == relay_url ? service.relay_answer : service.punch_answer;
            service.signalling.route(*url, [url, usual](const v1::request& call, const auto& reply) {
                if (call.head["did"] == forging_id) return reply(forged_in_head(), "{}");
                reply("ok", json_text(forged_answer(usual)));
                if (*url != punch_url) return;
                Json::Value candidates;
                candidates["candidate"][0]["ip"] = forged();
                candidates["candidate"][0]["port"] = 1;
                reply("ok", json_text(candidates));
            });
        }
    }

    /// Pushes with a forged head, with a forged device id, and with a head that lacks its kind.
    void forge_pushes() {
        service.signalling.send_raw(v1::signalling_frame(
            head_text(forged_in_head(), forged_in_head(), forged_in_head()), R"([{"did": "x", "online": 1}])"));
        Json::Value devices;
        devices[0]["did"] = forged();
        devices[0]["online"] = 1;
        service.signalling.send_raw(
            v1::signalling_frame(head_text(subscription_url, "push", "ok"), json_text(devices)));
        service.signalling.send_raw(v1::signalling_frame(head_text(forged_in_head(), "", forged_in_head()), "[]"));
    }

    /// An online list that names the asked device among forged ones, and a frame for a forged service.
    void forge_earlier_pushes() {
        using v0::field;
        earlier.signalling.send_raw(v0::signalling_frame(
            v0::topics::online_list,
            field(1, forged()) + field(2, forged()) + field(1, earlier_id) + field(2, forged() + "2") + field(1, "")));
        earlier.signalling.send_raw(v0::signalling_frame({forged_in_head(), 1}));
        earlier.signalling.send_raw(v0::signalling_frame({"iot", 99}));
    }

    std::string log(const char* name) { return files.read(name); }
};

/// How often `text` is in `log`.
std::size_t count(const std::string& log, const std::string& text) {
    std::size_t found = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++found;
    return found;
}

TEST_F(outside_texts, reach_both_logs_only_escaped_and_cut) {
    add_device();
    add_device({.id = forging_id});
    add_earlier_device({.punch = false, .services = {"http", "https", forged(KiB), "media"}});
    bed.call([&] { forge_answers(); });
    init();

    const auto earlier_device = connected_earlier_session();
    ON_BED(forge_earlier_pushes());
    EXPECT_EQ(earlier_device->map(mapped_port + 2), 0);

    const auto device = connected_session();
    const auto forging = connected_session(forging_id);
    ON_BED(forge_pushes());
    auto mapping = in_background([&] { return device->map(); });
    auto refused = in_background([&] { return forging->map(mapped_port + 1); });
    ASSERT_TRUE(has_returned(mapping, 60s) && has_returned(refused, 60s));
    // Both attempts of the device have ended and told their outcome.
    ASSERT_EVENTUALLY(count(log("p2p_v1.log"), "<handle_log_fail>") >= 2);
    ASSERT_EVENTUALLY(count(log("p2p_v0.log"), "recv syn_ack") >= 1);

    ASSERT_EQ(kx_p2p_agent_uninit(nullptr), 0);
    for (const char* name : {"p2p_v0.log", "p2p_v1.log"}) {
        SCOPED_TRACE(name);
        const std::string written = log(name);
        EXPECT_GE(count(written, escaped_start), 2u);
        EXPECT_EQ(written.find('\x1b'), std::string::npos);
        std::istringstream lines(written);
        std::size_t longest = 0;
        for (std::string line; std::getline(lines, line);) {
            EXPECT_FALSE(line.starts_with(forged_day)) << line.substr(0, 100);
            longest = std::max(longest, line.size());
        }
        EXPECT_LE(longest, longest_line);
    }
}

}  // namespace
}  // namespace e2e
