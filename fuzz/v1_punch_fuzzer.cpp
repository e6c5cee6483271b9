// What punch servers, the device and strangers send to a punch socket of the current generation, before and after it
// has paired, and the messages inside its streams.
#include <array>

#include "common/ptcp/segment.h"
#include "v1/punch/session_stun.h"
#include "v1_tunnel.h"

namespace {

using namespace kx_p2p_v1;

struct manager final : session_stun::listener {
    int notify_net_status(const session_stun::stun_notice& /*notice*/) override { return 0; }
    int notify_stream_status(session_stun::stream_notice notice) override {
        conv = notice.ptcp_id;
        return 0;
    }
    void notify_start_batch_port() override {}
    void notify_start_batch_fd() override {}
    void notify_stop_batch() override {}

    std::uint32_t conv = 0;
};

class punch_attempt {
public:
    explicit punch_attempt(fuzz::stage& host)
        : host_(host), peers_{fuzz::datagram_peer(host), fuzz::datagram_peer(host), fuzz::datagram_peer(host)} {
        const auto config = std::make_shared<p2p_stun_config>();
        config->retransmit = {std::chrono::milliseconds(50)};
        const kx::outside_text here("127.0.0.1");
        config->server_list = {{here, peers_[1].address().port()}, {here, peers_[2].address().port()}};
        Json::Value answer;
        answer["candidate"][0]["ip"] = "127.0.0.1";
        answer["candidate"][0]["port"] = device().address().port();
        host.act([&] {
            port_ = socket_->sync_bind(0);
            socket_->set_config(config);
            socket_->set_local_candidate(answer);
            socket_->start("fuzz");
        });
        syn_ = device().receive();
    }

    ~punch_attempt() {
        host_.finish([this] { socket_->stop("fuzz"); });
    }

    void step(std::uint8_t selector, byte_view bytes) {
        switch (selector % 8) {
        case 3: answer_syn(); break;
        case 4: open_stream(bytes.empty() ? "" : "relay"); break;
        case 5: send_in_stream(bytes); break;
        case 6: host_.act([this] { socket_->stop_cache_msg(conn_id_); }); break;
        case 7: host_.act([this] { socket_->finish_channel(conn_id_); }); break;
        default: peers_.at(selector % 8).send(bytes, port_);
        }
        host_.act();
    }

private:
    fuzz::datagram_peer& device() { return peers_[0]; }

    void answer_syn() {
        const std::string payload = syn_.substr(envelope::header_size, 10) + std::string("\x03\0", 2);
        device().send(make_message(message_type::syn_ack, kx::to_bytes(payload)).buffer.unread(), port_);
    }

    void open_stream(const char* relay_uuid) {
        const tunnel_task task{std::make_shared<fuzz::v1_application>(host_), ++conn_id_};
        host_.act([&] { socket_->start_channel("fuzz", task, relay_uuid); });
        seq_ = 0;
    }

    /// As the next segment of the latest stream; without bytes, as its reset.
    void send_in_stream(byte_view bytes) {
        std::array<std::uint8_t, kx::pseudo_tcp::header_size> header{};
        const std::uint8_t flags = bytes.empty() ? kx::pseudo_tcp::FLAG_RST : 0;
        kx::pseudo_tcp::write_header({.conv = owner_->conv, .seq = seq_, .flags = flags, .wnd = 4096}, header.data());
        seq_ += static_cast<std::uint32_t>(bytes.size());
        net_msg datagram = make_message(message_type::segment);
        datagram.buffer.append(header);
        datagram.buffer.append(bytes);
        device().send(datagram.buffer.unread(), port_);
    }

    fuzz::stage& host_;
    std::array<fuzz::datagram_peer, 3> peers_;
    std::shared_ptr<manager> owner_ = std::make_shared<manager>();
    std::shared_ptr<session_stun> socket_ =
        std::make_shared<session_stun>(host_.context(), "did", owner_, service_request{"auto"}, attempt_clock(), true);
    std::uint16_t port_ = 0;
    std::string syn_;
    object_id conn_id_ = 0;
    std::uint32_t seq_ = 0;
};

}  // namespace

void fuzz::run(byte_view input) {
    static stage host;
    punch_attempt attempt(host);
    for_each_record(input, [&](std::uint8_t selector, byte_view bytes) { attempt.step(selector, bytes); });
}
