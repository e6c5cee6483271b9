#include <fmt/format.h>

#include <map>

#include "e2e/library_test.h"
#include "testbed/nat_lab.h"

namespace e2e {
namespace {

using testbed::nat;
using testbed::udp;
using testing::ElementsAre;

const std::string outcome_url = "/iot/p2p/punch/log";
const std::string result_url = "/iot/p2p/punch/result";

std::string segment_datagram(const segment& header) {
    std::string datagram = "\x9a\0\0\0\0"s;
    header.append_header(datagram);
    return datagram.append(header.payload);
}

class punching : public library_test {
protected:
    /// Where the library's first socket listens, by its own word.
    udp::endpoint client_address() {
        const Json::Value candidate = requests(punch_url).at(0).body["candidate"][0];
        return {testbed::asio::ip::make_address(candidate["ip"].asString()),
                static_cast<std::uint16_t>(candidate["port"].asUInt())};
    }

    v1::device& far_end = add_device({.relay = false});
};

TEST_F(punching, messages_and_outcome_document_are_as_the_service_expects) {
    ON_BED(service.punch_answer["report_log"] = true);
    kx_p2p_set_operator_plmn("26201");
    const auto device = mapped_session();
    auto link = open();
    EXPECT_THAT(device->kinds(link.application.local_port()), ElementsAre(0));
    ASSERT_EVENTUALLY(!requests(result_url).empty() && !messages(v1::type::addresses_ack).empty());

    const Json::Value asked = requests(punch_url).at(0).body;
    EXPECT_EQ(keys_of(asked), "candidate is_easy_punch operatorCode");
    EXPECT_EQ(asked["is_easy_punch"], true);
    EXPECT_EQ(asked["operatorCode"], "26201");
    EXPECT_THAT(ON_BED(far_end.udp_side().clients()), ElementsAre(client_address()));

    const std::string random = "\x01\x77\x66\x55\x44\x33\x22\x11";
    const udp::endpoint device_address = far_end.udp_side().endpoint();
    EXPECT_EQ(messages(v1::type::verify).at(0), "\xc9\x11\0\0\0C\x64\0\0\0\x88\x13\0\0"s + random);
    EXPECT_EQ(messages(v1::type::addresses_ack).at(0), "\xcc\x09\0\0\0C"s + random);
    EXPECT_EQ(messages(v1::type::syn).at(0).replace(5, 4, "sock"),
              "\x98\x11\0\0\0sock\x7f\0\0\x01"s + little_endian(device_address.port(), 2) + "punch-1");
    EXPECT_EQ(messages(v1::type::heartbeat).at(0), "\x96\0\0\0\0"s);
    EXPECT_EQ(messages(v1::type::segment).at(0).substr(v1::envelope_size).replace(16, 4, "time"),
              "\0\0\0\x01"  // conv
              "\0\0\0\0"    // seq
              "\0\0\0\0"    // ack
              "\0\0\xf0\0"  // control byte, flags and window
              "time\0\0\0\0"
              "\x9b\x02\0\0\0\x01\0"s);

    EXPECT_EQ(requests(result_url).at(0).body, parse_json(R"({"result": true})"));
    const Json::Value outcome = requests(outcome_url).at(0).body;
    const Json::Value& status = outcome["status"];
    const Json::Value& summary = status["p2p"]["summary"];
    EXPECT_EQ(keys_of(outcome), "result status uuid");
    EXPECT_EQ(outcome["result"], "ok");
    EXPECT_EQ(outcome["uuid"], "punch-1");
    EXPECT_EQ(keys_of(status), "iot p2p stun uuid");
    EXPECT_EQ(status["stun"].size(), 2u);
    EXPECT_EQ(keys_of(status["p2p"]), "resend_list summary");
    EXPECT_EQ(keys_of(status["p2p"]["resend_list"][0]), "host state type");
    EXPECT_EQ(status["p2p"]["resend_list"][0]["state"], "pair ok");
    EXPECT_EQ(keys_of(summary),
              "choose_candidate number ok_time random_times recv_synack send_keepalive send_syn type");
    EXPECT_EQ(summary["choose_candidate"], fmt::format("127.0.0.1:{}", device_address.port()));
}

TEST_F(punching, reaches_a_device_at_its_announced_address_when_the_servers_are_silent) {
    bed.call([&] {
        service.punch_answer["server_list"] =
            parse_json(R"([{"ip": "127.0.0.1", "port": 9}, {"ip": "no", "port": 9}])");
        far_end.options.announces_address = true;
    });
    const auto device = mapped_session();
    EXPECT_TRUE(open().carries(KiB));
}

TEST_F(punching, a_failed_attempt_is_followed_by_a_complex_one_whose_failure_is_reported) {
    bed.call([&] {
        service.punch_answer["create_time"] = 300;
        far_end.udp_side().impair({.loss = 1});
    });
    init();
    const auto device = connected_session();
    EXPECT_EQ(device->map(), -1);
    ASSERT_EVENTUALLY(!requests(result_url).empty());
    EXPECT_EQ(requests(punch_url).at(1).body["is_easy_punch"], false);
    EXPECT_EQ(requests(result_url).at(0).body, parse_json(R"({"result": false})"));
    EXPECT_EQ(keys_of(parse_json(files.read("complex_stun_cache_config.txt"))), "complex_stun_time");
}

TEST_F(punching, strangers_and_stray_datagrams_do_no_harm) {
    const std::string strays[] = {
        "",
        "\x96\0"s,
        "\x96\xfb\xff\xff\xff"s,
        "\x96\x10\0\0\0"s,
        "\x99\x02\0\0\0ab"s,
        "\xcb\x02\0\0\0ab"s,
        "\x9a\0\0\0\0\0\0"s,
        "\x07\0\0\0\0"s,
        "\xcb\x0c\0\0\0\x7f\0\0\x01\x7f\0\0\x01\x09\0\x09\0"s,
        segment_datagram({.conv = 99, .seq = 1}),
    };
    const auto answers = std::make_shared<std::size_t>();
    auto& stranger = bed.add<testbed::udp_port>(bed.io(), testbed::site{}, std::uint16_t{0},
                                                [answers](auto, const auto&) { ++*answers; });
    ON_BED(far_end.udp_side().impair({.loss = 1}));
    init();
    const auto device = connected_session();
    auto mapping = in_background([&] { return device->map(); });
    ASSERT_EVENTUALLY(!messages(v1::type::verify).empty());
    for (const auto& stray : strays) ON_BED(stranger.send(client_address(), stray));
    ON_BED(far_end.udp_side().impair({}));
    ASSERT_EQ(mapping.get(), 0);

    auto link = open();
    bed.call([&] {
        stranger.send(client_address(), segment_datagram({.conv = 1, .window = 1000, .payload = "\x01\x01\0\0\0!"s}));
        stranger.send(client_address(), segment_datagram({.conv = 1, .flags = segment::reset_flag}));
        for (const auto& stray : strays) far_end.udp_side().send_raw(stray);
        far_end.udp_side().send_raw(segment_datagram({.conv = 1, .window = 1000, .payload = std::string(30000, '!')}));
    });
    EXPECT_TRUE(link.carries(100 * KiB));
    EXPECT_EQ(requests(punch_url).size(), 1u);
    EXPECT_EQ(ON_BED(*answers), 0u);
}

enum class hostile_act {
    probes,
    probes_and_echoes_syns,
    guesses_socket_ids,
    /// The device itself, once paired: first data for streams under convs of its own.
    opens_streams,
};

struct hostile_case {
    const char* name;
    /// Where the stranger's ports stand; the device is at 127.0.0.1.
    const char* host;
    std::size_t ports;
    hostile_act act;
    /// Whether the service names the device's address, which it does before the stranger acts, or only the punch
    /// servers do, after it.
    bool announced;
    /// Whether the device answers, late, or stays silent so that the attempt runs its course.
    bool device_answers;
    /// How many of the stranger's ports get syns.
    std::size_t reached_ports;
    /// Addresses that the service lists ahead of the device's own, as for its other interfaces; none answers.
    std::size_t listed = 0;
    /// How many of those get syns.
    std::size_t reached_listed = 0;
    /// How many punch servers the attempt is given; a single one's report tells nothing of the NAT.
    Json::ArrayIndex punch_servers = 2;
    /// The attempt's time when the device answers, in milliseconds; 0 leaves the service's own.
    int create_time = 0;
};

void PrintTo(const hostile_case& printed, std::ostream* out) {
    *out << printed.name;
}

class hostile_datagrams : public punching, public testing::WithParamInterface<hostile_case> {
protected:
    /// As many as a path holds, each answered before the next few are sent, so that none is lost on the way.
    void open_streams_from_the_device() {
        constexpr std::uint32_t opened = 1024;
        constexpr std::uint32_t at_once = 50;
        constexpr std::uint32_t first_conv = 1000;
        v1::device_udp& device = far_end.udp_side();
        ON_BED(device.impair({}));
        for (std::uint32_t sent = 0; sent < opened;) {
            bed.call([&] {
                for (const std::uint32_t last = std::min(opened, sent + at_once); sent < last; ++sent) {
                    device.send_raw(
                        segment_datagram({.conv = first_conv + sent, .window = 1000, .payload = "\x01\x01\0\0\0!"s}));
                }
            });
            ASSERT_EVENTUALLY(device.stray_segments() >= sent);
        }
        EXPECT_EQ(ON_BED(device.stray_resets()), opened);
    }
};

TEST_P(hostile_datagrams, leave_the_path_to_the_application_and_draw_few_syns) {
    const hostile_case& row = GetParam();
    // The first burst of syns of an address.
    constexpr std::size_t syns_per_address = 100;
    // A probe shows a path already open, so a port that probes and then leaves our syns unanswered is a stranger's.
    constexpr std::size_t syns_per_stranger = 20;
    const auto syns = std::make_shared<std::vector<std::size_t>>(row.ports);
    const auto listed_syns = std::make_shared<std::map<std::string, std::size_t>>();
    const auto count_listed = [listed_syns](std::string_view datagram, const udp::endpoint&) {
        // A syn names the address that it was sent to.
        if (v1::type_of(datagram) != v1::type::syn) return;
        ++(*listed_syns)[std::string(datagram.substr(v1::envelope_size + 4, 6))];
    };
    // The listed addresses stand at hosts of their own, and one socket that takes every host hears them all.
    auto& listed_hosts = bed.add<testbed::udp_port>(bed.io(), testbed::site{"0.0.0.0"}, std::uint16_t{0}, count_listed);
    const auto ports = std::make_shared<std::vector<testbed::udp_port*>>();
    for (std::size_t i = 0; i < row.ports; ++i) {
        ports->push_back(&bed.add<testbed::udp_port>(
            bed.io(), testbed::site{row.host}, std::uint16_t{0},
            [ports, syns, i, echoes = row.act == hostile_act::probes_and_echoes_syns](auto datagram, const auto& from) {
                if (v1::type_of(datagram) != v1::type::syn) return;
                ++(*syns)[i];
                const auto echoed = datagram.substr(v1::envelope_size, 10);
                if (echoes) (*ports)[i]->send(from, v1::message(v1::type::syn_ack, std::string(echoed) + "\xff\0"s));
            }));
    }
    bed.call([&] {
        service.punch_answer["server_list"].resize(row.punch_servers);
        far_end.options.announces_address = row.announced;
        for (std::uint32_t i = 0; i < row.listed; ++i) {
            far_end.options.other_addresses.emplace_back(testbed::asio::ip::address_v4(0x7f010000 + i),
                                                         listed_hosts.endpoint().port());
        }
        if (row.device_answers) {
            far_end.udp_side().impair({.delay = 500ms});
            if (row.create_time != 0) service.punch_answer["create_time"] = row.create_time;
        } else {
            far_end.udp_side().impair({.loss = 1});
            service.punch_answer["create_time"] = 5500;
        }
    });
    init();
    const auto device = connected_session();
    const auto began = clock::now();
    auto mapping = in_background([&] { return device->map(); });
    ASSERT_EVENTUALLY(!messages(v1::type::verify).empty());
    const udp::endpoint client = client_address();
    const udp::endpoint device_address = ON_BED(far_end.udp_side().endpoint());
    const auto guessing = std::make_shared<std::atomic<bool>>(true);
    bed.call([&] {
        if (row.act != hostile_act::guesses_socket_ids) {
            for (auto* port : *ports) port->send(client, v1::message(v1::type::probe));
            return;
        }
        // Small descriptor numbers, such as a socket id taken from its descriptor would be.
        const std::string echoed = testbed::address_bytes(device_address) + little_endian(device_address.port(), 2);
        testbed::every(bed.io(), 100ms, [guessing, client, echoed, port = ports->front()] {
            for (std::uint32_t id = 0; id < 2048; ++id) {
                port->send(client, v1::message(v1::type::syn_ack, little_endian(id, 4) + echoed + "\xff\0"s));
            }
            return guessing->load();
        });
    });

    const int mapped = mapping.get();
    *guessing = false;
    // After its burst an address gets a syn every quarter of a second at most, and one for its probe.
    const auto at_most = [took = clock::now() - began](std::size_t burst) { return burst + 1 + took / 250ms; };
    ASSERT_EQ(mapped, row.device_answers ? 0 : -1);
    if (row.device_answers) {
        ASSERT_EVENTUALLY(far_end.udp_side().clients() == std::vector{client});
        if (row.act == hostile_act::opens_streams) open_streams_from_the_device();
        EXPECT_TRUE(open().carries(KiB));
    }
    const std::vector<std::size_t> counted = ON_BED(*syns);
    EXPECT_EQ(std::ranges::count_if(counted, [](std::size_t count) { return count > 0; }), row.reached_ports);
    EXPECT_THAT(counted, testing::Each(testing::Le(at_most(syns_per_stranger))));
    EXPECT_EQ(ON_BED(listed_syns->size()), row.reached_listed);
    EXPECT_THAT(ON_BED(*listed_syns), testing::Each(testing::Pair(testing::_, testing::Le(at_most(syns_per_address)))));
}

// The device stands at 127.0.0.1, which the service and the punch servers report; a NAT may give it any port there.
const hostile_case hostile_cases[] = {
    {"a_stranger_elsewhere_that_echoes_our_syns", "127.0.0.9", 1, hostile_act::probes_and_echoes_syns, true, true, 0},
    {"a_neighbour_that_guesses_the_socket_id", "127.0.0.1", 1, hostile_act::guesses_socket_ids, true, true, 0},
    // The address that the service announces is counted apart, so that probes never crowd it out.
    {"probes_from_many_ports_of_the_device_host", "127.0.0.1", 20, hostile_act::probes, true, false, 8},
    // Such as the device's own probe through a NAT that changes its port, ahead of the servers' report.
    {"a_probe_from_the_device_host_before_it_is_reported", "127.0.0.1", 1, hostile_act::probes, false, true, 1},
    // Strangers at the device's host, as behind the same carrier NAT, take every place that probes have; what the punch
    // servers report has places of its own.
    {"eight_ports_of_the_device_host_probe_before_it_is_reported", "127.0.0.1", 8, hostile_act::probes, false, true, 8},
    {"twenty_ports_of_the_device_host_probe_before_it_is_reported", "127.0.0.1", 20, hostile_act::probes, false, true,
     8},
    // A single server's report tells nothing of the NAT, yet the device's probe from the address that it reports is the
    // device's all the same, within the usual 5 s of an attempt.
    {"eight_ports_of_the_device_host_probe_before_one_punch_server_reports", "127.0.0.1", 8, hostile_act::probes, false,
     true, 8, 0, 0, 1, 5000},
    {"twenty_ports_of_the_device_host_probe_before_one_punch_server_reports", "127.0.0.1", 20, hostile_act::probes,
     false, true, 8, 0, 0, 1, 5000},
    {"the_device_opens_streams_of_its_own", "127.0.0.1", 0, hostile_act::opens_streams, true, true, 0},
    // Its own address comes after them, or not at all within the list's bound; the punch servers' report still counts.
    {"eight_other_addresses_listed_first", "127.0.0.9", 0, hostile_act::probes, true, true, 0, 8, 8},
    {"twenty_listed_and_a_stranger_that_probes", "127.0.0.9", 4, hostile_act::probes, true, true, 0, 20, 8},
    {"thousands_of_listed_addresses", "127.0.0.9", 0, hostile_act::probes, true, true, 0, 3000, 8},
};

INSTANTIATE_TEST_SUITE_P(, hostile_datagrams, testing::ValuesIn(hostile_cases), testing::PrintToStringParamName());

struct late_case {
    std::string name;
    std::chrono::seconds late;
    /// Whether the service lists the device's address, at once, or the punch servers report it, at once. A device
    /// that the service lists is heard by the punch servers only once it is up.
    bool listed;
    /// Whether the device, once up, probes our sockets or only answers our syns.
    bool probes;
};

void PrintTo(const late_case& printed, std::ostream* out) {
    *out << printed.name;
}

std::vector<late_case> late_cases() {
    std::vector<late_case> cases;
    for (const auto late : {0s, 1s, 2s, 5s, 7s, 12s}) {
        for (const bool listed : {true, false}) {
            for (const bool probes : {false, true}) {
                cases.push_back({fmt::format("{}_{}s_late_and_{}", listed ? "listed" : "reported", late.count(),
                                             probes ? "probing" : "only_answering"),
                                 late, listed, probes});
            }
        }
    }
    return cases;
}

class late_devices : public punching, public testing::WithParamInterface<late_case> {};

TEST_P(late_devices, pair_on_the_punched_path_before_the_attempt_ends) {
    const late_case& row = GetParam();
    bed.call([&] {
        far_end.options.announces_address = row.listed;
        far_end.udp_side().come_up_late(row.late, !row.listed);
        far_end.udp_side().set_probing(row.probes);
    });
    init();
    const auto device = connected_session();
    const auto begin = clock::now();
    ASSERT_EQ(device->map(), 0);
    // Our syns went on at their slower pace while it was down, and found it soon after it came up.
    EXPECT_GE(clock::now() - begin, row.late);
    EXPECT_LT(clock::now() - begin, row.late + 2s);
    // The first attempt paired, within its time: a second one would find the device up.
    EXPECT_EQ(requests(punch_url).size(), 1u);
    auto link = open();
    EXPECT_THAT(device->kinds(link.application.local_port()), ElementsAre(0));
    EXPECT_TRUE(link.carries(KiB));
}

INSTANTIATE_TEST_SUITE_P(, late_devices, testing::ValuesIn(late_cases()), testing::PrintToStringParamName());

/// The most of `times` that fall within one second.
std::size_t most_in_a_second(std::vector<clock::time_point> times) {
    std::ranges::sort(times);
    std::size_t most = 0;
    for (auto first = times.begin(), last = times.begin(); last != times.end(); ++last) {
        while (*last - *first >= 1s) ++first;
        most = std::max(most, static_cast<std::size_t>(last - first + 1));
    }
    return most;
}

TEST_F(punching, a_silent_device_and_probing_neighbours_draw_bounded_syns_for_a_whole_attempt) {
    constexpr std::size_t neighbours = 80;
    constexpr auto attempt = 60s;
    // 20 a second to each address in its first burst: 8 that the service lists, one that each of the two punch servers
    // reports and 8 that probes show; 80 a second to all the others together.
    constexpr std::size_t bound = (8 + 2 + 8) * 20 + 80;
    const auto syns = std::make_shared<std::vector<std::vector<clock::time_point>>>(neighbours);
    const auto ports = std::make_shared<std::vector<testbed::udp_port*>>();
    for (std::size_t i = 0; i < neighbours; ++i) {
        ports->push_back(&bed.add<testbed::udp_port>(bed.io(), testbed::site{"127.0.0.1"}, std::uint16_t{0},
                                                     [syns, i](auto datagram, const auto&) {
                                                         if (v1::type_of(datagram) == v1::type::syn) {
                                                             (*syns)[i].push_back(clock::now());
                                                         }
                                                     }));
    }
    bed.call([&] {
        service.punch_answer["create_time"] = std::chrono::milliseconds(attempt).count();
        service.punch_answer["client_heartbeat_timeout"] = std::chrono::milliseconds(attempt).count();
        far_end.udp_side().come_up_late(1h, true);
    });
    init();
    const auto device = connected_session();
    auto mapping = in_background([&] { return device->map(); });
    ASSERT_EVENTUALLY(!messages(v1::type::verify).empty());
    const auto begin = clock::now();
    // No other attempt follows, so that every syn is this one's.
    ON_BED(far_end.options.punch = false);
    const udp::endpoint client = client_address();
    const auto probing = std::make_shared<std::atomic<bool>>(true);
    bed.call([&] {
        testbed::every(bed.io(), 50ms, [ports, probing, client] {
            for (auto* port : *ports) port->send(client, v1::message(v1::type::probe));
            return probing->load();
        });
    });
    EXPECT_EQ(mapping.get(), -1);
    *probing = false;

    const std::vector<clock::time_point> to_device = ON_BED(far_end.udp_side().syns_while_down());
    std::vector<clock::time_point> all = to_device;
    for (const auto& port : ON_BED(*syns)) {
        all.insert(all.end(), port.begin(), port.end());
        // Each has had its burst long before, and still gets syns at its turn.
        EXPECT_TRUE(std::ranges::any_of(port, [&](auto time) { return time > begin + attempt - 10s; }));
    }
    const std::size_t most = most_in_a_second(all);
    RecordProperty("most_syns_in_a_second", std::to_string(most));
    EXPECT_LE(most, bound);
    ASSERT_GT(to_device.size(), 1u);
    EXPECT_GT(to_device.back(), begin + attempt - 1s);
    clock::duration longest_gap{0};
    for (std::size_t i = 1; i < to_device.size(); ++i)
        longest_gap = std::max(longest_gap, to_device[i] - to_device[i - 1]);
    EXPECT_LT(longest_gap, 1s);
}

TEST_F(punching, segments_fill_the_given_mtu_or_the_usual_one_when_that_is_unusable) {
    init();
    for (const auto& mtu : {std::pair{600, 600u}, {9000, 9000u}, {0, 1400u}, {24, 1400u}, {70000, 1400u}}) {
        SCOPED_TRACE(mtu.first);
        ON_BED(service.punch_answer["mtu_size"] = mtu.first, service.seen.largest_segment = 0);
        const auto device = connected_session();
        ASSERT_EQ(device->map(), 0);
        EXPECT_TRUE(open().carries(200 * KiB));
        EXPECT_EQ(ON_BED(service.seen.largest_segment), mtu.second);
    }
}

TEST_F(punching, a_broken_stream_ends_its_connection_and_a_silent_path_all_of_them) {
    const auto device = mapped_session();
    auto bystander = open();
    auto victim = open();
    ON_BED(far_end.tunnels().back()->write_raw("\x07\0\0\0\0"s));
    EXPECT_NE(victim.application.wait_for_end(), ending::still_open);
    EXPECT_NE(victim.service.wait_for_end(), ending::still_open);
    EXPECT_TRUE(bystander.carries(KiB));

    ON_BED(far_end.options.relay = true, far_end.udp_side().impair({.loss = 1}));
    EXPECT_NE(bystander.application.wait_for_end(), ending::still_open);
    auto next = open();
    EXPECT_THAT(device->kinds(next.application.local_port()), ElementsAre(1));
}

TEST_F(punching, the_last_bytes_for_a_device_that_never_reads_are_given_up_after_a_minute) {
    shrink_kernel_buffers();
    const auto device = mapped_session();
    auto link = open();
    const auto begin = clock::now();
    ASSERT_EQ(link.application.send(noise(1280 * KiB, 1)), 1280 * KiB);
    link.application.close();
    EXPECT_TRUE(bed.wait_until([&] { return far_end.udp_side().streams().empty(); }, 100s));
    EXPECT_GE(clock::now() - begin, 60s);
    EXPECT_TRUE(open().carries(KiB));
}

TEST_F(punching, a_stream_connection_beyond_the_limit_gets_a_path_of_its_own) {
    ON_BED(service.punch_answer["max_stream_per_stun"] = 1);
    const auto device = mapped_session();
    auto first = open(first_header("[stream] one"));
    auto unlimited = open(first_header("[conn]"));
    EXPECT_EQ(ON_BED(far_end.udp_side().clients()).size(), 1u);
    auto second = open(first_header("[stream] two"));
    EXPECT_EQ(ON_BED(far_end.udp_side().clients()).size(), 2u);
    for (auto* link : {&first, &unlimited, &second}) EXPECT_TRUE(link->carries(KiB));
}

struct nat_case {
    const char* name;
    nat client_side;
    nat device_side;
    /// The kinds of address with which the path may pair; none when only the relay gets through.
    std::vector<std::string> paired_by;
};

void PrintTo(const nat_case& printed, std::ostream* out) {
    *out << printed.name;
}

/// A base class, so that the networks stand before the bed's servers are placed in them.
struct with_nat_lab : testing::WithParamInterface<nat_case> {
    testbed::nat_lab lab{GetParam().client_side, GetParam().device_side};
};

class real_nats : public with_nat_lab, public library_test {
protected:
    real_nats() : library_test(lab.servers()) {}
};

TEST_P(real_nats, are_punched_through_or_relayed_around) {
    const bool punchable = !GetParam().paired_by.empty();
    add_device({.where = lab.device()});
    bed.call([&] {
        service.punch_answer["report_log"] = true;
        service.punch_answer["socket_number"] = 256;
        service.punch_answer["times_per_ip"] = 8000;
        if (!punchable) service.punch_answer["create_time"] = 3000;
        // The port search is called off when all servers have reported and two of them saw the client at one address.
        // A listed server that is down keeps it going.
        service.punch_answer["server_list"].append(parse_json(R"({"ip": "198.51.100.1", "port": 9})"));
    });
    const auto device = mapped_session();
    ASSERT_EVENTUALLY(!requests(outcome_url).empty());
    const Json::Value outcome = requests(outcome_url).at(0).body;
    ASSERT_EQ(outcome["result"], punchable ? "ok" : "fail");
    if (punchable) {
        EXPECT_THAT(GetParam().paired_by, testing::Contains(outcome["status"]["p2p"]["summary"]["type"].asString()));
    }

    auto link = open();
    EXPECT_TRUE(link.carries(MiB));
    EXPECT_THAT(device->kinds(link.application.local_port()), ElementsAre(punchable ? 0 : 1));
}

// A probe of the device may slip in just behind the syn that opened the way; the path then pairs by that.
const nat_case nat_cases[] = {
    {"both_keep_ports", nat::keeps_ports, nat::keeps_ports, {"stun_candidate", "fd0_null_addr"}},
    {"device_random", nat::keeps_ports, nat::random_ports, {"batch_port_addr", "fd0_null_addr"}},
    {"client_random", nat::random_ports, nat::keeps_ports, {"batch_fd_addr", "fdx_null_addr", "stun_candidate"}},
    {"both_random", nat::random_ports, nat::random_ports, {}},
    {"udp_blocked", nat::blocks_udp, nat::keeps_ports, {}},
};

INSTANTIATE_TEST_SUITE_P(, real_nats, testing::ValuesIn(nat_cases), testing::PrintToStringParamName());

}  // namespace
}  // namespace e2e
