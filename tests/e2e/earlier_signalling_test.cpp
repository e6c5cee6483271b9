#include <fmt/format.h>

#include <sstream>

#include "e2e/library_test.h"

namespace e2e {
namespace {

namespace topics = v0::topics;
using testing::ElementsAre;
using v0::presence;

const std::string route_list_url = v0::service::route_list_url('a');
const std::string shortest_timeout = R"(, "timeout": 1)";

/// A region starts a fetch no sooner than this after the last.
constexpr auto fetch_spacing = 11s;

std::string id_in(char region) {
    return "qd"s + region + "-device";
}

class earlier_signalling : public library_test {
protected:
    earlier_signalling() { add_earlier_device(); }

    static int connect(const std::string& id, const std::string& more_keys = "") {
        return session(earlier_generation, id).connect(more_keys);
    }

    std::size_t fetches() { return ON_BED(bed.web().requests(route_list_url).size()); }

    /// The route lists' ids with which the connections so far have greeted.
    std::vector<std::uint64_t> sids() {
        std::vector<std::uint64_t> greeted;
        for (const auto& hello : requests(topics::hello)) greeted.push_back(hello.body.value(1));
        return greeted;
    }
};

TEST_F(earlier_signalling, asks_as_the_service_expects_and_follows_its_pushes) {
    init();
    EXPECT_EQ(connect(earlier_id), 0);
    const auto fetch = ON_BED(bed.web().requests(route_list_url)).at(0);
    EXPECT_EQ(fetch.head, "GET /route.json HTTP/1.1\r\nHost: iotra.service.test\r\nUser-Agent: Boost.Beast/266\r\n");
    EXPECT_EQ(fetch.hello.server_name, "iotra.service.test");
    EXPECT_EQ(requests(topics::hello).at(0).bytes, "\x01\x09\0\x12\x03iot\x18\x04\x20\x02\x08\x05"s);
    EXPECT_EQ(requests(topics::config).at(0).bytes, "\x01\x07\0\x12\x03iot\x18\x03"s);
    EXPECT_EQ(
        requests(topics::online_list).at(0).bytes,
        "\x01\x0f\0\x0a\x04\x01\0\0\0\x12\x03iot\x18\x01\x20\x28\x0a\x12"s + earlier_id + "\x12\x12" + earlier_id);

    // The answer about another device comes behind the push, so the push has arrived by then.
    set_presence(earlier_id, presence::offline);
    EXPECT_EQ(connect("qda-unknown"), -22);
    EXPECT_EQ(connect(earlier_id), -22);
    EXPECT_EQ(requests(topics::online_list).size(), 2u);

    EXPECT_EQ(connect("wva-other-prefix"), -22);
    EXPECT_EQ(connect("qdb-other-region"), -22);
    EXPECT_EQ(ON_BED(earlier.signalling.connections()), 3u);
    EXPECT_EQ(fetches(), 1u);
}

TEST_F(earlier_signalling, refuses_bad_arguments) {
    const std::pair<const char*, int> cases[] = {
        {nullptr, -6},
        {"{", -3},
        {"[]", -3},
        {"{}", -6},
        {R"({"id": {}})", -3},
        {R"({"id": "qda1", "timeout": "soon"})", -3},
        {R"({"id": "qd"})", -31},
        {R"({"id": "qd-1"})", -31},
    };
    init();
    const session device(earlier_generation, earlier_id);
    for (const auto& [json, result] : cases) {
        EXPECT_EQ(kx_p2p_agent_start_connect(device.handle(), json), result) << (json ? json : "null");
    }
    EXPECT_EQ(kx_p2p_agent_check_device_online(nullptr), -6);
    EXPECT_EQ(kx_p2p_agent_status(device.handle(), nullptr), -1);
    EXPECT_EQ(device.connect(), 0);
}

TEST_F(earlier_signalling, a_time_out_takes_two_seconds_at_least_and_ends_only_its_own_call) {
    set_presence(earlier_id, presence::unreported);
    init();
    const session device(earlier_generation, earlier_id);
    const auto begin = clock::now();
    EXPECT_EQ(device.connect(shortest_timeout), -29);
    EXPECT_GE(clock::now() - begin, 2s);

    ASSERT_EQ(connect("qda-offline"), -22);
    EXPECT_EQ(kx_p2p_agent_start_connect(device.handle(), R"({"id": "qda-offline", "timeout": 2000})"), -22);
    EXPECT_EQ(kx_p2p_agent_start_connect(device.handle(), R"({"id": "qd", "timeout": 2000})"), -31);
    auto connecting = waiting_call([&] { return device.connect(); });
    EXPECT_FALSE(has_returned(connecting, 3s));
    set_presence(earlier_id, presence::online);
    EXPECT_EQ(connecting.get(), 0);
}

TEST_F(earlier_signalling, a_stop_ends_the_wait_and_the_session) {
    set_presence(earlier_id, presence::unreported);
    init();
    const session stopped(earlier_generation, earlier_id);
    const session destroyed(earlier_generation, earlier_id);
    const session bystander(earlier_generation, earlier_id);
    std::vector<std::future<int>> calls;
    for (const session* device : {&stopped, &destroyed, &bystander}) {
        calls.push_back(waiting_call([device] { return device->connect(); }));
    }
    EXPECT_EQ(kx_p2p_agent_stop_connect(stopped.handle(), nullptr), 0);
    EXPECT_EQ(calls[0].get(), -23);
    EXPECT_EQ(stopped.connect(), -6);
    EXPECT_EQ(stopped.map(), -1);

    EXPECT_EQ(destroyed.destroy(), 0);
    EXPECT_EQ(calls[1].get(), -23);
    EXPECT_EQ(destroyed.connect(), -8);

    set_presence(earlier_id, presence::online);
    EXPECT_EQ(calls[2].get(), 0);
}

TEST_F(earlier_signalling, a_newer_sid_fetches_the_list_again_at_once) {
    init();
    ASSERT_EQ(connect("wva-bystander"), -22);
    bed.call([&] {
        earlier.signalling.expected_sid = 6;
        earlier.publish_routes('a', 6, {{"qd", v0::service::signalling_host}});
    });
    EXPECT_EQ(connect(earlier_id, R"(, "timeout": 9000)"), 0);
    EXPECT_THAT(sids(), ElementsAre(5, 5, 6));
    ASSERT_EVENTUALLY(earlier.signalling.connections() == 1);
}

TEST_F(earlier_signalling, a_refusal_that_names_no_newer_sid_removes_the_route) {
    ON_BED(earlier.signalling.expected_sid = 4);
    init();
    auto queued = in_background([&] { return connect(earlier_id); });
    EXPECT_TRUE(bed.wait_until([&] { return !sids().empty() && earlier.signalling.connections() == 0; }));
    EXPECT_EQ(fetches(), 1u);

    ON_BED(earlier.signalling.expected_sid = 5);
    EXPECT_EQ(connect(earlier_id), 0);
    EXPECT_EQ(queued.get(), 0);
    EXPECT_EQ(fetches(), 2u);
}

TEST_F(earlier_signalling, a_fetch_that_hangs_is_given_up_and_repeated) {
    ON_BED(bed.web().never_answer(route_list_url));
    init();
    const auto begin = clock::now();
    auto connecting = in_background([&] { return connect(earlier_id); });
    EXPECT_TRUE(bed.wait_until([&] { return fetches() == 1; }));
    ON_BED(earlier.publish_routes('a', 7, {{"qd", v0::service::signalling_host}}));
    EXPECT_EQ(connect(earlier_id), 0);
    EXPECT_EQ(connecting.get(), 0);
    EXPECT_GE(clock::now() - begin, fetch_spacing);
    EXPECT_EQ(fetches(), 2u);
}

TEST_F(earlier_signalling, a_new_list_keeps_the_connections_that_it_leaves_unchanged) {
    init();
    ASSERT_EQ(connect("qda-kept"), -22);
    ASSERT_EQ(connect("wva-moved"), -22);
    const std::string host = v0::service::signalling_host;
    ON_BED(earlier.publish_routes('a', 5, {{"qd", host}, {"wv", "elsewhere.service.test"}, {"zz", host}}));

    EXPECT_EQ(connect("zza-new"), -22);
    ASSERT_EVENTUALLY(!earlier.signalling.subscribed("wva-moved"));
    EXPECT_EQ(connect(earlier_id), 0);
    EXPECT_EQ(sids().size(), 3u);

    ASSERT_EVENTUALLY(!requests(topics::heartbeat).empty());
    EXPECT_EQ(requests(topics::heartbeat).at(0).bytes, "\x01\x05\0\x12\x03iot"s);
}

TEST_F(earlier_signalling, uses_no_list_without_a_readable_id_and_a_route) {
    const auto with_route = [](const char* id) { return fmt::format(R"({{{} "qd": "iot.service.test"}})", id); };
    const testbed::http_answer unusable[] = {
        {500, with_route(R"("id": 5,)")},
        {200, with_route("")},
        {200, with_route(R"("id": 0,)")},
        {200, with_route(R"("id": -5,)")},
        {200, with_route(R"("id": "5",)")},
        {200, with_route(R"("id": 4294967301,)")},
        {200, R"({"id": 5, "qd": {}})"},
        {200, "[5]"},
        {200, "<html>"},
    };
    init();
    std::vector<std::future<int>> calls;
    for (const auto& answer : unusable) {
        const auto region = static_cast<char>('b' + calls.size());
        ON_BED(bed.web().answer(v0::service::route_list_url(region), answer));
        calls.push_back(in_background([region] { return connect(id_in(region), shortest_timeout); }));
    }
    for (auto& call : calls) EXPECT_EQ(call.get(), -29);
    ASSERT_EVENTUALLY(bed.web().requests("/route.json").size() >= calls.size());

    ON_BED(bed.web().answer(route_list_url, {200, with_route(R"("aa": 1, "zz": {}, "id": 4294967295,)")}));
    EXPECT_EQ(connect(earlier_id), 0);
    EXPECT_THAT(sids(), ElementsAre(4294967295));
}

TEST_F(earlier_signalling, logs_a_few_hundred_bytes_of_a_refused_list_with_control_characters_escaped) {
    ON_BED(bed.web().answer(route_list_url, {500, "\n[forged] line" + std::string(MiB, 'x')}));
    init();
    // The answer comes long before the call's time limit, and the log is complete after uninit.
    EXPECT_EQ(connect(earlier_id, shortest_timeout), -29);
    ASSERT_EQ(kx_p2p_agent_uninit(nullptr), 0);
    std::vector<std::string> lines_of_the_answer;
    std::istringstream log(files.read("p2p_v0.log"));
    for (std::string line; std::getline(log, line);) {
        if (line.find("http_code:500") != std::string::npos || line.starts_with("[forged]")) {
            lines_of_the_answer.push_back(line);
        }
    }
    EXPECT_GE(lines_of_the_answer.size(), 2u);
    for (const std::string& line : lines_of_the_answer) {
        EXPECT_THAT(line, testing::HasSubstr(R"(err:\x0a[forged] linexxx)"));
        EXPECT_LT(line.size(), 512u);
    }
}

TEST_F(earlier_signalling, refuses_an_unknown_ca_a_wrong_host_and_tls_1_0) {
    using outcome = testbed::tls_hello::outcome;
    using testbed::tls_flaw;
    init();
    char region = 'b';
    for (testbed::tls_listener* server : {&bed.https(), &earlier.signalling.listener()}) {
        for (const auto flaw : {tls_flaw::unknown_ca, tls_flaw::wrong_host, tls_flaw::tls_1_0_only}) {
            SCOPED_TRACE(region);
            const std::size_t next = ON_BED(server->flaw = flaw, server->hellos.size());
            const session device(earlier_generation, id_in(region++));
            auto connecting = waiting_call([&] { return device.connect(); });
            EXPECT_TRUE(bed.wait_until(
                [&] { return server->hellos.size() > next && server->hellos[next].handshake != outcome::pending; }));
            EXPECT_EQ(ON_BED(server->handshakes(outcome::established)), 0u);
            device.destroy();
            EXPECT_EQ(connecting.get(), -23);
        }
        ON_BED(server->flaw = tls_flaw::none);
    }
    EXPECT_EQ(connect(earlier_id), 0);
}

TEST_F(earlier_signalling, skips_unknown_frames_and_hangs_up_on_broken_ones) {
    const std::string broken[] = {
        "\x01\0\0"s,
        "\x01\x02\0\x12\x7f"s,
        v0::framed(v0::tag::signalling, v0::field(2, "iot") + v0::field(4, 16 * MiB)),
        v0::signalling_frame(topics::online_list, v0::field(1, "\xff is no text")),
    };
    init();
    char region = 'b';
    for (const auto& frame : broken) {
        SCOPED_TRACE(region);
        const std::string id = id_in(region++);
        ASSERT_EQ(connect(id), -22);
        ON_BED(earlier.signalling.send_raw(v0::signalling_frame({"iot", 99}, "\xff") +
                                           v0::signalling_frame({"new", 1}) +
                                           v0::signalling_frame(topics::relay, "", "none")));
        ASSERT_EQ(connect(id + "-too"), -22);
        ON_BED(earlier.signalling.send_raw(frame));
        ASSERT_EVENTUALLY(earlier.signalling.connections() == 0);
    }
}

TEST_F(earlier_signalling, a_qd_id_alternates_until_it_is_online_here_and_again_once_it_is_offline) {
    // Only the current generation can answer "asleep", which shows who was asked.
    constexpr int current = -51;
    set_presence(earlier_id, v1::presence::sleeping);
    set_presence(earlier_id, presence::offline);
    const auto next_session = [] { return session(earlier_id).connect(); };
    const auto next_check = [] {
        return kx_p2p_agent_check_device_online(fmt::format(R"({{"id": "{}"}})", earlier_id).c_str());
    };
    // The answer about a device not asked for before comes behind the push.
    auto push = [&, barriers = 0](presence state) mutable {
        set_presence(earlier_id, state);
        EXPECT_EQ(connect(fmt::format("qda-barrier-{}", ++barriers)), -22);
    };
    init();
    EXPECT_THAT((std::vector{next_session(), next_session(), next_check(), next_check()}),
                ElementsAre(current, -22, current, -22));
    push(presence::online);
    EXPECT_THAT((std::vector{next_session(), next_session(), next_check()}), ElementsAre(0, 0, 0));
    push(presence::offline);
    EXPECT_THAT((std::vector{next_session(), next_session(), next_session()}), ElementsAre(current, -22, current));
}

}  // namespace
}  // namespace e2e
