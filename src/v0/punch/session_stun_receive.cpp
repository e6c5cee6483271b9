// What the punch socket does with each datagram. Anyone can send to it, so a bad one is dropped and ends nothing.
#include "v0/punch/session_stun.h"

#include <algorithm>
#include <numeric>

#include "common/wire.h"

namespace kx_p2p {
namespace {

/// A device is seen at one address by each punch server and at a few more by its probes; the rest would be strangers'.
/// With the service's 32 the socket so probes 64 addresses at most, each once a round at most.
constexpr std::size_t max_remote_endpoints = 32;
/// A punch server reports the one address at which it sees the device. Two leave room for a report that makes an entry
/// and then moves it; more would let one small datagram draw a full-size probe for each address that it holds.
constexpr std::size_t entries_changed_per_report = 2;
/// A device repeats its SynAck while our Ack does not reach it. The first repeats are answered at once, so that an Ack
/// or two lost on a poor link delay the device by no more than its own repeats do.
constexpr int acks_again_at_once = 3;

/// Parses a message's header, which may be absent, and its body. Returns 0, -12 or -15.
template <class Header>
int parse_datagram(const frame& message, const char* name, Header& header, MessageLite& body) {
    byte_view bytes = message.rest;
    if (!message.header.empty()) {
        if (!parse_message(header, message.header)) {
            KX_LOG_TO(net_log, error, "v0   ", "", "{} no header", name);
            return kx_p2p_proto_parse_fail;
        }
        if (header.length() > bytes.size()) {
            KX_LOG_TO(net_log, error, "v0   ", "", "{} header size error", name);
            return kx_p2p_frame_head_size_incorrect;
        }
        bytes = bytes.first(header.length());
    }
    return parse_message(body, bytes) ? kx_p2p_success : kx_p2p_proto_parse_fail;
}

/// The key of the endpoint that a message concerns, or 0.
template <class Header>
std::uint32_t index_of(const Header& header) {
    return header.via().empty() ? 0 : via_number(header.via(header.via_size() - 1)).value_or(0);
}

std::optional<udp::endpoint> read_candidate(const std::string& element) {
    kx::wire_reader reader(kx::to_bytes(element));
    const byte_view address = reader.take(4);
    const auto port = reader.little<std::uint16_t>();
    if (!reader.ok()) return std::nullopt;
    return udp::endpoint(boost::asio::ip::address_v4({address[0], address[1], address[2], address[3]}), port);
}

}  // namespace

int session_stun::unpacker_buffers(std::span<const datagram> batch) {
    segments_.clear();
    if (const int result = udp_client::unpacker_buffers(batch); result != 0) return result;
    if (segments_.empty() || !ptcp_) return kx_p2p_success;
    KX_V0_DEBUG("send <udp::recvfrom> data to ptcp, size:{}",
                std::transform_reduce(segments_.begin(), segments_.end(), std::size_t{0}, std::plus(),
                                      [](byte_view segment) { return segment.size(); }));
    ptcp_->notify_packet(segments_);
    return kx_p2p_success;
}

int session_stun::unpacker(const datagram& received) {
    // Once paired, only the device's own messages tell that it is still there.
    if (!had_recv_syn_ack_) note_received();
    const auto message = read_frame(received.bytes);
    const int malformed = received.bytes.size() < frame::prefix_size ? kx_p2p_udp_recv_error : kx_p2p_extend_size_error;
    const int result = message ? dispatch_msg(*message, received.sender) : malformed;
    if (result == 0) return kx_p2p_success;
    KX_V0_ERROR("<unpacker> err:{}", kx::error_text(result));
    const bool pairing_failed = had_recv_syn_ack_ && status() != net_status::net_send_ready;
    return pairing_failed ? result : kx_p2p_success;
}

int session_stun::dispatch_msg(const frame& message, const udp::endpoint& sender) {
    switch (message.tag) {
    case frame_tag::from_stun_server: return handle_stun_msg(message, sender);
    case frame_tag::from_device: return handle_device_msg(message, sender);
    case frame_tag::segment_from_device:
        if (!had_recv_syn_ack_) {
            KX_V0_ERROR("<unpacker> ptcp_ is null or !had_recv_syn_ack_:{}", had_recv_syn_ack_);
            return kx_p2p_fail;
        }
        if (sender != remote_endpoint()) return kx_p2p_success;
        if (message.rest.size() >= kx::pseudo_tcp::header_size) note_received();
        segments_.push_back(message.rest);
        return kx_p2p_success;
    default: KX_V0_WARN("recv unknown_tag:{}", static_cast<int>(message.tag)); return kx_p2p_success;
    }
}

int session_stun::handle_stun_msg(const frame& message, const udp::endpoint& sender) {
    // The uuid travels in clear, so only the attempt's own servers may speak for the device.
    endpoint_state* server = find_endpoint(stun_endpoints_, sender);
    if (server == nullptr) return kx_p2p_success;
    client_stun::Header header;
    client_stun::Stun2Client body;
    if (const int result = parse_datagram(message, "client_stun", header, body); result != 0) return result;
    if (!body.has_candidate() && !body.has_ack()) {
        KX_V0_WARN("recv STUN-unknown_msg:{}", static_cast<int>(body.type_case()));
        return kx_p2p_success;
    }
    if ((body.has_ack() ? body.ack().uuid() : body.candidate().uuid()) != punch_rep_.uuid()) return kx_p2p_success;

    client_stun::Stun2Client acknowledgement;
    acknowledgement.mutable_ack()->set_uuid(punch_rep_.uuid());
    acknowledgement.mutable_ack()->set_ok(true);
    send_to_stun(acknowledgement, sender);
    if (had_recv_syn_ack_) {
        KX_V0_INFO("recv STUN-MSG again");
        return kx_p2p_success;
    }

    KX_V0_INFO("recv STUN-{}", body.has_ack() ? "kAck" : "kCandidate");
    stun_answered_ = true;
    trace_.advance(server->progress, body.has_ack() ? endpoint_status::recv_ack : endpoint_status::recv_candidate);
    handle_candidates(body.candidate(), index_of(header));
    return kx_p2p_success;
}

void session_stun::handle_candidates(const client_stun::Stun2Client::Candidate& candidate, std::uint32_t index) {
    std::size_t changed = 0;
    bool named_moved = false;
    for (const std::string& element : candidate.endpoint()) {
        const auto endpoint = read_candidate(element);
        if (!endpoint) {
            KX_V0_WARN("recv STUN-kCandidate, but_candidate_is_empty");
            continue;
        }
        // Asked at each address, since the entry that the report names may be the one that its first address made.
        const bool named = lan_endpoints_.contains(index) || remote_endpoints_.contains(index);
        if (named && named_moved) continue;
        const auto [target, added] = add_candidate_endpoint(index, *endpoint, address_source::punch_server);
        if (!added) continue;
        if (named) named_moved = true;
        if (probe_due(*target, syn_period())) probe(*target);
        if (++changed == entries_changed_per_report) {
            KX_V0_DEBUG("recv STUN-kCandidate, further addresses dropped");
            return;
        }
    }
}

std::pair<session_stun::endpoint_state*, bool> session_stun::add_candidate_endpoint(std::uint32_t index,
                                                                                    const udp::endpoint& endpoint,
                                                                                    address_source source) {
    for (endpoint_table* table : {&lan_endpoints_, &remote_endpoints_}) {
        if (const auto named = table->find(index); named != table->end()) {
            endpoint_state& entry = named->second;
            if (entry.endpoint == endpoint) return {&entry, false};
            entry.endpoint = endpoint;
            // The service's entries stay the service's; the others now rest on the word of whoever moved them.
            if (table == &remote_endpoints_) entry.source = source;
            return {&entry, true};
        }
        if (endpoint_state* known = find_endpoint(*table, endpoint)) return {known, false};
    }
    if (!make_room_for(source)) {
        KX_V0_DEBUG("remote endpoints full, dropped:{}", endpoint.address().to_string());
        return {nullptr, false};
    }
    endpoint_state& added = add_endpoint(remote_endpoints_, endpoint, endpoint_status::wait_syn_ack);
    added.source = source;
    return {&added, true};
}

// Only an address that nothing but its own probes vouch for gives way: to a punch server's at any time, and to another
// probe's once it has had its first burst, so that strangers can keep the device out neither for good nor for long. Of
// those, the one that has been silent the longest goes, which spares a device that keeps probing.
bool session_stun::make_room_for(address_source newcomer) {
    if (remote_endpoints_.size() < max_remote_endpoints) return true;
    auto victim = remote_endpoints_.end();
    for (auto entry = remote_endpoints_.begin(); entry != remote_endpoints_.end(); ++entry) {
        const endpoint_state& held = entry->second;
        const bool yields = held.source == address_source::own_probe &&
                            (newcomer == address_source::punch_server || probing_over(held));
        if (yields && (victim == remote_endpoints_.end() || held.last_heard < victim->second.last_heard))
            victim = entry;
    }
    if (victim == remote_endpoints_.end()) return false;
    remote_endpoints_.erase(victim);
    return true;
}

session_stun::endpoint_state* session_stun::find_probed(const udp::endpoint& endpoint) {
    for (endpoint_table* table : {&lan_endpoints_, &remote_endpoints_}) {
        for (auto& entry : *table) {
            if (entry.second.endpoint == endpoint && entry.second.probes > 0) return &entry.second;
        }
    }
    return nullptr;
}

int session_stun::handle_device_msg(const frame& message, const udp::endpoint& sender) {
    client_device::Header header;
    client_device::Device2Client body;
    if (const int result = parse_datagram(message, "client_device", header, body); result != 0) return result;

    if (header.uuid() != punch_rep_.uuid()) {
        KX_V0_WARN("<dispatch_msg> DEV-uuid not equal");
        return kx_p2p_success;
    }
    if (had_recv_syn_ack_ && sender == remote_endpoint()) note_received();
    if (had_recv_syn_ack_ && (body.has_null() || body.has_syn_ack())) {
        const bool acknowledged =
            body.has_syn_ack() && sender == remote_endpoint() && ack_again_due() && send_ack(true) == 0;
        KX_V0_INFO("recv DEV-type:{} again, send_ack_again:{}", body.has_null() ? "kNull" : "kSynAck", acknowledged);
    } else if (body.has_null()) {
        const auto [target, added] = add_candidate_endpoint(index_of(header), sender, address_source::own_probe);
        if (target != nullptr) target->last_heard = std::chrono::steady_clock::now();
        // New or long known, the address gets a probe at once, so that a device that has just come up need not wait
        // for the slow rounds.
        const bool probed = target != nullptr && probe_due(*target, syn_period()) && probe(*target) == 0;
        KX_V0_INFO("recv DEV-kNull, add:{}, send_success:{}", added, probed);
    } else if (body.has_syn_ack()) {
        return pair(body.syn_ack(), sender);
    } else if (body.has_heartbeat()) {
        KX_V0_DEBUG("recv DEV-kHeartbeat");
    } else {
        KX_V0_WARN("recv DEV-unknown_msg:{}", static_cast<int>(body.type_case()));
    }
    return kx_p2p_success;
}

int session_stun::pair(const client_device::Device2Client::SynAck& syn_ack, const udp::endpoint& sender) {
    // Any host that has our probe could answer it, but no other.
    endpoint_state* probed = find_probed(sender);
    if (probed == nullptr) {
        KX_V0_WARN("recv DEV-kSynAck, but_not_probed");
        return kx_p2p_success;
    }
    trace_.advance(probed->progress, endpoint_status::recv_syn_ack);
    set_remote_endpoint(sender);
    had_recv_syn_ack_ = true;
    receive_in_batches();

    int result = protocols_.choose({syn_ack.support_protocol().begin(), syn_ack.support_protocol().end()});
    KX_V0_INFO("recv DEV-kSynAck, {}", protocols_.describe());
    if (result == 0) result = send_ack(false);
    if (result == 0) set_status(net_status::net_send_ready);
    if (!reported_) {
        trace_.add_event(fmt::format("recv <DEV-kSynAck>, result:{}", kx::error_text(result)));
        report_trace();
    }
    return result;
}

// The device repeats its SynAck until our Ack reaches it. Each answer is padded to full size, so answering every one
// would let a small datagram draw many times its bytes: beyond the first few, one a round, the pace of the probes.
bool session_stun::ack_again_due() {
    const auto now = std::chrono::steady_clock::now();
    if (acks_again_ < acks_again_at_once) {
        ++acks_again_;
    } else if (now - last_ack_again_ < syn_period()) {
        return false;
    }
    last_ack_again_ = now;
    return true;
}

int session_stun::send_ack(bool pad) {
    client_device::Client2Device ack;
    ack.mutable_ack();
    return send_to_device(ack, remote_endpoint(), pad);
}

}  // namespace kx_p2p
