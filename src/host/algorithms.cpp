// Ordering and de-duplication of arrays. Numbers sort as order-preserving 64-bit keys by an
// LSD radix sort (linear; -0.0 is keyed as 0.0 and the signs of the zeros are put back in
// input order afterwards, since equal elements keep their order); texts by the same radix
// sort on their first bytes, ties by the whole text; objects by a stable merge sort over
// positions. The first few elements of a sort are picked in one pass against the worst kept
// so far, and only they are sorted. De-duplication is one open-addressing hash table over
// positions, so nothing is ever ordered and the work is linear in the input.
#include "host/algorithms.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>

#include "expression/errors.hpp"
#include "host/distinct_by.hpp"
#include "host/utf8_points.hpp"
#include "value/fixed_texts.hpp"
#include "value/hashing.hpp"
#include "value/text_form.hpp"

namespace expression::algorithms {

namespace {

constexpr std::uint64_t kSignBit = std::uint64_t(1) << 63;

// ---- ordering ----------------------------------------------------------------------------

bool is_descending(std::string_view order) {
    if (order == "asc") return false;
    if (order == "desc") return true;
    throw ValueError("order must be 'asc' or 'desc', not " + text_repr(order));
}

bool is_missing_first(std::string_view na_position) {
    if (na_position == "last") return false;
    if (na_position == "first") return true;
    throw ValueError("na_position must be 'first' or 'last', not " + text_repr(na_position));
}

// Stable LSD radix sort of the `n` items at `items` by a 64-bit key (`key(item)`), one byte
// per pass, through `spare` (room for `n` items); a pass in which every key has the same byte
// would move nothing and is skipped. Gives where the sorted items are: `items` or `spare`.
template <class Item, class Key>
Item* radix_passes(Item* items, Item* spare, std::size_t n, Key key) {
    std::array<std::array<std::size_t, 256>, 8> counts{};
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t k = key(items[i]);
        for (int b = 0; b < 8; ++b) ++counts[b][(k >> (8 * b)) & 0xFF];
    }
    for (int b = 0; b < 8; ++b) {
        auto& c = counts[b];
        if (c[(key(items[0]) >> (8 * b)) & 0xFF] == n) continue;
        std::size_t start = 0;
        for (auto& x : c) start += std::exchange(x, start);
        for (std::size_t i = 0; i < n; ++i)
            spare[c[(key(items[i]) >> (8 * b)) & 0xFF]++] = items[i];
        std::swap(items, spare);
    }
    return items;
}

// The same over a vector (`Items`: its spare copy has the same type, array storage for long
// columns, so no pass faults memory in); a short one is merge sorted.
template <class Items, class Key>
void radix_sort(Items& items, Key key) {
    using Item = typename Items::value_type;
    const std::size_t n = items.size();
    if (n < 256) {
        std::stable_sort(items.begin(), items.end(),
                         [&](const Item& x, const Item& y) { return key(x) < key(y); });
        return;
    }
    Items spare(n);
    if (radix_passes(items.data(), spare.data(), n, key) != items.data()) items.swap(spare);
}

// Order-preserving keys: integers with the sign bit flipped, floats by their bits (negative
// ones inverted); a descending sort inverts every key.
struct IntKey {
    static std::uint64_t encode(std::int64_t v) { return std::uint64_t(v) ^ kSignBit; }
    static std::int64_t decode(std::uint64_t k) { return std::int64_t(k ^ kSignBit); }
};
struct FloatKey {
    static std::uint64_t encode(double v) {
        const auto bits = std::bit_cast<std::uint64_t>(v == 0.0 ? 0.0 : v);
        return (bits & kSignBit) ? ~bits : bits | kSignBit;
    }
    static double decode(std::uint64_t k) {
        return std::bit_cast<double>((k & kSignBit) ? k ^ kSignBit : ~k);
    }
};

// The present numbers of `values`, sorted, written to `out`. The keys live in array storage,
// which is not cleared first and comes back from the allocator's cache on the next sort.
template <class Key, class T>
void sort_numbers(std::span<const T> values, bool descending, T* out) {
    Storage<std::uint64_t> keys(values.size());
    const std::uint64_t flip = descending ? ~std::uint64_t(0) : 0;
    for (std::size_t i = 0; i < values.size(); ++i) keys[i] = Key::encode(values[i]) ^ flip;
    radix_sort(keys, [](std::uint64_t k) { return k; });
    for (std::size_t i = 0; i < keys.size(); ++i) out[i] = Key::decode(keys[i] ^ flip);
    if constexpr (std::is_same_v<T, double>) {
        // The zeros, all keyed as 0.0, take back their signs in input order.
        std::vector<bool> negative;
        for (double v : values)
            if (v == 0.0) negative.push_back(std::signbit(v));
        if (negative.empty()) return;
        std::size_t z = 0;
        for (std::size_t i = 0; i < keys.size() && z < negative.size(); ++i)
            if (out[i] == 0.0) out[i] = negative[z++] ? -0.0 : 0.0;
    }
}

// The first bytes of a text as an order-preserving key: seven bytes and the length when every
// text is that short (then equal keys are equal texts), else eight bytes.
std::uint64_t text_key(std::string_view s, bool with_length) {
    const std::size_t bytes = with_length ? 7 : 8;
    std::uint64_t k = 0;
    for (std::size_t j = 0; j < bytes; ++j) k = k << 8 | (j < s.size() ? std::uint8_t(s[j]) : 0);
    return with_length ? k << 8 | s.size() : k;
}

// The texts of `src`, stably sorted into `dst`: by radix on their first bytes, then each run
// of texts that share them by the whole text. Short texts are written back from their keys,
// which hold them whole, so only long ones are read again at their input positions.
void sort_texts(const TextView* src, std::int64_t n, bool descending, TextView* dst) {
    struct Entry {
        std::uint64_t key;
        std::int64_t index;
    };
    std::size_t longest = 0;
    for (std::int64_t i = 0; i < n; ++i) longest = std::max(longest, src[i].size());
    const bool with_length = longest <= 7;
    const std::uint64_t flip = descending ? ~std::uint64_t(0) : 0;
    // In array storage, as is the radix sort's spare copy: a long column's entries come back
    // from the allocator's cache on the next sort rather than as fresh pages.
    Storage<Entry> entries(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i)
        entries[std::size_t(i)] = {text_key(src[i], with_length) ^ flip, i};
    radix_sort(entries, [](const Entry& e) { return e.key; });
    if (with_length) {
        for (std::int64_t i = 0; i < n; ++i) {
            const std::uint64_t k = entries[std::size_t(i)].key ^ flip;
            const std::size_t length = k & 0xFF;
            char t[8];  // at most 7 used; the eighth keeps the compiler's bounds check quiet
            for (std::size_t j = 0; j < length; ++j) t[j] = char((k >> (8 * (7 - j))) & 0xFF);
            dst[i] = TextView::pointing({t, length});
        }
        return;
    }
    for (std::size_t a = 0, b = 0; a < entries.size(); a = b) {
        for (b = a + 1; b < entries.size() && entries[b].key == entries[a].key;) ++b;
        if (b - a > 1)
            std::stable_sort(
                entries.begin() + std::ptrdiff_t(a), entries.begin() + std::ptrdiff_t(b),
                [&](const Entry& x, const Entry& y) {
                    return descending ? src[y.index] < src[x.index] : src[x.index] < src[y.index];
                });
    }
    for (std::int64_t i = 0; i < n; ++i) dst[i] = src[entries[std::size_t(i)].index];
}

// ---- the first few of a sort ----------------------------------------------------------------

// The positions of the first `count` (0 <= count < n) of `n` elements in a stable sort by
// `key` (key(i) an ordered value for position i), in that order. One pass keeps only the
// positions whose keys beat the count-th best seen so far, which few do once it has settled,
// and cuts them back to `count` whenever `count` more, and at least a thousand, have come in
// (so a column in which every element beats the last still costs little per element):
// O(n + count log count). Positions are read in input order, so one whose key merely equals
// that bound comes after every kept one of that key and is passed over.
template <class Key>
Storage<std::int64_t> first_positions(std::int64_t n, std::int64_t count, Key key) {
    using K = std::remove_cvref_t<decltype(key(0))>;
    const auto before = [&key](std::int64_t i, std::int64_t j) {
        const K a = key(i), b = key(j);
        return a < b || (!(b < a) && i < j);
    };
    Storage<std::int64_t> kept;
    if (count == 0) return kept;
    const auto k = std::size_t(count);
    const std::size_t room = k + std::max<std::size_t>(k, 1024);
    kept.reserve(room);
    for (std::int64_t i = 0; i < count; ++i) kept.push_back(i);
    K bound = key(*std::max_element(kept.begin(), kept.end(), before));
    for (std::int64_t i = count; i < n; ++i) {
        if (!(key(i) < bound)) [[likely]]
            continue;
        kept.push_back(i);
        if (kept.size() == room) {
            std::nth_element(kept.begin(), kept.begin() + std::ptrdiff_t(k - 1), kept.end(),
                             before);
            kept.resize(k);
            bound = key(kept[k - 1]);
        }
    }
    std::sort(kept.begin(), kept.end(), before);
    kept.resize(k);
    return kept;
}

// `key`'s order turned around, for a descending sort.
template <class K>
struct Reversed {
    K key;
    friend bool operator<(const Reversed& a, const Reversed& b) { return b.key < a.key; }
};

// The first positions by `key`, ascending or descending.
template <class Key>
Storage<std::int64_t> first_positions(std::int64_t n, std::int64_t count, bool descending,
                                      Key key) {
    using K = std::remove_cvref_t<decltype(key(0))>;
    if (descending)
        return first_positions(n, count, [&key](std::int64_t i) { return Reversed<K>{key(i)}; });
    return first_positions(n, count, key);
}

// A number's place in np_sort's order as an unsigned key (descending keys inverted by `flip`),
// NaN after every number in both directions.
template <class T>
std::uint64_t number_key(T v, std::uint64_t flip) {
    if constexpr (std::is_same_v<T, double>) {
        return std::isnan(v) ? ~std::uint64_t(0) : FloatKey::encode(v) ^ flip;
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        return IntKey::encode(v) ^ flip;
    } else {
        return std::uint64_t(v) ^ flip;  // a boolean's byte
    }
}

// A row of fixed-width texts, ordered by its code points (NUL padding orders a shorter text
// as the prefix it is).
struct Row {
    const std::uint32_t* units;
    std::size_t width;
    friend bool operator<(const Row& a, const Row& b) {
        for (std::size_t j = 0; j < a.width; ++j)
            if (a.units[j] != b.units[j]) return a.units[j] < b.units[j];
        return false;
    }
};

// ---- fixed-width rows -----------------------------------------------------------------------

// The rows of `t` in order, by code point: keyed as texts are (text_key) on the first bytes of
// their UTF-8 (NUL padding counts as zero bytes, as after a text's end, so a key orders rows
// as their texts order); a run of rows whose first bytes agree is ordered by the code points
// that follow, three to a key, run by run, so no two rows are ever compared whole. Rows of
// equal units are the same text, so the order of equal ones does not show and no sort needs
// to be stable.
class RowOrder {
public:
    struct Entry {
        std::uint64_t key;
        std::int64_t index;
    };

