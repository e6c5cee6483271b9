#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "testbed/v1/wire.h"

namespace testbed::v1 {

/// What the servers and devices saw of the client, for a test to judge.
class witness {
public:
    /// Keeps the first few messages of each type, envelope included.
    void saw(type kind, std::string_view payload) {
        auto& kept = messages_[kind];
        if (kept.size() < kept_of_each_type) kept.push_back(message(kind, payload));
    }
    const std::vector<std::string>& messages(type kind) { return messages_[kind]; }

    /// Notes a breach of the protocol when `holds` is false, and returns `holds`.
    bool require(bool holds, const char* complaint) {
        if (!holds) complaints.insert(complaint);
        return holds;
    }

    std::set<std::string> complaints;
    std::size_t largest_segment = 0;

private:
    static constexpr std::size_t kept_of_each_type = 100;

    std::map<type, std::vector<std::string>> messages_;
};

}  // namespace testbed::v1
