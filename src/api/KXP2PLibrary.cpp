// The nineteen exports. Each runs inside guarded(), which no exception passes.
#include "KXP2PLibrary.h"

#include <cstddef>
#include <exception>
#include <new>

#include "api/runtime.h"
#include "api/sessions.h"
#include "common/error_code.h"
#include "common/global_config.h"
#include "common/json.h"
#include "common/log.h"
#include "platform/platform.h"
#include "v1/signalling/session_iot_mng.h"

// Applications that were compiled long ago rely on these layouts.
static_assert(sizeof(kx_p2p_agent_init_param) == 280);
static_assert(offsetof(kx_p2p_agent_init_param, status_callback) == 8);
static_assert(offsetof(kx_p2p_agent_init_param, user) == 16);

static_assert(sizeof(kx_p2p_agent_session_param) == 288);
static_assert(offsetof(kx_p2p_agent_session_param, tag) == 8);
static_assert(offsetof(kx_p2p_agent_session_param, event_callback) == 16);
static_assert(offsetof(kx_p2p_agent_session_param, user) == 24);

static_assert(sizeof(kx_p2p_agent_event) == 304);
static_assert(offsetof(kx_p2p_agent_event, tag) == 8);
static_assert(offsetof(kx_p2p_agent_event, user) == 16);
static_assert(offsetof(kx_p2p_agent_event, kind) == 24);
static_assert(offsetof(kx_p2p_agent_event, port) == 40);
static_assert(offsetof(kx_p2p_agent_event, regions) == 48);
static_assert(offsetof(kx_p2p_agent_event, current_region) == 56);
static_assert(offsetof(kx_p2p_agent_event, text) == 64);

static_assert(sizeof(kx_p2p_agent_status_info) == 564);
static_assert(offsetof(kx_p2p_agent_status_info, first_kind) == 4);
static_assert(offsetof(kx_p2p_agent_status_info, device_protocols) == 8);
static_assert(offsetof(kx_p2p_agent_status_info, chosen_protocol) == 12);
static_assert(offsetof(kx_p2p_agent_status_info, app_protocol) == 16);
static_assert(offsetof(kx_p2p_agent_status_info, regions) == 20);
static_assert(offsetof(kx_p2p_agent_status_info, current_region) == 276);

namespace {

namespace api = kx::api;
using api::operation;

template <class Body>
int guarded(const char* name, Body body) noexcept {
    // Called from the clean-up of another DLL at exit, when no worker is left to answer or to release a lock.
    if (kx::platform::other_threads_killed()) return kx_p2p_app_stopped;
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return kx_p2p_alloc_error;
    } catch (const std::exception& error) {
        KX_LOG_ERROR("===<{}>, exception:{}", name, error.what());
    } catch (...) {
        KX_LOG_ERROR("===<{}>, exception:unknown", name);
    }
    return kx_p2p_fail;
}

/// For an export that waits for a worker, and so would wait for good on one.
template <class Body>
int blocking(const char* name, Body body) noexcept {
    return guarded(name, [&]() -> int { return api::refused_on_worker(name) ? kx_p2p_fail : body(); });
}

int drop_signalling(const char* name) {
    guarded(name, [name] {
        if (const api::call_scope scope; scope.admitted()) kx_p2p_v1::session_iot_mng::instance().stop(name, true);
        return kx_p2p_success;
    });
    return kx_p2p_success;
}

int waiting_call(kx_p2p_session_handle handle, const api::session_call& call) {
    return blocking(call.name, [&] { return api::call_session(handle, call); });
}

int plain_call(kx_p2p_session_handle handle, const api::session_call& call) {
    return guarded(call.name, [&] { return api::call_session(handle, call); });
}

}  // namespace

int kx_p2p_agent_init(const char* json) {
    const kx_p2p_agent_init_param param{.json = json};
    return kx_p2p_agent_init_v1(&param);
}

