// The exports without a network. The library starts once in a process, so each case needs a process of its own.
#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <optional>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "KXP2PLibrary.h"
#include "api/runtime.h"
#include "common/immortal.h"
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

// One destroy ends the session. Another that began before it had forgotten the handle finds the session gone, and one
// that began after finds the handle unknown.
TEST(LifeCycle, OneOfTwoThreadsThatDestroyAHandleEndsItsSession) {
    ASSERT_EQ(kx_p2p_agent_init(nullptr), 0);
    for (int round = 0; round < 100; ++round) {
        const kx_p2p_session_handle handle = kx_p2p_agent_create_session(device);
        std::promise<void> go;
        const std::shared_future<void> started = go.get_future().share();
        const auto destroy = [handle, started] {
            started.wait();
            return kx_p2p_agent_destroy_session(handle);
        };
        auto other = std::async(std::launch::async, destroy);
        auto one = std::async(std::launch::async, destroy);
        go.set_value();
        const std::multiset<int> results{one.get(), other.get()};
        ASSERT_EQ(results.count(0), 1U) << round;
        ASSERT_THAT(results, testing::Contains(testing::AnyOf(-7, -8))) << round;
    }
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

/// Where an exit meets the library. Without a delay, the init or the uninit is held where it stands.
struct exit_case {
    const char* name;
    bool into_init;
    std::optional<std::chrono::milliseconds> delay;
};

std::ptrdiff_t count_threads() {
    return std::distance(std::filesystem::directory_iterator("/proc/self/task"), {});
}

void wait_for_file(const std::string& path) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!std::filesystem::exists(path) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
}

/// Whether this process may hold the opening of a file, which takes the right to administer the system.
bool can_hold_openings() {
    const int group = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY);
    if (group < 0) return false;
    close(group);
    return true;
}

/// From now on, until this process ends, whoever opens the file at `path` waits for a permission that never comes.
/// Returns what tells of such an opening.
int hold_opening(const std::string& path) {
    std::ofstream(path) << R"({"complex_stun_time": 100})";
    const int group = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY);
    if (group < 0 || fanotify_mark(group, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, path.c_str()) != 0) std::_Exit(2);
    return group;
}

void wait_for_opening(int held) {
    constexpr int ten_seconds = 10'000;
    pollfd opening{held, POLLIN, 0};
    if (poll(&opening, 1, ten_seconds) != 1) std::_Exit(3);
}

/// In the process of a death test: exits as `meeting` says, and fails unless every thread of the library has ended
/// before the static objects and OpenSSL's own clean-up run.
[[noreturn]] void exit_meeting(const exit_case& meeting, const scratch_directory& logs) {
#if defined(__SANITIZE_ADDRESS__)
    // What an init or uninit had under way when the exit came is left as it is, so the leak check is made now, before
    // the library starts, and not again at the exit. This test is about the threads.
    __lsan_do_leak_check();
#endif
    // The thread sanitizer starts a thread of its own with the first of ours.
    std::thread([] {}).join();
    // This one, the sanitizer's, and the one in init or uninit, where the exit may leave it.
    static std::ptrdiff_t allowed;
    allowed = count_threads() + 1;
    // Registered before the library's own handler, so it runs after that one.
    std::atexit([] {
        if (count_threads() > allowed) std::_Exit(1);
    });

    const std::string json = R"({"log_name": ")" + logs.path("p2p.log") + R"("})";
    if (meeting.into_init) {
        // Opening a cache file that no one lets it open holds init after its first threads have started.
        const int held = meeting.delay ? -1 : hold_opening(logs.path("complex_stun_cache_config.txt"));
        std::thread([json] { kx_p2p_agent_init(json.c_str()); }).detach();
        if (held >= 0) {
            wait_for_opening(held);
        } else {
            wait_for_file(logs.path("p2p_v0.log"));
        }
    } else {
        kx_p2p_agent_init(json.c_str());
        kx_p2p_agent_create_session(device);
        kx_p2p_agent_create_session_v1(nullptr);
        // A call under way holds uninit before it stops the workers.
        if (!meeting.delay) static kx::immortal<kx::api::call_scope> under_way;
        std::thread([] { kx_p2p_agent_uninit(nullptr); }).detach();
        while (kx::api::is_running()) std::this_thread::yield();
    }
    if (meeting.delay) std::this_thread::sleep_for(*meeting.delay);
    std::exit(7);
}

TEST(LifeCycle, AnExitInTheMiddleOfInitOrUninitLeavesNoThreadOfOursRunning) {
    using std::chrono::milliseconds;
    const exit_case meetings[] = {
        {"init, held", true, std::nullopt},       {"init, 0 ms", true, milliseconds(0)},
        {"init, 2 ms", true, milliseconds(2)},    {"init, 4 ms", true, milliseconds(4)},
        {"init, 6 ms", true, milliseconds(6)},    {"uninit, held", false, std::nullopt},
        {"uninit, 0 ms", false, milliseconds(0)}, {"uninit, 2 ms", false, milliseconds(2)},
        {"uninit, 4 ms", false, milliseconds(4)}, {"uninit, 6 ms", false, milliseconds(6)},
    };
    const bool holding = can_hold_openings();
    for (const exit_case& meeting : meetings) {
        SCOPED_TRACE(meeting.name);
        if (meeting.into_init && !meeting.delay && !holding) continue;
        const scratch_directory logs;
        EXPECT_EXIT(exit_meeting(meeting, logs), testing::ExitedWithCode(7), "");
    }
    if (!holding) GTEST_SKIP() << "init, held: only root may hold the opening of a file";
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
