/*
 * Feeds opening bytes of a connection to the parser and checks its verdict, the printable text it
 * reports and what it leaves in the buffer. One test uses a table of complete or partial openings,
 * each in a single call. The other sends one very long message in pieces, so that state has to
 * carry over from call to call.
 */
#include "common/first_msg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace kx {
namespace {

using namespace std::string_literals;

// Builds the magic, a four-byte little-endian length that counts the closing NUL, the text and
// that NUL. For "hello" the length is 6 and the whole message 18 bytes.
std::string first_header(const std::string& text) {
    std::string header = "KXP2PMSG";
    const std::size_t length = text.size() + 1;
    for (unsigned shift = 0; shift < 32; shift += 8) header.push_back(static_cast<char>(length >> shift));
    return header + text + '\0';
}

TEST(FirstMsg, ClassifiesAndConsumesOnlyAControlMessage) {
    struct sample {
        std::string bytes;
        first_msg verdict;
        std::string text;
        std::size_t consumed;
        bool stream = false;
        bool conn = false;
    };
    // 61 escapes fit, as 8 + 61 * 4 is 252 and one more would make 256. The size in the suffix
    // counts raw bytes, 8 + 300.
    std::string stream_shown = "[stream]";
    // Each escaped byte takes four of the 255 bytes that are shown.
    for (int i = 0; i < (255 - 8) / 4; ++i) stream_shown += "\\x0a";
    stream_shown += "...(308 bytes)";
    const std::string forged = "\r\n[2026-12-30 01:00:00.000] [important 1 1] [info ] \x1b[2J";
    // Fields left out mean empty text and nothing consumed, as for HTTP openings, which stay in
    // the buffer whole. A message whose NUL is still to come has its text consumed already: 12 + 5
    // is 17. Lengths up to 0xffffff are accepted, and 0x1000000 is too long.
    const sample samples[] = {
        {"get", first_msg::need_more},
        {"GET /", first_msg::need_more},
        {"KXP2PMSG", first_msg::need_more},
        {"KXP2PMSG\x06\0\0\0hello"s, first_msg::need_more, "hello", 17},
        {"GETX", first_msg::done},
        {"\x16\x03\x01", first_msg::done},
        {"SSH-2.0-client\r\n", first_msg::done},
        {"kxp2pmsg\x01\0\0\0\0"s, first_msg::done},
        {"get /Index.html HTTP/1.1\r\nHost", first_msg::done, "GET /INDEX.HTML HTTP/1.1"},
        {"POST /" + std::string(300, 'A'), first_msg::done, "POST /" + std::string(249, 'A')},
        {"KXP2PMSG\x06\0\0\0hello\0data"s, first_msg::done, "hello", 18},
        {"KXP2PMSG\0\0\0\0data"s, first_msg::done, "", 12},
        {"KXP2PMSG\xff\xff\xff\0"s, first_msg::need_more},
        {"KXP2PMSG\0\0\0\x01"s, first_msg::too_long},
        {"KXP2PMSG\x0b\0\0\0[stream]ab\0data"s, first_msg::done, "[stream]ab", 23, true},
        {"KXP2PMSG\x07\0\0\0[conn]\0"s, first_msg::done, "[conn]", 19, false, true},
        {"KXP2PMSG\x05\0\0\0[con\0"s, first_msg::done, "[con", 17},
        {first_header(forged), first_msg::done, "\\x0d\\x0a[2026-12-30 01:00:00.000] [important 1 1] [info ] \\x1b[2J",
         forged.size() + 13},
        {first_header(std::string("[stream]").append(300, '\n')), first_msg::done, stream_shown, 321, true},
        {std::string("GET /a\\b\x1b").append(12, 'x'), first_msg::done, "GET /A\\x5cB"},
    };
    for (const sample& expected : samples) {
        SCOPED_TRACE(testing::PrintToString(expected.bytes));
        byte_buffer buffer;
        buffer.append(expected.bytes);
        first_text text;
        EXPECT_EQ(parse_first_msg(buffer, text), expected.verdict);
        EXPECT_EQ(text.shown, expected.text);
        EXPECT_EQ(text.stream, expected.stream);
        EXPECT_EQ(text.conn, expected.conn);
        EXPECT_EQ(to_text(buffer.unread()), expected.bytes.substr(expected.consumed));
    }
}

TEST(FirstMsg, DropsALongTextAsItArrivesAndKeepsWhatFollows) {
    std::string text = "[stream]";
    // With its tag and NUL the text counts 16,777,209 bytes, just below the 16,777,216 that is
    // refused.
    text.append((16 << 20) - 16, 'x');
    const std::string bytes = first_header(text) + "data";
    first_text announced;
    byte_buffer buffer;
    first_msg verdict = first_msg::need_more;
    constexpr std::size_t piece = 64 << 10;
    std::size_t at = 0;
    for (; verdict == first_msg::need_more && at < bytes.size(); at += piece) {
        buffer.append(std::string_view(bytes).substr(at, piece));
        verdict = parse_first_msg(buffer, announced);
        // Nothing of the text is held from one read to the next but the start of the first.
        if (verdict == first_msg::need_more) {
            ASSERT_LT(buffer.size(), 256U) << at;
        }
    }
    ASSERT_EQ(verdict, first_msg::done);
    EXPECT_TRUE(announced.stream);
    EXPECT_EQ(announced.shown, "[stream]" + std::string(247, 'x') + "...(16777208 bytes)");
    // The loop adds a piece even after the last read, so here `at` lies beyond the end, where
    // substr would throw without the min.
    buffer.append(std::string_view(bytes).substr(std::min(at, bytes.size())));
    EXPECT_EQ(to_text(buffer.unread()), "data");
}

}  // namespace
}  // namespace kx
