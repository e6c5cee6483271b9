#include <cstdlib>
#include <filesystem>

#include <gmock/gmock.h>

#include "common/ssl_context_manager.h"
#include "scratch.h"

namespace {

// The key log holds the secrets of every TLS connection, so it goes only where no one else may read them.
TEST(KeyLog, GoesOnlyToAFileThatNoOneElseMayRead) {
    using std::filesystem::perms;
    struct row {
        const char* name;
        perms mode;
        bool written;
    };
    const row rows[] = {
        {"private", perms::owner_read | perms::owner_write, true},
        {"readable by the group", perms::owner_read | perms::owner_write | perms::group_read, false},
        {"readable by all", perms::owner_read | perms::owner_write | perms::others_read, false},
    };
    const scratch_directory directory;
    for (const row& r : rows) {
        directory.write(r.name, "");
        std::filesystem::permissions(directory.path(r.name), r.mode);
        setenv("VTSSLKEYLOGFILE", directory.path(r.name).c_str(), 1);
        kx::ssl_context_manager::write_key_log("CLIENT_RANDOM 00 11");
        EXPECT_EQ(directory.read(r.name), r.written ? "CLIENT_RANDOM 00 11\r\n" : "") << r.name;
    }
}

}  // namespace
