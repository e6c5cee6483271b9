/*
 * Converts the 24-byte segment header between big-endian bytes and host-order fields; reader and
 * writer share one set of offsets, so a change there moves both together.
 */
#include "common/ptcp/segment.h"

#include <boost/endian/conversion.hpp>

namespace kx::pseudo_tcp {
namespace {

constexpr std::size_t conv_at = 0;
constexpr std::size_t seq_at = 4;
constexpr std::size_t ack_at = 8;
constexpr std::size_t control_at = 12;
constexpr std::size_t flags_at = 13;
constexpr std::size_t wnd_at = 14;
constexpr std::size_t tsval_at = 16;
constexpr std::size_t tsecr_at = 20;

}  // namespace

// The size check must precede the loads, which read up to byte 23. Exactly 24 bytes give an empty
// payload. The payload is only a view, so the datagram has to outlive the segment.
std::optional<segment> read_segment(byte_view datagram) {
    if (datagram.size() < header_size) return std::nullopt;
    const std::uint8_t* in = datagram.data();
    return segment{.conv = boost::endian::load_big_u32(in + conv_at),
                   .seq = boost::endian::load_big_u32(in + seq_at),
                   .ack = boost::endian::load_big_u32(in + ack_at),
                   .flags = in[flags_at],
                   .wnd = boost::endian::load_big_u16(in + wnd_at),
                   .tsval = boost::endian::load_big_u32(in + tsval_at),
                   .tsecr = boost::endian::load_big_u32(in + tsecr_at),
                   .payload = datagram.subspan(header_size)};
}

void write_header(const segment& seg, std::uint8_t* out) {
    boost::endian::store_big_u32(out + conv_at, seg.conv);
    boost::endian::store_big_u32(out + seq_at, seg.seq);
    boost::endian::store_big_u32(out + ack_at, seg.ack);
    // Ignored on reading, but written so that all 24 bytes are set even when `out` is
    // uninitialised.
    out[control_at] = 0;
    out[flags_at] = seg.flags;
    boost::endian::store_big_u16(out + wnd_at, seg.wnd);
    boost::endian::store_big_u32(out + tsval_at, seg.tsval);
    boost::endian::store_big_u32(out + tsecr_at, seg.tsecr);
}

}  // namespace kx::pseudo_tcp
