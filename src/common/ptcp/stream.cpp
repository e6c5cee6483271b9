#include "common/ptcp/stream.h"

#include <algorithm>
#include <array>
#include <utility>

#include <boost/asio/post.hpp>

#include "platform/platform.h"

namespace kx::pseudo_tcp {
namespace {

const char* short_name(ptcp_state state) {
    constexpr std::array names{"init", "cnn", "open", "wting", "wtab", "rdab", "rdwting", "rdwt", "clsing", "cls"};
    return names.at(static_cast<std::size_t>(state));
}

}  // namespace

std::uint32_t now_ms() {
    return platform::milliseconds();
}

stream::stream(boost::asio::io_context& io, std::shared_ptr<stream_owner> owner, generation_log log, std::uint32_t conv)
    : log_(log, conv), owner_(std::move(owner)), conv_(conv), timer_(io) {}

bool stream::accepts_send() const {
    return conn_state_ == ptcp_state::OPENED || conn_state_ == ptcp_state::WRITEABLE ||
           conn_state_ == ptcp_state::READWRITE;
}

bool stream::has_unread_mark() const {
    return conn_state_ == ptcp_state::READABLE || conn_state_ == ptcp_state::READWRITING ||
           conn_state_ == ptcp_state::READWRITE;
}

int stream::connect() {
    if (core().Connect() < 0) {
        KX_PTCP_LOG("connect err");
        return -1;
    }
    // An engine with a handshake is not open yet, and needs the clock to repeat it.
    if (conn_state_ == ptcp_state::INIT) {
        conn_state_ = ptcp_state::CONNECTING;
        up_clock(0, 0);
    }
    return 0;
}

int stream::notify_packet(byte_view datagram) {
    if (dead()) return -1;
    if (!core().NotifyPacket(datagram)) {
        KX_PTCP_LOG("recv err");
        return -1;
    }
    post_if_acknowledged();
    return 0;
}

int stream::send(byte_view data) {
    if (conn_state_ >= ptcp_state::CLOSING) {
        KX_PTCP_LOG("_conn_state({}) >= ptcp_state::CLOSING", static_cast<int>(conn_state_));
        return -1;
    }
    if (has_pending_send()) {
        KX_PTCP_LOG("_send_buf.total_len={}", total_len_);
        return -1;
    }
    pending_ = data;
    total_len_ = data.size();
    return feed();
}

int stream::feed() {
    engine& tcp = core();
    while (has_pending_send()) {
        const std::size_t piece = std::min<std::size_t>(pending_.size(), tcp.mss());
        if (tcp.send_space() < piece || tcp.Send(pending_.first(piece)) <= 0) {
            tcp.await_room();
            if (conn_state_ < ptcp_state::CLOSING) {
                conn_state_ = has_unread_mark() ? ptcp_state::READWRITING : ptcp_state::WRITING;
            }
            return 0;
        }
        pending_ = pending_.subspan(piece);
    }
    report_writeable();
    return 1;
}

void stream::keep_pending_send() {
    kept_bytes_.assign(pending_.begin(), pending_.end());
    pending_ = kept_bytes_;
}

void stream::report_writeable() {
    if (conn_state_ >= ptcp_state::CLOSING) return;
    conn_state_ = has_unread_mark() ? ptcp_state::READWRITE : ptcp_state::WRITEABLE;
    owner_->on_state(*this, ptcp_state::WRITEABLE);
}

int stream::read(std::span<std::uint8_t> buffer) {
    if (dead()) return static_cast<int>(core().read_remaining(buffer));
    const int result = core().Recv(buffer);
    if (result > 0) return result;
    switch (conn_state_) {
    case ptcp_state::READWRITE: conn_state_ = ptcp_state::WRITEABLE; break;
    case ptcp_state::READWRITING: conn_state_ = ptcp_state::WRITING; break;
    case ptcp_state::READABLE: conn_state_ = ptcp_state::OPENED; break;
    default: break;
    }
    return result;
}

void stream::when_acknowledged(std::function<void()> handler) {
    if (dead()) return;
    on_acknowledged_ = std::move(handler);
    post_if_acknowledged();
}

void stream::post_if_acknowledged() {
    if (!on_acknowledged_ || unacknowledged() > 0) return;
    boost::asio::post(timer_.get_executor(), [self = shared_from_this()] {
        // The owner may have sent more in the meantime.
        if (self->on_acknowledged_ && self->unacknowledged() == 0) std::exchange(self->on_acknowledged_, nullptr)();
    });
}

void stream::on_packet_sent() {
    if (!dead()) core().on_packet_sent();
}

bool stream::begin_closing() {
    if (conn_state_ >= ptcp_state::CLOSING) return false;
    conn_state_ = ptcp_state::CLOSING;
    return true;
}

void stream::abandon() {
    conn_state_ = ptcp_state::CLOSED;
    on_acknowledged_ = nullptr;
    timer_.cancel();
    owner_.reset();
}

void stream::write_packet(bq::shared_buffer& packet, bool is_syn) {
    if (dead()) {
        KX_PTCP_LOG("dead");
    } else if (!packet.empty()) {
        owner_->on_write_packet(conv_, packet, is_syn);
    }
}

void stream::OnTcpOpen() {
    if (dead()) return;
    up_clock(0, 0);
    conn_state_ = ptcp_state::OPENED;
    owner_->on_state(*this, ptcp_state::OPENED);
}

void stream::OnTcpReadable() {
    if (conn_state_ >= ptcp_state::CLOSING) return;
    // Unread bytes never take away the right to send: a reader may pause while it goes on writing.
    if (has_pending_send()) {
        conn_state_ = ptcp_state::READWRITING;
    } else {
        conn_state_ = accepts_send() ? ptcp_state::READWRITE : ptcp_state::READABLE;
    }
    owner_->on_state(*this, ptcp_state::READABLE);
}

void stream::OnTcpWriteable() {
    if (!dead() && has_pending_send()) feed();
}

void stream::OnTcpClosed() {
    if (dead()) return;
    KX_PTCP_LOG("OnTcpClosed_(state={})", short_name(conn_state_));
    // The posted report keeps this stream and its owner alive until the calls in progress have returned.
    owner_->on_state(*this, ptcp_state::CLOSED);
    abandon();
}

void stream::up_clock(std::int32_t last_timeout, std::uint32_t last_una) {
    if (dead()) return;
    std::int32_t timeout = 0;
    core().clock_check(now_ms(), timeout);
    if (dead()) return;
    if (timeout < 0) {
        log_overdue_clock(last_timeout, last_una);
        timeout = 0;
    }
    last_timeout_ = timeout;
    last_una_ = last_una;
    deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
    // Re-arming costs a system call. A wait that ends too soon is simply continued when it does.
    if (!timer_armed_ || deadline_ < timer_.expiry()) wait_for_deadline();
}

void stream::wait_for_deadline() {
    timer_armed_ = true;
    timer_.expires_at(deadline_);
    timer_.async_wait([self = shared_from_this(), generation = ++clock_gen_](const boost::system::error_code&) {
        if (!self->dead() && generation == self->clock_gen_) self->on_clock();
    });
}

void stream::on_clock() {
    if (timer_.expiry() < deadline_) return wait_for_deadline();
    timer_armed_ = false;
    core().NotifyClock(now_ms());
    up_clock(last_timeout_, last_una_);
}

}  // namespace kx::pseudo_tcp