    RowOrder(const FixedTexts& t, bool descending)
        : t_(t), flip_(descending ? ~std::uint64_t(0) : 0) {}

    // Each row's entry into `entries`; the keys hold whole texts when every one is short.
    void key_rows(Entry* entries, std::int64_t n) {
        Storage<std::uint8_t> lengths(static_cast<std::size_t>(n));
        std::size_t longest = 0;
        for (std::int64_t i = 0; i < n; ++i) {
            std::size_t bytes = 0;
            entries[i] = {first_bytes(t_.units(i), bytes), i};
            lengths[std::size_t(i)] = std::uint8_t(bytes);
            longest = std::max(longest, bytes);
        }
        whole_ = longest <= 7;
        for (std::int64_t i = 0; i < n; ++i)
            entries[i].key =
                (whole_ ? entries[i].key | lengths[std::size_t(i)] : entries[i].key) ^ flip_;
    }

    // Orders the runs of equal keys among `n` entries sorted by key, by the code points after
    // those their keys hold: each run by its next three code points, then each run of equal
    // ones among them by the three after, to the end of the rows.
    void order_ties(Entry* entries, std::int64_t n) const {
        if (whole_) return;
        struct Tie {
            std::int64_t first, last;
            std::size_t point;  // the code points before it are equal across the run
        };
        std::vector<Tie> ties;  // still to order, of one run of the first keys at a time
        for_each_run(entries, 0, n, [&](std::int64_t a, std::int64_t b) {
            ties.push_back({a, b, points_keyed(t_.units(entries[a].index))});
            while (!ties.empty()) {
                const Tie tie = ties.back();
                ties.pop_back();
                if (tie.point >= t_.width) continue;  // equal rows
                bool alike = true;
                for (std::int64_t i = tie.first; i < tie.last; ++i) {
                    entries[i].key = next_points(t_.units(entries[i].index), tie.point) ^ flip_;
                    alike = alike && entries[i].key == entries[tie.first].key;
                }
                if (!alike)
                    std::sort(entries + tie.first, entries + tie.last,
                              [](const Entry& x, const Entry& y) { return x.key < y.key; });
                for_each_run(entries, tie.first, tie.last, [&](std::int64_t c, std::int64_t d) {
                    ties.push_back({c, d, tie.point + 3});
                });
            }
        });
    }

private:
    // f(a, b) for each run [a, b) of more than one entry of equal keys among [first, last).
    template <class F>
    static void for_each_run(const Entry* entries, std::int64_t first, std::int64_t last, F&& f) {
        for (std::int64_t a = first, b = first; a < last; a = b) {
            for (b = a + 1; b < last && entries[b].key == entries[a].key;) ++b;
            if (b - a > 1) f(a, b);
        }
    }

