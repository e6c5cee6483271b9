// Log lines of current-generation objects. Each begins with the desc() that is in scope.
#pragma once

#include "common/log.h"

#define KX_V1_LOG(level, tag, ...) KX_LOG_TO(::kx_p2p_v1::log, level, tag, desc(), __VA_ARGS__)

// Connections, signalling, punching and relaying.
#define KX_NET_DEBUG(...) KX_V1_LOG(debug, "sdk-net ", __VA_ARGS__)
#define KX_NET_INFO(...) KX_V1_LOG(info, "sdk-net ", __VA_ARGS__)
#define KX_NET_WARN(...) KX_V1_LOG(warn, "sdk-net ", __VA_ARGS__)
#define KX_NET_ERROR(...) KX_V1_LOG(error, "sdk-net ", __VA_ARGS__)

// The decisions of a session.
#define KX_P2P_INFO(...) KX_V1_LOG(info, "sdk-p2p ", __VA_ARGS__)
#define KX_P2P_WARN(...) KX_V1_LOG(warn, "sdk-p2p ", __VA_ARGS__)
#define KX_P2P_ERROR(...) KX_V1_LOG(error, "sdk-p2p ", __VA_ARGS__)

// The life cycle of a client_base, which an object that exists by the thousand switches off.
#define KX_LIFECYCLE(...)                                             \
    do {                                                              \
        if (log_lifecycle_) KX_V1_LOG(info, "sdk-none", __VA_ARGS__); \
    } while (false)
