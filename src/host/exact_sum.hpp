// The exact sum of finite doubles, rounded once: a fixed-point integer wide enough for every
// double (2^-1074 up to 2^1024, with 64 bits of carries above), kept as 32-bit digits in signed
// 64-bit limbs, so an addition touches three limbs and carries wait until the sum is read.
// Adding and taking away entries is exact, so a sliding window's sum never drifts, whatever
// magnitudes enter and leave; `value()` is the correctly rounded sum (ties to even), infinite
// past the largest double: math.fsum's answer wherever that does not overflow.
/// Example:
///   expression::ExactSum s;
///   s.add(1e308);  s.add(1.0);  s.add(-1e308);
///   s.value();  // 1.0
#pragma once

#include <cstdint>
#include <cstring>

namespace expression {

/// A finite double as a whole number of units 2^-1074: x = ±mantissa * 2^position units, the
/// mantissa below 2^53 (with its hidden bit for a normal number, 0 for a zero).
struct Binary {
    std::uint64_t mantissa;
    int position;
    bool negative;
};
inline Binary binary_of(double x) noexcept {
    std::uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    const int exponent = int(bits >> 52 & 0x7ff);
    std::uint64_t mantissa = bits & ((std::uint64_t(1) << 52) - 1);
    if (exponent == 0) return {mantissa, 0, bits >> 63 != 0};  // a subnormal or zero
    return {mantissa | std::uint64_t(1) << 52, exponent - 1, bits >> 63 != 0};
}

class ExactSum {
public:
    /// Adds `x`, which must be finite.
    void add(double x) noexcept { put(x, false); }
    /// Takes `x` (finite) away again.
    void subtract(double x) noexcept { put(x, true); }
    /// The sum correctly rounded to a double; +0.0 for an exact zero.
    double value() noexcept;
    /// Back to zero, at the cost of the limbs used since the last clear.
    void clear() noexcept;

private:
    static constexpr int kDigitBits = 32;
    static constexpr int kLimbs = 68;  // (2046 + 53 + 64) bits of 32 each, rounded up
    // Additions between carry passes: each adds below 2^32 to a limb, so a limb stays far
    // inside 64 bits.
    static constexpr std::int64_t kAdditionsBetweenCarries = std::int64_t(1) << 30;

    void put(double x, bool negate) noexcept {
        const Binary b = binary_of(x);
        if (b.mantissa == 0) return;  // a zero of either sign
        const bool negative = b.negative != negate;
        const int k = b.position / kDigitBits;
        const unsigned __int128 shifted = static_cast<unsigned __int128>(b.mantissa)
                                          << (b.position % kDigitBits);
        const std::int64_t digits[3] = {std::int64_t(shifted & 0xffffffffu),
                                        std::int64_t(shifted >> 32 & 0xffffffffu),
                                        std::int64_t(shifted >> 64)};
        for (int j = 0; j < 3; ++j) limbs_[k + j] += negative ? -digits[j] : digits[j];
        if (k < low_) low_ = k;
        if (k + 2 > high_) high_ = k + 2;
        if (++additions_ == kAdditionsBetweenCarries) carry();
    }
    // Passes the carries on: every limb below `high_` a digit in [0, 2^32), the top one signed
    // and small, the sum unchanged.
    void carry() noexcept;

    std::int64_t limbs_[kLimbs] = {};
    int low_ = kLimbs, high_ = -1;  // the limbs in use; none when low_ > high_
    std::int64_t additions_ = 0;
};

}  // namespace expression
