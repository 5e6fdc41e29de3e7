// The boundary of an evaluation: which values a caller may pass and a result may hold, and
// how they are converted on the way in and out. Free of any host language, so the engine
// facade, the CLI and the Python module share the same rules; a host with checks of its own
// raises their refusals through `raise_refused` too, which writes its objects by the host's
// own text forms (Python's str() and str(type())).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "expression/value.hpp"

namespace expression::validator {

/// The two crossings: a caller's argument coming in, a result going out.
enum class Direction : std::uint8_t { External, Internal };

/// Why a value may not cross (None: it may).
enum class Refusal : std::uint8_t { None, Scalar, Vectorial };

/// A single value the direction admits: null, bool, int, float or text (array-library scalars
/// included) both ways; dates, date-times and parse-tree nodes only going out.
bool is_scalar(const Value& v, Direction d) noexcept;

/// A sequence the direction admits: host lists and tuples and arrays coming in, arrays alone
/// going out.
bool is_vectorial(const Value& v, Direction d) noexcept;

/// Whether `v` may cross. A sequence passes when every element along its first axis is a
/// scalar of the direction (empty ones pass); the scan stops at the first that is not. A 0-d
/// array cannot be iterated: TypeError "iteration over a 0-d array".
Refusal refusal(const Value& v, Direction d);

/// Raises the ValueError of `r` for `v` under `key` ("None" for a result): "Invalid type for
/// scalar argument x, 1, <class 'decimal.Decimal'>" and its vectorial twin, written as Python
/// writes it, in its order: the key, `str(v)`, then `str(type(v))`; what a host object's text
/// or its type's text raises reaches the caller instead. The one writer of the message, for
/// arguments and results alike.
[[noreturn]] void raise_refused(Refusal r, std::string_view key, const Value& v);

/// Raises the ValueError for `v` under `key` when it may not cross.
void validate_value(const Value& v, Direction d, std::string_view key);

/// Raises ValueError "text is not valid UTF-8" when `v` is or holds (in an array, list, tuple
/// or mapping, keys included) a text that is not well-formed UTF-8. A C++ caller's texts are
/// checked once here, so that no function meets a broken one.
void check_encoding(const Value& v);

/// Checks a caller's arguments in order; the first refused one raises, naming it.
void validate_external_values(const std::vector<std::pair<std::string, Value>>& values);

/// Checks a result (the message names the key None).
void validate_internal_values(const Value& v);

/// A caller's list, tuple or array becomes a new array (element type inferred as NumPy's
/// `np.array` does, nested sequences adding dimensions); any other value is returned as is.
Value convert_to_internal_value(const Value& v);

/// An array becomes a host list of `sanitize` of each item along its first axis (rows
/// become null); anything else gives `sanitize` of it.
Value convert_to_external_value(const Value& v);

/// One value as a caller receives it: array-library scalars as plain values; null, bool, int
/// and text unchanged; a finite float unchanged; a date or date-time as its default text, a
/// time of day as "12:30:00"; anything else (NaN, infinity, nodes, containers) null.
Value sanitize(const Value& v);

}  // namespace expression::validator
