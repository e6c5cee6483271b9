// A punch socket's search for the device, up to the pairing.
#include "v1/punch/session_stun.h"

#include <algorithm>
#include <functional>
#include <random>
#include <vector>

#include <openssl/rand.h>

#include "v1/common/log.h"

namespace kx_p2p_v1 {
namespace {

constexpr std::chrono::milliseconds syn_interval{50};
/// The service lists the device's addresses on each of its interfaces, of which bridges, tunnels and aliases may
/// give it many. What probes and syn-acks show is counted apart, so that neither crowds out the other: the device is
/// behind a NAT or two, and the rest of those would come from strangers.
constexpr std::size_t max_listed_candidates = 8;
constexpr std::size_t max_seen_candidates = 8;
/// Five seconds of syns in a first burst, the usual time that an attempt is given.
constexpr std::uint32_t max_syns_per_candidate = 100;
/// A second of syns. The device answers a syn at once, and a probe shows a path that is already open, so an address
/// that probes or answers and then stays silent to our syns is most likely a stranger's; its place must pass on.
constexpr std::uint32_t max_syns_per_seen = 20;
/// After its burst an address still gets syns, for a device may come up or its link wake at any time of the attempt,
/// but slowly, in turn with the others, so that strangers' share stays small however many they are: each round, one
/// syn to the next of the device's own addresses and one to the next of those that probes and answers showed, and one
/// more in each kind to an address that has just probed. No address gets more than one every quarter of a second.
constexpr std::uint64_t rounds_between_slow_syns = 5;

std::uint32_t random_socket_id() {
    std::uint32_t id = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof id) != 1) id = std::random_device()();
    return id;
}

void add_once(std::vector<batch_target>& targets, const udp::endpoint& address) {
    if (std::find(targets.begin(), targets.end(), address) == targets.end()) targets.push_back(address);
}

bool every_server(const p2p_stun_config& config, bool server_info::*flag) {
    return std::all_of(config.server_list.begin(), config.server_list.end(), std::mem_fn(flag));
}

bool is_reported(const p2p_stun_config& config, const udp::endpoint& address) {
    return std::any_of(config.server_list.begin(), config.server_list.end(), [&](const server_info& server) {
        return server.address_reported && server.candidate_address == address;
    });
}

}  // namespace

session_stun::session_stun(io_context& context, std::string did, std::weak_ptr<listener> owner, service_request service,
                           attempt_clock clock, bool is_fd0)
    : client_net(context, std::move(did), is_fd0),
      owner_(std::move(owner)),
      service_(std::move(service)),
      clock_(clock),
      is_fd0_(is_fd0),
      socket_id_(random_socket_id()) {}

link_timeouts session_stun::free_timeouts() const {
    return {config_->create_time, config_->heartbeat_time, config_->client_heartbeat_timeout};
}

void session_stun::set_config(std::shared_ptr<p2p_stun_config> config) {
    config_ = std::move(config);
    if (is_fd0_) {
        for (const server_info& server : config_->server_list) addr_states_.open(server.text(), addr_kind::stun_server);
    }
    set_timeouts(free_timeouts());
}

int session_stun::packer_first_msg(net_msg& /*message*/) {
    if (!is_fd0_) return kx_p2p_success;
    send_verify_code();
    start_syn_loop();
    return kx_p2p_success;
}

int session_stun::packer_heart_beat(net_msg& message) {
    if (is_p2p_success_) message = make_message(message_type::punch_heartbeat);
    return kx_p2p_success;
}

bool session_stun::set_local_candidate(const Json::Value& body) {
    for (const Json::Value& element : kx::json_reader(body).value("candidate")) {
        if (element.isNull()) continue;
        kx::json_reader entry(element);
        const auto address = ipv4_endpoint(entry.text("ip"), static_cast<std::uint16_t>(entry.low32("port")));
        if (!entry.ok()) return false;
        if (!address) continue;
        service_hosts_.insert(address->address());
        if (!batch_addrs_.contains(endpoint_key(*address))) record_candidate(*address, addr_kind::local_candidate);
    }
    admit_held();
    start_syn_loop();
    KX_NET_INFO("<set_local_candidate>, ret:{}", 0);
    return true;
}

