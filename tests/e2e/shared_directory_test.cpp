// Files that another user leaves in a directory that all users share, at the names that the library gives its logs,
// caches and key log. None of them reaches a file of the host user's, or holds init or a mapping: the library runs
// without that file, and says once that it skipped it.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <functional>

#include <fmt/format.h>

#include "e2e/library_test.h"
#include "other_users.h"

namespace e2e {
namespace {

/// Neither the host user nor the directory's owner.
constexpr uid_t other_user = 65534;

const std::string address_list_cache = "cDJwYS5yb3V0ZXIudGVzdC9vdXQ=.txt";

enum class left {
    link,
    pipe,
    directory,
    readable_key_log,
    file,
    hard_link,
    // His link, in a directory that he made first where the library would make its own.
    link_in_his_directory,
    // His link, in a directory of root's that all may write and that has no sticky bit.
    link_in_open_directory,
    // His link in a shared directory, where a link of the host user's leads.
    link_behind_own_link,
};

struct planted {
    std::string name;
    left what;
};

std::vector<planted> all_planted() {
    std::vector<planted> rows;
    for (const std::string name :
         {"p2p_v0.log", "p2p_v1.log", "complex_stun_cache_config.txt", address_list_cache.c_str(), "keys"}) {
        for (const left what : {left::link, left::pipe, left::directory}) rows.push_back({name, what});
    }
    rows.push_back({"keys", left::readable_key_log});
    // A file written to, unlike one that is read, takes what the library writes.
    for (const std::string name : {"p2p_v0.log", "p2p_v1.log"}) rows.push_back({name, left::file});
    for (const std::string name : {"p2p_v0.log", "p2p_v1.log", "keys"}) rows.push_back({name, left::hard_link});
    for (const std::string name :
         {"p2p_v0.log", "p2p_v1.log", "complex_stun_cache_config.txt", address_list_cache.c_str(), "keys"}) {
        for (const left what : {left::link_in_his_directory, left::link_in_open_directory})
            rows.push_back({name, what});
    }
    for (const std::string name : {"p2p_v0.log", "p2p_v1.log", "keys"})
        rows.push_back({name, left::link_behind_own_link});
    return rows;
}

std::string row_name(const testing::TestParamInfo<planted>& row) {
    constexpr std::array<const char*, 9> kinds = {"link",          "pipe",           "directory",
                                                  "readable",      "file",           "hard_link",
                                                  "his_directory", "open_directory", "behind_own_link"};
    std::string name = row.param.name + "_" + kinds[static_cast<std::size_t>(row.param.what)];
    std::replace_if(
        name.begin(), name.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) == 0; }, '_');
    return name;
}

/// What lies at `path`, as far as it tells one file from another.
std::string describe(const std::string& path) {
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) return "nothing";
    std::string text = fmt::format("inode {}, mode {:o}, owner {}, size {}", status.st_ino, status.st_mode,
                                   status.st_uid, status.st_size);
    if (S_ISLNK(status.st_mode)) text += " -> " + std::filesystem::read_symlink(path).string();
    return text;
}

/// Lets a thread of the library go that a pipe holds, so that a failure ends the test instead of holding it too.
void let_go(const std::string& path) {
    // A reader waiting for a writer is let through, and finds the pipe ended once this writer has gone.
    const int writer = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) close(writer);
    // A writer waiting for a reader gets one for the rest of the process, with room for all it writes.
    const int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (reader >= 0) fcntl(reader, F_SETPIPE_SZ, 1 << 20);
}

class shared_directory : public library_test {
public:
    /// As /tmp is: every user may add names, and only a name's owner may remove it.
    void share() const {
        std::filesystem::permissions(files.path(), std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
    }
};

class left_by_another_user : public shared_directory, public testing::WithParamInterface<planted> {
protected:
    /// What is left there is no log to show when the test fails.
    void TearDown() override {
        std::filesystem::remove(files.path(GetParam().name));
        shared_directory::TearDown();
    }

