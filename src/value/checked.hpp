// Checked 64-bit integer arithmetic, the one size-limit check for everything an expression
// makes grow (arrays, texts, repeated work), and the raise helpers of Python's errors for
// reading values as sequences.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>

#include "expression/errors.hpp"

namespace expression {

[[noreturn]] void raise_int_overflow();
/// TypeError "iteration over a 0-d array": a 0-d array read as a sequence.
[[noreturn]] void raise_zero_d_iteration();
/// IndexError "list index out of range": a position past a host list (or a node's children).
[[noreturn]] void raise_list_index();

inline std::int64_t checked_add(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_add_overflow(a, b, &r)) raise_int_overflow();
    return r;
}
inline std::int64_t checked_sub(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_sub_overflow(a, b, &r)) raise_int_overflow();
    return r;
}
inline std::int64_t checked_mul(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_mul_overflow(a, b, &r)) raise_int_overflow();
    return r;
}
inline std::int64_t checked_neg(std::int64_t a) {
    if (a == std::numeric_limits<std::int64_t>::min()) raise_int_overflow();
    return -a;
}

/// Python `int(d)` for a float: ValueError for NaN ("cannot convert float NaN to integer"),
/// OverflowError for infinity and for values outside the int64 range.
std::int64_t float_to_int(double d);
/// True when `d` truncated toward zero fits in int64 (so the cast is defined).
bool float_fits_int64(double d) noexcept;

/// Saturating product of sizes (never overflows; saturates at UINT64_MAX).
inline std::uint64_t size_mul(std::uint64_t a, std::uint64_t b) noexcept {
    std::uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}
inline std::uint64_t size_add(std::uint64_t a, std::uint64_t b) noexcept {
    std::uint64_t r;
    return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

/// The positions a Python slice takes from a sequence of `n`: `start`, then `count` steps of
/// `step`.
struct SliceRange {
    std::int64_t start, step, count;
};
/// Python's `slice.indices` (step not 0): bounds counted from the end when negative, clamped.
/// Example: slice_range(std::nullopt, std::nullopt, -1, 3)   // {2, -1, 3}
SliceRange slice_range(std::optional<std::int64_t> start, std::optional<std::int64_t> stop,
                       std::int64_t step, std::int64_t n);

/// The size-limit check: raises MemoryError naming `count`, `what` and the limit
/// (setting ENGINES_EXPRESSION_MAX_ELEMENTS) when `count` is over it. Call before the work.
void check_size(std::uint64_t count, const char* what);

}  // namespace expression
