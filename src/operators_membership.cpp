// `in` and `not in`: Python's `x in c`, an array on the right read as the set of its elements
// along its first axis, an array on the left answered element by element into a boolean
// array. The right side is prepared once per call:
// - a bool, int64 or float64 column, or an object column of dates alone that the engine's own
//   rules compare (no caller's date-time, see comparing_host), as a flat set of its raw keys
//   (value/key_sets.hpp) that typed loops probe; a single probe scans it instead;
// - a text column, a host list or tuple of str alone (held as one text column) and a host's
//   object column of str alone as a flat set of views into their storage
//   (value/key_sets.hpp), probed by a typed loop;
// - any other array as a ValueSet (Python's hash equality: 1, 1.0 and True are one value);
// - a host list or tuple is scanned item by item under Python's `==` (hashed when it holds
//   plain values alone and is asked many times), a text searched for a substring, a host
//   object asked by its host, a caller's dict by its host (a hash look-up, or its own
//   `__contains__`) and a mapping of the engine's own as a ValueSet of its keys.
// The engine's NaN is never a member. A host object on the left (or a caller's date-time) is
// looked up by its host's hash and equality (Decimal(1) is in an int64 column), for which a
// flat set boxes its column.
// A host's column of one dimension not made yet (a NumPy `<U` column, an object column of str)
// is answered where it lies when the right side is such a set of texts: a few sought texts are
// compared with each row, more are looked up by each `<U` row's units (narrowed to bytes where
// they fit) or by the host's own hash of each str.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "host/text_search.hpp"
#include "host/utf8_points.hpp"
#include "operator_support.hpp"
#include "value/checked.hpp"
#include "value/hashing.hpp"
#include "value/key_sets.hpp"
#include "value/text_form.hpp"

namespace expression {

using namespace operators;

namespace {

// A value a host list may hold that hashes and compares as Python does (no node, no container,
// nothing its host compares: Python's list looks items up by `==` alone, which need not agree
// with their hashes, as pandas' Timestamp equals the date of its midnight but hashes apart).
bool plain_key(const Value& v) { return v.kind() <= Kind::Time && !comparing_host(v); }

// A caller's boolean byte as a key: any nonzero byte is True. Membership reads bool columns
// only through here.
std::int64_t bool_key(std::uint8_t byte) { return byte != 0; }

constexpr std::int64_t kMicrosPerDay = 86400000000LL;

// The integer equal to a float, if any.
std::optional<std::int64_t> whole(double d) {
    if (!std::isfinite(d) || d != std::trunc(d) || !float_fits_int64(d)) return std::nullopt;
    return std::int64_t(d);
}

// The float equal to an integer, if any (2**53 + 1 has none).
std::optional<double> exact(std::int64_t i) {
    const double d = double(i);
    if (!float_fits_int64(d) || std::int64_t(d) != i) return std::nullopt;
    return d;
}

// How the elements of a column compare as raw keys: numbers as integers or as floats, dates
// as days (a column of Date alone) or as UTC microseconds (Date and DateTime, which equal
// each other at midnight).
enum class Keys : std::uint8_t { None, Integers, Floats, Days, Instants };

Keys keys_of(const Array& a) {
    switch (a.dtype()) {
        case DType::Bool:
        case DType::Int64:
            return Keys::Integers;
        case DType::Float64:
            return Keys::Floats;
        case DType::Text:
            return Keys::None;
        default:
            break;
    }
    const Value* p = a.data<Value>();
    Keys keys = Keys::Days;
    for (std::int64_t i = 0, n = a.length(); i < n; ++i) {
        const Value& v = p[i * a.strides()[0]];
        if (comparing_host(v)) return Keys::None;  // a caller's date-time meets its own way
        if (v.kind() == Kind::DateTime)
            keys = Keys::Instants;
        else if (v.kind() != Kind::Date)
            return Keys::None;
    }
    return keys;
}

// Calls `f(key)` with `key(i)` the raw key of element i of a 1-D column (an int64 or a double).
template <class F>
decltype(auto) visit_keys(const Array& a, Keys keys, F&& f) {
    const std::int64_t stride = a.strides()[0];
    switch (a.dtype()) {
        case DType::Bool: {
            const std::uint8_t* p = a.data<std::uint8_t>();
            return f([p, stride](std::int64_t i) { return bool_key(p[i * stride]); });
        }
        case DType::Int64: {
            const std::int64_t* p = a.data<std::int64_t>();
            return f([p, stride](std::int64_t i) { return p[i * stride]; });
        }
        case DType::Float64: {
            const double* p = a.data<double>();
            return f([p, stride](std::int64_t i) { return p[i * stride]; });
        }
        default: {
            const Value* p = a.data<Value>();
            if (keys == Keys::Days)
                return f([p, stride](std::int64_t i) {
                    return std::int64_t(p[i * stride].as_date().days);
                });
            return f([p, stride](std::int64_t i) {
                const Value& v = p[i * stride];
                return v.kind() == Kind::Date ? v.as_date().days * kMicrosPerDay
                                              : v.as_date_time().micros;
            });
        }
    }
}

// Element i of a 1-D text column as a view into its storage (which outlives the call), so
// its texts are hashed and compared where they are stored.
auto text_views(const Array& a) {
    const TextView* p = a.data<TextView>();
    const std::int64_t stride = a.strides()[0];
    return [p, stride](std::int64_t i) -> std::string_view { return p[i * stride]; };
}

// A right-hand column whose elements are raw keys: a flat set of them when many probes come,
// else scanned for the one probe.
class KeyColumn {
public:
    KeyColumn(const Array& a, Keys keys, bool many) : column_(a), keys_(keys) {
        if (!many) return;
        visit_keys(a, keys, [&](auto key) {
            if constexpr (std::is_same_v<decltype(key(0)), double>)
                floats_.emplace(a.length(), key);
            else
                integers_.emplace(a.length(), key);
        });
    }

