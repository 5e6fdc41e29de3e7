// Boolean bytes read as NumPy reads them (see bool_bytes.hpp).
#include "value/bool_bytes.hpp"

#include <algorithm>

namespace expression {

bool has_byte_above_one(const std::uint8_t* p, std::size_t n) noexcept {
    // Blocks of bytes OR-ed together without a branch per byte (the loop vectorises); a byte
    // above 1 sets a bit the bytes 0 and 1 never set.
    constexpr std::size_t kBlock = 4096;
    for (std::size_t at = 0; at < n; at += kBlock) {
        const std::size_t end = std::min(n, at + kBlock);
        std::uint8_t bits = 0;
        for (std::size_t i = at; i < end; ++i) bits |= p[i];
        if (bits > 1) return true;
    }
    return false;
}

void normalise_bools(const std::uint8_t* from, std::uint8_t* to, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) to[i] = from[i] != 0;
}

}  // namespace expression
