// The GIL released around an evaluation and taken back, handed from one engine thread to the
// next without a sleep in the interpreter.
//
// A thread that finds the GIL held sleeps on the interpreter's condition variable until the
// holder drops it, and is then woken through the kernel (10 to 50 us on a virtual machine).
// Threads that evaluate for tens of microseconds between short stretches with the GIL then
// queue up behind one wake-up after another: eight threads summing 200,000-element columns
// ran at 1.1 times one thread's throughput. Engine threads therefore take turns through a
// word of their own: a thread done evaluating waits (spinning, briefly) until no other engine
// thread holds the GIL or is about to take it, marks its turn, and only then takes the GIL,
// which is free by then. The holder clears its mark right after it drops the GIL for its next
// evaluation. The mark only orders engine threads among themselves: every take still goes
// through the interpreter, which decides, and a mark left by a thread gone on to other Python
// work stops counting after a while.
#pragma once

#include <pybind11/pybind11.h>

namespace expression::python {

/// The GIL dropped while this lives (construct it with the GIL held), then taken back. Nothing
/// may touch a Python object meanwhile.
class ReleasedGil {
public:
    ReleasedGil() noexcept;
    ~ReleasedGil();
    ReleasedGil(const ReleasedGil&) = delete;
    ReleasedGil& operator=(const ReleasedGil&) = delete;

private:
    PyThreadState* state_;
};

}  // namespace expression::python
