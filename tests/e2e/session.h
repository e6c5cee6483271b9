#pragma once

#include <KXP2PLibrary.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

/// Every test has a network of its own, so all can use the same port.
constexpr std::uint16_t mapped_port = 18080;

struct event {
    int kind = 0;
    std::uint16_t port = 0;
    std::optional<std::string> regions;
    std::optional<std::string> current_region;
    std::optional<std::string> text;
};

/// Asks for a session of the earlier generation, whatever the id.
inline constexpr struct earlier_generation_t {
} earlier_generation;

/// A session of either generation, which keeps its events.
class session {
public:
    /// `more_keys` continues the JSON object, as in `, "user": "me"`.
    explicit session(std::string id, const std::string& more_keys = "");
    session(earlier_generation_t, std::string id);
    ~session() { destroy(); }

    kx_p2p_session_handle handle() const { return handle_; }

    int connect(const std::string& more_keys = "") const;
    int map(int port = mapped_port, const std::string& protocol = "http", const std::string& more_keys = "") const;
    int destroy() const { return kx_p2p_agent_destroy_session(handle_); }
    kx_p2p_agent_status_info status() const;

    std::vector<event> events() const;
    /// The kinds of the events so far for the connection with the source port `port`.
    std::vector<int> kinds(std::uint16_t port) const;
    [[nodiscard]] bool wait_for_event(std::uint16_t port, int kind) const;

private:
    static void keep(const kx_p2p_agent_event* reported);

    std::string id_;
    mutable std::mutex mutex_;
    std::vector<event> events_;
    kx_p2p_session_handle handle_ = 0;
};

}  // namespace e2e
