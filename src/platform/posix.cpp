#include "platform/platform.h"

#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>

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

void append_to_private_file(const std::string& path, std::string_view bytes) {
    const descriptor file(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, S_IRUSR | S_IWUSR));
    while (file.valid() && !bytes.empty()) {
        const ssize_t written = ::write(file.get(), bytes.data(), bytes.size());
        if (written <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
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
