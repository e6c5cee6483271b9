#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include <fmt/format.h>
#include <gmock/gmock.h>

#include "common/global_config.h"
#include "other_users.h"
#include "scratch.h"
#include "v1/common/cache_files.h"
#include "v1/common/domain_search.h"
#include "v1/common/log.h"
#include "v1/signalling/caches.h"

namespace kx_p2p_v1 {
namespace {

using testing::ElementsAre;

/// Makes an empty file at `path`, without the cost of a stream.
void make_empty(const std::string& path) {
    ASSERT_EQ(close(open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644)), 0);
}

/// How much a listing of the cache directory may add to the process's peak memory: keeping something of each of
/// 100,000 names would take tens of MiB.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitizer shadows the memory in use, and keeps what was freed a while.
constexpr long listing_growth_kib = 48 * 1024;
#else
constexpr long listing_growth_kib = 8 * 1024;
#endif

long peak_memory_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++count;
    return count;
}

class Caches : public testing::Test {
protected:
    Caches() {
        global_config::instance().cache_directory = directory.path();
        global_config::instance().log_file_number = 0;
    }

    const scratch_directory directory;
};

TEST_F(Caches, FileNamesAreBase64UrlAndReadBackAsTheirKeys) {
    const std::pair<std::string, std::string> samples[] = {
        {"p2pm.a.b/out", "cDJwbS5hLmIvb3V0.txt"}, {"a", "YQ==.txt"}, {"ab", "YWI=.txt"}, {"ab>ab?", "YWI-YWI_.txt"}};
    for (const auto& [key, name] : samples) {
        EXPECT_EQ(cache_files::name_for(key), name);
        EXPECT_EQ(cache_files::key_of(name), key);
        EXPECT_TRUE(cache_files::is_keyed_name(name)) << name;
    }
    EXPECT_EQ(cache_files::key_of("YWJj"), "");
    // A file being written, the complex punch's time, logs and names that no key gives are passed over unopened.
    for (const char* name : {".aw==.txt.1.2", "aw==.txt.old", "YQ.txt", "YQ===.txt", "=.txt", ".txt",
                             "complex_stun_cache_config.txt", "p2p_v1.log", "+0+cg==.txt"}) {
        EXPECT_FALSE(cache_files::is_keyed_name(name)) << name;
    }
}

TEST_F(Caches, AnAddressListKeepsOnlyItsUsableElements) {
    const std::pair<const char*, std::size_t> samples[] = {
        {R"({"ip_list": ["10.0.0.1", "::1", "", "name", 5, {}], "port": 443})", 2},
        {R"({"ip_list": ["10.0.0.1"], "port": 65536})", 0},
        {R"({"ip_list": ["10.0.0.1"], "port": "443"})", 0},
        {R"({"ip_list": "10.0.0.1", "port": 443})", 0},
        {R"(["ip_list"])", 0},
    };
    for (const auto& [text, count] : samples) EXPECT_EQ(parse_ip_list(text).size(), count) << text;
}

TEST_F(Caches, AddressesGoRoundAndTheSameListInAnotherOrderChangesNothing) {
    const std::string first = R"({"ip_list": ["10.0.0.1", "10.0.0.2", "10.0.0.3"], "port": 1})";
    domain_search search;
    search.add_domain("k");
    search.disable();
    ASSERT_TRUE(search.init_cache("k", first, false));

    std::vector<tcp::endpoint> handed{search.get_one("k").value()};
    ASSERT_TRUE(search.init_cache("k", R"({"ip_list": ["10.0.0.3", "10.0.0.2", "10.0.0.1"], "port": 1})", false));
    for (const tcp::endpoint& next : search.get_for_region("k", 'c')) handed.push_back(next);
    EXPECT_THAT(handed, testing::UnorderedElementsAreArray(parse_ip_list(first)));
    EXPECT_EQ(search.get_one("k"), handed.front());
    EXPECT_EQ(directory.read("aw==.txt"), first);
}

