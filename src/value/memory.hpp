// Running out of memory as a clean MemoryError: threads readied before they can fail, and a
// failed allocation named after what was being built.
#pragma once

#include <cstddef>
#include <cstdint>

namespace expression {

/// Readies the calling thread for failures while memory is still there: allocates its
/// thread-local storage (the engine's own and the C++ runtime's exception state, which the
/// first throw in a thread would otherwise allocate, aborting the process when that fails)
/// and forgets what the thread built before. Cheap after the first call in a thread; called
/// at every entry into parsing and evaluation.
void prepare_thread() noexcept;

/// Records what is about to be built (the size-limit check calls it), so that a failed
/// allocation can be named.
void note_building(std::uint64_t count, const char* what) noexcept;

/// The MemoryError for a failed allocation: "Unable to allocate 80000000 elements for an
/// array: out of memory", naming the last build this thread noted; else, when the failed
/// request's size is known, NumPy's "Unable to allocate 7.45 GiB for an array"; else "out of
/// memory".
[[noreturn]] void raise_out_of_memory(std::size_t bytes = 0);

}  // namespace expression
