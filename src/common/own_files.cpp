#include "common/own_files.h"

#include <mutex>
#include <set>
#include <string_view>

#include "common/immortal.h"
#include "common/log.h"

namespace kx {
namespace {

struct skip_causes {
    std::mutex mutex;
    std::set<std::string, std::less<>> said;
};

/// Says why `path` is skipped, the first time that the cause comes up: a directory of another user's can hold any
/// number of files that are each refused alike, and a key log is refused on every line. The refusals are a few fixed
/// texts, so what is kept of them stays small however many files they meet.
void skip(const std::filesystem::path& path, const std::string& refusal) {
    if (refusal.empty()) return;
    static immortal<skip_causes> causes;
    bool first = false;
    {
        const std::lock_guard lock((*causes).mutex);
        first = (*causes).said.insert(refusal).second;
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
