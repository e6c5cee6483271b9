#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <set>

#include "v1/common/client_base.h"

namespace kx_p2p_v1 {

struct token_task {
    /// Called when the token is granted. A result other than 0 gives it back at once.
    std::function<int()> run;
    object_id unique_id;
};

/// Limits how many punch attempts run at once; the others wait their turn.
class token_pool {
public:
    explicit token_pool(std::uint32_t limit) : limit_(limit) {}

    void borrow(token_task task);
    /// Takes back the token of `unique_id`, or withdraws its request when it is still waiting.
    void give_back(object_id unique_id);

    /// Tokens that are held count against the new limit. Waiting tasks are served by the next borrow or return. A limit
    /// of 0 is not taken: only an attempt that holds a token hears a new limit, so none could ever raise it again.
    void set_limit(std::uint32_t limit) {
        if (limit != 0) limit_ = limit;
    }

private:
    void dispatch();
    bool has_free() const { return holders_.size() < limit_; }

    std::uint32_t limit_;
    std::set<object_id> holders_;
    std::deque<token_task> waiting_;
};

}  // namespace kx_p2p_v1
