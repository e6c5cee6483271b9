#include "platform/platform.h"

#include "platform/file_rule.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace kx::platform {
namespace {

std::atomic<bool> debug_output_attached{false};

class descriptor {
public:
    explicit descriptor(int fd) : fd_(fd) {}
    descriptor(descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    descriptor& operator=(descriptor&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~descriptor() {
        if (valid()) ::close(fd_);
    }
    bool valid() const { return fd_ >= 0; }
    int get() const { return fd_; }

private:
    int fd_;
};

/// Names the other end of a connected IPv4 socket as the kernel's socket table knows it.
std::optional<inet_diag_sockid> peer_socket_id(int fd) {
    sockaddr_in own{};
    sockaddr_in peer{};
    socklen_t own_size = sizeof own;
    socklen_t peer_size = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &own_size) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0 || own.sin_family != AF_INET) {
        return std::nullopt;
    }
    inet_diag_sockid id{};
    id.idiag_sport = peer.sin_port;
    id.idiag_src[0] = peer.sin_addr.s_addr;
    id.idiag_dport = own.sin_port;
    id.idiag_dst[0] = own.sin_addr.s_addr;
    id.idiag_cookie[0] = id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    return id;
}

file_rule::owner owner_of(const struct stat& status) {
    if (status.st_uid == ::geteuid()) return file_rule::owner::self;
    return status.st_uid == 0 ? file_rule::owner::system : file_rule::owner::other;
}

/// Whether no one but this user and root can change what the directory holds.
bool trusted_directory(const struct stat& directory) {
    return file_rule::trusted_directory(owner_of(directory), (directory.st_mode & (S_IWGRP | S_IWOTH)) != 0);
}

std::string cannot_open(int error) {
    return "could not be opened: " + std::generic_category().message(error);
}

/// A path taken a name at a time from a directory that has been judged: each directory and each link on the way is
/// opened without following anything and judged on its descriptor, and what a link leads to takes its place.
class path_walk {
public:
    explicit path_walk(const std::filesystem::path& path) {
        const std::string& text = path.native();
        if (text.find('\0') != std::string::npos) {
            refusal_ = "a name with a NUL in it";
            return;
        }
        add_names(text);
        start(path.is_absolute() ? "/" : ".");
    }

    /// Continues a walk in `directory`, judged before.
    path_walk(int directory, bool shared, const std::filesystem::path& name) : shared_(shared) {
        if (name.native().find('\0') != std::string::npos) {
            refusal_ = "a name with a NUL in it";
            return;
        }
        add_names(name.native());
        here_ = descriptor(::fcntl(directory, F_DUPFD_CLOEXEC, 0));
        if (!here_.valid()) fail(errno);
    }

    /// Goes through every name but the last; false when a step was refused or failed.
    bool to_last_name() {
        while (ok() && names_.size() > 1) enter(take_first());
        return ok();
    }

    /// Goes through every name, each of which must be a directory.
    bool to_end() {
        while (ok() && !names_.empty()) enter(take_first());
        return ok();
    }

