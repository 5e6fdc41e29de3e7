// The one guard on recursive walks over caller-controlled nesting (nested values, JSON,
// Python objects, text forms): past 1000 levels a walk raises RecursionError instead of
// exhausting the stack.
#pragma once

#include <string>

#include "expression/errors.hpp"

namespace expression {

inline constexpr int kMaxNestingDepth = 1000;

/// Hold one for the duration of each recursive call. `context` completes the message as
/// Python's does for the same walk (" in comparison", " while getting the repr of an object");
/// the outermost walk that gives one names the message, also when a walk it leads to (reading
/// a caller's list as it compares it) reaches the limit.
class DepthGuard {
public:
    explicit DepthGuard(const char* context = "") {
        if (++depth_ > kMaxNestingDepth) {
            --depth_;
            throw RecursionError(std::string("maximum recursion depth exceeded") +
                                 (context_ ? context_ : context));
        }
        if (*context && !context_) {
            context_ = context;
            names_ = true;
        }
    }
    ~DepthGuard() {
        --depth_;
        if (names_) context_ = nullptr;
    }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;

    /// Whether one more guard would raise: a reader that need not walk (reading a caller's
    /// nested containers) carries what lies deeper as it is instead.
    static bool full() noexcept { return depth_ >= kMaxNestingDepth; }

private:
    static inline thread_local int depth_ = 0;
    static inline thread_local const char* context_ = nullptr;
    bool names_ = false;
};

/// The guards of the walks whose message Python or NumPy completes: NumPy's truth, int() and
/// float() of a one-element array go into its element, which may be such an array again.
inline constexpr const char* kInComparison = " in comparison";
inline constexpr const char* kInRepr = " while getting the repr of an object";
inline constexpr const char* kToBool = " while converting array to bool";
inline constexpr const char* kInInt = " in ndarray.__int__";
inline constexpr const char* kInFloat = " in ndarray.__float__";

}  // namespace expression