bool session_stun::is_known(const udp::endpoint& address) const {
    return candidates_.contains(endpoint_key(address)) || batch_addrs_.contains(endpoint_key(address));
}

// A NAT may give the device another port for each destination, but not another host.
bool session_stun::is_device_host(const boost::asio::ip::address& host) const {
    if (service_hosts_.contains(host)) return true;
    if (!config_) return false;
    const auto& servers = config_->server_list;
    return std::any_of(servers.begin(), servers.end(), [&](const server_info& server) {
        return server.address_reported && server.candidate_address.address() == host;
    });
}

// A single server's report is no candidate of its own, since only two tell the kind of NAT; the device's probe or
// answer from that very address is what punch servers report all the same, and no stranger at the device's host can
// crowd it out.
session_stun::source session_stun::source_of(const udp::endpoint& address, addr_kind kind) const {
    if (kind == addr_kind::local_candidate) return source::listed;
    if (kind == addr_kind::stun_candidate || (config_ && is_reported(*config_, address))) return source::reported;
    return source::seen;
}

std::uint32_t session_stun::syn_budget(const candidate& entry) const {
    return is_own(entry) ? max_syns_per_candidate : max_syns_per_seen;
}

bool session_stun::is_own(const candidate& entry) const {
    return source_of(entry.address, entry.kind) != source::seen;
}

bool session_stun::in_burst(const candidate& entry) const {
    return entry.syns < syn_budget(entry);
}

// A punch server reports one address, so each has a place for it; a stranger who probes from the device's host cannot
// take that place, and one whose syns have all gone unanswered gives its own up.
std::size_t session_stun::places(source from) const {
    switch (from) {
    case source::listed: return max_listed_candidates;
    case source::reported: return config_ ? config_->server_list.size() : 0;
    case source::seen: return max_seen_candidates;
    }
    return 0;
}

// An address is remembered for the whole attempt. Those that probes and answers show take a place for a second, so
// within the minute that an attempt lasts at most, a few hundred are remembered, apart from the device's own.
bool session_stun::record_candidate(const udp::endpoint& address, addr_kind kind) {
    if (const auto known = candidates_.find(endpoint_key(address)); known != candidates_.end()) {
        // Named anew by the service or a punch server, as when the device has come up since: a burst again. Each of
        // them names an address once, so the device's own places stay within their number.
        if (kind == addr_kind::local_candidate || kind == addr_kind::stun_candidate) known->second.syns = 0;
        return true;
    }
    const source from = source_of(address, kind);
    const auto holds_place = [&](const auto& entry) {
        return source_of(entry.second.address, entry.second.kind) == from && in_burst(entry.second);
    };
    if (static_cast<std::size_t>(std::ranges::count_if(candidates_, holds_place)) >= places(from)) {
        KX_NET_DEBUG("<add_candidate>, too_many, dropped:{}", address_text(address));
        return false;
    }
    candidates_.emplace(endpoint_key(address), candidate{address, kind});
    addr_states_.open(address_text(address), kind)["type"] = addr_type_name(kind);
    return true;
}

void session_stun::add_candidate(const udp::endpoint& address, addr_kind kind) {
    if (endpoint_key(address) == 0) return;
    if (!is_device_host(address.address())) return hold(address, kind);
    if (record_candidate(address, kind)) start_syn_loop();
}

// The report that names the host may come after the device's probe; the newest few wait for it.
void session_stun::hold(const udp::endpoint& address, addr_kind kind) {
    const auto same = [&](const held_address& held) { return held.address == address; };
    if (std::any_of(held_.begin(), held_.end(), same)) return;
    if (held_.size() >= max_seen_candidates) held_.pop_front();
    held_.push_back({address, kind});
}

void session_stun::admit_held() {
    const auto reported = [this](const held_address& held) { return is_device_host(held.address.address()); };
    const auto admitted = std::stable_partition(held_.begin(), held_.end(), std::not_fn(reported));
    const std::vector<held_address> ready(admitted, held_.end());
    held_.erase(admitted, held_.end());
    for (const held_address& held : ready) add_candidate(held.address, held.kind);
}

