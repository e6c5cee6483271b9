#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/post.hpp>

#include "common/worker.h"

namespace kx_p2p_v1 {

using object_id = std::uint32_t;

/// The identity of a current-generation object and the context that it lives on. Always held by shared pointer.
class client_base : public std::enable_shared_from_this<client_base> {
public:
    client_base(const client_base&) = delete;
    client_base& operator=(const client_base&) = delete;
    virtual ~client_base();

    static object_id next_unique_id();

    object_id unique_id() const { return unique_id_; }
    const std::string& did() const { return did_; }
    /// Begins the object's log lines.
    const std::string& desc() const { return desc_; }
    bool running() const { return running_; }

    /// Ignores an empty text and the text "empty".
    void set_desc_suffix(const std::string& text);
    const std::string& desc_suffix() const { return desc_suffix_; }

protected:
    /// `type` must be a literal. A `unique_id` of 0 asks for a new one.
    client_base(io_context& context, std::string did, const char* type, object_id unique_id = 0,
                bool log_lifecycle = true);

    template <class Self>
    static std::shared_ptr<Self> shared(Self* self) {
        return std::static_pointer_cast<Self>(self->shared_from_this());
    }

    template <class Self>
    static std::weak_ptr<Self> weak(Self* self) {
        return shared(self);
    }

    /// Runs `job` from a fresh handler and keeps this object alive until then.
    template <class Job>
    void post(Job job) {
        boost::asio::post(context_, [self = shared_from_this(), job = std::move(job)]() mutable { job(); });
    }

    /// Wraps the completion of an operation: it keeps this object alive and is skipped once the object has stopped.
    template <class Handler>
    auto while_running(Handler handler) {
        return [self = shared_from_this(), handler = std::move(handler)](auto&&... results) mutable {
            if (self->running()) handler(std::forward<decltype(results)>(results)...);
        };
    }

    io_context& context_;
    /// Never cleared: an object runs at most once.
    bool stopped_ = false;
    std::atomic<bool> running_{false};
    bool log_lifecycle_;

private:
    std::string plain_desc() const;

    object_id unique_id_;
    std::string did_;
    const char* type_;
    std::string desc_suffix_;
    std::string desc_;
};

}  // namespace kx_p2p_v1
