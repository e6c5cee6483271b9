// Every field of every answer of the earlier generation's service at the edges of its range: 0, all bits set, an empty
// list, 10,000 entries and a text of 1 MiB. The mapping carries bytes on some path, or the session fails in bounded
// time, and meanwhile the library sends few datagrams and requests and keeps its sockets and memory.
//
// The rows by message:
// - configuration: `start_punch_time`, `connection`; the server's hello: `expect_sid`;
// - online lists: `online`, `offline`, `no_iotid`;
// - punch answer: `candidate` (its endpoints, their `ip`, `port`), `uuid`, `value_3`, `fast_syn`, `stun` (its hosts,
//   their `ip` and `port`, and `resend_delay`), `mtu`, `token`; `heartbeat_interval` has rows of its own among the
//   hostile answers, `mtu` at 0 and below among the punching tests, and `report_log` is a flag that those set both
//   ways;
// - candidate answer: `candidate` (many answers, many endpoints), `uuid`;
// - relay answer: `server_list` (empty, long, and its `ip`, `port`, `delay`), `token`, `value_3`; `report_log` is set
//   both ways by the relay tests;
// - route list: "id" and its members.
#include <thread>

#include "e2e/library_test.h"
#include "e2e/process.h"

namespace e2e {
namespace {

namespace topics = v0::topics;
using v0::field;

constexpr std::uint64_t all_bits = 0xffff'ffff;
constexpr std::size_t many = 10'000;
const std::string mebibyte_text(MiB, 'x');

/// A port on which nothing listens, the n-th of a range.
std::uint16_t unused_port(std::size_t n) {
    return static_cast<std::uint16_t>(20'000 + n % 10'000);
}

std::string endpoint_fields(const std::string& ip, std::uint64_t port) {
    return field(1, ip) + field(2, port);
}

/// The endpoints of a candidate, or the hosts of a punch server list.
std::string listed(const std::vector<std::string>& endpoints) {
    std::string list;
    for (const std::string& endpoint : endpoints) list += field(1, endpoint);
    return list;
}

/// `count` addresses where nobody answers.
std::vector<std::string> silent_endpoints(std::size_t count) {
    std::vector<std::string> endpoints;
    for (std::size_t i = 0; i < count; ++i) endpoints.push_back(endpoint_fields("127.0.0.1", unused_port(i)));
    return endpoints;
}

namespace punch_rep {
enum { candidate = 1, uuid = 2, value_3 = 3, fast_syn = 5, stun = 6, mtu = 8, token = 9 };
}
namespace turn_info {
enum { servers = 1, token = 2, value_3 = 3 };
}

class earlier_answer_field;

/// The session connects but does not map, or its mapping finds no path.
enum class outcome { carried, not_connected, not_mapped };

struct field_row {
    const char* name;
    /// Before init.
    std::function<void(earlier_answer_field&)> arrange;
    outcome expected = outcome::carried;
    /// Once the mapping carries bytes.
    std::function<void(earlier_answer_field&)> check = {};
    /// While the mapping waits.
    std::function<void(earlier_answer_field&)> while_mapping = {};
};

void PrintTo(const field_row& row, std::ostream* out) {
    *out << row.name;
}

/// What the library has made so far.
struct footprint {
    std::size_t requests = 0;
    std::ptrdiff_t sockets = 0;
    std::size_t heap = 0;
    std::uint64_t datagrams = 0;
};

class earlier_answer_field : public library_test, public testing::WithParamInterface<field_row> {
public:
    /// Answers punch requests as the service does, with `extra` after the answer's fields, which replaces its numbers
    /// and texts and adds to its lists, and then the candidate answers `candidates`.
    void extend_punch_answer(std::string extra, std::vector<std::string> candidates = {}) {
        ON_BED(earlier.signalling.route(
            topics::punch, [this, extra, candidates](const v0::request& call, const auto& reply) {
                earlier.answer_punch_request(call, [&](const v0::topic& kind, const std::string& body) {
                    reply(kind, kind == topics::punch ? body + extra : body);
                });
                for (const std::string& candidate : candidates) reply(topics::candidates, candidate);
            }));
    }

    /// Answers relay requests as the service does, with `before` ahead of the answer's fields and `after` behind them.
    void extend_relay_answer(std::string after, std::string before = "") {
        ON_BED(
            earlier.signalling.route(topics::relay, [this, before, after](const v0::request& call, const auto& reply) {
                earlier.answer_relay_request(
                    call, [&](const v0::topic& kind, const std::string& body) { reply(kind, before + body + after); });
            }));
    }

