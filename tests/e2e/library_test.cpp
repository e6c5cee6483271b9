#include "e2e/library_test.h"

#include <fmt/format.h>

#include <atomic>

namespace e2e {
namespace {

void require(int result, const char* call) {
    if (result != 0) throw std::runtime_error(fmt::format("{} gave {}", call, kx_p2p_agent_error_code_message(result)));
}

void print_tail(const std::string& log) {
    constexpr std::size_t shown = 24 * KiB;
    std::cout << log.substr(log.size() - std::min(log.size(), shown));
}

}  // namespace

std::future<int> waiting_call(const std::function<int()>& call) {
    auto refused = in_background(call);
    auto waiting = in_background(call);
    EXPECT_TRUE(testbed::wait_until([&] { return has_returned(refused) || has_returned(waiting); }));
    if (!has_returned(refused)) std::swap(refused, waiting);
    EXPECT_EQ(refused.get(), kx_p2p_fail);
    return waiting;
}

testing::AssertionResult connection::carries(std::size_t size) {
    static std::atomic<std::uint64_t> seed = 1000;
    const std::string up = noise(size, ++seed);
    const std::string down = noise(size, ++seed);
    auto sending_up = in_background([&] { return application.send(up); });
    auto sending_down = in_background([&] { return service.send(down); });
    auto arrived_up = in_background([&] { return service.receive(size); });
    // How much its sender could hand over tells a path that stopped from one that was given no more.
    if (auto result = same_bytes(application.receive(size), down); !result) {
        return result << " toward the application, of " << sending_down.get() << " that the service could send";
    }
    if (auto result = same_bytes(arrived_up.get(), up); !result) {
        return result << " toward the device, of " << sending_up.get() << " that the application could send";
    }
    return testing::AssertionSuccess();
}

library_test::library_test(testbed::site servers)
    : bed(std::move(servers)), service(bed.add<v1::service>(bed)), earlier(bed.add<v0::service>(bed)) {}

void library_test::SetUp() {
    static bool process_used = false;
    ASSERT_FALSE(std::exchange(process_used, true)) << "Each test needs a process of its own: use ctest, or a filter.";
}

void library_test::TearDown() {
    EXPECT_EQ(kx_p2p_agent_uninit(nullptr), 0);
    EXPECT_THAT(ON_BED(service.seen.complaints), testing::IsEmpty());
    EXPECT_THAT(ON_BED(earlier.seen.complaints), testing::IsEmpty());
    if (!HasFailure()) return;
    print_tail(files.read("p2p_v0.log"));
    print_tail(files.read("p2p_v1.log"));
}

void library_test::init(const std::string& more_keys, kx_p2p_status_callback on_status, void* user) {
    const std::string json =
        fmt::format(R"({{"kx iot router": "{}", "log_name": "{}"{}}})", v1::router, log_name, more_keys);
    const kx_p2p_agent_init_param param{json.c_str(), on_status, user, {}};
    require(kx_p2p_agent_init_v1(&param), "init");
}

v1::device& library_test::add_device(v1::device_options options) {
    if (options.id.empty()) options.id = device_id;
    if (options.service.port() == 0) options.service = device_service.endpoint();
    return *ON_BED(&service.add_device(options));
}

std::unique_ptr<session> library_test::connected_session(const std::string& id) {
    auto connected = std::make_unique<session>(id);
    require(connected->connect(), "start_connect");
    return connected;
}

std::unique_ptr<session> library_test::mapped_session(const std::string& more_init_keys) {
    init(more_init_keys);
    auto mapped = connected_session();
    require(mapped->map(), "start_port_mapping");
    return mapped;
}

v0::device& library_test::add_earlier_device(v0::device_options options) {
    if (options.id.empty()) options.id = earlier_id;
    if (options.service.port() == 0) options.service = device_service.endpoint();
    return *ON_BED(&earlier.add_device(options));
}

std::unique_ptr<session> library_test::connected_earlier_session(const std::string& id) {
    auto connected = std::make_unique<session>(earlier_generation, id);
    require(connected->connect(), "start_connect");
    return connected;
}

std::unique_ptr<session> library_test::mapped_earlier_session() {
    init();
    auto mapped = connected_earlier_session();
    require(mapped->map(), "start_port_mapping");
    return mapped;
}

connection library_test::open(const std::string& header, std::uint16_t port) {
    auto application = tcp_socket::connect(port);
    const std::string greeting = fmt::format("<{}>", application.local_port());
    application.send(header + greeting);
    auto accepted = device_service.accept();
    EXPECT_EQ(accepted.receive(greeting.size()), greeting);
    return {std::move(application), std::move(accepted)};
}

void library_test::set_presence(const std::string& id, v1::presence state, char region) {
    ON_BED(service.signalling.set_presence(id, state, region));
}

std::string library_test::log_after_uninit() {
    require(kx_p2p_agent_uninit(nullptr), "uninit");
    return files.read("p2p_v1.log");
}

std::string first_header(const std::string& text) {
    return "KXP2PMSG" + little_endian(text.size() + 1, 4) + text + '\0';
}

std::vector<std::string> report_records(const std::string& json) {
    std::vector<std::string> lines;
    for (const Json::Value& record : parse_json(json)) {
        std::string& line = lines.emplace_back(record["state"].asString());
        for (const std::string& key : record.getMemberNames()) {
            if (key.ends_with("_ip")) {
                line += fmt::format(" {}={}", key, record[key].asString());
            } else if (key.ends_with("_time")) {
                EXPECT_TRUE(record[key].isUInt()) << record;
                // An address leaves out a time of 0, so only the events' times are certain to be there.
                if (record.isMember("this")) line += " " + key;
            } else if (key != "state") {
                EXPECT_EQ(key, "this");
                EXPECT_THAT(record[key].asString(), testing::MatchesRegex("0x[0-9a-f]+"));
            }
        }
    }
    return lines;
}

std::string keys_of(const Json::Value& object) {
    return fmt::format("{}", fmt::join(object.getMemberNames(), " "));
}

}  // namespace e2e
