/*
 * Builds the ways to a device that parameterised tests run over, each with the other kind of path
 * switched off. A way's `add` puts the device on the test's bed and returns two closures for
 * later: one breaks the path, the other makes the relay servers close hastily. `path::connect`
 * calls `add` first and then connects a session of the matching generation. The closures refer to
 * the test and its device, so they must not outlive them.
 */
#include "e2e/paths.h"

namespace e2e {
namespace {

constexpr testbed::impairment silence = {.loss = 1};

template <class Servers>
void close_hastily(Servers& servers) {
    for (auto& server : servers) server.closes_hastily = true;
}

// `options` may be a temporary, as in `all_paths`, so the lambda copies `relay` out of it.
far_path current(library_test& test, const v1::device_options& options) {
    v1::device& device = test.add_device(options);
    return {.cut =
                [&device, relayed = options.relay] {
                    if (relayed) {
                        device.tunnels().back()->abort();
                    } else {
                        // The whole UDP side goes silent, and with it every connection on a
                        // punched path, as `path::shared` says.
                        device.udp_side().impair(silence);
                    }
                },
            .close_relays_hastily = [&test] { close_hastily(test.service.relay_servers); }};
}

far_path earlier(library_test& test, const v0::device_options& options) {
    v0::device& device = test.add_earlier_device(options);
    return {.cut =
                [&test, &device, relayed = options.relay] {
                    // Each connection has a relay of its own, which the first server pairs.
                    if (relayed) {
                        test.earlier.relay_servers.front().clients().back()->abort();
                    } else {
                        device.impair(silence);
                    }
                },
            .close_relays_hastily = [&test] { close_hastily(test.earlier.relay_servers); }};
}

}  // namespace

far_path path::connect(library_test& test) const {
    far_path far = add(test);
    far.mapped = id == earlier_id ? test.connected_earlier_session() : test.connected_session();
    return far;
}

// GoogleTest can make test names of these names through `PrintTo`, so each must be unique and hold
// only letters, digits and underscores.
std::vector<path> all_paths() {
    return {
        {"current_relay", kx_p2p_kind_relay, device_id,
         [](library_test& test) { return current(test, {.punch = false}); }},
        {"current_punched", kx_p2p_kind_punched, device_id,
         [](library_test& test) { return current(test, {.relay = false}); }},
        {"current_punched_lossy", kx_p2p_kind_punched, device_id,
         [](library_test& test) { return current(test, {.relay = false, .link = bad_link()}); }},
        {"earlier_relay", kx_p2p_kind_relay, earlier_id,
         [](library_test& test) { return earlier(test, {.punch = false}); }},
        {"earlier_punched", kx_p2p_kind_punched, earlier_id,
         [](library_test& test) { return earlier(test, {.relay = false}); }},
        {"earlier_punched_lossy", kx_p2p_kind_punched, earlier_id,
         [](library_test& test) { return earlier(test, {.relay = false, .link = bad_link()}); }},
    };
}

testbed::impairment bad_link() {
    const auto seed = static_cast<std::uint32_t>(testing::UnitTest::GetInstance()->random_seed());
    std::cout << "The link's seed is --gtest_random_seed=" << seed << '\n';
    return {.loss = 0.01, .reordering = 0.01, .duplication = 0.01, .delay = 200us, .seed = seed};
}

}  // namespace e2e
