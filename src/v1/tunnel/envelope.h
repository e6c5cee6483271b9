// The envelope of every message on a relay, in a stream and in a punch datagram: a type byte, a 32-bit little-endian
// length, the payload.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "common/error_code.h"
#include "common/wire.h"
#include "v1/common/net_msg.h"

namespace kx_p2p_v1 {

enum class message_type : std::uint8_t {
    data = 1,

    // The move of a connection from its relay to a stream.
    end = 11,
    change = 12,
    end_ack = 13,
    change_ack = 14,

    relay_heartbeat = 100,
    relay_verify = 101,
    relay_paired = 102,
    relay_protocol = 103,

    punch_heartbeat = 150,
    probe = 151,
    syn = 152,
    syn_ack = 153,
    segment = 154,
    stream_protocol = 155,

    // Between a punch socket and the punch servers.
    punch_verify = 201,
    punch_ok = 202,
    punch_addresses = 203,
    punch_reply = 204,
};

/// How a client names itself to relay and punch servers.
inline constexpr std::string_view client_role = "C";

struct envelope {
    static constexpr std::size_t header_size = 5;

    message_type type;
    byte_view payload;

    std::size_t size() const { return header_size + payload.size(); }
};

enum class envelope_state { complete, incomplete, oversized };

inline envelope_state read_envelope(byte_view bytes, envelope& message) {
    constexpr std::uint32_t length_limit = 0x1000000 - envelope::header_size;
    kx::wire_reader reader(bytes);
    message.type = static_cast<message_type>(reader.little<std::uint8_t>());
    const auto length = reader.little<std::uint32_t>();
    if (length >= length_limit) return envelope_state::oversized;
    message.payload = reader.take(length);
    return reader.ok() ? envelope_state::complete : envelope_state::incomplete;
}

/// Hands each complete message in `received` to `handle` and consumes it. Returns 0, -39 for an oversized message, or
/// the first result of `handle` that is not 0.
template <class Handler>
int cut_envelopes(byte_buffer& received, Handler handle) {
    for (envelope message{};;) {
        switch (read_envelope(received.unread(), message)) {
        case envelope_state::incomplete: return kx_p2p_success;
        case envelope_state::oversized: return kx_p2p_body_size_bigger_than_16m;
        case envelope_state::complete: break;
        }
        if (const int result = handle(message); result != 0) return result;
        received.consume(message.size());
    }
}

/// Cuts a byte stream into messages like cut_envelopes(), but hands a data message on piece by piece as it arrives, so
/// that its payload is taken from the read buffer at once. The buffer then keeps at most an incomplete header or
/// control message, and no read has to slide a partial payload down to make room for itself.
class envelope_cutter {
public:
    /// Hands each complete control message, and each piece of data, in `received` to `handle` and consumes it. A piece
    /// comes as a data envelope whose payload is the piece; a piece that is all that the buffer holds, and is worth
    /// handing on (a quarter of it at least), comes as the buffer itself (a `byte_buffer&&`), so that bulk data is not
    /// copied, and the next read takes a new buffer. The application's backlog charges such a buffer by its whole
    /// room. Returns 0, -39 for an oversized message, or the first result of `handle` that is not 0.
    template <class Handler>
    int cut(byte_buffer& received, Handler handle) {
        for (;;) {
            if (data_left_ > 0) {
                if (received.empty()) return kx_p2p_success;
                const std::size_t size = std::min(received.size(), data_left_);
                data_left_ -= size;
                if (size == received.size() && received.worth_handing_on()) {
                    byte_buffer piece = std::exchange(received, byte_buffer{});
                    if (const int result = handle(std::move(piece)); result != 0) return result;
                    continue;
                }
                if (const int result = handle(envelope{message_type::data, received.unread().first(size)});
                    result != 0) {
                    return result;
                }
                received.consume(size);
                continue;
            }
            envelope message{};
            const envelope_state state = read_envelope(received.unread(), message);
            if (state == envelope_state::oversized) return kx_p2p_body_size_bigger_than_16m;
            if (state == envelope_state::incomplete) {
                if (!starts_data(received.unread())) return kx_p2p_success;
                data_left_ = kx::wire_reader(received.unread().subspan(1)).little<std::uint32_t>();
                received.consume(envelope::header_size);
                continue;
            }
            if (const int result = handle(message); result != 0) return result;
            received.consume(message.size());
        }
    }

    /// Whether the bytes cut so far end inside a data message, whose head, and whatever came of its payload, have left
    /// the buffer.
    bool within_message() const { return data_left_ > 0; }

private:
    static bool starts_data(byte_view bytes) {
        return bytes.size() >= envelope::header_size && bytes.front() == static_cast<std::uint8_t>(message_type::data);
    }

    /// Of the data message under way.
    std::size_t data_left_ = 0;
};

inline void append_envelope(byte_buffer& buffer, message_type type, byte_view payload) {
    kx::append_little(buffer, static_cast<std::uint8_t>(type));
    kx::append_little(buffer, static_cast<std::uint32_t>(payload.size()));
    buffer.append(payload);
}

inline net_msg make_message(message_type type, byte_view payload = {}) {
    net_msg message;
    append_envelope(message.buffer, type, payload);
    return message;
}

}  // namespace kx_p2p_v1
