#include "platform/link_target.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gmock/gmock.h>

namespace {

using kx::platform::link_target_of;

/// Reparse data as the system lays it out: the tag, the length of what follows, a reserved field, the offsets and
/// lengths of the target and of the name shown, a symbolic link's flags, and the two names.
std::vector<std::byte> reparse_data(std::uint32_t tag, std::optional<std::uint32_t> flags, const std::u16string& target,
                                    const std::u16string& shown) {
    std::vector<std::byte> bytes;
    const auto put = [&bytes](auto number) {
        for (std::size_t index = 0; index < sizeof number; ++index) {
            bytes.push_back(static_cast<std::byte>((static_cast<std::uint64_t>(number) >> (8 * index)) & 0xff));
        }
    };
    const auto target_bytes = static_cast<std::uint16_t>(target.size() * 2);
    const auto shown_bytes = static_cast<std::uint16_t>(shown.size() * 2);
    put(tag);
    put(static_cast<std::uint16_t>(8 + (flags ? 4 : 0) + target_bytes + shown_bytes));
    put(std::uint16_t{0});
    // The name shown first, as the system's own tools lay it out, so that the offset counts.
    put(shown_bytes);
    put(target_bytes);
    put(std::uint16_t{0});
    put(shown_bytes);
    if (flags) put(*flags);
    for (const char16_t unit : shown + target) put(static_cast<std::uint16_t>(unit));
    return bytes;
}

TEST(LinkTarget, ReadsWhereASymbolicLinkOrAJunctionLeads) {
    struct link_case {
        std::uint32_t tag;
        std::optional<std::uint32_t> flags;
        std::u16string target;
        bool relative;
    };
    const link_case cases[] = {
        {0xA000000C, 0, u"\\??\\C:\\logs\\\x416", false},
        {0xA000000C, 1, u"..\\logs", true},
        {0xA000000C, 1, u"", true},
        {0xA0000003, std::nullopt, u"\\??\\Volume{0}\\logs", false},
    };
    for (const link_case& row : cases) {
        const std::optional target = link_target_of(reparse_data(row.tag, row.flags, row.target, u"C:\\shown"));
        ASSERT_TRUE(target.has_value());
        EXPECT_EQ(target->path, row.target);
        EXPECT_EQ(target->relative, row.relative);
    }
}

TEST(LinkTarget, ReadsNothingOfOtherReparsePointsOrOfDataThatEndsTooSoon) {
    // A file that a cloud service keeps, and an application's execution alias.
    EXPECT_FALSE(link_target_of(reparse_data(0x9000001A, std::nullopt, u"C:\\x", u"")));
    EXPECT_FALSE(link_target_of(reparse_data(0x8000001B, 0, u"C:\\x", u"")));
    for (const std::uint32_t tag : {0xA000000CU, 0xA0000003U}) {
        const std::optional<std::uint32_t> flags = tag == 0xA000000CU ? std::optional<std::uint32_t>(0) : std::nullopt;
        std::vector<std::byte> bytes = reparse_data(tag, flags, u"\\??\\C:\\logs", u"C:\\logs");
        ASSERT_TRUE(link_target_of(bytes));
        for (std::size_t size = 0; size < bytes.size(); ++size) {
            EXPECT_FALSE(link_target_of(std::span(bytes.data(), size))) << "size " << size;
        }
        // A length of half a character.
        bytes[10] = std::byte{3};
        EXPECT_FALSE(link_target_of(bytes));
    }
}

}  // namespace
