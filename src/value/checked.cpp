// Checked integer conversions, Python's slice bounds and the size-limit check.
#include "value/checked.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "expression/settings.hpp"
#include "value/memory.hpp"

namespace expression {

// Turns unusable numbers, sizes and positions into Python's exceptions, and resolves slice bounds
// to a start, step and count. Float conversion relies on the range test here and shares its
// overflow error with the header's checked arithmetic.
void raise_int_overflow() { throw OverflowError("Python int too large to convert to C long"); }
void raise_zero_d_iteration() { throw TypeError("iteration over a 0-d array"); }
void raise_list_index() { throw IndexError("list index out of range"); }

bool float_fits_int64(double d) noexcept {
    // -2^63 is exact; 2^63 is the first value past the range.
    return d >= -9223372036854775808.0 && d < 9223372036854775808.0;
}

std::int64_t float_to_int(double d) {
    if (std::isnan(d)) throw ValueError("cannot convert float NaN to integer");
    if (std::isinf(d)) throw OverflowError("cannot convert float infinity to integer");
    // Must precede the cast, which is undefined for values outside int64.
    if (!float_fits_int64(d)) raise_int_overflow();
    return static_cast<std::int64_t>(d);
}

void check_size(std::uint64_t count, const char* what) {
    note_building(count, what);
    const std::uint64_t limit = settings::max_elements();
    // A count equal to the limit still passes.
    if (count > limit) {
        throw MemoryError("Unable to allocate " + std::to_string(count) + " elements for " + what +
                          ": over the limit of " + std::to_string(limit) +
                          " (ENGINES_EXPRESSION_MAX_ELEMENTS)");
    }
}

SliceRange slice_range(std::optional<std::int64_t> start, std::optional<std::int64_t> stop,
                       std::int64_t step, std::int64_t n) {
    // Negating the smallest int64 would overflow in `-step` below.
    step = std::max(step, -std::numeric_limits<std::int64_t>::max());
    auto bound = [&](std::optional<std::int64_t> v, std::int64_t open) {
        if (!v) return open;
        std::int64_t x = *v;
        if (x < 0) {
            x += n;
            // Walking backward, -1 means just before element 0.
            if (x < 0) x = step < 0 ? -1 : 0;
        } else if (x >= n) {
            x = step < 0 ? n - 1 : n;
        }
        return x;
    };
    // Open bounds skip the from-the-end rule: with n = 3 and step -1, an omitted stop stays -1
    // (count 3), while an explicit -1 becomes 2 (count 0).
    std::int64_t a = bound(start, step < 0 ? n - 1 : 0), b = bound(stop, step < 0 ? -1 : n);
    std::int64_t count = 0;
    // Division rounded up: bounds 0 and 5 with step 2 give 4 / 2 + 1 = 3 positions.
    if (step > 0 && a < b) count = (b - a - 1) / step + 1;
    if (step < 0 && b < a) count = (a - b - 1) / -step + 1;
    return {a, step, count};
}

}  // namespace expression
