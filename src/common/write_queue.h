#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/container/static_vector.hpp>

#include "common/byte_buffer.h"

namespace kx {

/// The messages that wait for a byte stream. One write takes as many of them as it can, in order.
template <class Message, byte_buffer Message::*Bytes>
class write_queue {
public:
    using buffers = boost::container::static_vector<boost::asio::const_buffer, 16>;

    bool empty() const { return messages_.empty(); }
    std::size_t size() const { return messages_.size(); }
    /// The bytes written since construction.
    std::uint64_t written() const { return written_; }

    /// The message must not be empty.
    void push(Message message) { messages_.push_back(std::move(message)); }
    /// Not while a write is in flight.
    void clear() { messages_.clear(); }

    /// The argument of the next write; valid until advance() or clear().
    buffers next() const {
        buffers gathered;
        for (auto it = messages_.begin(); it != messages_.end() && gathered.size() < gathered.capacity(); ++it) {
            const byte_view bytes = ((*it).*Bytes).unread();
            gathered.emplace_back(bytes.data(), bytes.size());
        }
        return gathered;
    }

    /// Drops the `count` bytes that a write took, and shows each message that is now complete to `on_written`.
    template <class OnWritten>
    void advance(std::size_t count, OnWritten on_written) {
        written_ += count;
        while (count > 0) {
            byte_buffer& bytes = messages_.front().*Bytes;
            const std::size_t taken = std::min(count, bytes.size());
            bytes.consume(taken);
            count -= taken;
            if (!bytes.empty()) return;
            on_written(messages_.front());
            messages_.pop_front();
        }
    }

private:
    std::deque<Message> messages_;
    std::uint64_t written_ = 0;
};

}  // namespace kx
