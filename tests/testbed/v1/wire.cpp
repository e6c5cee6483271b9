#include "testbed/v1/wire.h"

namespace testbed::v1 {
namespace {

std::string_view take(std::string_view& bytes, std::size_t at_most) {
    const auto front = bytes.substr(0, at_most);
    bytes.remove_prefix(front.size());
    return front;
}

}  // namespace

std::string little_endian(std::uint64_t value, std::size_t size) {
    std::string bytes;
    for (; bytes.size() < size; value >>= 8) bytes += static_cast<char>(value);
    return bytes;
}

std::uint64_t read_little_endian(std::string_view bytes, std::size_t offset, std::size_t size) {
    std::uint64_t value = 0;
    while (size > 0) value = value << 8 | static_cast<std::uint8_t>(bytes.at(offset + --size));
    return value;
}

std::uint64_t read_big_endian(std::string_view bytes, std::size_t offset, std::size_t size) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < size; ++i) value = value << 8 | static_cast<std::uint8_t>(bytes.at(offset + i));
    return value;
}

std::string address_bytes(const udp::endpoint& endpoint) {
    const auto bytes = endpoint.address().to_v4().to_bytes();
    return {bytes.begin(), bytes.end()};
}

udp::endpoint read_endpoint(std::string_view bytes, std::size_t address_offset, std::size_t port_offset) {
    return {asio::ip::address_v4(static_cast<std::uint32_t>(read_big_endian(bytes, address_offset, 4))),
            static_cast<std::uint16_t>(read_little_endian(bytes, port_offset, 2))};
}

std::string envelope(type kind, std::size_t payload_size) {
    return static_cast<char>(kind) + little_endian(payload_size, 4);
}

std::string message(type kind, std::string_view payload) {
    return envelope(kind, payload.size()).append(payload);
}

type type_of(std::string_view message) {
    return static_cast<type>(read_little_endian(message, 0, 1));
}

Json::Value parse_json(std::string_view text) {
    const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    Json::Value value;
    return reader->parse(text.data(), text.data() + text.size(), &value, nullptr) ? value : Json::Value();
}

std::string json_text(const Json::Value& value) {
    Json::StreamWriterBuilder compact;
    compact["indentation"] = "";
    return Json::writeString(compact, value);
}

void message_reader::feed(std::string_view bytes, const std::function<void(type, std::string_view)>& on_message) {
    while (!bytes.empty()) {
        if (envelope_.size() < envelope_size) {
            envelope_.append(take(bytes, envelope_size - envelope_.size()));
            if (envelope_.size() < envelope_size) return;
            missing_ = read_little_endian(envelope_, 1, 4);
            if (missing_ > 0 && bytes.empty()) return;
        }
        const type kind = type_of(envelope_);
        const auto piece = take(bytes, missing_);
        missing_ -= piece.size();
        if (missing_ == 0) envelope_.clear();

        if (kind == type::data) {
            on_message(kind, piece);
        } else {
            payload_.append(piece);
            if (missing_ == 0) on_message(kind, std::exchange(payload_, {}));
        }
    }
}

}  // namespace testbed::v1