    /// Leaves `what` at `path` as another user would; a link leads to `target`.
    void leave(left what, const std::string& path, const std::string& target) const {
        switch (what) {
        case left::link: ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0); break;
        case left::pipe: ASSERT_EQ(mkfifo(path.c_str(), 0666), 0); break;
        case left::directory: ASSERT_EQ(mkdir(path.c_str(), 0777), 0); break;
        case left::readable_key_log:
        case left::file: ASSERT_EQ(close(::open(path.c_str(), O_CREAT | O_WRONLY, 0666)), 0); break;
        // A second name of the host user's file, whose owner it stays.
        case left::hard_link: ASSERT_EQ(link(target.c_str(), path.c_str()), 0); return;
        case left::link_in_his_directory:
            ASSERT_EQ(chmod(files.path().c_str(), 0755), 0);
            ASSERT_EQ(chown(files.path().c_str(), other_user, other_user), 0);
            return leave(left::link, path, target);
        case left::link_in_open_directory:
            ASSERT_EQ(chmod(files.path().c_str(), 0777), 0);
            return leave(left::link, path, target);
        case left::link_behind_own_link:
            ASSERT_EQ(symlink(elsewhere.path("his").c_str(), path.c_str()), 0);
            return leave(left::link, elsewhere.path("his"), target);
        }
        if (what != left::link) {
            ASSERT_EQ(chmod(path.c_str(), what == left::directory ? 0777 : 0666), 0);
        }
        ASSERT_EQ(lchown(path.c_str(), other_user, other_user), 0);
    }

    /// A shared directory of its own, beside the library's.
    scratch_directory elsewhere;
};

/// The records of `log` that say that the library skipped the file `name`.
std::size_t skipped(const std::string& log, const std::string& name) {
    std::size_t count = 0;
    for (std::size_t at = 0; (at = log.find("skipped:", at)) != std::string::npos; ++at) {
        const std::size_t end = log.find("\r\n", at);
        if (log.substr(at, end - at).ends_with("/" + name)) ++count;
    }
    return count;
}

