// Where a Windows link leads, read from the bytes that the system gives for it: a part of the walk that Wine cannot
// show, since it follows links itself, and that is therefore tried on any system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>

namespace kx::platform {

struct link_target {
    /// As the system keeps it: a name of its device space such as "\??\C:\dir", or a relative path.
    std::u16string path;
    /// From the directory that holds the link.
    bool relative;
};

namespace link_data {

/// Reads a little-endian number at `at`, or nothing past the end of the bytes.
template <typename number>
std::optional<number> number_at(std::span<const std::byte> bytes, std::size_t at) {
    number value{};
    if (at > bytes.size() || bytes.size() - at < sizeof value) return std::nullopt;
    std::memcpy(&value, bytes.data() + at, sizeof value);
    return value;
}

constexpr std::uint32_t symbolic_link = 0xA000000C;
constexpr std::uint32_t junction = 0xA0000003;

}  // namespace link_data

/// The target that the reparse data of a symbolic link or a junction names; empty for any other kind of reparse point
/// and for data that ends too soon.
inline std::optional<link_target> link_target_of(std::span<const std::byte> bytes) {
    using link_data::number_at;
    // The tag, the length of what follows and a reserved field; then the offset and length of the target's name
    // and of the name that is shown, for a symbolic link its flags, and then the names.
    constexpr std::size_t names_at = 8;
    constexpr std::size_t junction_names = 16;
    constexpr std::uint32_t relative_flag = 1;
    const auto tag = number_at<std::uint32_t>(bytes, 0);
    const auto offset = number_at<std::uint16_t>(bytes, names_at);
    const auto length = number_at<std::uint16_t>(bytes, names_at + 2);
    if (!tag || !offset || !length || *length % sizeof(char16_t) != 0) return std::nullopt;
    link_target target{{}, false};
    std::size_t path_at = junction_names;
    if (*tag == link_data::symbolic_link) {
        const auto flags = number_at<std::uint32_t>(bytes, path_at);
        if (!flags) return std::nullopt;
        target.relative = (*flags & relative_flag) != 0;
        path_at += sizeof *flags;
    } else if (*tag != link_data::junction) {
        return std::nullopt;
    }
    const std::size_t start = path_at + *offset;
    if (start > bytes.size() || bytes.size() - start < *length) return std::nullopt;
    target.path.resize(*length / sizeof(char16_t));
    std::memcpy(target.path.data(), bytes.data() + start, *length);
    return target;
}

}  // namespace kx::platform