int kx_p2p_agent_init_v1(const kx_p2p_agent_init_param* param) {
    return blocking(__func__,
                    [param] { return api::initialise(param != nullptr ? *param : kx_p2p_agent_init_param{}); });
}

int kx_p2p_agent_uninit(const char* json) {
    return blocking(__func__, [json]() -> int {
        if (api::refused_within_a_call("kx_p2p_agent_uninit")) return kx_p2p_fail;
        KX_LOG_INFO("<kx_p2p_agent_uninit> success");
        return json == nullptr || kx::parse_json_object(json, kx::application_text) ? api::shut_down()
                                                                                    : kx_p2p_parse_json_err;
    });
}

kx_p2p_session_handle kx_p2p_agent_create_session(const char* json) {
    const kx_p2p_agent_session_param param{.json = json};
    return kx_p2p_agent_create_session_v1(&param);
}

kx_p2p_session_handle kx_p2p_agent_create_session_v1(const kx_p2p_agent_session_param* param) {
    kx_p2p_session_handle handle = 0;
    blocking(__func__, [&] {
        handle = api::create_session(param);
        return kx_p2p_success;
    });
    return handle;
}

int kx_p2p_agent_destroy_session(kx_p2p_session_handle handle) {
    return blocking(__func__, [handle] { return api::destroy_session(handle); });
}

int kx_p2p_agent_start_connect(kx_p2p_session_handle handle, const char* json) {
    return waiting_call(handle, {__func__, operation::start_connect, json});
}

int kx_p2p_agent_stop_connect(kx_p2p_session_handle handle, const char* json) {
    return plain_call(handle, {__func__, operation::stop_connect, json});
}

int kx_p2p_agent_start_port_mapping(kx_p2p_session_handle handle, const char* json) {
    return waiting_call(handle, {__func__, operation::start_port_mapping, json});
}

int kx_p2p_agent_stop_port_mapping(kx_p2p_session_handle handle, const char* json) {
    return plain_call(handle, {__func__, operation::stop_port_mapping, json});
}

int kx_p2p_agent_status(kx_p2p_session_handle handle, kx_p2p_agent_status_info* info) {
    return plain_call(handle, {.name = __func__, .what = operation::status, .info = info});
}

int kx_p2p_agent_check_device_online(const char* json) {
    return blocking(__func__, [json] { return api::check_device_online(json); });
}

int kx_p2p_agent_enter_background() {
    return drop_signalling(__func__);
}

int kx_p2p_agent_network_status_changed() {
    return drop_signalling(__func__);
}

const char* kx_p2p_agent_error_code_message(int code) {
    return kx::error_text(code);
}

int kx_p2p_agent_set_log_level(const char* json) {
    return guarded(__func__, [json] {
        if (json == nullptr) return kx_p2p_success;
        const Json::Value request = kx::parse_json(json, kx::application_text).value_or(Json::Value());
        kx::json_reader reader(request);
        kx_p2p::net_log::instance().set_level(reader.text("level"));
        return reader.ok() ? kx_p2p_success : kx_p2p_parse_json_err;
    });
}

void kx_p2p_enable_console_log(bool enable) {
    guarded(__func__, [enable] {
        kx::platform::attach_debug_output(enable);
        kx_p2p::net_log::instance().enable_console(enable);
        kx_p2p_v1::log::instance().enable_console(enable);
        return kx_p2p_success;
    });
}

void kx_p2p_register_id(const char* json) {
    guarded(__func__, [json] {
        // Before init the ids are kept for later. After uninit the callback's `user` may be gone, and the states that
        // it would hear are stale.
        if (const api::call_scope scope; scope.admitted() || !api::has_ended()) {
            kx_p2p_v1::session_iot_mng::instance().register_id(json);
        }
        return kx_p2p_success;
    });
}

int kx_p2p_set_operator_plmn(const char* text) {
    return guarded(__func__, [text] {
        kx_p2p_v1::global_config::instance().set_operator_plmn(text != nullptr ? text : "");
        return kx_p2p_success;
    });
}