TEST_P(left_by_another_user, reaches_no_file_of_the_host_user_and_holds_nothing) {
    if (const std::string reason = cannot_act_as({other_user}); !reason.empty()) GTEST_SKIP() << reason;
    const scratch_directory home;
    home.write("bashrc", "alias ll='ls -l'\n");
    // As a key log would be, so that only its second name can tell it from one.
    ASSERT_EQ(chmod(home.path("bashrc").c_str(), 0600), 0);
    share();
    std::filesystem::permissions(elsewhere.path(), std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
    const std::string path = files.path(GetParam().name);
    leave(GetParam().what, path, home.path("bashrc"));
    const std::string left_there = describe(path);
    const std::string host_file = describe(home.path("bashrc"));
    setenv("VTSSLKEYLOGFILE", files.path("keys").c_str(), 1);
    add_device();

    std::unique_ptr<session> mapped;
    std::future<int> initialising;
    std::future<int> mapping;
    const std::shared_ptr<void> unblocked(nullptr, [&](void*) {
        if (GetParam().what == left::pipe) let_go(path);
    });
    initialising = in_background([&] {
        init();
        return 0;
    });
    ASSERT_TRUE(has_returned(initialising, 10s)) << "init";
    mapping = in_background([&] {
        mapped = connected_session();
        return mapped->map();
    });
    ASSERT_TRUE(has_returned(mapping, 30s)) << "mapping";
    ASSERT_EQ(mapping.get(), 0);
    EXPECT_TRUE(open().carries(64 * KiB));
    mapped.reset();

    ASSERT_EQ(kx_p2p_agent_uninit(nullptr), 0);
    EXPECT_EQ(describe(path), left_there);
    EXPECT_EQ(describe(home.path("bashrc")), host_file);
    EXPECT_EQ(home.read("bashrc"), "alias ll='ls -l'\n");
    // A log that is refused says so on the debugger output, having no file.
    if (!GetParam().name.ends_with(".log")) {
        EXPECT_EQ(skipped(files.read("p2p_v1.log"), GetParam().name), 1u);
    }
}

TEST_F(shared_directory, follows_the_links_that_the_host_user_made_there_but_replaces_one_at_a_cache_name) {
    const scratch_directory home;
    share();
    const std::array<std::string, 4> names = {"p2p_v0.log", "p2p_v1.log", "keys", address_list_cache};
    for (const std::string& name : names) ASSERT_EQ(symlink(home.path(name).c_str(), files.path(name).c_str()), 0);
    setenv("VTSSLKEYLOGFILE", files.path("keys").c_str(), 1);
    add_device();
    const auto mapped = mapped_session();
    EXPECT_TRUE(open().carries(KiB));

    EXPECT_THAT(log_after_uninit(), testing::HasSubstr("<kx_p2p_agent_init_v1> kx_p2p_success"));
    EXPECT_THAT(home.read("p2p_v0.log"), testing::HasSubstr("<client_manager_iot> create"));
    EXPECT_THAT(home.read("keys"), testing::ContainsRegex("CLIENT_TRAFFIC_SECRET_0 [0-9a-f]{64}"));
    for (const std::string name : {"p2p_v0.log", "p2p_v1.log", "keys"}) {
        EXPECT_TRUE(std::filesystem::is_symlink(files.path(name))) << name;
    }
    // A cache takes its own name, whatever is there, so that no second look at that name can send it elsewhere.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(files.path(address_list_cache))));
    EXPECT_THAT(files.read(address_list_cache), testing::HasSubstr("ip_list"));
    EXPECT_FALSE(std::filesystem::exists(home.path(address_list_cache)));
}

/// A set-up of the host user's own, which the library has to go on using.
struct own_set_up {
    std::string name;
    /// Returns what init's configuration adds.
    std::function<std::string(shared_directory&, const scratch_directory& home)> prepare;
    /// Looks at the files once the library has carried bytes and stopped.
    std::function<void(const shared_directory&, const scratch_directory& home)> check;
};

void has_secrets(const std::string& key_log) {
    EXPECT_EQ(std::filesystem::status(key_log).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::ifstream file(key_log);
    EXPECT_THAT(std::string(std::istreambuf_iterator<char>(file), {}),
                testing::ContainsRegex("CLIENT_TRAFFIC_SECRET_0 [0-9a-f]{64}"));
}

std::string read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), {}};
}

void logs_in(const std::string& directory) {
    EXPECT_THAT(read_file(directory + "/p2p_v1.log"), testing::HasSubstr("<kx_p2p_agent_init_v1> kx_p2p_success"));
    EXPECT_THAT(read_file(directory + "/p2p_v0.log"), testing::HasSubstr("<client_manager_iot> create"));
}

/// A row whose "log_name" is `name`, taken in the working directory `home`, which it is until the check.
std::function<std::string(shared_directory&, const scratch_directory&)> log_name_in(const std::string& name) {
    return [=](shared_directory& test, const scratch_directory& home) {
        std::filesystem::current_path(home.path());
        test.log_name = name;
        return std::string();
    };
}

/// Checks that both logs and the address list's cache are in `directory` of `home`.
std::function<void(const shared_directory&, const scratch_directory&)> logs_and_cache_at(const std::string& directory) {
    return [=](const shared_directory&, const scratch_directory& home) {
        std::filesystem::current_path("/");
        logs_in(home.path(directory));
        EXPECT_THAT(read_file(home.path(directory + address_list_cache)), testing::HasSubstr("ip_list"));
    };
}

