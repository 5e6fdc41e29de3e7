// Flat sets of raw 64-bit keys, for membership in numeric and date columns without boxing an
// element: a bit per value when the integers span a range dense enough (NumPy's table kind of
// `isin`), else open addressing with linear probing over the keys themselves, hashed through
// the shared mixer (so keys in an arithmetic pattern spread). Storage comes from the array
// allocator, whose cached blocks spare repeated calls fresh page faults.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "expression/value.hpp"
#include "value/hashing.hpp"

namespace expression {

/// Open addressing over 64-bit keys, room for a given number of them at a load of at most a
/// half. One key value marks an empty slot; whether it is itself a member is a flag.
class RawKeySet {
public:
    /// A set to be replaced before use.
    RawKeySet() = default;
    explicit RawKeySet(std::size_t expected) {
        std::size_t size = 16;
        while (size < 2 * expected) size *= 2;
        slots_.assign(size, kEmpty);
        mask_ = size - 1;
    }
    void insert(std::uint64_t k) {
        if (k == kEmpty) {
            holds_empty_ = true;
            return;
        }
        std::size_t s = mix_hash(k) & mask_;
        while (slots_[s] != kEmpty && slots_[s] != k) s = (s + 1) & mask_;
        slots_[s] = k;
    }
    bool contains(std::uint64_t k) const noexcept {
        if (k == kEmpty) return holds_empty_;
        for (std::size_t s = mix_hash(k) & mask_;; s = (s + 1) & mask_) {
            const std::uint64_t at = slots_[s];
            if (at == k) return true;
            if (at == kEmpty) return false;
        }
    }
    /// Fetches the slot of `k` into cache ahead of its `contains`.
    void prefetch(std::uint64_t k) const noexcept {
        __builtin_prefetch(&slots_[mix_hash(k) & mask_]);
    }

    /// A NaN's bits: never the key of a float (NaN is no member), rarely an integer's.
    static constexpr std::uint64_t kEmpty = 0x7ff8000000000001ULL;

private:
    Storage<std::uint64_t> slots_;
    std::size_t mask_ = 0;
    bool holds_empty_ = false;
};

/// A set of int64 keys: a bit per value over [min, max] when that range is at most 64 values
/// per key (its bits take no more memory than the keys), else a RawKeySet.
class IntegerKeySet {
public:
    /// The set of `n` keys `key(i)` for i in [0, n).
    template <class Key>
    IntegerKeySet(std::int64_t n, Key&& key) {
        if (n > 0 && dense(n, key)) {
            for (std::int64_t i = 0; i < n; ++i) {
                const std::uint64_t at = std::uint64_t(key(i)) - std::uint64_t(min_);
                bits_[at >> 6] |= std::uint64_t(1) << (at & 63);
            }
            return;
        }
        hashed_ = RawKeySet(std::size_t(n));
        for (std::int64_t i = 0; i < n; ++i) hashed_.insert(std::uint64_t(key(i)));
    }
    bool contains(std::int64_t k) const noexcept {
        if (!bits_.empty()) {
            const std::uint64_t at = std::uint64_t(k) - std::uint64_t(min_);
            return at <= range_ && (bits_[at >> 6] >> (at & 63) & 1);
        }
        return hashed_.contains(std::uint64_t(k));
    }
    void prefetch(std::int64_t k) const noexcept {
        if (bits_.empty()) hashed_.prefetch(std::uint64_t(k));
    }

private:
    // Finds the keys' range and, when it is dense, makes room for its bits.
    template <class Key>
    bool dense(std::int64_t n, Key& key) {
        std::int64_t lo = key(0), hi = lo;
        for (std::int64_t i = 1; i < n; ++i) {
            const std::int64_t k = key(i);
            lo = std::min(lo, k);
            hi = std::max(hi, k);
        }
        range_ = std::uint64_t(hi) - std::uint64_t(lo);  // no overflow in unsigned arithmetic
        if (range_ / 64 >= std::uint64_t(n)) return false;
        min_ = lo;
        bits_.assign(std::size_t(range_ / 64 + 1), 0);
        return true;
    }

    std::int64_t min_ = 0;
    std::uint64_t range_ = 0;  // max - min
    Storage<std::uint64_t> bits_;
    RawKeySet hashed_;
};

/// A set of doubles under `==`: NaN is never a member, -0.0 and 0.0 are one key.
class FloatKeySet {
public:
    template <class Key>
    FloatKeySet(std::int64_t n, Key&& key) : keys_(std::size_t(n)) {
        for (std::int64_t i = 0; i < n; ++i) {
            const double d = key(i);
            if (!std::isnan(d)) keys_.insert(bits(d));
        }
    }
    bool contains(double d) const noexcept { return !std::isnan(d) && keys_.contains(bits(d)); }
    void prefetch(double d) const noexcept { keys_.prefetch(bits(d)); }

private:
    static std::uint64_t bits(double d) noexcept { return std::bit_cast<std::uint64_t>(d + 0.0); }
    RawKeySet keys_;
};

}  // namespace expression
