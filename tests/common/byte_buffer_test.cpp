/*
 * Checks how a buffer picks its capacity and keeps unread bytes, then how integers are laid out in
 * it and read back.
 */
#include "common/byte_buffer.h"

#include <gtest/gtest.h>

#include "common/wire.h"

namespace kx {
namespace {

TEST(ByteBuffer, CapacityIsTheFirstSizeClassThatFits) {
    const std::pair<std::size_t, std::size_t> cases[] = {
        {1, 128}, {129, 192}, {600, 1024}, {5000, 8192}, {1'048'576, 1'048'576}, {1'048'577, 1'048'577}};
    for (const auto& [asked, capacity] : cases) {
        byte_buffer buffer;
        EXPECT_EQ(buffer.reserve(asked), 0);
        EXPECT_EQ(buffer.capacity(), capacity) << asked;
    }
}

TEST(ByteBuffer, UnreadBytesSurviveCompactionGrowthAndRefusal) {
    struct reservation {
        std::size_t asked;
        int result;
        std::size_t capacity;
    };
    // The 20 unread bytes sit at the end of 120 used out of 128. Asking for 50 fits once they move
    // to the front (70), and 200 needs 220, hence 256. SIZE_MAX plus 20 would wrap to 19, so it
    // must be refused, with the capacity unchanged.
    for (const auto& wanted : {reservation{50, 0, 128}, {200, 0, 256}, {0x40000000, -5, 128}, {SIZE_MAX, -5, 128}}) {
        byte_buffer buffer;
        buffer.append(std::string(100, 'x'));
        buffer.append(std::string_view("abcdefghijklmnopqrst"));
        buffer.consume(100);
        EXPECT_EQ(buffer.reserve(wanted.asked), wanted.result);
        EXPECT_EQ(buffer.capacity(), wanted.capacity);
        EXPECT_EQ(to_text(buffer.unread()), "abcdefghijklmnopqrst");
    }
}

TEST(Wire, ReadsWhatWasWrittenAndNothingPastTheEnd) {
    byte_buffer buffer;
    append_little<std::uint16_t>(buffer, 0x0102);
    append_big<std::uint32_t>(buffer, 0x03040506);
    EXPECT_EQ(to_text(buffer.unread()), "\x02\x01\x03\x04\x05\x06");

    wire_reader reader(buffer.unread());
    // This read spans both fields, 02 01 03 04, and leaves two bytes.
    EXPECT_EQ(reader.big<std::uint32_t>(), 0x02010304U);
    EXPECT_TRUE(reader.ok());
    EXPECT_EQ(reader.little<std::uint32_t>(), 0U);
    // One byte would still fit, but a failed read makes the later ones fail too.
    EXPECT_EQ(reader.little<std::uint8_t>(), 0U);
    EXPECT_FALSE(reader.ok());
}

}  // namespace
}  // namespace kx
