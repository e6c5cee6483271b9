// The library's one life: not yet initialised, running, shut down.
#pragma once

#include "KXP2PLibrary.h"

namespace kx::api {

int initialise(const kx_p2p_agent_init_param& param);

/// Not from a worker, nor from within a call.
int shut_down();

/// Logs an error and returns true when this thread is within a call of the library, as in the status callback that
/// kx_p2p_register_id() makes on the caller's thread. `name` would wait for that call to end.
bool refused_within_a_call(const char* name);

/// Marks an export's call as being in progress. The workers are not stopped under a call that was admitted, so it may
/// post to them and wait. A call that is not admitted has to return at once: nothing waits for it.
class call_scope {
public:
    call_scope();
    call_scope(const call_scope&) = delete;
    call_scope& operator=(const call_scope&) = delete;
    ~call_scope();

    /// Whether the library was running when the call began.
    bool admitted() const { return admitted_; }

private:
    bool admitted_;
};

/// False from the moment that a shutdown begins.
bool is_running();

/// True from the moment that a shutdown begins, or the process begins to exit.
bool has_ended();

}  // namespace kx::api
