#include "v0/common/message_bound.h"

#include <algorithm>
#include <limits>
#include <optional>

namespace kx_p2p {
namespace {

enum class wire_type : std::uint8_t { varint = 0, fixed64 = 1, length_delimited = 2, fixed32 = 5 };

constexpr std::size_t longest_varint = 10;

/// Walks the fields of a message and its nested messages, and stops at the first malformed byte or the first element
/// beyond the bound.
class element_count {
public:
    explicit element_count(std::size_t most) : left_(most) {}

    bool walk(kx::byte_view bytes, const message_shape& shape) {
        rest_ = bytes;
        while (!rest_.empty()) {
            if (!field(shape)) return false;
        }
        return true;
    }

private:
    bool field(const message_shape& shape) {
        const auto tag = varint();
        // Field numbers begin at 1, and a tag fits 32 bits.
        if (!tag || *tag >> 3 == 0 || *tag > std::numeric_limits<std::uint32_t>::max()) return false;
        const auto number = static_cast<std::uint32_t>(*tag >> 3);
        switch (static_cast<wire_type>(*tag & 7)) {
        case wire_type::varint: return varint().has_value() && take(1);
        case wire_type::fixed64: return skip(8) && take(1);
        case wire_type::fixed32: return skip(4) && take(1);
        case wire_type::length_delimited: return length_delimited(number, shape);
        default: return false;
        }
    }

    bool length_delimited(std::uint32_t number, const message_shape& shape) {
        const auto length = varint();
        if (!length || *length > rest_.size()) return false;
        const kx::byte_view content = rest_.first(*length);
        rest_ = rest_.subspan(*length);
        if (std::ranges::find(shape.packed, number) != shape.packed.end()) {
            return take(std::max<std::size_t>(content.size(), 1));
        }
        const auto nested = std::ranges::find(shape.nested, number, &nested_field::number);
        if (nested == shape.nested.end()) return take(1);
        // The nesting is as deep as the shapes, which are few and not recursive.
        const kx::byte_view after = rest_;
        const bool sound = take(1) && walk(content, *nested->shape);
        rest_ = after;
        return sound;
    }

    std::optional<std::uint64_t> varint() {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < std::min(rest_.size(), longest_varint); ++i) {
            value |= static_cast<std::uint64_t>(rest_[i] & 0x7f) << (7 * i);
            if ((rest_[i] & 0x80) == 0) {
                rest_ = rest_.subspan(i + 1);
                return value;
            }
        }
        return std::nullopt;
    }

    bool skip(std::size_t count) {
        if (count > rest_.size()) return false;
        rest_ = rest_.subspan(count);
        return true;
    }

    bool take(std::size_t elements) {
        if (elements > left_) return false;
        left_ -= elements;
        return true;
    }

    kx::byte_view rest_;
    std::size_t left_;
};

}  // namespace

bool holds_at_most(kx::byte_view bytes, message_bound bound) {
    return element_count(bound.elements).walk(bytes, bound.shape);
}

bool parse_message(MessageLite& message, kx::byte_view bytes, message_bound bound) {
    return holds_at_most(bytes, bound) && parse_message(message, bytes);
}

}  // namespace kx_p2p
