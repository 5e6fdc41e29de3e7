// Code points checked for a UTF-8 form (see utf8_points.hpp).
#include "host/utf8_points.hpp"

#include <unicode/utf8.h>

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

// One pass counts the units past ASCII and gathers their bits: ASCII, the usual case, is one
// byte per unit; units below U+0800 (Latin, Greek, Cyrillic, Hebrew, Arabic ...) are written
// without a branch per unit, which accented letters at random places would mispredict; wider
// ones are first checked to be Unicode scalar values.
std::size_t points_size(const std::uint32_t* units, std::size_t n) noexcept {
    std::uint32_t bits = 0;
    std::size_t wide = 0;
    for (std::size_t k = 0; k < n; ++k) {
        bits |= units[k];
        wide += std::size_t(units[k] >= 0x80);
    }
    if (bits < 0x800) return n + wide;
    std::size_t bytes = n;
    std::uint32_t invalid = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const std::uint32_t c = units[k];
        bytes += std::size_t(c >= 0x80) + std::size_t(c >= 0x800) + std::size_t(c >= 0x10000);
        invalid |= std::uint32_t(c > 0x10FFFF) | std::uint32_t((c & 0xFFFFF800u) == 0xD800u);
    }
    return invalid ? SIZE_MAX : bytes;
}

void write_points(const std::uint32_t* units, std::size_t n, std::size_t bytes, char* d) noexcept {
    if (bytes == n) {  // ASCII: one narrowing pass
        for (std::size_t k = 0; k < n; ++k) d[k] = char(units[k]);
        return;
    }
    std::uint32_t bits = 0;
    for (std::size_t k = 0; k < n; ++k) bits |= units[k];
    if (bits < 0x800) {
        std::size_t at = 0;
        // Two bytes stored for every unit but the last: one that takes one byte has another
        // unit after it, whose byte overwrites the second.
        for (std::size_t k = 0; k + 1 < n; ++k) {
            const std::uint32_t c = units[k];
            const std::uint32_t two = (0x80 | (c & 0x3F)) << 8 | (0xC0 | (c >> 6));
            const std::uint32_t is_wide = std::uint32_t(c >= 0x80);
            const auto w = std::uint16_t(c ^ ((0u - is_wide) & (two ^ c)));
            std::memcpy(d + at, &w, 2);  // little-endian: the lead byte first
            at += 1 + is_wide;
        }
        const std::uint32_t c = units[n - 1];
        if (c < 0x80) {
            d[at] = char(c);
        } else {
            d[at] = char(0xC0 | (c >> 6));
            d[at + 1] = char(0x80 | (c & 0x3F));
        }
        return;
    }
    std::int32_t at = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const std::uint32_t c = units[k];
        if (c < 0x80)
            d[at++] = char(c);
        else
            U8_APPEND_UNSAFE(d, at, c);  // a scalar value: 2 to 4 bytes
    }
}

bool assign_points(std::string& out, const std::uint32_t* units, std::size_t n) {
    const std::size_t bytes = points_size(units, n);
    if (bytes == SIZE_MAX) return false;
    out.resize(bytes);
    write_points(units, n, bytes, out.data());
    return true;
}

}  // namespace expression::utf8
