// The rule of open_own_file(), over what the system tells of what was opened, so that each system's layer reads its
// own attributes and decides alike.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/platform.h"

namespace kx::platform::file_rule {

/// Whose a file, a directory or a link is, as far as the rule cares.
enum class owner {
    /// This process's user.
    self,
    /// The system itself, which can do anything anyway: root, or on Windows SYSTEM and the administrators.
    system,
    other,
};

/// Whether a directory is trusted: no one but this user and the system can change what it holds. Any other is shared.
constexpr bool trusted_directory(owner owned_by, bool others_may_change) {
    return owned_by != owner::other && !others_may_change;
}

/// Whether a link may be followed from a directory: in a shared one, another user could lead the library to any file
/// of this user's that way.
constexpr bool may_follow(owner link_owner, bool shared) {
    return !shared || link_owner != owner::other;
}

/// What the system tells of a file that was opened.
struct file_facts {
    /// A file of the disk's own, not a directory, a pipe or a device.
    bool regular;
    owner owned_by;
    /// How many names the file has.
    std::uint64_t names;
    /// Whether anyone but this user and the system may read it, or change who may.
    bool others_may_read;
};

/// Why `file`, opened in a directory that is `shared` or trusted, may not be used for `use`; empty when it may.
constexpr std::string_view refusal(const file_facts& file, file_use use, bool shared) {
    if (!file.regular) return "not a regular file";
    const bool written = use != file_use::read;
    // Another user's file there would give the library what he wrote, or take what it writes; a second name of a file
    // of ours, its bytes.
    if (shared && (file.owned_by != owner::self || (written && file.names > 1))) {
        return "another user's file in a shared directory";
    }
    if (use == file_use::append_private && file.owned_by != owner::self) return "another user's file";
    if (use == file_use::append_private && file.others_may_read) return "a file that others may read";
    return {};
}

}  // namespace kx::platform::file_rule
