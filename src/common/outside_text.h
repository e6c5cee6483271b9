// Texts that a service, a server or a device sent.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "common/log.h"

namespace kx {

/// A text field of a message from outside. The messages hold their texts in this type so that a log line cannot show
/// one raw: formatted, it writes what `loggable` makes of it, and its bytes are reached only through `value()`, for
/// the wire and for comparisons.
class outside_text {
public:
    outside_text() = default;
    explicit outside_text(std::string text) : text_(std::move(text)) {}

    const std::string& value() const { return text_; }
    bool empty() const { return text_.empty(); }

    friend bool operator==(const outside_text& one, const outside_text& other) = default;
    friend bool operator==(const outside_text& text, std::string_view other) { return text.text_ == other; }

private:
    std::string text_;
};

}  // namespace kx

template <>
struct fmt::formatter<kx::outside_text> : fmt::formatter<fmt::string_view> {
    template <class Context>
    auto format(const kx::outside_text& text, Context& context) const {
        return fmt::formatter<fmt::string_view>::format(kx::loggable(text.value()), context);
    }
};
