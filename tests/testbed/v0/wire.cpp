#include "testbed/v0/wire.h"

namespace testbed::v0 {
namespace {

enum wire_type : unsigned { varint_type = 0, length_delimited = 2 };
constexpr unsigned wire_type_bits = 3;

std::string key(int number, wire_type type) {
    return varint(static_cast<unsigned>(number) << wire_type_bits | type);
}

std::uint64_t take_varint(std::string_view& bytes) {
    std::uint64_t value = 0;
    for (unsigned shift = 0; shift < 64 && !bytes.empty(); shift += 7) {
        const auto byte = static_cast<std::uint8_t>(bytes.front());
        bytes.remove_prefix(1);
        value |= std::uint64_t{byte & 0x7fu} << shift;
        if (byte < 0x80) return value;
    }
    throw std::runtime_error("malformed varint");
}

}  // namespace

std::string varint(std::uint64_t value) {
    std::string bytes;
    for (; value >= 0x80; value >>= 7) bytes += static_cast<char>(value | 0x80);
    return bytes + static_cast<char>(value);
}

std::string field(int number, std::uint64_t value) {
    return value == 0 ? "" : key(number, varint_type) + varint(value);
}

std::string field(int number, std::string_view bytes) {
    return (key(number, length_delimited) + varint(bytes.size())).append(bytes);
}

fields::fields(std::string_view message) {
    while (!message.empty()) {
        const std::uint64_t field_key = take_varint(message);
        const auto number = static_cast<int>(field_key >> wire_type_bits);
        const std::uint64_t type = field_key % (1 << wire_type_bits);
        const std::uint64_t value_or_size = take_varint(message);
        if (type == varint_type) {
            numbers_[number] = value_or_size;
        } else if (type == length_delimited && value_or_size <= message.size()) {
            texts_[number].emplace_back(message.substr(0, value_or_size));
            message.remove_prefix(value_or_size);
        } else {
            throw std::runtime_error("malformed protocol-buffer field");
        }
    }
}

std::vector<std::string> fields::texts(int number) const {
    return texts_.contains(number) ? texts_.at(number) : std::vector<std::string>();
}

std::optional<frame> frame::parse(std::string_view bytes) {
    if (bytes.size() < prefix_size) return std::nullopt;
    const std::size_t size = prefix_size + read_little_endian(bytes, 1, 2);
    if (bytes.size() < size) return std::nullopt;
    const auto whole = bytes.substr(0, size);
    return frame{static_cast<tag>(bytes.front()), whole.substr(prefix_size), whole, bytes.substr(size)};
}

std::string framed(tag kind, std::string_view head, std::string_view rest) {
    return (static_cast<char>(kind) + little_endian(head.size(), 2)).append(head).append(rest);
}

std::string packed_endpoint(const udp::endpoint& endpoint) {
    return address_bytes(endpoint) + little_endian(endpoint.port(), 2);
}

std::string service_offer(const std::vector<std::string>& services) {
    std::string offer;
    for (const auto& name : services) offer += field(1, name);
    return offer;
}

}  // namespace testbed::v0
