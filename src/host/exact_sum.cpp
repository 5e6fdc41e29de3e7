#include "host/exact_sum.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

namespace expression {

void ExactSum::carry() noexcept {
    additions_ = 0;
    std::int64_t c = 0;
    for (int k = low_; k <= high_ || c != 0; ++k) {
        const std::int64_t v = limbs_[k] + c;
        const bool small = v >= std::numeric_limits<std::int32_t>::min() &&
                           v <= std::numeric_limits<std::int32_t>::max();
        if ((k >= high_ && small) || k == kLimbs - 1) {
            limbs_[k] = v;
            high_ = k;
            return;
        }
        c = v >> kDigitBits;  // rounds toward minus infinity, so the digit left is not negative
        limbs_[k] = v - c * (std::int64_t(1) << kDigitBits);
    }
}

void ExactSum::clear() noexcept {
    if (low_ <= high_) std::memset(limbs_ + low_, 0, sizeof(limbs_[0]) * (high_ - low_ + 1));
    low_ = kLimbs;
    high_ = -1;
    additions_ = 0;
}

double ExactSum::value() noexcept {
    carry();
    if (low_ > high_) return 0.0;
    // The digits of the magnitude: the limbs as they stand, or their negation when the signed
    // top limb says the sum is negative.
    const bool negative = limbs_[high_] < 0;
    std::uint32_t digits[kLimbs];
    std::int64_t borrow = 0;
    for (int k = low_; k <= high_; ++k) {
        std::int64_t v = negative ? -limbs_[k] - borrow : limbs_[k];
        borrow = v < 0;
        if (borrow) v += std::int64_t(1) << kDigitBits;
        digits[k] = std::uint32_t(v);
    }
    int top = high_;
    while (top >= low_ && digits[top] == 0) --top;
    if (top < low_) return 0.0;
    const auto digit = [&](int k) -> unsigned __int128 { return k >= low_ ? digits[k] : 0; };
    // The top three digits, and whether any digit below them is set: enough to round to 53
    // bits, since the top digit alone is at least 2^64.
    const unsigned __int128 head = digit(top) << 64 | digit(top - 1) << 32 | digit(top - 2);
    bool sticky = false;
    for (int k = low_; k < top - 2; ++k) sticky |= digits[k] != 0;
    const int length = 128 - __builtin_clzll(std::uint64_t(head >> 64));
    const int shift = length - 53;
    std::uint64_t q = std::uint64_t(head >> shift);
    const unsigned __int128 rest = head & ((static_cast<unsigned __int128>(1) << shift) - 1);
    const unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
    if (rest > half || (rest == half && (sticky || (q & 1) != 0))) ++q;
    // Exact but for an overflow, which gives the infinity: a sum below 2^-1022 is a whole
    // number of 2^-1074 and so loses nothing above.
    const double magnitude = std::ldexp(double(q), shift + kDigitBits * (top - 2) - 1074);
    return negative ? -magnitude : magnitude;
}

}  // namespace expression
