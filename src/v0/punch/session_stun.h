#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "v0/common/frame.h"
#include "v0/common/udp_client.h"
#include "v0/proto/client_device.pb.h"
#include "v0/proto/client_stun.pb.h"
#include "v0/ptcp/ptcp_io_v0.h"
#include "v0/signalling/client_manager_iot.h"
#include "v0/tunnel/attempt_trace.h"
#include "v0/tunnel/local_connection.h"
#include "v0/tunnel/protocol_choice.h"

namespace kx_p2p {

/// One hole-punching attempt from one UDP socket. It announces itself to the punch servers and probes every address
/// that it learns for the device, until the device answers. From then on it is the punched path, and carries one
/// stream, a channel, for each local connection.
class session_stun final : public udp_client {
public:
    /// Without `iot_manager` the outcome is not reported to the service.
    session_stun(kx::io_context& context, std::string device_id, std::shared_ptr<client_manager_iot> iot_manager,
                 std::weak_ptr<p2p_session_base> session, std::string app_protocol);
    ~session_stun() override;

    /// Once, before start(). False, and nothing taken, for an answer that cannot be used.
    bool set_response(iot_punch::PunchRep&& answer);
    void add_response(const iot_punch::CandRep& answer);

    using udp_client::stop;
    void stop(call_by reason);

    // Each returns 0 or -1.
    int channel_connect_in_loop(const std::shared_ptr<local_connection>& local, std::uint32_t conv);
    /// Takes all of `messages`, or none.
    int channel_send_in_loop(net_msg_queue& messages, std::uint32_t conv);
    /// Whatever the device has not acknowledged is lost.
    int channel_close_in_loop(std::uint32_t conv);

    /// No more bytes follow. The channel ends when the device has acknowledged all.
    void channel_finish_in_loop(std::uint32_t conv);
    std::size_t unacknowledged(std::uint32_t conv) const { return ptcp_ ? ptcp_->unacknowledged(conv) : 0; }

private:
    struct host {
        std::string ip;
        std::uint32_t port;
    };
    /// Whose word an address of the device's rests on.
    enum class address_source { service, punch_server, own_probe };
    struct endpoint_state {
        udp::endpoint endpoint;
        endpoint_progress progress;
        address_source source = address_source::service;
        std::uint32_t probes = 0;
        std::chrono::steady_clock::time_point first_probe{};
        std::chrono::steady_clock::time_point last_probe{};
        /// When a probe last came from the address.
        std::chrono::steady_clock::time_point last_heard{};
    };
    /// The keys are unique across the three tables; a message's header may name one.
    using endpoint_table = std::map<std::uint32_t, endpoint_state>;

    struct channel {
        std::weak_ptr<local_connection> local;
        bool first_msg_pending = true;
        bool readable = false;
        bool writeable = false;
        net_msg_queue pending;
        /// The stream reads from this until it reports that it is writeable again.
        net_msg in_flight;
        /// Read from the stream and not yet given to the local connection.
        byte_buffer gathered;
    };

    // Probing: session_stun.cpp.
    int packer(net_msg& message) override;
    int heart_beat_packer(net_msg& message) override;
    int handle_connect_status(net_status status) override;
    void end_attempt();

    /// Returns how many of its addresses were taken.
    std::size_t add_lan_hosts(const iot_punch::Candidate& candidate);
    void resolve_next_lan();
    void resolve_next_stun();
    struct table_entries {
        endpoint_status status;
        std::size_t capacity;
    };
    void resolve_first(std::deque<host>& hosts, endpoint_table& table, table_entries made,
                       void (session_stun::*then)());
    static endpoint_state* find_endpoint(endpoint_table& table, const udp::endpoint& endpoint);
    endpoint_state& add_endpoint(endpoint_table& table, const udp::endpoint& endpoint, endpoint_status status);

