// Loops compiled three times, for every x86-64 processor and for those with AVX2 and with
// AVX-512, and the choice among them made once at run time. The wider vectors matter where a
// loop is bound by its arithmetic rather than by memory. GCC only: the clones rely on its target
// attributes and on -ffp-contract=off (no fused multiply-add, so every clone gives the same
// bits); other compilers build the plain loops alone.
//
/// Example (a loop `sum_base`, and its clones `sum_avx2` and `sum_avx512`, defined by a macro):
///   double sum(const double* p, std::int64_t n) { EXPRESSION_DISPATCH(sum, p, n); }
#pragma once

#include <algorithm>
#include <cstdlib>

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__AVX2__)
#define EXPRESSION_VECTOR_CLONES 1
#define EXPRESSION_TARGET_AVX2 __attribute__((target("avx2")))
#define EXPRESSION_TARGET_AVX512 \
    __attribute__((target("avx512f,avx512vl,avx512bw,avx512dq,prefer-vector-width=512")))

namespace expression::detail {

/// The widest vectors the processor (and the system) offers: 2 for AVX-512, 1 for AVX2, 0.
/// The environment variable EXPRESSION_VECTOR_LEVEL ("0", "1" or "2") lowers it, so the tests
/// run the plain loops and the AVX2 clones on a processor that offers AVX-512.
inline int vector_level() noexcept {
    static const int level = [] {
        __builtin_cpu_init();
        int offered = 0;
        if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
            __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq"))
            offered = 2;
        else if (__builtin_cpu_supports("avx2"))
            offered = 1;
        const char* cap = std::getenv("EXPRESSION_VECTOR_LEVEL");
        if (cap && cap[0] >= '0' && cap[0] <= '2' && cap[1] == '\0')
            offered = std::min(offered, cap[0] - '0');
        return offered;
    }();
    return level;
}

}  // namespace expression::detail

/// Returns `NAME_avx512(...)`, `NAME_avx2(...)` or `NAME_base(...)` by the processor.
#define EXPRESSION_DISPATCH(NAME, ...)              \
    switch (::expression::detail::vector_level()) { \
        case 2:                                     \
            return NAME##_avx512(__VA_ARGS__);      \
        case 1:                                     \
            return NAME##_avx2(__VA_ARGS__);        \
        default:                                    \
            return NAME##_base(__VA_ARGS__);        \
    }
#else
#define EXPRESSION_VECTOR_CLONES 0
#define EXPRESSION_DISPATCH(NAME, ...) return NAME##_base(__VA_ARGS__)
#endif

/// Defines a loop's clones from `DEFINE(ATTRIBUTE, SUFFIX)`, which defines `NAME##SUFFIX`
/// compiled with ATTRIBUTE: `_base`, and `_avx2` and `_avx512` where clones are built.
#if EXPRESSION_VECTOR_CLONES
#define EXPRESSION_DEFINE_CLONES(DEFINE)  \
    DEFINE(, _base)                       \
    DEFINE(EXPRESSION_TARGET_AVX2, _avx2) \
    DEFINE(EXPRESSION_TARGET_AVX512, _avx512)
#else
#define EXPRESSION_DEFINE_CLONES(DEFINE) DEFINE(, _base)
#endif
