#include <sys/resource.h>

#include <iostream>
#include <numeric>

#include "e2e/library_test.h"
#include "testbed/nat_lab.h"

namespace e2e {
namespace {

namespace topics = v0::topics;
using testbed::nat;
using testbed::udp;
using testing::Contains;
using v0::field;
using v0::sent;

const std::string first_uuid = "punch-1";
const std::string uuid_field = "\x12\x07punch-1";
const std::string syn_ack = v0::device::datagram(first_uuid, field(2, field(1, "http")));

std::string segment_datagram(const segment& header) {
    std::string datagram = "\x10\0\0"s;
    header.append_header(datagram);
    return datagram.append(header.payload);
}

std::string padded(std::string datagram) {
    datagram.resize(1400);
    return datagram;
}

/// Ends a mapping that is still waiting, so that the call in the background returns even when a test stops early.
class mapping_stopper {
public:
    explicit mapping_stopper(const session& mapped) : mapped_(mapped) {}
    mapping_stopper(const mapping_stopper&) = delete;
    mapping_stopper& operator=(const mapping_stopper&) = delete;
    ~mapping_stopper() { kx_p2p_agent_stop_port_mapping(mapped_.handle(), nullptr); }

private:
    const session& mapped_;
};

class earlier_punching : public library_test {
protected:
    earlier_punching() { ON_BED(earlier.punch_answer.report_log = true); }

    /// Where the library listens, by its own word.
    udp::endpoint client_address() {
        const v0::fields endpoint = requests(topics::punch).back().body.nested(2).nested(1);
        return {testbed::asio::ip::make_address(endpoint.text(1)), static_cast<std::uint16_t>(endpoint.value(2))};
    }

    std::vector<std::string> records_of_report(std::size_t index) {
        EXPECT_TRUE(bed.wait_until([&] { return requests(topics::punch_report).size() > index; }));
        return report_records(requests(topics::punch_report).at(index).body.text(3));
    }

