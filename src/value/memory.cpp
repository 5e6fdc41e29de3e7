// Readying threads for failures, and the MemoryError of a failed allocation.
#include "value/memory.hpp"

#include <cstdio>
#include <exception>
#include <new>
#include <string>

#include "expression/errors.hpp"
#include "value/depth_guard.hpp"

namespace expression {
namespace {

struct Building {
    std::uint64_t count = 0;
    const char* what = nullptr;
};

thread_local bool thread_ready = false;
thread_local Building building;

}  // namespace

void prepare_thread() noexcept {
    building = {};
    if (thread_ready) return;
    // The C++ runtime's per-thread exception state, and one throw to set up the unwinder.
    (void)std::uncaught_exceptions();
    try {
        throw std::bad_alloc();
    } catch (const std::bad_alloc&) {
    }
    try {
        DepthGuard touch;  // the guard's own thread-local counter
    } catch (...) {
    }
    thread_ready = true;
}

void note_building(std::uint64_t count, const char* what) noexcept { building = {count, what}; }

void raise_out_of_memory(std::size_t bytes) {
    if (!building.what && bytes > 0) {
        // NumPy's wording, with the size in its binary units ("7.45 GiB").
        static const char* const units[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
        double size = double(bytes);
        int unit = 0;
        while (size >= 1024.0 && unit < 6) size /= 1024.0, ++unit;
        char text[32];
        if (unit == 0)
            std::snprintf(text, sizeof text, "%zu bytes", bytes);
        else
            std::snprintf(text, sizeof text, "%.3g %s", size, units[unit]);
        throw MemoryError(std::string("Unable to allocate ") + text + " for an array");
    }
    if (!building.what) throw MemoryError("out of memory");
    const Building b = building;
    building = {};
    throw MemoryError("Unable to allocate " + std::to_string(b.count) + " elements for " + b.what +
                      ": out of memory");
}

}  // namespace expression
