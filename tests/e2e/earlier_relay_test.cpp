#include "e2e/library_test.h"
#include "testbed/socket_channel.h"

namespace e2e {
namespace {

namespace topics = v0::topics;
using testing::ElementsAre;
using v0::sent;

class earlier_relay : public library_test {
protected:
    std::size_t relay_connections() {
        return ON_BED(earlier.relay_servers[0].clients().size() + earlier.relay_servers[1].clients().size());
    }

    v0::device& far_end = add_earlier_device({.punch = false});
};

TEST_F(earlier_relay, messages_and_report_are_as_the_service_expects) {
    ON_BED(earlier.relay_answer.report_log = true);
    const auto device = mapped_earlier_session();
    open();
    open();

    EXPECT_EQ(requests(topics::relay).at(0).bytes,
              "\x01\x0e\0\x0a\x04\x01\0\0\0\x12\x04turn\x20\x14\x0a\x12"s + earlier_id);
    EXPECT_EQ(messages(sent::relay_pair).at(0), "\x05\x1f\0\x12\x1d\x0a\x12"s + earlier_id + "\x12\x07relay-1");
    EXPECT_EQ(messages(sent::relay_syn).at(0), "\x05\x02\0\x1a\0"s);
    EXPECT_EQ(messages(sent::relay_ack).at(0), "\x05\x08\0\x22\x06\x0a\x04http"s);

    // The two connections had relays of their own, which report nothing.
    EXPECT_EQ(requests(topics::relay).size(), 3u);
    ASSERT_EQ(requests(topics::relay_report).size(), 1u);
    const v0::request report = requests(topics::relay_report)[0];
    const std::string log = report.body.text(3);
    EXPECT_EQ(report.bytes, v0::signalling_frame(topics::relay_report, "\x0a\x07relay-1\x10\x01" + v0::field(3, log) +
                                                                           "\x22\x12" + earlier_id));
    EXPECT_THAT(report_records(log),
                ElementsAre("recv <ServerList> start_time", "start_one_by_one start_time", "recv <SynAck> start_time",
                            "recv_syn_ack turn_ip=127.0.0.1", "wait_pair turn_ip=127.0.0.1"));
}

TEST_F(earlier_relay, gives_punching_its_head_start_and_each_server_its_time) {
    bed.call([&] {
        earlier.signalling.start_punch_time = 1500;
        auto& servers = earlier.relay_answer.servers;
        servers[0].delay = 1;
        servers[1].host = "localhost";
        servers.insert(servers.begin(), {{"nowhere.test", 9, 60}, {"127.0.0.1", 9, 0}});
        earlier.relay_servers[0].pairs = false;
    });
    init();
    const auto device = connected_earlier_session();
    const auto begin = clock::now();
    ASSERT_EQ(device->map(), 0);
    EXPECT_THAT(clock::now() - begin, testing::AllOf(testing::Ge(2500ms), testing::Lt(60s)));
    EXPECT_TRUE(open().carries(KiB));
}

TEST_F(earlier_relay, a_relay_that_pairs_second_leaves_the_connection_alone) {
    const auto device = mapped_earlier_session();
    ON_BED(earlier.relay_answer.servers[0].delay = 0);
    auto link = open();
    ASSERT_EVENTUALLY(messages(sent::relay_pair).size() == 3 && relay_connections() == 2);
    EXPECT_TRUE(link.carries(100 * KiB));
}

TEST_F(earlier_relay, bytes_right_behind_the_offer_of_services_reach_the_application) {
    const auto device = mapped_earlier_session();
    // Read as a frame, they would have the forbidden length 0.
    const std::string greeting = "\x06\0\0 the service speaks first"s;
    ON_BED(far_end.options.relay_greeting = greeting);
    auto link = open();
    EXPECT_EQ(link.application.receive(greeting.size()), greeting);
    EXPECT_TRUE(link.carries(KiB));
}

// Its end decides nothing while our write waits for a result that never comes, but that wait is bounded too.
TEST_F(earlier_relay, one_that_ends_and_never_takes_our_bytes_again_resets_the_connection) {
    const auto device = mapped_earlier_session();
    auto link = open();
    const auto relay = std::dynamic_pointer_cast<testbed::socket_channel<testbed::tcp::socket>>(
        ON_BED(earlier.relay_servers[0].clients().back()));
    ASSERT_TRUE(relay);
    ON_BED(relay->pause(true));
    const auto uploading = in_background([&link] { link.application.send(noise(64 * MiB, 1), 2s); });
    ASSERT_EQ(uploading.wait_for(testbed::default_deadline), std::future_status::ready);

    ON_BED(relay->end_sending_unread());
    ending end = ending::still_open;
    for (int round = 0; round < 3 && end == ending::still_open; ++round) end = link.application.wait_for_end();
    EXPECT_EQ(end, ending::reset);
}

TEST_F(earlier_relay, a_relay_that_dies_ends_its_own_connection_only) {
    const auto device = mapped_earlier_session();
    auto bystander = open();
    auto victim = open();
    bed.call([&] {
        const auto relays = earlier.relay_servers[0].clients();
        relays.front()->abort();  // The one that won the race, which carries nothing.
        relays.back()->abort();
    });
    EXPECT_NE(victim.application.wait_for_end(), ending::still_open);
    EXPECT_TRUE(bystander.carries(KiB));
    EXPECT_TRUE(open().carries(KiB));
}

TEST_F(earlier_relay, a_connection_for_which_no_relay_can_be_had_is_closed) {
    const auto device = mapped_earlier_session();
    const v0::listed_server working = ON_BED(earlier.relay_answer.servers[0]);
    const std::pair<const char*, std::vector<v0::listed_server>> cases[] = {
        {"no server", {}},
        {"no name resolves", {{"nowhere.test", working.port}}},
        {"all refuse", {{"127.0.0.1", 9, 1}, {"127.0.0.1", 10}}},
        {"the service is gone", {{working.host, working.port}}},
    };
    ON_BED(far_end.options.services = {""});
    for (const auto& failure : cases) {
        ON_BED(earlier.relay_answer.servers = failure.second);
        auto application = tcp_socket::connect(mapped_port);
        application.send("#");
        EXPECT_NE(application.wait_for_end(), ending::still_open) << failure.first;
    }
    ON_BED(far_end.options.services = {"http"});
    EXPECT_TRUE(open().carries(KiB));
}

TEST_F(earlier_relay, an_answer_with_a_short_request_number_belongs_to_nobody) {
    bed.call([&] {
        earlier.signalling.route(topics::relay, [this](const v0::request& call, const auto& reply) {
            // Taken for the answer, its empty list of servers would end the attempt.
            earlier.signalling.send_raw(
                v0::signalling_frame(topics::relay, v0::field(2, "token"), call.via.substr(0, 3)));
            earlier.answer_relay_request(call, reply);
        });
    });
    const auto device = mapped_earlier_session();
    EXPECT_TRUE(open().carries(KiB));
}

}  // namespace
}  // namespace e2e
