// Display texts of numbers for the format codes of reports.
//
/// A code is an optional "$" (a currency sign before the number), a style and the number of
/// decimals: "N2" (thousands separated by ","), "S2" (by a blank), "%2" (the value times 100,
/// then "%"), "LN2" (in thousands "K", millions "M", billions "B" or trillions "T", chosen by
/// the magnitude); without a style letter the style is "N" ("$2" is "$N2"). The number is rounded
/// to the nearest value at that precision as Python's `format` does (the decimal value of the
/// double, exact halves to even). Example:
///   format_property(Value::floating(123456.789), Value::text("$S2"));   // "$123 456.79"
#pragma once

#include <string>

#include "expression/value.hpp"

namespace expression::formater {

/// The display text of `value` for `code`. The value is read as Python's `float()` reads it
/// (numbers, booleans and number texts; other values raise its ValueError or TypeError).
/// NaN and infinities give "nan", "inf" and "-inf" undecorated; a negative number puts its
/// sign before the currency sign ("-$1.50"). An unknown code raises ValueError
/// "Unknown display format: 'X1'".
std::string format_property(const Value& value, const Value& code);

}  // namespace expression::formater
