#include "platform/file_rule.h"

#include <string_view>

#include <gmock/gmock.h>

namespace {

using kx::platform::file_use;
using kx::platform::file_rule::file_facts;
using kx::platform::file_rule::owner;

constexpr owner self = owner::self;
constexpr owner system = owner::system;
constexpr owner other = owner::other;

TEST(FileRule, TrustsADirectoryThatOnlyThisUserOrTheSystemCanChange) {
    for (const owner owned_by : {self, system}) {
        EXPECT_TRUE(kx::platform::file_rule::trusted_directory(owned_by, false));
        EXPECT_FALSE(kx::platform::file_rule::trusted_directory(owned_by, true));
    }
    // Another user's directory is his to change, whatever its access list says.
    EXPECT_FALSE(kx::platform::file_rule::trusted_directory(other, false));
    EXPECT_FALSE(kx::platform::file_rule::trusted_directory(other, true));
}

TEST(FileRule, FollowsAnotherUsersLinkOnlyFromATrustedDirectory) {
    for (const owner link_owner : {self, system, other}) {
        EXPECT_TRUE(kx::platform::file_rule::may_follow(link_owner, false));
        EXPECT_EQ(kx::platform::file_rule::may_follow(link_owner, true), link_owner != other);
    }
}

struct file_case {
    file_facts file;
    file_use use;
    bool shared;
    std::string_view refusal;
};

// Every use of a file of this user's with one name is allowed in either directory; the rows say what else is.
TEST(FileRule, UsesAFileOnlyAsItsDirectoryAndItsOwnerAllow) {
    constexpr std::string_view used;
    constexpr std::string_view others = "another user's file in a shared directory";
    constexpr file_case cases[] = {
        // In a trusted directory, anyone's file is read and written, whatever its names.
        {{true, other, 1, true}, file_use::read, false, used},
        {{true, system, 3, true}, file_use::append, false, used},
        {{true, other, 2, true}, file_use::create, false, used},
        // In a shared one, only this user's file; to be written, with one name only.
        {{true, self, 1, true}, file_use::append, true, used},
        {{true, self, 2, false}, file_use::read, true, used},
        {{true, self, 2, false}, file_use::append, true, others},
        {{true, self, 2, false}, file_use::create, true, others},
        {{true, other, 1, false}, file_use::read, true, others},
        {{true, system, 1, false}, file_use::append, true, others},
        // What others must not see goes only into a file of this user's that no one else may read.
        {{true, self, 1, false}, file_use::append_private, false, used},
        {{true, self, 1, false}, file_use::append_private, true, used},
        {{true, self, 1, true}, file_use::append_private, false, "a file that others may read"},
        {{true, system, 1, false}, file_use::append_private, false, "another user's file"},
        {{true, other, 1, false}, file_use::append_private, false, "another user's file"},
        {{true, self, 2, false}, file_use::append_private, true, others},
        // A pipe, a device or a directory is never used, not even one of this user's.
        {{false, self, 1, false}, file_use::read, false, "not a regular file"},
        {{false, self, 1, false}, file_use::append, true, "not a regular file"},
    };
    for (const file_case& row : cases) {
        EXPECT_EQ(kx::platform::file_rule::refusal(row.file, row.use, row.shared), row.refusal)
            << "owner " << static_cast<int>(row.file.owned_by) << ", names " << row.file.names << ", use "
            << static_cast<int>(row.use) << ", shared " << row.shared;
    }
}

}  // namespace