    /// The answer for one probe, or nothing for a value its host compares (a host object, a
    /// caller's date-time), which only that host can compare with the elements. Unhashable
    /// probes raise.
    std::optional<bool> holds(const Value& v) const {
        if (comparing_host(v)) return std::nullopt;
        switch (v.kind()) {
            case Kind::Bool:
            case Kind::Int: {
                const std::int64_t i = v.is_int() ? v.as_int() : std::int64_t(v.as_bool());
                return holds_number(i);
            }
            case Kind::Float:
                return holds_number(v.as_float());
            case Kind::Date:
                if (keys_ == Keys::Days) return find(std::int64_t(v.as_date().days));
                return keys_ == Keys::Instants && find(v.as_date().days * kMicrosPerDay);
            case Kind::DateTime: {
                const std::int64_t micros = v.as_date_time().micros;
                if (keys_ == Keys::Instants) return find(micros);
                return keys_ == Keys::Days && micros % kMicrosPerDay == 0 &&
                       find(micros / kMicrosPerDay);
            }
            default:
                key_hash(v);  // no number or date: equal to no element, if hashable
                return false;
        }
    }

    /// Answers for every element of a 1-D numeric probe column.
    void answer(const Array& probe, std::uint8_t* out, bool negate) const {
        const std::int64_t n = probe.length(), stride = probe.strides()[0];
        if (keys_ == Keys::Days || keys_ == Keys::Instants) {
            std::fill_n(out, n, std::uint8_t(negate));  // numbers equal no date
            return;
        }
        switch (probe.dtype()) {
            case DType::Bool: {
                const std::uint8_t* p = probe.data<std::uint8_t>();
                for (std::int64_t i = 0; i < n; ++i)
                    out[i] = holds_number(bool_key(p[i * stride])) != negate;
                return;
            }
            case DType::Int64:
                return probe_loop(probe.data<std::int64_t>(), stride, n, out, negate);
            default:
                return probe_loop(probe.data<double>(), stride, n, out, negate);
        }
    }

private:
    // A number under Python's equality: an integer meets the equal float and the reverse.
    bool holds_number(std::int64_t i) const {
        if (keys_ == Keys::Integers) return find(i);
        if (keys_ != Keys::Floats) return false;
        const auto d = exact(i);
        return d && find(*d);
    }
    bool holds_number(double d) const {
        if (keys_ == Keys::Floats) return find(d);
        if (keys_ != Keys::Integers) return false;
        const auto i = whole(d);
        return i && find(*i);
    }

