#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace kx {

using byte_view = std::span<const std::uint8_t>;

inline byte_view to_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline std::string_view to_text(byte_view bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

/// A flat array with a read and a write position. It grows in fixed size classes, so that steady traffic settles on a
/// few allocation sizes, and it compacts before it grows.
class byte_buffer {
public:
    static constexpr std::size_t max_capacity = 0x3fffffff;

    byte_buffer() = default;
    byte_buffer(byte_buffer&& other) noexcept;
    byte_buffer& operator=(byte_buffer&& other) noexcept;

    byte_view unread() const { return {data_.get() + read_pos_, size()}; }
    std::size_t size() const { return write_pos_ - read_pos_; }
    bool empty() const { return read_pos_ == write_pos_; }
    std::size_t capacity() const { return capacity_; }

    /// The free space behind the write position; commit() says how much of it was filled.
    std::span<std::uint8_t> room() { return {data_.get() + write_pos_, capacity_ - write_pos_}; }
    void commit(std::size_t count);

    /// Advances the read position. Views of the consumed bytes stay valid until the next write.
    void consume(std::size_t count);
    void clear() { read_pos_ = write_pos_ = 0; }

    /// Makes room for `count` more bytes. Returns 0, or -5 with the buffer unchanged.
    [[nodiscard]] int reserve(std::size_t count);

    /// Makes room for the next read from a byte stream, once less than `least` is free. It grows by `step` or by what
    /// it holds, whichever is more, so that a message of many megabytes is not copied anew for every read.
    [[nodiscard]] int reserve_for_read(std::size_t least = 0x8000, std::size_t step = 0x20000);

    /// Throws std::bad_alloc where reserve() would fail. A connection's bytes are reserved for first, so that a failure
    /// ends the connection and leaves no gap in it.
    void append(byte_view bytes);
    void append(std::string_view text) { append(to_bytes(text)); }

    void release() { *this = byte_buffer(); }

    /// Whether the unread bytes are worth handing on in this buffer rather than in a copy sized to them: once they fill
    /// a quarter of it. A read of bulk data then goes on without a copy, and a queue of such buffers takes at most four
    /// times its bytes in memory.
    bool worth_handing_on() const { return size() * hand_on_fraction >= capacity_; }

private:
    static constexpr std::size_t hand_on_fraction = 4;

    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t read_pos_ = 0;
    std::size_t write_pos_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace kx

namespace kx_p2p {
using kx::byte_buffer;
}

namespace kx_p2p_v1 {
using kx::byte_buffer;
}