    v0::device& far_end = add_earlier_device({.relay = false});
};

TEST_F(earlier_punching, messages_and_report_are_as_the_service_expects) {
    bed.call([&] {
        far_end.options.probes = false;
        earlier.punch_answer.heartbeat_interval = 1;
        earlier.punch_answer.servers.at(1).port = 9;
    });
    const auto device = mapped_earlier_session();
    auto link = open();
    ON_BED(far_end.send_raw(syn_ack));
    ASSERT_EVENTUALLY(!messages(sent::heartbeat).empty() && messages(sent::ack).size() >= 2);

    const v0::request asked = requests(topics::punch).at(0);
    const std::string client_id = asked.body.text(3);
    const std::string candidate = field(1,
                                        "\x0a\x09"
                                        "127.0.0.1" +
                                            field(2, client_address().port()));
    EXPECT_THAT(client_id, testing::MatchesRegex("[0-9A-F]{64}"));
    EXPECT_EQ(asked.bytes, v0::signalling_frame(topics::punch,
                                                "\x0a\x12" + earlier_id + field(2, candidate) + "\x1a\x40" + client_id,
                                                "\x01\0\0\0"s));

    EXPECT_EQ(messages(sent::announcement).at(0), "\x09\x02\0\x10\x15\x0a\x13\x0a\x07punch-1\x12\x08\xffpunch-1"s);
    EXPECT_EQ(messages(sent::punch_server_ack).at(0), "\x09\x02\0\x10\x0d\x12\x0b\x0a\x07punch-1\x10\x01"s);
    const std::string to_device = "\x0d\x0b\0"s + uuid_field;
    EXPECT_EQ(messages(sent::syn).at(0), padded(to_device + "\x18\x0d\x0a\x0b\x0a\x09"
                                                            "127.0.0.1"));
    EXPECT_EQ(messages(sent::ack).at(0), to_device + "\x18\x02\x12\0"s);
    EXPECT_EQ(messages(sent::ack).at(1), padded(to_device + "\x18\x02\x12\0"s));
    EXPECT_EQ(messages(sent::heartbeat).at(0), to_device + "\x18\x02\x1a\0"s);
    EXPECT_EQ(messages(sent::stream_syn).at(0).replace(28, 4, "time"),
              "\x0e\x09\0\x0a\x07punch-1"
              "\0\0\0\x01"    // conv
              "\0\0\0\0"      // seq
              "\0\0\0\0"      // ack
              "\0\x02\xf0\0"  // control byte, flags and window
              "time\0\0\0\0"
              "\0\x03\x01\0"s);
    EXPECT_EQ(messages(sent::stream_service).at(0), "\0\x08\0\x22\x06\x0a\x04http"s);

    EXPECT_THAT(
        records_of_report(0),
        testing::ElementsAre("recv <PunchRep> start_time", "start packer all start_time",
                             "recv <DEV-kSynAck>, result:kx_p2p_success start_time", "recv_syn_ack remote_ip=127.0.0.1",
                             "recv_candidate stun_ip=127.0.0.1", "wait_candidate_or_ack stun_ip=127.0.0.1"));
    const v0::request report = requests(topics::punch_report).at(0);
    EXPECT_EQ(report.bytes,
              v0::signalling_frame(topics::punch_report, "\x0a\x07punch-1\x10\x01" + field(3, report.body.text(3)) +
                                                             "\x22\x08sdk_type\x32\x12" + earlier_id));
}

TEST_F(earlier_punching, finds_the_device_without_the_punch_servers) {
    struct way {
        v0::announced address;
        bool probes;
        std::string record;
    };
    const way ways[] = {
        {v0::announced::in_answer, false, "recv_syn_ack lan_ip=127.0.0.1"},
        {v0::announced::afterwards, false, "recv <CandRep> start_time"},
        {v0::announced::never, true, "recv_syn_ack remote_ip=127.0.0.1"},
    };
    ON_BED(earlier.punch_answer.servers = {{"nowhere.test", 9}, {"127.0.0.1", 9}});
    init();
    std::size_t reports = 0;
    for (const way& only : ways) {
        ON_BED(far_end.options.address = only.address, far_end.options.probes = only.probes);
        const auto device = connected_earlier_session();
        ASSERT_EQ(device->map(), 0);
        EXPECT_THAT(records_of_report(reports++), Contains(only.record));
        EXPECT_TRUE(open().carries(KiB));
    }
}

TEST_F(earlier_punching, strangers_and_stray_datagrams_do_no_harm) {
    const std::string strays[] = {
        "",
        "\x0f\0"s,
        "\x0f\x0a\0short"s,
        "\x0f\x01\0\xff"s,
        "\x0f\x0b\0"s + uuid_field + "\x18\x7f",
        v0::device::datagram(first_uuid, "\xff"),
        v0::device::datagram("another attempt", field(2, "")),
        "\x0a\x02\0\x10\x7f"s,
        "\x0a\0\0\xff"s,
        v0::punch_server::report("another attempt", {"\x7f\0\0\x09\x09\0"s}),
        "\x63\0\0"s,
        "\x10\0\0"s,
        "\x10\0\0\0\0"s,
        segment_datagram({.conv = 99, .seq = 1}),
    };
    auto& stranger = bed.add<testbed::udp_port>(bed.io(), testbed::site{}, std::uint16_t{0}, [](auto, const auto&) {});
    ON_BED(far_end.options.window_scale = 200, far_end.options.probes = false, far_end.impair({.loss = 1}));
    init();
    const auto device = connected_earlier_session();
    auto mapping = in_background([&] { return device->map(); });
    EXPECT_TRUE(bed.wait_until([&] { return !messages(sent::announcement).empty(); }));
    bed.call([&] {
        for (const auto& stray : strays) stranger.send(client_address(), stray);
        const std::string too_short = "\x7f\0\0\x09\x09"s;
        stranger.send(client_address(),
                      v0::punch_server::report(first_uuid, {"", too_short, v0::packed_endpoint(far_end.endpoint())}));
        far_end.impair({});
    });
    ASSERT_EQ(mapping.get(), 0);
    EXPECT_THAT(records_of_report(0), testing::Not(Contains(testing::HasSubstr("127.0.0.9"))));

    auto link = open();
    bed.call([&] {
        stranger.send(client_address(), syn_ack);
        stranger.send(client_address(), segment_datagram({.conv = 1, .seq = 4, .ack = 4, .window = 1, .payload = "!"}));
        stranger.send(client_address(), segment_datagram({.conv = 1, .flags = segment::reset_flag}));
        for (const auto& stray : strays) far_end.send_raw(stray);
    });
    EXPECT_TRUE(link.carries(100 * KiB));
}

TEST_F(earlier_punching, reaches_a_device_behind_a_nat_that_changes_its_port) {
    ON_BED(far_end.options.port_changing_nat = true);
    const auto device = mapped_earlier_session();
    EXPECT_TRUE(open().carries(KiB));
}

/// A device that comes up a while after the service has offered it the attempt, where the service lists it or only
/// where the punch servers see it, and then only answers our probes or probes us too.
struct late_device {
    std::chrono::seconds late;
    v0::announced address;
    bool probes;
};

void PrintTo(const late_device& row, std::ostream* out) {
    *out << "late_" << row.late.count() << "s_" << (row.address == v0::announced::in_answer ? "listed" : "reported")
         << (row.probes ? "_probing" : "_answering");
}

class earlier_late_device : public library_test, public testing::WithParamInterface<late_device> {};

TEST_P(earlier_late_device, pairs_on_the_punched_path) {
    const late_device& row = GetParam();
    add_earlier_device({.relay = false, .probes = row.probes, .address = row.address, .late = row.late});
    init();
    const auto device = connected_earlier_session();
    auto mapping = in_background([&] { return device->map(); });
    const mapping_stopper stopper{*device};
    // Some of the slow probes that an address gets after its first burst; the device gives up after 30 seconds.
    ASSERT_TRUE(has_returned(mapping, row.late + 5s));
    ASSERT_EQ(mapping.get(), 0);
    EXPECT_EQ(device->status().first_kind, kx_p2p_kind_punched);
    EXPECT_TRUE(open().carries(KiB));
}

std::vector<late_device> late_devices() {
    std::vector<late_device> rows;
    for (const std::chrono::seconds late : {0s, 1s, 2s, 5s, 7s, 12s}) {
        for (const v0::announced address : {v0::announced::in_answer, v0::announced::never}) {
            for (const bool probes : {false, true}) rows.push_back({late, address, probes});
        }
    }
    return rows;
}

INSTANTIATE_TEST_SUITE_P(, earlier_late_device, testing::ValuesIn(late_devices()), testing::PrintToStringParamName());

/// Strangers, at 127.0.0.9 unless a test places them elsewhere, each with a port of its own, that count what the
/// library sends them.
class earlier_hostile : public earlier_punching {
public:
    using earlier_punching::far_end;

