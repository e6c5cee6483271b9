#include "common/backlog.h"

#include <utility>

#include <boost/asio/post.hpp>

namespace kx {
namespace {

/// What a queued message costs besides its bytes. Counting it keeps a flood of one-byte messages within the limit too.
constexpr std::size_t message_overhead = 256;

}  // namespace

backlog::claim& backlog::claim::operator=(claim&& other) noexcept {
    release();
    owner_ = std::move(other.owner_);
    bytes_ = other.bytes_;
    return *this;
}

void backlog::claim::release() {
    if (const auto owner = std::move(owner_)) {
        owner->bytes_ -= bytes_;
        owner->wake_waiters();
    }
}

backlog::claim backlog::add(std::size_t message_size) {
    claim made;
    made.owner_ = shared_from_this();
    made.bytes_ = message_size + message_overhead;
    bytes_ += made.bytes_;
    return made;
}

void backlog::when_room(std::function<void()> resume) {
    waiting_for_room_.push_back(std::move(resume));
    wake_waiters();
}

void backlog::when_empty(std::function<void()> done) {
    waiting_for_empty_.push_back(std::move(done));
    wake_waiters();
}

// Posted, because claims are released in the middle of other objects' queue operations.
void backlog::wake_waiters() {
    const auto post_all = [this](std::vector<std::function<void()>>& waiters) {
        for (auto& waiter : waiters) boost::asio::post(context_, std::move(waiter));
        waiters.clear();
    };
    if (!full()) post_all(waiting_for_room_);
    if (empty()) post_all(waiting_for_empty_);
}

}  // namespace kx
