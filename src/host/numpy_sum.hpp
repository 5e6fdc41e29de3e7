// NumPy's float64 add reduction, so sums, means and variances agree with NumPy to the bit:
// the values go in reduction buffers of 8192 elements, each summed pairwise and added in turn
// to the identity 0.0. `at(i)` gives the i-th value as a double (a cast or a cleaning of the
// stored element), so one routine serves every element type and every view of the data.
/// Example:
///   const double* p = xs.data();
///   numpy_sum::float_sum([p](std::int64_t i) { return p[i]; }, n);
#pragma once

#include <algorithm>
#include <cstdint>

#include "value/vector_level.hpp"

namespace expression::numpy_sum {

/// Elements per reduction buffer: a sum of consecutive blocks of this size, each summed by
/// `block_sum`, added in turn to 0.0, is `float_sum` of them all.
constexpr std::int64_t kBuffer = 8192;

// NumPy's pairwise summation of `at(lo)` ... `at(lo + n - 1)`: fewer than 8 values in order;
// up to 128 with eight accumulators combined as a tree, the rest added in order; beyond that
// two halves, the first a multiple of 8 long. NumPy's float64 add.reduce of `at(0)` ...
// `at(n - 1)` adds the sums of its 8192-element buffers in turn to 0.0. Compiled for each
// vector width (the eight accumulators fill two AVX2 or one AVX-512 register; the additions
// and their order are the same).
#define EXPRESSION_NUMPY_SUM(ATTRIBUTE, SUFFIX)                                              \
    template <class At>                                                                      \
    ATTRIBUTE double pairwise_sum##SUFFIX(const At& at, std::int64_t lo, std::int64_t n) {   \
        if (n < 8) {                                                                         \
            double res = 0.0;                                                                \
            for (std::int64_t i = 0; i < n; ++i) res += at(lo + i);                          \
            return res;                                                                      \
        }                                                                                    \
        if (n <= 128) {                                                                      \
            double r[8];                                                                     \
            for (int k = 0; k < 8; ++k) r[k] = at(lo + k);                                   \
            std::int64_t i = 8;                                                              \
            for (; i < n - n % 8; i += 8)                                                    \
                for (int k = 0; k < 8; ++k) r[k] += at(lo + i + k);                          \
            double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));  \
            for (; i < n; ++i) res += at(lo + i);                                            \
            return res;                                                                      \
        }                                                                                    \
        std::int64_t n2 = n / 2;                                                             \
        n2 -= n2 % 8;                                                                        \
        return pairwise_sum##SUFFIX(at, lo, n2) + pairwise_sum##SUFFIX(at, lo + n2, n - n2); \
    }                                                                                        \
    template <class At>                                                                      \
    ATTRIBUTE double buffered_sum##SUFFIX(const At& at, std::int64_t n) {                    \
        double total = 0.0;                                                                  \
        for (std::int64_t lo = 0; lo < n; lo += kBuffer)                                     \
            total += pairwise_sum##SUFFIX(at, lo, std::min(kBuffer, n - lo));                \
        return total;                                                                        \
    }

EXPRESSION_NUMPY_SUM(, _base)
#if EXPRESSION_VECTOR_CLONES
EXPRESSION_NUMPY_SUM(EXPRESSION_TARGET_AVX2, _avx2)
EXPRESSION_NUMPY_SUM(EXPRESSION_TARGET_AVX512, _avx512)
#endif
#undef EXPRESSION_NUMPY_SUM

/// NumPy's pairwise sum of one reduction buffer, `at(0)` ... `at(n - 1)` (n at most `kBuffer`).
template <class At>
double block_sum(const At& at, std::int64_t n) {
    EXPRESSION_DISPATCH(pairwise_sum, at, 0, n);
}

/// NumPy's float64 add.reduce of the n values `at(0)` ... `at(n - 1)`.
template <class At>
double float_sum(const At& at, std::int64_t n) {
    EXPRESSION_DISPATCH(buffered_sum, at, n);
}

}  // namespace expression::numpy_sum