void session_stun::start_syn_loop() {
    if (running() && !candidates_.empty() && !std::exchange(syn_loop_started_, true)) send_syn();
}

void session_stun::send_syn() {
    ++syn_round_;
    for (auto& entry : candidates_) {
        if (in_burst(entry.second)) send_syn_to(entry.second);
    }
    send_slow_syn(own_share_, true);
    send_slow_syn(seen_share_, false);
    arm_resend_timer(syn_timer_, syn_interval, &session_stun::send_syn);
}

void session_stun::send_syn_to(candidate& target) {
    ++target.syns;
    target.last_round = syn_round_;
    if (target.count == 0) {
        target.first_syn_time = clock_.elapsed_ms();
        target.count = 1;
    }
    send(build_syn(*config_, socket_id_, target.address));
}

// In key order from where the last one went, so that every address has its turn.
void session_stun::send_slow_syn(slow_share& share, bool own) {
    const auto due = [&](const candidate_map::value_type& entry) {
        return is_own(entry.second) == own && !in_burst(entry.second) &&
               syn_round_ - entry.second.last_round >= rounds_between_slow_syns;
    };
    auto next = std::find_if(candidates_.upper_bound(share.turn), candidates_.end(), due);
    if (next == candidates_.end()) next = std::find_if(candidates_.begin(), candidates_.end(), due);
    if (next == candidates_.end()) return;
    share.turn = next->first;
    send_syn_to(next->second);
}

// A probe shows that the sender is up now, and a flood of them draws no more than one syn a round for each kind.
void session_stun::answer_probe(candidate& sender) {
    slow_share& share = is_own(sender) ? own_share_ : seen_share_;
    if (in_burst(sender) || sender.last_round == syn_round_ || share.answered_round == syn_round_) return;
    share.answered_round = syn_round_;
    send_syn_to(sender);
}

void session_stun::send_batch_syn(const batch_target& target, addr_kind kind, std::uint32_t number) {
    if (!can_send() || target.port() == 0) return;
    const candidate fresh{target, kind, number, clock_.elapsed_ms()};
    ++batch_addrs_.try_emplace(endpoint_key(target), fresh).first->second.count;
    send(build_syn(*config_, socket_id_, target));
}

void session_stun::send_verify_code() {
    if (every_server(*config_, &server_info::answered)) return;
    for (const server_info& server : config_->server_list) {
        const auto address = ipv4_endpoint(server.ip.value(), server.port);
        if (server.answered || !address) continue;
        send(build_verify_code(*config_, *address));
        addr_states_.stamp(server.text(), "send_verify_code", clock_.elapsed_ms());
    }
    arm_resend_timer(verify_timer_, next_resend_interval(), &session_stun::send_verify_code);
}

std::chrono::milliseconds session_stun::next_resend_interval() {
    return config_->retransmit.at(std::min(retransmit_index_++, config_->retransmit.size() - 1));
}

void session_stun::arm_resend_timer(boost::asio::steady_timer& timer, std::chrono::milliseconds interval,
                                    void (session_stun::*resend)()) {
    timer.expires_after(interval);
    timer.async_wait(while_running([this, resend](const error_code& cancelled) {
        if (!cancelled && !is_p2p_success_) (this->*resend)();
    }));
}

// Anyone can send to this socket, so a datagram that is malformed or out of place is dropped and ends nothing.
int session_stun::unpacker_with_endpoint(const datagram& received, bool& got) {
    envelope message{};
    if (read_envelope(received.bytes, message) != envelope_state::complete) return kx_p2p_success;
    if (!is_p2p_success_) return handle_while_searching(message, received.sender, got);
    if (received.sender == peer()) handle_while_paired(message, received.bytes, got);
    return kx_p2p_success;
}