    // The first eight bytes of a row's UTF-8, big-endian; `bytes` the UTF-8 length of its text
    // (without its trailing NULs) when at most 7, else 8.
    std::uint64_t first_bytes(const std::uint32_t* u, std::size_t& bytes) const {
        const std::size_t points = FixedTexts::text_length(u, t_.width);
        const std::size_t head = std::min<std::size_t>(points, 8);
        std::uint32_t bits = 0;
        for (std::size_t j = 0; j < head; ++j) bits |= u[j];
        std::uint64_t k = 0;
        if (bits < 0x80) {  // ASCII: a byte a unit
            for (std::size_t j = 0; j < head; ++j) k |= std::uint64_t(u[j]) << (8 * (7 - j));
            bytes = std::min<std::size_t>(points, 8);
            return k;
        }
        std::size_t used = 0, p = 0;
        for (; p < points && used < 8; ++p) {
            char b[4];
            const std::size_t m = utf8::encode_point(u[p], b);
            for (std::size_t j = 0; j < m && used < 8; ++j, ++used)
                k |= std::uint64_t(std::uint8_t(b[j])) << (8 * (7 - used));
        }
        bytes = p < points || used == 8 ? 8 : used;
        return k;
    }

    // How many leading units of a row its first eight UTF-8 bytes hold whole (padding
    // included): rows of equal first bytes are equal up to there.
    std::size_t points_keyed(const std::uint32_t* u) const {
        std::size_t used = 0, p = 0;
        for (char b[4]; p < t_.width; ++p) {
            used += utf8::encode_point(u[p], b);
            if (used > 8) break;
        }
        return p;
    }

