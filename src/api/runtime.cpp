#include "api/runtime.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <mutex>

#include <openssl/ssl.h>

#include "api/init_config.h"
#include "api/sessions.h"
#include "common/error_code.h"
#include "common/global_config.h"
#include "common/immortal.h"
#include "common/log.h"
#include "common/ssl_context_manager.h"
#include "common/worker.h"
#include "platform/platform.h"
#include "v0/session/p2p_session_wrapper.h"
#include "v1/common/domain_search.h"
#include "v1/signalling/caches.h"
#include "v1/signalling/session_iot_mng.h"

namespace kx::api {
namespace {

namespace v0 = kx_p2p;
namespace v1 = kx_p2p_v1;

constexpr const char* version_text = "2026-01-28 14:33:00 2.2.1";

enum class phase { fresh, running, ended };

struct runtime_state {
    /// Held through a whole init or uninit.
    std::mutex transition;

    std::mutex mutex;
    std::condition_variable calls_ended;
    phase now = phase::fresh;
    int calls = 0;
    /// While an init or an uninit is in one of its steps.
    bool in_step = false;
    std::condition_variable step_ended;
    /// Set once by the exit handler, after which no step begins.
    bool exiting = false;

    /// Returns the phase before.
    phase enter(phase from, phase to) {
        const std::lock_guard lock(mutex);
        return now == from ? std::exchange(now, to) : now;
    }
};

runtime_state& state() {
    static immortal<runtime_state> only;
    return *only;
}

thread_local int calls_on_this_thread = 0;

void release_loggers() {
    v0::net_log::instance().release();
    v1::log::instance().release();
}

/// Runs the steps of an init or an uninit in order until the process begins to exit. Returns whether all of them ran.
bool run_steps(std::initializer_list<std::function<void()>> steps) {
    struct step_scope {
        step_scope() { state().in_step = true; }
        ~step_scope() {
            const std::lock_guard lock(state().mutex);
            state().in_step = false;
            state().step_ended.notify_all();
        }
    };
    for (const auto& each : steps) {
        std::unique_lock lock(state().mutex);
        if (state().exiting) return false;
        const step_scope in_step;
        lock.unlock();
        each();
    }
    return true;
}

/// The process exits, possibly while another thread is in init or uninit. No thread of ours may be left running when
/// OpenSSL and the static objects clean up after themselves, so the ones that are still alive are parked once the step
/// under way has ended.
void park_threads() {
    constexpr std::chrono::milliseconds patience{500};
    {
        std::unique_lock lock(state().mutex);
        state().exiting = true;
        state().now = phase::ended;
        // Unless it waits for something that the exit has stopped, such as a callback that called exit().
        state().step_ended.wait_for(lock, patience, [] { return !state().in_step; });
    }
    v0::io_service_pool::instance().abandon(patience);
    v1::io_pool::abandon(patience);
    release_loggers();
}

void publish(const init_config& config) {
    auto& shared = v1::global_config::instance();
    shared.max_fd_number = config.max_fd_number;
    shared.relay_mode_timeout_seconds = config.relay_mode_timeout_seconds;
    shared.only_relay_mode = config.only_relay_mode;
    shared.cache_directory = config.cache_directory;
    shared.log_file_number = config.log_file_number;
}

bool start_earlier_generation(const init_config& config) {
    return run_steps({
        [&] { v0::net_log::instance().start(config.earlier_log_file); },
        [] { v0::io_service_pool::instance().start(); },
        [] { v0::p2p_session_wrapper::instance().init(); },
    });
}

bool start_current_generation(const init_config& config, const kx_p2p_agent_init_param& param) {
    return run_steps({
        [&] {
            v1::log::instance().start(config.current_log_file, config.log_file_size_mb, config.log_file_number);
            v1::log::instance().set_level(config.log_level);
        },
        [] {
            v1::domain_search::instance().read_from_cache_file();
            v1::complex_stun_cache::instance().read_from_cache_file();
            v1::regions_cache::instance().read_from_cache_file();
        },
        v1::io_pool::start,
        [&] { v1::session_iot_mng::instance().start(config.routers, param.status_callback, param.user); },
    });
}

void wait_for_calls() {
    std::unique_lock lock(state().mutex);
    state().calls_ended.wait(lock, [] { return state().calls == 0; });
}

/// Everything that could keep a call waiting is stopped before the calls are waited for, and the workers after that.
void stop_everything() {
    run_steps({
        stop_all_sessions,
        [] { v1::domain_search::instance().disable(); },
        [] { v1::session_iot_mng::instance().stop("kx_p2p_agent_uninit", false); },
        wait_for_calls,
        [] { v0::io_service_pool::instance().stop(); },
        v1::io_pool::stop,
        [] { ssl_context_manager::instance().release(); },
        release_loggers,
    });
}

}  // namespace

int initialise(const kx_p2p_agent_init_param& param) {
    if (is_running()) return kx_p2p_fail;
    const std::lock_guard transition(state().transition);
    if (state().enter(phase::fresh, phase::fresh) != phase::fresh) return kx_p2p_fail;
    const auto config = parse_init_config(param.json);
    if (!config) return kx_p2p_parse_json_err;

    platform::stay_loaded();
    // Before any thread starts, so that an exit in the middle of init finds them.
    platform::at_exit(park_threads);
    // OpenSSL's own clean-up at exit would race with a thread of the host that is still in init, or with one of ours
    // that the exit could not wait for. The system takes its memory back anyway. Where the host set OpenSSL up first,
    // its clean-up was registered before ours and so runs after it.
    OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr);
    try {
        publish(*config);
        if (!start_earlier_generation(*config) || !start_current_generation(*config, param)) return kx_p2p_app_stopped;
    } catch (...) {
        state().enter(phase::fresh, phase::ended);
        stop_everything();
        throw;
    }

    state().enter(phase::fresh, phase::running);
    KX_LOG_INFO("<kx_p2p_agent_init_v1> {}, version:{}, router_size:{}", error_text(kx_p2p_success), version_text,
                config->routers.size());
    return kx_p2p_success;
}

bool refused_within_a_call(const char* name) {
    if (calls_on_this_thread == 0) return false;
    KX_LOG_ERROR("===<{}>, called_from_a_callback", name);
    return true;
}

int shut_down() {
    // From an exit handler, while an uninit that the exit has stopped holds the transition.
    if (const std::lock_guard lock(state().mutex); state().exiting) return kx_p2p_success;
    const std::lock_guard transition(state().transition);
    if (state().enter(phase::running, phase::ended) == phase::running) stop_everything();
    return kx_p2p_success;
}

bool is_running() {
    const std::lock_guard lock(state().mutex);
    return state().now == phase::running;
}

bool has_ended() {
    const std::lock_guard lock(state().mutex);
    return state().now == phase::ended;
}

call_scope::call_scope() {
    const std::lock_guard lock(state().mutex);
    admitted_ = state().now == phase::running;
    // Uninit waits for the calls that it found under way, and for no call that can only be refused.
    if (!admitted_) return;
    ++state().calls;
    ++calls_on_this_thread;
}

call_scope::~call_scope() {
    if (!admitted_) return;
    const std::lock_guard lock(state().mutex);
    --calls_on_this_thread;
    if (--state().calls == 0) state().calls_ended.notify_all();
}

}  // namespace kx::api
