// What a socket channel has still to write.
#pragma once

#include <boost/asio/buffer.hpp>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "testbed/page_placed.h"

namespace testbed {

/// Bytes that wait for one gathered write. The bed forwards every byte of a bulk transfer, and what it copies on the
/// way must not slow it down: a large part gets a buffer of its own at its source's place in a page
/// (page_placed::alike()), however the parts before it add up. Small parts, which the C library copies by means whose
/// speed does not hang on placement, are gathered into one buffer, so that many of them leave in few pieces.
class send_queue {
public:
    /// From about this size on the C library copies with a string instruction, which is slow at some placements.
    static constexpr std::size_t own_buffer_size = 2048;

    void append(std::string_view part) {
        if (part.empty()) return;
        size_ += part.size();
        if (part.size() >= own_buffer_size) {
            pieces_.emplace_back(page_placed::alike(part));
        } else if (auto* gathered = pieces_.empty() ? nullptr : std::get_if<std::string>(&pieces_.back())) {
            gathered->append(part);
        } else {
            pieces_.emplace_back(std::string(part));
        }
    }

    bool empty() const { return size_ == 0; }
    std::size_t size() const { return size_; }

    /// The queued bytes in order, valid until the queue changes.
    std::vector<boost::asio::const_buffer> buffers() const {
        std::vector<boost::asio::const_buffer> views;
        views.reserve(pieces_.size());
        for (const auto& piece : pieces_) {
            const std::string_view bytes = std::visit([](const auto& held) { return view(held); }, piece);
            views.emplace_back(bytes.data(), bytes.size());
        }
        return views;
    }

    void clear() {
        pieces_.clear();
        size_ = 0;
    }

    void swap(send_queue& other) noexcept {
        pieces_.swap(other.pieces_);
        std::swap(size_, other.size_);
    }

private:
    static std::string_view view(const std::string& gathered) { return gathered; }
    static std::string_view view(const page_placed& own) { return own.bytes(); }

    std::deque<std::variant<std::string, page_placed>> pieces_;
    std::size_t size_ = 0;
};

}  // namespace testbed
