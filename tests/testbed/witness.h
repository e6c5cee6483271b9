#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace testbed {

/// What the servers and devices saw of the client, for a test to judge.
template <class Kind>
class basic_witness {
public:
    /// Keeps the first few messages of each kind.
    void keep(Kind kind, std::string_view message) {
        auto& kept = messages_[kind];
        if (kept.size() < kept_of_each_kind) kept.emplace_back(message);
    }
    const std::vector<std::string>& messages(Kind kind) { return messages_[kind]; }

    /// Notes a breach of the protocol when `holds` is false, and returns `holds`.
    bool require(bool holds, const char* complaint) {
        if (!holds) complaints.insert(complaint);
        return holds;
    }

    std::set<std::string> complaints;
    std::size_t largest_segment = 0;

private:
    static constexpr std::size_t kept_of_each_kind = 100;

    std::map<Kind, std::vector<std::string>> messages_;
};

}  // namespace testbed
