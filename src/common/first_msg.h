// Looks at the first bytes that an application sends to a mapped port.
#pragma once

#include <string>

#include "common/byte_buffer.h"

namespace kx {

enum class first_msg {
    need_more,
    done,
    /// A control message announced 16 MiB or more; the connection has to end.
    too_long,
};

/// What the first bytes announced. The text itself may be 16 MiB of anything, so only its loggable form is kept.
struct first_text {
    /// The text as a log line may show it (`kx::loggable`); empty when there is none.
    std::string shown;
    /// The text began with "[stream]", or else with "[conn]".
    bool stream = false;
    bool conn = false;
};

/// A control message ("KXP2PMSG", a 32-bit length, a terminated text) is taken off the buffer and gives its text. A
/// request line that begins with GET or POST stays in the buffer and gives its upper-case form. Anything else gives
/// none.
first_msg parse_first_msg(byte_buffer& buffer, first_text& text);

/// Once `buffer` is empty, lets go of what a long control message made it grow to, which its connection would
/// otherwise keep for as long as it lives.
void release_header_room(byte_buffer& buffer);

}  // namespace kx

namespace kx_p2p {
using kx::parse_first_msg;
}
