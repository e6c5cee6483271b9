#include <gtest/gtest.h>

#include <set>
#include <type_traits>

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

/// What the cutter handed on: the data as one text, and each control message in its place as "<type:payload>".
struct cut_result {
    std::string seen;
    /// The most that the buffer held after a cut.
    std::size_t most_kept = 0;
    /// The pieces of data that came as a buffer of their own, not copied out of the read buffer.
    std::size_t buffers_taken = 0;
    int result = 0;
};

cut_result cut_in_chunks(std::string_view stream, std::size_t chunk, int refuse_type = -1) {
    envelope_cutter cutter;
    byte_buffer received;
    cut_result out;
    for (std::size_t at = 0; at < stream.size() && out.result == 0; at += chunk) {
        received.append(stream.substr(at, chunk));
        out.result = cutter.cut(received, [&]<class Message>(Message&& message) {
            if constexpr (std::is_same_v<std::remove_cvref_t<Message>, byte_buffer>) {
                ++out.buffers_taken;
                out.seen += kx::to_text(message.unread());
                return static_cast<int>(message_type::data) == refuse_type ? kx_p2p_fail : kx_p2p_success;
            } else {
                if (static_cast<int>(message.type) == refuse_type) return kx_p2p_fail;
                const std::string payload(kx::to_text(message.payload));
                out.seen += message.type == message_type::data
                                ? payload
                                : "<" + std::to_string(static_cast<int>(message.type)) + ":" + payload + ">";
                return kx_p2p_success;
            }
        });
        out.most_kept = std::max(out.most_kept, received.size());
    }
    return out;
}

TEST(Tunnel, DataIsHandedOnAsItArrivesAndControlMessagesWhole) {
    std::string payload(70000, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 % 251);
    const std::string stream = "\x01\x70\x11\x01\0"s + payload + "\x66\x02\0\0\0\xff\x00"s + "\x01\x03\0\0\0abc"s +
                               "\x64\0\0\0\0"s + "\x01\x01\0\0\0z"s;
    const std::string expected = payload + "<102:\xff\x00>"s + "abc<100:>z";
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{4}, std::size_t{5}, std::size_t{4096}, stream.size()}) {
        const cut_result out = cut_in_chunks(stream, chunk);
        EXPECT_EQ(out.result, 0) << chunk;
        EXPECT_TRUE(out.seen == expected) << chunk;
        // Nothing of a payload waits for the rest of its message; only a header or a control message may be incomplete.
        EXPECT_LE(out.most_kept, chunk == stream.size() ? 0 : 6U) << chunk;
        // A read that holds only data once its header is taken goes on as it is: the first and the 16 whole ones of 4
        // KiB, not the last, which holds the control messages too. A byte of a larger buffer is copied.
        if (chunk == 4096) {
            EXPECT_EQ(out.buffers_taken, 17U);
        } else if (chunk == 1 || chunk == stream.size()) {
            EXPECT_EQ(out.buffers_taken, 0U) << chunk;
        }
    }
}

TEST(Tunnel, TheCutterKnowsAfterEveryByteWhetherAMessageIsUnderWay) {
    // Data, a heartbeat and data again: only after 0, 8, 13 and 20 bytes does the stream end between messages.
    const std::string stream = "\x01\x03\0\0\0abc"s + "\x64\0\0\0\0"s + "\x01\x02\0\0\0yz"s;
    const std::set<std::size_t> between_messages = {0, 8, 13, 20};
    for (std::size_t end = 0; end <= stream.size(); ++end) {
        envelope_cutter cutter;
        byte_buffer received;
        for (const char byte : stream.substr(0, end)) {
            received.append(std::string_view(&byte, 1));
            ASSERT_EQ(cutter.cut(received, [](auto&&) { return kx_p2p_success; }), 0);
        }
        EXPECT_EQ(received.empty() && !cutter.within_message(), between_messages.contains(end)) << end;
    }
}

TEST(Tunnel, TheCutterStopsAtAnOversizedMessageAndAtARefusal) {
    EXPECT_EQ(cut_in_chunks("\x01\x02\0\0\0ab\x01\xfb\xff\xff\0"s, 3).result, -39);
    EXPECT_EQ(cut_in_chunks("\x01\xfb\xff\xff\xff"s, 5).result, -39);
    const cut_result refused = cut_in_chunks("\x01\x02\0\0\0ab\x64\0\0\0\0\x01\x01\0\0\0z"s, 100, 100);
    EXPECT_EQ(refused.result, kx_p2p_fail);
    EXPECT_EQ(refused.seen, "ab");
    // An empty data message is handed on as it is, for its receiver to judge.
    EXPECT_EQ(cut_in_chunks("\x01\0\0\0\0"s, 5, 1).result, kx_p2p_fail);
}

TEST(Tunnel, AReadBufferGoesOnWholeOnceItsDataFillsAQuarterOfIt) {
    // The relay reads into buffers of 128 KiB; loopback brings 65,478 payload bytes or so at a time.
    const std::pair<std::size_t, bool> cases[] = {
        {1, false}, {32'767, false}, {32'768, true}, {65'478, true}, {131'067, true}};
    for (const auto& [payload, whole] : cases) {
        byte_buffer received;
        ASSERT_EQ(received.reserve_for_read(), 0);
        ASSERT_EQ(received.capacity(), 131'072U);
        // The message goes on past this read.
        kx::append_little(received, static_cast<std::uint8_t>(message_type::data));
        kx::append_little(received, static_cast<std::uint32_t>(payload + 1));
        received.append(std::string(payload, 'd'));
        envelope_cutter cutter;
        std::size_t handed_whole = 0;
        std::size_t carried = 0;
        EXPECT_EQ(cutter.cut(received,
                             [&]<class Message>(Message&& message) {
                                 if constexpr (std::is_same_v<std::remove_cvref_t<Message>, byte_buffer>) {
                                     ++handed_whole;
                                     carried += message.size();
                                 } else {
                                     carried += message.payload.size();
                                 }
                                 return kx_p2p_success;
                             }),
                  0);
        EXPECT_EQ(handed_whole, whole ? 1U : 0U) << payload;
        EXPECT_EQ(carried, payload);
        EXPECT_TRUE(received.empty());
    }
}

}  // namespace
}  // namespace kx_p2p_v1
