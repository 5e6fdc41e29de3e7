// Columns whose values repeat, worked once per distinct value (see repeats.hpp): telling a
// column's values apart bit for bit through the shared de-duplication table (host/
// distinct_by.hpp, keyed hashes), the sample that decides, the call over the distinct values
// with its log records held and written per row, and the rows gathered back.
#include <algorithm>
#include <bit>
#include <cstring>
#include <string_view>
#include <vector>

#include "expression/settings.hpp"
#include "functions/repeats.hpp"
#include "host/algorithms.hpp"
#include "host/calendar.hpp"
#include "host/distinct_by.hpp"
#include "host/held_warnings.hpp"
#include "host/host_lock.hpp"
#include "host/utf8_points.hpp"
#include "value/fixed_texts.hpp"
#include "value/hashing.hpp"
#include "value/host_arrays.hpp"

namespace expression::functions {

namespace {

// Fewer rows are worked as they come: telling them apart would cost more than it saves.
constexpr std::int64_t kFewestRows = 64;
// The most distinct values whose results a gather reads from cache: past them, each row's
// result is a miss, and the column must repeat so much more to pay.
constexpr double kCachedValues = 16384;
// What the path's figures are held to: it is taken only when its estimated cost per row is at
// most this share of working the row, so that an estimate somewhat off still costs no more.
constexpr double kMargin = 0.8;
// The most the first rows told apart may cost against working the whole column: past it the
// column is worked as it comes.
constexpr double kSampleShare = 0.1;
// The first rows whose elements an object column's check admits before the others, and after
// which a pass over many rows gives up the host's lock.
constexpr std::int64_t kSampleRows = 1024;

// What telling one row apart costs for each column kind, and what giving a row its value's
// result costs, in the units of the calls' costs (`call_cost`: about 10 ns a row).
constexpr double kTellNumber = 0.4;  // a number's bits hashed and looked up
constexpr double kTellObject = 0.4;  // a host's object, told apart by its address
constexpr double kTellValue = 0.6;   // an object of the engine's own, by its kind and contents
constexpr double kTellText = 1.5;    // a text's bytes hashed, looked up and compared
constexpr double kTellUnits = 2;     // a fixed-width text's code points, as the engine's text
constexpr double kTellHostText = 5;  // a host's str read where it lies, hashed and compared
constexpr double kGather = 0.5;
// What setting out to tell a column apart costs whatever its length (its tables, the first
// block's reads), in the same units.
constexpr double kSetUp = 100;

// ---- telling values apart ------------------------------------------------------------------

// What two values must share besides their contents to be one distinct value: the kind,
// whether it is an array-library scalar, and whether it carries a caller's object (which a
// message about it names).
std::uint64_t tag_of(const Value& v) noexcept {
    return std::uint64_t(v.kind()) | std::uint64_t(v.is_np()) << 8 |
           std::uint64_t(v.has_origin()) << 9;
}

// A value of a kind `single_value` admits, hashed by its contents bit for bit and its tag.
std::uint64_t exact_hash(const Value& v) {
    std::uint64_t h = 0;
    switch (v.kind()) {
        case Kind::Bool:
            h = v.as_bool();
            break;
        case Kind::Int:
            h = std::uint64_t(v.as_int());
            break;
        case Kind::Float:
            h = std::bit_cast<std::uint64_t>(v.as_float());
            break;
        case Kind::Text:
            h = text_hash(v.as_text());
            break;
        case Kind::Date:
            h = std::uint64_t(std::int64_t(v.as_date().days));
            break;
        case Kind::DateTime:
            h = mix_hash(std::uint64_t(v.as_date_time().micros)) ^
                std::uint64_t(std::uint32_t(v.as_date_time().offset_seconds));
            break;
        case Kind::Time:
            h = std::uint64_t(v.as_time().micros);
            break;
        default:
            break;
    }
    return h ^ tag_of(v) * 0x9e3779b97f4a7c15ULL;
}

bool exact_same(const Value& a, const Value& b) {
    if (tag_of(a) != tag_of(b)) return false;
    switch (a.kind()) {
        case Kind::Bool:
            return a.as_bool() == b.as_bool();
        case Kind::Int:
            return a.as_int() == b.as_int();
        case Kind::Float:
            return std::bit_cast<std::uint64_t>(a.as_float()) ==
                   std::bit_cast<std::uint64_t>(b.as_float());
        case Kind::Text:
            return a.as_text() == b.as_text();
        case Kind::Date:
            return a.as_date().days == b.as_date().days;
        case Kind::DateTime:
            return a.as_date_time().micros == b.as_date_time().micros &&
                   a.as_date_time().offset_seconds == b.as_date_time().offset_seconds;
        case Kind::Time:
            return a.as_time().micros == b.as_time().micros;
        default:
            return true;  // null
    }
}

// A single value of the engine's own kinds whose text forms run no host code: it carries no
// caller's object, the place of one (given only to the host's plain types), or a plain one.
bool single_value(const Value& v) noexcept {
    switch (v.kind()) {
        case Kind::Null:
        case Kind::Bool:
        case Kind::Int:
        case Kind::Float:
        case Kind::Text:
        case Kind::Date:
        case Kind::DateTime:
        case Kind::Time: {
            const HostObject* o = v.held_origin();
            return !o || o->plain();
        }
        default:
            return false;
    }
}

// What a column's rows told apart so far say of all its rows: how many distinct values they
// hold, estimated, and so whether working each once pays. A row equal to the row before it
// continues a run and counts only toward its length; runs' first rows are counted (each value's
// count up to 3, how many were seen once and twice) for Chao's estimate of the distinct values
// of a column in no particular order, and the rows per run bound it for a column of runs (each
// later run at most one new value).
class Repetition {
public:
    // `tell`: what telling one row apart costs; `call`: what the work on a row costs (both in
    // the units of `call_cost`), for a column of `n` rows.
    Repetition(double tell, double call, std::int64_t n) : tell_(tell), call_(call), n_(n) {}

