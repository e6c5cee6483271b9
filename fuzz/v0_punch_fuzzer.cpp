// What punch servers, the device and strangers send to a punch socket of the earlier generation, before and after it
// has paired.
#include "v0/punch/session_stun.h"
#include "v0_tunnel.h"

namespace {

using namespace kx_p2p;

class punch_attempt {
public:
    explicit punch_attempt(fuzz::stage& host) : host_(host), device_(host), server_(host) {
        // The attempt's uuid is empty, so that a message without a header or a uuid belongs to it.
        iot_punch::PunchRep answer;
        auto& candidate = *answer.mutable_candidate()->add_endpoint();
        candidate.set_ip("127.0.0.1");
        candidate.set_port(device_.address().port());
        auto& server = *answer.mutable_stun()->add_host();
        server.set_ip("127.0.0.1");
        server.set_port(server_.address().port());
        host.act([&] {
            port_ = socket_->sync_bind_first();
            socket_->set_response(std::move(answer));
            socket_->start();
        });
    }

    ~punch_attempt() {
        host_.finish([this] { socket_->stop(call_by::CALL_BY_STOP); });
        fuzz::require(session_->readies <= 1 && session_->ends == 1);
    }

    void step(std::uint8_t selector, byte_view bytes) {
        switch (selector % 8) {
        case 0: device_.send(bytes, port_); break;
        case 1: server_.send(bytes, port_); break;
        case 2: send(server_, frame_tag::from_stun_server, bytes); break;
        case 3: send(device_, frame_tag::from_device, bytes); break;
        case 4: send(device_, frame_tag::segment_from_device, bytes); break;
        case 5: host_.act([this] { socket_->channel_connect_in_loop(local_, ++conv_); }); break;
        case 6: host_.act([&] { write(bytes); }); break;
        default: host_.act([this] { socket_->channel_finish_in_loop(conv_); });
        }
        host_.act();
    }

private:
    void send(fuzz::datagram_peer& sender, frame_tag tag, byte_view body) const {
        sender.send(kx::to_bytes(fuzz::v0_frame(static_cast<std::uint8_t>(tag), "", kx::to_text(body))), port_);
    }

    void write(byte_view bytes) {
        if (bytes.empty()) return;
        net_msg_queue messages(1);
        messages.front().buf.append(bytes);
        socket_->channel_send_in_loop(messages, conv_);
    }

    fuzz::stage& host_;
    fuzz::datagram_peer device_;
    fuzz::datagram_peer server_;
    std::shared_ptr<fuzz::v0_owner> session_ = std::make_shared<fuzz::v0_owner>(host_);
    std::shared_ptr<fuzz::v0_owner> local_ = std::make_shared<fuzz::v0_owner>(host_);
    std::shared_ptr<session_stun> socket_ =
        std::make_shared<session_stun>(host_.context(), "did", nullptr, session_, "auto");
    std::uint16_t port_ = 0;
    std::uint32_t conv_ = 0;
};

}  // namespace

void fuzz::run(byte_view input) {
    static stage host;
    punch_attempt attempt(host);
    for_each_record(input, [&](std::uint8_t selector, byte_view bytes) { attempt.step(selector, bytes); });
}
