// JSON in and out. Nothing here throws for any text or value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <json/value.h>

namespace kx {

/// The most values, member names included, that a text of one kind may hold. Each costs the tree a hundred bytes and
/// more, where the text may spend two on it, so a text from outside is counted in one pass before it is parsed, and
/// refused beyond what a message of its kind can mean.
struct json_bound {
    std::size_t values;
};

/// For the application's own texts, whose size is the application's choice.
inline constexpr json_bound application_text{std::numeric_limits<std::size_t>::max()};

/// Empty when the text does not parse, is nested too deeply or holds more than `bound` values.
std::optional<Json::Value> parse_json(std::string_view text, json_bound bound);

/// Empty also when the text holds anything but an object.
std::optional<Json::Value> parse_json_object(std::string_view text, json_bound bound);

/// The library's default form: one tab for each level, members in key order.
std::string styled_json(const Json::Value& value);

/// No blanks and no line breaks.
std::string compact_json(const Json::Value& value);

/// Reads the members of one object with the JSON library's conversions; an absent member reads as 0, false or empty.
/// So does a member that cannot be converted, and it makes ok() false for good: read all members, then check once.
class json_reader {
public:
    /// `object` must outlive the reader. Anything but an object is not ok().
    explicit json_reader(const Json::Value& object) : object_(object), ok_(object.isObject()) {}
    explicit json_reader(Json::Value&&) = delete;

    bool ok() const { return ok_; }
    bool has(std::string_view key) const;
    const Json::Value& value(std::string_view key) const;

    std::string text(std::string_view key);
    bool boolean(std::string_view key);
    std::int32_t int32(std::string_view key);
    std::uint32_t uint32(std::string_view key);
    std::int64_t int64(std::string_view key);
    std::uint64_t uint64(std::string_view key);
    /// Takes any integer by its low 32 bits, as the services expect when they send -1 for "no limit".
    std::uint32_t low32(std::string_view key) { return low32_of(value(key)); }
    std::uint32_t low32_of(const Json::Value& element);

private:
    template <class T>
    T convert(const Json::Value& member, T (Json::Value::*conversion)() const);

    const Json::Value& object_;
    bool ok_;
};

}  // namespace kx
