#include "common/first_msg.h"

#include <gtest/gtest.h>

namespace kx {
namespace {

using namespace std::string_literals;

TEST(FirstMsg, ClassifiesAndConsumesOnlyAControlMessage) {
    struct sample {
        std::string bytes;
        first_msg verdict;
        std::string text;
        std::size_t consumed;
    };
    const sample samples[] = {
        {"get", first_msg::need_more},
        {"GET /", first_msg::need_more},
        {"KXP2PMSG", first_msg::need_more},
        {"KXP2PMSG\x06\0\0\0hello"s, first_msg::need_more},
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
    };
    for (const sample& expected : samples) {
        SCOPED_TRACE(testing::PrintToString(expected.bytes));
        byte_buffer buffer;
        buffer.append(expected.bytes);
        std::string text;
        EXPECT_EQ(parse_first_msg(buffer, text), expected.verdict);
        EXPECT_EQ(text, expected.text);
        EXPECT_EQ(to_text(buffer.unread()), expected.bytes.substr(expected.consumed));
    }
}

}  // namespace
}  // namespace kx