TEST_F(Caches, AnAddressListIsWrittenOnlyWhenItsFileWouldBeReadBack) {
    // Other members are kept in the file, so a service may pad its list.
    const auto padded = [](const char* address, std::size_t size) {
        std::string text = fmt::format(R"({{"ip_list": ["{}"], "port": 1, "pad": ""}})", address);
        text.insert(text.size() - 2, size - text.size(), ' ');
        return text;
    };
    const std::string longest = padded("10.0.0.1", 4095);
    domain_search search;
    search.add_domain("k");
    search.disable();
    ASSERT_TRUE(search.init_cache("k", longest, false));
    ASSERT_TRUE(search.init_cache("k", padded("10.0.0.2", 4096), false));
    EXPECT_EQ(search.get_one("k"), tcp::endpoint(boost::asio::ip::make_address("10.0.0.2"), 1));
    EXPECT_EQ(directory.read("aw==.txt"), longest);

    domain_search restarted;
    restarted.read_from_cache_file();
    restarted.disable();
    EXPECT_EQ(restarted.get_one("k"), tcp::endpoint(boost::asio::ip::make_address("10.0.0.1"), 1));
}

TEST_F(Caches, ARegionListIsStaleOnlyOnceItsHoursHavePassed) {
    const auto stored = [this](std::chrono::hours age) {
        const auto time = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - age);
        directory.write("+0+cg==.txt",
                        R"({"refresh_hours": 24, "regions": ["b", 5, "", "c"], "zero_id_regions_time": )" +
                            std::to_string(time) + "}");
        regions_cache cache;
        cache.read_from_cache_file();
        return cache.get_regions("r");
    };
    using namespace std::chrono_literals;
    EXPECT_THAT(stored(23h).regions, ElementsAre("b", "c"));
    EXPECT_FALSE(stored(23h).stale);
    EXPECT_FALSE(stored(-100h).stale);
    EXPECT_TRUE(stored(25h).stale);

    directory.write("+0+cg==.txt", R"({"refresh_hours": "24", "regions": ["b"]})");
    regions_cache cache;
    cache.read_from_cache_file();
    EXPECT_THAT(cache.get_regions("r").regions, ElementsAre("m", "a", "x"));
}

TEST_F(Caches, ARegionListIsWrittenOnlyWhenItsFileWouldBeReadBack) {
    regions_cache cache;
    cache.init_cache("r", R"({"refresh_hours": 24, "regions": ["b"]})", false);
    const std::string kept = directory.read("+0+cg==.txt");
    cache.init_cache("r", R"({"refresh_hours": 24, "regions": ["c"], "pad": ")" + std::string(4096, ' ') + R"("})",
                     false);
    EXPECT_THAT(cache.get_regions("r").regions, ElementsAre("c"));
    EXPECT_EQ(directory.read("+0+cg==.txt"), kept);

    regions_cache restarted;
    restarted.read_from_cache_file();
    EXPECT_THAT(restarted.get_regions("r").regions, ElementsAre("b"));
}

// The cache directory is the log's by default, and the log may keep very many rotated files there.
TEST_F(Caches, AreFoundBesideAsManyRotatedLogsAsTheLogKeeps) {
    constexpr std::size_t rotated = 50'000;
    global_config::instance().log_file_number = rotated;
    // Made first, so that a directory that lists its newest names first gives them last.
    directory.write("aw==.txt", R"({"ip_list": ["10.0.0.1"], "port": 1})");
    directory.write("+0+cg==.txt", R"({"refresh_hours": 24, "regions": ["b"]})");
    for (const char* name : {"p2p_v0.log", "p2p_v0.1.log", "p2p_v0.2.log", "p2p_v0.3.log", "p2p_v1.log", "keys"}) {
        directory.write(name, "x");
    }
    for (std::size_t slot = 1; slot <= rotated; ++slot) make_empty(directory.path(fmt::format("p2p_v1.{}.log", slot)));

    domain_search search;
    search.read_from_cache_file();
    search.disable();
    regions_cache regions;
    regions.read_from_cache_file();
    EXPECT_EQ(search.get_one("k"), tcp::endpoint(boost::asio::ip::make_address("10.0.0.1"), 1));
    EXPECT_THAT(regions.get_regions("r").regions, ElementsAre("b"));
}

// Another user who made the directory first may leave in it as many names as he likes that the library must refuse,
// here pipes at names that a cache of either kind could have.
TEST_F(Caches, AHundredThousandNamesThatNoCacheCanUseCostItsReadersLittleTimeAndOneRecord) {
    constexpr int planted = 100'000;
    for (int i = 0; i < planted; ++i) {
        const std::string name = fmt::format("{}{:08}.txt", i % 2 == 0 ? "" : "+0+", i);
        ASSERT_EQ(mkfifo(directory.path(name).c_str(), 0644), 0);
    }
    const scratch_directory logs;
    log::instance().start(logs.path("p2p.log"), 20, 1);
    const long peak_before = peak_memory_kib();
    const auto started = std::chrono::steady_clock::now();
    domain_search search;
    search.read_from_cache_file();
    search.disable();
    regions_cache regions;
    regions.read_from_cache_file();
    const auto spent = std::chrono::steady_clock::now() - started;
    const long grown = peak_memory_kib() - peak_before;
    log::instance().release();

    std::cout << fmt::format("{} names read in {} µs, peak grown by {} KiB\n", planted,
                             std::chrono::duration_cast<std::chrono::microseconds>(spent).count(), grown);
    EXPECT_LT(spent, std::chrono::seconds(1));
    EXPECT_LT(grown, listing_growth_kib);
    EXPECT_EQ(occurrences(logs.read("p2p.log"), "skipped:not a regular file"), 1U);
    EXPECT_EQ(search.get_one("k"), std::nullopt);
}

