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
// whether working each distinct value once costs less than working every row: what telling a
// row apart costs for the column's kind against what the chain's calls cost per row
// (`call_cost`), and how many distinct values the rows hold as estimated; a column of distinct
// values, one that stops repeating and a chain of calls that only scan each value
// (Repeats::InChain: a length, a search) work their rows as they come. A column or an
// argument holding a caller's object that is not of the host's own plain types (whose text
// forms could run its code), a Python function, a host's holiday look-up or a replaced
// `func_` binding keeps every row worked.
#pragma once

#include <optional>
#include <span>

#include "functions/base.hpp"

namespace expression::functions {

/// Whether a call of `f` works a column's repeated values once now: its row says so, it is
/// the engine's own row without a deprecation notice, a business-day row finds the built-in
/// holiday look-up, and ENGINES_EXPRESSION_REPEATED_VALUES_ONCE is on.
bool works_repeats_once(const Function& f);

/// What such a call's work on one row costs, in units of about 10 ns: 1 for one that only
/// scans each value (Repeats::InChain), 3 for the costlier (Repeats::Once). A chain's calls
/// add up; a column is told apart only when the chain's cost outweighs telling its rows apart
/// (see `DistinctRows::of`).
double call_cost(const Function& f);

/// Whether the further arguments of such a call let its column be worked once per distinct
/// value: single values of the engine's own kinds (null, booleans, numbers, texts, dates,
/// times), none carrying a caller's object other than one of the host's plain types.
bool single_values(std::span<const Value> arguments);

/// A column of one dimension held as its distinct values and, for each row, which it holds.
/// Example (`upper(X)` over X, an object column of names):
///   if (auto d = DistinctRows::of(x)) {
///       ValueList args{x};
///       if (d->apply(*get_functions().find("upper"), args)) return d->rows();
///   }
class DistinctRows {
public:
    /// The distinct values of `column` (an array of one dimension: the engine's own, or a
    /// host's column of texts not made yet), as the column's own elements are read, when its
    /// rows say working each distinct value once costs less than `call` (`call_cost` summed
    /// over the chain) on every row: telling a row apart costs what the column's kind makes
    /// it, and the rows told apart so far must go on saying so; nothing for any other value,
    /// for a column of few rows, of too many to gather, or holding values `single_values`
    /// refuses.
    static std::optional<DistinctRows> of(const Value& column, double call);

    /// `f(values, args[1], ...)` (args[0] stands for the column): the distinct values become
    /// what `f` gives for them, the records logged meanwhile written per row. False, with
    /// nothing changed and nothing written, when `f` gives other than one value per distinct
    /// value: the caller then works the rows. What `f` raises reaches the caller after the
    /// records of the rows before the first row holding the value that raised it.
    bool apply(const Function& f, std::span<const Value> args);

    /// The rows, each its value's result: what the calls give for the rows worked in order
    /// (a result handed back unchanged is each row's own element).
    Value rows() const;

private:
    DistinctRows(Value column, Value values, Storage<std::int64_t> first,
                 Storage<std::int64_t> codes);
    void write_held(const log::HeldWarnings& held, std::int64_t failed) const;

    Value column_;                 // the column, for rows whose elements come back unchanged
    Value values_;                 // the distinct values, or what the calls made of them
    Storage<std::int64_t> first_;  // each distinct value's first row
    Storage<std::int64_t> codes_;  // each row's distinct value
    Storage<std::uint8_t> own_;    // each distinct value still the column's own element
    bool any_own_ = true;
};

}  // namespace expression::functions
