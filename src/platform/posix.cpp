#include "platform/platform.h"

#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>

namespace kx::platform {
namespace {

std::atomic<bool> debug_output_attached{false};

class descriptor {
public:
    explicit descriptor(int fd) : fd_(fd) {}
    descriptor(const descriptor&) = delete;
    descriptor& operator=(const descriptor&) = delete;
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

/// The owner of the directory that holds `path` when all may write there and only a name's owner may remove or
/// rename it, as in /tmp: there anyone can leave a name for the library to find. A directory that cannot be looked at
/// counts as shared, with an owner that is nobody's.
std::optional<uid_t> shared_directory_owner(const std::filesystem::path& path) {
    const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : ".";
    struct stat directory {};
    if (::stat(parent.c_str(), &directory) != 0) return static_cast<uid_t>(-1);
    const bool shared = (directory.st_mode & S_ISVTX) != 0 && (directory.st_mode & S_IWOTH) != 0;
    if (!shared) return std::nullopt;
    return directory.st_uid;
}

/// Whether what `owner` left at `path` may be trusted: a link to follow, or a file to write. Another user could steer
/// the library to any file of this user's that way; the directory's owner could do worse anyway.
bool may_trust(const std::filesystem::path& path, uid_t owner) {
    if (owner == ::geteuid()) return true;
    const std::optional<uid_t> directory_owner = shared_directory_owner(path);
    return !directory_owner || owner == *directory_owner;
}

/// A file of ours with a second name in a shared directory: another user may have made that name for it.
bool shared_link_count(const std::filesystem::path& path, const struct stat& file) {
    return file.st_nlink > 1 && shared_directory_owner(path).has_value();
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

bool own_file::write(std::string_view bytes) const {
    while (is_open() && !bytes.empty()) {
        const ssize_t written = ::write(static_cast<int>(handle_), bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return is_open();
}

opened_file open_own_file(const std::filesystem::path& path, file_use use) {
    constexpr mode_t anyone = 0666;
    constexpr mode_t owner_only = S_IRUSR | S_IWUSR;
    int flags = O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    mode_t mode = anyone;
    switch (use) {
    case file_use::read: flags |= O_RDONLY; break;
    case file_use::append: flags |= O_WRONLY | O_APPEND | O_CREAT; break;
    case file_use::append_private:
        flags |= O_WRONLY | O_APPEND | O_CREAT;
        mode = owner_only;
        break;
    case file_use::create: flags |= O_WRONLY | O_CREAT | O_EXCL; break;
    }

    struct stat name {};
    const bool link = ::lstat(path.c_str(), &name) == 0 && S_ISLNK(name.st_mode);
    if (link && !may_trust(path, name.st_uid)) return {{}, "a link of another user's in a shared directory"};
    // Not a link when it was looked at, so one that appears meanwhile is not followed either.
    const int fd = ::open(path.c_str(), flags | (link ? 0 : O_NOFOLLOW), mode);
    if (fd < 0) {
        // A pipe without a reader, a directory, and a link put in place of the file in the meantime.
        if (errno == ENXIO || errno == EISDIR) return {{}, "not a regular file"};
        if (errno == ELOOP) return {{}, "a link that appeared while it was opened"};
        return {};
    }
    opened_file opened{own_file(fd), {}};
    struct stat file {};
    if (::fstat(fd, &file) != 0 || !S_ISREG(file.st_mode)) {
        opened = {{}, "not a regular file"};
    } else if (use != file_use::read && use != file_use::create && !link &&
               (!may_trust(path, file.st_uid) || shared_link_count(path, file))) {
        // Written to, another user's file there would take our records; a second name of a file of ours, its bytes.
        opened = {{}, "another user's file in a shared directory"};
    } else if (use == file_use::append_private && file.st_uid != ::geteuid()) {
        opened = {{}, "another user's file"};
    } else if (use == file_use::append_private && (file.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        opened = {{}, "a file that others may read"};
    }
    return opened;
}

bool replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    return ::rename(from.c_str(), to.c_str()) == 0;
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
