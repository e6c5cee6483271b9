// How many elements a protobuf body holds, counted on the wire before it is parsed. Each element may cost the parsed
// message fifty bytes and more, where the wire spends two on it, so a body from outside is counted in one pass that
// allocates nothing, and refused beyond what a message of its kind can mean.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "v0/common/frame.h"

namespace kx_p2p {

struct message_shape;

/// A field that holds a message, whose own fields are counted by its shape.
struct nested_field {
    std::uint32_t number;
    const message_shape* shape;
};

/// What the count knows of a message. Every field that the shape does not name as nested is one element and is not
/// looked into: a text, bytes, a scalar, or a message of its own. A field named as packed is a list of scalars and
/// counts one element for each of its bytes, at most what it holds.
struct message_shape {
    std::span<const nested_field> nested = {};
    std::span<const std::uint32_t> packed = {};
};

/// The most elements that a body of one kind may hold, and the shape by which they are counted.
struct message_bound {
    const message_shape& shape;
    std::size_t elements;
};

/// False when `bytes` are malformed or hold more elements than `bound` allows. A group, which none of the messages
/// has and which no writer of ours or the service's makes, counts as malformed.
bool holds_at_most(kx::byte_view bytes, message_bound bound);

/// False, as for a body that does not parse, also when `bytes` hold more elements than `bound` allows.
bool parse_message(MessageLite& message, kx::byte_view bytes, message_bound bound);

// The shapes of the signalling bodies that come to the client. A shape that leaves out a nested message makes its
// fields count as one element together, which weakens the bound but never refuses a sound body.
namespace shapes {

/// A message that holds no message: its texts and scalars count one element each.
inline constexpr message_shape flat{};
/// Field 1 holds flat messages, as a list or alone.
inline constexpr nested_field flat_in_field_1[] = {{1, &flat}};

/// client_iot.Iot2Client.Hello holds a scalar, and client_iot.Iot2Client.DevOnlineList lists of texts.
inline constexpr message_shape hello = flat;
inline constexpr message_shape online_list = flat;
/// client_iot.Iot2Client.Config: its connection holds five scalars.
inline constexpr message_shape config{.nested = flat_in_field_1};

/// iot_punch.Candidate: its endpoints hold a text and two scalars each.
inline constexpr message_shape candidate{.nested = flat_in_field_1};
/// iot_punch.PunchRep.Stun: its hosts hold a text and a scalar each; its delays are packed.
inline constexpr std::uint32_t punch_servers_packed[] = {2};
inline constexpr message_shape punch_servers{.nested = flat_in_field_1, .packed = punch_servers_packed};
/// iot_punch.PunchRep.
inline constexpr nested_field punch_answer_fields[] = {{1, &candidate}, {6, &punch_servers}};
inline constexpr message_shape punch_answer{.nested = punch_answer_fields};
/// iot_punch.CandRep.
inline constexpr nested_field candidate_answer_fields[] = {{1, &candidate}};
inline constexpr message_shape candidate_answer{.nested = candidate_answer_fields};

/// iot_turn.TurnInfo: its servers hold a text and two scalars each.
inline constexpr message_shape relay_answer{.nested = flat_in_field_1};

}  // namespace shapes

}  // namespace kx_p2p
