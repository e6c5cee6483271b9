/*
 * Joins the library, a test bed process and a local service into one route that can be measured.
 * The constructor starts only the test bed; the first add_session initialises the library, and
 * open connects through the newest session.
 */
#include "bench/rig.h"

#include <fmt/format.h>

namespace bench {
namespace {

void require(int result, const char* call) {
    if (result != 0) throw std::runtime_error(fmt::format("{} gave {}", call, kx_p2p_agent_error_code_message(result)));
}

std::unique_ptr<e2e::session> make_session(const path& route) {
    if (route.engine == generation::current) return std::make_unique<e2e::session>(route.device_id);
    return std::make_unique<e2e::session>(e2e::earlier_generation, route.device_id);
}

}  // namespace

rig::rig(const path& route, const link& between)
    : route_(route),
      bed_({KX_TESTBED_SERVER, "--service-port", fmt::to_string(service_.endpoint().port()), "--delay-ms",
            fmt::to_string(between.delay.count()), "--loss", fmt::to_string(between.loss), "--seed",
            fmt::to_string(getpid())}) {
    bed_.wait_for_output();
}

rig::~rig() {
    // The sessions go before the library is shut down, and both while the test bed and the service
    // still live, since members are destroyed after this body.
    sessions_.clear();
    kx_p2p_agent_uninit(nullptr);
}

void rig::add_session() {
    if (sessions_.empty()) {
        const std::string json =
            fmt::format(R"({{"kx iot router": "router.test", "log_name": "{}"}})", files_.path("p2p.log"));
        require(kx_p2p_agent_init(json.c_str()), "init");
    }
    // The session is stored first because latest_port counts it: the third one is mapped at
    // mapped_port + 3.
    const e2e::session& added = *sessions_.emplace_back(make_session(route_));
    require(added.connect(), "start_connect");
    require(added.map(latest_port()), "start_port_mapping");
    // Without this check a relayed session could fill the row of a punched path.
    if (added.status().first_kind != route_.kind) throw std::runtime_error("the session is on another path");
}

connection rig::open() {
    if (sessions_.empty()) add_session();
    return connection::open(latest_port(), service_);
}

std::uint16_t rig::latest_port() const {
    return static_cast<std::uint16_t>(e2e::mapped_port + sessions_.size());
}

}  // namespace bench
