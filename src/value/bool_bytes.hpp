// Boolean bytes as NumPy reads them: any nonzero byte is True. A caller's boolean array may
// hold bytes above 1 (`np.frombuffer(bytes([2]), bool)`, `.view(bool)` of other data); the
// engine computes with bytes of 0 and 1 only, so such blocks are found and read normalised
// (Buffer::normalise_bool_reads).
#pragma once

#include <cstddef>
#include <cstdint>

namespace expression {

/// Whether any of the `n` bytes at `p` is above 1 (one pass, stopping at the first block
/// that holds one).
bool has_byte_above_one(const std::uint8_t* p, std::size_t n) noexcept;

/// `to[i] = from[i] != 0` for `n` bytes (`to` may be `from`).
void normalise_bools(const std::uint8_t* from, std::uint8_t* to, std::size_t n) noexcept;

}  // namespace expression
