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

/// A control message ("KXP2PMSG", a 32-bit length, a terminated text) is taken off the buffer and gives its text. A
/// request line that begins with GET or POST stays in the buffer and gives its upper-case form. Anything else gives
/// none.
first_msg parse_first_msg(byte_buffer& buffer, std::string& text);

}  // namespace kx

namespace kx_p2p {
using kx::parse_first_msg;
}