std::vector<own_set_up> own_set_ups() {
    const auto logs_and_cache_in = [](const scratch_directory& directory) {
        EXPECT_THAT(directory.read("p2p_v1.log"), testing::HasSubstr("<kx_p2p_agent_init_v1> kx_p2p_success"));
        EXPECT_THAT(directory.read("p2p_v0.log"), testing::HasSubstr("<client_manager_iot> create"));
        EXPECT_THAT(directory.read(address_list_cache), testing::HasSubstr("ip_list"));
    };
    return {
        {"log_directory_through_a_link_of_roots_in_a_shared_directory",
         [](shared_directory& test, const scratch_directory& home) {
             test.share();
             EXPECT_EQ(symlink(home.path().c_str(), test.files.path("logs").c_str()), 0);
             test.log_name = test.files.path("logs/p2p.log");
             return std::string();
         },
         [=](const shared_directory&, const scratch_directory& home) { logs_and_cache_in(home); }},
        {"log_names_that_are_links_in_the_users_own_directory",
         [](shared_directory& test, const scratch_directory& home) {
             for (const std::string name : {"p2p_v0.log", "p2p_v1.log"}) {
                 EXPECT_EQ(symlink(home.path(name).c_str(), test.files.path(name).c_str()), 0);
             }
             return std::string();
         },
         [](const shared_directory& test, const scratch_directory& home) {
             EXPECT_THAT(home.read("p2p_v1.log"), testing::HasSubstr("<kx_p2p_agent_init_v1> kx_p2p_success"));
             EXPECT_TRUE(std::filesystem::is_symlink(test.files.path("p2p_v1.log")));
         }},
        {"private_key_log",
         [](shared_directory& test, const scratch_directory&) {
             test.files.write("keys", "");
             EXPECT_EQ(chmod(test.files.path("keys").c_str(), 0600), 0);
             setenv("VTSSLKEYLOGFILE", test.files.path("keys").c_str(), 1);
             return std::string();
         },
         [](const shared_directory& test, const scratch_directory&) { has_secrets(test.files.path("keys")); }},
        {"new_key_log",
         [](shared_directory& test, const scratch_directory&) {
             setenv("VTSSLKEYLOGFILE", test.files.path("keys").c_str(), 1);
             return std::string();
         },
         [](const shared_directory& test, const scratch_directory&) { has_secrets(test.files.path("keys")); }},
        // Missing directories are made, from the working directory for a relative path, and the cache, whose
        // directory is the log's, is kept there.
        {"relative_log_name_under_a_missing_directory", log_name_in("logs/p2p.log"), logs_and_cache_at("logs/")},
        {"relative_log_name_under_missing_directories", log_name_in("a/b/p2p.log"), logs_and_cache_at("a/b/")},
        {"relative_log_name_from_the_working_directory", log_name_in("./x/p2p.log"), logs_and_cache_at("x/")},
        {"absolute_log_name_under_missing_directories",
         [](shared_directory& test, const scratch_directory& home) {
             test.log_name = home.path("abs/olute/p2p.log");
             return std::string();
         },
         logs_and_cache_at("abs/olute/")},
        // A name without a directory has no cache directory.
        {"log_name_without_a_directory", log_name_in("p2p.log"),
         [](const shared_directory&, const scratch_directory& home) {
             std::filesystem::current_path("/");
             logs_in(home.path());
             EXPECT_FALSE(std::filesystem::exists(home.path(address_list_cache)));
         }},
        {"log_directory_that_the_users_group_may_write",
         [](shared_directory& test, const scratch_directory& home) {
             EXPECT_EQ(mkdir(home.path("group").c_str(), 0775), 0);
             EXPECT_EQ(chmod(home.path("group").c_str(), 02775), 0);
             test.log_name = home.path("group/p2p.log");
             return std::string();
         },
         logs_and_cache_at("group/")},
        {"cache_directory_through_a_link",
         [](shared_directory& test, const scratch_directory& home) {
             EXPECT_EQ(symlink(home.path().c_str(), test.files.path("cache").c_str()), 0);
             return fmt::format(R"(, "cache_directory": "{}")", test.files.path("cache"));
         },
         [](const shared_directory&, const scratch_directory& home) {
             EXPECT_THAT(home.read(address_list_cache), testing::HasSubstr("ip_list"));
         }},
    };
}