    void add_strangers(std::size_t count, const testbed::site& where = {"127.0.0.9"}) {
        for (std::size_t i = 0; i < count; ++i) {
            strangers_.push_back(
                &bed.add<testbed::udp_port>(bed.io(), where, std::uint16_t{0}, [heard = heard_, i](auto, const auto&) {
                    if (heard->size() <= i) heard->resize(i + 1);
                    ++(*heard)[i];
                }));
        }
    }
    testbed::udp_port& stranger(std::size_t index) { return *strangers_.at(index); }
    /// What each stranger has received.
    std::vector<std::size_t> heard() {
        auto counts = bed.call([&] { return *heard_; });
        counts.resize(strangers_.size());
        return counts;
    }
    std::size_t reached() {
        return std::ranges::count_if(heard(), [](std::size_t count) { return count > 0; });
    }
    /// On the bed's thread: all that the strangers have received.
    std::size_t all_heard() const { return std::reduce(heard_->begin(), heard_->end(), std::size_t{0}); }
    /// Each stranger sends the attempt's probe at the device's pace, as long as `go_on` holds.
    void keep_probing(const udp::endpoint& client, std::function<bool()> go_on) {
        bed.call([&] {
            testbed::every(bed.io(), 50ms, [this, client, go_on = std::move(go_on)] {
                for (testbed::udp_port* port : strangers_) port->send(client, null());
                return go_on();
            });
        });
    }
    static std::string null() { return v0::device::datagram(first_uuid, field(1, "")); }

private:
    std::vector<testbed::udp_port*> strangers_;
    std::shared_ptr<std::vector<std::size_t>> heard_ = std::make_shared<std::vector<std::size_t>>();
};

struct hostile_case {
    const char* name;
    /// Runs while the device cannot be heard, on the test's thread.
    std::function<void(earlier_hostile&, const udp::endpoint& client)> while_punching;
    /// Runs once the device's path carries a connection.
    std::function<void(earlier_hostile&, const udp::endpoint& client, connection& link)> once_paired;
};

void PrintTo(const hostile_case& printed, std::ostream* out) {
    *out << printed.name;
}

/// On a new connection, bytes from the device's address come just ahead of the device's connect, and the device's own
/// first bytes must still be the first that the application reads.
auto bytes_ahead_of_the_connect(std::uint32_t seq) {
    return [seq](earlier_hostile& test, const udp::endpoint&, connection&) {
        test.bed.call([&device = test.far_end, seq] {
            device.options.before_answering_connect = [&device, seq](std::uint32_t conv) {
                device.send_raw(
                    segment_datagram({.conv = conv, .seq = seq, .ack = 4, .window = 0xf000, .payload = "old"}));
            };
        });
        EXPECT_TRUE(test.open().carries(KiB));
    };
}

class earlier_hostile_datagrams : public earlier_hostile, public testing::WithParamInterface<hostile_case> {};

TEST_P(earlier_hostile_datagrams, leave_the_device_its_path) {
    ON_BED(earlier.punch_answer.heartbeat_interval = 1, far_end.impair({.loss = 1}));
    init();
    const auto device = connected_earlier_session();
    auto mapping = in_background([&] { return device->map(); });
    ASSERT_EVENTUALLY(!messages(sent::announcement).empty());
    const udp::endpoint client = client_address();
    if (GetParam().while_punching) GetParam().while_punching(*this, client);
    ON_BED(far_end.impair({}));
    ASSERT_EQ(mapping.get(), 0);
    auto link = open();
    ASSERT_TRUE(link.carries(KiB));
    if (GetParam().once_paired) GetParam().once_paired(*this, client, link);
}

/// How many ports each of the reports in the table names.
constexpr std::size_t ports_per_report = 10;

const hostile_case earlier_hostile_cases[] = {
    {"a_stranger_reports_addresses_to_be_probed",
     [](earlier_hostile& test, const udp::endpoint& client) {
         test.add_strangers(2);
         std::vector<std::string> victims(40, v0::packed_endpoint(test.stranger(1).endpoint()));
         for (std::uint16_t port = 1; port < victims.size(); ++port) victims[port][4] = static_cast<char>(port);
         test.bed.call([&] { test.stranger(0).send(client, v0::punch_server::report(first_uuid, victims)); });
     },
     [](earlier_hostile& test, const udp::endpoint&, connection&) { EXPECT_EQ(test.heard().at(1), 0u); }},
    {"probes_of_strangers_are_few_and_stop",
     [](earlier_hostile& test, const udp::endpoint& client) {
         test.add_strangers(40);
         test.bed.call([&] {
             for (std::size_t i = 0; i < 40; ++i) test.stranger(i).send(client, earlier_hostile::null());
         });
         // The strangers fill the table; the device gets in all the same, since the address that the punch servers
         // report takes a stranger's place.
         ASSERT_TRUE(test.bed.wait_until([&] { return test.reached() >= 32; }));
     },
     [](earlier_hostile& test, const udp::endpoint&, connection&) {
         EXPECT_LE(test.reached(), 32u);
         EXPECT_LE(std::ranges::max(test.heard()), 50u);
     }},
    {"a_stranger_answers_a_probe_that_it_never_got",
     [](earlier_hostile& test, const udp::endpoint& client) {
         test.add_strangers(1);
         test.bed.call([&] { test.stranger(0).send(client, syn_ack); });
     },
     [](earlier_hostile& test, const udp::endpoint&, connection&) { EXPECT_EQ(test.heard().at(0), 0u); }},
    {"a_stranger_keeps_a_silent_path_busy", nullptr,
     [](earlier_hostile& test, const udp::endpoint& client, connection& link) {
         test.add_strangers(1);
         test.bed.call([&] {
             test.far_end.impair({.loss = 1});
             const std::string heartbeat = v0::device::datagram(first_uuid, field(3, ""));
             testbed::every(test.bed.io(), 500ms, [&port = test.stranger(0), client, heartbeat] {
                 port.send(client, "\x63\0\0"s);
                 port.send(client, heartbeat);
                 return true;
             });
         });
         EXPECT_NE(link.application.wait_for_end(), ending::still_open);
     }},
    {"the_device_opens_streams_of_its_own", nullptr,
     [](earlier_hostile& test, const udp::endpoint&, connection&) {
         constexpr std::uint32_t opened = 1100;
         for (std::uint32_t conv = 1000; conv < 1000 + opened; conv += 50) {
             test.bed.call([&] {
                 for (std::uint32_t each = conv; each < conv + 50; ++each) {
                     test.far_end.send_raw(
                         segment_datagram({.conv = each, .flags = segment::control_flag, .payload = "\0\x03\x01\0"s}));
                 }
             });
             ASSERT_TRUE(test.bed.wait_until([&] { return test.far_end.stray_resets() >= conv + 50 - 1000; }));
         }
         EXPECT_TRUE(test.open().carries(KiB));
     }},
    {"bytes_at_seq_4_come_ahead_of_the_devices_connect", nullptr, bytes_ahead_of_the_connect(4)},
    {"bytes_at_seq_0_come_ahead_of_the_devices_connect", nullptr, bytes_ahead_of_the_connect(0)},
    {"a_punch_server_reports_the_device_at_many_ports",
     [](earlier_hostile& test, const udp::endpoint& client) {
         // The punch servers hold keys 2 and 3, so the first report names the entry that its first address makes,
         // the second names that entry once it is there, and the third names none.
         const std::optional<std::uint32_t> named[] = {4, 4, std::nullopt};
         test.add_strangers(std::size(named) * ports_per_report);
         test.bed.call([&] {
             for (std::size_t report = 0; report < std::size(named); ++report) {
                 std::vector<std::string> addresses;
                 for (std::size_t i = 0; i < ports_per_report; ++i) {
                     addresses.push_back(v0::packed_endpoint(test.stranger(report * ports_per_report + i).endpoint()));
                 }
                 test.earlier.punch_server_at(0).send(client,
                                                      v0::punch_server::report(first_uuid, addresses, named[report]));
             }
         });
     },
     [](earlier_hostile& test, const udp::endpoint&, connection&) {
         // One datagram draws at most two probes, and moves the entry that it names at most once.
         const std::ptrdiff_t most_reached[] = {2, 1, 2};
         const std::vector<std::size_t> heard = test.heard();
         for (std::size_t report = 0; report < std::size(most_reached); ++report) {
             const auto named = heard.begin() + static_cast<std::ptrdiff_t>(report * ports_per_report);
             EXPECT_LE(std::count_if(named, named + ports_per_report, [](std::size_t count) { return count > 0; }),
                       most_reached[report])
                 << report;
         }
     }},
    {"the_device_repeats_its_syn_ack", nullptr,
     [](earlier_hostile& test, const udp::endpoint&, connection& link) {
         const auto acks = [&] { return test.bed.call([&] { return test.earlier.seen.messages(sent::ack).size(); }); };
         const std::size_t before = acks();
         const auto start = clock::now();
         test.bed.call([&] {
             for (int i = 0; i < 20; ++i) test.far_end.send_raw(syn_ack);
         });
         // The library reads the path in order: once the second exchange has reached the device, so have its answers
         // to the SynAcks.
         ASSERT_TRUE(link.carries(KiB));
         ASSERT_TRUE(link.carries(KiB));
         // The first three at once, then at most one for each round of probes, 200 ms.
         const auto rounds = (clock::now() - start) / 200ms;
         EXPECT_LE(acks() - before, 3 + static_cast<std::size_t>(rounds));
     }},
};

INSTANTIATE_TEST_SUITE_P(, earlier_hostile_datagrams, testing::ValuesIn(earlier_hostile_cases),
                         testing::PrintToStringParamName());

TEST_F(earlier_hostile, a_late_device_that_the_punch_servers_report_keeps_its_place_among_probing_neighbours) {
    constexpr auto late = 12s;
    ON_BED(far_end.options.probes = false, far_end.options.late = late);
    add_strangers(40, testbed::site{});
    init();
    const auto device = connected_earlier_session();
    auto mapping = in_background([&] { return device->map(); });
    const mapping_stopper stopper{*device};
    ASSERT_EVENTUALLY(!messages(sent::announcement).empty());
    keep_probing(client_address(), [] { return true; });
    ASSERT_TRUE(has_returned(mapping, late + 5s));
    ASSERT_EQ(mapping.get(), 0);
    EXPECT_TRUE(open().carries(KiB));
}

TEST_F(earlier_hostile, a_silent_device_among_probing_neighbours_is_probed_throughout_at_a_bounded_rate) {
    constexpr std::size_t neighbours = 80;
    constexpr std::size_t seconds = 60;
    // One probe a round of 200 ms at most for each address: the service's 32 and 32 learnt ones.
    constexpr std::size_t most_per_second = 64 * 5;
    // After its burst of 10 seconds the device's address gets one a second.
    constexpr std::size_t burst_seconds = 10;
    constexpr std::size_t span = 5;
    constexpr std::size_t least_per_span = 3;

    ON_BED(far_end.options.address = v0::announced::in_answer, far_end.options.late = 1h);
    add_strangers(neighbours, testbed::site{});
    init();
    const auto device = connected_earlier_session();
    auto mapping = in_background([&] { return device->map(); });
    const mapping_stopper stopper{*device};
    ASSERT_EVENTUALLY(!messages(sent::announcement).empty());
    const udp::endpoint client = client_address();

    struct sample {
        std::size_t to_device;
        std::size_t to_all;
    };
    // Taken on the bed's thread, which takes the last one before the test reads them.
    const auto taken = std::make_shared<std::vector<sample>>();
    bed.call([&] {
        const auto take = [this, taken] {
            const std::size_t to_device = far_end.syns_received();
            taken->push_back({to_device, to_device + all_heard()});
            return taken->size() <= seconds;
        };
        take();
        testbed::every(bed.io(), 1s, take);
    });
    keep_probing(client, [taken] { return taken->size() <= seconds; });
    ASSERT_TRUE(bed.wait_until([&] { return taken->size() > seconds; }, seconds * 1s + 10s));
    const std::vector<sample>& samples = *taken;

    std::size_t busiest = 0;
    for (std::size_t second = 1; second <= seconds; ++second) {
        busiest = std::max(busiest, samples[second].to_all - samples[second - 1].to_all);
    }
    for (std::size_t from = burst_seconds; from + span <= seconds; from += span) {
        EXPECT_GE(samples[from + span].to_device - samples[from].to_device, least_per_span) << from;
    }
    EXPECT_LE(busiest, most_per_second);
    std::cout << fmt::format("syns a second: {} on average, {} at most; to the device {} in {} s\n",
                             (samples[seconds].to_all - samples[0].to_all) / seconds, busiest,
                             samples[seconds].to_device - samples[0].to_device, seconds);
}

TEST_F(earlier_punching, segments_fill_the_given_mtu_or_the_usual_one_when_that_is_unusable) {
    init();
    for (const auto& mtu : {std::pair{600u, 600u}, {9000, 9000}, {24, 1400}, {65505, 1400}, {70000, 1400}}) {
        SCOPED_TRACE(mtu.first);
        ON_BED(earlier.punch_answer.mtu = mtu.first, earlier.seen.largest_segment = 0);
        const auto device = connected_earlier_session();
        ASSERT_EQ(device->map(), 0);
        EXPECT_EQ(messages(sent::syn).back().size(), mtu.second);
        EXPECT_TRUE(open().carries(200 * KiB));
        EXPECT_EQ(ON_BED(earlier.seen.largest_segment), mtu.second);
    }
}

TEST_F(earlier_punching, a_device_that_has_no_room_for_a_long_time_is_not_cut_off) {
    shrink_kernel_buffers();
    const auto device = mapped_earlier_session();
    auto link = open();
    // Long enough for the window probes to have spread to more than 15 seconds apart.
    const std::string offered = noise(8 * MiB, 1);
    const std::size_t taken = link.application.send(offered, 36s);
    ASSERT_LT(taken, offered.size());
    EXPECT_TRUE(same_bytes(link.service.receive(taken), offered.substr(0, taken)));
}

TEST_F(earlier_punching, a_path_that_has_fallen_silent_resets_its_connections_and_later_ones) {
    ON_BED(earlier.punch_answer.heartbeat_interval = 1);
    const auto device = mapped_earlier_session();
    auto link = open();
    ON_BED(far_end.impair({.loss = 1}));
    EXPECT_EQ(link.application.wait_for_end(), ending::reset);

    // The mapping does not try again, even once the device could be reached, whether the application's first bytes
    // come before the reset or after it.
    ON_BED(far_end.options.relay = true, far_end.impair({}));
    for (const bool sends_after_the_reset : {false, true}) {
        auto later = tcp_socket::connect(mapped_port);
        if (sends_after_the_reset) {
            ASSERT_TRUE(later.wait_for_reset());
        }
        later.send("GET / HTTP/1.1\r\n\r\n");
        EXPECT_EQ(later.wait_for_end(), ending::reset) << sends_after_the_reset;
    }
}

TEST_F(earlier_punching, a_connection_beyond_the_limit_of_streams_is_closed) {
    constexpr std::size_t limit = 1024;
    rlimit descriptors{};
    getrlimit(RLIMIT_NOFILE, &descriptors);
    descriptors.rlim_cur = std::max<rlim_t>(descriptors.rlim_cur, 3 * limit);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &descriptors), 0);

