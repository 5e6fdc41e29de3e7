// Code points checked for a UTF-8 form (see utf8_points.hpp).
#include "host/utf8_points.hpp"

#include "value/vector_level.hpp"

namespace expression::utf8 {

namespace {

// Shifts and signed comparisons, which the vector instructions of every x86-64 have: a
// surrogate is 0x1B above bit 11, a unit beyond U+10FFFF above 0x10 past bit 16.
#define EXPRESSION_SCALAR_SCAN(ATTRIBUTE, SUFFIX)                                                \
    ATTRIBUTE bool scan##SUFFIX(const std::uint32_t* units, std::size_t n) noexcept {            \
        std::int32_t bad = 0;                                                                    \
        for (std::size_t k = 0; k < n; ++k) {                                                    \
            const std::uint32_t c = units[k];                                                    \
            bad |= std::int32_t(std::int32_t(c >> 16) > 0x10) | std::int32_t((c >> 11) == 0x1B); \
        }                                                                                        \
        return bad == 0;                                                                         \
    }

EXPRESSION_DEFINE_CLONES(EXPRESSION_SCALAR_SCAN)
#undef EXPRESSION_SCALAR_SCAN

}  // namespace

bool are_scalar_values(const std::uint32_t* units, std::size_t n) noexcept {
    EXPRESSION_DISPATCH(scan, units, n);
}

}  // namespace expression::utf8
