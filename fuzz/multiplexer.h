#pragma once

#include <array>
#include <string>

#include "common/ptcp/multiplexer.h"
#include "harness.h"

namespace fuzz {

/// Delivers segments to a multiplexer whose streams 1 and 2 are opening, while its owner sends, reads and closes.
template <class Multiplexer>
void exercise(stage& host, Multiplexer& streams, byte_view input, const std::function<void(std::uint32_t)>& close) {
    static const std::string outgoing(100'000, 'x');
    for_each_record(input, [&](std::uint8_t selector, byte_view bytes) {
        const std::uint32_t conv = selector / 8 % 4;
        std::array<char, 300> room{};
        host.act([&] {
            switch (selector % 8) {
            case 0: streams.send(conv, outgoing.data(), bytes.size() * bytes.size()); break;
            case 1: streams.get_data(conv, room.data(), bytes.size()); break;
            case 2: streams.when_acknowledged(conv, [&close, conv] { close(conv); }); break;
            case 3: close(conv); break;
            default: streams.notify_packet(bytes);
            }
        });
    });
    host.finish([&] { streams.stop(); });
}

}  // namespace fuzz
