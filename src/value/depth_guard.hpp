// The one guard on recursive walks over caller-controlled nesting (nested values, JSON,
// Python objects): past 1000 levels a walk raises RecursionError instead of exhausting the stack.
#pragma once

#include "expression/errors.hpp"

namespace expression {

inline constexpr int kMaxNestingDepth = 1000;

/// Hold one for the duration of each recursive call.
class DepthGuard {
public:
    DepthGuard() {
        if (++depth_ > kMaxNestingDepth) {
            --depth_;
            throw RecursionError("maximum recursion depth exceeded");
        }
    }
    ~DepthGuard() { --depth_; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;

private:
    static inline thread_local int depth_ = 0;
};

}  // namespace expression