void session_stun::handle_while_paired(const envelope& message, byte_view whole, bool& got) {
    switch (message.type) {
    case message_type::segment:
        got = true;
        KX_NET_DEBUG("send <udp::recvfrom> data to ptcp, size:{}", whole.size());
        // A segment runs to the end of its datagram; its length field is always 0.
        ptcp_->notify_packet(whole.subspan(envelope::header_size));
        break;
    case message_type::punch_heartbeat:
        got = true;
        if (heartbeat_log_.due()) KX_NET_INFO("<dispatch_msg> recv_heartbeat");
        break;
    case message_type::syn_ack: got = true; break;
    case message_type::probe: break;
    default: KX_NET_WARN("<unpacker_udp_msg>, recv_unknown_type:{}", static_cast<int>(message.type));
    }
}

int session_stun::handle_while_searching(const envelope& message, const udp::endpoint& sender, bool& got) {
    switch (message.type) {
    case message_type::punch_heartbeat: got = true; break;
    case message_type::probe: handle_probe(sender); break;
    case message_type::punch_ok: handle_ok(sender); break;
    case message_type::punch_addresses: handle_candidate(message.payload, sender); break;
    case message_type::segment: KX_NET_WARN("<unpacker> ptcp is null or !is_p2p_success_:{}", is_p2p_success_); break;
    case message_type::syn_ack:
        got = true;
        if (const int result = handle_synack(message.payload, sender); result != 0) {
            KX_NET_ERROR("<dispatch_msg> handle_synack failed, ret:{}", result);
            return result;
        }
        KX_NET_INFO("<dispatch_msg> recv_synack");
        break;
    default: KX_NET_WARN("<unpacker_udp_msg>, recv_unknown_type:{}", static_cast<int>(message.type));
    }
    return kx_p2p_success;
}

void session_stun::handle_probe(const udp::endpoint& sender) {
    if (const auto known = candidates_.find(endpoint_key(sender)); known != candidates_.end()) {
        return answer_probe(known->second);
    }
    add_candidate(sender, is_fd0_ ? addr_kind::fd0_null_addr : addr_kind::fdx_null_addr);
    if (candidates_.contains(endpoint_key(sender))) KX_NET_INFO("<dispatch_msg> recv_null");
}

server_info* session_stun::find_server(const udp::endpoint& sender) {
    if (!is_fd0_) return nullptr;
    for (server_info& server : config_->server_list) {
        if (ipv4_endpoint(server.ip.value(), server.port) == sender) return &server;
    }
    return nullptr;
}

void session_stun::handle_ok(const udp::endpoint& sender) {
    server_info* server = find_server(sender);
    if (server == nullptr) return;
    addr_states_.stamp(server->text(), "recv_ok", clock_.elapsed_ms());
    if (!std::exchange(server->answered, true)) KX_NET_INFO("<dispatch_msg> recv_ok");
}

void session_stun::handle_candidate(byte_view payload, const udp::endpoint& sender) {
    server_info* server = find_server(sender);
    const auto report = parse_address_report(payload);
    if (server == nullptr || !report) return;

    if (!server->address_reported) {
        if (Json::Value* state = addr_states_.stamp(server->text(), "recv_candidate", clock_.elapsed_ms())) {
            (*state)["candidate"] = address_text(report->candidate);
        }
        classify_candidate(report->candidate);
        server->answered = server->address_reported = true;
        server->first_address = report->first;
        server->candidate_address = report->candidate;
        admit_held();
        if (every_server(*config_, &server_info::address_reported)) check_stop_batch();
        KX_NET_INFO("<dispatch_msg> recv_candidate");
    }
    send(build_reply(*config_, sender));
}

/// Tells the kind of the device's NAT by comparing where two servers see the device.
void session_stun::classify_candidate(const udp::endpoint& address) {
    const auto owner = owner_.lock();
    if (!owner) return;
    bool compared = false;
    bool same_host_seen = false;
    for (const server_info& other : config_->server_list) {
        compared |= other.address_reported;
        if (!other.address_reported || other.candidate_address.address() != address.address()) continue;
        same_host_seen = true;
        if (other.candidate_address.port() == address.port()) {
            if (!batch_addrs_.contains(endpoint_key(address))) add_candidate(address, addr_kind::stun_candidate);
            add_once(config_->batch_fd_targets, address);
            owner->notify_start_batch_fd();
        } else {
            add_once(config_->batch_port_targets, address);
            owner->notify_start_batch_port();
        }
    }
    if (compared && !same_host_seen && !batch_addrs_.contains(endpoint_key(address))) {
        add_candidate(address, addr_kind::stun_candidate);
    }
}