    void start_send_msg_to_stun_and_lan_device();
    std::chrono::milliseconds syn_period() const;
    /// Whether an address has had its first burst of probes.
    static bool probing_over(const endpoint_state& target);
    std::chrono::milliseconds round_pace(const endpoint_state& target) const;
    static bool probe_due(const endpoint_state& target, std::chrono::milliseconds pace);
    int probe(endpoint_state& target);
    void packer_all_syn();
    void packer_all_stun();
    int packer_to_device(net_msg& out, const client_device::Client2Device& body) const;
    int send_to_device(const client_device::Client2Device& body, const udp::endpoint& destination, bool pad);
    int send_syn(const udp::endpoint& destination);
    void send_to_stun(const MessageLite& body, const udp::endpoint& destination);
    void report_trace();

    // Receiving and pairing: session_stun_receive.cpp.
    int unpacker(const datagram& received) override;
    int unpacker_buffers(std::span<const datagram> batch) override;
    int dispatch_msg(const frame& message, const udp::endpoint& sender);
    int handle_stun_msg(const frame& message, const udp::endpoint& sender);
    void handle_candidates(const client_stun::Stun2Client::Candidate& candidate, std::uint32_t index);
    int handle_device_msg(const frame& message, const udp::endpoint& sender);
    /// Returns the entry of a device address that the message concerns, and whether the address is new to it.
    std::pair<endpoint_state*, bool> add_candidate_endpoint(std::uint32_t index, const udp::endpoint& endpoint,
                                                            address_source source);
    bool make_room_for(address_source newcomer);
    endpoint_state* find_probed(const udp::endpoint& endpoint);
    int pair(const client_device::Device2Client::SynAck& syn_ack, const udp::endpoint& sender);
    /// Whether a repeated SynAck is answered: the first few at once, then one a round.
    bool ack_again_due();
    int send_ack(bool pad);

    // Channels: session_stun_channels.cpp.
    void create_ptcp_io();
    void send_cb_type_fun(byte_view segment, bool is_syn);
    void notify_cb_type_fun(std::uint32_t conv, kx_ptcp_v0::ptcp_state state);
    void send_app_data_in_loop(std::uint32_t conv, channel& stream);
    void read_when_room(std::uint32_t conv);
    int get_app_data_in_loop(std::uint32_t conv, channel& stream);
    void deliver_when_quiet(std::uint32_t conv, std::size_t size_before, int turns_left);
    int deliver(channel& stream);
    void abort_channel(std::uint32_t conv, int error);
    void end_channel(std::uint32_t conv, std::string_view reason, kx::tunnel_end how);
    void end_all_channels();

    std::shared_ptr<client_manager_iot> iot_manager_;
    std::weak_ptr<p2p_session_base> session_;
    protocol_choice protocols_;
    iot_punch::PunchRep punch_rep_;
    std::uint16_t mtu_ = 0;

    bool started_ = false;
    bool stun_answered_ = false;
    bool had_recv_syn_ack_ = false;
    bool ended_ = false;
    int acks_again_ = 0;
    std::chrono::steady_clock::time_point last_ack_again_{};

    udp::resolver host_resolver_{context_};
    std::deque<host> lan_hosts_;
    std::deque<host> stun_hosts_;
    /// The device's addresses taken from all the service's answers together.
    std::size_t lan_hosts_taken_ = 0;
    std::uint32_t endpoint_key_ = 1;
    /// The device's addresses in its own network, as the signalling service gave them.
    endpoint_table lan_endpoints_;
    /// Its addresses as the punch servers and its own probes show them.
    endpoint_table remote_endpoints_;
    endpoint_table stun_endpoints_;

    boost::asio::steady_timer syn_timer_{context_};
    boost::asio::steady_timer stun_timer_{context_};
    int resend_index_ = 0;

    std::shared_ptr<kx_ptcp_v0::ptcp_io> ptcp_;
    std::map<std::uint32_t, channel> channels_;
    /// Those of the batch in hand; a member to keep its capacity.
    std::vector<byte_view> segments_;

    attempt_trace trace_{this};
    bool reported_ = false;
};

}  // namespace kx_p2p
