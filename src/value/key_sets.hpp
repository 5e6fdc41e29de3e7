// Flat sets for membership in columns without boxing an element. Raw 64-bit keys (numbers,
// dates): a bit per value when the integers span a range dense enough (NumPy's table kind of
// `isin`), else open addressing with linear probing over the keys themselves, hashed through
// the shared mixer, keyed per process (so keys in an arithmetic pattern spread, and no keys
// can be chosen to share a probe chain). Texts: open addressing over views and their keyed
// hashes (`text_hash`, or a host's own keyed hash kept in its str, so chosen texts cannot
// crowd one probe chain).
// Storage comes from the array allocator, whose cached blocks spare repeated calls fresh page
// faults.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <string_view>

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

/// A set of texts held by view (the texts outlive the set: a column's own storage, a caller's
/// text), open addressing at a load of at most a half over slots that keep each text's hash, so
/// a probe reads a text only when the hashes are equal. The table grows with the distinct texts
/// (a column of a few categories stays in cache, whatever its length). Hashes are computed a
/// few texts ahead of their use, and their slots fetched into cache meanwhile.
class TextKeySet {
public:
    TextKeySet() : slots_(kFirstSize, Slot{}), mask_(kFirstSize - 1) {}
    /// The set of `n` texts `key(i)` (views) for i in [0, n).
    template <class Key>
    TextKeySet(std::int64_t n, Key&& key) : TextKeySet(n, key, own_hash) {}
    /// The same with the hash of `key(i)` given by `hash(i, key(i))` (a host's own hash of
    /// each text, kept with it) in place of `text_hash`: such a set is probed only through the
    /// `answer` that takes the same hash.
    template <class Key, class Hash>
    TextKeySet(std::int64_t n, Key&& key, Hash&& hash) : TextKeySet() {
        each_hashed(n, key, hash, [&](std::int64_t i, std::string_view t, std::uint64_t h) {
            // The texts still to come are expected to be new at the rate seen so far.
            insert(t, h, double(count_ + 1) * double(n) / double(i + 1));
        });
    }
    void insert(std::string_view t) { insert(t, text_hash(t), double(count_ + 1)); }
    bool contains(std::string_view t) const noexcept {
        return slots_[find(t, text_hash(t))].text.data() != nullptr;
    }
    /// Writes whether it holds `key(i)`, inverted by `negate`, to out[i] for i in [0, n).
    template <class Key>
    void answer(std::int64_t n, Key&& key, std::uint8_t* out, bool negate) const {
        answer(n, key, own_hash, out, negate);
    }
    /// The same with the hash of `key(i)` given by `hash(i, key(i))`, as the set was made.
    template <class Key, class Hash>
    void answer(std::int64_t n, Key&& key, Hash&& hash, std::uint8_t* out, bool negate) const {
        each_hashed(n, key, hash, [&](std::int64_t i, std::string_view t, std::uint64_t h) {
            out[i] = (slots_[find(t, h)].text.data() != nullptr) != negate;
        });
    }

private:
    struct Slot {
        std::string_view text;  // a null data pointer marks an empty slot
        std::uint64_t hash = 0;
    };
    static constexpr std::size_t kFirstSize = 16;
    static std::uint64_t own_hash(std::int64_t, std::string_view t) noexcept {
        return text_hash(t);
    }

    // The slot holding `t` (hash `h`), or the empty slot where it would go.
    std::size_t find(std::string_view t, std::uint64_t h) const noexcept {
        std::size_t s = h & mask_;
        while (slots_[s].text.data() != nullptr && !(slots_[s].hash == h && slots_[s].text == t))
            s = (s + 1) & mask_;
        return s;
    }

    // Adds `t` (hash `h`) when new. Past half full the table grows 2 to 8 times, toward
    // room for `expected` texts, so a long column is not moved at every doubling.
    void insert(std::string_view t, std::uint64_t h, double expected) {
        const std::size_t s = find(t, h);
        if (slots_[s].text.data() != nullptr) return;
        slots_[s] = Slot{t.data() ? t : std::string_view(""), h};
        if (2 * ++count_ <= slots_.size()) return;
        std::size_t size = slots_.size() * 2;
        while (size < slots_.size() * 8 && double(size) < 2 * expected) size *= 2;
        Storage<Slot> grown(size, Slot{});
        const std::size_t mask = size - 1;
        for (const Slot& x : slots_) {
            if (x.text.data() == nullptr) continue;
            std::size_t at = x.hash & mask;
            while (grown[at].text.data() != nullptr) at = (at + 1) & mask;
            grown[at] = x;
        }
        slots_ = std::move(grown);
        mask_ = mask;
    }

    // Calls `visit(i, key(i), hash(i, key(i)))` for i in order, each text and its hash taken
    // kAhead texts before its visit so that its slot is in cache by then (`key` and `hash` are
    // called once each).
    template <class Key, class Hash, class Visit>
    void each_hashed(std::int64_t n, Key& key, Hash& hash, Visit&& visit) const {
        constexpr std::int64_t kAhead = 16;
        std::string_view texts[kAhead];
        std::uint64_t hashes[kAhead];
        const auto start = [&](std::int64_t i) {
            const std::string_view t = key(i);
            const std::uint64_t h = hash(i, t);
            texts[i % kAhead] = t;
            hashes[i % kAhead] = h;
            __builtin_prefetch(&slots_[h & mask_]);
        };
        for (std::int64_t i = 0; i < std::min(n, kAhead); ++i) start(i);
        for (std::int64_t i = 0; i < n; ++i) {
            const std::string_view t = texts[i % kAhead];
            const std::uint64_t h = hashes[i % kAhead];
            if (i + kAhead < n) start(i + kAhead);
            visit(i, t, h);
        }
    }

    Storage<Slot> slots_;
    std::size_t mask_;
    std::size_t count_ = 0;
};

}  // namespace expression
