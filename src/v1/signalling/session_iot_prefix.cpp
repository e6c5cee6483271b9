#include "v1/signalling/session_iot_prefix.h"

#include "v1/common/log.h"
#include "v1/signalling/caches.h"

namespace kx_p2p_v1 {

session_iot_prefix::session_iot_prefix(io_context& context, std::string router)
    : context_(context),
      router_(std::move(router)),
      desc_(fmt::format("this:{}, router:{}, type:session_iot_prefix", fmt::ptr(this), router_)) {}

void session_iot_prefix::start_get_area_list(std::function<void(const std::vector<std::string>&)> proceed) {
    if (const region_list known = regions_cache::instance().get_regions(router_); !known.stale) {
        return proceed(known.regions);
    }
    waiting_.push_back(std::move(proceed));
    if (request_) return;

    const std::string url = fmt::format("info.{}/platform/regions.json", router_);
    const std::size_t path = url.find('/');
    request_ = std::make_shared<session_https>(context_);
    request_->request(
        {.host = url.substr(0, path), .target = url.substr(path)},
        [this, url](const session_https*, int code, const std::string& text) { handle_answer(url, code, text); });
}

void session_iot_prefix::handle_answer(const std::string& url, int code, const std::string& text) {
    request_.reset();
    if (code == http_ok && !text.empty()) {
        regions_cache::instance().init_cache(router_, text, false);
    } else {
        KX_NET_ERROR("<regions>, http_code:{}, msg:{}, addr:{}", code, text, url);
    }
    const region_list known = regions_cache::instance().get_regions(router_);
    for (const auto& proceed : std::exchange(waiting_, {})) proceed(known.regions);
}

void session_iot_prefix::clear() {
    if (const auto request = std::move(request_)) request->close();
    waiting_.clear();
}

}  // namespace kx_p2p_v1
