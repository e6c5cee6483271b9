// Every number of the current generation's punch and relay answers at the edges of its range, 0 (which a key that is
// left out reads as) and -1 (all bits set): the mapping carries bytes, a path that carries connections stays alive,
// and the library stays quiet.

#include <fstream>
#include <sstream>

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

/// What the library has made so far.
struct footprint {
    std::size_t requests = 0;
    clock::duration cpu{};
    std::ptrdiff_t sockets = 0;
    /// UDP datagrams sent from the library's network.
    std::uint64_t datagrams = 0;
};

std::uint64_t datagrams_sent() {
    std::ifstream snmp("/proc/self/net/snmp");
    std::string names;
    std::string values;
    while (std::getline(snmp, names) && std::getline(snmp, values)) {
        if (!names.starts_with("Udp:")) continue;
        std::istringstream name_words(names);
        std::istringstream value_words(values);
        for (std::string name, value; name_words >> name && value_words >> value;) {
            if (name == "OutDatagrams") return std::stoull(value);
        }
    }
    return 0;
}

/// Runs on a library_test whose networks are in place.
class number_check {
public:
    number_check(library_test& test, const number_row& row, testbed::site device = {})
        : test_(test), row_(row), lab_device_(std::move(device)) {}

    void run() {
        const bool relay_only = row_.changed == answer::relay;
        v1::device_options options{.punch = !relay_only};
        if (row_.behind_nats) options.where = lab_device_;
        test_.add_device(options);
        test_.bed.call([&] {
            // Short enough for a path without heartbeats to fail within the few seconds watched.
            test_.service.punch_answer["work_heartbeat_timeout"] = 3000;
            if (row_.behind_nats) {
                test_.service.punch_answer["times_per_ip"] = 8000;
                // Keeps the port search going, since a listed server that is down never reports.
                test_.service.punch_answer["server_list"].append(parse_json(R"({"ip": "198.51.100.1", "port": 9})"));
            }
            Json::Value& changed =
                row_.changed == answer::punch ? test_.service.punch_answer : test_.service.relay_answer;
            changed[row_.key] = row_.value;
        });
        const auto device = test_.mapped_session(relay_only ? R"(, "only_relay_mode": true)" : "");
        auto plain = test_.open();
        auto stream = test_.open(first_header("[stream] numbers"));
        // A plain connection takes the punched path once there is one. A "[stream]" connection may stay on its relay.
        const int path = relay_only || row_.behind_nats ? kx_p2p_kind_relay : kx_p2p_kind_punched;
        ASSERT_TRUE(test_.bed.wait_until([&] {
            const auto kinds = device->kinds(plain.application.local_port());
            return !kinds.empty() && kinds.back() == path;
        }));
        ASSERT_TRUE(plain.carries(KiB));
        ASSERT_TRUE(stream.carries(KiB));

        const std::size_t relay_heartbeats = test_.messages(testbed::v1::type::relay_heartbeat).size();
        const footprint before = measure();
        // Watched for a while, since what goes wrong here is what happens over time.
        std::this_thread::sleep_for(watched);
        const footprint after = measure();

        EXPECT_TRUE(plain.carries(KiB));
        EXPECT_TRUE(stream.carries(KiB));
        EXPECT_LE(after.requests - before.requests, 1u);
        // The bed's servers and NATs run in this process too.
        EXPECT_LE(after.cpu - before.cpu, watched / busy_part);
        EXPECT_LE(after.sockets, before.sockets);
        if (row_.behind_nats) {
            // Twice the usual pace of the port search, which sends 5 syns a millisecond, and some to spare.
            EXPECT_LE((after.datagrams - before.datagrams) * 1000 / watched.count(), 12'000u);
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
        return {requests, cpu_time(), count_sockets(), datagrams_sent()};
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
    const number_row& row_;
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
    number_check(*this, GetParam()).run();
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
    number_check(*this, GetParam(), lab.device()).run();
}

INSTANTIATE_TEST_SUITE_P(, answer_number_behind_nats, testing::ValuesIn(rows_where(true)),
                         testing::PrintToStringParamName());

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
