#include "bench/traffic.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "testbed/page_placed.h"

namespace bench {
namespace {

using testbed::page_placed;

constexpr std::size_t block_size = 256 * KiB;
/// How soon a sender that is held back notices that it should stop.
constexpr auto sender_patience = 20ms;
/// Longer than any pause of a path that is merely slow.
constexpr auto standstill = 500ms;

void expect(tcp_socket& sink, std::string_view sent) {
    if (sink.receive(sent.size()) != sent) throw std::runtime_error("what was sent did not arrive");
}

/// The bytes of a bulk transfer, as both of its ends go through them: blocks of noise, each with its number in its
/// first bytes, so that a lost, repeated or reordered block shows as well as a changed byte.
class numbered_blocks {
public:
    numbered_blocks() { stamp(); }

    /// What follows in the current block.
    std::string_view ahead() const { return block_.bytes().substr(at_); }

    void advance(std::size_t count) {
        at_ += count;
        if (at_ < block_size) return;
        at_ = 0;
        ++number_;
        stamp();
    }

    /// Takes `received` as the bytes that follow, and throws unless they are.
    void expect(std::string_view received) {
        while (!received.empty()) {
            const std::string_view expected = ahead().substr(0, received.size());
            if (std::memcmp(received.data(), expected.data(), expected.size()) != 0) {
                throw std::runtime_error("what arrived is not what was sent");
            }
            received.remove_prefix(expected.size());
            advance(expected.size());
        }
    }

private:
    void stamp() { std::memcpy(block_.data(), &number_, sizeof number_); }

    page_placed block_{e2e::noise(block_size, 3)};
    std::size_t at_ = 0;
    std::uint64_t number_ = 0;
};

double receive_rate(tcp_socket& sink, numbered_blocks& check, clock::duration time) {
    const page_placed room(block_size);
    std::size_t total = 0;
    const auto start = clock::now();
    while (clock::now() - start < time) {
        const std::size_t count = sink.receive_some(room.room());
        if (count == 0) throw std::runtime_error("the transfer broke off");
        check.expect({room.data(), count});
        total += count;
    }
    return static_cast<double>(total) / seconds_since(start);
}

}  // namespace

connection connection::open(std::uint16_t port, e2e::tcp_server& far_end) {
    static const std::string greeting = e2e::noise(message_size, 1);
    auto near_end = tcp_socket::connect(port);
    near_end.send(greeting);
    auto accepted = far_end.accept();
    expect(accepted, greeting);
    return {std::move(near_end), std::move(accepted)};
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return (values.at((values.size() - 1) / 2) + values.at(values.size() / 2)) / 2;
}

void carry(connection& through, direction way, std::size_t size) {
    const std::string bytes = e2e::noise(size, 2);
    const std::jthread sender([&] { through.source(way).send(bytes); });
    expect(through.sink(way), bytes);
}

double bulk_rate(connection through, direction way, clock::duration time) {
    const std::jthread sender([&](const std::stop_token& stop) {
        numbered_blocks sent;
        while (!stop.stop_requested()) sent.advance(through.source(way).send(sent.ahead(), sender_patience));
    });
    numbered_blocks check;
    receive_rate(through.sink(way), check, time / 4);
    return receive_rate(through.sink(way), check, time);
}

std::vector<double> round_trips(connection& through, clock::duration time) {
    const std::string message = e2e::noise(message_size, 4);
    const std::string last_message = e2e::noise(message_size, 5);
    const std::jthread echo([&] {
        while (through.service.receive(message_size) == message) through.service.send(message);
    });
    std::vector<double> taken;
    for (const auto end = clock::now() + time; clock::now() < end;) {
        const auto start = clock::now();
        through.application.send(message);
        expect(through.application, message);
        taken.push_back(seconds_since(start));
    }
    through.application.send(last_message);
    return taken;
}

void offer(tcp_socket& source, std::size_t size) {
    const std::string block = e2e::noise(block_size, 6);
    for (std::size_t sent = 0; sent < size && source.send(block, standstill) == block.size();) sent += block.size();
}

}  // namespace bench
