// Answers that a signalling service may give but should not: each is held within a bound that a sound service never
// meets.
#include <fmt/format.h>

#include "e2e/library_test.h"

namespace e2e {
namespace {

const std::string relay_outcome_url = "/iot/p2p/relay/log";
constexpr std::size_t server_limit = 32;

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
        EXPECT_EQ(attempts, server_limit);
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
    {"regions_by_the_hundred", &hostile_service::regions_by_the_hundred},
    {"pushes_for_devices_nobody_watches", &hostile_service::pushes_for_devices_nobody_watches},
    {"reports_left_unanswered", &hostile_service::reports_left_unanswered},
};

INSTANTIATE_TEST_SUITE_P(service, hostile_answer, testing::ValuesIn(answers),
                         [](const testing::TestParamInfo<hostile_service::row>& row) { return row.param.first; });

}  // namespace
}  // namespace e2e
