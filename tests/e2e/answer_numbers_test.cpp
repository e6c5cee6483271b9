// Every number of the current generation's punch and relay answers at the edges of its range, 0 (which a key that is
// left out reads as) and -1 (all bits set): the mapping carries bytes, a path that carries connections stays alive,
// and the library stays quiet.

#include "e2e/library_test.h"
#include "e2e/process.h"
#include "testbed/nat_lab.h"

namespace e2e {
namespace {

using testbed::nat;

enum class answer { punch, relay };

struct number_row {
    answer changed;
    const char* key;
    Json::Int64 value;
    /// Both ends stand behind NATs that change ports, so that the batch phases run, and the path is the relay.
    bool behind_nats = false;
};

void PrintTo(const number_row& row, std::ostream* out) {
    *out << (row.changed == answer::punch ? "punch_" : "relay_") << row.key << "_" << (row.value < 0 ? "minus_" : "")
         << std::abs(row.value) << (row.behind_nats ? "_behind_nats" : "");
}

/// A change to an answer, and what the mapping is expected to do under it.
struct answer_edit {
    /// The device does not punch, so that the relay carries everything.
    bool relay_only = false;
    /// Runs on the bed's thread, on the service and the device, before the mapping starts.
    std::function<void(v1::service&, v1::device&)> apply;
    bool behind_nats = false;
    /// The path that a plain connection ends on; 0 when either will do.
    int path = 0;
    /// The UDP datagrams a second that may go out from the library's network while the mapping is watched; 0 when they
    /// are not counted.
    std::uint64_t datagram_rate = 0;
    /// The requests that may go out meanwhile.
    std::size_t requests = 1;
    /// The largest syn that the device may have heard since the mapping started; 0 when it is not measured.
    std::size_t longest_syn = 0;
};

answer_edit edit_of(const number_row& row) {
    const bool relay_only = row.changed == answer::relay;
    return {.relay_only = relay_only,
            .apply =
                [&row](v1::service& service, v1::device&) {
                    (row.changed == answer::punch ? service.punch_answer : service.relay_answer)[row.key] = row.value;
                },
            .behind_nats = row.behind_nats,
            .path = relay_only || row.behind_nats ? kx_p2p_kind_relay : kx_p2p_kind_punched,
            // Twice the usual pace of the port search, which sends 5 syns a millisecond, and some to spare.
            .datagram_rate = row.behind_nats ? 12'000u : 0u};
}

/// What the library has made so far.
struct footprint {
    std::size_t requests = 0;
    clock::duration cpu{};
    std::ptrdiff_t sockets = 0;
    /// UDP datagrams sent from the library's network.
    std::uint64_t datagrams = 0;
    std::size_t heap = 0;
};

/// Runs on a library_test whose networks are in place.
class number_check {
public:
    number_check(library_test& test, answer_edit edit, testbed::site device = {})
        : test_(test), row_(std::move(edit)), lab_device_(std::move(device)) {}

    void run() {
        const bool relay_only = row_.relay_only;
        v1::device_options options{.punch = !relay_only};
        if (row_.behind_nats) options.where = lab_device_;
        v1::device& far_end = test_.add_device(options);
        test_.bed.call([&] {
            // Short enough for a path without heartbeats to fail within the few seconds watched.
            test_.service.punch_answer["work_heartbeat_timeout"] = 3000;
            if (row_.behind_nats) {
                test_.service.punch_answer["times_per_ip"] = 8000;
                // Keeps the port search going, since a listed server that is down never reports.
                test_.service.punch_answer["server_list"].append(parse_json(R"({"ip": "198.51.100.1", "port": 9})"));
            }
            row_.apply(test_.service, far_end);
        });
        const auto device = test_.mapped_session(relay_only ? R"(, "only_relay_mode": true)" : "");
        auto plain = test_.open();
        auto stream = test_.open(first_header("[stream] numbers"));
        // A plain connection takes the punched path once there is one. A "[stream]" connection may stay on its relay.
        ASSERT_TRUE(test_.bed.wait_until([&] {
            const auto kinds = device->kinds(plain.application.local_port());
            return !kinds.empty() && (row_.path == 0 || kinds.back() == row_.path);
        }));
        ASSERT_TRUE(plain.carries(KiB));
        ASSERT_TRUE(stream.carries(KiB));

        // The session keeps a relay in reserve once a connection has used one, and that one may still be on its way.
        // Where relays are refused or held back, none comes.
        static_cast<void>(test_.bed.wait_until(
            [&] {
                return test_.service.seen.messages(testbed::v1::type::relay_verify).size() >=
                       test_.service.signalling.requests(relay_url).size();
            },
            3s));
        const std::size_t relay_heartbeats = test_.messages(testbed::v1::type::relay_heartbeat).size();
        const footprint before = measure();
        // Watched for a while, since what goes wrong here is what happens over time.
        std::this_thread::sleep_for(watched);
        const footprint after = measure();

        EXPECT_TRUE(plain.carries(KiB));
        EXPECT_TRUE(stream.carries(KiB));
        EXPECT_LE(after.requests - before.requests, row_.requests);
        // The bed's servers and NATs run in this process too, and the kernel's time for each datagram that crosses
        // them, which a port search sends by the ten thousand, is charged to it.
        const std::uint64_t datagrams = after.datagrams - before.datagrams;
        EXPECT_LE(after.cpu - before.cpu, watched / busy_part + datagrams * kernel_time_per_datagram)
            << datagrams << " datagrams";
        EXPECT_LE(after.sockets, before.sockets);
        EXPECT_LE(after.heap, before.heap + 4 * MiB);
        if (row_.datagram_rate != 0) {
            EXPECT_LE(datagrams * 1000 / watched.count(), row_.datagram_rate);
        }
        if (row_.longest_syn != 0) {
            for (const std::string& syn : test_.messages(testbed::v1::type::syn))
                EXPECT_LE(syn.size(), row_.longest_syn);
        }
        if (relay_only) {
            // A relay server ends a connection that it has not heard from within the time-out that it was told, which
            // is 5 seconds here, and each of the two connections has one.
            EXPECT_GE(test_.messages(testbed::v1::type::relay_heartbeat).size() - relay_heartbeats, 2u);
            check_told_times();
        }
    }

private:
    static constexpr std::chrono::milliseconds watched = 5s;
    /// Sending a datagram and passing it through the lab's two NATs and their connection tracking: some 25 us here.
    static constexpr std::chrono::microseconds kernel_time_per_datagram{30};
    /// Of the time watched, at most this part is spent working. A sanitizer's build does the same work more slowly.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    static constexpr int busy_part = 2;
#else
    static constexpr int busy_part = 4;
#endif

    footprint measure() {
        std::size_t requests = 0;
        for (const std::string& url :
             {relay_url, punch_url, "/iot/p2p/relay/log"s, "/iot/p2p/punch/log"s, "/iot/p2p/punch/result"s}) {
            requests += test_.requests(url).size();
        }
        return {requests, cpu_time(), count_sockets(), datagrams_sent(), heap_in_use()};
    }

    /// The times in the relay's verify code, which the relay server applies to the connection.
    void check_told_times() {
        for (const std::string& verify : test_.messages(testbed::v1::type::relay_verify)) {
            for (const std::size_t offset : {6, 10, 22}) {
                const std::uint64_t told = testbed::read_little_endian(verify, offset, 4);
                EXPECT_GT(told, 0u) << offset;
                EXPECT_LE(told, 600'000u) << offset;
            }
        }
    }

    library_test& test_;
    const answer_edit row_;
    testbed::site lab_device_;
};

// Each number at 0 and at -1, and the pace of the batch phases at the fastest that a service could ask for.
const number_row rows[] = {
    {answer::punch, "mtu_size", 0},
    {answer::punch, "mtu_size", -1},
    {answer::punch, "create_time", 0},
    {answer::punch, "create_time", -1},
    {answer::punch, "pair_timeout", 0},
    {answer::punch, "pair_timeout", -1},
    {answer::punch, "heartbeat_time", 0},
    {answer::punch, "heartbeat_time", -1},
    {answer::punch, "dev_heartbeat_timeout", 0},
    {answer::punch, "dev_heartbeat_timeout", -1},
    {answer::punch, "client_heartbeat_timeout", 0},
    {answer::punch, "client_heartbeat_timeout", -1},
    {answer::punch, "work_heartbeat_timeout", 0},
    {answer::punch, "work_heartbeat_timeout", -1},
    {answer::punch, "send_packet_us", 0, true},
    {answer::punch, "send_packet_us", -1, true},
    {answer::punch, "send_packet_us", 1, true},
    {answer::punch, "times_per_ip", 0},
    {answer::punch, "times_per_ip", -1},
    {answer::punch, "socket_number", 0},
    {answer::punch, "socket_number", -1},
    {answer::punch, "max_punch_same", 0},
    {answer::punch, "max_punch_same", -1},
    {answer::punch, "max_stream_per_stun", 0},
    {answer::punch, "max_stream_per_stun", -1},
    {answer::punch, "easy_punch_count_same_time", 0},
    {answer::punch, "easy_punch_count_same_time", -1},
    {answer::punch, "batch_punch_interval_time", 0},
    {answer::punch, "batch_punch_interval_time", -1},
    {answer::punch, "recv_buf_per_stream", 0},
    {answer::punch, "recv_buf_per_stream", -1},
    {answer::relay, "create_time", 0},
    {answer::relay, "create_time", -1},
    {answer::relay, "free_heartbeat_time", 0},
    {answer::relay, "free_heartbeat_time", -1},
    {answer::relay, "free_heartbeat_timeout", 0},
    {answer::relay, "free_heartbeat_timeout", -1},
    {answer::relay, "work_heartbeat_time", 0},
    {answer::relay, "work_heartbeat_time", -1},
    {answer::relay, "work_heartbeat_timeout", 0},
    {answer::relay, "work_heartbeat_timeout", -1},
};

std::vector<number_row> rows_where(bool behind_nats) {
    std::vector<number_row> chosen;
    std::ranges::copy_if(rows, std::back_inserter(chosen),
                         [&](const number_row& row) { return row.behind_nats == behind_nats; });
    return chosen;
}

class answer_number : public library_test, public testing::WithParamInterface<number_row> {};

TEST_P(answer_number, leaves_the_mapping_working_and_the_library_quiet) {
    number_check(*this, edit_of(GetParam())).run();
}

INSTANTIATE_TEST_SUITE_P(, answer_number, testing::ValuesIn(rows_where(false)), testing::PrintToStringParamName());

/// A base class, so that the networks stand before the bed's servers are placed in them.
struct with_nats {
    testbed::nat_lab lab{nat::random_ports, nat::random_ports};
};

class answer_number_behind_nats : public with_nats,
                                  public library_test,
                                  public testing::WithParamInterface<number_row> {
protected:
    answer_number_behind_nats() : library_test(lab.servers()) {}
};

TEST_P(answer_number_behind_nats, leaves_the_mapping_working_and_the_library_quiet) {
    number_check(*this, edit_of(GetParam()), lab.device()).run();
}

INSTANTIATE_TEST_SUITE_P(, answer_number_behind_nats, testing::ValuesIn(rows_where(true)),
                         testing::PrintToStringParamName());

// Every other field of the current generation's punch and relay answers, and of the answers that name the device's
// addresses or a time to try again, at its edges: no element, many thousands, a MiB of text, 0 and the largest number.
// The fields, and the rows that cover them beside the numbers above:
// - punch answer: server_list and its ip and port (punch_server_*), retransmit (retransmit_*), uuid (punch_uuid_*),
//   random (punch_random_*), report_log (punch_report_log_*);
// - its second answer: candidate and its ip and port (candidate*);
// - an answer without servers: after_try (after_try_*);
// - relay answer: server_list and its ip, port and time (relay_server_*), uuid (relay_uuid_*), id (relay_id_*),
//   random (relay_random_*), report_log (relay_report_log_*).

struct field_row {
    const char* name;
    answer_edit edit;
};

void PrintTo(const field_row& row, std::ostream* out) {
    *out << row.name;
}

/// Each begins with a NUL, a line break and a terminal's escape.
std::string long_text() {
    // Appended, since GCC 12 takes the sum of the two for a copy out of bounds.
    std::string text = "\0\n\x1b[2J"s;
    text.append(MiB, 'x');
    return text;
}

Json::Value many(int count, const Json::Value& element) {
    Json::Value elements(Json::arrayValue);
    for (int i = 0; i < count; ++i) elements.append(element);
    return elements;
}

/// `count` servers at ports of this host where nothing listens.
Json::Value silent_servers(int count) {
    Json::Value servers(Json::arrayValue);
    for (int i = 0; i < count; ++i)
        servers.append(parse_json(fmt::format(R"({{"ip": "127.0.0.1", "port": {}}})", 20000 + i)));
    return servers;
}

/// The bed's servers, then silent ones up to `count`.
void pad_servers(Json::Value& answer, int count) {
    const Json::Value padding = silent_servers(count - static_cast<int>(answer["server_list"].size()));
    for (const Json::Value& server : padding) answer["server_list"].append(server);
}

/// Sets `key` of one answer.
answer_edit set(answer changed, const char* key, const Json::Value& value, int path = 0) {
    return {.apply =
                [=](v1::service& service, v1::device&) {
                    (changed == answer::punch ? service.punch_answer : service.relay_answer)[key] = value;
                },
            .path = path};
}

/// An answer that the relay manager cannot use. The session asks for another relay each second.
answer_edit refused_relay(const char* key, const Json::Value& value) {
    answer_edit edit = set(answer::relay, key, value, kx_p2p_kind_punched);
    // One a second, for the 5 s watched.
    edit.requests = 1 + 5;
    return edit;
}

/// A punch answer that is refused for its uuid; the relay carries the mapping, and the syns stay small.
answer_edit refused_punch(const std::string& uuid) {
    answer_edit edit = set(answer::punch, "uuid", uuid, kx_p2p_kind_relay);
    edit.longest_syn = 1024;
    return edit;
}

/// The punch servers are silent and the device is not listed, so that the attempt runs its course while it is watched.
answer_edit verify_intervals(const Json::Value& intervals) {
    return {.apply =
                [=](v1::service& service, v1::device&) {
                    service.punch_answer["server_list"] = silent_servers(32);
                    service.punch_answer["retransmit"] = intervals;
                    service.punch_answer["create_time"] = 60000;
                },
            .path = kx_p2p_kind_relay,
            // A verify code to each of 32 servers every 50 ms, and some to spare.
            .datagram_rate = 1'000};
}

/// The device does not punch, and the service asks to try again after `delay`.
answer_edit retry_after(const Json::Value& delay) {
    return {.apply =
                [=](v1::service& service, v1::device& device) {
                    device.options.punch = false;
                    service.punch_refusal["after_try"] = delay;
                },
            .path = kx_p2p_kind_relay};
}

/// The device's addresses as the service's second answer gives them.
answer_edit candidates(const std::function<Json::Value()>& make) {
    return {.apply = [=](v1::service& service, v1::device&) { service.candidate_answer["candidate"] = make(); },
            .path = kx_p2p_kind_punched};
}

Json::Value many_addresses(int count) {
    Json::Value addresses(Json::arrayValue);
    for (int i = 0; i < count; ++i) {
        addresses.append(parse_json(fmt::format(R"({{"ip": "127.1.{}.{}", "port": 9}})", i / 250, i % 250 + 1)));
    }
    return addresses;
}

const field_row field_rows[] = {
    {"punch_server_list_empty", set(answer::punch, "server_list", Json::arrayValue, kx_p2p_kind_relay)},
    {"punch_server_list_of_ten_thousand",
     {.apply = [](v1::service& service, v1::device&) { pad_servers(service.punch_answer, 10'000); },
      .path = kx_p2p_kind_punched,
      .datagram_rate = 1'000}},
    {"punch_server_ip_of_a_mebibyte",
     {.apply =
          [](v1::service& service, v1::device&) {
              Json::Value& servers = service.punch_answer["server_list"];
              servers.append(servers[0]);
              servers[0]["ip"] = long_text();
          },
      .path = kx_p2p_kind_punched}},
    {"punch_server_ports_minus_one_and_zero",
     {.apply =
          [](v1::service& service, v1::device&) {
              service.punch_answer["server_list"].append(parse_json(R"({"ip": "127.0.0.1", "port": -1})"));
              service.punch_answer["server_list"].append(parse_json(R"({"ip": "127.0.0.1", "port": 0})"));
          },
      .path = kx_p2p_kind_punched}},
    {"retransmit_empty", verify_intervals(Json::arrayValue)},
    {"retransmit_zero", verify_intervals(parse_json("[0]"))},
    {"retransmit_one", verify_intervals(parse_json("[1]"))},
    {"retransmit_minus_one", verify_intervals(parse_json("[-1]"))},
    {"retransmit_ten_thousand_of_one", verify_intervals(many(10'000, 1))},
    // Every syn would carry the uuid: the punch is refused.
    {"punch_uuid_of_a_mebibyte", refused_punch(long_text())},
    {"punch_uuid_of_a_datagram", refused_punch(std::string(60'000, 'u'))},
    {"punch_random_zero", set(answer::punch, "random", 0)},
    {"punch_random_largest", set(answer::punch, "random", Json::UInt64{0xffffffffffffffff})},
    {"punch_random_minus_one", set(answer::punch, "random", -1)},
    {"punch_report_log_minus_one", set(answer::punch, "report_log", -1, kx_p2p_kind_punched)},
    {"candidates_none", candidates([] { return Json::Value(Json::arrayValue); })},
    {"candidates_ten_thousand", candidates([] { return many_addresses(10'000); })},
    {"candidate_ip_of_a_mebibyte_and_port_minus_one", candidates([] {
         Json::Value addresses = parse_json(R"([{"ip": "", "port": 9}, {"ip": "127.1.0.1", "port": -1}])");
         addresses[0]["ip"] = long_text();
         return addresses;
     })},
    {"after_try_zero", retry_after(0)},
    {"after_try_minus_one", retry_after(-1)},
    {"after_try_largest_int32", retry_after(2147483647)},
    {"after_try_largest_uint32", retry_after(4294967295U)},
    {"relay_server_list_empty", refused_relay("server_list", Json::arrayValue)},
    {"relay_server_list_of_ten_thousand",
     {.apply = [](v1::service& service, v1::device&) { pad_servers(service.relay_answer, 10'000); }}},
    {"relay_server_ip_of_a_mebibyte",
     {.apply =
          [](v1::service& service, v1::device&) {
              Json::Value& servers = service.relay_answer["server_list"];
              servers.append(servers[0]);
              servers[0]["ip"] = long_text();
          }}},
    {"relay_server_times_minus_one",
     {.apply =
          [](v1::service& service, v1::device&) {
              for (Json::Value& server : service.relay_answer["server_list"]) server["time"] = -1;
          },
      .path = kx_p2p_kind_punched}},
    {"relay_uuid_empty", set(answer::relay, "uuid", "")},
    // Each move to the punched path names the relay by its uuid, and each relay server is sent the id: past 64 KiB
    // the relay is refused. The bed keeps the uuid of every answer, which it ends with the answer's number, so that
    // one of a MiB would grow the heap that is measured by as much for each answer.
    {"relay_uuid_past_its_bound", refused_relay("uuid", long_text().substr(0, 64 * KiB))},
    {"relay_id_of_a_mebibyte", refused_relay("id", long_text())},
    {"relay_random_minus_one", refused_relay("random", -1)},
    {"relay_report_log_minus_one", set(answer::relay, "report_log", -1)},
};

class answer_field : public library_test, public testing::WithParamInterface<field_row> {};

TEST_P(answer_field, leaves_the_mapping_working_and_the_library_quiet) {
    number_check(*this, GetParam().edit).run();
}

INSTANTIATE_TEST_SUITE_P(, answer_field, testing::ValuesIn(field_rows), testing::PrintToStringParamName());

// The numbers of the batch phases behind NATs that a phase gets through: the device's, which changes ports, for the
// port search, and ours for the socket search.
struct batch_row {
    const char* key;
    Json::Int64 value;
    nat client_side;
    nat device_side;
    /// The phase that the number sets is the one that gets through, so that the path must be the punched one.
    bool punches;
};

void PrintTo(const batch_row& row, std::ostream* out) {
    *out << row.key << "_" << (row.value < 0 ? "minus_" : "") << std::abs(row.value)
         << (row.client_side == nat::random_ports ? "_client_changes_ports" : "_device_changes_ports");
}

struct with_batch_nats : testing::WithParamInterface<batch_row> {
    testbed::nat_lab lab{GetParam().client_side, GetParam().device_side};
};

class batch_number : public with_batch_nats, public library_test {
protected:
    batch_number() : library_test(lab.servers()) {}
};

TEST_P(batch_number, punches_through_and_gives_its_sockets_back) {
    const batch_row& row = GetParam();
    add_device({.where = lab.device()});
    bed.call([&] {
        service.punch_answer["report_log"] = true;
        service.punch_answer["times_per_ip"] = 8000;
        service.punch_answer["socket_number"] = 256;
        service.punch_answer[row.key] = row.value;
        // Keeps the port search going, since a listed server that is down never reports.
        service.punch_answer["server_list"].append(parse_json(R"({"ip": "198.51.100.1", "port": 9})"));
    });
    const std::ptrdiff_t sockets = count_udp_sockets_in_network();
    const auto device = mapped_session();
    ASSERT_EVENTUALLY(!requests("/iot/p2p/punch/log").empty());
    if (row.punches) {
        EXPECT_EQ(requests("/iot/p2p/punch/log").at(0).body["result"], "ok");
    }

    auto link = open();
    EXPECT_TRUE(link.carries(MiB));
    if (row.punches) {
        EXPECT_THAT(device->kinds(link.application.local_port()), testing::ElementsAre(0));
    }
    // The path's socket, and none of the batch sockets.
    EXPECT_TRUE(bed.wait_until([&] { return count_udp_sockets_in_network() - sockets <= 1; }))
        << count_udp_sockets_in_network() - sockets;
}

const batch_row batch_rows[] = {
    {"send_packet_us", -1, nat::keeps_ports, nat::random_ports, true},
    {"send_packet_us", 0x7fffffff, nat::keeps_ports, nat::random_ports, true},
    {"send_packet_us", 1'000'000, nat::keeps_ports, nat::random_ports, true},
    {"socket_number", 0, nat::random_ports, nat::keeps_ports, false},
    {"socket_number", 1, nat::random_ports, nat::keeps_ports, false},
    {"socket_number", -1, nat::random_ports, nat::keeps_ports, true},
};

INSTANTIATE_TEST_SUITE_P(, batch_number, testing::ValuesIn(batch_rows), testing::PrintToStringParamName());

}  // namespace
}  // namespace e2e
