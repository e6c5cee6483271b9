// Answers that a signalling service may give but should not: each is held within a bound that a sound service never
// meets.
#include <fmt/format.h>

#include "e2e/library_test.h"
#include "e2e/process.h"

namespace e2e {
namespace {

const std::string relay_outcome_url = "/iot/p2p/relay/log";
constexpr std::size_t server_limit = 32;

const std::string second_device_id = "wva000000000000002";

/// Sets `key`, or leaves it out of the answer when `value` is empty.
void set_or_leave_out(Json::Value& answer, const char* key, std::optional<int> value) {
    if (value) {
        answer[key] = *value;
    } else {
        answer.removeMember(key);
    }
}

/// `first` followed by `count` servers at ports where nothing listens.
Json::Value many_servers(const Json::Value& first, int count) {
    Json::Value servers(Json::arrayValue);
    for (int i = 0; i < count; ++i) {
        servers.append(first);
        servers.append(parse_json(fmt::format(R"({{"ip": "127.0.0.1", "port": {}}})", 20000 + i)));
    }
    return servers;
}

class hostile_service : public library_test {
public:
    using row = std::pair<const char*, void (hostile_service::*)()>;

    void relay_servers_by_the_thousand() {
        add_device({.punch = false});
        bed.call([&] {
            service.relay_answer["report_log"] = true;
            service.relay_answer["server_list"] = many_servers(service.relay_answer["server_list"][0], 1000);
        });
        const auto device = mapped_session(R"(, "only_relay_mode": true)");
        ASSERT_EVENTUALLY(!requests(relay_outcome_url).empty());
        const Json::Value tried = requests(relay_outcome_url).at(0).body["status"]["turn"];
        EXPECT_EQ(tried.size(), server_limit);
        EXPECT_TRUE(open().carries(KiB));
    }

    void earlier_relay_servers_by_the_thousand() {
        add_earlier_device({.punch = false});
        bed.call([&] {
            earlier.relay_answer.report_log = true;
            const v0::listed_server working = earlier.relay_answer.servers.at(0);
            earlier.relay_answer.servers.clear();
            for (std::uint16_t i = 0; i < 1000; ++i) {
                earlier.relay_answer.servers.push_back(working);
                earlier.relay_answer.servers.push_back({"127.0.0.1", static_cast<std::uint16_t>(20000 + i)});
            }
        });
        const auto device = mapped_earlier_session();
        ASSERT_EVENTUALLY(!requests(v0::topics::relay_report).empty());
        const auto records = report_records(requests(v0::topics::relay_report).at(0).body.text(3));
        const auto attempts = std::count_if(records.begin(), records.end(), [](const std::string& record) {
            return record.find("turn_ip=") != std::string::npos;
        });
        // Only the first 32 names are looked up: the working server, listed 16 times, and 16 others.
        EXPECT_EQ(attempts, server_limit / 2 + 1);
        EXPECT_TRUE(open().carries(KiB));
    }

    void a_relay_start_of_seven_weeks() {
        add_device({.punch = false});
        bed.call([&] {
            Json::Value& servers = service.relay_answer["server_list"];
            servers.resize(1);
            servers[0]["time"] = 4294967295U;
            service.relay_answer["create_time"] = 4294967295U;
        });
        init(R"(, "only_relay_mode": true)");
        const auto device = connected_session();
        auto mapping = in_background([&] { return device->map(); });
        if (!has_returned(mapping, 75s)) {
            kx_p2p_agent_stop_port_mapping(device->handle(), nullptr);
            FAIL() << "a relay waits a minute at most";
        }
        EXPECT_EQ(mapping.get(), 0);
    }

    void a_heartbeat_interval_of_whole_seconds_and_a_bit() {
        add_device({.punch = false});
        ON_BED(service.relay_answer["free_heartbeat_time"] = 1001);
        const auto device = mapped_session(R"(, "only_relay_mode": true)");
        ASSERT_EVENTUALLY(messages(v1::type::relay_heartbeat).size() >= 2);
    }

