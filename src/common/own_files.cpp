#include "common/own_files.h"

#include <mutex>
#include <set>
#include <string_view>

#include "common/immortal.h"
#include "common/log.h"

namespace kx {
namespace {

struct skipped_files {
    std::mutex mutex;
    std::set<std::filesystem::path> paths;
};

/// Says why `path` is skipped, once for each path.
void skip(const std::filesystem::path& path, const std::string& refusal) {
    if (refusal.empty()) return;
    static immortal<skipped_files> skipped;
    bool first = false;
    {
        const std::lock_guard lock((*skipped).mutex);
        first = (*skipped).paths.insert(path).second;
    }
    if (first) {
        const std::u8string name = path.u8string();
        KX_LOG_WARN("<open_or_skip>, skipped:{}, file:{}", refusal,
                    loggable({reinterpret_cast<const char*>(name.data()), name.size()}));
    }
}

}  // namespace

platform::opened_file open_or_skip(const std::filesystem::path& path, platform::file_use use) {
    platform::opened_file opened = platform::open_own_file(path, use);
    skip(path, opened.refusal);
    return opened;
}

platform::opened_directory open_or_skip(const std::filesystem::path& path) {
    platform::opened_directory opened = platform::open_own_directory(path);
    skip(path, opened.refusal);
    return opened;
}

platform::opened_file open_or_skip(const platform::own_directory& directory, const std::filesystem::path& path,
                                   const std::filesystem::path& name, platform::file_use use) {
    platform::opened_file opened = directory.open(name, use);
    skip(path / name, opened.refusal);
    return opened;
}

}  // namespace kx
