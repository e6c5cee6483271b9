#include <fmt/format.h>

#include <atomic>

#include "e2e/library_test.h"

namespace e2e {
namespace {

using v1::presence;

int check_online(const std::string& id) {
    return kx_p2p_agent_check_device_online(fmt::format(R"({{"id": "{}"}})", id).c_str());
}

std::string online_push(const std::string& id) {
    return v1::signalling_frame(R"({"act": "push", "msg": "/usr/sub_dev_state", "ret": "ok"})",
                                fmt::format(R"([{{"did": "{}", "online": 1}}])", id));
}

using signalling = library_test;

TEST_F(signalling, tells_online_sleeping_and_offline_apart) {
    set_presence("wva-on", presence::online);
    set_presence("wva-asleep", presence::sleeping);
    set_presence("wvc-on", presence::online);
    init();

    const std::pair<const char*, int> cases[] = {
        {"wva-on", 0}, {"wva-asleep", -51}, {"wva-off", -22}, {"wvc-on", 0}, {"zza-no-router", -48}};
    for (const auto& [id, result] : cases) {
        EXPECT_EQ(session(id).connect(), result) << id;
        EXPECT_EQ(check_online(id), result) << id;
    }
    EXPECT_EQ(check_online("wva"), -33);
    EXPECT_EQ(check_online(""), -31);
    EXPECT_EQ(ON_BED(service.signalling.connections()), 2u) << "one for each region";

    EXPECT_EQ(ON_BED(bed.web().requests(address_list_url)).at(0).head,
              "GET /out HTTP/1.1\r\nHost: p2pa.router.test\r\nUser-Agent: Boost.Beast/266\r\n");
    const auto subscriptions = requests(subscription_url);
    ASSERT_EQ(subscriptions.size(), 4u) << "a known state is not asked for again";
    EXPECT_EQ(subscriptions[2].head_text, "{\n\t\"act\" : \"req\",\n\t\"msg\" : \"/usr/sub_dev_state\"\n}");
    EXPECT_EQ(subscriptions[2].body, parse_json(R"({"did": ["wva-asleep", "wva-off", "wva-on"]})"));
}

TEST_F(signalling, a_refused_address_request_makes_waiting_and_later_sessions_offline) {
    add_device();
    ON_BED(bed.web().answer(address_list_url, {403, ""}));
    init();
    EXPECT_EQ(session(device_id).connect(), -22);
    EXPECT_EQ(session(device_id).connect(), -22);
    EXPECT_EQ(ON_BED(bed.web().requests(address_list_url)).size(), 1u);
}

TEST_F(signalling, asks_again_until_the_address_list_is_usable) {
    add_device();
    const auto port = service.signalling.listener().endpoint().port();
    std::deque<testbed::http_answer> answers = {
        {500, ""},
        {200, R"({"ip_list": "127.0.0.1", "port": [1]})"},
        {200, fmt::format(R"({{"ip_list": [{{}}, "", "no address", "127.0.0.1"], "port": {}}})", port)}};
    ON_BED(bed.web().route(address_list_url, [answers](const auto&, const auto& reply) mutable {
        reply(answers.front());
        if (answers.size() > 1) answers.pop_front();
    }));
    init();
    EXPECT_EQ(session(device_id).connect(), 0);
}

TEST_F(signalling, resends_the_subscription_and_pending_calls_after_a_lost_connection) {
    add_device();
    ON_BED(service.signalling.hold(relay_url));
    init(R"(, "only_relay_mode": true)");
    const auto device = connected_session();
    auto mapping = in_background([&] { return device->map(); });
    ASSERT_EVENTUALLY(requests(relay_url).size() == 1);

    ON_BED(service.signalling.drop_connections());
    ASSERT_EVENTUALLY(requests(relay_url).size() == 2);
    for (const auto& url : {subscription_url, relay_url}) {
        const auto sent = requests(url);
        EXPECT_EQ(sent.at(1).head_text + sent.at(1).body_text, sent[0].head_text + sent[0].body_text);
    }
    ON_BED(service.signalling.release(relay_url));
    EXPECT_EQ(mapping.get(), 0);
}

TEST_F(signalling, a_bad_frame_costs_the_connection_and_no_more) {
    const std::string push_head = R"({"act": "push", "msg": "/usr/sub_dev_state", "ret": "ok"})";
    set_presence(device_id, presence::unreported);
    init();
    const session device(device_id);
    auto connecting = waiting_call([&] { return device.connect(); });

    std::size_t connections = 1;
    for (const std::string& frame : {
             "\0\0\0\0\xf8\xff\xff\0"s,      // 16 MiB with its header
             "\0\0\x10\0\xf0\xff\xff\xff"s,  // a total that wraps in 32 bits
             v1::signalling_frame("not JSON", ""),
             v1::signalling_frame("{}", ""),
             v1::signalling_frame(std::string(5000, '['), ""),
             v1::signalling_frame(R"({"act": {}, "msg": [], "ret": "ok", "via": [{}]})", ""),
         }) {
        ASSERT_EVENTUALLY(requests(subscription_url).size() == connections);
        ON_BED(service.signalling.send_raw(frame));
        ++connections;
    }
    ASSERT_EVENTUALLY(requests(subscription_url).size() == connections);

    // None of these is an error: a heartbeat, a body without a head, a body that is no JSON, an answer to no call.
    ON_BED(service.signalling.send_raw(
        v1::signalling_frame("", "") + v1::signalling_frame("", std::string(MiB, 'x')) +
        v1::signalling_frame(push_head, "not JSON") +
        v1::signalling_frame(R"({"act": "res", "msg": "/other", "ret": "ok", "via": [3, 7]})", "{}")));
    for (const char byte : online_push(device_id)) ON_BED(service.signalling.send_raw({&byte, 1}));
    EXPECT_EQ(connecting.get(), 0);
    EXPECT_EQ(requests(subscription_url).size(), connections);
}

TEST_F(signalling, calls_that_can_no_longer_be_answered_return) {
    set_presence(device_id, presence::unreported);
    init();
    for (const auto drop_subscriptions : {kx_p2p_agent_enter_background, kx_p2p_agent_network_status_changed}) {
        const std::size_t before = requests(subscription_url).size();
        auto checking = in_background([] { return check_online(device_id); });
        ASSERT_EVENTUALLY(requests(subscription_url).size() > before);
        const session device(device_id);
        auto connecting = waiting_call([&] { return device.connect(); });

        EXPECT_EQ(drop_subscriptions(), 0);
        EXPECT_EQ(checking.get(), -23);
        EXPECT_EQ(connecting.get(), -23);
        ASSERT_EVENTUALLY(service.signalling.connections() == 0);
    }

    set_presence("wva-asleep", presence::sleeping);
    const session asleep("wva-asleep");
    ASSERT_EQ(asleep.connect(), -51);
    kx_p2p_agent_enter_background();
    EXPECT_EQ(asleep.map(), -52);

    const session stopped(device_id);
    auto connecting = waiting_call([&] { return stopped.connect(); });
    EXPECT_EQ(kx_p2p_agent_stop_connect(stopped.handle(), nullptr), 0);
    EXPECT_EQ(connecting.get(), -23);
    EXPECT_EQ(stopped.connect(), -23);
    EXPECT_EQ(stopped.map(), -23);
}

TEST_F(signalling, keeps_exactly_one_beating_connection_however_often_the_network_changes) {
    add_device();
    init();
    const session device(device_id);
    // Each change races with a new subscription, whose connection the old one's close report must leave alone.
    for (int round = 0; round < 30; ++round) {
        auto connecting = in_background([&] { return device.connect(); });
        kx_p2p_agent_network_status_changed();
        EXPECT_THAT(connecting.get(), testing::AnyOf(0, -23));
    }
    ASSERT_EQ(device.connect(), 0);
    ASSERT_EVENTUALLY(service.signalling.heartbeats() > 0);
    EXPECT_EQ(ON_BED(service.signalling.connections()), 1u);
    EXPECT_EQ(device.map(), 0);
}

using zero_ids = library_test;

TEST_F(zero_ids, are_reached_in_the_region_that_has_them_whatever_the_others_say) {
    add_device({.id = zero_id, .punch = false});
    set_presence(zero_id, presence::online, 'c');
    set_presence(zero_id, presence::unreported, 'm');
    init();
    const auto device = connected_session(zero_id);
    ASSERT_EVENTUALLY(requests(subscription_url).size() == 3);
    set_presence(zero_id, presence::offline, 'm');
    ASSERT_EQ(check_online("wvm-behind-the-report"), -22);

    ASSERT_EQ(device->map(), 0);
    EXPECT_TRUE(open().carries(KiB));
    EXPECT_EQ(requests(relay_url).at(0).region, 'c');
    EXPECT_STREQ(device->status().regions, "[a, c, m]");
    EXPECT_STREQ(device->status().current_region, "c");
    EXPECT_EQ(device->events().at(0).regions, "[a, c, m]");
    EXPECT_EQ(device->events().at(0).current_region, "c");
}

TEST_F(zero_ids, are_offline_only_while_every_region_says_so) {
    init();
    const session device(zero_id);
    EXPECT_EQ(device.connect(), -22);
    EXPECT_EQ(device.connect(), -22);
    kx_p2p_agent_enter_background();
    EXPECT_EQ(device.connect(), -22);

    kx_p2p_agent_enter_background();
    set_presence(zero_id, presence::unreported, 'c');
    auto connecting = waiting_call([&] { return device.connect(); });
    for (const char* behind_the_reports : {"wva-other", "wvm-other"}) ASSERT_EQ(check_online(behind_the_reports), -22);
    set_presence(zero_id, presence::sleeping, 'c');
    EXPECT_EQ(connecting.get(), -51);
}

TEST_F(zero_ids, all_go_on_with_the_default_regions_when_the_list_they_waited_for_fails) {
    const auto pending = std::make_shared<testbed::web_server::responder>();
    ON_BED(bed.web().route(region_list_url, [pending](const auto&, const auto& reply) { *pending = reply; }));
    set_presence("wv9-first", presence::online, 'x');
    set_presence("wv9-second", presence::sleeping, 'm');
    init();
    const session first("wv9-first");
    const session second("wv9-second");
    auto first_call = waiting_call([&] { return first.connect(); });
    auto second_call = waiting_call([&] { return second.connect(); });

    ASSERT_EVENTUALLY(*pending != nullptr);
    ON_BED(std::exchange(*pending, nullptr)({500, ""}));
    EXPECT_EQ(first_call.get(), 0);
    EXPECT_EQ(second_call.get(), -51);
}

class registered_ids : public library_test {
protected:
    static void keep(const char* json, int length, void* user) {
        auto& self = *static_cast<registered_ids*>(user);
        const int nested = std::this_thread::get_id() == self.test_thread_ ? kx_p2p_fail : check_online(device_id);
        EXPECT_EQ(nested, kx_p2p_fail) << "a blocking call on the library's own thread";
        const std::lock_guard lock(self.mutex_);
        self.latest_.assign(json, static_cast<std::size_t>(length));
    }

