#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/error_code.h"
#include "common/handler_tracker.h"
#include "common/log.h"
#include "common/worker.h"

namespace kx_p2p {

/// The width of a device id, to which other identities are padded so that log lines align.
inline constexpr int log_id_width = 18;

/// An object of the earlier generation: held by shared pointer, living on one worker, and named in the log by an id and
/// a type tag.
class worker_object : public std::enable_shared_from_this<worker_object> {
public:
    worker_object(const worker_object&) = delete;
    worker_object& operator=(const worker_object&) = delete;
    virtual ~worker_object() = default;

    const std::string& id() const { return id_; }

protected:
    /// `type` must be a literal.
    worker_object(kx::io_context& context, std::string id, const char* type)
        : context_(context), id_(std::move(id)), type_(type) {}

    static std::string padded(std::string_view id) { return fmt::format("{:{}}", id, log_id_width); }

    std::string log_prefix() const {
        return fmt::format("this:{} id:{} type:{} {}", fmt::ptr(this), id_, type_, get_time_string());
    }

    template <class Self>
    static std::shared_ptr<Self> shared(Self* self) {
        return std::static_pointer_cast<Self>(self->shared_from_this());
    }

    /// Wraps a posted step or a timer's handler: it keeps this object alive, and the tracker knows it while it runs.
    template <class Handler>
    auto tracked(const char* function, int line, Handler handler) {
        return [self = shared_from_this(), function, line, handler = std::move(handler)](auto&&... results) mutable {
            const handler_tracker::scope running(function, line, self.get());
            handler(std::forward<decltype(results)>(results)...);
        };
    }

    kx::io_context& context_;
    std::string id_;

private:
    const char* type_;
};

}  // namespace kx_p2p

#define KX_TRACKED(...) tracked(__func__, __LINE__, __VA_ARGS__)
#define KX_POST(...) ::boost::asio::post(context_, KX_TRACKED(__VA_ARGS__))

#define KX_V0_LOG(level, ...) KX_LOG_TO(::kx_p2p::net_log, level, "v0   ", log_prefix(), __VA_ARGS__)
#define KX_V0_TRACE(...) KX_V0_LOG(trace, __VA_ARGS__)
#define KX_V0_DEBUG(...) KX_V0_LOG(debug, __VA_ARGS__)
#define KX_V0_INFO(...) KX_V0_LOG(info, __VA_ARGS__)
#define KX_V0_WARN(...) KX_V0_LOG(warn, __VA_ARGS__)
#define KX_V0_ERROR(...) KX_V0_LOG(error, __VA_ARGS__)
