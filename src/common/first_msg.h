// Looks at the first bytes that an application sends to a mapped port.
#pragma once

#include <cstdint>
#include <string>

#include "common/byte_buffer.h"

namespace kx {

enum class first_msg {
    need_more,
    done,
    /// A control message announced 16 MiB or more; the connection has to end.
    too_long,
};

/// What the first bytes announced, kept by their connection from one read to the next. The text itself may be 16 MiB
/// of anything, so only its loggable form is kept, and the rest is dropped as it arrives.
struct first_text {
    /// The text as a log line may show it (`kx::loggable`); empty when there is none.
    std::string shown;
    /// The text began with "[stream]", or else with "[conn]".
    bool stream = false;
    bool conn = false;
    /// What is still to come of a control message whose start has been read.
    std::uint32_t unread = 0;
};

/// A control message ("KXP2PMSG", a 32-bit length, a terminated text) is taken off the buffer and gives its text. A
/// request line that begins with GET or POST stays in the buffer and gives its upper-case form. Anything else gives
/// none. Called again with the same `text` after need_more, it goes on where it left off.
first_msg parse_first_msg(byte_buffer& buffer, first_text& text);

}  // namespace kx

namespace kx_p2p {
using kx::parse_first_msg;
}
