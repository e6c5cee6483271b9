#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "v1/common/client_net_tcp.h"
#include "v1/common/session_https.h"
#include "v1/signalling/iot_frame.h"

namespace kx_p2p_v1 {

/// One TLS connection to the signalling server of a region, from finding its address to its close.
class session_iot final : public client_net<tcp> {
public:
    class listener {
    public:
        /// Hears send_ready, close and http_403.
        virtual void handle_net_status(const session_iot& connection, net_status status) = 0;
        /// A result other than 0 ends the connection.
        virtual int handle_session_iot_msg(const iot_frame& frame) = 0;

    protected:
        ~listener() = default;
    };

    /// `key` is the region's sub_three and `url` serves its address list.
    session_iot(io_context& context, const std::string& key, std::string url, std::weak_ptr<listener> owner);

    /// Connects after `delay`, fetching the address list first when none is known.
    void start_private(const std::string& msg, std::chrono::milliseconds delay);

    /// Stops the connection, or the request for its address.
    void close(std::string_view msg);

private:
    bool use_next_address();
    void handle_address_answer(const std::string& msg, int code, const std::string& text);

    int handle_net_status(net_status status) override;
    int packer_first_msg(net_msg& message) override;
    int packer_heart_beat(net_msg& message) override;
    int unpacker(byte_buffer& received, bool& got) override;

    std::string url_;
    std::weak_ptr<listener> owner_;
    std::shared_ptr<session_https> address_request_;
};

}  // namespace kx_p2p_v1
