/*
 * Builds signalling frames and cuts received bytes back into them. A frame is a prefix, a header
 * and a body whose length the header gives. The reader takes prefix and header off the buffer
 * first and remembers them in head_, so a body that arrives in pieces is picked up by a later
 * read().
 */
#include "v0/signalling/iot_frame.h"

#include "common/error_code.h"
#include "v0/proto/iot.pb.h"

namespace kx_p2p {
namespace {

// The limit itself is refused: a body of 16,777,215 bytes passes, one of 16,777,216 does not.
constexpr std::uint32_t body_limit = 0x1000000;

}  // namespace

int append_iot_frame(byte_buffer& out, const char* to, int type, const MessageLite* body,
                     std::optional<std::uint32_t> index) {
    iot::header header;
    if (index) header.add_via(via_element(*index));
    header.set_to(to);
    header.set_type(static_cast<std::uint32_t>(type));
    return body != nullptr ? packer_msg(out, frame_tag::signalling, header, *body)
                           : packer_msg(out, frame_tag::signalling, header);
}

int iot_frame_reader::read(byte_buffer& received, const handler& handle) {
    for (;;) {
        if (head_.length == 0) {
            const auto next = read_frame(received.unread());
            if (!next) return kx_p2p_success;
            if (const int result = parse_header(next->header); result != 0) return result;
            received.consume(frame::prefix_size + next->header.size());
        }
        // head_ keeps its length, so the next call skips the header step and goes on waiting for
        // this body.
        if (received.size() < head_.length) return kx_p2p_success;
        // A length of 0 passes the test above, so a frame without a body is handled at once with
        // an empty view. The view points into the buffer and holds only until the bytes are
        // consumed below.
        if (const int result = handle(head_, received.unread().first(head_.length)); result != 0) return result;
        received.consume(head_.length);
        // The number of a frame without a body also applies to the next frame, unless that has its own.
        if (head_.length != 0) head_ = {};
    }
}

int iot_frame_reader::parse_header(kx::byte_view bytes) {
    if (bytes.empty()) return kx_p2p_frame_head_size_incorrect;
    iot::header header;
    if (!parse_message(header, bytes)) return kx_p2p_proto_parse_fail;
    if (header.length() >= body_limit) return kx_p2p_head_size_too_big;
    // A header without a readable number leaves the previous one in place.
    if (header.via_size() != 0) head_.index = via_number(header.via(0)).value_or(head_.index);
    head_.to = kx::outside_text(header.to());
    head_.type = header.type();
    head_.length = header.length();
    return kx_p2p_success;
}

}  // namespace kx_p2p
