// The GIL given up around long work and taken back, handed from one engine thread to the next
// without a sleep in the interpreter.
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

#include "host/host_lock.hpp"

namespace expression::python {

/// The GIL as the engine's host lock: given up around long work when this thread holds it,
/// then taken back in turn with the other engine threads.
HostLock gil_handover() noexcept;

}  // namespace expression::python