    // Whether setting out and the first rows asked about (distinct_by's first block) cost at
    // most kSampleShare of working the whole column, and the path can pay at all.
    bool worth_a_sample() const {
        return kSetUp + double(algorithms::detail::kFirstDedupeBlock) * tell_ <=
                   kSampleShare * double(n_) * call_ &&
               max_rate() > 0;
    }

    // Counts the rows of `d` from the last counted up to `to`.
    void count(const algorithms::Distinct& d, std::int64_t to) {
        seen_.resize(d.first.size(), 0);
        // Counted in locals: the counts' bytes could alias the members in the loop.
        std::uint8_t* seen = seen_.data();
        const std::int64_t* group = d.group.data();
        std::int64_t once = once_, twice = twice_, runs = runs_, last = last_;
        for (std::int64_t i = done_; i < to; ++i) {
            const std::int64_t g = group[i];
            if (g == last) continue;
            last = g;
            ++runs;
            const std::uint8_t c = seen[g];
            once += c == 0 ? 1 : c == 1 ? -1 : 0;
            twice += c == 1 ? 1 : c == 2 ? -1 : 0;
            seen[g] = std::uint8_t(c + (c < 3));
        }
        once_ = once, twice_ = twice, runs_ = runs, last_ = last;
        done_ = std::max(done_, to);
    }

    // The distinct values all the rows hold, as estimated from the `found` among those counted.
    double estimate(std::size_t found) const {
        const auto values = double(found);
        if (done_ == n_) return values;
        const double per_run = double(done_) / double(runs_);
        const double runs_left = values + double(n_ - done_) / per_run;
        if (twice_ == 0 && once_ == std::int64_t(found)) return runs_left;  // nothing seen again
        const auto once = double(once_);
        return std::min(runs_left, values + once * (once - 1) / (2 * double(twice_ + 1)));
    }

    // Whether working the distinct values once pays, as the rows counted so far say: per row,
    // telling it apart, giving it its result and its share of the distinct values' work cost
    // at most kMargin of working it, the share allowed shrinking once the distinct values
    // outgrow the cache.
    bool pays(std::size_t found) const {
        // First rows that hold no value twice (but in runs) say little yet: a few more are
        // looked at, up to kSampleRows and half the share the first rows may cost.
        if (done_ < n_ && twice_ == 0 && once_ == std::int64_t(found) && done_ < kSampleRows &&
            kSetUp + double(2 * done_) * tell_ <= kSampleShare / 2 * double(n_) * call_)
            return true;
        const double values = estimate(found);
        return values <= max_rate() * std::min(1.0, kCachedValues / values) * double(n_);
    }

