// Session handles, and the choice of the generation that serves each.
#pragma once

#include "KXP2PLibrary.h"

namespace kx::api {

enum class operation { start_connect, stop_connect, start_port_mapping, stop_port_mapping, status };

struct session_call {
    /// The export, for the log.
    const char* name;
    operation what;
    const char* json = nullptr;
    kx_p2p_agent_status_info* info = nullptr;
};

/// Logs an error and returns true when `name`, which waits for a worker, is being called on one.
bool refused_on_worker(const char* name);

kx_p2p_session_handle create_session(const kx_p2p_agent_session_param* param);
int destroy_session(kx_p2p_session_handle handle);
int call_session(kx_p2p_session_handle handle, const session_call& call);
int check_device_online(const char* json);

/// For uninit: ends the sessions that the application has left alive. Their handles stay known.
void stop_all_sessions();

}  // namespace kx::api