    // The set's answer for a raw key of its own kind, or a scan of the column.
    template <class K>
    bool find(K k) const {
        if constexpr (std::is_same_v<K, double>) {
            if (floats_) return floats_->contains(k);
        } else {
            if (integers_) return integers_->contains(k);
        }
        return visit_keys(column_, keys_, [&](auto key) {
            if constexpr (std::is_same_v<decltype(key(0)), K>) {
                for (std::int64_t i = 0, n = column_.length(); i < n; ++i)
                    if (key(i) == k) return true;  // NaN equals nothing; -0.0 == 0.0
            }
            return false;
        });
    }

    // Probes of the set's own key kind are fetched into cache a few ahead of their test.
    template <class T>
    void probe_loop(const T* p, std::int64_t stride, std::int64_t n, std::uint8_t* out,
                    bool negate) const {
        constexpr std::int64_t kAhead = 16;
        for (std::int64_t i = 0; i < n; ++i) {
            if constexpr (std::is_same_v<T, double>) {
                if (floats_ && i + kAhead < n) floats_->prefetch(p[(i + kAhead) * stride]);
            } else {
                if (integers_ && i + kAhead < n) integers_->prefetch(p[(i + kAhead) * stride]);
            }
            out[i] = holds_number(p[i * stride]) != negate;
        }
    }

    const Array& column_;
    Keys keys_;
    std::optional<IntegerKeySet> integers_;
    std::optional<FloatKeySet> floats_;
};

// A float of at least 2**53 in magnitude: the only floats NumPy's comparison may find equal
// to an integer that no float holds exactly.
bool beyond_exact(double d) { return std::isfinite(d) && std::fabs(d) >= 9007199254740992.0; }

// The items of a host list or tuple of plain values as a set, for many probes. Python compares
// each item with the probe by `==`, under which an array-library number meets a float as NumPy
// compares them, as two floats (np.int64(2**53 + 1) == 2.0**53): that differs from the exact,
// hashed equality only for an integer beyond 2**53 that no float holds, so such integers and
// the floats that large are also kept as floats, apart by whether they are array-library
// numbers.
class ItemSet {
public:
    explicit ItemSet(const ValueList& items) {
        values_.reserve(items.size());
        std::vector<double> wide[2][2];  // [an integer][an array-library number]
        for (const Value& x : items) {
            values_.insert(x);
            if (x.is_int() && !exact(x.as_int()))
                wide[1][x.is_np()].push_back(double(x.as_int()));
            else if (x.is_float() && beyond_exact(x.as_float()))
                wide[0][x.is_np()].push_back(x.as_float());
        }
        for (int k = 0; k < 2; ++k)
            for (int np = 0; np < 2; ++np)
                if (const std::vector<double>& w = wide[k][np]; !w.empty())
                    wide_[k][np].emplace(std::int64_t(w.size()),
                                         [&w](std::int64_t i) { return w[std::size_t(i)]; });
    }

    bool contains(const Value& probe) {
        if (values_.contains(probe)) return true;
        if (probe.is_int() && !exact(probe.as_int()))
            return meets(wide_[0], double(probe.as_int()), probe.is_np());
        if (probe.is_float() && beyond_exact(probe.as_float()))
            return meets(wide_[1], probe.as_float(), probe.is_np());
        return false;
    }

private:
    // Whether an item of the other kind equals `d` as a float, one of the two being an
    // array-library number.
    static bool meets(const std::optional<FloatKeySet> (&items)[2], double d, bool np) {
        return (items[1] && items[1]->contains(d)) || (np && items[0] && items[0]->contains(d));
    }

