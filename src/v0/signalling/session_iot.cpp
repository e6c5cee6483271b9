/*
 * Speaks the signalling protocol over one connection: it sends questions about devices, relays and
 * punching, and routes each answer to whoever asked. On connecting it sends a greeting and asks
 * for the configuration, whose arrival makes the connection ready, while a greeting from the
 * server means that the sid did not suit. Queries are filed by number after their frame is built,
 * and hold their requesters weakly, so an answer may find nobody left. Online questions differ:
 * they are answered by device id and from a cache.
 */
#include "v0/signalling/session_iot.h"

#include <map>
#include <string_view>
#include <vector>

#include "common/global_config.h"
#include "v0/proto/client_iot.pb.h"
#include "v0/proto/iot_punch_client.pb.h"
#include "v0/proto/iot_turn_client.pb.h"

namespace kx_p2p {
namespace {

constexpr std::uint32_t heart_beat_seconds = 10;

/// A sound service names a few relays, punch servers and device addresses; even an answer that lists ten thousand holds
/// less than half this many elements. At this bound a parsed answer takes a few MiB.
constexpr std::size_t answer_elements = 65'536;
/// The server's hello and configuration hold a few scalars; the rest is room for fields to come.
constexpr std::size_t greeting_elements = 256;

/// An online list may name each asked device in each of its three lists, and devices that nobody asked about.
message_bound online_list_bound(std::size_t asked) {
    // With 4 devices asked about, the bound is 65,536 + 12 = 65,548 elements.
    return {shapes::online_list, answer_elements + 3 * asked};
}

/// What a configuration that names no start delay means.
constexpr std::chrono::milliseconds default_start_punch_time{2};
/// The relay waits this long, and so may the mapping, so a longer delay would leave a device without a punched path
/// unreachable for as long.
constexpr std::chrono::milliseconds longest_start_punch_time = std::chrono::minutes(1);

std::chrono::milliseconds read_start_punch_time(const client_iot::Iot2Client::Config& config) {
    if (config.start_punch_time() == 0) return default_start_punch_time;
    // The configured value is in milliseconds: 500 stays 500, 90,000 is cut to 60,000, and 0 never
    // gets here.
    return std::min(std::chrono::milliseconds(config.start_punch_time()), longest_start_punch_time);
}

/// False when the requester has gone.
bool tell_online(const online_query& query, bool online) {
    // The lock keeps the requester alive through the call, even if its last other owner lets go
    // meanwhile.
    const auto requester = query.requester.lock();
    if (requester) requester->connect_notify(online ? kx_p2p_success : kx_p2p_id_offline, call_by::CALL_BY_IOT, {});
    return requester != nullptr;
}

}  // namespace

session_iot::session_iot(kx::io_context& context, std::weak_ptr<listener> owner, std::string id, std::string prefix,
                         std::uint32_t current_sid)
    : tcp_client(context, std::move(id), "iot     "),
      owner_(std::move(owner)),
      prefix_(std::move(prefix)),
      current_sid_(current_sid),
      start_punch_time_(default_start_punch_time) {
    heart_beat_interval_ = heart_beat_seconds;
    KX_V0_INFO("<session_iot> create");
}

session_iot::~session_iot() {
    KX_V0_INFO("<session_iot> destroy");
}

void session_iot::stop(call_by reason) {
    KX_V0_INFO("<session_iot> stop {}", call_by_name(reason));
    stop();
}

int session_iot::handle_connect_status(net_status status) {
    const bool ready = status == net_status::net_send_ready;
    // Readiness is reported the first time only, and of the other statuses only those that end the
    // connection get through.
    if (ready ? std::exchange(ready_reported_, true) : !has_ended(status)) return kx_p2p_success;
    // At the end the owner is moved out, so a second ending status finds nobody to tell. Readiness
    // leaves it in place, because the end must still be reported later.
    const auto owner = ready ? owner_.lock() : std::exchange(owner_, {}).lock();
    return owner ? owner->connect_notify(expect_sid_, ready, *this) : kx_p2p_success;
}

// Sending.

int session_iot::packer(net_msg& message) {
    client_iot::Client2Iot::Hello hello;
    hello.set_sid(current_sid_);
    // The greeting and the bodiless configuration request share one message, in this order.
    // Neither carries a number, since their answers are recognised by type.
    if (const int result = append_iot_frame(message.buf, "iot", client_iot::HELLO, &hello); result != 0) return result;
    return append_iot_frame(message.buf, "iot", client_iot::CONFIG);
}

int session_iot::heart_beat_packer(net_msg& message) {
    return append_iot_frame(message.buf, "iot", client_iot::HEARTBEAT);
}

int session_iot::send_frame(const char* to, int type, const MessageLite& body, std::optional<std::uint32_t> index) {
    net_msg message;
    const int result = append_iot_frame(message.buf, to, type, &body, index);
    // A result of 0 means that the frame was built and queued, not that it has been sent.
    if (result == 0) send_in_loop(std::move(message));
    return result;
}

int session_iot::get_id_online(const online_query& query) {
    // Both layers are tested: the entry exists once the device has been asked about, and it holds
    // a value once a list has named the device. A known "offline" is therefore answered from here
    // too.
    if (const auto known = online_cache_.find(query.device_id); known != online_cache_.end() && known->second) {
        // The answer is posted rather than given inside this call. The query and the value are
        // copied, so later changes to the cache do not affect it.
        KX_POST([this, query, online = *known->second] {
            if (tell_online(query, online)) {
                KX_V0_INFO("notify conn_var to p2p_session, online:{} without_sendto_iot", online);
            } else {
                KX_V0_WARN("<dispatch_msg> index:{} convert to shared_ptr empty without_sendto_iot", query.number);
            }
        });
        return kx_p2p_success;
    }
    client_iot::Client2Iot::DevOnlineList question;
    question.add_iotid(query.device_id);
    question.add_notify_iotid(query.device_id);
    const int result = send_frame("iot", client_iot::DEV_ONLINE_LIST, question, query.number);
    if (result != 0) return result;
    // Filed only once the frame is built, so a failed request leaves nothing behind.
    online_queries_.emplace(query.number, query);
    // The empty entry marks the device as asked about but not yet answered, and an existing entry
    // is left alone. Without it note_presence() would ignore the device, and at() in
    // answer_online_queries() would throw.
    online_cache_.try_emplace(query.device_id);
    return kx_p2p_success;
}

int session_iot::get_turn_server_addr(const relay_query& query) {
    // Relay requests cannot be withdrawn, and every local connection makes one.
    std::erase_if(relay_queries_, [](const auto& filed) { return filed.second.requester.expired(); });
    iot_turn::Client2Iot::TurnReq request;
    request.set_iotid(query.device_id);
    const int result = send_frame("turn", iot_turn::Client2Iot::TURN_REQ, request, query.number);
    if (result == 0) relay_queries_.emplace(query.number, query);
    return result;
}

int session_iot::get_stun_server_addr(const punch_query& query) {
    iot_punch::Client2Iot::PunchReq request;
    request.set_iotid(query.device_id);
    request.set_client_id(net_log::instance().id());
    iot_punch::Candidate& candidate = *request.mutable_candidate();
    // Without a known local address the candidate is still sent, but with no endpoint in it.
    if (!local_ip().empty()) {
        iot_punch::Candidate::Endpoint& own = *candidate.add_endpoint();
        own.set_ip(local_ip());
        own.set_port(query.local_port);
    }
    const int result = send_frame("punch", iot_punch::Client2Iot::PUNCH_REQ, request, query.number);
    if (result == 0) punch_queries_.emplace(query.number, query);
    return result;
}

void session_iot::report_stun_log(const iot_punch::PunchState& report) {
    // Reports carry no number, because no answer is awaited.
    send_frame("punch", iot_punch::Client2Iot::PUNCH_STATE, report);
}

void session_iot::report_turn_log(const iot_turn::ReportLog& report) {
    send_frame("turn", iot_turn::Client2Iot::TURN_LOG, report);
}

// Receiving.

int session_iot::unpacker(byte_buffer& received) {
    // Checked for each frame, since handling one may stop the connection while more are buffered.
    // Returning 0 lets the reader consume the rest without acting on them.
    const int result = reader_.read(
        received, [this](const iot_frame& head, byte_view body) { return stopped() ? 0 : dispatch_msg(head, body); });
    if (result != 0) KX_V0_ERROR("<unpacker> err:{}", kx::error_text(result));
    return result;
}

template <class Query>
auto session_iot::find_requester(const std::map<std::uint32_t, Query>& filed, std::uint32_t index) {
    const auto found = filed.find(index);
    if (found == filed.end()) KX_V0_WARN("<dispatch_msg> not found index{}", index);
    // An unknown number and a requester that has gone both end as null, so callers need a single
    // test.
    auto requester = found == filed.end() ? nullptr : found->second.requester.lock();
    if (!requester) KX_V0_WARN("<dispatch_msg> index:{} convert to shared_ptr empty", index);
    return requester;
}

template <class Answer>
int session_iot::handle_punch_answer(const char* name, std::uint32_t index, byte_view body,
                                     const message_shape& shape) {
    Answer answer;
    if (!parse_message(answer, body, {shape, answer_elements})) return kx_p2p_proto_parse_fail;
    KX_V0_INFO("recv {}:index:{}", name, index);
    // The query stays filed, unlike a relay query, because a PUNCH_REP and a CAND_REP can both
    // arrive under the same number.
    if (const auto requester = find_requester(punch_queries_, index)) requester->handle_iot_response(std::move(answer));
    return kx_p2p_success;
}

int session_iot::dispatch_msg(const iot_frame& head, byte_view body) {
    // Unknown recipients and types are logged and give 0, so the reader carries on with the next
    // frame. A body that does not parse gives an error, which ends the read and is returned by
    // unpacker().
    if (head.to == "iot") {
        switch (head.type) {
        case client_iot::HEARTBEAT: KX_V0_DEBUG("recv HEARTBEAT"); return kx_p2p_success;
        case client_iot::HELLO: return handle_hello(body);
        case client_iot::CONFIG: return handle_config(body);
        case client_iot::DEV_ONLINE_LIST: return handle_online_list(body);
        default: break;
        }
    } else if (head.to == "turn") {
        if (head.type == iot_turn::Iot2Client::TURN_INFO) return handle_turn_info(head.index, body);
    } else if (head.to == "punch") {
        switch (head.type) {
        case iot_punch::Iot2Client::PUNCH_REP:
            return handle_punch_answer<iot_punch::PunchRep>("PUNCH_REP", head.index, body, shapes::punch_answer);
        case iot_punch::Iot2Client::CAND_REP:
            return handle_punch_answer<iot_punch::CandRep>("CAND_REP", head.index, body, shapes::candidate_answer);
        default: break;
        }
    } else {
        KX_V0_WARN("recv unknown_msg:[to:{},type:{}]", head.to, head.type);
        return kx_p2p_success;
    }
    KX_V0_WARN("recv unknown_type:[to:{},type:{}]", head.to, head.type);
    return kx_p2p_success;
}

int session_iot::handle_hello(byte_view body) {
    client_iot::Iot2Client::Hello hello;
    if (!parse_message(hello, body, {shapes::hello, greeting_elements})) return kx_p2p_proto_parse_fail;
    // Stored before the status changes, because handle_connect_status() passes it to the owner
    // along with the news.
    expect_sid_ = hello.expect_sid();
    KX_V0_WARN("recv Hello, expect:{}-current:{}", expect_sid_, current_sid_);
    set_status(net_status::net_sid_err);
    return kx_p2p_success;
}

int session_iot::handle_config(byte_view body) {
    client_iot::Iot2Client::Config config;
    if (!parse_message(config, body, {shapes::config, greeting_elements})) return kx_p2p_proto_parse_fail;
    KX_V0_INFO("recv CONFIG");
    // Set before the connection counts as ready, because the manager hands this time out as soon
    // as it does.
    start_punch_time_ = read_start_punch_time(config);
    set_status(net_status::net_send_ready);
    return kx_p2p_success;
}

int session_iot::handle_online_list(byte_view body) {
    client_iot::Iot2Client::DevOnlineList list;
    // The cache has one entry for each device asked about on this connection, so its size is the
    // count that the bound needs.
    if (!parse_message(list, body, online_list_bound(online_cache_.size()))) return kx_p2p_proto_parse_fail;
    auto& generations = kx_p2p_v1::global_config::instance();
    // The line names each asked device once, with what it was told last: a list may name any number of others, and
    // name one again and again.
    std::map<std::string_view, bool> told;
    for (const std::string& device_id : list.online()) {
        // Devices that nobody asked about are skipped, so a list can neither grow the cache nor
        // change what is held about their version.
        if (!note_presence(device_id, true)) continue;
        generations.settle_on_earlier_version(device_id);
        told.insert_or_assign(device_id, true);
    }
    // The offline list is applied second, so a device named in both ends as offline: the cache and
    // the log line say so, and its version is unsettled again.
    for (const std::string& device_id : list.offline()) {
        if (!note_presence(device_id, false)) continue;
        generations.unsettle_version(device_id);
        told.insert_or_assign(device_id, false);
    }
    std::string all_ids;
    for (const auto& [device_id, online] : told) {
        all_ids += fmt::format("{}:{}, ", kx::loggable(device_id), int{online});
    }
    KX_V0_INFO("recv DEV_ONLINE_LIST, all_ids:{}", all_ids);
    // Comes after both lists have been applied, so requesters are told the final state and not one
    // that the second list overturns.
    answer_online_queries();
    return kx_p2p_success;
}

bool session_iot::note_presence(const std::string& device_id, bool online) {
    const auto asked = online_cache_.find(device_id);
    if (asked == online_cache_.end()) return false;
    asked->second = online;
    return true;
}

// A list answers every question about its devices, whatever number it carries.
void session_iot::answer_online_queries() {
    // A requester may withdraw questions while it is told, so the answered ones are taken out first.
    std::vector<online_query> answered;
    for (auto filed = online_queries_.begin(); filed != online_queries_.end();) {
        // Tests whether an answer is known, not whether it is "online": an offline device counts
        // as answered, and only one that no list has named yet keeps its question filed.
        if (online_cache_.at(filed->second.device_id)) {
            answered.push_back(std::move(filed->second));
            filed = online_queries_.erase(filed);
        } else {
            KX_V0_INFO("recv DEV_ONLINE_LIST:index:{} not find in online or offline", filed->first);
            ++filed;
        }
    }
    for (const online_query& query : answered) {
        // The entry is sure to hold a value: just the queries with one were taken out, and
        // note_presence() overwrites a value but never clears it.
        const bool online = *online_cache_.at(query.device_id);
        if (tell_online(query, online)) {
            KX_V0_INFO("notify conn_var to p2p_session, online:{}", online);
        } else {
            KX_V0_WARN("<dispatch_msg> index:{} convert to shared_ptr empty", query.number);
        }
    }
}

int session_iot::handle_turn_info(std::uint32_t index, byte_view body) {
    iot_turn::TurnInfo answer;
    if (!parse_message(answer, body, {shapes::relay_answer, answer_elements})) return kx_p2p_proto_parse_fail;
    KX_V0_INFO("recv TURN_INFO:index:{}", index);
    const auto requester = find_requester(relay_queries_, index);
    // Erased before the requester is told, so that a new question under the same number, asked
    // from inside that call, can be filed; emplace() would keep the old entry. The requester was
    // locked first, as the entry holds the pointer to it.
    relay_queries_.erase(index);
    if (requester) requester->handle_iot_response(std::move(answer));
    return kx_p2p_success;
}

}  // namespace kx_p2p
