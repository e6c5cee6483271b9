// Whether a test may act as other users.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <string>

/// Why this process cannot give files to each of `users`, nor so take their uids; empty when it can. Being root is not
/// enough: root in a user namespace that maps no uid but its own, as an unprivileged user's `unshare -r` makes, has no
/// other uid to give. So each is tried on a file of its own.
inline std::string cannot_act_as(std::initializer_list<uid_t> users) {
    std::string path = (std::filesystem::temp_directory_path() / "kx-other-users-XXXXXX").string();
    const int file = mkstemp(path.data());
    if (file < 0) return std::string("no file to try it on: ") + std::strerror(errno);
    std::string reason;
    for (const uid_t user : users) {
        if (fchown(file, user, user) != 0) {
            reason =
                "this process cannot act as user " + std::to_string(user) + ": chown gives " + std::strerror(errno);
            break;
        }
    }
    close(file);
    unlink(path.c_str());
    return reason;
}