    // The units of a row from `p` on, three of 21 bits each (none past its width).
    std::uint64_t next_points(const std::uint32_t* u, std::size_t p) const {
        std::uint64_t k = 0;
        for (std::size_t j = p; j < p + 3; ++j) k = k << 21 | (j < t_.width ? u[j] : 0);
        return k;
    }

    const FixedTexts& t_;
    std::uint64_t flip_;
    bool whole_ = false;
};

// The kinds of objects Python orders against each other: numbers (bool, int, float), texts,
// dates with date-times (by instant), times of day. Anything else orders against nothing.
enum class OrderClass { Number, Text, Instant, Time, None };

OrderClass order_class(const Value& v) {
    switch (v.kind()) {
        case Kind::Bool:
        case Kind::Int:
        case Kind::Float:
            return OrderClass::Number;
        case Kind::Text:
            return OrderClass::Text;
        case Kind::Date:
        case Kind::DateTime:
            return OrderClass::Instant;
        case Kind::Time:
            return OrderClass::Time;
        default:
            return OrderClass::None;
    }
}

bool is_missing_object(const Value& v) {
    return v.is_null() || (v.is_float() && std::isnan(v.as_float()));
}

std::int64_t whole(const Value& v) { return v.is_int() ? v.as_int() : std::int64_t(v.as_bool()); }

// Python's comparison of an int with a float (not NaN), exact at any magnitude.
int compare_int_float(std::int64_t i, double d) {
    if (d >= 0x1p63) return -1;
    if (d < -0x1p63) return 1;
    const double fl = std::floor(d);
    const auto f = std::int64_t(fl);
    if (i != f) return i < f ? -1 : 1;
    return fl == d ? 0 : -1;
}

bool number_less(const Value& x, const Value& y) {
    if (x.is_float() && y.is_float()) return x.as_float() < y.as_float();
    if (!x.is_float() && !y.is_float()) return whole(x) < whole(y);
    if (x.is_float()) return compare_int_float(whole(y), x.as_float()) > 0;
    return compare_int_float(whole(x), y.as_float()) < 0;
}

std::int64_t instant(const Value& v) {
    return v.kind() == Kind::Date ? std::int64_t(v.as_date().days) * 86400000000LL
                                  : v.as_date_time().micros;
}

std::function<bool(const Value&, const Value&)> less_for(OrderClass c) {
    switch (c) {
        case OrderClass::Number:
            return number_less;
        case OrderClass::Text:
            return [](const Value& x, const Value& y) { return x.as_text() < y.as_text(); };
        case OrderClass::Instant:
            return [](const Value& x, const Value& y) { return instant(x) < instant(y); };
        default:
            return [](const Value& x, const Value& y) {
                return x.as_time().micros < y.as_time().micros;
            };
    }
}

[[noreturn]] void raise_unorderable(const Value& x, const Value& y) {
    throw TypeError("'<' not supported between instances of '" + short_type_name(x) + "' and '" +
                    short_type_name(y) + "'");
}

// ---- a caller's dates among the objects ------------------------------------------------------

// The caller's object a date, date-time or time of day was read from (the one it carries, or
// its item in a caller's container), else null: the engine's own dates stand for none.
std::shared_ptr<const HostObject> callers_date(const Value& v) {
    const Kind k = v.kind();
    if ((k != Kind::Date && k != Kind::DateTime && k != Kind::Time) || !v.has_origin())
        return nullptr;
    return v.origin();
}

// `items[x] < items[y]` where some items stand for a caller's dates: a pair with one of them
// is that object's own `<` (its host raises Python's TypeError, naming the caller's types), a
// pair of the engine's own values is ordered by the engine's rules (so its own Date and
// DateTime by their instant). A caller's date is held as its object itself, which the host
// hands over as it is, with no look-up of its place.
class HostOrder {
public:
    HostOrder(const Value* items, std::vector<Value> dates)
        : items_(items), dates_(std::move(dates)) {}

