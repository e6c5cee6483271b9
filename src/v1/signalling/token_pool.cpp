#include "v1/signalling/token_pool.h"

namespace kx_p2p_v1 {

void token_pool::borrow(token_task task) {
    waiting_.push_back(std::move(task));
    dispatch();
}

void token_pool::give_back(object_id unique_id) {
    holders_.erase(unique_id);
    std::erase_if(waiting_, [unique_id](const token_task& task) { return task.unique_id == unique_id; });
    dispatch();
}

void token_pool::dispatch() {
    while (has_free() && !waiting_.empty()) {
        const token_task task = std::move(waiting_.front());
        waiting_.pop_front();
        holders_.insert(task.unique_id);
        if (task.run() != 0) holders_.erase(task.unique_id);
    }
}

}  // namespace kx_p2p_v1
