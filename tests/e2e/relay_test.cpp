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
    // The library holds all of it for the reader that has not begun: its 16 MiB toward an application are memory, and
    // hold 4 MiB of bytes however the reads that brought them filled its buffers.
    const std::string sent = noise(4 * MiB, 1);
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

/// How far the device's relay got with a data message when it ended.
struct relay_end {
    std::string name;
    /// The message: its head, then the payload that the head announces.
    std::string message;
    /// Of the message, head included.
    std::size_t written;
};

std::string data_message(std::string_view head, std::size_t payload, std::uint64_t seed) {
    return std::string(head) + noise(payload, seed);
}

const std::string four_kib_message = data_message("\x01\x00\x10\x00\x00"s, 4 * KiB, 4);
const std::string one_mib_message = data_message("\x01\x00\x00\x10\x00"s, MiB, 5);

const std::vector<relay_end> relay_ends = {
    {"between_messages", four_kib_message, 0},
    {"after_1_byte_of_a_head", four_kib_message, 1},
    {"after_4_bytes_of_a_head", four_kib_message, 4},
    {"after_a_head", four_kib_message, v1::envelope_size},
    {"after_1_byte_of_4_KiB", four_kib_message, v1::envelope_size + 1},
    {"after_half_of_4_KiB", four_kib_message, v1::envelope_size + 2 * KiB},
    {"1_byte_short_of_4_KiB", four_kib_message, four_kib_message.size() - 1},
    {"after_1_byte_of_1_MiB", one_mib_message, v1::envelope_size + 1},
    {"after_half_of_1_MiB", one_mib_message, v1::envelope_size + MiB / 2},
    {"1_byte_short_of_1_MiB", one_mib_message, one_mib_message.size() - 1},
};

/// An application that reads its connection's bytes in one of the ways that change which comes first: the relay's end,
/// its last bytes being written to the application, or the application's last read.
struct reader {
    std::string name;
    std::function<std::string(tcp_socket&)> read;
};

const std::vector<reader> readers = {
    {"at once", [](tcp_socket& application) { return application.receive_all(); }},
    {"slowly", [](tcp_socket& application) { return application.receive_slowly(256 * KiB, [] { return true; }); }},
    {"after a second",
     [](tcp_socket& application) {
         std::this_thread::sleep_for(1s);
         return application.receive_all();
     }},
};

/// How the device's relay ends.
struct relay_close {
    /// The device writes the rest of the message first, once the row's part is on its way.
    bool finishing;
    /// The relay lets go of its socket at once, while the application's bytes are still arriving, and so answers them
    /// with a reset that may discard the last of its own.
    bool hasty;
};

class relay_ending : public relay, public testing::WithParamInterface<relay_end> {
protected:
    /// On the connection of each reader the device writes a whole message and then the row's part of the next, and its
    /// relay ends. Each reader must be shown what it was sent and then a reset, or, when the relay ended between
    /// messages, the end of the stream.
    void end_relays(relay_close how) {
        shrink_kernel_buffers();
        if (how.hasty) {
            bed.call([&] {
                for (auto& server : service.relay_servers) server.closes_hastily = true;
            });
        }
        const auto device = mapped_session();
        const relay_end& end = GetParam();
        const std::size_t written = how.finishing ? end.message.size() : end.written;
        const std::string sent =
            first + end.message.substr(0, written).substr(std::min<std::size_t>(written, v1::envelope_size));
        const bool unfinished = written != 0 && written != end.message.size();

        std::vector<connection> links;
        std::vector<std::future<std::string>> reading;
        links.reserve(readers.size());
        for (const reader& way : readers) {
            connection& link = links.emplace_back(open());
            if (how.hasty) link.application.send(noise(5000, 6));
            const std::shared_ptr<v1::tunnel> tunnel = ON_BED(far_end.tunnels().back());
            ON_BED([&] {
                tunnel->write(first);
                tunnel->write_raw(std::string_view(end.message).substr(0, end.written));
            }());
            if (how.finishing) {
                // So that the rest comes in reads of its own.
                ASSERT_EVENTUALLY(tunnel->unsent() == 0);
                ON_BED(tunnel->write_raw(std::string_view(end.message).substr(end.written)));
            }
            ON_BED(tunnel->close());
            reading.push_back(in_background([&link, &way] { return way.read(link.application); }));
        }
        for (std::size_t i = 0; i < readers.size(); ++i) {
            SCOPED_TRACE(readers[i].name);
            const std::string received = reading[i].get();
            if (how.hasty) {
                EXPECT_TRUE(sent.starts_with(received));
            } else {
                EXPECT_TRUE(same_bytes(received, sent));
            }
            EXPECT_EQ(links[i].application.how_it_ended(), unfinished ? ending::reset : ending::clean);
        }
    }

    const std::string first = noise(3 * KiB, 3);
};

TEST_P(relay_ending, within_a_message_resets_the_application_after_the_bytes_handed_on) {
    end_relays({.finishing = false, .hasty = false});
}

TEST_P(relay_ending, after_the_message_ends_the_application_cleanly_after_every_byte) {
    end_relays({.finishing = true, .hasty = false});
}

INSTANTIATE_TEST_SUITE_P(, relay_ending, testing::ValuesIn(relay_ends),
                         [](const testing::TestParamInfo<relay_end>& named) { return named.param.name; });

/// A relay that lets go hastily ends with a reset or the end of the stream, whichever reaches the library first, so
/// that only an end within a message has one outcome.
class hasty_relay_ending : public relay_ending {};

TEST_P(hasty_relay_ending, within_a_message_resets_the_application) {
    end_relays({.finishing = false, .hasty = true});
}

INSTANTIATE_TEST_SUITE_P(, hasty_relay_ending, testing::ValuesIn(relay_ends.begin() + 1, relay_ends.end()),
                         [](const testing::TestParamInfo<relay_end>& named) { return named.param.name; });

}  // namespace
}  // namespace e2e