    bool operator()(std::int64_t x, std::int64_t y) const {
        const Value &dx = dates_[std::size_t(x)], &dy = dates_[std::size_t(y)];
        if (!dx.is_null())
            return dx.as_host().orders(Ordering::Less, dy.is_null() ? items_[y] : dy, true);
        if (!dy.is_null()) return dy.as_host().orders(Ordering::Less, items_[x], false);
        const Value &a = items_[x], &b = items_[y];
        const OrderClass c = order_class(a);
        if (c == OrderClass::None || order_class(b) != c) raise_unorderable(a, b);
        return less_for(c)(a, b);
    }

private:
    const Value* items_;
    std::vector<Value> dates_;  // by position: the caller's object, or null for the engine's own
};

// The host's order for the items at `present`, or nothing when none stands for a caller's
// date (the engine's rules then order them all).
std::optional<HostOrder> host_order(const Value* items, const std::vector<std::int64_t>& present) {
    std::vector<Value> dates;
    for (std::int64_t p : present) {
        if (auto h = callers_date(items[p])) {
            if (dates.empty()) dates.resize(std::size_t(present.back()) + 1);
            dates[std::size_t(p)] = Value::host(std::move(h));
        }
    }
    if (dates.empty()) return std::nullopt;
    return HostOrder(items, std::move(dates));
}

// NumPy's quicksort of an object array (introsort: median-of-three partitions, insertion sort
// below 16 elements, heapsort past twice the depth of log2 n), run over positions for the
// order in which it compares them only: the first pair it cannot order is the one whose
// error it raises, which `less` throws.
void numpy_comparisons(std::vector<std::int64_t> v, const HostOrder& less) {
    constexpr std::ptrdiff_t kSmall = 15;
    auto heapsort = [&](std::int64_t* first, std::ptrdiff_t num) {
        std::int64_t* a = first - 1;  // one-based
        auto sift = [&](std::int64_t tmp, std::ptrdiff_t i, std::ptrdiff_t n) {
            for (std::ptrdiff_t j = i * 2; j <= n;) {
                if (j < n && less(a[j], a[j + 1])) ++j;
                if (!less(tmp, a[j])) break;
                a[i] = a[j];
                i = j;
                j += j;
            }
            a[i] = tmp;
        };
        for (std::ptrdiff_t l = num >> 1; l > 0; --l) sift(a[l], l, num);
        for (; num > 1;) {
            const std::int64_t tmp = a[num];
            a[num] = a[1];
            sift(tmp, 1, --num);
        }
    };
    std::int64_t* pl = v.data();
    std::int64_t* pr = pl + v.size() - 1;
    std::vector<std::pair<std::int64_t*, std::int64_t*>> stack;
    std::vector<int> depths;
    int depth = 2 * (std::bit_width(v.size()) - 1);
    for (;;) {
        if (depth < 0) {
            heapsort(pl, pr - pl + 1);
        } else {
            while (pr - pl > kSmall) {
                std::int64_t* pm = pl + ((pr - pl) >> 1);
                if (less(*pm, *pl)) std::swap(*pm, *pl);
                if (less(*pr, *pm)) std::swap(*pr, *pm);
                if (less(*pm, *pl)) std::swap(*pm, *pl);
                const std::int64_t vp = *pm;
                std::int64_t* pi = pl;
                std::int64_t* pj = pr - 1;
                std::swap(*pm, *pj);
                for (;;) {
                    do ++pi;
                    while (less(*pi, vp) && pi < pj);
                    do --pj;
                    while (less(vp, *pj) && pi < pj);
                    if (pi >= pj) break;
                    std::swap(*pi, *pj);
                }
                std::swap(*pi, *(pr - 1));
                if (pi - pl < pr - pi) {
                    stack.emplace_back(pi + 1, pr);
                    pr = pi - 1;
                } else {
                    stack.emplace_back(pl, pi - 1);
                    pl = pi + 1;
                }
                depths.push_back(--depth);
            }
            for (std::int64_t* pi = pl + 1; pi <= pr; ++pi) {
                const std::int64_t vp = *pi;
                std::int64_t* pj = pi;
                for (std::int64_t* pk = pi - 1; pj > pl && less(vp, *pk); --pk) *pj-- = *pk;
                *pj = vp;
            }
        }
        if (stack.empty()) return;
        std::tie(pl, pr) = stack.back();
        stack.pop_back();
        depth = depths.back();
        depths.pop_back();
    }
}

// Sorts the present positions by the engine's own order of their items (all dates and
// date-times, or all times of day) and answers whether that is the host's stable order too:
// each neighbour pair is in the host's order, equal ones in input order. So a column of a
// caller's dates costs one of the host's comparisons an element, not n log n of them.
bool own_order_stands(const Value* items, std::vector<std::int64_t>& present, bool descending,
                      const HostOrder& less) {
    const OrderClass c = order_class(items[present[0]]);
    if (c != OrderClass::Instant && c != OrderClass::Time) return false;
    for (std::int64_t p : present)
        if (order_class(items[p]) != c) return false;
    const auto own = less_for(c);
    std::stable_sort(present.begin(), present.end(), [&](std::int64_t x, std::int64_t y) {
        return descending ? own(items[y], items[x]) : own(items[x], items[y]);
    });
    auto before = [&](std::int64_t x, std::int64_t y) {
        return descending ? less(y, x) : less(x, y);
    };
    try {
        for (std::size_t i = 0; i + 1 < present.size(); ++i) {
            const std::int64_t a = present[i], b = present[i + 1];
            // In input order they may be equal; out of it `a` must come strictly first (which,
            // the order being asymmetric, also says `b` does not).
            if (a < b ? before(b, a) : !before(a, b)) return false;
        }
    } catch (...) {
        return false;  // a pair the host cannot order: the full sort raises what NumPy's would
    }
    return true;
}

// The present positions sorted stably by the host's order. Where two of them cannot be ordered,
// the error raised is the one NumPy's sort of the same items meets first.
void sort_by_host_order(const Value* items, std::vector<std::int64_t>& present, bool descending,
                        const HostOrder& less) {
    const std::vector<std::int64_t> given = present;
    if (own_order_stands(items, present, descending, less)) return;
    present = given;
    try {
        std::stable_sort(present.begin(), present.end(), [&](std::int64_t x, std::int64_t y) {
            return descending ? less(y, x) : less(x, y);
        });
    } catch (...) {
        numpy_comparisons(given, less);
        throw;  // NumPy's comparisons all answered: the stable sort's own error
    }
}

// The present positions of an object array, sorted stably (TypeError for kinds that do not
// order against each other, found before any comparison is made, unless a caller's date is
// among them: then as the host orders them).
void sort_objects(const Value* items, std::vector<std::int64_t>& present, bool descending) {
    if (present.size() < 2) return;
    if (const auto order = host_order(items, present))
        return sort_by_host_order(items, present, descending, *order);
    const Value& head = items[present[0]];
    const OrderClass c = order_class(head);
    for (std::size_t k = 1; k < present.size(); ++k) {
        const Value& v = items[present[k]];
        if (c == OrderClass::None || order_class(v) != c) raise_unorderable(head, v);
    }
    const auto less = less_for(c);
    std::stable_sort(present.begin(), present.end(), [&](std::int64_t x, std::int64_t y) {
        return descending ? less(items[y], items[x]) : less(items[x], items[y]);
    });
}

// ---- de-duplication ----------------------------------------------------------------------

constexpr std::uint64_t kNanHash = 0x7ff8000000000000ULL;

std::uint64_t float_hash(double d) {
    if (std::isnan(d)) return kNanHash;
    return std::bit_cast<std::uint64_t>(d == 0.0 ? 0.0 : d);
}

bool same_float(double x, double y) { return x == y || (std::isnan(x) && std::isnan(y)); }

// Python's hash of the element of an object array at `at` (a NaN by `nans`; texts and dates
// by the host beside a host object `host`, see table_hash); TypeError for the unhashable kinds.
// A value that equals nothing (a NaN kept apart, a tuple holding a NaN) has its position as its
// hash: such values never crowd into one probe chain.
std::uint64_t object_hash(const Value& v, std::int64_t at, const HostObject* host, Nans nans) {
    if (v.is_float() && std::isnan(v.as_float()))
        return nans == Nans::OneValue ? kNanHash : std::uint64_t(at);
    const std::uint64_t h = table_hash(v, host);
    return v.kind() == Kind::Tuple && equals_nothing(v) ? std::uint64_t(at) : h;
}

// The host of the first value among `n` that its host compares (`comparing_host`), which
// then hashes them all (null: none).
const HostObject* first_host(const Value* v, std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i)
        if (const HostObject* h = comparing_host(v[i])) return h;
    return nullptr;
}

