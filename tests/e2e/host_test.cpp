// The library as a guest: what a host may do in its callbacks.
#include "e2e/library_test.h"

namespace e2e {
namespace {

const std::string device_json = R"({"id": ")" + device_id + R"("})";

using host = library_test;

/// Maps a session with this callback and opens one connection, which raises one event.
void raise_event(host& test, kx_p2p_event_callback callback, kx_p2p_session_handle& handle) {
    test.add_device({.punch = false});
    test.init();
    const kx_p2p_agent_session_param param{.json = device_json.c_str(), .event_callback = callback, .user = &handle};
    handle = kx_p2p_agent_create_session_v1(&param);
    EXPECT_EQ(kx_p2p_agent_start_connect(handle, nullptr), 0);
    const std::string mapping = R"({"protocol": "http", "local_port": )" + std::to_string(mapped_port) + "}";
    EXPECT_EQ(kx_p2p_agent_start_port_mapping(handle, mapping.c_str()), 0);
    EXPECT_TRUE(test.open().carries(KiB));
}

TEST_F(host, is_refused_in_a_callback_instead_of_deadlocked) {
    static std::promise<std::vector<int>> results;
    kx_p2p_session_handle handle = 0;
    const auto call_everything = [](const kx_p2p_agent_event* event) {
        const auto own = *static_cast<kx_p2p_session_handle*>(event->user);
        kx_p2p_agent_status_info info{.size = sizeof info};
        results.set_value({kx_p2p_agent_start_connect(own, nullptr), kx_p2p_agent_start_port_mapping(own, "{}"),
                           kx_p2p_agent_status(own, &info), kx_p2p_agent_check_device_online(device_json.c_str()),
                           kx_p2p_agent_destroy_session(own), kx_p2p_agent_uninit(nullptr),
                           static_cast<int>(kx_p2p_agent_create_session(device_json.c_str())),
                           kx_p2p_agent_enter_background()});
    };
    raise_event(*this, call_everything, handle);
    EXPECT_THAT(results.get_future().get(), testing::ElementsAre(-1, -1, -1, -1, -1, -1, 0, 0));
    EXPECT_EQ(kx_p2p_agent_destroy_session(handle), 0);
    EXPECT_THAT(log_after_uninit(), testing::HasSubstr("===<kx_p2p_agent_uninit>, called_from_a_callback"));
}

// The status callback that a registration makes on the caller's thread may call what blocks, but for uninit, which
// would wait for the registration to return.
TEST_F(host, may_not_uninit_from_the_status_callback_on_its_own_thread) {
    struct calls {
        std::thread::id registering = std::this_thread::get_id();
        std::vector<int> results;
    } made;
    const auto call_back = [](const char*, int, void* user) {
        auto& calls = *static_cast<struct calls*>(user);
        if (std::this_thread::get_id() != calls.registering) return;
        calls.results = {kx_p2p_agent_check_device_online(device_json.c_str()), kx_p2p_agent_uninit(nullptr)};
    };
    add_device();
    init("", call_back, &made);
    // Its state is known, so that the registration reports it at once.
    const auto known = connected_session();
    kx_p2p_register_id((R"({"ids": [")" + device_id + R"("]})").c_str());
    EXPECT_THAT(made.results, testing::ElementsAre(0, -1));
    EXPECT_THAT(log_after_uninit(), testing::HasSubstr("===<kx_p2p_agent_uninit>, called_from_a_callback"));
}

TEST_F(host, may_throw_from_a_callback_without_harming_the_connection) {
    kx_p2p_session_handle handle = 0;
    raise_event(
        *this, [](const kx_p2p_agent_event*) { throw std::runtime_error("from the host"); }, handle);
    EXPECT_EQ(kx_p2p_agent_destroy_session(handle), 0);
}

}  // namespace
}  // namespace e2e
