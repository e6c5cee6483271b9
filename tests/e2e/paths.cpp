#include "e2e/paths.h"

namespace e2e {
namespace {

std::unique_ptr<session> current(library_test& test, const v1::device_options& options) {
    test.add_device(options);
    return test.connected_session();
}

std::unique_ptr<session> earlier(library_test& test, const v0::device_options& options) {
    test.add_earlier_device(options);
    return test.connected_earlier_session();
}

}  // namespace

std::vector<path> all_paths() {
    return {
        {"current_relay", kx_p2p_kind_relay, [](library_test& test) { return current(test, {.punch = false}); }},
        {"current_punched", kx_p2p_kind_punched, [](library_test& test) { return current(test, {.relay = false}); }},
        {"current_punched_lossy", kx_p2p_kind_punched,
         [](library_test& test) { return current(test, {.relay = false, .link = bad_link()}); }},
        {"earlier_relay", kx_p2p_kind_relay, [](library_test& test) { return earlier(test, {.punch = false}); }},
        {"earlier_punched", kx_p2p_kind_punched, [](library_test& test) { return earlier(test, {.relay = false}); }},
        {"earlier_punched_lossy", kx_p2p_kind_punched,
         [](library_test& test) { return earlier(test, {.relay = false, .link = bad_link()}); }},
    };
}

testbed::impairment bad_link() {
    const auto seed = static_cast<std::uint32_t>(testing::UnitTest::GetInstance()->random_seed());
    std::cout << "The link's seed is --gtest_random_seed=" << seed << '\n';
    return {.loss = 0.01, .reordering = 0.01, .duplication = 0.01, .delay = 200us, .seed = seed};
}

}  // namespace e2e