    ValueSet values_;
    std::optional<FloatKeySet> wide_[2][2];
};

// `count` code points (of a `<U` element or a text) as a key of a set of texts: narrowed to a
// byte a unit when all are below 256 (codes, most names: a quarter of the bytes to hash and
// compare), else the units' own bytes; nothing when one is 2**24 or more, which no text holds.
// Keys of one count never meet across the two forms, whose lengths differ; nor do keys that
// end in a unit other than NUL, since a narrowed one never ends in a zero byte and one of
// units below 2**24 always does. `to` has room for `4 * count`.
template <class C>
std::optional<std::string_view> fixed_key(const std::uint32_t* u, C count, char* to) {
    std::uint32_t high = 0;
    for (std::size_t k = 0; k < std::size_t(count); ++k) {
        high |= u[k];
        to[k] = char(u[k]);
    }
    if (high < 256) return std::string_view(to, std::size_t(count));
    if (high >> 24 != 0) return std::nullopt;
    std::memcpy(to, u, std::size_t(count) * sizeof(*u));
    return std::string_view(to, std::size_t(count) * sizeof(*u));
}

// Appends the code points of a sought text to `points`, and whether it did: not for a text no
// element of a `<U` column of width `w` can equal, one longer than `w`, one ending in a NUL
// (an element's NULs there are padding), or bytes that are no UTF-8.
template <class Points>
bool add_sought_points(std::string_view text, std::size_t w, Points& points) {
    if (!text.empty() && text.back() == '\0') return false;
    if (utf8::is_ascii(text)) {
        if (text.size() > w) return false;
        points.insert(points.end(), text.begin(), text.end());  // a unit a byte
        return true;
    }
    if (!utf8::is_valid(text)) return false;
    const std::size_t at = points.size();
    for (std::size_t i = 0; i < text.size();) {
        if (points.size() - at == w) {
            points.resize(at);
            return false;
        }
        points.push_back(std::uint32_t(utf8::next(text, i)));
    }
    return true;
}

// out[i] for each of `n` rows of `width` units `stride` bytes apart from `first`: whether one of
// the `m` texts of `width` units at `sought` equals it, inverted by `negate`. Everything is
// taken by value, so that the loop keeps it in registers however it writes the answers.
template <class W>
void rows_among(const char* first, std::int64_t stride, std::int64_t n, const std::uint32_t* sought,
                std::size_t m, W width, std::uint8_t* out, bool negate) {
    for (std::int64_t i = 0; i < n; ++i) {
        const std::uint32_t* u = units_at(first, stride, i);
        bool found = false;
        for (std::size_t j = 0; j < m; ++j) found |= !units_differ(u, sought + j * width, width);
        out[i] = found != negate;
    }
}

// The right-hand side of one membership call: a set built from an array, or the value itself.
// A host list of plain values asked many times (`many`: the left side is an array) becomes a
// set too, so the look-ups do not scan it once each; so does a mapping of the engine's own,
// whose keys are looked up as a dict's are.
class Container {
public:
    Container(const Value& right, bool many) : right_(right) {
        if (right.kind() == Kind::List || right.kind() == Kind::Tuple) {
            if (!many) return;
            // Items that are texts alone, held as one text column, are looked up as its
            // elements are, without an item made each.
            if (const Array* e = right.list_elements(); e && e->dtype() == DType::Text) {
                seek_texts(e->length(), text_views(*e));
                return;
            }
            const ValueList& items = right.as_list();
            if (!std::all_of(items.begin(), items.end(), plain_key)) return;
            items_.emplace(items);
            return;
        }
        if (right.kind() == Kind::Mapping) {
            if (right.held_origin()) return;  // a caller's dict, asked by its host
            keys_of_mapping_.emplace();
            keys_of_mapping_->reserve(right.as_mapping().size());
            for (const auto& item : right.as_mapping()) keys_of_mapping_->insert(item.first);
            return;
        }
        if (!right.is_array()) return;
        from_array_ = true;
        if (const DeferredArray* d = right.unmade_array(); d && seek_host_texts(d->host_texts()))
            return;
        const Array& a = right.as_array();
        if (a.ndim() == 0) raise_zero_d_iteration();
        const std::int64_t n = a.length();
        if (n == 0) return;
        if (a.ndim() > 1) raise_unhashable(a.item(0));
        if (a.dtype() == DType::Text) {
            seek_texts(n, text_views(a));
            return;
        }
        if (const Keys keys = keys_of(a); keys != Keys::None) {
            keys_.emplace(a, keys, many);
            return;
        }
        // An unhashable element fails here, whatever the left side is.
        boxed();
    }

    /// Whether the right side holds `left` (one element of a left array, or a scalar left).
    bool holds(const Value& left) {
        if (from_array_) {
            if (keys_) {
                if (const auto answer = keys_->holds(left)) return *answer;
                return boxed().contains(left);
            }
            if (seeks_texts_) {
                if (comparing_host(left)) return boxed().contains(left);
                key_hash(left);
                return left.is_text() && text_set().contains(left.as_text());
            }
            return boxed().contains(left);
        }
        switch (right_.kind()) {
            case Kind::Text:
                if (!left.is_text())
                    throw TypeError(
                        "'in <string>' requires string as left operand, not " +
                        (left.is_array() ? std::string("numpy.ndarray") : message_type_name(left)));
                return text_search::contains(right_.as_text(), left.as_text());
            case Kind::List:
            case Kind::Tuple:
                // A list of texts alone holds no number, date or null.
                if (seeks_texts_ && plain_key(left))
                    return left.is_text() && text_set().contains(left.as_text());
                if (items_ && plain_key(left)) return items_->contains(left);
                for (const Value& x : right_.as_list())
                    if (py_equal(x, left)) return true;
                return false;
            case Kind::Mapping:
                if (const HostObject* dict = right_.held_origin()) return dict->contains(left);
                return keys_of_mapping_->contains(left);
            case Kind::Host:
                return right_.as_host().contains(left);
            default:
                throw TypeError("argument of type '" + message_type_name(right_) +
                                "' is not iterable");
        }
    }

