// The result codes are those of the public header; inside the library they travel as int.
#pragma once

#include "KXP2PLibrary.h"

namespace kx {

/// The static text of a code, or "unknown_error".
const char* error_text(int code);

}  // namespace kx
