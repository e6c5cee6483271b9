// The manager's life cycle, its calls and its limits on punching.
#include "v1/signalling/session_iot_mng.h"

#include <limits>

#include "common/error_code.h"
#include "common/immortal.h"
#include "v1/common/log.h"
#include "v1/signalling/caches.h"

namespace kx_p2p_v1 {

session_iot_mng& session_iot_mng::instance() {
    static kx::immortal<session_iot_mng> manager;
    return *manager;
}

session_iot_mng::session_iot_mng()
    : desc_(fmt::format("this:{}, did:empty, type:session_iot_mng, unique_id:0", fmt::ptr(this))) {
    KX_NET_INFO("create");
}

void session_iot_mng::start(const std::map<std::string, std::string>& routers, kx_p2p_status_callback callback,
                            void* user) {
    KX_LOG_TO(log, info, "sdk-net ", fmt::format("{}, count:{}, cb:{}", desc_, routers.size(), fmt::ptr(callback)),
              "start, msg:{}", "kx_p2p_agent_init_v1");
    status_callback_ = callback;
    user_ = user;
    context_ = &io_pool::instance();
    for (const auto& [prefix, router] : routers) prefixes_.try_emplace(prefix, *context_, router);
    running_ = true;
    // The application may have registered ids before init.
    if (auto dids = id_statuses_.registered(); !dids.empty()) {
        post([this, dids = std::move(dids)] { subscribe_registered(dids); });
    }
}

void session_iot_mng::stop(std::string_view msg, bool keep_running) {
    KX_NET_INFO("stop, msg:{}", msg);
    auto body = [this, keep_running] {
        if (!keep_running) running_ = false;
        clear();
    };
    // On the worker this call comes from a callback, and so from the middle of what is about to be cleared.
    if (kx::worker::is_worker_thread()) {
        post(body);
    } else if (running_) {
        context_->run_and_wait(body);
    }
}

void session_iot_mng::clear() {
    for (const auto& region : std::exchange(iot_infos_, {})) region.second->close();
    for (auto& entry : prefixes_) entry.second.clear();
    timer_.reset();
    for (const auto& device : std::exchange(subscriptions_, {})) {
        for (const auto& watcher : device.second) {
            if (const auto session = watcher.second.session.lock()) session->handle_subscription_dropped();
        }
    }
}

void session_iot_mng::arm_timer() {
    timer_->async_wait([this](const error_code& cancelled) {
        if (cancelled || !timer_) return;
        auto& cache = complex_stun_cache::instance();
        if (complex_stuns_.release_one(cache.time(), std::chrono::system_clock::now())) cache.write_to_cache_file();
        timer_->expires_after(std::chrono::seconds(1));
        arm_timer();
    });
}

iot_info* session_iot_mng::find_iot_info(const std::string& sub_three) const {
    const auto found = iot_infos_.find(sub_three);
    return found == iot_infos_.end() ? nullptr : found->second.get();
}

session_iot_prefix* session_iot_mng::find_prefix(std::string_view text) {
    for (auto& [prefix, entry] : prefixes_) {
        if (text.starts_with(prefix)) return &entry;
    }
    return nullptr;
}

std::string session_iot_mng::router_of(const std::string& did) {
    const session_iot_prefix* entry = find_prefix(did.substr(0, 2));
    return entry != nullptr ? entry->router() : std::string();
}

int session_iot_mng::call(call_param param) {
    last_seq_ = last_seq_ % std::numeric_limits<int>::max() + 1;
    param.seq = last_seq_;
    return post([this, param = std::move(param)]() mutable { call_inloop(std::move(param)); }) ? last_seq_ : 0;
}

void session_iot_mng::call_inloop(call_param param) {
    if (iot_info* region = find_iot_info(get_sub_three(param.did))) return region->call(std::move(param));
    KX_NET_ERROR(", call_param_failed, ret:{}, seq:{}", int{kx_p2p_fail}, param.seq);
    if (param.callback) param.callback({.err_text = kx::error_text(kx_p2p_fail), .seq = param.seq});
}

void session_iot_mng::cancel(const std::string& did, int seq) {
    post([this, did, seq] {
        // Everywhere, because a zero id may have moved to another region since the call was made.
        for (const auto& region : iot_infos_) region.second->cancel(seq);
        if (find_iot_info(get_sub_three(did)) == nullptr) {
            KX_NET_ERROR(", cancel_param_failed, ret:{}, seq:{}", int{kx_p2p_fail}, seq);
        }
    });
}

int session_iot_mng::borrow_token(token_task task, bool easy_pool) {
    token_pool& pool = easy_pool ? easy_tokens_ : complex_tokens_;
    return post([&pool, task = std::move(task)] { pool.borrow(task); }) ? kx_p2p_success : kx_p2p_app_stopped;
}

void session_iot_mng::return_token(object_id unique_id, bool easy_pool) {
    token_pool& pool = easy_pool ? easy_tokens_ : complex_tokens_;
    post([&pool, unique_id] { pool.give_back(unique_id); });
}

void session_iot_mng::update_punch_limits(std::uint32_t easy_count, std::chrono::seconds complex_interval) {
    post([this, easy_count, complex_interval] {
        easy_tokens_.set_limit(easy_count);
        complex_stuns_.set_interval(complex_interval);
    });
}

void session_iot_mng::add_complex_stun(object_id unique_id, std::weak_ptr<subscriber> session) {
    if (running_) complex_stuns_.add(unique_id, std::move(session));
}

}  // namespace kx_p2p_v1
