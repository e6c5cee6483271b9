#pragma once

#include "common/log.h"

namespace kx {

/// Calls one of the application's callbacks, if it gave one. What that throws must not unwind the library's handlers.
template <class... Parameters, class... Args>
void call_application(void (*callback)(Parameters...), Args... args) {
    try {
        if (callback != nullptr) callback(args...);
    } catch (...) {
        KX_LOG_ERROR("===<callback>, exception");
    }
}

}  // namespace kx
