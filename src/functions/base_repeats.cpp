// Columns whose values repeat, worked once per distinct value (see repeats.hpp): telling a
// column's values apart bit for bit through the shared de-duplication table (host/
// distinct_by.hpp, keyed hashes), the sample that decides, the call over the distinct values
// with its log records held and written per row, and the rows gathered back.
#include <time.h>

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
// What the path's figures are held to: it is taken only when its estimated cost is at most
// this share of working the rows, so that an estimate somewhat off still costs no more.
constexpr double kMargin = 0.8;
// The most the first rows told apart may cost against working the whole column: past it the
// column is worked as it comes.
constexpr double kSampleShare = 0.1;
// The first rows whose elements an object column's check admits before the others, and after
// which a pass over many rows gives up the host's lock.
constexpr std::int64_t kSampleRows = 1024;
// A host's column is told apart with its lock held for its first rows, so that one that stops
// repeating early costs no references; a longer pass takes a reference to each item then and
// goes on without the lock, as the work over the rows does.
constexpr std::int64_t kHeldFrom = 2048;
// The most distinct values the call is timed over, and the rows per value timed at least (so
// that a short column's timing costs it little).
constexpr std::size_t kTimedValues = 32;
constexpr std::int64_t kRowsPerTimedValue = 64;
// Past the first rows, the pace of telling rows apart is timed again every this many rows.
constexpr std::int64_t kRetimedRows = 8192;

// Costs in nanoseconds of the thread's CPU time. Before any row is timed, what telling one
// row apart costs for each column kind (a prior, which decides only whether the column is
// looked at).
constexpr double kTellNumber = 4;     // a number's bits hashed and looked up
constexpr double kTellObject = 4;     // a host's object, told apart by its address
constexpr double kTellValue = 6;      // an object of the engine's own, by its kind and contents
constexpr double kTellText = 15;      // a text's bytes hashed, looked up and compared
constexpr double kTellUnits = 20;     // a fixed-width text's code points
constexpr double kTellHostText = 50;  // a host's str read where it lies, hashed and compared
// Giving a row its value's result while the distinct values' slots and results stay in cache,
// and what each read of one costs past that: a table of more values than fit is priced as the
// misses its probes and its gather cost.
constexpr double kGather = 5;
constexpr double kMiss = 40;
constexpr double kCachedValues = 16384;
// What each distinct value costs besides the calls: made into the engine's value, looked at
// for the call handing it back; a host's shared object also has its text read and told apart.
constexpr double kValue = 10;
constexpr double kHostValue = 60;
// What a row costs that is worked as it comes after the path stopped part way, besides the
// calls: carried among the values and gathered back.
constexpr double kRest = 8;
// What setting out to tell a column apart costs whatever its length (its tables, the timing).
constexpr double kSetUp = 2000;

// The thread's CPU time: waiting for the host's lock or for another thread counts for nothing.
std::int64_t thread_ns() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The share of a table of `values` distinct values whose reads miss the cache.
double missed(double values) noexcept { return std::max(0.0, 1 - kCachedValues / values); }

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

// The chain's first call over some of a column's first distinct values, and the calls timed
// with it over what it gave, in the thread's CPU time per value:
// over one value three times, then over `count`, so that what a call costs whatever its length
// (and a first call's set-up) is not counted per value. What the values make of the call is let
// go: its records are dropped and what it raises is the path's own work to raise.
template <class Sample>
double timed_call(const Pricing& p, std::span<const std::int64_t> first, std::size_t count,
                  Sample& sample) {
    // Reading the thread's clock is a system call (about 0.5 us): the first run, which only
    // readies what later runs use, is not timed.
    const auto run = [&](std::size_t k, bool timed = true) {
        ValueList values(p.args.begin(), p.args.end());
        values[0] = sample(first.first(k));
        const log::HeldWarnings dropped;
        const std::int64_t start = timed ? thread_ns() : 0;
        try {
            Value v = call(*p.f, std::move(values));
            for (const Function* g : p.then) v = call(*g, ValueList{std::move(v)});
        } catch (const std::exception&) {
            // What the values raise is raised again when they are worked; anything else (a
            // thread's unwinding as it ends) goes on.
        }
        return timed ? double(thread_ns() - start) : 0.0;
    };
    (void)run(1, false);
    // The lower of two: a page fault or an interrupt counted in one would leave the values
    // nothing to cost.
    const double one = std::min(run(1), run(1));
    if (count < 2) return one;
    return std::max(0.0, run(count) - one) / double(count - 1);
}