class kept_by_the_host_user : public shared_directory, public testing::WithParamInterface<own_set_up> {};

TEST_P(kept_by_the_host_user, is_used_while_the_library_maps_and_carries_bytes) {
    const scratch_directory home;
    const std::string more_keys = GetParam().prepare(*this, home);
    add_device();
    auto mapped = mapped_session(more_keys);
    EXPECT_TRUE(open().carries(64 * KiB));
    mapped.reset();
    ASSERT_EQ(kx_p2p_agent_uninit(nullptr), 0);
    GetParam().check(*this, home);
}

INSTANTIATE_TEST_SUITE_P(, kept_by_the_host_user, testing::ValuesIn(own_set_ups()),
                         [](const testing::TestParamInfo<own_set_up>& row) { return row.param.name; });

TEST_F(shared_directory, a_path_with_a_nul_in_it_ends_init_and_changes_no_file) {
    files.write("agent", "precious");
    files.write("victim", "precious");
    const auto init_code = [this](const std::string& more_keys) {
        const std::string json =
            fmt::format(R"({{"kx iot router": "{}", "log_name": "{}"{}}})", v1::router, log_name, more_keys);
        const kx_p2p_agent_init_param param{json.c_str(), nullptr, nullptr, {}};
        return kx_p2p_agent_init_v1(&param);
    };
    log_name = files.path("agent") + "\\u0000x.log";
    EXPECT_EQ(init_code(""), kx_p2p_parse_json_err);
    log_name = files.path("p2p.log");
    EXPECT_EQ(init_code(fmt::format(R"(, "cache_directory": "{}\u0000cache")", files.path("victim"))),
              kx_p2p_parse_json_err);

    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(files.path())) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_THAT(names, testing::UnorderedElementsAre("agent", "victim"));
    EXPECT_EQ(files.read("agent"), "precious");
    EXPECT_EQ(files.read("victim"), "precious");
}

/// Another user who takes `path` as soon as it is free, and then ends: his file is there, and the process reaped.
class taker {
public:
    explicit taker(const std::string& path) : child_(fork()) {
        if (child_ != 0) return;
        // Only system calls: the child of a process with threads.
        if (syscall(SYS_setresgid, other_user, other_user, other_user) != 0 ||
            syscall(SYS_setresuid, other_user, other_user, other_user) != 0) {
            _exit(1);
        }
        while (::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666) < 0) {
        }
        _exit(0);
    }
    taker(const taker&) = delete;
    taker& operator=(const taker&) = delete;
    ~taker() {
        if (!done()) kill(child_, SIGKILL);
        waitpid(child_, nullptr, 0);
    }

    bool done() const { return waitpid(child_, nullptr, WNOHANG) == child_ || kill(child_, 0) != 0; }

private:
    pid_t child_;
};

/// Makes the current generation log `count` error records of about 120 bytes.
void log_records(int count) {
    for (int i = 0; i < count; ++i) EXPECT_EQ(kx_p2p_agent_create_session("{"), 0u);
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++count;
    return count;
}

