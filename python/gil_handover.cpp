// Turns with the GIL among engine threads (see gil_handover.hpp).
#include "gil_handover.hpp"

#include <pybind11/pybind11.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace expression::python {
namespace {

// When the engine thread that holds the GIL after an evaluation, or is about to take it,
// marked its turn (steady-clock nanoseconds); 0 when none has.
std::atomic<std::int64_t> turn{0};
// This thread's mark while it may still stand.
thread_local std::int64_t my_turn = 0;

// A mark older than this no longer counts: its thread went on to other Python work, or is
// building a large result, and the waiting threads take the GIL the interpreter's way.
constexpr std::int64_t kStaleNs = 50'000;
// A thread waits this long at most for its turn before it takes the GIL the interpreter's way.
constexpr std::int64_t kWaitNs = 50'000;
// Past this much of the wait the waiting thread yields its processor between looks: on a
// machine with more runnable threads than processors, the holder may be waiting for it.
constexpr std::int64_t kSpinNs = 10'000;

std::int64_t now() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// pybind11's internals, which its GIL guards read, exist from the module's import on (its
// exception translator is registered there), so no thread races to create them from here.
void* release_gil() noexcept {
    // Work nested in work already without the GIL (a solve's whole evaluation) has none to give.
    if (!PyGILState_Check()) return nullptr;
    PyThreadState* state = PyEval_SaveThread();
    // Cleared only now that the GIL is dropped, so the next thread finds it free.
    if (my_turn != 0) {
        std::int64_t mine = my_turn;
        turn.compare_exchange_strong(mine, 0, std::memory_order_release, std::memory_order_relaxed);
        my_turn = 0;
    }
    return state;
}

void restore_gil(void* state) noexcept {
    const std::int64_t start = now();
    for (std::int64_t t = start; t - start <= kWaitNs; t = now()) {
        std::int64_t seen = turn.load(std::memory_order_acquire);
        // A mark of this thread's own is left by a solve nested in the work.
        if (seen == 0 || seen == my_turn || t - seen > kStaleNs) {
            if (turn.compare_exchange_weak(seen, t, std::memory_order_acq_rel,
                                           std::memory_order_relaxed)) {
                my_turn = t;
                break;
            }
            continue;
        }
        if (t - start < kSpinNs)
            relax();
        else
            std::this_thread::yield();
    }
    PyEval_RestoreThread(static_cast<PyThreadState*>(state));
}

// Taken the interpreter's way: a loop that calls Python per element takes it once.
int hold_gil() noexcept { return PyGILState_Ensure(); }

void unhold_gil(int state) noexcept { PyGILState_Release(static_cast<PyGILState_STATE>(state)); }

}  // namespace

HostLock gil_handover() noexcept { return {&release_gil, &restore_gil, &hold_gil, &unhold_gil}; }

}  // namespace expression::python
