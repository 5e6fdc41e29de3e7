// The GIL released around an evaluation and taken back, handed from one engine thread to the
// next without a sleep in the interpreter.
//
// A thread that finds the GIL held sleeps on the interpreter's condition variable and, once the
// holder drops it, is woken through the kernel (10 to 50 us on a virtual machine). Threads that
// evaluate for tens of microseconds between a few microseconds with the GIL each then queue up
// behind one wake-up after another: eight threads summing 200,000-element columns reached about
// twice one thread's throughput. Engine threads therefore take turns through a mark of their
// own: a thread done evaluating waits, spinning briefly, until no other engine thread holds the
// GIL after an evaluation or is about to take it, marks its turn, and only then takes the GIL,
// which is free by then; the holder clears its mark right after it drops the GIL for its next
// evaluation (eight threads: 4.4 times one thread). The mark only orders engine threads among
// themselves: every take still goes through the interpreter, and a mark left by a thread that
// went on to other Python work stops counting after a while, as does any wait for a turn.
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