// What a column's rows told apart so far say of all its rows: how many distinct values they
// hold, estimated, and so whether working each once pays. A row equal to the row before it
// continues a run and counts only toward its length; runs' first rows are counted (each value's
// count up to 3, how many were seen once and twice) for Chao's estimate of the distinct values
// of a column in no particular order, and the rows per run bound it for a column of runs (each
// later run at most one new value). The costs weighed are timed as the rows are worked: telling
// the last rows apart, and the chain's first call over the first distinct values.
class Repetition {
public:
    // `tell`: the prior cost of telling a row apart for the column's kind; `value`: what a
    // distinct value costs besides the calls; for a column of `n` rows.
    Repetition(const Pricing& p, double tell, double value, std::int64_t n)
        : tell_(p.tell >= 0 ? p.tell : tell),
          last_pace_(tell_),
          call_(p.call + p.above),
          row_(call_),
          value_(value),
          n_(n),
          timed_(p.tell < 0) {}

    // Whether setting out and the first rows asked about (distinct_by's first block) cost at
    // most kSampleShare of working the whole column at the chain's prior cost.
    bool worth_a_sample() const {
        return kSetUp + double(algorithms::detail::kFirstDedupeBlock) * tell_ <=
               kSampleShare * double(n_) * call_;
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

    // Times the rows told apart since the last timing (from the end of the first block, then
    // every block up to kRetimedRows and every kRetimedRows after), so that a table outgrowing
    // the cache shows in the pace; what setting out costs (the first block's tables) and what
    // a judgement does besides (timing the call, taking the host's references) are left out.
    // The pace taken is the lower of the last two timed (the first against the prior): a page
    // fault or an interrupt counted in one short span (a few microseconds against a few hundred
    // rows, as when threads share the work) is not taken for the column's, while a lasting rise
    // shows from the next span on.
    void time_rows() {
        if (!timed_ || (timed_to_ >= kRetimedRows && done_ - timed_to_ < kRetimedRows)) return;
        // The first block is not timed: a column that stops after it reads no clock.
        read_ = timed_to_ > 0;
        if (read_) {
            const std::int64_t now = thread_ns();
            const double pace = double(now - last_ns_) / double(done_ - timed_to_);
            tell_ = std::min(pace, last_pace_);
            last_pace_ = pace;
            last_ns_ = now;
        }
        restart_ = true;
        timed_to_ = done_;
    }
    // After a judgement that goes on: the rows' clock starts again where `time_rows` read it,
    // read again only when it was not read there or the call was timed or the rows after were
    // checked or their references taken since (`checked`): the judgement alone costs next to
    // nothing, and each read of the clock is a system call.
    void restart_clock(bool checked) {
        if (restart_ && (!read_ || call_timed_ || checked)) last_ns_ = thread_ns();
        restart_ = false;
        call_timed_ = false;
    }

    // The chain's first call, timed over the first distinct values, and again over the last
    // found when the rows are timed again and new values came (so that a column whose later
    // values cost less or more is priced by them): as the distinct values are held, and,
    // where working the rows reads them in another form (a host's texts), over them in that
    // form for what a row costs. Not while every row told apart is a value of its own: the
    // rows are then worked as they come whatever the call costs (going on or stopping would
    // work at least one value per row), and a column of distinct values is spared the timing.
    template <class Sample, class RowSample>
    void time_call(const Pricing& p, const algorithms::Distinct& d, Sample& sample,
                   RowSample& row_sample) {
        const auto count =
            std::min({d.first.size(), kTimedValues,
                      std::size_t(std::max<std::int64_t>(2, n_ / kRowsPerTimedValue))});
        if (!p.f || std::int64_t(d.first.size()) == done_ ||
            (timed_found_ > 0 &&
             (!restart_ || done_ < kRetimedRows || d.first.size() < timed_found_ + count)))
            return;
        timed_found_ = d.first.size();
        call_timed_ = true;
        const std::span<const std::int64_t> first(d.first.data() + (d.first.size() - count), count);
        call_ = timed_call(p, first, count, sample) + p.above;
        p.timed = call_;
        row_ = call_;
        if constexpr (!std::is_same_v<RowSample, std::nullptr_t>)
            row_ = std::min(row_, timed_call(p, first, count, row_sample) + p.above);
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

    // What the rows counted so far say: go on telling rows apart; stop, the rows told apart
    // keeping their values and the rest worked as they come; or work every row. Telling the
    // rows counted apart is spent whichever: going on costs telling the rest apart, working
    // each distinct value estimated once and gathering every row, and is taken while that
    // costs at most kMargin of working every row; stopping costs the values found, their rows'
    // gather and the rest worked, and is taken when that costs less.
    enum class Next { Go, Stop, Drop };
    Next judge(std::size_t found) const {
        const double rows = double(n_) * row_;
        const auto found_values = double(found);
        if (done_ == n_)
            return found_values * (call_ + value_) + double(n_) * gathered(found_values) <=
                           kMargin * rows
                       ? Next::Go
                       : Next::Drop;
        // First rows that hold no value twice (but in runs) say little yet: a few more are
        // looked at, up to kSampleRows and half the share the first rows may cost.
        if (twice_ == 0 && once_ == std::int64_t(found) && done_ < kSampleRows &&
            kSetUp + double(2 * done_) * tell_ <= kSampleShare / 2 * rows)
            return Next::Go;
        const double values = estimate(found);
        const double rest = double(n_ - done_);
        const double go = rest * (tell_ + kMiss * (missed(values) - missed(found_values))) +
                          values * (call_ + value_) + double(n_) * gathered(values);
        if (go <= kMargin * rows) return Next::Go;
        const double stop = found_values * (call_ + value_) +
                            double(done_) * gathered(found_values) + rest * (row_ + kRest);
        return stop <= kMargin * rows ? Next::Stop : Next::Drop;
    }

private:
    static double gathered(double values) { return kGather + kMiss * missed(values); }

    double tell_, last_pace_, call_, row_, value_;
    std::int64_t n_;
    bool timed_, restart_ = false, read_ = false, call_timed_ = false;
    std::int64_t last_ns_ = 0, timed_to_ = 0;
    std::size_t timed_found_ = 0;
    std::vector<std::uint8_t> seen_;
    std::int64_t done_ = 0, once_ = 0, twice_ = 0, runs_ = 0, last_ = -1;
};

// The distinct values of all `n` rows (`hash(i)` in order of i, `same(x, y)` by position, as
// distinct_while takes them), told apart while the rows told apart so far say working them once
// pays (judged after 64, 128, 256, 512 and every 1024 rows, and at the end), at the costs of
// `p` and of telling rows apart (`tell` before they are timed, `value` a distinct value's own).
// `sample(rows)` gives the column's values at some rows, for timing the call. Stopped part way,
// the rows told apart so far (`group.size()` of them) when keeping them pays. `ready(rows)`,
// asked before the rows from `rows` on are hashed (0, then at each judgement that goes on), may
// refuse them (nothing then). With `unlocked`, the host's lock is given up for the pass over
// the rows after the first kSampleRows, when many.
template <class Hash, class Same, class Sample, class Ready, class RowSample = std::nullptr_t>
std::optional<algorithms::Distinct> repeating(std::int64_t n, const Pricing& p, double tell,
                                              double value, bool unlocked, Hash&& hash, Same&& same,
                                              Sample&& sample, Ready&& ready,
                                              RowSample row_sample = nullptr) {
    Repetition so_far(p, tell, value, n);
    if (!so_far.worth_a_sample() || !ready(0)) return std::nullopt;
    std::optional<WithoutHostLock> without;
    Repetition::Next next = Repetition::Next::Go;
    const auto judged = [&](std::int64_t done, const algorithms::Distinct& d) {
        so_far.count(d, done);
        so_far.time_rows();
        so_far.time_call(p, d, sample, row_sample);
        return so_far.judge(d.first.size());
    };
    algorithms::Distinct d = algorithms::distinct_while(
        n, true, hash, same, [&](std::int64_t done, const algorithms::Distinct& d) {
            next = judged(done, d);
            if (next != Repetition::Next::Go) return false;
            if (!ready(done)) {
                next = Repetition::Next::Drop;
                return false;
            }
            if (unlocked && done == kSampleRows) without.emplace(n);
            so_far.restart_clock(done == kSampleRows || done == kHeldFrom);
            return true;
        });
    if (next == Repetition::Next::Go) next = judged(n, d);
    if (next == Repetition::Next::Drop) return std::nullopt;
    return d;
}

template <class Hash, class Same, class Sample>
std::optional<algorithms::Distinct> repeating(std::int64_t n, const Pricing& p, double tell,
                                              double value, bool unlocked, Hash&& hash, Same&& same,
                                              Sample&& sample) {
    return repeating(n, p, tell, value, unlocked, hash, same, sample,
                     [](std::int64_t) { return true; });
}

// The rows after those `d` told apart, each a value of its own after the values found, so that
// the calls work them as they come, in row order after the rows told apart.
void each_its_own(algorithms::Distinct& d, std::int64_t n) {
    const auto from = std::int64_t(d.group.size());
    const auto base = std::int64_t(d.first.size()) - from;
    d.group.resize(std::size_t(n));
    d.first.reserve(d.first.size() + std::size_t(n - from));
    for (std::int64_t i = from; i < n; ++i) {
        d.first.push_back(i);
        d.group[std::size_t(i)] = base + i;
    }
}

// ---- the columns ---------------------------------------------------------------------------

// A column of the engine's own of one dimension, contiguous: its elements by their bits
// (floats too: -0.0 and each NaN payload apart), texts by their bytes, objects as
// `exact_hash` tells them.
std::optional<algorithms::Distinct> engine_column(const Array& a, const Pricing& price) {
    const std::int64_t n = a.size();
    const auto sample = [&a](std::span<const std::int64_t> rows) {
        return Value::array(algorithms::take(a, rows));
    };
    return visit_dtype(a.dtype(), [&](auto* tag) -> std::optional<algorithms::Distinct> {
        using T = std::remove_pointer_t<decltype(tag)>;
        const T* p = a.data<T>();
        if constexpr (std::is_same_v<T, TextView>) {
            return repeating(
                n, price, kTellText, kValue, true,
                [p](std::int64_t i) { return text_hash(p[i].view()); },
                [p](std::int64_t x, std::int64_t y) { return p[x] == p[y]; }, sample);
        } else if constexpr (std::is_same_v<T, Value>) {
            // The first rows' elements are checked first, the others before they are hashed.
            const auto admitted = [p, n](std::int64_t from) {
                if (from != 0 && from != kSampleRows) return true;
                return std::all_of(p + from, p + std::min(n, from == 0 ? kSampleRows : n),
                                   single_value);
            };
            std::optional<algorithms::Distinct> d = repeating(
                n, price, kTellValue, kValue, false,
                [p](std::int64_t i) { return exact_hash(p[i]); },
                [p](std::int64_t x, std::int64_t y) { return exact_same(p[x], p[y]); }, sample,
                admitted);
            // Stopped part way, the rows after are checked as the rows told apart were.
            if (d && !std::all_of(p + d->group.size(), p + n, single_value)) return std::nullopt;
            return d;
        } else if constexpr (std::is_same_v<T, double>) {
            return repeating(
                n, price, kTellNumber, kValue, true,
                [p](std::int64_t i) { return std::bit_cast<std::uint64_t>(p[i]); },
                [p](std::int64_t x, std::int64_t y) {
                    return std::bit_cast<std::uint64_t>(p[x]) == std::bit_cast<std::uint64_t>(p[y]);
                },
                sample);
        } else {
            return repeating(
                n, price, kTellNumber, kValue, true,
                [p](std::int64_t i) { return std::uint64_t(p[i]); },
                [p](std::int64_t x, std::int64_t y) { return p[x] == p[y]; }, sample);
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

// The UTF-8 of a host's str from its code units, which hold no lone surrogate (the column's
// check and `hold` refuse those), as the host would encode it.
std::string units_text(const HostKey& k) {
    std::string out;
    out.reserve(k.at);
    const std::size_t n = k.at / k.width;
    for (std::size_t i = 0; i < n; ++i) {
        char32_t c = 0;
        if (k.width == 1) {
            c = static_cast<unsigned char>(k.data[i]);
        } else if (k.width == 2) {
            std::uint16_t u = 0;
            std::memcpy(&u, k.data + 2 * i, 2);
            c = u;
        } else {
            std::uint32_t u = 0;
            std::memcpy(&u, k.data + 4 * i, 4);
            c = u;
        }
        if (c < 0x80)
            out.push_back(char(c));
        else
            utf8::append(out, c);
    }
    return out;
}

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

// Some of a host column's values as working its rows reads them: texts where they lie, as a
// text array's are read (an object array of the engine's texts is worked more slowly), so that
// the call timed over them costs what a row does.
Value as_read_in_place(Value values) {
    const Array& a = values.as_array();
    std::vector<std::string> texts;
    for (std::int64_t k = 0; k < a.size(); ++k) {
        const Value v = a.get_flat(k);
        if (!v.is_text()) return values;
        texts.push_back(v.as_text());
    }
    return Value::array(text_array_of(texts));
}

std::optional<HostColumn> host_column(const HostTexts& t, const Pricing& price) {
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
    struct Unread {};  // an item of a kind the column did not hold when it was read
    // A distinct value: a str's text made from its code units (or the UTF-8 read, from a host
    // without them), so that neither the host's lock nor its UTF-8 of every item is needed.
    const auto value_of = [&](const HostKey& k) -> Value {
        if (!k.width) return others[k.at];
        return Value::text(t.units ? units_text(k) : std::string(k.data, k.at));
    };
    // The rows from `from` on, each as `value_of` reads it, a block at a time, into `values`
    // from `at` (the rows the calls work as they come once the pass stopped part way).
    const auto rest_values = [&](std::int64_t from, Storage<Value>& values, std::size_t at) {
        std::string_view texts[kHostTextBlock];
        for (std::int64_t i = from; i < n; i += kHostTextBlock) {
            const auto m = std::size_t(std::min<std::int64_t>(kHostTextBlock, n - i));
            const void* const* items = rows.items() + i;
            if (!t.read(items, m, texts)) throw Unread{};
            for (std::size_t k = 0; k < m; ++k)
                values[at++] =
                    texts[k].data() ? Value::text(std::string(texts[k])) : t.value(items[k]);
        }
    };

    const auto object = [&rows](std::int64_t i) {
        return std::bit_cast<std::uint64_t>(rows.items()[i]);
    };
    const auto same_object = [&rows](std::int64_t x, std::int64_t y) {
        return rows.items()[x] == rows.items()[y];
    };
    const auto sample_objects = [&](std::span<const std::int64_t> at) {
        Storage<Value> values(at.size());
        for (std::size_t k = 0; k < at.size(); ++k) {
            HostKey key{};
            if (!read_units(rows.items() + at[k], 1, &key)) throw Unread{};
            values[k] = value_of(key);
        }
        return Value::array(Array::from_vector(std::move(values)));
    };
    const auto sample_object_rows = [&](std::span<const std::int64_t> at) {
        return as_read_in_place(sample_objects(at));
    };
    HostColumn out;
    try {
        if (std::optional<algorithms::Distinct> objects =
                repeating(n, price, kTellObject, kHostValue, false, object, same_object,
                          sample_objects, unlock, sample_object_rows)) {
            without.reset();
            const auto told = std::int64_t(objects->group.size());
            Storage<HostKey> keys(objects->first.size());
            for (std::size_t k = 0; k < keys.size(); ++k)
                if (!read_units(rows.items() + objects->first[k], 1, &keys[k])) return std::nullopt;
            const algorithms::Distinct texts = algorithms::distinct_by(
                std::int64_t(keys.size()), true, [&](std::int64_t i) { return hash_key(keys[i]); },
                [&](std::int64_t x, std::int64_t y) { return same_key(keys[x], keys[y]); });
            // Objects come in order of first row, so each value's first object holds its first
            // row.
            out.distinct.first.resize(texts.first.size());
            for (std::size_t g = 0; g < texts.first.size(); ++g)
                out.distinct.first[g] = objects->first[std::size_t(texts.first[g])];
            out.distinct.group.resize(std::size_t(told));
            for (std::size_t i = 0; i < std::size_t(told); ++i)
                out.distinct.group[i] = texts.group[std::size_t(objects->group[i])];
            const std::size_t found = out.distinct.first.size();
            each_its_own(out.distinct, n);
            Storage<Value> values(out.distinct.first.size());
            for (std::size_t g = 0; g < found; ++g)
                values[g] = value_of(keys[std::size_t(texts.first[g])]);
            rest_values(told, values, found);
            out.values = Array::from_vector(std::move(values));
            return out;
        }
    } catch (const Unread&) {
        return std::nullopt;
    }
    if (without) return std::nullopt;  // told apart by their objects past the held rows

    // Every item's code units read, a block at a time as the rows are hashed: a column of
    // distinct texts is read no further than its first rows, one that stops repeating no
    // further than that.
    // Grown as read, so that a pass stopped early touches no more; its room taken at once, so
    // that growing it moves nothing (the allocator's pages are touched only as reached).
    Storage<HostKey> keys;
    keys.reserve(std::size_t(n));
    std::int64_t read_to = 0;
    const auto key = [&](std::int64_t i) -> const HostKey& {
        while (read_to <= i) {
            const auto m = std::size_t(std::min<std::int64_t>(kHostTextBlock, n - read_to));
            keys.resize(std::size_t(read_to) + m);
            if (!read_units(rows.items() + read_to, m, keys.data() + read_to)) throw Unread{};
            read_to += std::int64_t(m);
        }
        return keys[std::size_t(i)];
    };
    const auto sample_texts = [&](std::span<const std::int64_t> at) {
        Storage<Value> values(at.size());
        for (std::size_t k = 0; k < at.size(); ++k) values[k] = value_of(key(at[k]));
        return Value::array(Array::from_vector(std::move(values)));
    };
    const auto sample_rows = [&](std::span<const std::int64_t> at) {
        return as_read_in_place(sample_texts(at));
    };
    try {
        std::optional<algorithms::Distinct> d = repeating(
            n, price, kTellHostText, kValue, false,
            [&](std::int64_t i) { return hash_key(key(i)); },
            [&](std::int64_t x, std::int64_t y) {
                return same_key(keys[std::size_t(x)], keys[std::size_t(y)]);
            },
            sample_texts, unlock, sample_rows);
        without.reset();
        if (!d) return std::nullopt;
        const auto told = std::int64_t(d->group.size());
        const std::size_t found = d->first.size();
        each_its_own(*d, n);
        Storage<Value> values(d->first.size());
        for (std::size_t k = 0; k < found; ++k)
            values[k] = value_of(keys[std::size_t(d->first[k])]);
        rest_values(told, values, found);
        out.distinct = std::move(*d);
        out.values = Array::from_vector(std::move(values));
        return out;
    } catch (const Unread&) {
        return std::nullopt;
    }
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
std::optional<HostColumn> fixed_column(const FixedTexts& t, const Pricing& price) {
    const std::int64_t n = t.shape[0];
    const auto bytes = [&t](std::int64_t i) {
        const std::uint32_t* u = t.units(i);
        return std::string_view(reinterpret_cast<const char*>(u),
                                4 * FixedTexts::text_length(u, t.width));
    };
    const auto texts_at = [&t](const Storage<std::int64_t>& at) {
        const PickedRows rows{t, at, t.width, Shape{std::int64_t(at.size())}};
        return rows_as_texts(rows, [](const std::uint32_t*, std::size_t) { throw RefusedRow{}; });
    };
    const auto sample = [&](std::span<const std::int64_t> rows) {
        return Value::array(texts_at(Storage<std::int64_t>(rows.begin(), rows.end())));
    };
    try {
        std::optional<algorithms::Distinct> d = repeating(
            n, price, kTellUnits, kValue, true, [&](std::int64_t i) { return text_hash(bytes(i)); },
            [&](std::int64_t x, std::int64_t y) { return bytes(x) == bytes(y); }, sample);
        if (!d) return std::nullopt;
        each_its_own(*d, n);
        Array values = texts_at(d->first);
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
                           Storage<std::int64_t> codes, bool own_values, double work)
    : column_(std::move(column)),
      values_(std::move(values)),
      first_(std::move(first)),
      codes_(std::move(codes)),
      own_(first_.size(), 1),
      own_values_(own_values),
      work_(work) {}

double Pricing::prior(const Function& f) { return call_cost(f) * kCallUnit; }

std::optional<DistinctRows> DistinctRows::of(const Value& column, const Pricing& price) {
    if (!column.is_array()) return std::nullopt;
    // Too few rows to pay, or more than the size limit lets the distinct values be gathered.
    const auto worked_once = [](std::int64_t n) {
        return n >= kFewestRows && std::uint64_t(n) <= settings::max_elements();
    };
    std::optional<HostColumn> read;
    // A host's column's values are made by the path, as the engine's own.
    bool own_values = true;
    if (const DeferredArray* unmade = column.unmade_array()) {
        if (const HostTexts* t = unmade_host_texts(column)) {
            if (worked_once(std::int64_t(t->count))) read = host_column(*t, price);
        } else if (const FixedTexts* t = unmade->fixed_texts(); t && t->shape.size() == 1) {
            if (worked_once(t->shape[0])) read = fixed_column(*t, price);
        }
    } else {
        const Array& a = column.as_array();
        if (a.ndim() != 1 || !worked_once(a.length())) return std::nullopt;
        const Array c = a.contiguous();
        own_values = c.dtype() != DType::Object;
        if (std::optional<algorithms::Distinct> d = engine_column(c, price)) {
            each_its_own(*d, c.size());
            Array values = algorithms::take(c, d->first);
            read = HostColumn{std::move(*d), std::move(values)};
        }
    }
    if (!read) return std::nullopt;
    return DistinctRows(column, Value::array(std::move(read->values)),
                        std::move(read->distinct.first), std::move(read->distinct.group),
                        own_values, price.timed);
}

// Work over the values that runs without the host's lock: over the engine's own values made
// by the path, a chain timed at as long as kLongWorkElements elements of about 10 ns each.
std::int64_t DistinctRows::long_work() const noexcept {
    constexpr double kLongWork = double(kLongWorkElements) * 10;
    return own_values_ && double(first_.size()) * work_ >= kLongWork ? kLongWorkElements : 0;
}

bool DistinctRows::apply(const Function& f, std::span<const Value> args) {
    ValueList values(args.begin(), args.end());
    values[0] = values_;
    Value out;
    log::HeldWarnings held;
    try {
        const WithoutHostLock unlocked(std::max(unlocked_elements(values), long_work()));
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

Value DistinctRows::rows() const& { return DistinctRows(*this).rows(); }

Value DistinctRows::rows() && {
    const Array values = values_.as_array().contiguous();
    const bool objects = values.dtype() == DType::Object;
    Array out;
    {
        const WithoutHostLock unlocked(!objects || own_values_ ? std::int64_t(codes_.size()) : 0);
        out = algorithms::take(values, codes_);
    }
    if (objects && any_own_) {
        const Array& column = column_.as_array();
        Value* o = out.data<Value>();
        for (std::size_t i = 0; i < codes_.size(); ++i)
            if (own_[std::size_t(codes_[i])]) o[i] = column.get_flat(std::int64_t(i));
    } else if (objects) {
        // Every element its value's result: converting the rows may convert each value once.
        out.buffer()->gathered =
            std::make_shared<const GatheredRows>(GatheredRows{values, std::move(codes_)});
    }
    return Value::array(std::move(out));
}

}  // namespace expression::functions
