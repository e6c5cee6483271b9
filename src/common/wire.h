// Reads and writes the integers of wire formats.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>

#include <boost/endian/conversion.hpp>

#include "common/byte_buffer.h"

namespace kx {

/// Reads fields from outside bytes. A read past the end gives zero or nothing and makes ok() false for good, so that a
/// parser reads all its fields and checks once.
class wire_reader {
public:
    explicit wire_reader(byte_view bytes) : rest_(bytes) {}

    bool ok() const { return ok_; }
    byte_view rest() const { return rest_; }

    byte_view take(std::size_t count) {
        if (count > rest_.size()) {
            ok_ = false;
            rest_ = {};
            return {};
        }
        const byte_view taken = rest_.first(count);
        rest_ = rest_.subspan(count);
        return taken;
    }

    template <std::unsigned_integral T>
    T little() {
        return load<T, boost::endian::order::little>();
    }

    template <std::unsigned_integral T>
    T big() {
        return load<T, boost::endian::order::big>();
    }

private:
    template <class T, boost::endian::order Order>
    T load() {
        const byte_view field = take(sizeof(T));
        return field.empty() ? T{} : boost::endian::endian_load<T, sizeof(T), Order>(field.data());
    }

    byte_view rest_;
    bool ok_ = true;
};

template <std::unsigned_integral T>
void append_little(byte_buffer& buffer, T value) {
    std::array<std::uint8_t, sizeof(T)> field{};
    boost::endian::endian_store<T, sizeof(T), boost::endian::order::little>(field.data(), value);
    buffer.append(field);
}

template <std::unsigned_integral T>
void append_big(byte_buffer& buffer, T value) {
    append_little(buffer, boost::endian::endian_reverse(value));
}

}  // namespace kx