    /// A plain and a "[stream]" connection, which come when the punched path is up or, without `path_first`, begin on
    /// relays and see the path come up under them. Over a few seconds after that both still carry bytes, while the
    /// library asks the service little, works little and opens nothing.
    void a_plain_and_a_stream_connection(std::optional<int> stream_limit, bool path_first, int stream_kind) {
        v1::device& far_end = add_device();
        bed.call([&] {
            set_or_leave_out(service.punch_answer, "max_stream_per_stun", stream_limit);
            if (!path_first) service.signalling.hold(punch_url);
        });
        const auto device = mapped_session();
        if (path_first) {
            ASSERT_EVENTUALLY(far_end.udp_side().clients().size() == 1);
        }
        auto plain = open();
        auto stream = open(first_header("[stream] camera"));
        ON_BED(service.signalling.release(punch_url));
        ASSERT_TRUE(device->wait_for_event(plain.application.local_port(), kx_p2p_kind_punched));
        if (stream_kind == kx_p2p_kind_punched) {
            ASSERT_TRUE(device->wait_for_event(stream.application.local_port(), kx_p2p_kind_punched));
        }
        for (auto* link : {&plain, &stream}) ASSERT_TRUE(link->carries(KiB));

        const auto asked = [this] {
            return service.signalling.requests(punch_url).size() + service.signalling.requests(relay_url).size();
        };
        const std::size_t asked_before = ON_BED(asked());
        const std::ptrdiff_t sockets = count_sockets();
        const auto cpu = cpu_time();
        EXPECT_FALSE(bed.wait_until([&] { return asked() > asked_before + 2; }, 3s));
        // Less than a third of a core, which leaves room for a sanitizer's tenfold cost.
        EXPECT_LT(cpu_time() - cpu, 1s);
        EXPECT_LE(count_sockets(), sockets);
        for (auto* link : {&plain, &stream}) EXPECT_TRUE(link->carries(KiB));
        EXPECT_EQ(device->kinds(stream.application.local_port()).back(), stream_kind);
    }

    void no_stream_on_a_punched_path() { a_plain_and_a_stream_connection(0, false, kx_p2p_kind_relay); }
    void max_stream_per_stun_left_out() { a_plain_and_a_stream_connection(std::nullopt, true, kx_p2p_kind_relay); }
    void one_stream_on_a_punched_path() { a_plain_and_a_stream_connection(1, false, kx_p2p_kind_punched); }

    /// The service names the easy limit in its answer to the first device, and then goes back to the usual 32.
    void a_second_device_after_an_easy_limit(std::optional<int> easy_limit) {
        add_device();
        ON_BED(set_or_leave_out(service.punch_answer, "easy_punch_count_same_time", easy_limit));
        const auto first = mapped_session();
        auto first_link = open();
        ASSERT_TRUE(first->wait_for_event(first_link.application.local_port(), kx_p2p_kind_punched));

        ON_BED(service.punch_answer["easy_punch_count_same_time"] = 32);
        add_device({.id = second_device_id});
        const auto second = connected_session(second_device_id);
        ASSERT_EQ(second->map(mapped_port + 1), 0);
        auto second_link = open("", mapped_port + 1);
        EXPECT_TRUE(second->wait_for_event(second_link.application.local_port(), kx_p2p_kind_punched));
    }

    void no_easy_punch_at_the_same_time() { a_second_device_after_an_easy_limit(0); }
    void easy_punch_count_same_time_left_out() { a_second_device_after_an_easy_limit(std::nullopt); }

    /// The first device's attempt holds the one easy token for 20 s; the second's waits as long as an answer would be
    /// waited for, which says nothing of its NAT, so that its next attempt is easy again and asks once the token is
    /// free.
    void a_wait_for_a_punch_token() {
        v1::device& silent = add_device();
        bed.call([&] {
            service.punch_answer["easy_punch_count_same_time"] = 1;
            service.punch_answer["create_time"] = 20000;
            service.punch_answer["client_heartbeat_timeout"] = 60000;
            silent.udp_side().impair({.loss = 1});
        });
        const auto first = mapped_session();
        ASSERT_EVENTUALLY(!messages(v1::type::verify).empty());

        add_device({.id = second_device_id});
        const auto second = connected_session(second_device_id);
        const auto begin = clock::now();
        ASSERT_EQ(second->map(mapped_port + 1), 0);
        const auto asked_for_second = [this] {
            std::vector<v1::request> asked = service.signalling.requests(punch_url);
            std::erase_if(asked, [](const v1::request& call) { return call.head["did"] != second_device_id; });
            return asked;
        };
        ASSERT_TRUE(bed.wait_until([&] { return !asked_for_second().empty(); }, 30s));
        EXPECT_GE(clock::now() - begin, 14s);
        EXPECT_EQ(ON_BED(asked_for_second()).at(0).body["is_easy_punch"], true);
        auto second_link = open("", mapped_port + 1);
        EXPECT_TRUE(second->wait_for_event(second_link.application.local_port(), kx_p2p_kind_punched));
    }

