// Python's plain conversions of one value, with Python's messages. Shared by every family
// (count, width and window arguments, the limits of clip and scale) and by array writes.
#pragma once

#include <cstdint>

#include "expression/value.hpp"

namespace expression {

/// Python `int(v)` (a one-element array converts its element): ints stay, floats are cut toward
/// zero (NaN: ValueError, infinity or out of range: OverflowError), text must be an integer literal
/// ("invalid literal for int() with base 10: 'a'"), null and others raise TypeError.
std::int64_t py_int(const Value& v);
/// Python `len(v)`: arrays along their first axis, texts in code points, lists, tuples and
/// mappings, a host object or a caller's dict by its host; TypeError "object of type 'int' has no
/// len()" otherwise.
std::int64_t py_len(const Value& v);
/// Python `float(v)`: numbers, numeric text ("could not convert string to float: 'x'"),
/// null and others raise TypeError.
double py_float(const Value& v);

}  // namespace expression
