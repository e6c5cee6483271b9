#include <fmt/format.h>

#include "e2e/library_test.h"

namespace e2e {
namespace {

using testing::ElementsAre;

const std::string outcome_url = "/iot/p2p/relay/log";

class relay : public library_test {
protected:
    std::string server_address(std::size_t index) {
        return fmt::format("127.0.0.1:{}", service.relay_servers[index].endpoint().port());
    }

    v1::device& far_end = add_device({.punch = false});
};

TEST_F(relay, messages_and_outcome_document_are_as_the_service_expects) {
    bed.call([&] {
        service.relay_answer["report_log"] = true;
        service.relay_answer["server_list"][1]["time"] = 60000;
    });
    const auto device = mapped_session(R"(, "only_relay_mode": true)");
    auto link = open();
    EXPECT_THAT(device->kinds(link.application.local_port()), ElementsAre(1));
    EXPECT_EQ(device->events().at(0).regions, std::nullopt);

    EXPECT_EQ(requests(relay_url).at(0).head,
              parse_json(R"({"act": "req", "did": "wva000000000000001", "msg": "/iot/p2p/relay", "via": [1]})"));
    EXPECT_EQ(requests(relay_url).at(0).body_text, "");
    EXPECT_EQ(messages(v1::type::relay_verify).at(0),
              "\x65\x23\0\0\0"
              "C"
              "\x88\x13\0\0"                      // work_heartbeat_timeout
              "\x98\x3a\0\0"                      // create_time
              "\x01\x77\x66\x55\x44\x33\x22\x11"  // random
              "\x60\xea\0\0"                      // free_heartbeat_timeout
              "\0\0relay-client"s);
    ASSERT_EVENTUALLY(!messages(v1::type::relay_heartbeat).empty() && !requests(outcome_url).empty());
    EXPECT_EQ(messages(v1::type::relay_heartbeat).at(0), "\x64\0\0\0\0"s);

    const Json::Value outcome = requests(outcome_url).at(0).body;
    const Json::Value& status = outcome["status"];
    EXPECT_EQ(keys_of(outcome), "result status uuid");
    EXPECT_EQ(keys_of(status), "iot turn uuid");
    EXPECT_EQ(outcome["result"], "ok");
    EXPECT_EQ(outcome["uuid"], "relay-1");
    EXPECT_EQ(status["uuid"], "relay-1");
    EXPECT_EQ(keys_of(status["iot"][0]), "msg time");
    EXPECT_EQ(status["iot"][0]["msg"], "recv_iot_list");
    std::map<std::string, std::string> servers;
    for (const auto& server : status["turn"]) {
        servers[server["host"].asString()] = server["state"].asString() + ": " + keys_of(server);
    }
    EXPECT_EQ(servers[server_address(0)], "pair ok: connect connect_ok host recv_ok send_verify_code state");
    EXPECT_EQ(servers[server_address(1)], "pair wait: connect host state");
}

// Each relay server is sent the id, and each connection that moves to a punched path names its relay by the uuid. An
// answer whose id or uuid is longer than 64 KiB is refused, as one without servers is, and the relay asked for again.
TEST_F(relay, takes_an_id_and_a_uuid_up_to_their_bound_and_asks_again_past_it) {
    constexpr std::size_t bound = 64 * KiB;
    const std::string id(bound, 'i');
    // The bed ends each answer's uuid with the answer's number, of one digit here.
    const std::string uuid(bound - 1, 'u');
    ON_BED(service.relay_answer["id"] = id + "i");
    init(R"(, "only_relay_mode": true)");
    const auto device = connected_session();
    EXPECT_EQ(device->map(), -1);
    ASSERT_EVENTUALLY(requests(relay_url).size() >= 2);

    const std::size_t asked = bed.call([&] {
        service.relay_answer["id"] = id;
        service.relay_answer["uuid"] = uuid + "u";
        return service.signalling.requests(relay_url).size();
    });
    ASSERT_EVENTUALLY(requests(relay_url).size() >= asked + 2);
    EXPECT_THAT(messages(v1::type::relay_verify), testing::IsEmpty());

    ON_BED(service.relay_answer["uuid"] = uuid);
    EXPECT_TRUE(open().carries(KiB));
    ASSERT_THAT(messages(v1::type::relay_verify), testing::Not(testing::IsEmpty()));
    const std::string verify = messages(v1::type::relay_verify).at(0);
    EXPECT_EQ(verify.substr(0, 5), "\x65\x17\0\x01\0"s);
    EXPECT_TRUE(verify.ends_with("\0\0"s + id));
    const std::string log = log_after_uninit();
    EXPECT_THAT(log, testing::HasSubstr("<init_turn_info>, id_longer_than_65536"));
    EXPECT_THAT(log, testing::HasSubstr("<init_turn_info>, uuid_longer_than_65536"));
}

TEST_F(relay, the_second_server_stands_in_and_with_both_silent_the_failure_is_reported) {
    bed.call([&] {
        service.relay_answer["server_list"][1]["time"] = 100;
        service.relay_servers[0].pairs = false;
    });
    EXPECT_EQ(mapped_session()->status().first_kind, 1);
    EXPECT_THAT(requests(outcome_url), testing::IsEmpty()) << "the service did not ask for it";

    bed.call([&] {
        service.relay_answer["report_log"] = true;
        service.relay_answer["create_time"] = 300;
        service.relay_servers[1].pairs = false;
    });
    EXPECT_EQ(connected_session()->map(), -1);
    ASSERT_EVENTUALLY(!requests(outcome_url).empty());
    const Json::Value outcome = requests(outcome_url).at(0).body;
    EXPECT_EQ(outcome["result"], "fail");
    EXPECT_EQ(outcome["status"]["iot"][1]["msg"], "pair_timeout");
    EXPECT_EQ(outcome["status"]["iot"][2]["server_list"], server_address(0) + " " + server_address(1) + " ");
    EXPECT_EQ(outcome["status"]["turn"].size(), 2u);
}

TEST_F(relay, one_that_fails_ends_its_own_connection_only) {
    const std::pair<const char*, std::function<void(v1::tunnel&)>> failures[] = {
        {"reset", [](auto& tunnel) { tunnel.abort(); }},
        {"unknown type", [](auto& tunnel) { tunnel.write_raw("\x07\0\0\0\0"s); }},
        {"empty data", [](auto& tunnel) { tunnel.write_raw("\x01\0\0\0\0"s); }},
        {"length that wraps", [](auto& tunnel) { tunnel.write_raw("\x01\xfb\xff\xff\xff"s); }},
        {"end without a move", [](auto& tunnel) { tunnel.write_raw("\x0d\0\0\0\0"s); }},
        {"silence", [](auto& tunnel) { tunnel.freeze_relay(true); }},
    };
    const auto device = mapped_session();
    auto bystander = open();
    for (const auto& failure : failures) {
        SCOPED_TRACE(failure.first);
        auto victim = open();
        ON_BED(failure.second(*far_end.tunnels().back()));
        EXPECT_NE(victim.application.wait_for_end(), ending::still_open);
        EXPECT_TRUE(bystander.carries(KiB));
    }
    EXPECT_TRUE(open().carries(KiB));
}

TEST_F(relay, one_let_go_before_it_carried_anything_resets_the_connection_placed_on_it) {
    const auto device = mapped_session();
    ON_BED(far_end.options.lets_relays_go_unused = true);
    auto application = tcp_socket::connect(mapped_port);
    application.send("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(application.wait_for_end(), ending::reset);
}

TEST_F(relay, a_connection_that_is_writing_out_its_last_bytes_gets_no_new_tunnel) {
    shrink_kernel_buffers();
    bed.call([&] {
        far_end.options.punch = true;
        service.signalling.hold(punch_url);
    });
    const auto device = mapped_session();
    auto ended = open();
    const std::string sent = noise(8 * MiB, 1);
    ASSERT_EQ(ended.service.send(sent), sent.size());
    ended.service.close();
    std::atomic<bool> tempted = false;
    auto reading = in_background([&] { return ended.application.receive_slowly(200 * KiB, [&] { return !tempted; }); });
    EXPECT_TRUE(bed.wait_until([&] { return far_end.tunnels().empty(); }));

    // New relays and a punched path come up and look for a connection that has no path.
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(open().carries(KiB));
    auto moving = open();
    ON_BED(service.signalling.release(punch_url));
    EXPECT_TRUE(device->wait_for_event(moving.application.local_port(), 0));
    tempted = true;

    const std::string first_part = reading.get();
    EXPECT_TRUE(same_bytes(first_part + ended.application.receive_all(), sent));
    EXPECT_THAT(device->kinds(ended.application.local_port()), ElementsAre(1));
}

TEST_F(relay, a_stream_connection_is_warned_and_ended_at_its_time_limit) {
    const auto device = mapped_session(R"(, "relay_mode_timeout_seconds": 1)");
    auto plain = open();
    auto stream = open(first_header("[stream] camera"));
    EXPECT_NE(stream.application.wait_for_end(), ending::still_open);
    EXPECT_THAT(device->kinds(stream.application.local_port()), ElementsAre(1, 100));
    EXPECT_TRUE(plain.carries(KiB));
}

}  // namespace
}  // namespace e2e