    std::string latest() {
        const std::lock_guard lock(mutex_);
        return latest_;
    }

private:
    const std::thread::id test_thread_ = std::this_thread::get_id();
    std::mutex mutex_;
    std::string latest_;
};

TEST_F(registered_ids, are_reported_at_each_change_and_at_registration) {
    set_presence(device_id, presence::sleeping);
    init("", keep, this);
    kx_p2p_register_id(R"({"ids": ["wva000000000000001", "wva-too-short", [], "wv9000000000000001"]})");
    ASSERT_EVENTUALLY(latest() == R"({"status":{"wv9000000000000001":-22,"wva000000000000001":-51}})");

    set_presence(zero_id, presence::online, 'm');
    set_presence(device_id, presence::online);
    ASSERT_EVENTUALLY(latest() == R"({"status":{"wv9000000000000001":0,"wva000000000000001":0}})");

    kx_p2p_register_id(R"({"ids": ["wva000000000000001"]})");
    EXPECT_EQ(latest(), R"({"status":{"wva000000000000001":0}})");
    kx_p2p_agent_uninit(nullptr);
}

TEST_F(registered_ids, registered_before_init_are_reported_once_it_has_run) {
    set_presence(device_id, presence::online);
    kx_p2p_register_id(R"({"ids": ["wva000000000000001"]})");
    init("", keep, this);
    ASSERT_EVENTUALLY(latest() == R"({"status":{"wva000000000000001":0}})");
}

// A service may say more of each device than the three members that the library reads, and a reader of JSON passes
// over what it does not know. Its times and addresses hold colons, which count as much as members do.
TEST_F(registered_ids, are_reported_whatever_a_service_adds_to_each_state) {
    bed.call([&] {
        service.signalling.more_members = parse_json(R"({"last_seen": "2026-12-30 20:45:08", "since": "08:00:00",
            "firmware": "3.1.4", "hardware": "v2", "model": "cam", "battery": 87, "signal": -61, "channel": 6,
            "uptime": 36000, "ip": "192.168.1.20", "mac": "00:11:22:33:44:55", "region": "a"})");
    });
    Json::Value registration;
    Json::Value reported;
    for (int i = 0; i < 100; ++i) {
        const std::string id = fmt::format("wva{:015}", i);
        set_presence(id, presence::sleeping);
        registration["ids"].append(id);
        reported["status"][id] = kx_p2p_id_sleep_online;
    }
    init("", keep, this);
    kx_p2p_register_id(json_text(registration).c_str());
    ASSERT_EVENTUALLY(parse_json(latest()) == reported);
    EXPECT_EQ(session("wva000000000000007").connect(), -51);
}

// The application may free the callback's `user` as soon as uninit has returned.
TEST_F(registered_ids, are_not_reported_once_uninit_has_returned) {
    static std::atomic<int> reports = 0;
    const auto count = [](const char*, int, void* user) {
        ++reports;
        ++*static_cast<int*>(user);
    };
    const char* const registration = R"({"ids": ["wva000000000000001"]})";
    auto user = std::make_unique<int>(0);
    init("", count, user.get());
    kx_p2p_register_id(registration);
    ASSERT_EVENTUALLY(reports > 0);

    ASSERT_EQ(kx_p2p_agent_uninit(nullptr), 0);
    const int before = reports;
    user.reset();
    kx_p2p_register_id(registration);
    EXPECT_EQ(reports, before);
}

using restart = library_test;

TEST_F(restart, takes_addresses_and_regions_from_the_cache_files) {
    add_device({.id = zero_id});
    set_presence(zero_id, presence::online, 'a');
    const std::string run_example = fmt::format("cd '{}'; timeout 60 '{}' {} {} http {} </dev/null", files.path(),
                                                KX_EXAMPLE_WITH_TEST_CA, v1::router, zero_id, mapped_port);
    testbed::run_command(run_example);
    EXPECT_THAT(files.read("cDJwYS5yb3V0ZXIudGVzdC9vdXQ=.txt"), testing::StartsWith(R"({"ip_list":["127.0.0.1"],)"));
    EXPECT_EQ(keys_of(parse_json(files.read("+0+cm91dGVyLnRlc3Q=.txt"))), "refresh_hours regions zero_id_regions_time");

    ON_BED(bed.web().never_answer(address_list_url));
    testbed::run_command(run_example);
    EXPECT_EQ(ON_BED(bed.web().requests(region_list_url)).size(), 1u);
}

}  // namespace
}  // namespace e2e
