#pragma once

#include "e2e/library_test.h"

namespace e2e {

/// One way from the application to a device.
struct path {
    std::string name;
    /// The `first_kind` of the status record.
    int kind = 0;
    /// Adds a device that offers the test's `device_service` over this path alone, and gives a session for it that is
    /// online and not yet mapped. The library is running.
    std::function<std::unique_ptr<session>(library_test&)> connect;
};

std::vector<path> all_paths();

/// Loses, reorders, duplicates and delays datagrams; the seed is GoogleTest's, and is printed.
testbed::impairment bad_link();

inline void PrintTo(const path& printed, std::ostream* out) {
    *out << printed.name;
}

}  // namespace e2e
