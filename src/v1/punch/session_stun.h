#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "v1/common/client_net_udp.h"
#include "v1/ptcp/ptcp_io.h"
#include "v1/punch/punch_messages.h"
#include "v1/tunnel/heartbeat_log.h"
#include "v1/tunnel/outcome_log.h"
#include "v1/tunnel/port_map_status.h"

namespace kx_p2p_v1 {

/// One UDP socket of a punch attempt. The first, fd0, learns the device's addresses from the punch servers; extra ones,
/// fdx, only probe. The socket whose syn the device answers first carries every stream of the path.
class session_stun final : public client_net<udp> {
public:
    struct stun_notice {
        session_stun& source;
        /// Success when the socket has reached the device, fail when it has closed.
        port_map_status_type type;
        addr_kind kind = addr_kind::unknown;
        service_choice services;
    };

    using stream_notice = port_map_status;

    class listener {
    public:
        /// A result other than 0 turns a paired socket away, which stops it.
        virtual int notify_net_status(const stun_notice& notice) = 0;
        virtual int notify_stream_status(stream_notice notice) = 0;
        virtual void notify_start_batch_port() = 0;
        virtual void notify_start_batch_fd() = 0;
        virtual void notify_stop_batch() = 0;

    protected:
        ~listener() = default;
    };

    session_stun(io_context& context, std::string did, std::weak_ptr<listener> owner, service_request service,
                 attempt_clock clock, bool is_fd0);

    using net_base::can_send;
    bool is_fd0() const { return is_fd0_; }

    /// Before start().
    void set_config(std::shared_ptr<p2p_stun_config> config);

    /// Takes the device's own addresses from an answer of the service. False when the answer is malformed.
    bool set_local_candidate(const Json::Value& body);

    void send_batch_syn(const batch_target& target, addr_kind kind, std::uint32_t number);

    address_states& addr_states() { return addr_states_; }
    /// Null until the socket has paired.
    const Json::Value& pair_summary() const { return pair_summary_; }

    /// Opens the connection's stream. With a `relay_uuid` the stream takes the connection over from that relay.
    int start_channel(std::string_view msg, tunnel_task task, std::string relay_uuid);
    /// Resets the stream at once, without a report.
    void stop_channel(std::string_view msg, object_id conn_id);
    /// Closes the stream, and reports that, once the device has acknowledged all of it.
    void finish_channel(object_id conn_id);
    void ptcp_send(object_id conn_id, net_msg_queue frames);
    std::size_t unacknowledged(object_id conn_id);
    /// The relay has ended: what the stream has brought meanwhile may follow the relay's bytes.
    void stop_cache_msg(object_id conn_id);

private:
    struct candidate {
        udp::endpoint address;
        addr_kind kind = addr_kind::unknown;
        /// The position of a batch's port or socket.
        std::uint32_t number = 0;
        std::uint32_t first_syn_time = 0;
        std::uint32_t count = 0;
        /// Those of the syn loop since its burst began.
        std::uint32_t syns = 0;
        /// The syn loop's round of the last one.
        std::uint64_t last_round = 0;
    };
    using candidate_map = std::map<std::uint64_t, candidate>;

    /// The syns of one kind of address whose burst is over.
    struct slow_share {
        /// The key of the address that had the last turn.
        std::uint64_t turn = 0;
        /// The round whose syn for a probe is taken.
        std::uint64_t answered_round = 0;
    };

    /// An address that told us of itself before any report named its host.
    struct held_address {
        udp::endpoint address;
        addr_kind kind;
    };

    /// A stream that is taking over from a relay.
    struct switch_state {
        std::string relay_uuid;
        /// Counted apart from the connection's own backlog, which must stay free for the relay's last bytes.
        std::shared_ptr<kx::backlog> backlog;
        net_msg_queue cache;
        /// Why the stream closed, if it did so before the relay had ended.
        std::string pending_close;
        bool closed_by_peer = false;
    };

    struct channel {
        session_p2p_util util;
        std::uint32_t conv = 0;
        std::unique_ptr<switch_state> switching;
        bool change_acknowledged = false;
        bool readable = false;
        bool writable = false;
        net_msg_queue pending;
        /// The stream reads from these bytes until it reports that it is writable.
        net_msg current_write;
        byte_buffer received;

        object_id conn_id() const { return util.task().conn_id; }
        /// Begins the channel's log lines.
        std::string label() const;
    };

