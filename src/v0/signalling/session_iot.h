#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "v0/common/message_bound.h"
#include "v0/common/tcp_client.h"
#include "v0/signalling/iot_frame.h"
#include "v0/signalling/queries.h"

namespace kx_p2p {

/// The connection to the signalling server of one device-id prefix. It is ready once the server has sent its
/// configuration. Questions that are unanswered when it ends stay so.
class session_iot final : public tcp_client {
public:
    class listener {
    public:
        /// Hears readiness and failure, once each. `expect_sid` is not 0 when the server has refused our route list.
        virtual int connect_notify(std::uint32_t expect_sid, bool connected, session_iot& connection) = 0;

    protected:
        ~listener() = default;
    };

    /// `current_sid` is the id of the route list that named the server.
    session_iot(kx::io_context& context, std::weak_ptr<listener> owner, std::string id, std::string prefix,
                std::uint32_t current_sid);
    ~session_iot() override;

    using tcp_client::stop;
    void stop(call_by reason);

    const std::string& prefix() const { return prefix_; }
    bool is_ready() const { return !stopped() && status() == net_status::net_send_ready; }
    /// How long punching runs ahead of the relay request.
    std::chrono::milliseconds start_punch_time() const { return start_punch_time_; }

    // Answers never come inside these calls.
    int get_id_online(const online_query& query);
    int get_turn_server_addr(const relay_query& query);
    int get_stun_server_addr(const punch_query& query);

    void remove_session_base(std::uint32_t number) { online_queries_.erase(number); }
    void remove_session_stun(std::uint32_t number) { punch_queries_.erase(number); }

    void report_stun_log(const iot_punch::PunchState& report);
    void report_turn_log(const iot_turn::ReportLog& report);

private:
    int packer(net_msg& message) override;
    int heart_beat_packer(net_msg& message) override;
    int unpacker(byte_buffer& received) override;
    int handle_connect_status(net_status status) override;

    int send_frame(const char* to, int type, const MessageLite& body, std::optional<std::uint32_t> index = {});

    int dispatch_msg(const iot_frame& head, byte_view body);
    int handle_hello(byte_view body);
    int handle_config(byte_view body);
    int handle_online_list(byte_view body);
    /// False for a device that was not asked about.
    bool note_presence(const std::string& device_id, bool online);
    void answer_online_queries();
    int handle_turn_info(std::uint32_t index, byte_view body);
    template <class Answer>
    int handle_punch_answer(const char* name, std::uint32_t index, byte_view body, const message_shape& shape);
    template <class Query>
    auto find_requester(const std::map<std::uint32_t, Query>& filed, std::uint32_t index);

    std::weak_ptr<listener> owner_;
    std::string prefix_;
    std::uint32_t current_sid_;
    std::uint32_t expect_sid_ = 0;
    std::chrono::milliseconds start_punch_time_;
    bool ready_reported_ = false;

    iot_frame_reader reader_;
    /// Only the devices asked about, so that the service can neither fill it nor settle others' generation. Empty
    /// while the service has not said.
    std::map<std::string, std::optional<bool>> online_cache_;
    std::map<std::uint32_t, online_query> online_queries_;
    std::map<std::uint32_t, relay_query> relay_queries_;
    /// These stay after the answer, because further candidates may follow it.
    std::map<std::uint32_t, punch_query> punch_queries_;
};

}  // namespace kx_p2p
