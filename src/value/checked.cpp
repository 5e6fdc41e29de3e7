// Checked integer conversions and the size-limit check.
#include "value/checked.hpp"

#include <cmath>
#include <string>

#include "expression/settings.hpp"
#include "value/memory.hpp"

namespace expression {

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
    if (!float_fits_int64(d)) raise_int_overflow();
    return static_cast<std::int64_t>(d);
}

void check_size(std::uint64_t count, const char* what) {
    note_building(count, what);
    const std::uint64_t limit = settings::max_elements();
    if (count > limit) {
        throw MemoryError("Unable to allocate " + std::to_string(count) + " elements for " + what +
                          ": over the limit of " + std::to_string(limit) +
                          " (ENGINES_EXPRESSION_MAX_ELEMENTS)");
    }
}

}  // namespace expression