    int handle_net_status(net_status status) override;
    int packer_first_msg(net_msg& message) override;
    int packer_heart_beat(net_msg& message) override;
    int unpacker_with_endpoint(const datagram& received, bool& got) override;

    // The search for the device.
    link_timeouts free_timeouts() const;
    bool is_known(const udp::endpoint& address) const;
    bool is_device_host(const boost::asio::ip::address& host) const;
    /// Where the device's addresses come from. Each source has places of its own, which the others cannot take.
    enum class source { listed, reported, seen };
    source source_of(const udp::endpoint& address, addr_kind kind) const;
    std::uint32_t syn_budget(const candidate& entry) const;
    /// Listed by the service or reported by a punch server, rather than shown only by a probe or answer.
    bool is_own(const candidate& entry) const;
    bool in_burst(const candidate& entry) const;
    std::size_t places(source from) const;
    bool record_candidate(const udp::endpoint& address, addr_kind kind);
    void add_candidate(const udp::endpoint& address, addr_kind kind);
    void hold(const udp::endpoint& address, addr_kind kind);
    void admit_held();
    void start_syn_loop();
    void send_syn();
    void send_syn_to(candidate& target);
    void send_slow_syn(slow_share& share, bool own);
    void answer_probe(candidate& sender);
    void send_verify_code();
    void arm_resend_timer(boost::asio::steady_timer& timer, std::chrono::milliseconds interval,
                          void (session_stun::*resend)());
    std::chrono::milliseconds next_resend_interval();

    int handle_while_searching(const envelope& message, const udp::endpoint& sender, bool& got);
    void handle_while_paired(const envelope& message, byte_view whole, bool& got);
    void handle_probe(const udp::endpoint& sender);
    server_info* find_server(const udp::endpoint& sender);
    void handle_ok(const udp::endpoint& sender);
    void handle_candidate(byte_view payload, const udp::endpoint& sender);
    void classify_candidate(const udp::endpoint& address);
    void check_stop_batch();
    int handle_synack(byte_view payload, const udp::endpoint& sender);
    void select_this_stun(const udp::endpoint& sender, bool from_candidates);
    void summarise_pairing(const udp::endpoint& sender, bool from_candidates);
    int report_pairing();
    void stop_private();

    // The streams of a paired socket.
    void create_multiplexer();
    void stop_all_channels();
    channel* find_channel(object_id conn_id);
    void remove_channel(const channel& stream);
    void ptcp_notify_cb_type_fun(std::uint32_t conv, kx_ptcp::ptcp_state state);
    void ptcp_send_cb_type_fun(const bq::shared_buffer& packet);
    void send_first_messages(channel& stream);
    void ptcp_send_app_data(channel& stream);
    void read_when_room(channel& stream);
    int ptcp_get_app_data(channel& stream);
    int notify_ptcp_data(channel& stream, const envelope& message);
    int dispatch_msg(channel& stream, const envelope& message);
    int handle_change_ack(channel& stream);
    void handle_stream_closed(channel& stream);
    void abort_channel(channel& stream);
    int notify_ptcp_status(const channel& stream, port_map_status_type type, std::string text, bool peer_ended = false);
    void use_business_timers(bool business);

    std::weak_ptr<listener> owner_;
    service_request service_;
    attempt_clock clock_;
    bool is_fd0_;
    std::shared_ptr<p2p_stun_config> config_;

    /// Echoed by the device, so that only a host that got our syn can answer it.
    const std::uint32_t socket_id_;
    /// The addresses that the syn loop sends to, and those that the batch phases have tried.
    candidate_map candidates_;
    candidate_map batch_addrs_;
    /// The device's hosts as the service names them; those that the punch servers see it at are in the configuration.
    std::set<boost::asio::ip::address> service_hosts_;
    std::deque<held_address> held_;
    boost::asio::steady_timer syn_timer_{context_};
    boost::asio::steady_timer verify_timer_{context_};
    bool syn_loop_started_ = false;
    std::uint64_t syn_round_ = 0;
    slow_share own_share_;
    slow_share seen_share_;
    std::size_t retransmit_index_ = 0;
    address_states addr_states_;

    bool is_p2p_success_ = false;
    addr_kind chosen_kind_ = addr_kind::unknown;
    service_choice services_;
    Json::Value pair_summary_;
    heartbeat_log heartbeat_log_;

    std::shared_ptr<kx_ptcp::ptcp_io> ptcp_;
    std::map<object_id, channel> channels_;
    std::map<std::uint32_t, object_id> conv_to_conn_;
    bool business_timers_ = false;
};

}  // namespace kx_p2p_v1