    /// Takes the place of the last name, a link, with what it leads to; false when it may not be followed.
    bool follow_last() {
        const std::string name = take_first();
        const descriptor link(::openat(here_.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!link.valid()) return fail(errno);
        struct stat status {};
        if (::fstat(link.get(), &status) != 0) return fail(errno);
        // Something else took the link's place meanwhile: it is opened again and judged as what it is now.
        if (!S_ISLNK(status.st_mode)) {
            names_.push_front(name);
            return count_step();
        }
        return follow(link, status);
    }

    bool ok() const { return refusal_.empty() && !missing_; }
    /// A name on the way, or the last, is not there.
    bool missing() const { return missing_; }
    const std::string& refusal() const { return refusal_; }
    int directory() const { return here_.get(); }
    bool shared() const { return shared_; }
    /// The last name, in directory(), once the walk has come to it. Empty when the path names a directory.
    std::string last_name() const { return names_.empty() ? std::string() : names_.front(); }

    /// Ends the walk, handing over the directory that it has come to.
    descriptor take_directory() { return std::move(here_); }

    bool fail(int error) {
        if (error == ENOENT) {
            missing_ = true;
        } else {
            refusal_ = error == ELOOP ? "too many links on the way" : cannot_open(error);
        }
        return false;
    }

private:
    /// Links followed, as the kernel counts them before it gives up.
    static constexpr int most_links = 40;

    void add_names(std::string_view text, bool in_front = false) {
        std::deque<std::string> names;
        for (std::size_t at = 0; at <= text.size();) {
            const std::size_t end = std::min(text.find('/', at), text.size());
            const std::string_view name = text.substr(at, end - at);
            if (!name.empty() && name != ".") names.emplace_back(name);
            at = end + 1;
        }
        if (in_front) {
            names_.insert(names_.begin(), names.begin(), names.end());
        } else {
            names_ = std::move(names);
        }
    }

    std::string take_first() {
        std::string name = std::move(names_.front());
        names_.pop_front();
        return name;
    }

    void start(const char* directory) {
        here_ = descriptor(::open(directory, O_PATH | O_DIRECTORY | O_CLOEXEC));
        judge_directory();
    }

    bool judge_directory() {
        struct stat status {};
        if (!here_.valid() || ::fstat(here_.get(), &status) != 0) return fail(errno);
        if (!S_ISDIR(status.st_mode)) {
            refusal_ = "not a directory on the way";
            return false;
        }
        shared_ = !trusted_directory(status);
        return true;
    }

    void enter(const std::string& name) {
        descriptor next(::openat(here_.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat status {};
        if (!next.valid() || ::fstat(next.get(), &status) != 0) {
            fail(errno);
        } else if (S_ISLNK(status.st_mode)) {
            follow(next, status);
        } else {
            here_ = std::move(next);
            judge_directory();
        }
    }

    bool follow(const descriptor& link, const struct stat& status) {
        if (!file_rule::may_follow(owner_of(status), shared_)) {
            refusal_ = "a link of another user's in a shared directory";
            return false;
        }
        if (!count_step()) return false;
        std::string target(PATH_MAX, '\0');
        const ssize_t size = ::readlinkat(link.get(), "", target.data(), target.size());
        if (size < 0) return fail(errno);
        if (static_cast<std::size_t>(size) >= target.size()) return fail(ENAMETOOLONG);
        target.resize(static_cast<std::size_t>(size));
        add_names(target, true);
        // A relative link goes on from the directory that holds it, which is where the walk is.
        if (target.starts_with('/')) start("/");
        return ok();
    }

    bool count_step() {
        if (++links_ > most_links) return fail(ELOOP);
        return true;
    }

    descriptor here_{-1};
    bool shared_ = true;
    std::deque<std::string> names_;
    int links_ = 0;
    bool missing_ = false;
    std::string refusal_;
};

struct open_mode {
    int flags;
    mode_t mode;
};

open_mode mode_for(file_use use) {
    constexpr mode_t anyone = 0666;
    constexpr mode_t owner_only = S_IRUSR | S_IWUSR;
    constexpr int always = O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW;
    switch (use) {
    case file_use::read: return {always | O_RDONLY, anyone};
    case file_use::append: return {always | O_WRONLY | O_APPEND | O_CREAT, anyone};
    case file_use::append_private: return {always | O_WRONLY | O_APPEND | O_CREAT, owner_only};
    case file_use::create: return {always | O_WRONLY | O_CREAT | O_EXCL, anyone};
    }
    return {always | O_RDONLY, anyone};
}

/// Why the regular file or other thing opened as `fd` in a directory may not be used for `use`; empty when it may.
std::string judge_file(int fd, file_use use, bool shared) {
    struct stat file {};
    if (::fstat(fd, &file) != 0) return cannot_open(errno);
    const file_rule::file_facts facts{.regular = S_ISREG(file.st_mode),
                                      .owned_by = owner_of(file),
                                      .names = file.st_nlink,
                                      .others_may_read = (file.st_mode & (S_IRGRP | S_IROTH)) != 0};
    return std::string(file_rule::refusal(facts, use, shared));
}

/// Opens the last name of `walk` and whatever its links lead to, judging each step.
opened_file open_walked(path_walk& walk, file_use use) {
    const open_mode how = mode_for(use);
    while (walk.to_last_name()) {
        const std::string name = walk.last_name();
        if (name.empty()) return {{}, "not a regular file"};
        const int fd = ::openat(walk.directory(), name.c_str(), how.flags, how.mode);
        if (fd >= 0) {
            own_file file(fd);
            std::string refusal = judge_file(fd, use, walk.shared());
            if (!refusal.empty()) return {{}, std::move(refusal)};
            return {std::move(file), {}};
        }
        // A link; a new file is made only where nothing is.
        if (errno == ELOOP && use != file_use::create) {
            if (!walk.follow_last()) break;
            continue;
        }
        // A pipe without a reader and a directory.
        if (errno == ENXIO || errno == EISDIR) return {{}, "not a regular file"};
        walk.fail(errno);
        break;
    }
    if (walk.missing() && use == file_use::read) return {};
    return {{}, walk.missing() ? cannot_open(ENOENT) : walk.refusal()};
}

}  // namespace

void debug_output(std::string_view text) {
    if (debug_output_attached) std::fwrite(text.data(), 1, text.size(), stderr);
}

void attach_debug_output(bool attached) {
    debug_output_attached = attached;
}

std::uint32_t process_id() {
    return static_cast<std::uint32_t>(::getpid());
}

std::uint32_t descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return std::numeric_limits<std::uint32_t>::max();
    }
    return static_cast<std::uint32_t>(std::min<rlim_t>(limit.rlim_cur, std::numeric_limits<std::uint32_t>::max()));
}

namespace {

/// How many ports the system hands out to sockets that are not bound to one, which every program of the machine draws
/// from; the usual range when the system does not say.
std::uint32_t ephemeral_ports() {
    constexpr std::uint32_t usual = 60999 - 32768 + 1;
    std::FILE* range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "re");
    if (range == nullptr) return usual;
    unsigned low = 0;
    unsigned high = 0;
    const bool read = std::fscanf(range, "%u %u", &low, &high) == 2;
    std::fclose(range);
    return read && low <= high ? high - low + 1 : usual;
}

}  // namespace