    /// Answers for every item of a host's object column of one dimension read in place (see
    /// HostTexts), when the right side is a column of texts: a str is found by its UTF-8, any
    /// other item (None, a float, a boolean) equals no text. False for any other right side,
    /// with nothing written, and when the column's items are no longer as read.
    bool answer_host_texts(const HostTexts& t, std::uint8_t* out, bool negate) const {
        if (!seeks_texts_) return false;
        if (sought_.size() <= kScanned)
            return each_host_text(t, [&](std::size_t i, std::string_view v) {
                bool found = false;
                for (const std::string_view s : sought_) found |= same_text(s, v);
                out[i] = (v.data() != nullptr && found) != negate;
            });
        // Many: by the host's own hashes where it has them (kept in its str, so no item is
        // hashed afresh), else by the engine's.
        std::optional<TextKeySet> by_host;
        std::vector<std::string_view> keys;
        if (t.hashes && t.text_hash) {
            std::vector<std::uint64_t> key_hashes;
            const WithHostLock locked(true);
            for (const std::string_view s : sought_)
                if (const auto h = t.text_hash(s)) {
                    keys.push_back(s);
                    key_hashes.push_back(*h);
                }
            by_host.emplace(
                std::int64_t(keys.size()), [&](std::int64_t j) { return keys[j]; },
                [&](std::int64_t j, std::string_view) { return key_hashes[j]; });
        }
        return each_host_text_block(t, [&](std::size_t at, const std::string_view* v,
                                           const void* const* items, std::size_t m) {
            const auto text = [&](std::int64_t k) { return v[k]; };
            if (by_host) {
                std::uint64_t hashes[kHostTextBlock];
                t.hashes(items, m, hashes);
                by_host->answer(
                    std::int64_t(m), text,
                    [&](std::int64_t k, std::string_view) { return hashes[k]; }, out + at, negate);
            } else {
                text_set().answer(std::int64_t(m), text, out + at, negate);
            }
            for (std::size_t k = 0; k < m; ++k)
                if (v[k].data() == nullptr) out[at + k] = negate;  // no text: not even ""
        });
    }

