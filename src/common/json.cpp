#include "common/json.h"

#include <memory>

#include <json/reader.h>
#include <json/writer.h>

namespace kx {
namespace {

// Every value and member name but the first comes after one of these bytes. Counted wherever they stand, in texts and
// comments too, they can tell of more values than the parser would build, but never of fewer, whatever the text.
bool may_begin_next(char byte) {
    return byte == ',' || byte == ':' || byte == '[' || byte == '{';
}

bool holds_at_most(std::string_view text, std::size_t values) {
    std::size_t counted = 1;
    for (const char byte : text) {
        if (may_begin_next(byte) && ++counted > values) return false;
    }
    return counted <= values;
}

}  // namespace

std::optional<Json::Value> parse_json(std::string_view text, json_bound bound) {
    if (!holds_at_most(text, bound.values)) return std::nullopt;
    try {
        const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
        Json::Value value;
        if (!text.empty() && reader->parse(text.data(), text.data() + text.size(), &value, nullptr)) return value;
    } catch (const Json::Exception&) {
        // The reader's way of refusing a text that is nested too deeply.
    }
    return std::nullopt;
}

std::optional<Json::Value> parse_json_object(std::string_view text, json_bound bound) {
    auto value = parse_json(text, bound);
    if (value && !value->isObject()) value.reset();
    return value;
}

std::string styled_json(const Json::Value& value) {
    return Json::writeString(Json::StreamWriterBuilder(), value);
}

std::string compact_json(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["commentStyle"] = "None";
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

template <class T>
T json_reader::convert(const Json::Value& member, T (Json::Value::*conversion)() const) {
    try {
        return (member.*conversion)();
    } catch (const Json::Exception&) {
        ok_ = false;
        return T{};
    }
}

bool json_reader::has(std::string_view key) const {
    return object_.isObject() && object_.isMember(key.data(), key.data() + key.size());
}

const Json::Value& json_reader::value(std::string_view key) const {
    const Json::Value* member = object_.isObject() ? object_.find(key.data(), key.data() + key.size()) : nullptr;
    return member != nullptr ? *member : Json::Value::nullSingleton();
}

std::string json_reader::text(std::string_view key) {
    return convert(value(key), &Json::Value::asString);
}

bool json_reader::boolean(std::string_view key) {
    return convert(value(key), &Json::Value::asBool);
}

std::int32_t json_reader::int32(std::string_view key) {
    return convert(value(key), &Json::Value::asInt);
}

std::uint32_t json_reader::uint32(std::string_view key) {
    return convert(value(key), &Json::Value::asUInt);
}

std::int64_t json_reader::int64(std::string_view key) {
    return convert(value(key), &Json::Value::asInt64);
}

std::uint64_t json_reader::uint64(std::string_view key) {
    return convert(value(key), &Json::Value::asUInt64);
}

std::uint32_t json_reader::low32_of(const Json::Value& element) {
    switch (element.type()) {
    case Json::intValue: return static_cast<std::uint32_t>(element.asLargestInt());
    case Json::uintValue: return static_cast<std::uint32_t>(element.asLargestUInt());
    default: return convert(element, &Json::Value::asUInt);
    }
}

}  // namespace kx
