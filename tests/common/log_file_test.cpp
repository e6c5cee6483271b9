#include "common/log_file.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <spdlog/pattern_formatter.h>

#include "other_users.h"
#include "scratch.h"

namespace {

using kx::log_file_sink;
using testing::StartsWith;

using clock = std::chrono::steady_clock;

/// Neither the host user of the sticky-directory test nor root.
constexpr uid_t other_user = 65534;
constexpr uid_t host_user = 65533;

/// `log` with the process and thread ids of its writers' heads, "[none 812 96]", taken out: "[none]".
std::string without_writer_ids(std::string log) {
    constexpr std::string_view head = "[none ";
    for (std::size_t at = 0; (at = log.find(head, at)) != std::string::npos; ++at) {
        const std::size_t ids = at + head.size();
        const std::size_t end = log.find(']', ids);
        if (end == std::string::npos || log.find_first_not_of("0123456789 ", ids) != end) continue;
        log.erase(ids - 1, end - ids + 1);
    }
    return log;
}

/// Records are their text and a line feed.
void use_plain_records(log_file_sink& sink) {
    sink.set_formatter(std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::local, "\n"));
}

void write_to(log_file_sink& sink, const std::string& text) {
    sink.log(spdlog::details::log_msg(spdlog::source_loc{}, "", spdlog::level::info, text));
}

/// Record `number` of a writer called `who`: 100 bytes with its line feed.
std::string record_of(char who, int number) {
    return fmt::format("{}{:098}", who, number);
}

/// The lines of `text`, each of which must end with a line feed.
std::vector<std::string> whole_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    EXPECT_TRUE(text.empty() || text.back() == '\n') << "a torn last line";
    return lines;
}

/// The working directory of the test, for as long as this object; the one before it afterwards.
class working_directory {
public:
    explicit working_directory(const std::filesystem::path& path) : before_(std::filesystem::current_path()) {
        std::filesystem::current_path(path);
    }
    working_directory(const working_directory&) = delete;
    working_directory& operator=(const working_directory&) = delete;
    ~working_directory() { std::filesystem::current_path(before_); }

private:
    std::filesystem::path before_;
};

/// A sink whose records are their text and a line feed, as big as the test wants them.
class LogFile : public testing::Test {
protected:
    log_file_sink& open(std::uint64_t max_size, std::size_t count) {
        sink_.emplace(directory.path("p2p.log"), max_size, count, "none");
        use_plain_records(*sink_);
        return *sink_;
    }

