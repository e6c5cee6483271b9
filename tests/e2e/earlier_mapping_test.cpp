#include "e2e/library_test.h"

namespace e2e {
namespace {

namespace topics = v0::topics;
using testing::ElementsAre;

class earlier_mapping : public library_test {
protected:
    /// The ports at which the library has asked to be punched to.
    std::vector<std::uint16_t> punch_ports() {
        std::vector<std::uint16_t> ports;
        for (const auto& asked : requests(topics::punch)) {
            ports.push_back(static_cast<std::uint16_t>(asked.body.nested(2).nested(1).value(2)));
        }
        return ports;
    }

    bool udp_port_free(std::uint16_t port) {
        testbed::udp::socket socket(bed.io(), testbed::udp::v4());
        boost::system::error_code taken;
        socket.bind({testbed::udp::v4(), port}, taken);
        return !taken;
    }

    std::size_t relay_connections() { return ON_BED(earlier.relay_servers[0].clients().size()); }
};

TEST_F(earlier_mapping, refuses_bad_arguments_and_ports_that_it_cannot_have) {
    const std::pair<const char*, int> cases[] = {
        {nullptr, -6},
        {"{", -3},
        {R"({"local_port": 18080})", -6},
        {R"({"protocol": "http"})", -6},
        {R"({"protocol": "http", "local_port": -1})", -6},
        {R"({"protocol": "http", "local_port": "18080"})", -3},
        {R"({"protocol": {}, "local_port": 18080})", -3},
        {R"({"protocol": "http", "local_port": 70000})", -24},
    };
    add_earlier_device();
    init();
    const auto device = connected_earlier_session();
    for (const auto& [json, result] : cases) {
        EXPECT_EQ(kx_p2p_agent_start_port_mapping(device->handle(), json), result) << (json ? json : "null");
    }
    EXPECT_EQ(device->map(device_service.endpoint().port()), -24);
    ASSERT_EQ(device->map(), 0);
    EXPECT_TRUE(open().carries(KiB));
}

TEST_F(earlier_mapping, the_relay_wins_for_good_and_punching_reports_why_it_stopped) {
    auto& far_end = add_earlier_device({.address = v0::announced::in_answer, .link = {.loss = 1}});
    bed.call([&] {
        earlier.punch_answer.report_log = true;
        earlier.signalling.route(topics::relay, [](const auto&, const auto&) {});
    });
    init();
    const auto device = connected_earlier_session();
    auto mapping = in_background([&] { return device->map(); });
    EXPECT_TRUE(
        bed.wait_until([&] { return !messages(v0::sent::announcement).empty() && !requests(topics::relay).empty(); }));
    bed.call([&] {
        earlier.signalling.route(topics::relay, std::bind_front(&v0::service::answer_relay_request, &earlier));
        const auto asked = requests(topics::relay).at(0);
        earlier.answer_relay_request(asked, [&](const v0::topic& kind, const std::string& body) {
            earlier.signalling.send_raw(v0::signalling_frame(kind, body, asked.via));
        });
    });
    ASSERT_EQ(mapping.get(), 0);

    ASSERT_EVENTUALLY(!requests(topics::punch_report).empty());
    const v0::fields report = requests(topics::punch_report).at(0).body;
    EXPECT_FALSE(report.has(2)) << "success";
    EXPECT_THAT(report_records(report.text(3)),
                ElementsAre("call <stop>:CALL_BY_TURN end_time start_time", "wait_syn_ack lan_ip=127.0.0.1",
                            "wait_candidate_or_ack stun_ip=127.0.0.1", "wait_candidate_or_ack stun_ip=127.0.0.1"));
    ASSERT_EVENTUALLY(udp_port_free(punch_ports().at(0)));

    ON_BED(far_end.impair({}));
    auto link = open();
    EXPECT_EQ(relay_connections(), 2u);
    EXPECT_EQ(punch_ports().size(), 1u);
    EXPECT_EQ(device->status().first_kind, kx_p2p_kind_relay);
    EXPECT_THAT(device->events(), testing::IsEmpty());
}

TEST_F(earlier_mapping, the_punched_path_wins_and_the_relay_reports_why_it_stopped) {
    auto& far_end = add_earlier_device({.link = {.loss = 1}});
    ON_BED(earlier.relay_answer.report_log = true, earlier.relay_servers[0].pairs = false);
    init();
    const auto device = connected_earlier_session();
    auto mapping = in_background([&] { return device->map(); });
    EXPECT_TRUE(bed.wait_until([&] { return !messages(v0::sent::relay_pair).empty(); }));
    ON_BED(far_end.impair({}));
    ASSERT_EQ(mapping.get(), 0);
    EXPECT_EQ(device->status().first_kind, kx_p2p_kind_punched);

    ASSERT_EVENTUALLY(!requests(topics::relay_report).empty() && relay_connections() == 0);
    const v0::fields report = requests(topics::relay_report).at(0).body;
    EXPECT_FALSE(report.has(2)) << "success";
    EXPECT_THAT(report_records(report.text(3)),
                ElementsAre("recv <ServerList> start_time", "start_one_by_one start_time",
                            "call <stop>:CALL_BY_STUN end_time start_time", "wait_pair turn_ip=127.0.0.1",
                            "wait_pair turn_ip=127.0.0.1"));
    EXPECT_TRUE(open().carries(KiB));
    EXPECT_EQ(requests(topics::relay).size(), 1u);
    EXPECT_THAT(requests(topics::punch_report), testing::IsEmpty());
}

TEST_F(earlier_mapping, waits_beyond_the_failure_of_both_paths_until_it_is_stopped) {
    auto& far_end = add_earlier_device({.services = {"media"}});
    ON_BED(earlier.punch_answer.report_log = true);
    init();
    const auto device = connected_earlier_session();
    auto mapping = waiting_call([&] { return device->map(); });
    EXPECT_TRUE(bed.wait_until([&] {
        return !messages(v0::sent::relay_syn).empty() && relay_connections() == 0 &&
               !requests(topics::punch_report).empty() && udp_port_free(punch_ports().at(0));
    }));
    EXPECT_FALSE(has_returned(mapping));
    EXPECT_EQ(kx_p2p_agent_stop_port_mapping(device->handle(), nullptr), 0);
    EXPECT_EQ(mapping.get(), -23);

    EXPECT_THAT(report_records(requests(topics::punch_report).at(0).body.text(3)),
                testing::Contains("recv <DEV-kSynAck>, result:kx_p2p_protocol_not_find start_time"));
    EXPECT_THAT(messages(v0::sent::ack), testing::IsEmpty());
    EXPECT_EQ(device->status().first_kind, kx_p2p_kind_none);
    EXPECT_FALSE(listening(mapped_port));

    ON_BED(far_end.options.services = {"http"});
    EXPECT_EQ(device->map(), 0);
}

TEST_F(earlier_mapping, a_repeated_call_ends_the_mapping_before_it_and_races_anew) {
    constexpr std::uint16_t other_port = mapped_port + 1;
    auto& far_end = add_earlier_device({.punch = false});
    const auto device = mapped_earlier_session();
    auto old_link = open();

    ON_BED(far_end.options.relay = false, far_end.options.punch = true);
    ASSERT_EQ(device->map(other_port), 0);
    EXPECT_EQ(device->status().first_kind, kx_p2p_kind_punched);
    EXPECT_FALSE(listening(mapped_port));
    EXPECT_NE(old_link.application.wait_for_end(), ending::still_open);
    ASSERT_EVENTUALLY(relay_connections() == 0);
    EXPECT_TRUE(open("", other_port).carries(KiB));

    ASSERT_EQ(device->map(other_port), 0);
    EXPECT_TRUE(open("", other_port).carries(KiB));
    EXPECT_EQ(device->destroy(), 0);
    ASSERT_EVENTUALLY(!listening(other_port) && far_end.open_streams() == 0 && udp_port_free(punch_ports().back()));
}

TEST_F(earlier_mapping, both_paths_choose_the_service_alike_and_the_status_tells) {
    struct choice {
        std::vector<std::string> offered;
        std::string wanted;
        std::string chosen;
        std::array<int, 3> bits;
    };
    const choice choices[] = {
        {{"media", "http", "https"}, "auto", "https", {74, 8, 1}},
        {{"media", "", "http"}, "auto", "http", {66, 2, 1}},
        {{"ssh", "media"}, "auto", "media", {192, 64, 1}},
        {{"https", "65000"}, "65000", "65000", {264, 256, 256}},
        {{"HTTP", "printer"}, "printer", "printer", {0, 0, 0}},
    };
    auto& far_end = add_earlier_device();
    init();
    for (const bool relayed : {true, false}) {
        for (const auto& expected : choices) {
            SCOPED_TRACE(expected.chosen + (relayed ? " over a relay" : " over a punched path"));
            ON_BED(far_end.options.services = expected.offered, far_end.options.relay = relayed,
                   far_end.options.punch = !relayed);
            const auto device = connected_earlier_session();
            ASSERT_EQ(device->map(mapped_port, expected.wanted), 0);
            open(first_header("for the log only"));
            EXPECT_THAT(messages(relayed ? v0::sent::relay_ack : v0::sent::stream_service).back(),
                        testing::EndsWith(v0::field(1, expected.chosen)));
            const auto status = device->status();
            EXPECT_EQ((std::array{status.device_protocols, status.chosen_protocol, status.app_protocol}),
                      expected.bits);
        }
    }
}

TEST_F(earlier_mapping, sessions_of_both_generations_carry_bytes_at_once) {
    add_device({.id = "wva-relayed", .punch = false});
    add_device({.id = "wva-punched", .relay = false});
    add_earlier_device({.id = "qda-relayed", .punch = false});
    add_earlier_device({.id = "qda-punched", .relay = false});
    init();
    const std::unique_ptr<session> sessions[] = {connected_session("wva-relayed"), connected_session("wva-punched"),
                                                 connected_earlier_session("qda-relayed"),
                                                 connected_earlier_session("qda-punched")};
    std::vector<connection> links;
    for (const auto& device : sessions) {
        const auto port = static_cast<std::uint16_t>(mapped_port + links.size());
        ASSERT_EQ(device->map(port), 0);
        links.push_back(open("", port));
    }
    std::vector<std::future<testing::AssertionResult>> transfers;
    for (auto& link : links) transfers.push_back(in_background([&link] { return link.carries(2 * MiB); }));
    for (auto& transfer : transfers) EXPECT_TRUE(transfer.get());

    // These concern the current generation alone.
    EXPECT_EQ(kx_p2p_agent_network_status_changed(), 0);
    EXPECT_EQ(kx_p2p_agent_enter_background(), 0);
    EXPECT_TRUE(open("", mapped_port + 2).carries(KiB));
    EXPECT_EQ(requests(topics::hello).size(), 1u);
}

}  // namespace
}  // namespace e2e