    /// Answers for every element of a host's `<U` column of one dimension read in place (see
    /// FixedTexts), when the right side is a column of texts: an element, its trailing NULs
    /// padding, is found when its code points are a sought text's. An element with a code
    /// point that has no UTF-8 form (a surrogate, one above U+10FFFF) equals no text, as the
    /// in-place comparisons find it (NumPy's way: no text the engine holds has that code
    /// point), rather than refusing it as making the column would. False, with nothing
    /// written, for any other right side.
    bool answer_fixed_texts(const FixedTexts& t, std::uint8_t* out, bool negate) const {
        if (!seeks_texts_) return false;
        const std::int64_t n = t.shape[0];
        const std::size_t w = t.width;
        if (sought_.size() <= kScanned) {
            // Each padded with NULs to `w`, as an element holds it, so that one comparison of
            // `w` units with an element decides.
            std::vector<std::uint32_t> padded;
            padded.reserve(kScanned * w);
            for (const std::string_view text : sought_)
                if (const std::size_t at = padded.size(); add_sought_points(text, w, padded))
                    padded.resize(at + w, 0);
            with_width(w, [&](auto width) {
                rows_among(t.first, t.strides[0], n, padded.data(), padded.size() / w, width, out,
                           negate);
            });
            return true;
        }
        // Many: a set of the sought texts' keys (see `fixed_key`), probed by the elements' keys
        // made a block of rows at a time. Every key is padded with NULs to the longest sought
        // text, so that each is hashed and compared at one length (no branch on a row's own
        // length), and a row holding more than that is no member; unless that takes more room
        // than the column itself (or a block of rows' keys), when each key is its text up to
        // its NULs. The storage of the sought texts' code points and keys, as the set's, comes
        // from the array allocator, so that a long list sought again faults no fresh pages in.
        Storage<std::uint32_t> points;   // of the texts kept, one after another
        Storage<std::size_t> starts{0};  // where each kept text's points start, and the end
        starts.reserve(sought_.size() + 1);
        std::size_t longest = 0;
        for (const std::string_view text : sought_)
            if (add_sought_points(text, w, points)) {
                longest = std::max(longest, points.size() - starts.back());
                starts.push_back(points.size());
            }
        const std::size_t m = starts.size() - 1;
        const bool padded = m * longest <= std::max(std::size_t(n) * w, kKeyBlockBytes);
        Storage<char> keys((padded ? m * longest : points.size()) * 4);
        std::vector<std::uint32_t> text(longest);
        const TextKeySet set(std::int64_t(m), [&](std::int64_t j) {
            const std::uint32_t* units = points.data() + starts[j];
            const std::size_t count = starts[j + 1] - starts[j];
            if (!padded) return *fixed_key(units, count, keys.data() + starts[j] * 4);
            std::fill(std::copy_n(units, count, text.begin()), text.end(), 0u);
            return *fixed_key(text.data(), longest, keys.data() + j * longest * 4);
        });
        const std::size_t rows = std::clamp<std::size_t>(kKeyBlockBytes / (4 * w), 16, 256);
        std::vector<char> scratch(rows * w * 4);
        std::vector<std::string_view> views(rows);
        std::vector<std::uint8_t> no_text(rows);
        with_width(padded ? longest : w, [&](auto width) {
            for (std::int64_t at = 0; at < n; at += std::int64_t(rows)) {
                const std::int64_t block = std::min(n - at, std::int64_t(rows));
                for (std::int64_t k = 0; k < block; ++k) {
                    const std::uint32_t* u = t.units(at + k);
                    char* to = scratch.data() + k * w * 4;
                    const auto key =
                        padded ? (any_unit(u, width, w) ? std::nullopt : fixed_key(u, width, to))
                               : fixed_key(u, FixedTexts::text_length(u, w), to);
                    views[k] = key.value_or(std::string_view());
                    no_text[k] = !key;
                }
                set.answer(
                    block, [&](std::int64_t k) { return views[k]; }, out + at, negate);
                for (std::int64_t k = 0; k < block; ++k)
                    if (no_text[k]) out[at + k] = negate;
            }
        });
        return true;
    }

    /// Answers for every element of the left array `a` (ndim at least 1).
    void answer(const Array& a, std::uint8_t* out, bool negate) {
        const std::int64_t n = a.length();
        if (a.ndim() == 1 && a.dtype() == DType::Text && keys_) {
            std::fill_n(out, n, std::uint8_t(negate));  // a text equals no number or date
            return;
        }
        if (a.ndim() == 1 && a.dtype() == DType::Text && seeks_texts_) {
            text_set().answer(n, text_views(a), out, negate);
            return;
        }
        if (a.ndim() == 1 && keys_ && is_numeric(a.dtype())) return keys_->answer(a, out, negate);
        if (a.ndim() == 1 && a.dtype() == DType::Object) {
            // Each element where it is stored, never copied out.
            const Value* p = a.data<Value>();
            const std::int64_t stride = a.strides()[0];
            for (std::int64_t i = 0; i < n; ++i) out[i] = holds(p[i * stride]) != negate;
            return;
        }
        for (std::int64_t i = 0; i < n; ++i) out[i] = holds(a.item(i)) != negate;
    }

private:
    // Up to this many texts sought (the usual list of codes) are compared with each element
    // of a host's column directly, which costs less than hashing it.
    static constexpr std::size_t kScanned = 4;
    // The keys of a block of `<U` rows take about this many bytes (see answer_fixed_texts).
    static constexpr std::size_t kKeyBlockBytes = 64 * 1024;

    // The set of the texts sought, made at its first need (a host's column read in place may
    // have no need of it).
    const TextKeySet& text_set() const {
        if (!texts_)
            texts_.emplace(std::int64_t(sought_.size()),
                           [&](std::int64_t i) { return sought_[std::size_t(i)]; });
        return *texts_;
    }