bool same_object(const Value& x, const Value& y, Nans nans) {
    if (x.is_float() && y.is_float())
        return nans == Nans::OneValue ? same_float(x.as_float(), y.as_float())
                                      : x.as_float() == y.as_float();
    return py_equal(x, y);
}

}  // namespace

Array take(const Array& src, std::span<const std::int64_t> positions) {
    // Every element is written below.
    Array out = Array::uninitialized(src.dtype(), Shape{std::int64_t(positions.size())});
    visit_dtype(src.dtype(), [&](auto* tag) {
        using T = std::remove_pointer_t<decltype(tag)>;
        const T* in = src.data<T>();
        T* dst = out.data<T>();
        for (std::size_t i = 0; i < positions.size(); ++i) dst[i] = in[positions[i]];
    });
    share_texts(out, src);
    out.buffer()->text_width = src.text_width();
    return out;
}

Array ravel(const Array& a) {
    if (a.ndim() == 1 && a.is_contiguous()) return a;
    return a.contiguous().reshaped(Shape{a.size()});
}

Array np_sort(const Array& a, std::string_view order, std::string_view na_position) {
    const bool descending = is_descending(order);
    const bool missing_first = is_missing_first(na_position);
    const Array in = ravel(a);
    const std::int64_t n = in.size();
    // Every branch below writes each element.
    Array out = Array::uninitialized(in.dtype(), Shape{n});
    out.buffer()->text_width = in.text_width();
    share_texts(out, in);
    visit_dtype(in.dtype(), [&](auto* tag) {
        using T = std::remove_pointer_t<decltype(tag)>;
        const T* src = in.data<T>();
        T* dst = out.data<T>();
        if constexpr (std::is_same_v<T, std::uint8_t>) {
            const auto trues = std::int64_t(std::count_if(src, src + n, [](auto x) { return x; }));
            const std::int64_t first_block = descending ? trues : n - trues;
            std::fill(dst, dst + first_block, descending ? 1 : 0);
            std::fill(dst + first_block, dst + n, descending ? 0 : 1);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
            sort_numbers<IntKey>(std::span<const std::int64_t>(src, std::size_t(n)), descending,
                                 dst);
        } else if constexpr (std::is_same_v<T, double>) {
            Storage<double> present, missing;
            present.reserve(std::size_t(n));
            for (std::int64_t i = 0; i < n; ++i) {
                if (std::isnan(src[i]))
                    missing.push_back(src[i]);
                else
                    present.push_back(src[i]);
            }
            const std::size_t skip = missing_first ? missing.size() : 0;
            sort_numbers<FloatKey>(std::span<const double>(present.data(), present.size()),
                                   descending, dst + skip);
            std::copy(missing.begin(), missing.end(),
                      dst + (missing_first ? 0 : std::int64_t(present.size())));
        } else if constexpr (std::is_same_v<T, TextView>) {
            sort_texts(src, n, descending, dst);  // a text array holds no missing values
        } else {
            std::vector<std::int64_t> present, missing;
            present.reserve(std::size_t(n));
            for (std::int64_t i = 0; i < n; ++i)
                (is_missing_object(src[i]) ? missing : present).push_back(i);
            sort_objects(src, present, descending);
            if (missing_first) std::swap(present, missing);
            present.insert(present.end(), missing.begin(), missing.end());
            for (std::int64_t i = 0; i < n; ++i) dst[i] = src[present[std::size_t(i)]];
        }
    });
    return out;
}

