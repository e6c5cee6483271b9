// Answers that the earlier generation's service, punch servers and relays may give but should not: each is held
// within a bound that a sound one never meets.
#include "e2e/library_test.h"

namespace e2e {
namespace {

namespace topics = v0::topics;
using v0::sent;

class earlier_hostile_answer;

/// What the earlier generation's service, punch servers or relays answer, and what the library must still do.
struct hostile_answer {
    const char* name;
    /// Before init.
    std::function<void(earlier_hostile_answer&)> arrange;
    /// While the mapping is under way.
    std::function<void(earlier_hostile_answer&)> check;
};

class earlier_hostile_answer : public library_test, public testing::WithParamInterface<hostile_answer> {
public:
    /// A punch server that hears the library's announcements and never answers.
    void silence_the_punch_servers() {
        auto& silent = bed.add<testbed::udp_port>(bed.io(), testbed::site{}, std::uint16_t{0},
                                                  [this](auto, const auto&) { heard_at.push_back(clock::now()); });
        ON_BED(earlier.punch_answer.servers = {{silent.endpoint().address().to_string(), silent.endpoint().port()}});
    }

    /// When the silent punch servers heard each announcement.
    std::vector<clock::time_point> heard_at;
};

const std::string unasked_id = "qda-nobody-asked";

const hostile_answer answers[] = {
    {"punch_servers_to_be_asked_again_at_once_and_never_answering",
     [](earlier_hostile_answer& test) {
         // Without probes of its own the device is never paired, which would end the announcements.
         test.add_earlier_device({.relay = false, .probes = false});
         test.bed.call([&] { test.earlier.punch_answer.resend_delays = {0}; });
         test.silence_the_punch_servers();
     },
     [](earlier_hostile_answer& test) {
         constexpr std::size_t rounds = 10;
         constexpr auto shortest_delay = 50ms;
         ASSERT_TRUE(test.bed.wait_until([&] { return test.heard_at.size() > rounds; }));
         // Less a tenth for the bed's own delays in hearing them.
         EXPECT_GE(test.bed.call([&] { return test.heard_at[rounds] - test.heard_at[0]; }),
                   rounds * shortest_delay * 9 / 10);
     }},
    {"a_punched_path_with_heartbeats_four_billion_seconds_apart",
     [](earlier_hostile_answer& test) {
         test.add_earlier_device({.relay = false});
         test.bed.call([&] { test.earlier.punch_answer.heartbeat_interval = 4'000'000'000; });
     },
     [](earlier_hostile_answer& test) {
         EXPECT_TRUE(test.bed.wait_until([&] { return !test.earlier.seen.messages(sent::heartbeat).empty(); }, 75s));
     }},
    {"an_online_list_that_names_devices_nobody_asked_about",
     [](earlier_hostile_answer& test) {
         test.add_earlier_device();
         // Only the current generation can answer "asleep", which shows who was asked.
         test.set_presence(unasked_id, v1::presence::sleeping);
         test.bed.call([&] {
             test.earlier.signalling.route(topics::online_list, [](const v0::request&, const auto& reply) {
                 reply(topics::online_list, v0::field(1, earlier_id) + v0::field(1, unasked_id));
             });
         });
     },
     [](earlier_hostile_answer& test) {
         EXPECT_EQ(session(unasked_id).connect(), -51);
         const std::size_t questions = test.requests(topics::online_list).size();
         EXPECT_EQ(session(earlier_generation, unasked_id).connect(), 0);
         EXPECT_EQ(test.requests(topics::online_list).size(), questions + 1);
     }},
    {"a_relay_that_accepts_and_never_answers",
     [](earlier_hostile_answer& test) {
         test.add_earlier_device({.punch = false});
         test.bed.call([&] {
             test.earlier.relay_answer.servers.resize(1);
             test.earlier.relay_servers[0].pairs = false;
         });
     },
     [](earlier_hostile_answer& test) {
         EXPECT_TRUE(test.bed.wait_until(
             [&] {
                 return !test.earlier.seen.messages(sent::relay_pair).empty() &&
                        test.earlier.relay_servers[0].clients().empty();
             },
             75s));
     }},
};

TEST_P(earlier_hostile_answer, is_bounded) {
    GetParam().arrange(*this);
    init();
    const auto device = connected_earlier_session();
    auto mapping = in_background([&] { return device->map(); });
    GetParam().check(*this);
    device->destroy();
    mapping.wait();
}

INSTANTIATE_TEST_SUITE_P(, earlier_hostile_answer, testing::ValuesIn(answers),
                         [](const auto& chosen) { return chosen.param.name; });

}  // namespace
}  // namespace e2e
