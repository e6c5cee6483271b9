#include "api/sessions.h"

#include <optional>
#include <string>

#include "api/runtime.h"
#include "api/session_slots.h"
#include "common/global_config.h"
#include "common/immortal.h"
#include "common/json.h"
#include "common/log.h"
#include "v0/session/p2p_session_wrapper.h"
#include "v1/session/session_p2p.h"

namespace kx::api {
namespace {

using kx_p2p_v1::session_p2p;
using kx_p2p_v1::session_version;

session_slots& slots() {
    static immortal<session_slots> only;
    return *only;
}

kx_p2p_v1::global_config& config() {
    return kx_p2p_v1::global_config::instance();
}

struct device_request {
    Json::Value settings;
    std::string did;
    kx_p2p_v1::generation_choice generation;

    void record_generation() const {
        if (generation.alternating) config().set_last_version(did, generation.is_v1);
    }
};

std::optional<device_request> read_device_request(const char* name, const char* json) {
    const Json::Value settings = parse_json(json != nullptr ? json : "", application_text).value_or(Json::Value());
    json_reader reader(settings);
    const std::string did = reader.text("id");
    if (reader.ok() && reader.has("id")) return device_request{settings, did, config().choose_version(did)};
    KX_LOG_ERROR("===<{}>, parse_json_failed", name);
    return std::nullopt;
}

/// A session that the shutdown has stopped: a stop finds nothing left to do, and anything else comes too late.
int stopped_by_shutdown(operation what) {
    const bool stops = what == operation::stop_connect || what == operation::stop_port_mapping;
    return stops ? kx_p2p_success : kx_p2p_app_stopped;
}

int not_found(const char* name, kx_p2p_session_handle handle) {
    KX_LOG_ERROR("===<{}>, sess_not_found, sess:{}", name, handle);
    return kx_p2p_session_not_found;
}

// The current generation.

kx_p2p_session_handle create_v1_session(const device_request& request, const kx_p2p_agent_session_param& param) {
    const auto session = std::make_shared<session_p2p>(kx_p2p_v1::io_pool::instance(), request.did, &param);
    if (session->init(request.settings) != 0) return 0;
    const kx_p2p_session_handle handle = slots().add(session);
    if (is_running()) return handle;
    // An uninit began meanwhile and may have looked through the slots already.
    slots().remove(handle);
    session->uninit();
    return 0;
}

int destroy_v1_session(kx_p2p_session_handle handle) {
    if (const auto session = slots().remove(handle)) return session->uninit();
    return is_running() ? kx_p2p_session_err : kx_p2p_success;
}

int call_v1_session(kx_p2p_session_handle handle, const session_call& call) {
    const auto session = slots().find(handle);
    if (!session) return is_running() ? kx_p2p_session_err : stopped_by_shutdown(call.what);
    switch (call.what) {
    case operation::start_connect: return session->start_connect();
    case operation::stop_connect: return session->stop_connect();
    case operation::start_port_mapping: return session->start_port_mapping(call.json);
    case operation::stop_port_mapping: return session->stop_port_mapping();
    case operation::status: return refused_on_worker(call.name) ? kx_p2p_fail : session->status(call.info);
    }
    return kx_p2p_fail;
}

int check_device_online_v1(const std::string& did) {
    if (did.empty()) return kx_p2p_id_err;
    const auto session = std::make_shared<session_p2p>(kx_p2p_v1::io_pool::instance(), did, nullptr);
    if (const int refused = session->init(Json::objectValue); refused != 0) return refused;
    const int result = session->start_connect();
    session->uninit();
    return result;
}

// The earlier generation.

kx_p2p::p2p_session_wrapper& v0_sessions() {
    return kx_p2p::p2p_session_wrapper::instance();
}

int destroy_v0_session(kx_p2p_session_handle handle) {
    if (const auto session = v0_sessions().get_session(handle, true)) return session->uninit();
    return is_running() ? kx_p2p_session_not_found : kx_p2p_success;
}

int call_v0_session(kx_p2p_session_handle handle, const session_call& call) {
    const auto session = v0_sessions().get_session(handle, false);
    if (!session) return is_running() ? kx_p2p_session_not_found : stopped_by_shutdown(call.what);
    switch (call.what) {
    case operation::start_connect: return session->start_connect(call.json);
    case operation::stop_connect: return session->stop_connect();
    case operation::start_port_mapping: return session->start_port_mapping(call.json);
    case operation::stop_port_mapping: return session->stop_port_mapping();
    case operation::status: return session->status(call.info);
    }
    return kx_p2p_fail;
}

}  // namespace

bool refused_on_worker(const char* name) {
    if (worker::is_worker_thread()) KX_LOG_ERROR("===<{}>, called_from_a_callback", name);
    return worker::is_worker_thread();
}

kx_p2p_session_handle create_session(const kx_p2p_agent_session_param* param) {
    const call_scope scope;
    if (!scope.admitted()) return 0;

    // Without a record there is no device yet, which only the earlier generation can do without.
    const auto request =
        param != nullptr ? read_device_request("kx_p2p_agent_create_session", param->json) : device_request{};
    if (!request) return 0;
    const bool is_v1 = request->generation.is_v1;
    const kx_p2p_session_handle handle = is_v1 ? create_v1_session(*request, *param) : v0_sessions().create_session();
    if (handle == 0) return 0;
    config().set_session_version(handle, is_v1);
    request->record_generation();
    return handle;
}

int destroy_session(kx_p2p_session_handle handle) {
    const call_scope scope;
    const session_version version = config().get_p2p_session_version(handle);
    config().erase_session_version(handle);
    if (version == session_version::unknown) return not_found("kx_p2p_agent_destroy_session", handle);
    if (!scope.admitted()) return kx_p2p_success;
    return version == session_version::current ? destroy_v1_session(handle) : destroy_v0_session(handle);
}

int call_session(kx_p2p_session_handle handle, const session_call& call) {
    const call_scope scope;
    const session_version version = config().get_p2p_session_version(handle);
    if (version == session_version::unknown) return not_found(call.name, handle);
    if (!scope.admitted()) return stopped_by_shutdown(call.what);
    return version == session_version::current ? call_v1_session(handle, call) : call_v0_session(handle, call);
}

int check_device_online(const char* json) {
    const call_scope scope;
    if (!scope.admitted()) return kx_p2p_app_stopped;
    if (json == nullptr) return v0_sessions().check_device_online(nullptr);

    const auto request = read_device_request("kx_p2p_agent_check_device_online", json);
    if (!request) return kx_p2p_parse_json_err;
    const int result =
        request->generation.is_v1 ? check_device_online_v1(request->did) : v0_sessions().check_device_online(json);
    request->record_generation();
    return result;
}

void stop_all_sessions() {
    v0_sessions().uninit();
    for (const auto& session : slots().remove_all()) session->uninit();
}

}  // namespace kx::api
