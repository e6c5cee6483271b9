#pragma once

#include "e2e/library_test.h"

namespace e2e {

/// A session for a device that offers the test's `device_service` over one path alone, online and not yet mapped, and
/// what the test bed can do to that path. The functions run on the bed's thread.
struct far_path {
    std::unique_ptr<session> mapped;
    /// Fails the path of the newest connection mid-transfer: its relay server resets it, or the device falls silent.
    std::function<void()> cut;
    /// The relay servers let a connection go as soon as they have written its last bytes.
    std::function<void()> close_relays_hastily;
};

/// One way from the application to a device.
struct path {
    std::string name;
    /// The `first_kind` of the status record.
    int kind = 0;
    /// The device's id.
    std::string id;
    /// Adds the device and tells what the bed can do to its path; `mapped` stays empty.
    std::function<far_path(library_test&)> add;

    /// Adds the device and connects a session to it. The library is running.
    far_path connect(library_test& test) const;

    /// Whether the connections share the path, so that they fail together.
    bool shared() const { return kind == kx_p2p_kind_punched; }
};

std::vector<path> all_paths();

/// Loses, reorders, duplicates and delays datagrams; the seed is GoogleTest's, and is printed.
testbed::impairment bad_link();

inline void PrintTo(const path& printed, std::ostream* out) {
    *out << printed.name;
}

}  // namespace e2e
