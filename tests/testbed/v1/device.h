#pragma once

#include "testbed/v1/device_udp.h"
#include "testbed/v1/tunnel.h"

namespace testbed::v1 {

struct device_options {
    std::string id;
    /// The TCP service that every tunnel is connected to, when its first bytes come.
    tcp::endpoint service;
    bool relay = true;
    bool punch = true;
    /// How long the answer to a punch request takes; connections made meanwhile begin on a relay.
    clock::duration punch_delay{0};
    /// The service sends the device's own address after the punch servers', as for a device in the client's network.
    bool announces_address = false;
    /// Listed by the service ahead of the device's own address, as those of its other interfaces would be.
    std::vector<udp::endpoint> other_addresses;
    /// A relay is let go, with a plain end, when the client's first bytes reach it, as one that the device let go while
    /// it was kept in reserve.
    bool lets_relays_go_unused = false;
    /// The services offered, in the device's bits.
    std::uint16_t services = 0xff;
    impairment link = {};
    site where = {};
};

/// A device that takes tunnels over relays and punched paths and connects each to a real TCP service.
class device {
public:
    device(asio::io_context& io, device_options initial, witness& observer);

    /// Takes a client's connection that a relay server has paired.
    void accept_relay(const channel_ptr& relay, const std::string& uuid);

    /// While held, requests to move a tunnel to a stream wait for their answer.
    void hold_changes(bool held);

    /// The tunnels that have carried bytes and are still open, oldest first.
    std::vector<std::shared_ptr<tunnel>> tunnels() const;
    device_udp& udp_side() { return udp_; }

    device_options options;

private:
    struct inlet;

    std::shared_ptr<tunnel> open_tunnel(channel_ptr relay, channel_ptr stream);
    void accept_stream(const std::shared_ptr<reliable_stream>& stream);
    bool check_message(inlet& from, type kind, std::string_view payload, type service_message);
    void handle_relay_message(inlet& from, const std::string& uuid, type kind, std::string_view payload);
    void handle_stream_message(const std::shared_ptr<inlet>& from, type kind, std::string_view payload);
    void change(const std::shared_ptr<inlet>& from, const std::string& relay_uuid);

    asio::io_context& io_;
    witness& witness_;
    device_udp udp_;
    std::vector<std::weak_ptr<tunnel>> tunnels_;
    std::map<std::string, std::weak_ptr<tunnel>> relayed_;
    bool changes_held_ = false;
    std::vector<std::function<void()>> held_changes_;
};

}  // namespace testbed::v1
