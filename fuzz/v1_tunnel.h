#pragma once

#include "harness.h"
#include "v1/tunnel/envelope.h"
#include "v1/tunnel/local_connection.h"

namespace fuzz {

/// An application that has sent one frame and takes whatever it is given.
class v1_application final : public kx_p2p_v1::local_connection {
public:
    explicit v1_application(stage& host) : flow_(host.context()) {}

    int send_to_app(kx::byte_buffer bytes) override {
        received_ += kx::to_text(bytes.unread());
        return 0;
    }

    kx_p2p_v1::net_msg_queue steal_first_cached_msg() override {
        kx_p2p_v1::net_msg_queue frames;
        frames.push_back(make_message(kx_p2p_v1::message_type::data, kx::to_bytes("hello")));
        return frames;
    }

    const std::shared_ptr<kx::backlog>& backlog_to_app() const override { return flow_.to_app; }

private:
    kx::connection_flow flow_;
    std::string received_;
};

}  // namespace fuzz