    // The most distinct values per row at which the path pays.
    double max_rate() const { return call_ > 0 ? (kMargin * call_ - tell_ - kGather) / call_ : 0; }

private:
    double tell_, call_;
    std::int64_t n_;
    std::vector<std::uint8_t> seen_;
    std::int64_t done_ = 0, once_ = 0, twice_ = 0, runs_ = 0, last_ = -1;
};

// The distinct values of all `n` rows (`hash(i)` in order of i, `same(x, y)` by position, as
// distinct_by takes them), told apart while the rows told apart so far say working them once
// pays (judged after 64, 128, 256, 512 and every 1024 rows, and at the end), for a call costing
// `call` a row over rows costing `tell` each to tell apart. `ready(rows)`, asked before the
// rows from `rows` on are hashed (0, then at each judgement that goes on), may refuse them
// (nothing then). With `unlocked`, the host's lock is given up for the pass over the rows after
// the first kSampleRows, when many.
template <class Hash, class Same, class Ready>
std::optional<algorithms::Distinct> repeating(std::int64_t n, double tell, double call,
                                              bool unlocked, Hash&& hash, Same&& same,
                                              Ready&& ready) {
    Repetition so_far(tell, call, n);
    if (!so_far.worth_a_sample() || !ready(0)) return std::nullopt;
    std::optional<WithoutHostLock> without;
    std::optional<algorithms::Distinct> d = algorithms::distinct_by(
        n, true, hash, same, [&](std::int64_t done, const algorithms::Distinct& d) {
            so_far.count(d, done);
            if (!so_far.pays(d.first.size()) || !ready(done)) return false;
            if (unlocked && done == kSampleRows) without.emplace(n);
            return true;
        });
    if (!d) return std::nullopt;
    so_far.count(*d, n);
    if (!so_far.pays(d->first.size())) return std::nullopt;
    return d;
}

template <class Hash, class Same>
std::optional<algorithms::Distinct> repeating(std::int64_t n, double tell, double call,
                                              bool unlocked, Hash&& hash, Same&& same) {
    return repeating(n, tell, call, unlocked, hash, same, [](std::int64_t) { return true; });
}

// ---- the columns ---------------------------------------------------------------------------

// A column of the engine's own of one dimension, contiguous: its elements by their bits
// (floats too: -0.0 and each NaN payload apart), texts by their bytes, objects as
// `exact_hash` tells them.
std::optional<algorithms::Distinct> engine_column(const Array& a, double call) {
    const std::int64_t n = a.size();
    return visit_dtype(a.dtype(), [&](auto* tag) -> std::optional<algorithms::Distinct> {
        using T = std::remove_pointer_t<decltype(tag)>;
        const T* p = a.data<T>();
        if constexpr (std::is_same_v<T, TextView>) {
            return repeating(
                n, kTellText, call, true, [p](std::int64_t i) { return text_hash(p[i].view()); },
                [p](std::int64_t x, std::int64_t y) { return p[x] == p[y]; });
        } else if constexpr (std::is_same_v<T, Value>) {
            // The first rows' elements are checked first, the others before they are hashed.
            const auto admitted = [p, n](std::int64_t from) {
                if (from != 0 && from != kSampleRows) return true;
                return std::all_of(p + from, p + std::min(n, from == 0 ? kSampleRows : n),
                                   single_value);
            };
            return repeating(
                n, kTellValue, call, false, [p](std::int64_t i) { return exact_hash(p[i]); },
                [p](std::int64_t x, std::int64_t y) { return exact_same(p[x], p[y]); }, admitted);
        } else if constexpr (std::is_same_v<T, double>) {
            return repeating(
                n, kTellNumber, call, true,
                [p](std::int64_t i) { return std::bit_cast<std::uint64_t>(p[i]); },
                [p](std::int64_t x, std::int64_t y) {
                    return std::bit_cast<std::uint64_t>(p[x]) == std::bit_cast<std::uint64_t>(p[y]);
                });
        } else {
            return repeating(
                n, kTellNumber, call, true, [p](std::int64_t i) { return std::uint64_t(p[i]); },
                [p](std::int64_t x, std::int64_t y) { return p[x] == p[y]; });
        }
    });
}

// One item of a host's object column as the distinct values tell it: a str by its code units
// as the host stores them (`width` bytes each, `size` in all), any other item by its value among
// `others` (`at`, `width` 0).
struct HostKey {
    const char* data;
    std::size_t at;
    unsigned width;
};

// A host column's rows as a pass over them reads them: the host's items while its lock is held
// throughout, or, once the pass gives the lock up, a reference to each taken before (see
// HostTexts' `hold`), let go of with the lock held again.
class HostRows {
public:
    HostRows(const HostTexts& t, const void* const* items) : t_(t), items_(items) {}
    ~HostRows() {
        const WithHostLock locked(held_);
        if (held_) t_.let_go(items_, t_.count);
    }
    HostRows(const HostRows&) = delete;
    HostRows& operator=(const HostRows&) = delete;

