#include "v0/lan/multicast_session.h"

#include <array>

#include "v0/common/frame.h"
#include "v0/proto/multicast_iot.pb.h"

namespace kx_p2p {

void multicast_session::stop(call_by reason) {
    KX_V0_INFO("<multicast_session> stop {}", call_by_name(reason));
    stop();
}

void multicast_session::send_request(const search_request& request) {
    net_msg message;
    if (build_request(message.buf, request.number, request.id_digest, request.random) != 0) return;
    sent_.emplace(request.number, request);
    send_in_loop(std::move(message));
}

int multicast_session::build_request(byte_buffer& out, std::uint32_t number, const std::string& id_digest,
                                     const std::string& random) {
    constexpr std::array<std::uint8_t, 2> magic = {0x22, 0xbb};
    multicast_iot::MulticastIot search;
    search.add_via(via_element(number));
    search.add_via(id_digest);
    search.mutable_request()->set_random(random);
    search.mutable_request()->set_id_digest(id_digest);

    std::string serialised;
    if (!search.SerializeToString(&serialised)) return kx_p2p_proto_serialize_fail;
    if (const int result = out.reserve(magic.size() + serialised.size()); result != 0) return result;
    out.append(magic);
    out.append(serialised);
    return kx_p2p_success;
}

}  // namespace kx_p2p
