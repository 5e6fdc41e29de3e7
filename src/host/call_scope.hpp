// One top-level call of the engine: one `solve`, one evaluation of a tree, one call of a table
// function. What the host's hooks answer (a replaced holiday look-up, whether a module's
// logger takes warnings) may be kept for the length of one call and no longer, so a hook whose
// answer changes between calls is seen to: each such cache notes the call it was filled in and
// starts afresh in another. A scope opened inside another on the same thread (a function that
// calls another, a Python callback that evaluates again) belongs to the outermost one.
// Outside every scope `current()` is 0, and nothing may be kept.
#pragma once

#include <cstdint>

namespace expression {

class CallScope {
public:
    CallScope() noexcept {
        State& s = state_;
        if (s.depth++ == 0) s.current = ++s.serial;
    }
    ~CallScope() {
        State& s = state_;
        if (--s.depth == 0) s.current = 0;
    }
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

    /// This thread's current top-level call (unique on the thread), or 0 outside any.
    static std::uint64_t current() noexcept { return state_.current; }

private:
    // One thread-local block (zero at the thread's start), so that entering and leaving a
    // scope looks it up once.
    struct State {
        int depth;
        std::uint64_t serial;
        std::uint64_t current;
    };
    static inline thread_local State state_;
};

}  // namespace expression
