// Numbers, addresses and JSON as both generations put them on the wire.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "testbed/private_network.h"

namespace testbed {

std::string little_endian(std::uint64_t value, std::size_t size);
/// The readers throw when `bytes` is too short, which ends the test.
std::uint64_t read_little_endian(std::string_view bytes, std::size_t offset, std::size_t size);
std::uint64_t read_big_endian(std::string_view bytes, std::size_t offset, std::size_t size);

std::string address_bytes(const udp::endpoint& endpoint);
udp::endpoint read_endpoint(std::string_view bytes, std::size_t address_offset, std::size_t port_offset);

/// Null when `text` is no JSON.
Json::Value parse_json(std::string_view text);
std::string json_text(const Json::Value& value);

}  // namespace testbed