std::uint32_t spare_socket_limit() {
    return std::min(descriptor_limit() / 2, ephemeral_ports() / 8);
}

std::uint32_t thread_id() {
    thread_local const auto id = static_cast<std::uint32_t>(::gettid());
    return id;
}

std::uint32_t milliseconds() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

std::tm local_time(std::time_t time) {
    std::tm fields{};
    ::localtime_r(&time, &fields);
    return fields;
}

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return value;
}

std::filesystem::path file_path(std::string_view text) {
    return text;
}

void own_file::close(std::intptr_t handle) {
    ::close(static_cast<int>(handle));
}

std::uint64_t own_file::size() const {
    struct stat file {};
    if (!is_open() || ::fstat(static_cast<int>(handle_), &file) != 0) return 0;
    return static_cast<std::uint64_t>(file.st_size);
}

std::size_t own_file::read(std::span<char> buffer) const {
    std::size_t filled = 0;
    while (is_open() && filled < buffer.size()) {
        const ssize_t count = ::read(static_cast<int>(handle_), buffer.data() + filled, buffer.size() - filled);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        filled += static_cast<std::size_t>(count);
    }
    return filled;
}

std::size_t own_file::append(std::string_view bytes) const {
    std::size_t total = 0;
    while (is_open() && total < bytes.size()) {
        const ssize_t written = ::write(static_cast<int>(handle_), bytes.data() + total, bytes.size() - total);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) break;
        total += static_cast<std::size_t>(written);
    }
    return total;
}

bool own_file::truncate(std::uint64_t size) const {
    return is_open() && ::ftruncate(static_cast<int>(handle_), static_cast<off_t>(size)) == 0;
}

