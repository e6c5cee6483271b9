#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace kx_p2p {

/// Records the earlier generation's handlers while they run, so that a dump of a stuck process names the culprit.
class handler_tracker {
public:
    static handler_tracker& instance();

    /// An id that is present keeps its record.
    void begin(std::uint32_t id, const char* function, int line, const void* object);
    void end(std::uint32_t id);

    /// The text of a running handler's record.
    std::optional<std::string> describe(std::uint32_t id) const;

    /// Tracks one handler for as long as it lives.
    class scope {
    public:
        scope(const char* function, int line, const void* object);
        scope(const scope&) = delete;
        scope& operator=(const scope&) = delete;
        ~scope() { instance().end(id_); }

    private:
        std::uint32_t id_;
    };

private:
    struct record {
        const char* function;
        int line;
        const void* object;
    };

    mutable std::mutex mutex_;
    std::map<std::uint32_t, record> running_;
};

}  // namespace kx_p2p
