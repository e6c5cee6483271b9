#pragma once

#include <gmock/gmock.h>

#include <future>

#include "e2e/session.h"
#include "e2e/sockets.h"
#include "scratch.h"
#include "testbed/v0/service.h"
#include "testbed/v1/service.h"

/// Waits until `condition`, which is evaluated on the bed's thread, holds.
#define ASSERT_EVENTUALLY(condition) ASSERT_TRUE(bed.wait_until([&] { return (condition); })) << #condition
/// The value of `expression`, evaluated on the bed's thread.
#define ON_BED(...) bed.call([&] { return __VA_ARGS__; })

namespace e2e {

namespace v0 = testbed::v0;
namespace v1 = testbed::v1;
using namespace std::string_literals;
using testbed::json_text;
using testbed::little_endian;
using testbed::parse_json;
using testbed::segment;

/// A current-generation device of the region "a".
inline const std::string device_id = "wva000000000000001";

/// An earlier-generation device of the region "a".
inline const std::string earlier_id = "qda000000000000001";

/// Its region has to be found; the bed's router lists "a", "c" and "m".
inline const std::string zero_id = "wv9000000000000001";

inline const std::string address_list_url = "p2pa.router.test/out";
inline const std::string region_list_url = "info.router.test/platform/regions.json";
inline const std::string wake_up_url = "router.test/usr/wake_up";
inline const std::string subscription_url = "/usr/sub_dev_state";
inline const std::string relay_url = "/iot/p2p/relay";
inline const std::string punch_url = "/iot/p2p/punch";

/// Runs `job` on a thread of its own.
template <class Job>
auto in_background(Job job) {
    return std::async(std::launch::async, std::move(job));
}

/// Whether a call in the background has returned by now, or does within `patience`.
inline bool has_returned(const std::future<int>& call, clock::duration patience = 0s) {
    return call.wait_for(patience) == std::future_status::ready;
}

/// Makes `call` twice at once. A session refuses one of two such calls with -1, which shows that the other is waiting;
/// that one is returned.
std::future<int> waiting_call(const std::function<int()>& call);

/// Both ends of a connection through the mapped port.
struct connection {
    tcp_socket application;
    tcp_socket service;

    /// Sends `size` bytes in both directions at once and compares what arrives.
    testing::AssertionResult carries(std::size_t size);
};

/// The library and the test bed. The library starts once in a process, so each test needs a process of its own.
class library_test : public testing::Test {
public:
    explicit library_test(testbed::site servers = {});

    /// Starts the library. `more_keys` continues its configuration, as in `, "only_relay_mode": true`.
    void init(const std::string& more_keys = "", kx_p2p_status_callback on_status = nullptr, void* user = nullptr);

    /// The id is `device_id` and the service is `device_service`, unless `options` name others.
    v1::device& add_device(v1::device_options options = {});
    /// A session whose device is online.
    std::unique_ptr<session> connected_session(const std::string& id = device_id);
    /// Starts the library and maps `mapped_port` to `device_id`.
    std::unique_ptr<session> mapped_session(const std::string& more_init_keys = "");

    /// The same for the earlier generation and `earlier_id`.
    v0::device& add_earlier_device(v0::device_options options = {});
    std::unique_ptr<session> connected_earlier_session(const std::string& id = earlier_id);
    std::unique_ptr<session> mapped_earlier_session();

    /// Connects to the mapped port and returns once the connection has reached `device_service`. `header` goes first
    /// and must not arrive.
    connection open(const std::string& header = "", std::uint16_t port = mapped_port);

    void set_presence(const std::string& id, v1::presence state, char region = 0);
    /// The signalling requests so far for `url`.
    std::vector<v1::request> requests(const std::string& url) { return ON_BED(service.signalling.requests(url)); }
    /// The first tunnel messages of one type that came from the library, envelope included.
    std::vector<std::string> messages(v1::type kind) { return ON_BED(service.seen.messages(kind)); }

    void set_presence(const std::string& id, v0::presence state) { ON_BED(earlier.signalling.set_presence(id, state)); }
    std::vector<v0::request> requests(const v0::topic& kind) { return ON_BED(earlier.signalling.requests(kind)); }
    std::vector<std::string> messages(v0::sent kind) { return ON_BED(earlier.seen.messages(kind)); }

    /// The log of the current generation is complete only after uninit.
    std::string log_after_uninit();

    scratch_directory files;
    /// The "log_name" that init() passes.
    std::string log_name = files.path("p2p.log");
    tcp_server device_service;
    testbed::bed bed;
    v1::service& service;
    v0::service& earlier;

protected:
    void SetUp() override;
    void TearDown() override;
};

/// The header by which a connection describes itself, for example as "[stream]".
std::string first_header(const std::string& text);

/// One line for each record of an earlier-generation report: its state, its address if any, and its other keys.
std::vector<std::string> report_records(const std::string& json);

/// The names of the members of a JSON object, joined by blanks.
std::string keys_of(const Json::Value& object);

}  // namespace e2e
