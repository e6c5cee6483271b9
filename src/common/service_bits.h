// The services that a device can offer, by name and by bit.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace kx {

struct service {
    std::string_view name;
    /// The bit in the application's status record.
    std::int32_t app_bit;
    /// The bit on the current generation's wire.
    std::uint16_t device_bit;
};

inline constexpr std::array<service, 9> services = {{
    {"auto", 1, 0},
    {"http", 2, 1},
    {"https", 8, 2},
    {"telnet", 32, 8},
    {"media", 64, 4},
    {"http_only", 4, 16},
    {"https_only", 16, 32},
    {"ssh", 128, 64},
    {"65000", 256, 128},
}};

/// Names match exactly; an unknown one has no bits.
service find_service(std::string_view name);

std::int32_t device_bits_to_app_bits(std::uint16_t device_bits);

}  // namespace kx
