// Boolean bytes read as NumPy reads them (see bool_bytes.hpp).
#include "value/bool_bytes.hpp"

#include "value/vector_level.hpp"

namespace expression {

namespace {

// Bytes OR-ed together without a branch per byte, four quarters of a block at a time so that
// the vectorised loop keeps four accumulators going (one alone waits on each OR); a byte above
// 1 sets a bit the bytes 0 and 1 never set. Every caller boolean array is scanned once as it
// comes in, so the scan runs near the speed of reading memory (compiled for each vector
// width, see vector_level.hpp).
#define EXPRESSION_BYTE_SCAN(ATTRIBUTE, SUFFIX)                                  \
    ATTRIBUTE bool scan##SUFFIX(const std::uint8_t* p, std::size_t n) noexcept { \
        constexpr std::size_t kQuarter = 1024;                                   \
        std::size_t at = 0;                                                      \
        for (; at + 4 * kQuarter <= n; at += 4 * kQuarter) {                     \
            const std::uint8_t* q = p + at;                                      \
            std::uint8_t a = 0, b = 0, c = 0, d = 0;                             \
            for (std::size_t i = 0; i < kQuarter; ++i) {                         \
                a |= q[i];                                                       \
                b |= q[i + kQuarter];                                            \
                c |= q[i + 2 * kQuarter];                                        \
                d |= q[i + 3 * kQuarter];                                        \
            }                                                                    \
            if (std::uint8_t(a | b | c | d) > 1) return true;                    \
        }                                                                        \
        std::uint8_t bits = 0;                                                   \
        for (; at < n; ++at) bits |= p[at];                                      \
        return bits > 1;                                                         \
    }

EXPRESSION_DEFINE_CLONES(EXPRESSION_BYTE_SCAN)
#undef EXPRESSION_BYTE_SCAN

}  // namespace

bool has_byte_above_one(const std::uint8_t* p, std::size_t n) noexcept {
    EXPRESSION_DISPATCH(scan, p, n);
}

void normalise_bools(const std::uint8_t* from, std::uint8_t* to, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) to[i] = from[i] != 0;
}

}  // namespace expression
