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

}  // namespace

platform::opened_file open_or_skip(const std::filesystem::path& path, platform::file_use use) {
    platform::opened_file opened = platform::open_own_file(path, use);
    if (opened.refusal.empty()) return opened;

    static immortal<skipped_files> skipped;
    bool first = false;
    {
        const std::lock_guard lock((*skipped).mutex);
        first = (*skipped).paths.insert(path).second;
    }
    if (first) {
        const std::u8string name = path.u8string();
        KX_LOG_WARN("<open_or_skip>, skipped:{}, file:{}", opened.refusal,
                    loggable({reinterpret_cast<const char*>(name.data()), name.size()}));
    }
    return opened;
}

}  // namespace kx