std::shared_ptr<FixedTextColumn> np_sort_rows(const FixedTexts& t, std::string_view order,
                                              std::string_view na_position) {
    const bool descending = is_descending(order);
    is_missing_first(na_position);  // checked; a text column holds no missing values
    const std::int64_t n = shape_size(t.shape);
    auto column = FixedTextColumn::with_room(t.width, Shape{n});
    if (!column || n == 0) return column;
    using Entry = RowOrder::Entry;
    RowOrder order_of(t, descending);
    Storage<Entry> entries(static_cast<std::size_t>(n));
    Entry* sorted = entries.data();
    order_of.key_rows(sorted, n);
    // The radix sort's spare is the result's own rows when they have room for it, as a row
    // of four units or more has, so that the rows are all the sort holds beside its entries.
    const std::size_t width = t.width;
    auto* rows = reinterpret_cast<Entry*>(column->row(0));
    const bool rows_spare = width * 4 >= sizeof(Entry);
    if (n < 256) {
        std::sort(sorted, sorted + n, [](const Entry& x, const Entry& y) { return x.key < y.key; });
    } else {
        Storage<Entry> spare(rows_spare ? 0 : std::size_t(n));
        sorted = radix_passes(sorted, rows_spare ? rows : spare.data(), std::size_t(n),
                              [](const Entry& e) { return e.key; });
        if (sorted != entries.data() && !rows_spare) {
            std::copy_n(sorted, n, entries.data());
            sorted = entries.data();
        }
    }
    order_of.order_ties(sorted, n);
    // Entries sorted into the rows are read from the last: row i begins no earlier than entry
    // i, so once entry i is read, writing row i overwrites no entry still to be read.
    const std::size_t row_bytes = width * 4;
    if (sorted == rows) {
        for (std::int64_t i = n; i-- > 0;) {
            const std::int64_t from = sorted[i].index;
            std::memcpy(column->row(i), t.units(from), row_bytes);
        }
    } else {
        for (std::int64_t i = 0; i < n; ++i)
            std::memcpy(column->row(i), t.units(sorted[i].index), row_bytes);
    }
    return column;
}