    const auto device = mapped_earlier_session();
    std::vector<tcp_socket> idle;
    while (idle.size() < limit) idle.push_back(tcp_socket::connect(mapped_port));
    ASSERT_EVENTUALLY(far_end.open_streams() == limit);
    EXPECT_NE(tcp_socket::connect(mapped_port).wait_for_end(), ending::still_open);

    idle.pop_back();
    ASSERT_EVENTUALLY(far_end.open_streams() < limit);
    EXPECT_TRUE(open().carries(KiB));
}

/// A link on which the library's Acks to a device that repeats its SynAck until one arrives get lost.
struct lossy_acks {
    const char* name;
    /// Of every datagram, both ways, from the first one.
    double loss;
    /// The first Acks of each device, besides.
    std::size_t lost_acks;
    std::size_t devices;
};

void PrintTo(const lossy_acks& link, std::ostream* out) {
    *out << link.name;
}

/// Seeds far apart, since a generator's first numbers from neighbouring seeds are alike.
std::uint32_t seed_of(std::size_t device) {
    return static_cast<std::uint32_t>((device + 1) * 2'654'435'761U);
}

class earlier_pairing_on_a_lossy_link : public library_test, public testing::WithParamInterface<lossy_acks> {};

TEST_P(earlier_pairing_on_a_lossy_link, reaches_each_device_within_a_few_of_its_repeats) {
    const lossy_acks& link = GetParam();
    std::vector<std::string> ids;
    std::vector<v0::device*> devices;
    for (std::size_t i = 0; i < link.devices; ++i) {
        ids.push_back(fmt::format("qda{:015}", i + 1));
        devices.push_back(&add_earlier_device({.id = ids.back(),
                                               .relay = false,
                                               .repeats_syn_ack = true,
                                               .lost_acks = link.lost_acks,
                                               .link = {.loss = link.loss, .seed = seed_of(i)}}));
    }
    init();
    std::vector<std::unique_ptr<session>> sessions;
    for (const std::string& id : ids) sessions.push_back(connected_earlier_session(id));
    std::vector<std::future<int>> mappings;
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        mappings.push_back(in_background([&, i] { return sessions[i]->map(static_cast<int>(mapped_port + i)); }));
    }
    for (auto& mapping : mappings) EXPECT_EQ(mapping.get(), 0);

    // Were each repeat answered, the device would have its Ack within a second but once in a billion pairings at the
    // losses here; waiting for a heartbeat interval of 15 seconds would show.
    ASSERT_TRUE(bed.wait_until(
        [&] {
            return std::ranges::all_of(devices, [](const v0::device* each) { return !each->ack_delays().empty(); });
        },
        10s));
    for (std::size_t i = 0; i < devices.size(); ++i) {
        EXPECT_LT(ON_BED(devices[i]->ack_delays().front()), 3s) << ids[i];
    }
}

