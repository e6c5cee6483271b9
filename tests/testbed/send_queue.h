// What a socket channel has still to write.
#pragma once

#include <boost/asio/buffer.hpp>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testbed {

/// Bytes that wait for one gathered write. The bed forwards every byte of a bulk transfer, and what it copies on the
/// way must not slow it down. On some processors the C library copies a large part many times slower when its target
/// lies a few bytes past its source within a page, as a payload queued behind a message's header would, so each large
/// part gets a buffer of its own and lies there at its source's place in a page. Those buffers are used again, since
/// fresh memory costs the kernel more than the copy. Small parts, which the C library copies by means whose speed does
/// not hang on placement, are gathered into one buffer, so that many of them leave in few pieces.
class send_queue {
public:
    /// From about this size on the C library copies with a string instruction, which is slow at some placements.
    static constexpr std::size_t own_buffer_size = 2048;

    void append(std::string_view part) {
        if (part.empty()) return;
        size_ += part.size();
        if (part.size() >= own_buffer_size) return append_placed(part);
        if (pieces_.empty() || pieces_.back().own.memory) pieces_.emplace_back();
        pieces_.back().gathered.append(part);
        pieces_.back().bytes = pieces_.back().gathered;
    }

    bool empty() const { return size_ == 0; }
    std::size_t size() const { return size_; }

    /// The queued bytes in order, valid until the queue changes.
    std::vector<boost::asio::const_buffer> buffers() const {
        std::vector<boost::asio::const_buffer> views;
        views.reserve(pieces_.size());
        for (const piece& queued : pieces_) views.emplace_back(queued.bytes.data(), queued.bytes.size());
        return views;
    }

    void clear() {
        pieces_.clear();
        size_ = 0;
    }

    /// Swaps the queued bytes; each queue keeps its spare buffers.
    void swap(send_queue& other) noexcept {
        pieces_.swap(other.pieces_);
        std::swap(size_, other.size_);
    }

    /// Empties `written` and keeps its buffers for the parts to come.
    void recycle(send_queue& written) {
        for (piece& done : written.pieces_) {
            if (done.own.memory && spares_.size() < most_spares) spares_.push_back(std::move(done.own));
        }
        written.clear();
    }

private:
    static constexpr std::size_t page_size = 4096;
    /// Rooms are taken in steps of this, so that parts of about the same size fit in each other's.
    static constexpr std::size_t room_step = 16 * 1024;
    /// As many as a queue holds large parts of a read's size while the bed holds its sender back.
    static constexpr std::size_t most_spares = 8;

    struct release {
        void operator()(char* page) const { ::operator delete[](page, std::align_val_t{page_size}); }
    };

    struct placed_room {
        std::unique_ptr<char[], release> memory;
        std::size_t capacity = 0;
    };

    struct piece {
        placed_room own;
        std::string gathered;
        std::string_view bytes;
    };

    void append_placed(std::string_view part) {
        const std::size_t offset = reinterpret_cast<std::uintptr_t>(part.data()) % page_size;
        const std::size_t needed = offset + part.size();
        piece& placed = pieces_.emplace_back();
        // The smallest that fits, so that a small part does not take the room of a large one.
        auto fitting = spares_.end();
        for (auto room = spares_.begin(); room != spares_.end(); ++room) {
            if (room->capacity >= needed && (fitting == spares_.end() || room->capacity < fitting->capacity)) {
                fitting = room;
            }
        }
        if (fitting != spares_.end()) {
            placed.own = std::move(*fitting);
            spares_.erase(fitting);
        } else {
            const std::size_t capacity = (needed + room_step - 1) / room_step * room_step;
            placed.own = {std::unique_ptr<char[], release>(
                              static_cast<char*>(::operator new[](capacity, std::align_val_t{page_size}))),
                          capacity};
        }
        char* const target = placed.own.memory.get() + offset;
        std::memcpy(target, part.data(), part.size());
        placed.bytes = {target, part.size()};
    }

    std::deque<piece> pieces_;
    std::size_t size_ = 0;
    std::vector<placed_room> spares_;
};

}  // namespace testbed