    // Seeks the `n` texts `key(i)` (views into storage that outlives the call).
    template <class Key>
    void seek_texts(std::int64_t n, Key&& key) {
        sought_.resize(std::size_t(n));
        for (std::int64_t i = 0; i < n; ++i) sought_[std::size_t(i)] = key(i);
        seeks_texts_ = true;
    }

    // Seeks the items of a host's object column of one dimension read in place when they are
    // all str, so it is not made; false, seeking nothing, for any other column. Their UTF-8 is
    // copied while the host's lock is held: the column holds the host's array, whose items
    // other threads may replace once the lock is given up.
    bool seek_host_texts(const HostTexts* t) {
        if (!t || t->shape.size() != 1 || t->count == 0) return false;
        std::vector<std::size_t> ends(t->count);
        bool all_texts = true;
        const bool read = each_host_text(*t, [&](std::size_t i, std::string_view v) {
            all_texts &= v.data() != nullptr;
            sought_bytes_.append(v);
            ends[i] = sought_bytes_.size();
        });
        if (!read || !all_texts) {
            sought_bytes_.clear();
            return false;
        }
        seek_texts(std::int64_t(ends.size()), [&](std::int64_t i) {
            const std::size_t from = i == 0 ? 0 : ends[std::size_t(i) - 1];
            return std::string_view(sought_bytes_).substr(from, ends[std::size_t(i)] - from);
        });
        return true;
    }

    // The right array's elements as a ValueSet, made at the first need of one.
    ValueSet& boxed() {
        if (!boxed_) {
            const Array& a = right_.as_array();
            ValueSet set;
            set.reserve(std::size_t(a.length()));
            for (std::int64_t i = 0, n = a.length(); i < n; ++i) set.insert(a.get_flat(i));
            boxed_ = std::move(set);
        }
        return *boxed_;
    }

    const Value& right_;
    bool from_array_ = false;
    bool seeks_texts_ = false;          // the right side is the texts `sought_`, in its order
    Storage<std::string_view> sought_;  // (views into storage that outlives the call)
    std::string sought_bytes_;          // the sought texts of a host's object column, copied
    mutable std::optional<TextKeySet> texts_;  // a set of them by the engine's hash, when needed
    std::optional<KeyColumn> keys_;
    std::optional<ValueSet> boxed_;
    std::optional<ItemSet> items_;
    std::optional<ValueSet> keys_of_mapping_;
};

// A host's text column not made yet, read where it lies when texts are sought; nothing when
// it is no such column or cannot be read there.
std::optional<Value> answer_where_it_lies(Container& set, const Value& left, bool negate) {
    if (const DeferredArray* d = left.unmade_array()) {
        if (const HostTexts* t = d->host_texts(); t && t->shape.size() == 1 && t->count > 0) {
            Array out = Array::uninitialized(DType::Bool, t->shape);
            if (set.answer_host_texts(*t, out.data<std::uint8_t>(), negate))
                return Value::array(std::move(out));
        }
        if (const FixedTexts* t = d->fixed_texts(); t && t->shape.size() == 1 && t->shape[0] > 0) {
            Array out = Array::uninitialized(DType::Bool, t->shape);
            if (set.answer_fixed_texts(*t, out.data<std::uint8_t>(), negate))
                return Value::array(std::move(out));
        }
    }
    return std::nullopt;
}

Value membership(const Value& left, const Value& right, bool negate) {
    Container set(right, left.is_array());
    if (!left.is_array()) return Value::boolean(set.holds(left) != negate);
    if (auto answers = answer_where_it_lies(set, left, negate)) return std::move(*answers);
    const Array& a = left.as_array();
    if (a.ndim() == 0) raise_zero_d_iteration();
    const std::int64_t n = a.length();
    if (n == 0) return Value::array(Array(DType::Float64, Shape{0}));  // np.array([]) of no answers
    Array out = Array::uninitialized(DType::Bool, Shape{n});
    set.answer(a, out.data<std::uint8_t>(), negate);
    return Value::array(std::move(out));
}

}  // namespace

Value within_in(const Value& a, const Value& b) { return membership(a, b, false); }
Value within_not_in(const Value& a, const Value& b) { return membership(a, b, true); }

std::optional<Value> within_in_where_it_lies(const Value& a, const Value& b) {
    if (!a.unmade_array()) return std::nullopt;
    Container set(b, true);
    return answer_where_it_lies(set, a, false);
}

}  // namespace expression
