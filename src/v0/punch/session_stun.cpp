#include "v0/punch/session_stun.h"

#include <algorithm>

#include "v0/common/resolve.h"

namespace kx_p2p {
namespace {

using std::chrono::milliseconds;

constexpr std::uint32_t default_heart_beat_seconds = 15;
/// Only unanswered heartbeats end a silent path, so a longer interval would leave a dead one open for good.
constexpr std::uint32_t longest_heart_beat_seconds = 60;
constexpr milliseconds fast_syn_period{200};
constexpr milliseconds slow_syn_period{500};
constexpr milliseconds default_resend_delay{500};
/// A shorter delay, down to 0, would flood a punch server that stays silent.
constexpr milliseconds shortest_resend_delay{50};
// An address's first burst of probes: a device that is up answers within a few rounds.
constexpr std::uint32_t max_probes_per_address = 50;
constexpr std::chrono::seconds probing_time{10};
/// After its burst an address is still probed, since a device may come up or its link wake up at any time while the
/// attempt runs, but slowly: each probe is of full size, and the address may be a stranger's.
constexpr std::chrono::seconds spent_probe_period{1};
/// A service names a few punch servers, and the device at a few addresses; each costs a datagram every round, and each
/// device address full-size probes. So, as for relays, the rest of a longer list is dropped.
constexpr std::size_t max_punch_servers = 32;
constexpr std::size_t max_device_addresses = 32;
/// Every message to the device carries the uuid, and every announcement to each punch server the uuid and the token,
/// so that longer ones would multiply the traffic. A sound service's uuid takes some 36 bytes.
constexpr std::size_t longest_uuid = 256;
constexpr std::size_t longest_token = 1024;

int pad_with_zeros(byte_buffer& bytes, std::size_t size) {
    const std::size_t missing = size - std::min(size, bytes.size());
    if (const int result = bytes.reserve(missing); result != 0) return result;
    std::fill_n(bytes.room().begin(), missing, 0);
    bytes.commit(missing);
    return kx_p2p_success;
}

}  // namespace

session_stun::session_stun(kx::io_context& context, std::string device_id,
                           std::shared_ptr<client_manager_iot> iot_manager, std::weak_ptr<p2p_session_base> session,
                           std::string app_protocol)
    : udp_client(context, std::move(device_id), "stun_cli"),
      iot_manager_(std::move(iot_manager)),
      session_(std::move(session)),
      protocols_(std::move(app_protocol)) {
    KX_V0_INFO("<session_stun> create");
}

session_stun::~session_stun() {
    KX_V0_INFO("<session_stun> destroy");
}

bool session_stun::set_response(iot_punch::PunchRep&& answer) {
    if (answer.uuid().size() > longest_uuid || answer.token().size() > longest_token) {
        KX_V0_ERROR("<set_response> uuid or token too long: {} and {} bytes", answer.uuid().size(),
                    answer.token().size());
        return false;
    }
    punch_rep_ = std::move(answer);
    mtu_ = kx_ptcp_v0::ptcp_io::usable_mtu(punch_rep_.mtu());
    heart_beat_interval_ = punch_rep_.heartbeat_interval() == 0
                               ? default_heart_beat_seconds
                               : std::min(punch_rep_.heartbeat_interval(), longest_heart_beat_seconds);
    add_lan_hosts(punch_rep_.candidate());
    const auto& servers = punch_rep_.stun().host();
    std::for_each_n(servers.begin(), std::min<std::size_t>(servers.size(), max_punch_servers),
                    [this](const auto& server) {
                        stun_hosts_.push_back({server.ip(), server.port()});
                    });
    trace_.restart_clock();
    KX_V0_INFO("<set_response>");
    trace_.add_event("recv <PunchRep>");
    return true;
}

void session_stun::add_response(const iot_punch::CandRep& answer) {
    KX_V0_INFO("<add_response>");
    // An answer that adds nothing leaves no trace either, so that the trace stays as bounded as the addresses.
    if (had_recv_syn_ack_ || ended_ || add_lan_hosts(answer.candidate()) == 0) return;
    if (started_) resolve_next_lan();
    trace_.add_event("recv <CandRep>");
}

std::size_t session_stun::add_lan_hosts(const iot_punch::Candidate& candidate) {
    const auto& addresses = candidate.endpoint();
    const std::size_t taken = std::min<std::size_t>(addresses.size(), max_device_addresses - lan_hosts_taken_);
    std::for_each_n(addresses.begin(), taken, [this](const auto& address) {
        lan_hosts_.push_back({address.ip(), address.port()});
    });
    lan_hosts_taken_ += taken;
    if (taken < static_cast<std::size_t>(addresses.size()))
        KX_V0_DEBUG("device addresses beyond {} dropped", max_device_addresses);
    return taken;
}

void session_stun::stop(call_by reason) {
    KX_V0_INFO("<session_stun> stop {}", call_by_name(reason));
    end_attempt();
    stop();
    if (reported_) return;
    trace_.clear();
    trace_.add_stop(reason);
    report_trace();
}

// While the socket is still open, so that the device is told of the channels' end.
void session_stun::end_attempt() {
    ended_ = true;
    host_resolver_.cancel();
    syn_timer_.cancel();
    stun_timer_.cancel();
    end_all_channels();
}

int session_stun::handle_connect_status(net_status status) {
    const bool success = status == net_status::net_send_ready;
    if (!success && !has_ended(status)) return kx_p2p_success;
    if (!success) end_attempt();
    if (const auto session = success ? session_.lock() : std::exchange(session_, {}).lock()) {
        session->map_notify(success ? kx_p2p_success : kx_p2p_fail, call_by::CALL_BY_STUN,
                            protocols_.make_notify_info());
        KX_V0_INFO("notify map_var to p2p_session");
    } else {
        KX_V0_TRACE("p2p_session.lock() empty");
    }
    return kx_p2p_success;
}

void session_stun::report_trace() {
    reported_ = true;
    if (!punch_rep_.report_log() || !iot_manager_) return;
    const auto append = [this](const char* key, const endpoint_table& table) {
        for (const auto& entry : table)
            trace_.add_endpoint(key, entry.second.endpoint.address(), entry.second.progress);
    };
    append("lan_ip", lan_endpoints_);
    append("remote_ip", remote_endpoints_);
    append("stun_ip", stun_endpoints_);

    iot_punch::PunchState outcome;
    outcome.set_uuid(punch_rep_.uuid());
    outcome.set_success(had_recv_syn_ack_);
    outcome.set_log(trace_.text());
    outcome.set_product_type("sdk_type");
    outcome.set_iotid(id_);
    iot_manager_->report_stun_log(outcome, id_);
}

// Resolving: the device's hosts, then the punch servers, one at a time.

int session_stun::packer(net_msg& /*message*/) {
    if (lan_hosts_.empty() && stun_hosts_.empty()) {
        KX_V0_ERROR("stun_server_info empty");
        return kx_p2p_stun_server_or_host_empty;
    }
    // The device may answer before every host has been resolved.
    create_ptcp_io();
    resolve_next_lan();
    return kx_p2p_success;
}

void session_stun::resolve_next_lan() {
    if (!lan_hosts_.empty()) {
        resolve_first(lan_hosts_, lan_endpoints_, {endpoint_status::wait_syn_ack, max_device_addresses},
                      &session_stun::resolve_next_lan);
    } else if (!started_) {
        resolve_next_stun();
    }
}

void session_stun::resolve_next_stun() {
    if (stun_hosts_.empty()) return start_send_msg_to_stun_and_lan_device();
    resolve_first(stun_hosts_, stun_endpoints_, {endpoint_status::wait_candidate_or_ack, max_punch_servers},
                  &session_stun::resolve_next_stun);
}

// A name may stand for many addresses, so the table is bounded as the list of names is.
void session_stun::resolve_first(std::deque<host>& hosts, endpoint_table& table, table_entries made,
                                 void (session_stun::*then)()) {
    resolve(host_resolver_, hosts.front().ip, hosts.front().port,
            KX_TRACKED([this, &table, made, then](const error_code&, const std::vector<udp::endpoint>& found) {
                if (ended_) return;
                for (const udp::endpoint& endpoint : found) {
                    if (endpoint.address().is_v4() && table.size() < made.capacity &&
                        find_endpoint(table, endpoint) == nullptr) {
                        add_endpoint(table, endpoint, made.status);
                    }
                }
                (this->*then)();
            }));
    hosts.pop_front();
}

session_stun::endpoint_state* session_stun::find_endpoint(endpoint_table& table, const udp::endpoint& endpoint) {
    const auto found =
        std::find_if(table.begin(), table.end(), [&](const auto& entry) { return entry.second.endpoint == endpoint; });
    return found == table.end() ? nullptr : &found->second;
}

session_stun::endpoint_state& session_stun::add_endpoint(endpoint_table& table, const udp::endpoint& endpoint,
                                                         endpoint_status status) {
    return table[++endpoint_key_] = {endpoint, {.status = status, .start_time = trace_.now()}};
}

// Probing.

void session_stun::start_send_msg_to_stun_and_lan_device() {
    started_ = true;
    resolve_next_lan();
    KX_V0_INFO("<start_send_msg_to_stun_and_lan_device>");
    trace_.add_event("start packer all");
    packer_all_syn();
    packer_all_stun();
}

std::chrono::milliseconds session_stun::syn_period() const {
    return punch_rep_.fast_syn() != 0 ? fast_syn_period : slow_syn_period;
}

bool session_stun::probing_over(const endpoint_state& target) {
    return target.probes >= max_probes_per_address ||
           (target.probes > 0 && std::chrono::steady_clock::now() - target.first_probe >= probing_time);
}

std::chrono::milliseconds session_stun::round_pace(const endpoint_state& target) const {
    return probing_over(target) ? spent_probe_period : syn_period();
}

// No address gets more than one probe a round, however its probes are drawn, so that those of the whole socket are
// bounded by the number of addresses that it holds.
bool session_stun::probe_due(const endpoint_state& target, std::chrono::milliseconds pace) {
    return target.probes == 0 || std::chrono::steady_clock::now() - target.last_probe >= pace;
}

int session_stun::probe(endpoint_state& target) {
    const auto now = std::chrono::steady_clock::now();
    if (target.probes++ == 0) target.first_probe = now;
    target.last_probe = now;
    return send_syn(target.endpoint);
}

void session_stun::packer_all_syn() {
    if (ended_ || had_recv_syn_ack_) return;
    for (endpoint_table* table : {&lan_endpoints_, &remote_endpoints_}) {
        for (auto& entry : *table) {
            if (probe_due(entry.second, round_pace(entry.second))) probe(entry.second);
        }
    }
    syn_timer_.expires_after(syn_period());
    syn_timer_.async_wait(KX_TRACKED([this](const error_code&) { packer_all_syn(); }));
}

void session_stun::packer_all_stun() {
    const auto reachable = [](const auto& entry) { return entry.second.endpoint.port() != 0; };
    if (ended_ || stun_answered_ || had_recv_syn_ack_ ||
        std::none_of(stun_endpoints_.begin(), stun_endpoints_.end(), reachable))
        return;
    client_stun::Client2Stun announcement;
    announcement.mutable_candidate()->set_uuid(punch_rep_.uuid());
    announcement.mutable_candidate()->set_token(punch_rep_.token());
    for (const auto& entry : stun_endpoints_) send_to_stun(announcement, entry.second.endpoint);

    const auto& delays = punch_rep_.stun().resend_delay();
    stun_timer_.expires_after(delays.empty() ? default_resend_delay
                                             : std::max(milliseconds(delays[resend_index_]), shortest_resend_delay));
    if (resend_index_ + 1 < delays.size()) ++resend_index_;
    stun_timer_.async_wait(KX_TRACKED([this](const error_code&) { packer_all_stun(); }));
}

int session_stun::heart_beat_packer(net_msg& message) {
    if (!had_recv_syn_ack_) return kx_p2p_success;
    client_device::Client2Device heartbeat;
    heartbeat.mutable_heartbeat();
    return packer_to_device(message, heartbeat);
}

int session_stun::packer_to_device(net_msg& out, const client_device::Client2Device& body) const {
    client_device::Header header;
    header.set_uuid(punch_rep_.uuid());
    return packer_msg(out.buf, frame_tag::to_device, header, body);
}

int session_stun::send_to_device(const client_device::Client2Device& body, const udp::endpoint& destination, bool pad) {
    if (destination.port() == 0) return kx_p2p_fail;
    net_msg message{.dest = destination};
    int result = packer_to_device(message, body);
    if (result == 0 && pad) result = pad_with_zeros(message.buf, mtu_);
    if (result == 0) send_in_loop(std::move(message));
    return result;
}

// Padded, so that only a path that can carry full segments pairs.
int session_stun::send_syn(const udp::endpoint& destination) {
    client_device::Client2Device syn;
    syn.mutable_syn()->set_ip(destination.address().to_string());
    return send_to_device(syn, destination, true);
}

void session_stun::send_to_stun(const MessageLite& body, const udp::endpoint& destination) {
    net_msg message{.dest = destination};
    if (destination.port() != 0 &&
        packer_msg(message.buf, frame_tag::to_stun_server, client_stun::Header(), body) == 0) {
        send_in_loop(std::move(message));
    }
}

}  // namespace kx_p2p
