#pragma once

#include <utility>

namespace kx {

/// Holds a process-wide object that is never destroyed: a host may call the library from its own static destructors,
/// and its threads may be inside the library while the process exits.
template <class T>
class immortal {
public:
    template <class... Args>
    explicit immortal(Args&&... args) : value_(std::forward<Args>(args)...) {}
    immortal(const immortal&) = delete;
    immortal& operator=(const immortal&) = delete;
    ~immortal() {}

    T& operator*() { return value_; }

private:
    union {
        T value_;
    };
};

}  // namespace kx
