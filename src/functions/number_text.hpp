// Reading numbers out of text, independent of the process locale (a Python host may have set
// LC_NUMERIC): pandas' coercing rule for the numeric helpers, Python's float() and int() rules
// for number literals.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "expression/value.hpp"

namespace expression::functions {

/// pandas `to_numeric(errors="coerce")` of one text: blanks around, an optional sign, then an
/// integer (an array-library int64 when it fits, else a float), a decimal float, or
/// inf/infinity/nan in any case; nothing otherwise ("0x10", "1_000", "1,000", "" give nothing).
std::optional<Value> read_numeric_text(std::string_view text);

/// Python `float(text)`: blanks around, an optional sign, digits with an optional point and
/// exponent (single underscores between digits allowed), or inf/infinity/nan; too large gives
/// infinity, too small 0.0. Any Unicode white space counts as a blank and any decimal digit
/// ("١٢٣", "１２") as its digit. Nothing when the text is no float ("0x10", "nan(1)").
std::optional<double> read_float_text(std::string_view text);

/// Python `int(text)` in base 10, over the same white space and digits as `read_float_text`:
/// blanks around, an optional sign, decimal digits with single underscores between them
/// ("\u00a02\n", "\u0662", "1_000"). Nothing when the text is no integer ("1.0", "0x10",
/// "\x1c2"); an OverflowError when it is one beyond 64 bits.
std::optional<std::int64_t> read_int_text(std::string_view text);

}  // namespace expression::functions
