#include "v0/lan/client_manager_multicast.h"

#include <array>

#include <openssl/rand.h>
#include <openssl/sha.h>

namespace kx_p2p {
namespace {

std::string digest_of(const std::string& text) {
    std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
    SHA256(kx::to_bytes(text).data(), text.size(), digest.data());
    return std::string(kx::to_text(digest));
}

std::string random_bytes() {
    std::array<std::uint8_t, 32> bytes{};
    RAND_bytes(bytes.data(), static_cast<int>(bytes.size()));
    return std::string(kx::to_text(bytes));
}

}  // namespace

client_manager_multicast::client_manager_multicast(kx::io_context& context)
    : worker_object(context, padded("empty"), "mng_cast") {
    KX_V0_INFO("<client_manager_multicast> create");
}

client_manager_multicast::~client_manager_multicast() {
    KX_V0_INFO("<client_manager_multicast> destroy");
}

void client_manager_multicast::stop() {
    KX_V0_INFO("<client_manager_multicast> stop {}", call_by_name(call_by::CALL_BY_STOP));
    running_ = false;
    KX_POST([this] {
        for (const auto& sender : std::exchange(senders_, {})) sender->stop(call_by::CALL_BY_STOP);
    });
}

void client_manager_multicast::search_one_id(std::weak_ptr<p2p_session_base> requester, std::uint32_t number,
                                             const std::string& device_id) {
    search_request request{std::move(requester), number, device_id, digest_of(device_id), random_bytes()};
    bool sent_by_all = running_;
    for (const auto& sender : senders_) {
        const bool ready = running_ && sender->status() == net_status::net_send_ready;
        if (ready) sender->send_request(request);
        sent_by_all = sent_by_all && ready;
    }
    if (!sent_by_all) pending_.emplace(number, std::move(request));
}

void client_manager_multicast::remove_session_base(std::uint32_t number) {
    pending_.erase(number);
    for (const auto& sender : senders_) sender->remove_session_base(number);
}

}  // namespace kx_p2p