const lossy_acks lossy_links[] = {
    {"first_ack_lost", 0, 1, 1},        {"first_two_acks_lost", 0, 2, 1},    {"first_four_acks_lost", 0, 4, 1},
    {"first_eight_acks_lost", 0, 8, 1}, {"a_fifth_of_all_lost", 0.2, 0, 40}, {"three_tenths_of_all_lost", 0.3, 0, 40},
};

INSTANTIATE_TEST_SUITE_P(, earlier_pairing_on_a_lossy_link, testing::ValuesIn(lossy_links),
                         testing::PrintToStringParamName());

/// A base class, so that the networks stand before the bed's servers are placed in them.
struct with_two_nats : testing::WithParamInterface<nat> {
    testbed::nat_lab lab{GetParam(), GetParam()};
};

class earlier_real_nats : public with_two_nats, public library_test {
protected:
    earlier_real_nats() : library_test(lab.servers()) {}
};

TEST_P(earlier_real_nats, are_punched_through_when_they_keep_ports_and_else_relayed_around) {
    const bool punchable = GetParam() == nat::keeps_ports;
    add_earlier_device({.address = v0::announced::in_answer, .where = lab.device()});
    ON_BED(earlier.punch_answer.report_log = true, earlier.signalling.start_punch_time = punchable ? 30'000 : 1000);
    const auto device = mapped_earlier_session();
    EXPECT_EQ(device->status().first_kind, punchable ? kx_p2p_kind_punched : kx_p2p_kind_relay);
    EXPECT_TRUE(open().carries(MiB));

    ASSERT_EVENTUALLY(!requests(topics::punch_report).empty());
    const auto records = report_records(requests(topics::punch_report).at(0).body.text(3));
    EXPECT_THAT(records, Contains("wait_syn_ack lan_ip=10.0.2.2"));
    EXPECT_THAT(records, Contains("recv_syn_ack remote_ip=203.0.113.10").Times(punchable ? 1 : 0));
}

INSTANTIATE_TEST_SUITE_P(, earlier_real_nats, testing::Values(nat::keeps_ports, nat::random_ports),
                         [](const auto& chosen) {
                             return chosen.param == nat::keeps_ports ? "both_keep_ports" : "both_random";
                         });

}  // namespace
}  // namespace e2e
