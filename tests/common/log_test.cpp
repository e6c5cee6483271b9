#include "common/log.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "platform/platform.h"
#include "scratch.h"

namespace {

using kx_p2p_v1::log;
using testing::HasSubstr;
using testing::MatchesRegex;

TEST(Log, WritesTaggedRecordsAtOrAboveItsLevelAndEvaluatesNoOthers) {
    const scratch_directory directory;
    int evaluated = 0;
    KX_LOG_ERROR("before the start {}", ++evaluated);

    log::instance().start(directory.path("new/folder/a.log"), 1, 1);
    log::instance().enable_console(false);
    log::instance().set_level("warn");
    log::instance().set_level("INFO");
    KX_LOG_INFO("below the level {}", ++evaluated);
    KX_LOG_TO(log, warn, "sdk-net ", "me", "<one> {}", 1);
    KX_LOG_TO(log, error, "", "me", ", two");
    log::instance().release();
    KX_LOG_ERROR("after the release {}", ++evaluated);

    const std::string time = R"(\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}\] )";
    EXPECT_THAT(directory.read("new/folder/a.log"),
                MatchesRegex(fmt::format(R"({0}\[sdk-net  [0-9]+ [0-9]+\] \[warn \] \[me\] <one> 1{1})"
                                         R"({0}\[error\] \[me\], two{1})",
                                         time, "\r\n")));
    EXPECT_EQ(evaluated, 0);
}

TEST(Log, FallsBackToTheDebuggerOutputWhenItsFileCannotBeOpened) {
    const scratch_directory directory;
    directory.write("file", "");
    kx::platform::attach_debug_output(true);
    testing::internal::CaptureStderr();
    log::instance().start(directory.path("file/a.log"), 1, 1);
    KX_LOG_INFO("still here");
    log::instance().release();
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                testing::AllOf(HasSubstr("[error] error: init spdlog failed:"), HasSubstr("still here")));
}

TEST(Log, MasksAddresses) {
    EXPECT_EQ(kx_p2p::make_log_ip("192.168.1.20", 443), "192***20_443");
    EXPECT_EQ(kx_p2p::make_log_ip("a.b", 1), "null_1");
    EXPECT_EQ(kx_p2p::make_log_ip("fe80::1", 80), "null_80");
    EXPECT_EQ(kx_p2p::make_log_ip("\r\n[forged] line.x.\x1b[2J", 7), "\\x0d\\x0a[forged] line***\\x1b[2J_7");
}

TEST(Log, MakesOutsideTextFitForOneLine) {
    struct row {
        std::string text;
        std::size_t limit;
        std::string shown;
    };
    const std::vector<row> rows = {
        {"", 255, ""},
        {"[stream]plain text", 255, "[stream]plain text"},
        {"a\r\n2026-12-30 [info] forged", 255, "a\\x0d\\x0a2026-12-30 [info] forged"},
        {"\x1b[31mred\x7f\\", 255, "\\x1b[31mred\\x7f\\x5c"},
        {std::string("nul\0byte", 8) + "\xc3\xa9", 255, "nul\\x00byte\\xc3\\xa9"},
        {"abcdef", 3, "abc...(6 bytes)"},
        {"abc", 3, "abc"},
        {"abc", 0, "...(3 bytes)"},
        {"\1\2ab", 9, "\\x01\\x02a...(4 bytes)"},
    };
    for (const row& r : rows) EXPECT_EQ(kx::loggable(r.text, r.limit), r.shown) << r.text;

    const std::string huge(16 << 20, '\n');
    std::string expected;
    for (int i = 0; i < 63; ++i) expected += "\\x0a";
    EXPECT_EQ(kx::loggable(huge), expected + "...(16777216 bytes)");
}

}  // namespace
