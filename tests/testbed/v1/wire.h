#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "testbed/bytes.h"

/// The current generation's servers and device.
namespace testbed::v1 {

/// The first byte of a tunnel message.
enum class type : std::uint8_t {
    data = 1,
    end = 11,
    change = 12,
    end_ack = 13,
    change_ack = 14,
    relay_heartbeat = 100,
    relay_verify = 101,
    relay_paired = 102,
    relay_service = 103,
    heartbeat = 150,
    probe = 151,
    syn = 152,
    syn_ack = 153,
    segment = 154,
    stream_service = 155,
    verify = 201,
    verified = 202,
    addresses = 203,
    addresses_ack = 204,
};

/// A type byte and a 32-bit length.
inline constexpr std::size_t envelope_size = 5;

std::string envelope(type kind, std::size_t payload_size);
std::string message(type kind, std::string_view payload = {});
type type_of(std::string_view message);

/// Cuts a byte stream into tunnel messages. The payload of a data message is handed on piece by piece, as it comes.
class message_reader {
public:
    void feed(std::string_view bytes, const std::function<void(type, std::string_view payload)>& on_message);

private:
    std::string envelope_;
    std::string payload_;
    std::size_t missing_ = 0;
};

}  // namespace testbed::v1