    void answer_configuration(const std::string& body) {
        ON_BED(earlier.signalling.route(
            topics::config, [body](const v0::request&, const auto& reply) { reply(topics::config, body); }));
    }

    void answer_online_lists(const std::string& body) {
        ON_BED(earlier.signalling.route(
            topics::online_list, [body](const v0::request&, const auto& reply) { reply(topics::online_list, body); }));
    }

    void publish_route_list(const std::string& text) {
        ON_BED(bed.web().answer(v0::service::route_list_url('a'), {200, text}));
    }

    /// Ports that count what they hear and never answer, followed by silent addresses up to 10,000.
    std::vector<std::string> counting_ports(std::size_t count) {
        std::vector<std::string> endpoints;
        for (std::size_t i = 0; i < count; ++i) {
            auto& port =
                bed.add<testbed::udp_port>(bed.io(), testbed::site{}, std::uint16_t{0}, [this, i](auto, const auto&) {
                    ++datagrams_heard_;
                    ports_heard_.insert(i);
                });
            endpoints.push_back(endpoint_fields(port.endpoint().address().to_string(), port.endpoint().port()));
        }
        const auto silent = silent_endpoints(many - count);
        endpoints.insert(endpoints.end(), silent.begin(), silent.end());
        return endpoints;
    }

    /// A device that gets no datagram until let through, and has no relay.
    void add_device_behind_a_wall() { wall_ = &add_earlier_device({.relay = false, .link = {.loss = 1}}); }
    void let_the_device_through() { ON_BED(wall_->impair({})); }

    std::size_t ports_heard() { return ON_BED(ports_heard_.size()); }
    std::size_t datagrams_heard() { return ON_BED(datagrams_heard_); }

