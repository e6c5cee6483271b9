#pragma once

#include <memory>

#include "bench/process.h"
#include "bench/traffic.h"
#include "e2e/session.h"
#include "scratch.h"

namespace bench {

enum class generation { current, earlier };

/// One way to a device of the test bed.
struct path {
    const char* name;
    const char* device_id;
    generation engine;
    int kind;

    bool punched() const { return kind == kx_p2p_kind_punched; }
};

/// What the datagrams meet, in each direction.
struct link {
    std::chrono::milliseconds delay{0};
    double loss = 0;
};

/// The library in this process, the test bed in another, and the device's service back in this one.
class rig {
public:
    /// Starts the test bed and leaves the library alone.
    explicit rig(const path& route, const link& between = {});
    ~rig();

    /// Maps one more session. The first call initialises the library.
    void add_session();
    /// A connection through the latest session.
    connection open();

private:
    std::uint16_t latest_port() const;

    path route_;
    scratch_directory files_;
    e2e::tcp_server service_;
    program bed_;
    std::vector<std::unique_ptr<e2e::session>> sessions_;
};

}  // namespace bench
