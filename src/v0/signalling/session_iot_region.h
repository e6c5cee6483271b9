#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/steady_timer.hpp>

#include "v0/signalling/route_list.h"
#include "v0/signalling/session_https.h"
#include "v0/signalling/session_iot.h"

namespace kx_p2p {

/// Keeps one region's route list and a connection for every prefix that has had work. Requests wait here until their
/// connection is ready.
class session_iot_region final : public worker_object, public session_iot::listener {
public:
    /// `region` is the third character of the device ids served.
    session_iot_region(kx::io_context& context, char region);
    ~session_iot_region() override;

    void start();
    void stop(call_by reason);

    void get_id_online(const online_query& query) { route_request(online_, query); }
    void get_turn_server_addr(const relay_query& query);
    void get_stun_server_addr(const punch_query& query) { route_request(punch_, query); }

    void remove_session_base(std::uint32_t number, const std::string& device_id);
    void remove_session_stun(std::uint32_t number, const std::string& device_id);

    /// Null without a route or a connection.
    session_iot* find_session_iot(const std::string& device_id) const;

private:
    struct route {
        std::string host;
        std::uint32_t sid = 0;
        std::shared_ptr<session_iot> connection;
    };

    /// The waiting requests of one kind, and how a connection takes them.
    template <class Query>
    struct queue {
        int (session_iot::*send)(const Query&);
        std::map<std::uint32_t, Query> waiting;

        bool has_work(const std::string& prefix) const;
        void flush(session_iot& connection);
    };

    template <class Query>
    void route_request(queue<Query>& kind, const Query& query);
    void create_session_iot(const std::string& prefix, route& target);
    int connect_notify(std::uint32_t expect_sid, bool connected, session_iot& connection) override;
    void handle_refused_sid(std::uint32_t server_sid);
    void clear_routes(call_by reason);

    void start_get_iot_server_list(bool retry);
    void handle_region_server_response(int status, const std::string& text);
    void replace_routes(const route_list& list);
    void cancel_https();
    void arm_watchdog();

    char region_;
    bool running_ = false;

    /// The least sid that a new list must have.
    std::uint32_t expect_sid_ = 0;
    std::map<std::string, route> routes_;

    /// Stays, also after it has failed, until a list is accepted or the watchdog gives it up.
    std::shared_ptr<session_https> fetch_;
    std::optional<std::chrono::steady_clock::time_point> last_fetch_start_;
    boost::asio::steady_timer watchdog_{context_};
    /// The seconds for which a list has been wanted, while one is.
    std::optional<std::uint32_t> watch_count_;

    queue<online_query> online_{&session_iot::get_id_online};
    queue<relay_query> relay_{&session_iot::get_turn_server_addr};
    queue<punch_query> punch_{&session_iot::get_stun_server_addr};
};

template <class Query>
void session_iot_region::route_request(queue<Query>& kind, const Query& query) {
    const auto found = routes_.find(query.device_id.substr(0, 2));
    if (found == routes_.end()) {
        start_get_iot_server_list(true);
    } else if (!found->second.connection) {
        create_session_iot(found->first, found->second);
    } else if (found->second.connection->is_ready()) {
        std::invoke(kind.send, found->second.connection, query);
        return;
    }
    kind.waiting.emplace(query.number, query);
}

}  // namespace kx_p2p
