#pragma once

namespace kx_p2p_v1 {

/// A session, as the signalling manager sees it. Called on the manager's thread.
class subscriber {
public:
    /// 0 (online), -51 (asleep), -22 (offline), or the reason why the device cannot be watched.
    virtual void handle_id_online_status(int status) = 0;

    /// The subscription is gone, and nothing more will be heard until the session subscribes again.
    virtual void handle_subscription_dropped() = 0;

    /// Offers the slot for one complex punch attempt. 0 when the session takes it.
    virtual int notify_complex_stun() = 0;

protected:
    ~subscriber() = default;
};

}  // namespace kx_p2p_v1