// The library rotates its log, and another user who waits for the name to be free takes it before the library can.
// It says so once, in the file that it has just rotated and on the debugger output, drops records meanwhile without
// a failure for each, and claims the name again once he has removed his file.
TEST_F(shared_directory, claims_the_log_again_that_another_user_took_during_a_rotation) {
    if (const std::string reason = cannot_act_as({other_user}); !reason.empty()) GTEST_SKIP() << reason;
    share();
    const std::string name = files.path("p2p_v1.log");
    init(R"(, "log_file_size": 1)");
    kx_p2p_enable_console_log(true);
    testing::internal::CaptureStderr();
    constexpr int records = 15'000;
    auto started = clock::now();
    log_records(records);
    const auto writing = clock::now() - started;

    {
        const taker his(name);
        const auto deadline = clock::now() + 60s;
        while (!his.done()) {
            ASSERT_LT(clock::now(), deadline) << "He never found the name free.";
            log_records(100);
        }
    }
    ASSERT_THAT(describe(name), testing::HasSubstr(fmt::format("owner {}", other_user)));
    started = clock::now();
    log_records(records);
    const auto dropping = clock::now() - started;
    std::cout << fmt::format("{} records: {} µs while written, {} µs while dropped\n", records,
                             std::chrono::duration_cast<std::chrono::microseconds>(writing).count(),
                             std::chrono::duration_cast<std::chrono::microseconds>(dropping).count());

    std::filesystem::remove(name);
    const auto deadline = clock::now() + 10s;
    while (files.read("p2p_v1.log").find("parse_json_failed") == std::string::npos) {
        ASSERT_LT(clock::now(), deadline) << "The log was not claimed again.";
        log_records(10);
    }
    ASSERT_EQ(kx_p2p_agent_uninit(nullptr), 0);
    const std::string debugger_output = testing::internal::GetCapturedStderr();

    const std::string warning = ", file:" + name + ", records are dropped until it can be claimed again\r\n";
    const std::string rotated = files.read("p2p_v1.1.log");
    EXPECT_THAT(rotated, testing::EndsWith(warning));
    EXPECT_THAT(rotated.substr(rotated.rfind("\r\n", rotated.size() - 3) + 2),
                testing::ContainsRegex(R"(^\[.*\] \[none [0-9]+ [0-9]+\] \[warn \] <log_file>, )"));
    EXPECT_EQ(occurrences(debugger_output, warning), 1u);
    EXPECT_EQ(occurrences(debugger_output, "write spdlog failed"), 0u);
    struct stat claimed {};
    ASSERT_EQ(stat(name.c_str(), &claimed), 0);
    EXPECT_EQ(claimed.st_uid, geteuid());
}

// More rotated files than the library keeps are as many as it keeps, and each generation still has its file.
TEST_F(shared_directory, writes_both_logs_when_asked_to_keep_more_rotated_files_than_it_can) {
    init(R"(, "log_file_number": 300000)");
    EXPECT_THAT(log_after_uninit(), testing::HasSubstr("<kx_p2p_agent_init_v1> kx_p2p_success"));
    EXPECT_THAT(files.read("p2p_v0.log"), testing::HasSubstr("<client_manager_iot> create"));
}

