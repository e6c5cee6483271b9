#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace kx::pseudo_tcp {

using byte_view = std::span<const std::uint8_t>;

inline constexpr std::uint32_t header_size = 24;
inline constexpr std::uint32_t MAX_PACKET = 65535;
inline constexpr std::uint32_t receive_buffer_size = 61440;
inline constexpr std::uint32_t send_buffer_size = 92160;
inline constexpr std::uint16_t default_mtu = 1400;

inline constexpr std::uint8_t FLAG_CTL = 0x02;
inline constexpr std::uint8_t FLAG_RST = 0x04;
inline constexpr std::uint8_t FLAG_RETRANSMIT = 0x40;

/// Sequence numbers and millisecond times wrap, so they are ordered by the sign of their difference.
constexpr std::int32_t difference(std::uint32_t a, std::uint32_t b) {
    return static_cast<std::int32_t>(a - b);
}
constexpr bool before(std::uint32_t a, std::uint32_t b) {
    return difference(a, b) < 0;
}

/// The MTU to use for a configured value: the value itself, or 1400 when it cannot hold a header and a byte, or when a
/// full segment could never be delivered. The peer's receive buffer bounds a segment a little sooner than a UDP
/// datagram does.
constexpr std::uint16_t usable_mtu(std::int64_t configured, std::uint16_t head_size = 0) {
    const bool usable = configured > head_size + header_size && configured <= header_size + receive_buffer_size;
    return usable ? static_cast<std::uint16_t>(configured) : default_mtu;
}

/// One segment in host order. The payload stays in the datagram it was read from.
struct segment {
    std::uint32_t conv = 0;
    std::uint32_t seq = 0;
    std::uint32_t ack = 0;
    std::uint8_t flags = 0;
    std::uint16_t wnd = 0;
    std::uint32_t tsval = 0;
    std::uint32_t tsecr = 0;
    byte_view payload = {};

    bool has(std::uint8_t flag) const { return (flags & flag) != 0; }
    std::uint32_t len() const { return static_cast<std::uint32_t>(payload.size()); }
};

/// Nothing when the datagram is shorter than a header.
std::optional<segment> read_segment(byte_view datagram);

/// Writes `header_size` bytes.
void write_header(const segment& seg, std::uint8_t* out);

}  // namespace kx::pseudo_tcp