Array np_sort_leading(const Array& a, std::string_view order, std::int64_t count) {
    const bool descending = is_descending(order);
    const Array in = ravel(a);
    const std::int64_t n = in.size();
    const Storage<std::int64_t> positions = visit_dtype(in.dtype(), [&](auto* tag) {
        using T = std::remove_pointer_t<decltype(tag)>;
        const T* src = in.data<T>();
        if constexpr (std::is_same_v<T, TextView>) {
            return first_positions(n, count, descending,
                                   [src](std::int64_t i) -> const TextView& { return src[i]; });
        } else if constexpr (std::is_arithmetic_v<T>) {
            const std::uint64_t flip = descending ? ~std::uint64_t(0) : 0;
            return first_positions(
                n, count, [src, flip](std::int64_t i) { return number_key(src[i], flip); });
        } else {
            throw TypeError("np_sort_leading orders booleans, numbers and texts");
            return Storage<std::int64_t>();
        }
    });
    return take(in, positions);
}

std::shared_ptr<FixedTextColumn> np_sort_rows_leading(const FixedTexts& t, std::string_view order,
                                                      std::int64_t count) {
    const bool descending = is_descending(order);
    auto column = FixedTextColumn::with_room(t.width, Shape{count});
    if (!column) return column;
    const Storage<std::int64_t> rows =
        first_positions(shape_size(t.shape), count, descending, [&t](std::int64_t i) {
            return Row{t.units(i), t.width};
        });
    for (std::int64_t i = 0; i < count; ++i)
        std::memcpy(column->row(i), t.units(rows[std::size_t(i)]), t.width * 4);
    return column;
}

Distinct distinct(const Array& a, bool with_groups, Nans nans) {
    const Array in = ravel(a);
    const std::int64_t n = in.size();
    const bool nan_apart = nans == Nans::EachOwn;
    return visit_dtype(in.dtype(), [&](auto* tag) {
        using T = std::remove_pointer_t<decltype(tag)>;
        const T* v = in.data<T>();
        if constexpr (std::is_same_v<T, double>) {
            return distinct_by(
                n, with_groups,
                [&](std::int64_t i) {
                    return nan_apart && std::isnan(v[i]) ? std::uint64_t(i) : float_hash(v[i]);
                },
                [&](std::int64_t x, std::int64_t y) {
                    return nan_apart ? v[x] == v[y] : same_float(v[x], v[y]);
                });
        } else if constexpr (std::is_same_v<T, TextView>) {
            return distinct_by(
                n, with_groups, [&](std::int64_t i) { return text_hash(v[i]); },
                [&](std::int64_t x, std::int64_t y) { return v[x] == v[y]; });
        } else if constexpr (std::is_same_v<T, Value>) {
            const HostObject* host = first_host(v, n);
            return distinct_by(
                n, with_groups, [&](std::int64_t i) { return object_hash(v[i], i, host, nans); },
                [&](std::int64_t x, std::int64_t y) { return same_object(v[x], v[y], nans); });
        } else {
            return distinct_by(
                n, with_groups, [&](std::int64_t i) { return std::uint64_t(v[i]); },
                [&](std::int64_t x, std::int64_t y) { return v[x] == v[y]; });
        }
    });
}

Distinct distinct_texts(std::span<const std::string_view> texts, bool with_groups) {
    constexpr std::uint64_t kNullHash = 0x9e3779b97f4a7c15ULL;
    const std::string_view* t = texts.data();
    return distinct_by(
        std::int64_t(texts.size()), with_groups,
        [t](std::int64_t i) { return t[i].data() ? text_hash(t[i]) : kNullHash; },
        [t](std::int64_t x, std::int64_t y) {
            return (t[x].data() == nullptr) == (t[y].data() == nullptr) && t[x] == t[y];
        });
}

Array np_unique(const Array& a, Nans nans) {
    const Array in = ravel(a);
    return take(in, distinct(in, false, nans).first);
}

}  // namespace expression::algorithms
