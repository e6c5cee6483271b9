#include "v0/common/frame.h"

#include <limits>

#include "common/error_code.h"
#include "common/log.h"
#include "common/wire.h"

namespace kx_p2p {
namespace {

void append_sized(byte_buffer& out, const MessageLite& message) {
    const std::uint8_t* end = message.SerializeWithCachedSizesToArray(out.room().data());
    out.commit(static_cast<std::size_t>(end - out.room().data()));
}

}  // namespace

std::optional<frame> read_frame(kx::byte_view bytes) {
    kx::wire_reader reader(bytes);
    const auto tag = static_cast<frame_tag>(reader.little<std::uint8_t>());
    const kx::byte_view header = reader.take(reader.little<std::uint16_t>());
    if (!reader.ok()) return std::nullopt;
    return frame{tag, header, reader.rest()};
}

int packer_msg(byte_buffer& out, frame_tag tag, const MessageLite& header, const MessageLite* body) {
    const std::size_t header_size = header.ByteSizeLong();
    const std::size_t body_size = body != nullptr ? body->ByteSizeLong() : 0;
    const int result = header_size > std::numeric_limits<std::uint16_t>::max()
                           ? kx_p2p_proto_serialize_fail
                           : out.reserve(frame::prefix_size + header_size + body_size);
    if (result != 0) {
        KX_LOG_TO(net_log, error, "v0   ", "", "<packer_msg> err, {}", kx::error_text(result));
        return result;
    }
    kx::append_little(out, static_cast<std::uint8_t>(tag));
    kx::append_little(out, static_cast<std::uint16_t>(header_size));
    append_sized(out, header);
    if (body != nullptr) append_sized(out, *body);
    return kx_p2p_success;
}

bool parse_message(MessageLite& message, kx::byte_view bytes) {
    return message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
}

std::string via_element(std::uint32_t number) {
    byte_buffer element;
    kx::append_little(element, number);
    return std::string(kx::to_text(element.unread()));
}

std::optional<std::uint32_t> via_number(const std::string& element) {
    kx::wire_reader reader(kx::to_bytes(element));
    const auto number = reader.little<std::uint32_t>();
    return reader.ok() ? std::optional(number) : std::nullopt;
}

}  // namespace kx_p2p
