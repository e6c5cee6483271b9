#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace kx::pseudo_tcp {

/// A ring of fixed capacity. Its storage is left uninitialised, so a page becomes resident only when it is used.
class fifo_buffer {
public:
    explicit fifo_buffer(std::size_t capacity)
        : data_(std::make_unique_for_overwrite<std::uint8_t[]>(capacity)), capacity_(capacity) {}

    std::size_t size() const { return data_len_; }
    std::size_t space() const { return capacity_ - data_len_; }
    bool empty() const { return data_len_ == 0; }

    /// Writes `offset` bytes past the committed data without committing. Writes nothing unless all of it fits.
    bool write_offset(const std::uint8_t* data, std::size_t len, std::size_t offset) {
        if (offset > space() || len > space() - offset) return false;
        const std::size_t start = position(data_len_ + offset);
        const std::size_t before_wrap = std::min(len, capacity_ - start);
        std::copy_n(data, before_wrap, data_.get() + start);
        std::copy_n(data + before_wrap, len - before_wrap, data_.get());
        return true;
    }

    /// Makes the next `len` written bytes readable.
    void commit(std::size_t len) {
        assert(len <= space());
        data_len_ += len;
    }

    /// Copies committed bytes, starting `offset` past the first unread one, without consuming them.
    void read_offset(std::uint8_t* out, std::size_t len, std::size_t offset) const {
        assert(offset + len <= data_len_);
        const std::size_t start = position(offset);
        const std::size_t before_wrap = std::min(len, capacity_ - start);
        std::copy_n(data_.get() + start, before_wrap, out);
        std::copy_n(data_.get(), len - before_wrap, out + before_wrap);
    }

    void consume(std::size_t len) {
        assert(len <= data_len_);
        read_pos_ = position(len);
        data_len_ -= len;
    }

    /// Starts an empty ring over at its first byte, so that light traffic keeps to one page. Forgets whatever was
    /// written ahead.
    void rewind_if_empty() {
        if (empty()) read_pos_ = 0;
    }

private:
    std::size_t position(std::size_t offset) const {
        const std::size_t index = read_pos_ + offset;
        return index < capacity_ ? index : index - capacity_;
    }

    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t capacity_;
    std::size_t data_len_ = 0;
    std::size_t read_pos_ = 0;
};

}  // namespace kx::pseudo_tcp
