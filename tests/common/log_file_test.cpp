#include "common/log_file.h"

#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <spdlog/pattern_formatter.h>

#include "other_users.h"
#include "scratch.h"

namespace {

using kx::log_file_sink;
using testing::EndsWith;
using testing::HasSubstr;

/// A sink whose records are their text and a line feed, as big as the test wants them.
class LogFile : public testing::Test {
protected:
    log_file_sink& open(std::uint64_t max_size, std::size_t count) {
        sink_.emplace(directory.path("p2p.log"), max_size, count, "none");
        sink_->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::local, "\n"));
        return *sink_;
    }

    void write(const std::string& text) {
        sink_->log(spdlog::details::log_msg(spdlog::source_loc{}, "", spdlog::level::info, text));
    }

    /// Records numbered from `first` on, each 100 bytes with its line feed.
    void write_numbered(int first, int count) {
        for (int number = first; number < first + count; ++number) write(fmt::format("{:099}", number));
    }

    static std::string numbered(int first, int end) {
        std::string text;
        for (int number = first; number < end; ++number) text += fmt::format("{:099}\n", number);
        return text;
    }

    const scratch_directory directory;

private:
    std::optional<log_file_sink> sink_;
};

TEST_F(LogFile, RotatesThroughItsSlotsAndKeepsEveryRecordOfThemInOrder) {
    directory.write("p2p.log", fmt::format("{:x>99}\n", ""));
    open(1000, 2);
    write_numbered(0, 39);

    // What was there counts: 1 + 9 records fill the first file, which is the one that goes.
    EXPECT_EQ(directory.read("p2p.2.log"), numbered(9, 19));
    EXPECT_EQ(directory.read("p2p.1.log"), numbered(19, 29));
    EXPECT_EQ(directory.read("p2p.log"), numbered(29, 39));
    EXPECT_FALSE(std::filesystem::exists(directory.path("p2p.3.log")));
}

TEST_F(LogFile, NamesItsSlotsBeforeTheExtensionOfTheFileAlone) {
    struct row {
        const char* file;
        std::size_t index;
        const char* slot;
    };
    const row rows[] = {
        {"logs/p2p_v1.log", 0, "logs/p2p_v1.log"},
        {"logs/p2p_v1.log", 2, "logs/p2p_v1.2.log"},
        {"C:/my_v1.dir/agent", 1, "C:/my_v1.dir/agent.1"},
        {"logs/.log", 1, "logs/.log.1"},
        {"logs/p2p.", 1, "logs/p2p..1"},
    };
    for (const row& r : rows) EXPECT_EQ(log_file_sink::slot(r.file, r.index).string(), r.slot) << r.file;
}

// A directory that another user left at a slot keeps the file from moving. Records are dropped meanwhile, as cheaply
// as the clock allows, and the file is taken up again once the slot is free.
TEST_F(LogFile, SaysOnceThatItCannotRotateAndRotatesOnceItCan) {
    open(1000, 1);
    std::filesystem::create_directories(directory.path("p2p.1.log/his"));
    write_numbered(0, 10);
    const auto started = std::chrono::steady_clock::now();
    write_numbered(10, 100'000);
    const auto dropping = std::chrono::steady_clock::now() - started;

    const std::string held = directory.read("p2p.log");
    EXPECT_THAT(held, HasSubstr(fmt::format("{:099}\n", 9)));
    EXPECT_THAT(held, EndsWith(fmt::format("[none {} {}] [warn ] <log_file>, cannot rename it to {}, file:{}, "
                                           "records are dropped until it can be claimed again\n",
                                           kx::platform::process_id(), kx::platform::thread_id(),
                                           directory.path("p2p.1.log"), directory.path("p2p.log"))));
    EXPECT_LT(dropping, std::chrono::milliseconds(500)) << "for 100,000 records";

    std::filesystem::remove_all(directory.path("p2p.1.log"));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int number = 200'000; !std::filesystem::is_regular_file(directory.path("p2p.1.log")); ++number) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        write(fmt::format("{:099}", number));
    }
    EXPECT_EQ(directory.read("p2p.1.log"), held);
    EXPECT_EQ(directory.read("p2p.log").size(), 100u);
}

// The oldest file goes, as it would have at the next rotation anyway, and the log goes on.
TEST_F(LogFile, GivesUpAnOlderFileWhoseSlotSomethingElseHolds) {
    open(1000, 2);
    std::filesystem::create_directories(directory.path("p2p.2.log/his"));
    write_numbered(0, 30);

    EXPECT_EQ(directory.read("p2p.1.log"), numbered(10, 20));
    EXPECT_EQ(directory.read("p2p.log"), numbered(20, 30));
    EXPECT_TRUE(std::filesystem::exists(directory.path("p2p.2.log/his")));
}

// A directory that is missing on the way to the log is made only inside one that was judged: a link that another user
// left in a shared directory leads the making of none.
TEST_F(LogFile, MakesItsMissingDirectoriesOnlyWhereNoLinkOfAnotherUserLeads) {
    constexpr uid_t another_user = 65534;
    if (const std::string reason = cannot_act_as({another_user}); !reason.empty()) GTEST_SKIP() << reason;
    std::filesystem::permissions(directory.path(), std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
    std::filesystem::create_directory(directory.path("victim"));
    std::filesystem::create_directory_symlink(directory.path("victim"), directory.path("app"));
    ASSERT_EQ(::lchown(directory.path("app").c_str(), another_user, another_user), 0);

    EXPECT_THROW(log_file_sink(directory.path("app/logs/p2p.log"), 1000, 1, "none"), spdlog::spdlog_ex);
    EXPECT_FALSE(std::filesystem::exists(directory.path("victim/logs")));

    // Those of this user are made, a name at a time.
    std::filesystem::create_directory(directory.path("mine"));
    log_file_sink made(directory.path("mine/a/b/p2p.log"), 1000, 1, "none");
    EXPECT_TRUE(std::filesystem::is_regular_file(directory.path("mine/a/b/p2p.log")));
}

}  // namespace