// A relative log path is taken from the working directory once, at init: a host that goes elsewhere later keeps one
// log, which goes on rotating where it began.
TEST_F(shared_directory, keeps_one_log_when_the_host_changes_its_working_directory) {
    const scratch_directory later;
    std::filesystem::current_path(files.path());
    log_name = "logs/p2p.log";
    init(R"(, "log_file_size": 1)");
    std::filesystem::current_path(later.path());
    log_records(15'000);
    ASSERT_EQ(kx_p2p_agent_uninit(nullptr), 0);
    std::filesystem::current_path("/");

    EXPECT_THAT(files.read("logs/p2p_v1.1.log"), testing::HasSubstr("<kx_p2p_agent_init_v1> kx_p2p_success"));
    EXPECT_THAT(files.read("logs/p2p_v1.log"), testing::HasSubstr("parse_json_failed"));
    EXPECT_FALSE(std::filesystem::exists(later.path("logs")));
}

/// A small file system of its own at `path`, in this process's mount namespace, for as long as this object.
class small_file_system {
public:
    small_file_system(const std::string& path, std::size_t bytes) : path_(path) {
        std::filesystem::create_directory(path);
        mounted_ = mount("small", path.c_str(), "tmpfs", 0, fmt::format("size={}", bytes).c_str()) == 0;
    }
    small_file_system(const small_file_system&) = delete;
    small_file_system& operator=(const small_file_system&) = delete;
    ~small_file_system() {
        if (mounted_) umount2(path_.c_str(), MNT_DETACH);
    }

    bool mounted() const { return mounted_; }

    /// Takes all the room that is left, in a file at `name`.
    void fill(const std::string& name) const {
        const int file = ::open((path_ + "/" + name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        const std::string block(4096, 'f');
        while (write(file, block.data(), block.size()) > 0) {
        }
        while (write(file, block.data(), 1) > 0) {
        }
        close(file);
    }

private:
    std::string path_;
    bool mounted_ = false;
};

/// The debugger output, which is standard error here, in the file `path` for as long as this object.
class debugger_output {
public:
    explicit debugger_output(const std::string& path)
        : saved_(dup(STDERR_FILENO)), file_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)) {
        dup2(file_, STDERR_FILENO);
    }
    debugger_output(const debugger_output&) = delete;
    debugger_output& operator=(const debugger_output&) = delete;
    ~debugger_output() {
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        close(file_);
    }

private:
    int saved_;
    int file_;
};

/// How many record heads, "[2026-01-28 14:33:00.123] ", `line` holds.
std::size_t time_stamps(std::string_view line) {
    // Digits stand where the shape has a 0.
    constexpr std::string_view shape = "[0000-00-00 00:00:00.000] ";
    const auto fits = [&](std::size_t at) {
        for (std::size_t index = 0; index < shape.size(); ++index) {
            const char seen = line[at + index];
            if (shape[index] == '0' ? std::isdigit(static_cast<unsigned char>(seen)) == 0 : seen != shape[index]) {
                return false;
            }
        }
        return true;
    };
    std::size_t count = 0;
    for (std::size_t at = 0; at + shape.size() <= line.size(); ++at) count += fits(at) ? 1 : 0;
    return count;
}

/// Whether `log` holds whole records only, each on a line of its own.
testing::AssertionResult whole_records(const std::string& log) {
    if (!log.ends_with("\r\n")) return testing::AssertionFailure() << "a torn last line";
    for (std::size_t at = 0; at < log.size();) {
        const std::size_t end = log.find("\r\n", at);
        const std::string line = log.substr(at, end - at);
        if (time_stamps(line) != 1 || !line.starts_with("[")) return testing::AssertionFailure() << "torn: " << line;
        at = end + 2;
    }
    return testing::AssertionSuccess();
}

// A full disk takes part of a record: no torn line stays for the next record to continue, and once there is room
// again, one record says how many were dropped meanwhile.
TEST_F(shared_directory, leaves_whole_lines_on_a_full_disk_and_says_how_many_records_it_dropped) {
    const small_file_system disk(files.path("small"), 256 * KiB);
    if (!disk.mounted()) GTEST_SKIP() << "no file system of its own can be mounted here";
    log_name = files.path("small/p2p.log");
    init();
    const debugger_output debugger(files.path("debugger"));
    kx_p2p_enable_console_log(true);
    disk.fill("filler");
    // The records wait in a queue for the log's thread, which has to find the disk full before it has room again.
    auto deadline = clock::now() + 10s;
    while (files.read("debugger").find("<log_file>, cannot be written") == std::string::npos) {
        ASSERT_LT(clock::now(), deadline) << "The full disk was not noticed.";
        log_records(10);
    }
    log_records(100);
    std::filesystem::remove(files.path("small/filler"));
    deadline = clock::now() + 10s;
    while (files.read("small/p2p_v1.log").find("records were dropped") == std::string::npos) {
        ASSERT_LT(clock::now(), deadline) << "No record says that records were dropped.";
        log_records(10);
    }
    ASSERT_EQ(kx_p2p_agent_uninit(nullptr), 0);

    const std::string log = files.read("small/p2p_v1.log");
    EXPECT_TRUE(whole_records(log));
    EXPECT_THAT(log, testing::ContainsRegex(
                         R"(\[none [0-9]+ [0-9]+\] \[warn \] <log_file>, [1-9][0-9]* records were dropped, file:)" +
                         files.path("small/p2p_v1.log") + "\r\n"));
}

INSTANTIATE_TEST_SUITE_P(, left_by_another_user, testing::ValuesIn(all_planted()), row_name);

}  // namespace
}  // namespace e2e