void session_stun::check_stop_batch() {
    if (!config_->batch_fd_targets.empty()) return;
    std::set<udp::endpoint> first_addresses;
    for (const server_info& server : config_->server_list) first_addresses.insert(server.first_address);
    const auto owner = owner_.lock();
    if (owner && first_addresses.size() < config_->server_list.size()) owner->notify_stop_batch();
}

int session_stun::handle_synack(byte_view payload, const udp::endpoint& sender) {
    const auto answer = parse_syn_ack(payload);
    if (!answer) return kx_p2p_success;
    const bool answers_our_syn =
        answer->socket_id == socket_id_ && is_known(answer->target) && is_device_host(sender.address());

    std::uint16_t chosen = 0;
    if (handle_protocol(answer->device_protocols, service_.protocol, chosen) != 0) {
        KX_NET_ERROR("<handle_synack>, but_protocol_is_0");
        return answers_our_syn ? kx_p2p_fail : kx_p2p_success;
    }
    if (answers_our_syn) {
        services_ = {answer->device_protocols, chosen};
        select_this_stun(sender, candidates_.contains(endpoint_key(answer->target)));
    } else if (!is_known(answer->target)) {
        add_candidate(sender, is_fd0_ ? addr_kind::fd0_synack_addr : addr_kind::fdx_synack_addr);
    }
    return kx_p2p_success;
}

void session_stun::select_this_stun(const udp::endpoint& sender, bool from_candidates) {
    summarise_pairing(sender, from_candidates);
    log_lifecycle_ = true;
    create_multiplexer();
    set_endpoint(sender);
    receive_in_batches(envelope::header_size + kx_ptcp::ptcp_io::usable_mtu(config_->mtu_size));
    set_recv_buf_size(config_->recv_buf_per_stream);

    const void* multiplexer = ptcp_.get();
    const int result = process_net_status(net_status::send_ready);
    const char* found_by = from_candidates ? "candidate" : is_fd0_ ? "batch_port" : "batch_fd";
    KX_NET_INFO("ptcp:{}, <select_this_stun>, msg:{}_{}_recv_syn_ack, ret:{}", multiplexer, is_fd0_ ? "fd0" : "fdx",
                found_by, result);
}

void session_stun::summarise_pairing(const udp::endpoint& sender, bool from_candidates) {
    if (from_candidates) addr_states_.mark_paired(address_text(sender));
    const candidate_map& tried = from_candidates ? candidates_ : batch_addrs_;
    const auto found = tried.find(endpoint_key(sender));
    const candidate chosen = found != tried.end() ? found->second : candidate{};
    chosen_kind_ = chosen.kind;

    pair_summary_["choose_candidate"] = address_text(sender);
    pair_summary_["type"] = addr_type_name(chosen.kind);
    pair_summary_["number"] = chosen.number;
    pair_summary_["random_times"] = chosen.count;
    pair_summary_["send_syn"] = chosen.first_syn_time;
    const std::uint32_t now = clock_.elapsed_ms();
    for (const char* key : {"ok_time", "recv_synack", "send_keepalive"}) pair_summary_[key] = now;
    batch_addrs_.clear();
}

int session_stun::handle_net_status(net_status status) {
    if (status == net_status::close) stop_private();
    return status == net_status::send_ready ? report_pairing() : kx_p2p_success;
}

int session_stun::report_pairing() {
    const auto owner = owner_.lock();
    if (!owner) return kx_p2p_fail;
    const int result = owner->notify_net_status({*this, port_map_status_type::success, chosen_kind_, services_});
    is_p2p_success_ = result == 0;
    if (is_p2p_success_) send(make_message(message_type::punch_heartbeat));
    return result;
}

void session_stun::stop_private() {
    is_p2p_success_ = false;
    syn_timer_.cancel();
    verify_timer_.cancel();
    stop_all_channels();
    if (const auto owner = owner_.lock()) owner->notify_net_status({*this, port_map_status_type::fail});
}

}  // namespace kx_p2p_v1
