#pragma once

#include <future>
#include <optional>
#include <utility>

namespace kx {

/// The result that one of the application's threads is waiting for, if one is.
class pending_result {
public:
    bool waiting() const { return promise_.has_value(); }

    void hold(std::promise<int> promise) { promise_ = std::move(promise); }

    /// Whether there was a caller to take the result.
    bool settle(int result) {
        if (!promise_) return false;
        promise_->set_value(result);
        promise_.reset();
        return true;
    }

private:
    std::optional<std::promise<int>> promise_;
};

}  // namespace kx
