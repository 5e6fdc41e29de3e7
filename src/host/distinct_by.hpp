// De-duplication over positions: the one hash table behind every search for distinct values
// (np_unique, the groups of group_by, a column whose repeated values are worked once). The
// caller says how position i hashes and when two positions hold the same value; the table
// mixes each hash under the process's key (hashing.hpp), so no chosen values crowd one
// probe chain, and the work stays linear in the input.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <type_traits>

#include "host/algorithms.hpp"
#include "value/hashing.hpp"

namespace expression::algorithms {

namespace detail {

// Positions hashed and looked up in blocks of this many at most, so that a search told to stop
// after a block has read and hashed no further. The first blocks are shorter (64, 64, 128, 256,
// 512 positions), so that a search asked whether to go on is asked early on a short input too.
// A search that is never stopped hashes longer blocks from the start.
constexpr std::int64_t kDedupeBlock = 1 << 10;
constexpr std::int64_t kFirstDedupeBlock = 64;
constexpr std::int64_t kWholeDedupeBlock = 1 << 13;

// Open addressing with linear probing over the distinct values found so far, in order of
// their first positions. A slot keeps the high half of its value's hash beside the value's
// index, bits the slot's place does not give, so probes mostly skip the equality test (and a
// value hashed by its position, as one that equals nothing is, is all but never compared);
// each block's hashes are computed in one pass first, so the slot of a later position can be
// fetched into cache while earlier ones are probed. False, part way, once `keep` says so
// after a block.
template <class Index, bool kStops, class Hash, class Same, class Keep>
bool dedupe(std::int64_t n, Hash& hash, Same& same, Keep& keep, Distinct& d, bool with_groups) {
    struct Slot {
        std::uint32_t tag;
        Index index;  // negative: empty
    };
    static_assert(std::is_trivial_v<Slot>);
    constexpr std::int64_t kAhead = 64;
    constexpr std::int64_t kBlock = kStops ? kDedupeBlock : kWholeDedupeBlock;
    Storage<std::uint64_t> hashes(static_cast<std::size_t>(std::min(n, kBlock)));
    // Every byte set marks a slot empty, so a table is cleared as fast as memory is written.
    const auto empty_table = [](std::size_t size) {
        Storage<Slot> t(size);
        std::memset(t.data(), 0xff, size * sizeof(Slot));
        return t;
    };
    Storage<Slot> slots = empty_table(256);
    Slot* table = slots.data();
    std::uint64_t mask = slots.size() - 1;
    // The positions and hashes of the values found are written in place: `d.first` and
    // `found_hashes` hold as many as the table takes before it grows (half its slots and
    // one), `d.first` cut to `count` where it is read.
    Storage<std::uint64_t> found_hashes;
    std::int64_t* first = nullptr;
    std::uint64_t* found = nullptr;
    const auto make_room = [&] {
        const auto room =
            std::size_t(std::min<std::int64_t>(n, std::int64_t(slots.size() / 2 + 1)));
        d.first.resize(room);
        found_hashes.resize(room);
        first = d.first.data();
        found = found_hashes.data();
    };
    make_room();
    std::size_t count = 0;
    for (std::int64_t from = 0, to = 0; from < n; from = to) {
        to = std::min(n, from + (kStops ? std::clamp(from, kFirstDedupeBlock, kBlock) : kBlock));
        // Grown as the search goes, so that one stopped early writes no further.
        if (with_groups) d.group.resize(std::size_t(to));
        std::int64_t* const group = with_groups ? d.group.data() : nullptr;
        for (std::int64_t i = from; i < to; ++i) hashes[std::size_t(i - from)] = mix_hash(hash(i));
        for (std::int64_t i = from; i < to; ++i) {
            if (i + kAhead < to)
                __builtin_prefetch(table + (hashes[std::size_t(i - from + kAhead)] & mask));
            const std::uint64_t h = hashes[std::size_t(i - from)];
            const auto tag = std::uint32_t(h >> 32);
            std::uint64_t s = h & mask;
            std::int64_t at = -1;
            for (; table[s].index >= 0; s = (s + 1) & mask) {
                if (table[s].tag == tag && same(first[table[s].index], i)) {
                    at = table[s].index;
                    break;
                }
            }
            if (at < 0) {
                at = std::int64_t(count);
                first[count] = i;
                found[count++] = h;
                table[s] = {tag, Index(at)};
                if (2 * count > slots.size()) {
                    // Grown by the rate of new values so far (2 to 8 times), then refilled in
                    // order of first position.
                    const double expected = double(count) * double(n) / double(i + 1);
                    std::size_t size = slots.size() * 2;
                    while (size < slots.size() * 8 && double(size) < 2 * expected) size *= 2;
                    slots = empty_table(size);
                    table = slots.data();
                    mask = size - 1;
                    for (std::size_t c = 0; c < count; ++c) {
                        if (c + kAhead < count)
                            __builtin_prefetch(table + (found[c + kAhead] & mask));
                        std::uint64_t t = found[c] & mask;
                        while (table[t].index >= 0) t = (t + 1) & mask;
                        table[t] = {std::uint32_t(found[c] >> 32), Index(c)};
                    }
                    make_room();
                }
            }
            if (with_groups) group[i] = at;
        }
        if constexpr (kStops) {
            if (to < n) {
                d.first.resize(count);
                if (!keep(to, d)) return false;
                make_room();
            }
        }
    }
    d.first.resize(count);
    return true;
}

template <bool kStops, class Hash, class Same, class Keep>
Distinct distinct_of(std::int64_t n, bool with_groups, Hash& hash, Same& same, Keep& keep) {
    Distinct d;
    // Room for every position, its pages touched only as the search reaches them.
    if (with_groups) d.group.reserve(std::size_t(n));
    if (n < (std::int64_t(1) << 31))
        dedupe<std::int32_t, kStops>(n, hash, same, keep, d, with_groups);
    else
        dedupe<std::int64_t, kStops>(n, hash, same, keep, d, with_groups);
    return d;
}

}  // namespace detail

/// The distinct values among positions 0..n-1: `hash(i)` is a 64-bit hash of position i's
/// value, asked in order of i, `same(x, y)` whether positions x (a first occurrence) and y hold
/// the same value. After each block of positions but the last (64, 128, 256, 512, 1024, then
/// every 1024 more), `keep(done, d)` (with `d` as found among the first `done`) may stop the
/// search: no later position is hashed then, and what was found among the first `done` is
/// given (with groups, `group.size()` is `done`). The hashes, the slots and the positions come
/// from the array allocator, as a column's own storage does: a column's de-duplication faults in
/// few fresh pages, and none when repeated.
template <class Hash, class Same, class Keep>
Distinct distinct_while(std::int64_t n, bool with_groups, Hash&& hash, Same&& same, Keep&& keep) {
    return detail::distinct_of<true>(n, with_groups, hash, same, keep);
}

/// The same to the end, in longer blocks.
template <class Hash, class Same>
Distinct distinct_by(std::int64_t n, bool with_groups, Hash&& hash, Same&& same) {
    const auto keep = [](std::int64_t, const Distinct&) { return true; };
    return detail::distinct_of<false>(n, with_groups, hash, same, keep);
}

}  // namespace expression::algorithms
