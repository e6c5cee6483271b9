#include "v1/signalling/session_iot.h"

#include "common/error_code.h"
#include "v1/common/domain_search.h"
#include "v1/common/log.h"

namespace kx_p2p_v1 {

session_iot::session_iot(io_context& context, const std::string& key, std::string url, std::weak_ptr<listener> owner)
    : client_net(context, key, "session_iot"), url_(std::move(url)), owner_(std::move(owner)) {
    set_host(session_https::get(url_).host, 443);
    record_local_ip();
}

void session_iot::start_private(const std::string& msg, std::chrono::milliseconds delay) {
    if (use_next_address()) {
        KX_NET_INFO("<domain_search>, with_endpoint_exist");
        return start(msg, delay);
    }
    KX_NET_INFO("<domain_search>, with_new_one_begin");
    address_request_ = std::make_shared<session_https>(context_);
    address_request_->request(
        session_https::get(url_),
        [self = shared(this), msg](const session_https*, int code, const std::string& text) {
            self->handle_address_answer(msg, code, text);
        },
        delay);
}

bool session_iot::use_next_address() {
    auto endpoints = domain_search::instance().get_for_region(url_, did().at(2));
    if (endpoints.empty()) return false;
    set_endpoints(std::move(endpoints));
    enable_tls("C");
    return true;
}

void session_iot::handle_address_answer(const std::string& msg, int code, const std::string& text) {
    address_request_.reset();
    if (code == http_forbidden) {
        handle_net_status(net_status::http_403);
        return;
    }
    const bool valid = code == http_ok && !text.empty() && domain_search::instance().init_cache(url_, text, false);
    const std::string ret = code == http_ok ? "success" : text;
    if (use_next_address()) {
        KX_LOG_INFO("<domain_search>, with_new_one_end, success, valid:{}, ret:{}", valid, ret);
        return start(msg);
    }
    KX_LOG_ERROR("<domain_search>, with_new_one_end, failed, valid:{}, domain:{}, ret:{}", valid, short_domain(url_),
                 ret);
    stop("domain_search_with_new_one_end_failed");
    // A connection that never ran reports no close of its own, and the owner retries only after one.
    handle_net_status(net_status::close);
}

void session_iot::close(std::string_view msg) {
    if (const auto request = std::move(address_request_)) request->close();
    stop_post(msg);
}

int session_iot::handle_net_status(net_status status) {
    if (status == net_status::connecting || status == net_status::success) return kx_p2p_success;
    const auto owner = owner_.lock();
    if (owner) owner->handle_net_status(*this, status);
    const int result = owner ? kx_p2p_success : kx_p2p_app_stopped;
    KX_NET_INFO("<handle_net_status>, status:{}, ret:{}", net_status_name(status), result);
    return result;
}

int session_iot::packer_first_msg(net_msg& /*message*/) {
    process_net_status(net_status::send_ready);
    return kx_p2p_success;
}

int session_iot::packer_heart_beat(net_msg& message) {
    message = iot_heart_beat();
    KX_NET_INFO("<packer_heart_beat>");
    return kx_p2p_success;
}

int session_iot::unpacker(byte_buffer& received, bool& got) {
    got = true;
    const int result = cut_iot_frames(received, [this](const iot_frame& frame) -> int {
        const auto owner = owner_.lock();
        return owner ? owner->handle_session_iot_msg(frame) : kx_p2p_app_stopped;
    });
    if (result != 0) KX_NET_ERROR("<unpacker> err, ret:{}", result);
    return result;
}

}  // namespace kx_p2p_v1