    /// Probes or announcements reach `most` of the counting ports, and no more.
    void expect_heard_at_most(std::size_t most) {
        ASSERT_TRUE(bed.wait_until([&] { return ports_heard() >= most; })) << ports_heard();
        EXPECT_FALSE(bed.wait_until([&] { return ports_heard() > most; }, 1s)) << ports_heard();
    }

private:
    v0::device* wall_ = nullptr;
    std::set<std::size_t> ports_heard_;
    std::size_t datagrams_heard_ = 0;

public:
    footprint measure() {
        std::size_t made = 0;
        for (const v0::topic& kind : {topics::punch, topics::relay, topics::online_list}) made += requests(kind).size();
        return {made, count_sockets(), heap_in_use(), datagrams_sent()};
    }
};

/// The longest that a mapping may take here: the longest wait that a service can ask for, and some to spare.
constexpr auto longest_mapping = 90s;
constexpr auto watched = 3s;

TEST_P(earlier_answer_field, leaves_the_mapping_working_and_the_library_quiet) {
    const field_row& row = GetParam();
    row.arrange(*this);
    init();
    const footprint at_start = measure();
    session device(earlier_generation, earlier_id);
    const auto asked = clock::now();
    const int connected = device.connect(R"(, "timeout": 5000)");
    if (row.expected == outcome::not_connected) {
        EXPECT_NE(connected, 0);
        EXPECT_LT(clock::now() - asked, 15s);
        EXPECT_LE(measure().sockets, at_start.sockets + 2);
        return;
    }
    ASSERT_EQ(connected, 0);
    auto mapping = in_background([&] { return device.map(); });
    if (row.while_mapping) row.while_mapping(*this);
    if (row.expected == outcome::not_mapped) {
        // A mapping waits for as long as a path may still come.
        EXPECT_FALSE(has_returned(mapping, watched)) << mapping.get();
        EXPECT_LE(measure().requests - at_start.requests, 4u);
        device.destroy();
        return;
    }
    const bool returned = has_returned(mapping, longest_mapping);
    EXPECT_TRUE(returned) << "kx_p2p_agent_start_port_mapping has not returned";
    if (!returned) {
        device.destroy();
        return;
    }
    ASSERT_EQ(mapping.get(), 0);
    ASSERT_TRUE(open().carries(KiB));

    const footprint before = measure();
    // Watched for a while, since what goes wrong here is what keeps going.
    std::this_thread::sleep_for(watched);
    const footprint after = measure();
    EXPECT_TRUE(open().carries(KiB));
    EXPECT_LE(after.requests - at_start.requests, 4u);
    // The bed's device and servers send from this process too, and a punched path probes 32 addresses at most.
    EXPECT_LE((after.datagrams - before.datagrams) / watched.count(), 1'000u) << "datagrams a second";
    EXPECT_LE(after.sockets, before.sockets + 2);
    EXPECT_LE(after.heap, at_start.heap + 64 * MiB);
    if (row.check) row.check(*this);
}

/// Every list begins with addresses that count what they hear; the library takes 32 at most from the answers of an
/// attempt. Until it has probed them, the device has neither relay nor punched path.
constexpr std::size_t counted = 40;

void expect_32_probed(earlier_answer_field& test) {
    test.expect_heard_at_most(32);
    test.let_the_device_through();
}

void expect_small_punch_messages(earlier_answer_field& test) {
    for (const v0::sent kind : {v0::sent::announcement, v0::sent::syn, v0::sent::heartbeat, v0::sent::stream_syn}) {
        for (const std::string& message : test.messages(kind)) EXPECT_LE(message.size(), 1500u);
    }
}

const field_row rows[] = {
    // The configuration.
    {"config_start_punch_time_0",
     [](earlier_answer_field& test) {
         test.add_earlier_device({.punch = false});
         test.answer_configuration(field(1, ""));
     }},
    {"config_start_punch_time_all_bits",
     [](earlier_answer_field& test) {
         test.add_earlier_device({.punch = false});
         test.answer_configuration(field(1, "") + field(2, all_bits));
     }},
    {"config_connection_1MiB",
     [](earlier_answer_field& test) {
         test.add_earlier_device();
         test.answer_configuration(field(1, field(1, mebibyte_text)));
     }},

    // The server's refusal of the route list's id, which no route list can then meet.
    {"hello_expect_sid_all_bits",
     [](earlier_answer_field& test) {
         test.add_earlier_device();
         test.bed.call([&] { test.earlier.signalling.expected_sid = static_cast<std::uint32_t>(all_bits); });
     },
     outcome::not_connected},

    // The online lists.
    {"online_list_empty",
     [](earlier_answer_field& test) {
         test.add_earlier_device();
         test.answer_online_lists("");
     },
     outcome::not_connected},
    {"online_list_10000_ids",
     [](earlier_answer_field& test) {
         test.add_earlier_device();
         std::string ids;
         for (std::size_t i = 0; i < many; ++i)
             ids += field(1 + static_cast<int>(i % 3), fmt::format("qda{:015}", i + 2));
         test.answer_online_lists(ids + field(1, earlier_id));
     }},
    {"online_list_id_1MiB",
     [](earlier_answer_field& test) {
         test.add_earlier_device();
         test.answer_online_lists(field(1, mebibyte_text) + field(2, mebibyte_text) + field(3, mebibyte_text) +
                                  field(1, earlier_id));
     }},

    // The punch answer.
    {"punch_candidate_10000_endpoints",
     [](earlier_answer_field& test) {
         test.add_device_behind_a_wall();
         test.extend_punch_answer(field(punch_rep::candidate, listed(test.counting_ports(counted))));
     },
     outcome::carried,
     {},
     expect_32_probed},
    {"punch_candidate_ip_1MiB",
     [](earlier_answer_field& test) {
         test.add_earlier_device();
         test.extend_punch_answer(field(punch_rep::candidate, field(1, endpoint_fields(mebibyte_text, 1))));
     }},
    {"punch_candidate_port_all_bits",
     [](earlier_answer_field& test) {
         test.add_earlier_device();
         test.extend_punch_answer(field(punch_rep::candidate, field(1, endpoint_fields("127.0.0.1", all_bits))));
     }},
    {"punch_uuid_1MiB",
     [](earlier_answer_field& test) {
         test.add_earlier_device();
         test.extend_punch_answer(field(punch_rep::uuid, mebibyte_text));
     }},
    {"punch_value_3_all_bits",
     [](earlier_answer_field& test) {
         test.add_earlier_device();
         test.extend_punch_answer(field(punch_rep::value_3, all_bits));
     }},
    {"punch_fast_syn_all_bits",
     [](earlier_answer_field& test) {
         test.add_earlier_device();
         test.extend_punch_answer(field(punch_rep::fast_syn, all_bits));
     }},
    {"punch_mtu_all_bits",
     [](earlier_answer_field& test) {
         test.add_earlier_device();
         test.extend_punch_answer(field(punch_rep::mtu, all_bits));
     }},
    // Sent in every message to the device or to a punch server, which stay below a datagram's usual size.
    {"punch_uuid_of_a_datagram",
     [](earlier_answer_field& test) {
         test.add_earlier_device();
         test.extend_punch_answer(field(punch_rep::uuid, std::string(60'000, 'u')));
     },
     outcome::carried, expect_small_punch_messages},
    {"punch_token_of_a_datagram",
     [](earlier_answer_field& test) {
         test.add_earlier_device();
         test.extend_punch_answer(field(punch_rep::token, std::string(60'000, 't')));
     },
     outcome::carried, expect_small_punch_messages},
    {"punch_token_1MiB",
     [](earlier_answer_field& test) {
         test.add_earlier_device();
         test.extend_punch_answer(field(punch_rep::token, mebibyte_text));
     }},
    {"punch_stun_hosts_empty",
     [](earlier_answer_field& test) {
         test.add_earlier_device({.address = v0::announced::in_answer});
         test.bed.call([&] { test.earlier.punch_answer.servers.clear(); });
     }},
    // The two punch servers of the bed come first.
    {"punch_stun_hosts_10000",
     [](earlier_answer_field& test) {
         test.add_device_behind_a_wall();
         test.extend_punch_answer(field(punch_rep::stun, listed(test.counting_ports(counted))));
     },
     outcome::carried,
     {},
     [](earlier_answer_field& test) {
         test.expect_heard_at_most(32 - 2);
         test.let_the_device_through();
     }},
    // Found at its own address, the device is paired while the punch servers are still being asked.
    {"punch_stun_hosts_10000_silent",
     [](earlier_answer_field& test) {
         test.add_earlier_device({.relay = false, .address = v0::announced::in_answer});
         test.bed.call([&] { test.earlier.punch_answer.servers.clear(); });
         test.extend_punch_answer(field(punch_rep::stun, listed(test.counting_ports(2))));
     },
     outcome::carried,
     [](earlier_answer_field& test) {
         const std::size_t heard = test.datagrams_heard();
         EXPECT_FALSE(test.bed.wait_until([&] { return test.datagrams_heard() > heard; }, 1s))
             << "announcements once paired";
     }},
    {"punch_stun_host_ip_1MiB",
     [](earlier_answer_field& test) {
         test.add_earlier_device();
         test.extend_punch_answer(field(punch_rep::stun, field(1, endpoint_fields(mebibyte_text, 1))));
     }},
    {"punch_stun_host_port_all_bits",
     [](earlier_answer_field& test) {
         test.add_earlier_device();
         test.extend_punch_answer(field(punch_rep::stun, field(1, endpoint_fields("127.0.0.1", all_bits))));
     }},
    {"punch_stun_resend_delays_empty",
     [](earlier_answer_field& test) {
         test.add_earlier_device();
         test.bed.call([&] { test.earlier.punch_answer.resend_delays.clear(); });
     }},
    {"punch_stun_resend_delays_10000_of_0",
     [](earlier_answer_field& test) {
         test.add_earlier_device();
         test.bed.call([&] { test.earlier.punch_answer.resend_delays.assign(many, 0); });
     }},
    {"punch_stun_resend_delay_all_bits",
     [](earlier_answer_field& test) {
         test.add_earlier_device();
         test.bed.call([&] { test.earlier.punch_answer.resend_delays = {static_cast<std::uint32_t>(all_bits)}; });
     }},

    // The candidate answers.
    {"candidate_answers_10000_with_an_endpoint_each",
     [](earlier_answer_field& test) {
         test.add_device_behind_a_wall();
         std::vector<std::string> answers;
         for (const std::string& endpoint : test.counting_ports(counted))
             answers.push_back(field(1, listed({endpoint})));
         test.extend_punch_answer("", answers);
     },
     outcome::carried,
     {},
     expect_32_probed},
    {"candidate_answer_10000_endpoints",
     [](earlier_answer_field& test) {
         test.add_device_behind_a_wall();
         test.extend_punch_answer("", {field(1, listed(test.counting_ports(counted)))});
     },
     outcome::carried,
     {},
     expect_32_probed},
    {"candidate_answer_uuid_1MiB",
     [](earlier_answer_field& test) {
         test.add_earlier_device();
         test.extend_punch_answer("", {field(1, listed(silent_endpoints(1))) + field(2, mebibyte_text)});
     }},

    // The relay answer.
    {"relay_server_list_empty",
     [](earlier_answer_field& test) {
         test.add_earlier_device();
         test.bed.call([&] { test.earlier.relay_answer.servers.clear(); });
     }},
    {"relay_server_list_10000",
     [](earlier_answer_field& test) {
         test.add_earlier_device({.punch = false});
         std::string servers;
         for (std::size_t i = 0; i < many; ++i) {
             servers += field(turn_info::servers, endpoint_fields("127.0.0.1", unused_port(i)));
         }
         test.extend_relay_answer(servers);
     }},
    // Names that resolve to an address already listed add no attempt, yet each costs a look-up: the sound server
    // after them is never looked up, and the device has no other path.
    {"relay_server_list_10000_names_then_a_sound_server",
     [](earlier_answer_field& test) {
         test.add_earlier_device({.punch = false});
         const v0::listed_server sound = test.bed.call([&] { return test.earlier.relay_answer.servers.front(); });
         std::string servers;
         for (std::size_t i = 0; i < many; ++i) {
             servers += field(turn_info::servers, endpoint_fields("localhost", unused_port(0)));
         }
         servers += field(turn_info::servers, endpoint_fields(sound.host, sound.port));
         test.extend_relay_answer("", servers);
         test.bed.call([&] { test.earlier.relay_answer.servers.clear(); });
     },
     outcome::not_mapped,
     {},
     [](earlier_answer_field& test) {
         EXPECT_FALSE(test.bed.wait_until([&] { return !test.messages(v0::sent::relay_pair).empty(); }, watched));
     }},
    // The first relay accepts and never pairs. Each connection asks for relays of its own, and its answer has no delay,
    // so that it does not wait as long as the mapping.
    {"relay_server_delay_all_bits",
     [](earlier_answer_field& test) {
         test.add_earlier_device({.punch = false});
         test.bed.call([&] {
             test.earlier.relay_servers[0].pairs = false;
             test.earlier.signalling.route(topics::relay, [&test](const v0::request& call, const auto& reply) {
                 const bool first = test.earlier.signalling.requests(topics::relay).size() == 1;
                 test.earlier.relay_answer.servers[0].delay = first ? static_cast<std::uint32_t>(all_bits) : 0;
                 test.earlier.answer_relay_request(call, reply);
             });
         });
     }},
    {"relay_server_delay_0",
     [](earlier_answer_field& test) {
         test.add_earlier_device({.punch = false});
         test.bed.call([&] { test.earlier.relay_servers[0].pairs = false; });
         test.bed.call([&] { test.earlier.relay_answer.servers[0].delay = 0; });
     }},
    {"relay_server_ip_1MiB",
     [](earlier_answer_field& test) {
         test.add_earlier_device({.punch = false});
         test.bed.call([&] {
             test.earlier.relay_answer.servers.insert(test.earlier.relay_answer.servers.begin(),
                                                      v0::listed_server{mebibyte_text, 1});
         });
     }},
    {"relay_server_port_all_bits",
     [](earlier_answer_field& test) {
         test.add_earlier_device({.punch = false});
         test.extend_relay_answer("", field(turn_info::servers, endpoint_fields("127.0.0.1", all_bits)));
     }},
    {"relay_token_1MiB",
     [](earlier_answer_field& test) {
         test.add_earlier_device();
         test.extend_relay_answer(field(turn_info::token, mebibyte_text));
     }},
    {"relay_value_3_all_bits",
     [](earlier_answer_field& test) {
         test.add_earlier_device({.punch = false});
         test.extend_relay_answer(field(turn_info::value_3, all_bits));
     }},

    // The route list.
    {"route_list_id_0",
     [](earlier_answer_field& test) {
         test.add_earlier_device();
         test.publish_route_list(R"({"id": 0, "qd": "iot.service.test"})");
     },
     outcome::not_connected},
    {"route_list_id_all_bits",
     [](earlier_answer_field& test) {
         test.add_earlier_device();
         test.publish_route_list(R"({"id": 4294967295, "qd": "iot.service.test"})");
     }},
    {"route_list_10000_members",
     [](earlier_answer_field& test) {
         test.add_earlier_device();
         Json::Value list;
         list["id"] = 5;
         list["qd"] = v0::service::signalling_host;
         for (std::size_t i = 0; i < many; ++i) list[fmt::format("member{}", i)] = mebibyte_text.substr(0, 100);
         test.publish_route_list(json_text(list));
     }},
    {"route_list_host_1MiB",
     [](earlier_answer_field& test) {
         test.add_earlier_device();
         test.publish_route_list(R"({"id": 5, "qd": "iot.service.test", "zz": ")" + mebibyte_text + R"("})");
     }},
};

INSTANTIATE_TEST_SUITE_P(, earlier_answer_field, testing::ValuesIn(rows), testing::PrintToStringParamName());

}  // namespace
}  // namespace e2e