    const void* const* items() const noexcept { return items_; }
    bool held() const noexcept { return held_; }

    // Takes the references, when the host has them; false at an item it refuses.
    bool hold() {
        if (!t_.hold || !t_.units) return true;
        const void* const* held = t_.hold(items_, t_.count);
        if (!held) return false;
        items_ = held;
        held_ = true;
        return true;
    }

private:
    const HostTexts& t_;
    const void* const* items_;
    bool held_ = false;
};

// A host's column is told apart with its lock held for its first rows, so that one that stops
// repeating early costs no references; a longer pass takes a reference to each item then and
// goes on without the lock, as the work over the rows does.
constexpr std::int64_t kHeldFrom = 8192;

// What a host's object column holds, read where its items lie (see HostTexts): the distinct
// values and an object array of them as the engine's values (a str as a text, any other item
// as `value` gives it). A column of a few objects held over and over has its objects told
// apart first, and only each object's first place read; one whose equal texts are distinct
// objects (as a file reader makes them) has every item's code units read. Nothing when the
// items are no longer as the column was read.
struct HostColumn {
    algorithms::Distinct distinct;
    Array values;
};

std::optional<HostColumn> host_column(const HostTexts& t, double call) {
    const WithHostLock locked(true);
    const void* const* now = t.items_now();
    if (!now) return std::nullopt;
    const auto n = std::int64_t(t.count);
    HostRows rows(t, now);
    std::optional<WithoutHostLock> without;
    // Past kHeldFrom rows, a long pass goes on without the lock, over references of its own.
    const auto unlock = [&](std::int64_t done) {
        if (done != kHeldFrom || n - done < kLongWorkElements || !t.hold || !t.units) return true;
        if (!rows.hold()) return false;
        without.emplace(n - done);
        return true;
    };
    std::vector<Value> others;
    const auto read_units = [&](const void* const* items, std::size_t m, HostKey* keys) {
        HostUnits units[kHostTextBlock];
        if (t.units) {
            if (!t.units(items, m, units, rows.held())) return false;
        } else {
            std::string_view texts[kHostTextBlock];
            if (!t.read(items, m, texts)) return false;
            for (std::size_t k = 0; k < m; ++k)
                units[k] = {texts[k].data(), texts[k].size(), texts[k].data() ? 1u : 0u};
        }
        for (std::size_t k = 0; k < m; ++k) {
            if (units[k].width) {
                keys[k] = {static_cast<const char*>(units[k].data), units[k].bytes, units[k].width};
            } else {
                keys[k] = {nullptr, others.size(), 0};
                others.push_back(t.value(items[k]));
            }
        }
        return true;
    };
    const auto hash_key = [&](const HostKey& k) {
        return k.width ? text_hash({k.data, k.at}) ^
                             (std::uint64_t(Kind::Text) + k.width) * 0x9e3779b97f4a7c15ULL
                       : exact_hash(others[k.at]);
    };
    const auto same_key = [&](const HostKey& a, const HostKey& b) {
        if (a.width || b.width)
            return a.width == b.width && a.at == b.at && std::memcmp(a.data, b.data, a.at) == 0;
        return exact_same(others[a.at], others[b.at]);
    };
    // A distinct value, from its first row: a str's UTF-8 read with the lock held.
    const auto value_of = [&](const HostKey& k, std::int64_t row) -> std::optional<Value> {
        if (!k.width) return others[k.at];
        std::string_view text;
        if (!t.read(rows.items() + row, 1, &text) || !text.data()) return std::nullopt;
        return Value::text(std::string(text));
    };

    const auto object = [&rows](std::int64_t i) {
        return std::bit_cast<std::uint64_t>(rows.items()[i]);
    };
    const auto same_object = [&rows](std::int64_t x, std::int64_t y) {
        return rows.items()[x] == rows.items()[y];
    };
    HostColumn out;
    if (std::optional<algorithms::Distinct> objects =
            repeating(n, kTellObject, call, false, object, same_object, unlock)) {
        without.reset();
        Storage<HostKey> keys(objects->first.size());
        for (std::size_t k = 0; k < keys.size(); ++k)
            if (!read_units(rows.items() + objects->first[k], 1, &keys[k])) return std::nullopt;
        const algorithms::Distinct texts = algorithms::distinct_by(
            std::int64_t(keys.size()), true, [&](std::int64_t i) { return hash_key(keys[i]); },
            [&](std::int64_t x, std::int64_t y) { return same_key(keys[x], keys[y]); });
        // Objects come in order of first row, so each value's first object holds its first row.
        out.distinct.first.resize(texts.first.size());
        Storage<Value> values(texts.first.size());
        for (std::size_t g = 0; g < texts.first.size(); ++g) {
            out.distinct.first[g] = objects->first[std::size_t(texts.first[g])];
            std::optional<Value> v =
                value_of(keys[std::size_t(texts.first[g])], out.distinct.first[g]);
            if (!v) return std::nullopt;
            values[g] = std::move(*v);
        }
        out.distinct.group.resize(std::size_t(n));
        for (std::size_t i = 0; i < std::size_t(n); ++i)
            out.distinct.group[i] = texts.group[std::size_t(objects->group[i])];
        out.values = Array::from_vector(std::move(values));
        return out;
    }
    if (without) return std::nullopt;  // told apart by their objects past the held rows

    // Every item's code units read, a block at a time as the rows are hashed: a column of
    // distinct texts is read no further than its first rows, one that stops repeating no
    // further than that.
    Storage<HostKey> keys;  // grown as read, so that a pass stopped early touches no more
    std::int64_t read_to = 0;
    struct Unread {};  // an item of a kind the column did not hold when it was read
    const auto key = [&](std::int64_t i) -> const HostKey& {
        while (read_to <= i) {
            const auto m = std::size_t(std::min<std::int64_t>(kHostTextBlock, n - read_to));
            keys.resize(std::size_t(read_to) + m);
            if (!read_units(rows.items() + read_to, m, keys.data() + read_to)) throw Unread{};
            read_to += std::int64_t(m);
        }
        return keys[std::size_t(i)];
    };
    std::optional<algorithms::Distinct> d;
    try {
        d = repeating(
            n, kTellHostText, call, false, [&](std::int64_t i) { return hash_key(key(i)); },
            [&](std::int64_t x, std::int64_t y) {
                return same_key(keys[std::size_t(x)], keys[std::size_t(y)]);
            },
            unlock);
    } catch (const Unread&) {
        return std::nullopt;
    }
    without.reset();
    if (!d) return std::nullopt;
    Storage<Value> values(d->first.size());
    for (std::size_t k = 0; k < values.size(); ++k) {
        std::optional<Value> v = value_of(keys[std::size_t(d->first[k])], d->first[k]);
        if (!v) return std::nullopt;
        values[k] = std::move(*v);
    }
    out.distinct = std::move(*d);
    out.values = Array::from_vector(std::move(values));
    return out;
}

// The rows of a fixed-width text column at given positions, read as FixedTexts reads them.
struct PickedRows {
    const FixedTexts& t;
    const Storage<std::int64_t>& at;
    std::size_t width;
    Shape shape;
    const std::uint32_t* units(std::int64_t i) const noexcept {
        return t.units(at[std::size_t(i)]);
    }
};

// A row holding a code point without a UTF-8 form: the column's general path raises for it.
struct RefusedRow {};

// What a host's column of fixed-width texts not made yet holds (a caller's `<U` column, read
// where it lies, its rows by their code points up to the trailing NULs) and the engine's text
// array of its distinct rows, at the column's width, as making the column would give them.
std::optional<HostColumn> fixed_column(const FixedTexts& t, double call) {
    const std::int64_t n = t.shape[0];
    const auto bytes = [&t](std::int64_t i) {
        const std::uint32_t* u = t.units(i);
        return std::string_view(reinterpret_cast<const char*>(u),
                                4 * FixedTexts::text_length(u, t.width));
    };
    std::optional<algorithms::Distinct> d = repeating(
        n, kTellUnits, call, true, [&](std::int64_t i) { return text_hash(bytes(i)); },
        [&](std::int64_t x, std::int64_t y) { return bytes(x) == bytes(y); });
    if (!d) return std::nullopt;
    const PickedRows rows{t, d->first, t.width, Shape{std::int64_t(d->first.size())}};
    try {
        Array values =
            rows_as_texts(rows, [](const std::uint32_t*, std::size_t) { throw RefusedRow{}; });
        return HostColumn{std::move(*d), std::move(values)};
    } catch (const RefusedRow&) {
        return std::nullopt;
    }
}

// Whether two values are one object: the same place in a caller's container, the same
// caller's object, or the same shared contents.
bool same_object(const Value& a, const Value& b) noexcept {
    if (a.kind() != b.kind()) return false;
    if (const auto pa = a.place()) {
        const auto pb = b.place();
        return pb && pa->container == pb->container && pa->index == pb->index;
    }
    if (const HostObject* o = a.held_origin()) return o == b.held_origin();
    return a.identity() != nullptr && a.identity() == b.identity();
}

}  // namespace

bool works_repeats_once(const Function& f) {
    if (f.repeats == Repeats::PerRow || f.host || !f.deprecated.empty()) return false;
    if (f.repeats == Repeats::OnceWithBuiltinHolidays && calendar::holidays_replaced())
        return false;
    return settings::repeated_values_once();
}

double call_cost(const Function& f) {
    switch (f.repeats) {
        case Repeats::PerRow:
            return 0;
        case Repeats::InChain:
            return 1;
        default:
            return 3;
    }
}

bool single_values(std::span<const Value> arguments) {
    return std::all_of(arguments.begin(), arguments.end(), single_value);
}

DistinctRows::DistinctRows(Value column, Value values, Storage<std::int64_t> first,
                           Storage<std::int64_t> codes)
    : column_(std::move(column)),
      values_(std::move(values)),
      first_(std::move(first)),
      codes_(std::move(codes)),
      own_(first_.size(), 1) {}

std::optional<DistinctRows> DistinctRows::of(const Value& column, double call) {
    if (!column.is_array()) return std::nullopt;
    // Too few rows to pay, or more than the size limit lets the distinct values be gathered.
    const auto worked_once = [](std::int64_t n) {
        return n >= kFewestRows && std::uint64_t(n) <= settings::max_elements();
    };
    std::optional<HostColumn> read;
    if (const DeferredArray* unmade = column.unmade_array()) {
        if (const HostTexts* t = unmade_host_texts(column)) {
            if (worked_once(std::int64_t(t->count))) read = host_column(*t, call);
        } else if (const FixedTexts* t = unmade->fixed_texts(); t && t->shape.size() == 1) {
            if (worked_once(t->shape[0])) read = fixed_column(*t, call);
        }
    } else {
        const Array& a = column.as_array();
        if (a.ndim() != 1 || !worked_once(a.length())) return std::nullopt;
        const Array c = a.contiguous();
        if (std::optional<algorithms::Distinct> d = engine_column(c, call)) {
            Array values = algorithms::take(c, d->first);
            read = HostColumn{std::move(*d), std::move(values)};
        }
    }
    if (!read) return std::nullopt;
    return DistinctRows(column, Value::array(std::move(read->values)),
                        std::move(read->distinct.first), std::move(read->distinct.group));
}

bool DistinctRows::apply(const Function& f, std::span<const Value> args) {
    ValueList values(args.begin(), args.end());
    values[0] = values_;
    Value out;
    log::HeldWarnings held;
    try {
        const WithoutHostLock unlocked(unlocked_elements(values));
        out = call(f, std::move(values));
    } catch (...) {
        held.release();
        write_held(held, held.failed_element());
        throw;
    }
    held.release();
    const auto count = std::int64_t(first_.size());
    if (!out.is_array() || out.as_array().ndim() != 1 || out.as_array().length() != count)
        return false;
    write_held(held, -1);
    // A value a call hands back unchanged stays the column's own element, which each row
    // then gets as its own (the caller's object it carries) when the rows are gathered.
    if (any_own_) {
        const Array& now = out.as_array();
        const Array& before = values_.as_array();
        any_own_ = false;
        if (now.dtype() == DType::Object && before.dtype() == DType::Object) {
            for (std::int64_t k = 0; k < count; ++k) {
                own_[std::size_t(k)] =
                    own_[std::size_t(k)] && same_object(now.get_flat(k), before.get_flat(k));
                any_own_ = any_own_ || own_[std::size_t(k)];
            }
        }
        // The rows' own elements are read as the column stands now, before any host code runs.
        if (any_own_ && column_.is_unmade_array()) (void)column_.as_array();
    }
    values_ = std::move(out);
    return true;
}

// The held records written as the rows worked in order would have logged them: those logged
// before the walk over the distinct values, each row's (its value's, in row order), then those
// logged after. With `failed` (the value whose work raised), the rows before its first row,
// then what it logged before raising.
void DistinctRows::write_held(const log::HeldWarnings& held, std::int64_t failed) const {
    const auto& records = held.records();
    if (records.empty()) return;
    const std::size_t count = first_.size();
    // The records of each value, grouped in order: value k's are at[begin[k]] .. at[begin[k+1]].
    std::vector<std::size_t> begin(count + 2, 0);
    std::vector<std::size_t> before, after;
    bool walked = false;
    for (std::size_t r = 0; r < records.size(); ++r) {
        const std::int64_t e = records[r].element;
        if (e >= 0 && std::size_t(e) < count) {
            ++begin[std::size_t(e) + 2];
            walked = true;
        } else {
            (walked ? after : before).push_back(r);
        }
    }
    for (std::size_t k = 2; k < begin.size(); ++k) begin[k] += begin[k - 1];
    std::vector<std::size_t> at(begin[count + 1]);
    for (std::size_t r = 0; r < records.size(); ++r) {
        const std::int64_t e = records[r].element;
        if (e >= 0 && std::size_t(e) < count) at[begin[std::size_t(e) + 1]++] = r;
    }
    const auto write_value = [&](std::size_t k) {
        for (std::size_t j = begin[k]; j < begin[k + 1]; ++j)
            log::HeldWarnings::write(records[at[j]]);
    };
    for (std::size_t r : before) log::HeldWarnings::write(records[r]);
    const std::int64_t rows = failed >= 0 && std::size_t(failed) < count
                                  ? first_[std::size_t(failed)]
                                  : std::int64_t(codes_.size());
    for (std::int64_t i = 0; i < rows; ++i) write_value(std::size_t(codes_[std::size_t(i)]));
    if (failed >= 0 && std::size_t(failed) < count) write_value(std::size_t(failed));
    for (std::size_t r : after) log::HeldWarnings::write(records[r]);
}

Value DistinctRows::rows() const {
    const Array values = values_.as_array().contiguous();
    const bool objects = values.dtype() == DType::Object;
    Array out;
    {
        const WithoutHostLock unlocked(objects ? 0 : std::int64_t(codes_.size()));
        out = algorithms::take(values, codes_);
    }
    if (objects && any_own_) {
        const Array& column = column_.as_array();
        Value* o = out.data<Value>();
        for (std::size_t i = 0; i < codes_.size(); ++i)
            if (own_[std::size_t(codes_[i])]) o[i] = column.get_flat(std::int64_t(i));
    }
    return Value::array(std::move(out));
}

}  // namespace expression::functions
