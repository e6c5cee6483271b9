/*
 * Moves datagrams between a UDP socket and a handler, up to 16 per system call, and can spoil the
 * link in both directions. Sent datagrams collect in `outgoing_` until the batch is full, a posted
 * flush runs or a round of receiving ends. On an impaired link each datagram first passes
 * cross_link, which may drop, double or delay it before it is queued or handed to the handler.
 */
#include "testbed/udp_port.h"

#include <sys/socket.h>

#include <array>

namespace testbed {
namespace {

constexpr std::size_t batch_size = 16;
constexpr std::size_t largest_datagram = 65536;
constexpr int socket_buffer_size = 4 * 1024 * 1024;
/// How long a reordered datagram is held back while later ones pass it.
constexpr auto overtaking_time = 1ms;

/// The argument of recvmmsg and sendmmsg.
class message_batch {
public:
    // Keeps only pointers, so the endpoint and the bytes must stay in place until the system call
    // is done. On receiving, the system writes the sender into `peer`.
    void add(udp::endpoint& peer, char* bytes, std::size_t size) {
        vectors_[count_] = {bytes, size};
        msghdr& header = messages_[count_].msg_hdr;
        header.msg_name = peer.data();
        header.msg_namelen = static_cast<socklen_t>(peer.size());
        header.msg_iov = &vectors_[count_++];
        header.msg_iovlen = 1;
    }

    /// A datagram that the system refuses is skipped, like one lost on the way.
    void send(int socket) {
        for (unsigned sent = 0; sent < count_;) {
            // If 5 of 16 are taken, the next call starts at index 5. If that one fails with -1,
            // the maximum makes it 1, so index 5 is skipped and the loop always advances.
            sent += static_cast<unsigned>(std::max(1, sendmmsg(socket, &messages_[sent], count_ - sent, 0)));
        }
    }

    std::size_t receive(int socket) {
        return static_cast<std::size_t>(std::max(0, recvmmsg(socket, messages_.data(), count_, MSG_DONTWAIT, nullptr)));
    }

    std::string_view bytes(std::size_t index) const {
        return {static_cast<const char*>(vectors_[index].iov_base), messages_[index].msg_len};
    }

private:
    std::array<mmsghdr, batch_size> messages_{};
    std::array<iovec, batch_size> vectors_{};
    unsigned count_ = 0;
};

}  // namespace

udp_port::udp_port(asio::io_context& io, const site& where, std::uint16_t port, handler on_datagram)
    : io_(io),
      socket_(where.bind(io, port)),
      endpoint_(socket_.local_endpoint()),
      on_datagram_(std::move(on_datagram)),
      outgoing_(batch_size) {
    socket_.set_option(udp::socket::receive_buffer_size(socket_buffer_size));
    socket_.set_option(udp::socket::send_buffer_size(socket_buffer_size));
    // Posted rather than called, so that the handler does not run while the port is still being
    // constructed.
    asio::post(io_, [this] { receive(); });
}

void udp_port::impair(const impairment& link) {
    link_ = link;
    impaired_ = link.loss > 0 || link.reordering > 0 || link.duplication > 0 || link.delay > 0us;
    // Seeding anew at each call makes the same seed and the same traffic meet the same fate.
    random_.seed(link.seed);
}

void udp_port::send(const udp::endpoint& to, std::string_view head, std::string_view body) {
    if (impaired_) {
        return cross_link({to, std::string(head).append(body)}, [this](const datagram& sent) { queue_slot() = sent; });
    }
    datagram& slot = queue_slot();
    slot.peer = to;
    slot.bytes.assign(head).append(body);
}

void udp_port::receive() {
    // One buffer of 16 times 64 KiB serves all ports of a thread. The handler's view points into
    // it, so a handler must copy what it wants to keep.
    thread_local std::vector<char> room(batch_size * largest_datagram);
    message_batch batch;
    std::array<udp::endpoint, batch_size> senders;
    for (std::size_t i = 0; i < batch_size; ++i) batch.add(senders[i], &room[i * largest_datagram], largest_datagram);

    const std::size_t count = batch.receive(socket_.native_handle());
    for (std::size_t i = 0; i < count; ++i) {
        if (impaired_) {
            cross_link({senders[i], std::string(batch.bytes(i))},
                       [this](const datagram& received) { on_datagram_(received.bytes, received.peer); });
        } else {
            on_datagram_(batch.bytes(i), senders[i]);
        }
    }
    // Sends the answers that the handlers have just queued as one batch, without waiting for the
    // posted flush, which then finds nothing left.
    flush();
    if (count > 0) return asio::post(io_, [this] { receive(); });
    socket_.async_wait(udp::socket::wait_read, [this](auto) { receive(); });
}

udp_port::datagram& udp_port::queue_slot() {
    if (queued_ == batch_size) flush();
    // Only the first datagram of a batch posts a flush; those queued before it runs go along. The
    // caller must fill the returned slot before anything else can flush.
    if (queued_ == 0) asio::post(io_, [this] { flush(); });
    return outgoing_[queued_++];
}

void udp_port::flush() {
    message_batch batch;
    for (std::size_t i = 0; i < queued_; ++i) {
        batch.add(outgoing_[i].peer, outgoing_[i].bytes.data(), outgoing_[i].bytes.size());
    }
    batch.send(socket_.native_handle());
    queued_ = 0;
}

void udp_port::cross_link(const datagram& sent, const std::function<void(const datagram&)>& arrive) {
    if (chance(link_.loss) && !(link_.spared && link_.spared(sent.bytes))) return;
    for (int copies = chance(link_.duplication) ? 2 : 1; copies > 0; --copies) {
        // Each copy draws for itself. With a delay of 20 ms a held copy arrives after 21 ms,
        // behind datagrams sent less than 1 ms later.
        const auto delay = chance(link_.reordering) ? link_.delay + overtaking_time : link_.delay;
        delay > 0us ? after(io_, delay, [arrive, sent] { arrive(sent); }) : arrive(sent);
    }
}

}  // namespace testbed