    void write(const std::string& text) { write_to(*sink_, text); }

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

/// The warnings of a sink whose tag is "none", as this thread writes them.
std::string warning(const std::string& what, const std::string& file, const std::string& then = "") {
    return fmt::format("[none {} {}] [warn ] <log_file>, {}, file:{}{}\n", kx::platform::process_id(),
                       kx::platform::thread_id(), what, file, then.empty() ? "" : ", " + then);
}

// A directory that another user left at a slot keeps the file from moving. It grows on meanwhile, as far as the log's
// files may take on the disk together, and rotates once the slot is free.
TEST_F(LogFile, GrowsOnWhileItCannotRotateAndRotatesOnceItCan) {
    open(1000, 1);
    std::filesystem::create_directories(directory.path("p2p.1.log/his"));
    write_numbered(0, 15);
    EXPECT_EQ(directory.read("p2p.log"), numbered(0, 10) +
                                             warning("cannot rename it to " + directory.path("p2p.1.log"),
                                                     directory.path("p2p.log"), "it grows on until it can") +
                                             numbered(10, 15));

    write_numbered(15, 45);
    const std::string cut = warning("cut short in place", directory.path("p2p.log"), "since it could not rotate");
    const std::string held = directory.read("p2p.log");
    ASSERT_THAT(held, StartsWith(cut));
    EXPECT_EQ(held, cut + numbered(60 - static_cast<int>((held.size() - cut.size()) / 100), 60));
    EXPECT_LE(held.size(), 2000u);

    std::filesystem::remove_all(directory.path("p2p.1.log"));
    const auto deadline = clock::now() + std::chrono::seconds(10);
    for (int number = 200'000; !std::filesystem::is_regular_file(directory.path("p2p.1.log")); ++number) {
        ASSERT_LT(clock::now(), deadline);
        write(fmt::format("{:099}", number));
    }
    EXPECT_THAT(directory.read("p2p.1.log"), StartsWith(cut));
    EXPECT_LE(directory.read("p2p.1.log").size(), 2000u);
    EXPECT_EQ(directory.read("p2p.log").size(), 100u);
}

// In a directory that all users share, as /tmp is, the sticky bit keeps a host that is not root from replacing
// another user's file at the first slot: the file at hand grows on, says so once, and keeps every record.
TEST_F(LogFile, KeepsEveryRecordWhenAnotherUsersFileHoldsItsFirstSlotInAStickyDirectory) {
    if (::geteuid() != 0) GTEST_SKIP() << "acting as two users other than this one needs root";
    std::filesystem::permissions(directory.path(), std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
    directory.write("p2p.1.log", "his\n");
    ASSERT_EQ(::chown(directory.path("p2p.1.log").c_str(), other_user, other_user), 0);
    constexpr int no_such_user = 2;
    const pid_t host = ::fork();
    if (host == 0) {
        if (::setgid(host_user) != 0 || ::setuid(host_user) != 0) ::_exit(no_such_user);
        try {
            open(1000, 9);
            write_numbered(0, 50);
        } catch (...) {
            ::_exit(1);
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(host, &status, 0), host);
    if (WIFEXITED(status) && WEXITSTATUS(status) == no_such_user) GTEST_SKIP() << "no other uid to be had";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // Whatever ids the forked host has.
    EXPECT_EQ(without_writer_ids(directory.read("p2p.log")),
              numbered(0, 10) + "[none] [warn ] <log_file>, cannot rename it to " + directory.path("p2p.1.log") +
                  ", file:" + directory.path("p2p.log") + ", it grows on until it can\n" + numbered(10, 50));
    EXPECT_EQ(directory.read("p2p.1.log"), "his\n");
}

/// A file size limit for this process, as a full disk would set one, with the signal for it switched off.
class file_size_limit {
public:
    explicit file_size_limit(rlim_t bytes) : signal_before_(std::signal(SIGXFSZ, SIG_IGN)) {
        ::getrlimit(RLIMIT_FSIZE, &before_);
        rlimit small = before_;
        small.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &small);
    }
    file_size_limit(const file_size_limit&) = delete;
    file_size_limit& operator=(const file_size_limit&) = delete;
    ~file_size_limit() {
        ::setrlimit(RLIMIT_FSIZE, &before_);
        std::signal(SIGXFSZ, signal_before_);
    }

private:
    rlimit before_{};
    void (*signal_before_)(int);
};

// A full disk takes part of a record: the file is cut back to where the record began, the records that follow are
// counted while none can be written, and once one can, one record says how many went.
TEST_F(LogFile, LeavesNoTornLineAndSaysHowManyRecordsAFullDiskDropped) {
    open(1 << 20, 1);
    constexpr int dropped_later = 100'000;
    {
        const file_size_limit full(2450);
        write_numbered(0, 40);
        const auto started = clock::now();
        write_numbered(40, dropped_later);
        EXPECT_LT(clock::now() - started, std::chrono::milliseconds(500)) << "for 100,000 records";
    }
    EXPECT_EQ(directory.read("p2p.log"), numbered(0, 24));

    int next = 40 + dropped_later;
    const auto deadline = clock::now() + std::chrono::seconds(10);
    while (directory.read("p2p.log").size() <= 2400) {
        ASSERT_LT(clock::now(), deadline);
        write(fmt::format("{:099}", next++));
    }
    const int resumed = next - 1;
    EXPECT_EQ(directory.read("p2p.log"),
              numbered(0, 24) +
                  warning(fmt::format("{} records were dropped", resumed - 24), directory.path("p2p.log")) +
                  numbered(resumed, next));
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

// Missing directories of a relative path are made from the working directory as those of an absolute one are from
// the root, and a link of the user's own on the way leads there.
TEST(LogFilePaths, MakesWhatIsMissingOfRelativeAndAbsolutePaths) {
    const scratch_directory directory;
    std::filesystem::create_directories(directory.path("real/deep"));
    std::filesystem::create_directory_symlink(directory.path("real"), directory.path("mine"));
    const working_directory inside(directory.path());
    struct row {
        std::string log_name;
        /// Where the file lands, in the scratch directory.
        std::string file;
    };
    const std::vector<row> rows = {
        {"p2p.log", "p2p.log"},
        {"logs/p2p.log", "logs/p2p.log"},
        {"a/b/p2p.log", "a/b/p2p.log"},
        {"./x/p2p.log", "x/p2p.log"},
        {"mine/new/p2p.log", "real/new/p2p.log"},
        {"mine/deep/p2p.log", "real/deep/p2p.log"},
        {"up/../over/p2p.log", "over/p2p.log"},
        {directory.path("abs/olute/p2p.log"), "abs/olute/p2p.log"},
    };
    for (const row& r : rows) {
        try {
            log_file_sink sink(r.log_name, 1000, 1, "none");
            use_plain_records(sink);
            write_to(sink, r.log_name);
        } catch (const spdlog::spdlog_ex& error) {
            ADD_FAILURE() << r.log_name << ": " << error.what();
        }
        EXPECT_EQ(directory.read(r.file), r.log_name + "\n") << r.log_name;
    }
}

// The directory is the one that the path named at the start: the host may go elsewhere meanwhile.
TEST_F(LogFile, RotatesInTheDirectoryOfItsStartWhenTheHostChangesItsOwn) {
    const scratch_directory later;
    std::filesystem::create_directory(directory.path("logs"));
    std::optional<working_directory> at(std::in_place, directory.path());
    log_file_sink sink("logs/p2p.log", 1000, 2, "none");
    use_plain_records(sink);
    const auto write_records = [&](int first, int end) {
        for (int number = first; number < end; ++number) write_to(sink, fmt::format("{:099}", number));
    };
    write_records(0, 5);
    at.emplace(later.path());
    write_records(5, 30);

    EXPECT_EQ(directory.read("logs/p2p.2.log"), numbered(0, 10));
    EXPECT_EQ(directory.read("logs/p2p.1.log"), numbered(10, 20));
    EXPECT_EQ(directory.read("logs/p2p.log"), numbered(20, 30));
    EXPECT_FALSE(std::filesystem::exists(later.path("logs")));
}

/// The records in a log's files, which must hold whole lines only, each once.
std::set<std::string> records_in(const scratch_directory& directory, std::size_t count) {
    std::set<std::string> records;
    for (std::size_t index = 0; index <= count; ++index) {
        const std::string name = log_file_sink::slot("p2p.log", index).string();
        for (const std::string& line : whole_lines(directory.read(name))) {
            EXPECT_EQ(line.size(), 99u) << name << ": " << line;
            EXPECT_TRUE(records.insert(line).second) << "twice: " << line;
        }
    }
    return records;
}

// Two processes that share a log rotate it in turn: each notices at its next record that the name no longer leads to
// its file, and claims it again, so that a quiet one beside a busy one loses nothing that was written within the
// files kept. Two sinks of one process meet in the file system as two processes do.
TEST(LogFileShared, AQuietWriterBesideABusyOneLosesNoRecord) {
    const scratch_directory directory;
    log_file_sink busy(directory.path("p2p.log"), 1000, 3, "none");
    log_file_sink quiet(directory.path("p2p.log"), 1000, 3, "none");
    use_plain_records(busy);
    use_plain_records(quiet);
    for (int number = 0; number < 100; ++number) write_to(busy, record_of('b', number));
    for (int number = 0; number < 10; ++number) {
        write_to(quiet, record_of('q', number));
        write_to(busy, record_of('b', 100 + 2 * number));
        write_to(busy, record_of('b', 101 + 2 * number));
    }

    const std::set<std::string> kept = records_in(directory, 3);
    for (int number = 0; number < 10; ++number) EXPECT_TRUE(kept.contains(record_of('q', number))) << number;
    for (int number = 90; number < 120; ++number) EXPECT_TRUE(kept.contains(record_of('b', number))) << number;
}

// The same at once, on two threads: a rotation by one never makes the other rotate again, nor tears a line.
TEST(LogFileShared, TwoWritersAtOnceKeepEveryRecordWithinTheFilesKept) {
    constexpr int busy_records = 1500;
    constexpr int quiet_records = 50;
    constexpr int quiet_from = 1000;
    constexpr std::size_t count = 70;
    const scratch_directory directory;
    log_file_sink busy(directory.path("p2p.log"), 1000, count, "none");
    log_file_sink quiet(directory.path("p2p.log"), 1000, count, "none");
    use_plain_records(busy);
    use_plain_records(quiet);
    std::atomic<int> written{0};
    std::thread quietly([&] {
        for (int number = 0; number < quiet_records; ++number) {
            while (written < quiet_from + number * 10) std::this_thread::yield();
            write_to(quiet, record_of('q', number));
        }
    });
    for (int number = 0; number < busy_records; ++number) {
        write_to(busy, record_of('b', number));
        ++written;
    }
    quietly.join();

    const std::set<std::string> kept = records_in(directory, count);
    for (int number = 0; number < quiet_records; ++number) {
        EXPECT_TRUE(kept.contains(record_of('q', number))) << number;
    }
    for (int number = quiet_from; number < busy_records; ++number) {
        EXPECT_TRUE(kept.contains(record_of('b', number))) << number;
    }
}

}  // namespace
