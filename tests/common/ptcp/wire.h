// Segments written and read by the tests' own code, so that a misreading in the library shows as a failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace ptcp_test {

using bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t control = 0x02;
constexpr std::uint8_t reset = 0x04;
constexpr std::uint8_t resent = 0x40;
constexpr std::uint32_t mss = 1376;

struct wire_segment {
    std::uint32_t conv = 7;
    std::uint32_t seq = 0;
    std::uint32_t ack = 0;
    std::uint8_t flags = 0;
    std::uint32_t wnd = 61440;
    std::uint32_t tsval = 0;
    std::uint32_t tsecr = 0;
    bytes payload = {};
};

inline bytes encode(const wire_segment& seg) {
    bytes out;
    for (const std::uint32_t word :
         {seg.conv, seg.seq, seg.ack, std::uint32_t{seg.flags} << 16 | seg.wnd, seg.tsval, seg.tsecr}) {
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(word >> shift));
    }
    out.insert(out.end(), seg.payload.begin(), seg.payload.end());
    return out;
}

inline wire_segment decode(const bytes& in) {
    const auto word = [&](std::size_t at) {
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < 4; ++i) value = value << 8 | in.at(at + i);
        return value;
    };
    return {word(0),           word(4),  word(8),  in.at(13),
            word(12) & 0xffff, word(16), word(20), bytes(in.begin() + 24, in.end())};
}

inline bytes random_bytes(std::size_t size, std::uint32_t seed = 1) {
    std::minstd_rand random(seed);
    bytes out(size);
    for (auto& byte : out) byte = static_cast<std::uint8_t>(random() >> 8);
    return out;
}

}  // namespace ptcp_test