bool own_file::try_lock() const {
    return is_open() && (::flock(static_cast<int>(handle_), LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK);
}

void own_file::unlock() const {
    if (is_open()) ::flock(static_cast<int>(handle_), LOCK_UN);
}

opened_file open_own_file(const std::filesystem::path& path, file_use use) {
    path_walk walk(path);
    return open_walked(walk, use);
}

struct own_directory::state {
    descriptor directory;
    bool shared;
};

own_directory::own_directory() = default;
own_directory::own_directory(own_directory&& other) noexcept = default;
own_directory& own_directory::operator=(own_directory&& other) noexcept = default;
own_directory::~own_directory() = default;

opened_directory open_own_directory(const std::filesystem::path& path) {
    path_walk walk(path);
    if (!walk.to_end()) return {{}, walk.missing() ? cannot_open(ENOENT) : walk.refusal()};
    opened_directory opened;
    const bool shared = walk.shared();
    opened.directory.state_ =
        std::make_unique<own_directory::state>(own_directory::state{walk.take_directory(), shared});
    return opened;
}

opened_file own_directory::open(const std::filesystem::path& name, file_use use) const {
    if (!is_open()) return {};
    path_walk walk(state_->directory.get(), state_->shared, name);
    return open_walked(walk, use);
}

bool own_directory::replace(const std::filesystem::path& from, const std::filesystem::path& to) const {
    if (!is_open()) return false;
    const int directory = state_->directory.get();
    return ::renameat(directory, from.c_str(), directory, to.c_str()) == 0;
}

bool own_directory::names(const std::filesystem::path& name, const own_file& file) const {
    if (!is_open() || !file.is_open()) return false;
    struct stat named {};
    struct stat opened {};
    return ::fstatat(state_->directory.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           ::fstat(static_cast<int>(file.handle_), &opened) == 0 && named.st_dev == opened.st_dev &&
           named.st_ino == opened.st_ino;
}

void own_directory::remove(const std::filesystem::path& name, const own_file& file) const {
    if (names(name, file)) ::unlinkat(state_->directory.get(), name.c_str(), 0);
}

std::vector<std::filesystem::path> own_directory::list(std::size_t most) const {
    std::vector<std::filesystem::path> found;
    if (!is_open()) return found;
    // A descriptor of its own, since reading moves it along; opened from the judged one, not by name.
    const int readable = ::openat(state_->directory.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (readable < 0) return found;
    struct closer {
        void operator()(DIR* entries) const { ::closedir(entries); }
    };
    const std::unique_ptr<DIR, closer> entries(::fdopendir(readable));
    if (!entries) {
        ::close(readable);
        return found;
    }
    for (std::size_t read = 0; read < most; ++read) {
        const dirent* entry = ::readdir(entries.get());
        if (entry == nullptr) break;
        const std::string_view name = entry->d_name;
        if (entry->d_type == DT_DIR || name == "." || name == "..") continue;
        found.emplace_back(name);
    }
    return found;
}

bool own_directory::holds(const std::filesystem::path& name) const {
    struct stat status {};
    return is_open() && ::fstatat(state_->directory.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

void own_directory::make_directory(const std::filesystem::path& name) const {
    if (is_open()) ::mkdirat(state_->directory.get(), name.c_str(), 0777);
}

void stay_loaded() {
    // The library is linked with -z nodelete.
}

void at_exit(void (*handler)()) {
    static void (*registered)();
    static pid_t owner;
    registered = handler;
    owner = ::getpid();
    // A forked child inherits the handler but none of the threads that it would wait for.
    std::atexit([] {
        if (::getpid() == owner) registered();
    });
}

bool other_threads_killed() {
    return false;
}

bool prepare_listener(native_socket socket) {
    const int on = 1;
    return ::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0;
}

void prepare_datagram_socket(native_socket /*socket*/) {
    // Only connected datagram sockets hear of ICMP errors here, and the library connects none.
}

std::optional<std::size_t> unacknowledged_bytes(native_socket socket) {
    int count = 0;
    if (::ioctl(static_cast<int>(socket), SIOCOUTQ, &count) != 0) return std::nullopt;
    return static_cast<std::size_t>(count);
}

std::size_t unread_by_local_peer(native_socket socket) {
    const auto peer = peer_socket_id(static_cast<int>(socket));
    if (!peer) return 0;

    struct {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.body.sdiag_family = AF_INET;
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = ~0U;
    request.body.id = *peer;

    struct {
        nlmsghdr header;
        inet_diag_msg body;
    } answer{};
    const descriptor kernel(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_SOCK_DIAG));
    const bool answered = kernel.valid() && ::send(kernel.get(), &request, sizeof request, 0) > 0 &&
                          ::recv(kernel.get(), &answer, sizeof answer, 0) == static_cast<ssize_t>(sizeof answer) &&
                          answer.header.nlmsg_type == SOCK_DIAG_BY_FAMILY;
    return answered ? answer.body.idiag_rqueue : 0;
}

}  // namespace kx::platform
