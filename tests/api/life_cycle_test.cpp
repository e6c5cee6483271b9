// The exports without a network. The library starts once in a process, so each case needs a process of its own.
#include <chrono>
#include <cstdlib>
#include <future>
#include <limits>
#include <optional>
#include <thread>

#include <gmock/gmock.h>

#include "KXP2PLibrary.h"
#include "api/runtime.h"
#include "scratch.h"

namespace {

using testing::HasSubstr;

constexpr const char* device = R"({"id": "wvm000000000000001"})";

void expect_not_running() {
    EXPECT_EQ(kx_p2p_agent_create_session(device), 0U);
    EXPECT_EQ(kx_p2p_agent_check_device_online(device), -23);
    EXPECT_EQ(kx_p2p_agent_start_connect(12345, nullptr), -8);
    EXPECT_EQ(kx_p2p_agent_enter_background(), 0);
    EXPECT_EQ(kx_p2p_agent_set_log_level(R"({"level": "debug"})"), 0);
    kx_p2p_register_id(R"({"ids": ["wvm000000000000001"]})");
    EXPECT_EQ(kx_p2p_agent_uninit(nullptr), 0);
}

TEST(LifeCycle, RunsOnceAndRefusesWorkBeforeAndAfter) {
    expect_not_running();
    EXPECT_EQ(kx_p2p_agent_init("[]"), -3);
    expect_not_running();

    EXPECT_EQ(kx_p2p_agent_init_v1(nullptr), 0);
    EXPECT_EQ(kx_p2p_agent_init(nullptr), -1);
    EXPECT_EQ(kx_p2p_agent_uninit("{"), -3);
    EXPECT_EQ(kx_p2p_agent_check_device_online(device), -48);

    EXPECT_EQ(kx_p2p_agent_uninit("{}"), 0);
    EXPECT_EQ(kx_p2p_agent_init(nullptr), -1);
    expect_not_running();
}

TEST(LifeCycle, RefusesBadDevicesAndStaleHandles) {
    ASSERT_EQ(kx_p2p_agent_init(nullptr), 0);
    const std::pair<const char*, int> samples[] = {
        {"{", -3},     {"[]", -3}, {"{}", -3}, {R"({"id": {}})", -3}, {R"({"id": ""})", -31}, {R"({"id": "wvm"})", -33},
        {nullptr, -6},
    };
    for (const auto& [json, result] : samples) {
        SCOPED_TRACE(json != nullptr ? json : "null");
        EXPECT_EQ(kx_p2p_agent_create_session(json), 0U);
        EXPECT_EQ(kx_p2p_agent_check_device_online(json), result);
    }
    EXPECT_EQ(kx_p2p_agent_create_session(R"({"id": "wvm1", "user": []})"), 0U);
    EXPECT_EQ(kx_p2p_agent_set_log_level(R"({"level": []})"), -3);

    const kx_p2p_session_handle handle = kx_p2p_agent_create_session(device);
    EXPECT_EQ(kx_p2p_agent_destroy_session(handle), 0);
    EXPECT_EQ(kx_p2p_agent_destroy_session(handle), -8);
    EXPECT_EQ(kx_p2p_agent_stop_connect(handle, nullptr), -8);
    EXPECT_EQ(kx_p2p_agent_uninit(nullptr), 0);
}

// A call that is under way when uninit begins may still need the workers; one that begins later is refused at once.
TEST(LifeCycle, UninitWaitsForTheCallsUnderWayAndForNoLaterOne) {
    ASSERT_EQ(kx_p2p_agent_init(nullptr), 0);
    auto under_way = std::make_optional<kx::api::call_scope>();
    ASSERT_TRUE(under_way->admitted());
    auto uninit = std::async(std::launch::async, [] { return kx_p2p_agent_uninit(nullptr); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (kx::api::is_running() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();

    // As a call in another thread would be, at the moment that the one under way ends.
    const kx::api::call_scope later;
    EXPECT_FALSE(later.admitted());
    kx_p2p_agent_status_info info{.size = sizeof info};
    EXPECT_EQ(kx_p2p_agent_status(12345, &info), -8);
    EXPECT_EQ(kx_p2p_agent_check_device_online(device), -23);
    EXPECT_EQ(kx_p2p_agent_create_session(device), 0U);
    EXPECT_EQ(kx_p2p_agent_enter_background(), 0);
    kx_p2p_register_id(R"({"ids": ["wvm000000000000001"]})");
    EXPECT_EQ(uninit.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    under_way.reset();
    ASSERT_EQ(uninit.wait_until(deadline), std::future_status::ready);
    EXPECT_EQ(uninit.get(), 0);
}

// The session is stopped, which is all that a stop asks for; a start comes too late.
TEST(LifeCycle, AHandleLeftAtUninitMayStillBeStoppedAndDestroyed) {
    ASSERT_EQ(kx_p2p_agent_init(nullptr), 0);
    const std::pair<const char*, kx_p2p_session_handle> sessions[] = {
        {"current", kx_p2p_agent_create_session(device)},
        {"earlier", kx_p2p_agent_create_session_v1(nullptr)},
    };
    ASSERT_EQ(kx_p2p_agent_uninit(nullptr), 0);
    for (const auto& [generation, handle] : sessions) {
        SCOPED_TRACE(generation);
        ASSERT_NE(handle, 0U);
        kx_p2p_agent_status_info info{.size = sizeof info};
        EXPECT_EQ(kx_p2p_agent_stop_connect(handle, nullptr), 0);
        EXPECT_EQ(kx_p2p_agent_stop_port_mapping(handle, nullptr), 0);
        EXPECT_EQ(kx_p2p_agent_start_connect(handle, device), -23);
        EXPECT_EQ(kx_p2p_agent_status(handle, &info), -23);
        EXPECT_EQ(kx_p2p_agent_destroy_session(handle), 0);
        EXPECT_EQ(kx_p2p_agent_stop_port_mapping(handle, nullptr), -8);
    }
}

TEST(LifeCycle, CopiesTheLogToStandardErrorWhenAsked) {
    ASSERT_EQ(kx_p2p_agent_init(nullptr), 0);
    testing::internal::CaptureStderr();
    kx_p2p_enable_console_log(true);
    kx_p2p_agent_destroy_session(77);
    kx_p2p_agent_uninit(nullptr);
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                HasSubstr("[error] ===<kx_p2p_agent_destroy_session>, sess_not_found, sess:77\r\n"));
}

TEST(LifeCycle, WritesNothingToStandardErrorUnasked) {
    testing::internal::CaptureStderr();
    kx_p2p_agent_init(nullptr);
    kx_p2p_agent_destroy_session(77);
    kx_p2p_agent_uninit(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(LifeCycle, AHostMayExitWithoutUninitAndCallInFromItsOwnExitHandlers) {
    const scratch_directory logs;
    const auto host = [&logs] {
        static kx_p2p_session_handle handle;
        std::atexit([] {
            if (kx_p2p_agent_destroy_session(handle) != 0 || kx_p2p_agent_uninit(nullptr) != 0) std::abort();
        });
        kx_p2p_agent_init((R"({"log_name": ")" + logs.path("p2p.log") + R"("})").c_str());
        handle = kx_p2p_agent_create_session(device);
        std::exit(handle != 0 ? 7 : 1);
    };
    EXPECT_EXIT(host(), testing::ExitedWithCode(7), "");
    EXPECT_THAT(logs.read("p2p_v1.log"), HasSubstr("type:session_p2p"));
}

TEST(ErrorCodes, HaveTheirFixedTexts) {
    const std::pair<int, std::string> samples[] = {{0, "kx_p2p_success"},
                                                   {-9, "kx_p2p_encript_error"},
                                                   {-34, "kx_iot_domain_not_found"},
                                                   {-52, "kx_p2p_wakeup_error"},
                                                   {-53, "unknown_error"},
                                                   {1, "unknown_error"},
                                                   {std::numeric_limits<int>::min(), "unknown_error"}};
    for (const auto& [code, text] : samples) EXPECT_EQ(kx_p2p_agent_error_code_message(code), text);
}

}  // namespace