TEST_F(Caches, AWriteThatFailsRemovesNoFileThatItDidNotMake) {
    directory.write("victim", "precious");
    // Cut at the NUL, this would name the file "victim" itself.
    global_config::instance().cache_directory = directory.path("victim") + std::string(1, '\0') + "cache";
    EXPECT_FALSE(cache_files::write("aw==.txt", "text"));
    EXPECT_FALSE(cache_files::write("aw==.txt", "text"));
    EXPECT_EQ(directory.read("victim"), "precious");
}

TEST_F(Caches, TheComplexPunchTimeSurvivesARestartUnlessItsFileIsDamaged) {
    const std::pair<const char*, std::time_t> samples[] = {{R"({"complex_stun_time": 100})", 100},
                                                           {R"({"complex_stun_time": 9223372036854775807})", 0},
                                                           {R"({"complex_stun_time": []})", 0},
                                                           {"[]", 0}};
    complex_stun_cache cache;
    for (const auto& [text, seconds] : samples) {
        directory.write("complex_stun_cache_config.txt", text);
        cache.read_from_cache_file();
        EXPECT_EQ(cache.time(), std::chrono::system_clock::from_time_t(seconds)) << text;
    }
    cache.write_to_cache_file();
    complex_stun_cache restarted;
    restarted.read_from_cache_file();
    EXPECT_EQ(restarted.time(), std::chrono::floor<std::chrono::seconds>(cache.time()));
}

TEST_F(Caches, AFileCanNeitherHoldPunchingBackNorKeepOrWidenTheRegions) {
    using namespace std::chrono_literals;
    const auto week_and_a_day_ago = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - 192h);
    std::string hundreds = R"("a", "c", "a", "A", "ab", "-", "")";
    for (int i = 0; i < 300; ++i) hundreds += ", \"a" + std::to_string(i) + "\"";
    const std::tuple<const char*, std::string, std::vector<std::string>, bool> samples[] = {
        {"hours beyond a week",
         R"({"refresh_hours": 4294967295, "regions": ["b"], "zero_id_regions_time": )" +
             std::to_string(week_and_a_day_ago) + "}",
         {"b"},
         true},
        {"names that form no host's, and repeats",
         R"({"refresh_hours": 24, "regions": [)" + hundreds + "]}",
         {"a", "c"},
         false},
    };
    for (const auto& [what, text, regions, stale] : samples) {
        directory.write("+0+cg==.txt", text);
        regions_cache cache;
        cache.read_from_cache_file();
        EXPECT_EQ(cache.get_regions("r").regions, regions) << what;
        EXPECT_EQ(cache.get_regions("r").stale, stale) << what;
    }

    directory.write("complex_stun_cache_config.txt", R"({"complex_stun_time": 4102444800})");  // in 2100
    complex_stun_cache punching;
    punching.read_from_cache_file();
    const auto stored = punching.time();
    EXPECT_LE(stored, std::chrono::system_clock::now());
}

