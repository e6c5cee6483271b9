// The files that the library names by itself beside its log: the caches and the key log.
#pragma once

#include <filesystem>

#include "platform/platform.h"

namespace kx {

/// Opens `path` for `use` as platform::open_own_file() allows. A file that is there but may not be used is skipped,
/// and the log says why, with the file, the first time that each cause comes up: a key log, for one, would otherwise
/// be refused on every line, and a directory of another user's can hold any number of files refused alike.
platform::opened_file open_or_skip(const std::filesystem::path& path, platform::file_use use);

/// The same for a directory, and for a file opened in one that `path` names.
platform::opened_directory open_or_skip(const std::filesystem::path& path);
platform::opened_file open_or_skip(const platform::own_directory& directory, const std::filesystem::path& path,
                                   const std::filesystem::path& name, platform::file_use use);

}  // namespace kx
