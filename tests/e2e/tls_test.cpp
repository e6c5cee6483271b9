#include <fmt/format.h>

#include <deque>

#include "e2e/library_test.h"
#include "e2e/process.h"

namespace e2e {
namespace {

using outcome = testbed::tls_hello::outcome;
using testbed::tls_flaw;

class tls : public library_test {
protected:
    /// Gives `server` each flaw in turn until the library has tried it, and then mends it.
    void expect_flaws_refused(testbed::tls_listener& server) {
        for (const auto flaw : {tls_flaw::unknown_ca, tls_flaw::wrong_host, tls_flaw::tls_1_0_only}) {
            const std::size_t next = bed.call([&] {
                server.flaw = flaw;
                return server.hellos.size();
            });
            ASSERT_EVENTUALLY(server.hellos.size() > next && server.hellos[next].handshake != outcome::pending);
            ASSERT_EQ(ON_BED(server.handshakes(outcome::established)), 0u) << "flaw " << static_cast<int>(flaw);
        }
        ON_BED(server.flaw = tls_flaw::none);
    }
};

TEST_F(tls, refuses_an_unknown_ca_a_wrong_host_and_tls_1_0) {
    add_device();
    ON_BED(bed.https().flaw = service.signalling.listener().flaw = tls_flaw::unknown_ca);
    init();
    const session device(device_id);
    auto connecting = in_background([&] { return device.connect(); });
    expect_flaws_refused(bed.https());
    expect_flaws_refused(service.signalling.listener());
    if (HasFailure()) device.destroy();
    EXPECT_EQ(connecting.get(), 0);
}

TEST_F(tls, the_shipped_library_does_not_trust_the_test_bed) {
    add_device();
    // The example would keep trying for good; it is ended when the marker file appears.
    const auto example = in_background([&] {
        testbed::run_command(
            fmt::format("cd '{}'; '{}' {} {} http {} </dev/null & until [ -e done ]; do sleep 0.05; "
                        "done; kill $! || true",
                        files.path(), KX_EXAMPLE, v1::router, device_id, mapped_port));
    });
    EXPECT_TRUE(bed.wait_until([&] { return bed.https().handshakes(outcome::failed) >= 2; }));
    EXPECT_EQ(ON_BED(bed.https().handshakes(outcome::established)), 0u);
    files.write("done", "");
}

TEST_F(tls, marks_signalling_and_wake_up_connections_and_no_others) {
    add_device({.id = zero_id});
    set_presence(zero_id, v1::presence::sleeping, 'a');
    init();
    const session device(zero_id);
    ASSERT_EQ(device.connect(), -51);
    auto mapping = in_background([&] { return device.map(); });
    ASSERT_EVENTUALLY(bed.web().requests(wake_up_url).size() == 1 && service.signalling.connections() == 3);
    set_presence(zero_id, v1::presence::online, 'a');
    ASSERT_EQ(mapping.get(), 0);

    const auto hellos_at = [&](const testbed::tls_listener& server) {
        std::set<std::string> seen;
        for (const auto& hello : ON_BED(server.hellos)) {
            if (hello.handshake == outcome::established) seen.insert(hello.server_name + hello.extension.value_or("-"));
        }
        return seen;
    };
    EXPECT_THAT(hellos_at(bed.https()), testing::ElementsAre("info.router.test-", "p2pa.router.test-",
                                                             "p2pc.router.test-", "p2pm.router.test-"));
    EXPECT_THAT(hellos_at(service.signalling.listener()),
                testing::ElementsAre("p2pa.router.testC", "p2pc.router.testC", "p2pm.router.testC", "router.testC"));
}

TEST_F(tls, writes_the_key_log_for_its_owner_only) {
    using std::filesystem::perms;
    setenv("VTSSLKEYLOGFILE", files.path("keys").c_str(), 1);
    add_device();
    init();
    connected_session();
    EXPECT_THAT(files.read("keys"), testing::ContainsRegex("CLIENT_TRAFFIC_SECRET_0 [0-9a-f]{64} [0-9a-f]+\r\n"));
    EXPECT_EQ(std::filesystem::status(files.path("keys")).permissions(), perms::owner_read | perms::owner_write);
}

/// How a server may carry an answer's body, and whether the library must take it.
struct https_answer {
    const char* name;
    std::string (*carry)(const std::string& body);
    /// Sent after the carried body again and again, until the library hangs up.
    std::string endless_tail;
    bool taken;
    /// The body is filled up to this size.
    std::size_t size = 0;
};

const std::string chunked_head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

std::string by_length(const std::string& body) {
    return fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", body.size()) + body;
}

/// In chunks of a mebibyte, each longer than what the library keeps of the unparsed answer.
std::string chunks_of(const std::string& body) {
    std::string bytes;
    for (std::size_t at = 0; at < body.size(); at += MiB) {
        const std::string piece = body.substr(at, MiB);
        bytes += fmt::format("{:x};at={};name=\"a; b\"\r\n", piece.size(), at) + piece + "\r\n";
    }
    return bytes;
}

std::string chunked(const std::string& body) {
    return chunked_head + chunks_of(body) + "0;last\r\nX-Checksum: none\r\nX-More: 1\r\n\r\n";
}

std::string interim_answers(int count) {
    std::string heads;
    for (int i = 0; i < count; ++i)
        heads += i % 2 ? "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" : "HTTP/1.1 100 Continue\r\n\r\n";
    return heads;
}

const https_answer answers[] = {
    {"a_size_line_without_end", [](const std::string&) { return chunked_head + "1;"; }, "x", false},
    {"a_trailer_without_end", [](const std::string& body) { return chunked_head + chunks_of(body) + "0\r\n"; },
     "X-Pad: x\r\n", false},
    {"interim_answers_ahead_of_the_answer",
     [](const std::string& body) { return interim_answers(8) + by_length(body); }, "", true},
    {"too_many_interim_answers_ahead_of_the_answer",
     [](const std::string& body) { return interim_answers(9) + by_length(body); }, "", false},
    {"switching_protocols_ahead_of_the_answer",
     [](const std::string& body) { return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n" + by_length(body); },
     "", false},
    {"four_mebibytes_chunked_with_extensions_and_a_trailer", chunked, "", true, 4 * MiB},
    {"four_mebibytes_by_length", by_length, "", true, 4 * MiB},
};

/// The bed sends no more of an endless answer than this.
constexpr std::size_t longest_feed = 256 * MiB;
/// The growth of the process's peak memory, which holds the library and the bed, that an answer may cause.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitizer shadows the memory in use, and keeps what was freed a while.
constexpr std::size_t memory_bound = 256 * MiB;
#else
constexpr std::size_t memory_bound = 64 * MiB;
#endif

/// An answer of the route list, or of the address list, for each of the generations.
class https_answers : public library_test, public testing::WithParamInterface<std::tuple<https_answer, bool>> {
protected:
    /// What became of each answer, on the bed's thread.
    struct sending {
        std::size_t sent = 0;
        bool hung_up = false;
    };

    /// Sends the answer, and its endless tail a little ahead of the library's reading.
    void serve(const testbed::channel_ptr& client, const https_answer& answer, const std::string& body) {
        // Shared with the handlers, which may outlive the test.
        const auto record = sendings.emplace_back(std::make_shared<sending>());
        client->on_end = [client, record] {
            record->hung_up = true;
            client->close();
        };
        const std::string bytes = answer.carry(body);
        client->write(bytes);
        record->sent = bytes.size();
        if (answer.endless_tail.empty()) return;
        std::string block;
        while (block.size() < 64 * KiB) block += answer.endless_tail;
        client->on_progress = [client, record, block] {
            while (client->unsent() < MiB && record->sent < longest_feed) {
                const std::size_t unsent = client->unsent();
                client->write(block);
                if (client->unsent() == unsent) return;  // closed or broken
                record->sent += block.size();
            }
        };
        client->on_progress();
    }

    /// The first answer, as it stands.
    sending first_sending() { return ON_BED(sendings.empty() ? sending{} : *sendings.front()); }

    std::deque<std::shared_ptr<sending>> sendings;
};

TEST_P(https_answers, are_taken_whole_or_refused_within_bounded_memory) {
    const https_answer& answer = std::get<0>(GetParam());
    const bool for_earlier = std::get<1>(GetParam());
    const std::size_t peak_before = peak_resident();
    std::string url = address_list_url;
    std::string body;
    if (for_earlier) {
        add_earlier_device();
        url = v0::service::route_list_url('a');
        body = fmt::format(R"({{"id": 5, "qd": "{}", "pad": ")", v0::service::signalling_host);
    } else {
        add_device();
        body = fmt::format(R"({{"ip_list": ["{}"], "port": {}, "pad": ")", bed.where().address,
                           ON_BED(service.signalling.listener().endpoint().port()));
    }
    if (answer.size > body.size() + 2) body.resize(answer.size - 2, 'x');
    body += "\"}";
    ON_BED(bed.web().route_raw(url, [&, body](const auto&, const auto& client) { serve(client, answer, body); }));
    init();
    const session device = for_earlier ? session(earlier_generation, earlier_id) : session(device_id);
    auto connecting = in_background([&] { return device.connect(); });

    if (answer.taken) {
        EXPECT_TRUE(has_returned(connecting, 30s));
    } else {
        EXPECT_TRUE(bed.wait_until([&] { return !sendings.empty() && sendings.front()->hung_up; }));
        EXPECT_LT(first_sending().sent, longest_feed);
        EXPECT_EQ(ON_BED(for_earlier ? earlier.signalling.connections() : service.signalling.connections()), 0u);
    }
    device.destroy();
    const int connected = connecting.get();
    if (answer.taken) {
        EXPECT_EQ(connected, 0);
    }
    EXPECT_LT(peak_resident() - peak_before, memory_bound);
}

INSTANTIATE_TEST_SUITE_P(, https_answers, testing::Combine(testing::ValuesIn(answers), testing::Bool()),
                         [](const auto& chosen) {
                             return std::string(std::get<0>(chosen.param).name) +
                                    (std::get<1>(chosen.param) ? "_earlier" : "_current");
                         });

}  // namespace
}  // namespace e2e