// In a directory where anyone may leave a name, a link is followed only as the kernel itself may be told to.
// A directory that another user owns, or that he may write, is shared, whatever its sticky bit says.
TEST_F(Caches, ALinkIsFollowedOnlyWhereNoOtherUserCanHaveLeftIt) {
    constexpr uid_t self = 0;
    constexpr uid_t other = 65534;
    if (const std::string reason = cannot_act_as({other}); !reason.empty()) GTEST_SKIP() << reason;
    struct row {
        const char* what;
        mode_t directory_mode;
        uid_t directory_owner;
        uid_t link_owner;
        bool followed;
    };
    const row rows[] = {
        {"another user's, in a shared directory", 01777, self, other, false},
        {"this user's, in a shared directory", 01777, self, self, true},
        {"the directory owner's, in a shared directory", 01777, other, other, false},
        {"the directory owner's, in his own directory", 0755, other, other, false},
        {"this user's, in another user's directory", 0755, other, self, true},
        {"another user's, in a directory that anyone may change", 0777, self, other, false},
        {"another user's, in a directory that its group may change", 0775, self, other, false},
        {"another user's, in a directory that only its owner may change", 01755, self, other, true},
    };
    const scratch_directory home;
    home.write("list", R"({"ip_list": ["10.0.0.1"], "port": 1})");
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const scratch_directory shared;
        global_config::instance().cache_directory = shared.path();
        ASSERT_EQ(symlink(home.path("list").c_str(), shared.path("YQ==.txt").c_str()), 0);
        ASSERT_EQ(lchown(shared.path("YQ==.txt").c_str(), r.link_owner, r.link_owner), 0);
        ASSERT_EQ(chown(shared.path().c_str(), r.directory_owner, r.directory_owner), 0);
        ASSERT_EQ(chmod(shared.path().c_str(), r.directory_mode), 0);
        EXPECT_EQ(cache_files::read("YQ==.txt").has_value(), r.followed);
    }
}

// In a directory that all may write, such as /tmp, another user keeps swapping in one step a file of his and a link of
// his to the host user's file at a cache's name, while the host, a user of his own, writes that cache again and again.
TEST_F(Caches, AFileAndALinkSwappedAtItsNameNeverTurnAWriteToTheFileThatTheLinkLeadsTo) {
    constexpr uid_t host = 4242;
    constexpr uid_t other = 65534;
    if (const std::string reason = cannot_act_as({host, other}); !reason.empty()) GTEST_SKIP() << reason;
    const scratch_directory home;
    home.write("bashrc", "alias ll='ls -l'\n");
    for (const std::string& path : {home.path(), home.path("bashrc")}) ASSERT_EQ(chown(path.c_str(), host, host), 0);
    ASSERT_EQ(chmod(home.path("bashrc").c_str(), 0600), 0);
    ASSERT_EQ(chmod(directory.path().c_str(), 01777), 0);
    const std::string name = directory.path("aw==.txt");
    const std::string spare = directory.path("spare");
    ASSERT_EQ(symlink(home.path("bashrc").c_str(), name.c_str()), 0);
    directory.write("spare", "his");
    for (const std::string& path : {name, spare}) ASSERT_EQ(lchown(path.c_str(), other, other), 0);

    const pid_t swapping = fork();
    if (swapping == 0) {
        if (setgid(other) != 0 || setuid(other) != 0) std::_Exit(1);
        for (;;) renameat2(AT_FDCWD, spare.c_str(), AT_FDCWD, name.c_str(), RENAME_EXCHANGE);
    }
    const auto swapped = [&] {
        for (int i = 0; i < 1000000; ++i) {
            if (!std::filesystem::is_symlink(name)) return true;
        }
        return false;
    };
    EXPECT_TRUE(swapped());
    const pid_t writing = fork();
    if (writing == 0) {
        if (setgid(host) != 0 || setuid(host) != 0) std::_Exit(1);
        for (int i = 0; i < 1000; ++i) cache_files::write("aw==.txt", "cache");
        std::_Exit(0);
    }
    int status = -1;
    waitpid(writing, &status, 0);
    kill(swapping, SIGKILL);
    waitpid(swapping, nullptr, 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(home.read("bashrc"), "alias ll='ls -l'\n");
}

// The writer replaces the file again and again while a reader in another process reads it as often.
TEST_F(Caches, AReaderFindsAWholeFileWhileAnotherProcessRewritesIt) {
    const std::string texts[] = {std::string(1000, 'a'), std::string(4000, 'b')};
    ASSERT_TRUE(cache_files::write("c.txt", texts[0]));
    const pid_t reader = fork();
    if (reader == 0) {
        for (int i = 0; i < 20000; ++i) {
            const auto text = cache_files::read("c.txt");
            if (text != texts[0] && text != texts[1]) std::_Exit(1);
        }
        std::_Exit(0);
    }
    int status = 0;
    for (std::size_t written = 0; waitpid(reader, &status, WNOHANG) == 0; ++written) {
        ASSERT_TRUE(cache_files::write("c.txt", texts[written % 2]));
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the reader found a part of a file, or none";
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory.path())) {
        names.push_back(entry.path().filename());
    }
    EXPECT_THAT(names, ElementsAre("c.txt"));
}

}  // namespace
}  // namespace kx_p2p_v1
