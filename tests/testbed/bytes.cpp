/*
 * Converts numbers, IPv4 endpoints and JSON to and from bytes, shifting integers a byte at a time
 * so that the host's own byte order has no effect.
 */
#include "testbed/bytes.h"

namespace testbed {

std::string little_endian(std::uint64_t value, std::size_t size) {
    std::string bytes;
    // 0x1234 in two bytes gives 34 12; higher bits that do not fit are dropped.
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
    // The address is in network order, but the port is little-endian: bytes 50 00 are port 80.
    return {asio::ip::address_v4(static_cast<std::uint32_t>(read_big_endian(bytes, address_offset, 4))),
            static_cast<std::uint16_t>(read_little_endian(bytes, port_offset, 2))};
}

Json::Value parse_json(std::string_view text) {
    const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    Json::Value value;
    // A failed parse may leave part of a value behind, so a fresh null is returned instead.
    return reader->parse(text.data(), text.data() + text.size(), &value, nullptr) ? value : Json::Value();
}

std::string json_text(const Json::Value& value) {
    Json::StreamWriterBuilder compact;
    compact["indentation"] = "";
    return Json::writeString(compact, value);
}

}  // namespace testbed