    void regions_by_the_hundred() {
        bed.call([&] {
            Json::Value regions = parse_json(R"({"refresh_hours": 24, "regions": ["a", "c", "a", "m", "ab", "-"]})");
            for (int i = 0; i < 300; ++i) regions["regions"].append(fmt::format("a{}", i));
            bed.web().answer(region_list_url, {200, json_text(regions)});
        });
        set_presence(zero_id, v1::presence::online, 'c');
        init();
        EXPECT_EQ(session(zero_id).connect(), 0);
        const auto regions = [this] {
            std::set<char> asked;
            for (const auto& subscription : service.signalling.requests(subscription_url)) {
                asked.insert(subscription.region);
            }
            return asked;
        };
        ASSERT_EVENTUALLY(regions() == (std::set<char>{'a', 'c', 'm'}));
        EXPECT_FALSE(bed.wait_until([&] { return service.signalling.connections() > 3; }, 3s));
    }

    void pushes_for_devices_nobody_watches() {
        add_device();
        init();
        const auto device = connected_session();
        std::string strangers;
        for (int i = 0; i < 100; ++i) strangers += fmt::format(R"({{"did": "wva-stranger-{}", "online": 1}}, )", i);
        const std::string other_zero_id = "wv9000000000000002";
        bed.call([&] {
            service.signalling.send_raw(
                v1::signalling_frame(R"({"act": "push", "msg": "/usr/sub_dev_state", "ret": "ok"})",
                                     fmt::format(R"([{}{{"did": "{}", "online": 1}}])", strangers, other_zero_id)));
            service.signalling.set_presence(device_id, v1::presence::sleeping);
        });
        ASSERT_EVENTUALLY(kx_p2p_agent_check_device_online(R"({"id": "wva000000000000001"})") == -51);

        const std::size_t subscriptions = requests(subscription_url).size();
        ON_BED(service.signalling.drop_connections());
        ASSERT_EVENTUALLY(requests(subscription_url).size() > subscriptions);
        EXPECT_EQ(requests(subscription_url).back().body, parse_json(R"({"did": ["wva000000000000001"]})"));
        // It learns its region from its own subscription, not from what was pushed before.
        EXPECT_EQ(session(other_zero_id).connect(), -22);
        EXPECT_EQ(ON_BED(bed.web().requests(region_list_url)).size(), 1u);
    }

    void reports_left_unanswered() {
        add_device({.punch = false});
        ON_BED(service.relay_answer["report_log"] = true);
        const auto device = mapped_session(R"(, "only_relay_mode": true)");
        ASSERT_EVENTUALLY(requests(relay_outcome_url).size() == 1);
        for (int reconnects = 0; reconnects < 3; ++reconnects) {
            const std::size_t subscriptions = requests(subscription_url).size();
            ON_BED(service.signalling.drop_connections());
            ASSERT_EVENTUALLY(requests(subscription_url).size() > subscriptions);
        }
        EXPECT_FALSE(bed.wait_until([&] { return service.signalling.requests(relay_outcome_url).size() > 1; }, 2s));
    }
};

class hostile_answer : public hostile_service, public testing::WithParamInterface<hostile_service::row> {};

TEST_P(hostile_answer, is_held_within_its_bound) {
    (this->*GetParam().second)();
}

const hostile_service::row answers[] = {
    {"relay_servers_by_the_thousand", &hostile_service::relay_servers_by_the_thousand},
    {"earlier_relay_servers_by_the_thousand", &hostile_service::earlier_relay_servers_by_the_thousand},
    {"a_relay_start_of_seven_weeks", &hostile_service::a_relay_start_of_seven_weeks},
    {"a_heartbeat_interval_of_whole_seconds_and_a_bit",
     &hostile_service::a_heartbeat_interval_of_whole_seconds_and_a_bit},
    {"no_stream_on_a_punched_path", &hostile_service::no_stream_on_a_punched_path},
    {"max_stream_per_stun_left_out", &hostile_service::max_stream_per_stun_left_out},
    {"one_stream_on_a_punched_path", &hostile_service::one_stream_on_a_punched_path},
    {"no_easy_punch_at_the_same_time", &hostile_service::no_easy_punch_at_the_same_time},
    {"easy_punch_count_same_time_left_out", &hostile_service::easy_punch_count_same_time_left_out},
    {"a_wait_for_a_punch_token", &hostile_service::a_wait_for_a_punch_token},
    {"regions_by_the_hundred", &hostile_service::regions_by_the_hundred},
    {"pushes_for_devices_nobody_watches", &hostile_service::pushes_for_devices_nobody_watches},
    {"reports_left_unanswered", &hostile_service::reports_left_unanswered},
};

INSTANTIATE_TEST_SUITE_P(service, hostile_answer, testing::ValuesIn(answers),
                         [](const testing::TestParamInfo<hostile_service::row>& row) { return row.param.first; });

}  // namespace
}  // namespace e2e
