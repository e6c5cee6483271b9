#include "common/handler_tracker.h"

#include <atomic>

#include <fmt/format.h>

#include "common/immortal.h"

namespace kx_p2p {

handler_tracker& handler_tracker::instance() {
    static kx::immortal<handler_tracker> tracker;
    return *tracker;
}

void handler_tracker::begin(std::uint32_t id, const char* function, int line, const void* object) {
    const std::lock_guard lock(mutex_);
    running_.try_emplace(id, record{function, line, object});
}

void handler_tracker::end(std::uint32_t id) {
    const std::lock_guard lock(mutex_);
    running_.erase(id);
}

std::optional<std::string> handler_tracker::describe(std::uint32_t id) const {
    constexpr std::size_t longest_text = 127;
    const std::lock_guard lock(mutex_);
    const auto found = running_.find(id);
    if (found == running_.end()) return std::nullopt;
    return fmt::format("fun:{}, line:{}", found->second.function, found->second.line).substr(0, longest_text);
}

handler_tracker::scope::scope(const char* function, int line, const void* object) {
    static std::atomic<std::uint32_t> last_id{0};
    id_ = ++last_id;
    instance().begin(id_, function, line, object);
}

}  // namespace kx_p2p
