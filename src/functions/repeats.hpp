// Columns whose values repeat (names, identifiers, date texts behind millions of rows), worked
// once per distinct value. A call of a function whose row says each element's result comes
// from that element alone (Repeats::Once), over a column of one dimension with single values
// as its other arguments, works the column's distinct values, in order of first appearance,
// and gives every row the result of its value. In a chain of such calls (`upper(strip(X))`)
// each call works the distinct values the one before gave, and only the last results are
// gathered into rows. Each call still works all its values before the next starts, so the
// first error raised is the one the rows raise; the records logged meanwhile (the date cast's
// fall-back warnings) are held with their value and written once per row holding it, in row
// order (host/held_warnings.hpp).
//
// Distinct means the same kind and the same value bit for bit: 1, 1.0, True, 0.0, -0.0 and
// NaNs of other payloads are apart, and so are a date and a date-time at the same instant and
// a text and an array-library text. The rows told apart so far decide, from the first 64 on,
// whether working each distinct value once costs less than working every row, from what the
// work costs on these rows, timed in the thread's CPU time as the first rows are worked: the
// chain's first call over some of the first distinct values, and telling the last rows apart;
// the calls above the first in a chain count at their priors (`call_cost`). How many distinct
// values the rows hold is estimated; a table of more values than the cache holds is priced as
// the misses it costs. A column of distinct values works its rows as they come; one that stops
// repeating part way keeps the results of the rows told apart, and the rows after are worked
// as they come, in row order after them. A column or an argument holding a caller's object
// that is not of the host's own plain types (whose text forms could run its code), a Python
// function, a host's holiday look-up or a replaced `func_` binding keeps every row worked.
#pragma once

#include <optional>
#include <span>

#include "functions/base.hpp"

namespace expression::functions {

/// Whether a call of `f` works a column's repeated values once now: its row says so, it is
/// the engine's own row without a deprecation notice, a business-day row finds the built-in
/// holiday look-up, and ENGINES_EXPRESSION_REPEATED_VALUES_ONCE is on.
bool works_repeats_once(const Function& f);

/// What such a call's work on one row costs before it is timed, in units of about 10 ns
/// (kCallUnit): 1 for one that only scans each value (Repeats::InChain), 3 for the costlier
/// (Repeats::Once). A prior only: it decides whether a column is looked at, and prices the
/// calls above a chain's first, which is timed.
double call_cost(const Function& f);
inline constexpr double kCallUnit = 10;

/// What a chain of such calls costs, for `DistinctRows::of`, in nanoseconds of CPU time.
struct Pricing {
    /// The chain's first call (its further arguments `args`, args[0] standing for the column),
    /// timed over some of the column's first distinct values; `call` per value before it is
    /// timed, and throughout without it.
    const Function* f = nullptr;
    std::span<const Value> args;
    /// The calls above it that take nothing but the value below them, from the nearest on:
    /// timed with it, each over what the one below gave.
    std::span<const Function* const> then;
    double call = 0;
    /// The calls above the first not timed, per value.
    double above = 0;
    /// What telling a row apart costs, when fixed (timed as the rows are told apart when
    /// negative).
    double tell = -1;

    /// What the chain was timed at per value, once it was (set by `DistinctRows::of`).
    mutable double timed = 0;

    /// A call's prior (`call_cost`) in nanoseconds.
    static double prior(const Function& f);
};

/// Whether the further arguments of such a call let its column be worked once per distinct
/// value: single values of the engine's own kinds (null, booleans, numbers, texts, dates,
/// times), none carrying a caller's object other than one of the host's plain types.
bool single_values(std::span<const Value> arguments);

/// A column of one dimension held as its distinct values and, for each row, which it holds.
/// Example (`upper(X)` over X, an object column of names):
///   const Function& upper = *get_functions().find("upper");
///   ValueList args{x};
///   if (auto d = DistinctRows::of(x, {.f = &upper, .args = args, .call = Pricing::prior(upper)}))
///   {
///       if (d->apply(upper, args)) return std::move(*d).rows();
///   }
class DistinctRows {
public:
    /// The distinct values of `column` (an array of one dimension: the engine's own, or a
    /// host's column of texts not made yet), as the column's own elements are read, when its
    /// rows say working each distinct value once costs less than working every row at the
    /// costs of `price` (the first call timed, the rows' telling apart timed as it goes); the
    /// rows the pass told apart keep theirs when it stops part way, each row after becoming a
    /// value of its own. Nothing for any other value, for a column of few rows, of too many to
    /// gather, or holding values `single_values` refuses.
    static std::optional<DistinctRows> of(const Value& column, const Pricing& price);

    /// `f(values, args[1], ...)` (args[0] stands for the column): the distinct values become
    /// what `f` gives for them, the records logged meanwhile written per row. False, with
    /// nothing changed and nothing written, when `f` gives other than one value per distinct
    /// value: the caller then works the rows. What `f` raises reaches the caller after the
    /// records of the rows before the first row holding the value that raised it.
    bool apply(const Function& f, std::span<const Value> args);

    /// The rows, each its value's result: what the calls give for the rows worked in order
    /// (a result handed back unchanged is each row's own element). An object array of them
    /// records the values it was gathered from (Buffer::gathered).
    Value rows() &&;
    Value rows() const&;

private:
    DistinctRows(Value column, Value values, Storage<std::int64_t> first,
                 Storage<std::int64_t> codes, bool own_values, double work);
    void write_held(const log::HeldWarnings& held, std::int64_t failed) const;
    std::int64_t long_work() const noexcept;

    Value column_;                 // the column, for rows whose elements come back unchanged
    Value values_;                 // the distinct values, or what the calls made of them
    Storage<std::int64_t> first_;  // each distinct value's first row
    Storage<std::int64_t> codes_;  // each row's distinct value
    Storage<std::uint8_t> own_;    // each distinct value still the column's own element
    bool any_own_ = true;
    // The values are the engine's own, made by the path (no host object among them), and what
    // the chain was timed at per value: work over them that takes long runs without the
    // host's lock.
    bool own_values_;
    double work_;
};

}  // namespace expression::functions
