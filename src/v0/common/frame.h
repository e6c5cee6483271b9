// The frame of signalling, relays, punch datagrams and a stream's first message: a tag byte, a 16-bit little-endian
// length, the part that the length counts, and whatever follows that.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <google/protobuf/message_lite.h>

#include "common/byte_buffer.h"

namespace kx_p2p {

using google::protobuf::MessageLite;

enum class frame_tag : std::uint8_t {
    channel_protocol = 0,
    signalling = 1,
    relay = 5,
    to_stun_server = 9,
    from_stun_server = 10,
    to_device = 13,
    segment_to_device = 14,
    from_device = 15,
    segment_from_device = 16,
};

struct frame {
    static constexpr std::size_t prefix_size = 3;

    frame_tag tag;
    kx::byte_view header;
    kx::byte_view rest;
};

/// Empty while the counted part is incomplete.
std::optional<frame> read_frame(kx::byte_view bytes);

/// Appends a frame. Returns 0, -5, or -14 when `header` is too long for the length field.
int packer_msg(byte_buffer& out, frame_tag tag, const MessageLite& header, const MessageLite* body = nullptr);

/// The same for a header that tells the size of its body.
template <class Header>
int packer_msg(byte_buffer& out, frame_tag tag, Header header, const MessageLite& body) {
    header.set_length(static_cast<std::uint32_t>(body.ByteSizeLong()));
    return packer_msg(out, tag, header, &body);
}

bool parse_message(MessageLite& message, kx::byte_view bytes);

/// A number as an element of `via`, and back. An element that is too short counts as absent.
std::string via_element(std::uint32_t number);
std::optional<std::uint32_t> via_number(const std::string& element);

}  // namespace kx_p2p
