/*
 * Drives one session of the C library for a test and records what the library reports about it.
 * The constructor hands over the object's own address with the callback, and each report is
 * appended to a list under a mutex. Queries work on copies of that list, so a test can poll while
 * reports still arrive. The object must stay at one address while its session lives.
 */
#include "e2e/session.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testbed/bed_thread.h"

namespace e2e {
namespace {

constexpr std::int32_t session_tag = 0x7a6;

// A null becomes nullopt, which keeps it distinct from an empty string.
std::optional<std::string> copy(const char* text) {
    return text ? std::optional<std::string>(text) : std::nullopt;
}

}  // namespace

session::session(std::string id, const std::string& more_keys) : id_(std::move(id)) {
    // Nothing is escaped, so both parts must already be valid JSON text: id "a" with `, "user":
    // "me"` gives {"id": "a", "user": "me"}.
    const std::string json = fmt::format(R"({{"id": "{}"{}}})", id_, more_keys);
    const kx_p2p_agent_session_param param{json.c_str(), session_tag, keep, this, {}};
    handle_ = kx_p2p_agent_create_session_v1(&param);
    EXPECT_NE(handle_, 0u);
}

// No callback is passed, so events() stays empty here and the id serves only connect().
session::session(earlier_generation_t, std::string id)
    : id_(std::move(id)), handle_(kx_p2p_agent_create_session_v1(nullptr)) {
    EXPECT_NE(handle_, 0u);
}

int session::connect(const std::string& more_keys) const {
    return kx_p2p_agent_start_connect(handle_, fmt::format(R"({{"id": "{}"{}}})", id_, more_keys).c_str());
}

int session::map(int port, const std::string& protocol, const std::string& more_keys) const {
    const std::string json = fmt::format(R"({{"protocol": "{}", "local_port": {}{}}})", protocol, port, more_keys);
    return kx_p2p_agent_start_port_mapping(handle_, json.c_str());
}

kx_p2p_agent_status_info session::status() const {
    kx_p2p_agent_status_info info{};
    info.size = sizeof info;
    // Preset so that a call which leaves the field alone reads as kx_p2p_kind_none.
    info.first_kind = kx_p2p_kind_none;
    EXPECT_EQ(kx_p2p_agent_status(handle_, &info), 0);
    return info;
}

std::vector<event> session::events() const {
    const std::lock_guard lock(mutex_);
    return events_;
}

std::vector<int> session::kinds(std::uint16_t port) const {
    std::vector<int> found;
    for (const event& past : events()) {
        if (past.port == port) found.push_back(past.kind);
    }
    return found;
}

bool session::wait_for_event(std::uint16_t port, int kind) const {
    // Events recorded before the call count too, so one that came early is not missed.
    return testbed::wait_until([&] {
        const auto so_far = kinds(port);
        return std::count(so_far.begin(), so_far.end(), kind) > 0;
    });
}

void session::keep(const kx_p2p_agent_event* reported) {
    EXPECT_EQ(reported->tag, session_tag);
    // The static callback finds its session through the pointer given at creation.
    auto& self = *static_cast<session*>(reported->user);
    const std::lock_guard lock(self.mutex_);
    self.events_.push_back({reported->kind, reported->port, copy(reported->regions), copy(reported->current_region),
                            copy(reported->text)});
}

}  // namespace e2e
