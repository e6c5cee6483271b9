#include <gtest/gtest.h>

#include "v1/tunnel/session_p2p_util.h"

namespace kx_p2p_v1 {
namespace {

using namespace std::string_literals;

TEST(Tunnel, ChoosesTheServiceAmongThoseOffered) {
    struct sample {
        std::uint16_t offered;
        const char* wanted;
        std::uint16_t chosen;
    };
    const sample samples[] = {{3, "auto", 2},   {1, "auto", 1},         {132, "auto", 4}, {128, "auto", 128},
                              {120, "auto", 0}, {0, "https", 0},        {1, "https", 0},  {2, "HTTPS", 0},
                              {255, "ssh", 64}, {255, "https_only", 32}};
    for (const sample& expected : samples) {
        std::uint16_t chosen = 99;
        EXPECT_EQ(handle_protocol(expected.offered, expected.wanted, chosen), expected.chosen != 0 ? 0 : -50);
        EXPECT_EQ(chosen, expected.chosen) << expected.wanted << " of " << expected.offered;
    }
}

TEST(Tunnel, ControlMessagesMatchTheirLiteralBytes) {
    const auto bytes = [](const net_msg& message) { return std::string(kx::to_text(message.buffer.unread())); };
    using util = session_p2p_util;
    EXPECT_EQ(bytes(util::build_protocol(128, false, 8080)), "\x9b\x02\0\0\0\x90\x1f"s);
    EXPECT_EQ(bytes(util::build_protocol(128, false, 65535)), "\x9b\x02\0\0\0\x80\0"s);
    EXPECT_EQ(bytes(util::build_protocol(2, true, 8080)), "\x67\x02\0\0\0\x02\0"s);
    EXPECT_EQ(bytes(util::build_end(7, "u")), "\x0b\x1e\0\0\0{\n\t\"conv\" : 7,\n\t\"uuid\" : \"u\"\n}"s);
    EXPECT_EQ(bytes(util::build_change("u")), "\x0c\x11\0\0\0{\n\t\"uuid\" : \"u\"\n}"s);
}

TEST(Tunnel, AnEnvelopeMustFitSixteenMebibytes) {
    const std::pair<std::string, envelope_state> samples[] = {{"\x96\0\0\0\0"s, envelope_state::complete},
                                                              {"\x96\0\0\0"s, envelope_state::incomplete},
                                                              {"\x01\xfa\xff\xff\0"s, envelope_state::incomplete},
                                                              {"\x01\xfb\xff\xff\0"s, envelope_state::oversized},
                                                              {"\x01\xfb\xff\xff\xff"s, envelope_state::oversized}};
    for (const auto& [bytes, state] : samples) {
        envelope message{};
        EXPECT_EQ(read_envelope(kx::to_bytes(bytes), message), state) << testing::PrintToString(bytes);
    }
}

}  // namespace
}  // namespace kx_p2p_v1
