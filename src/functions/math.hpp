// The math module's pieces shared between its two files: the numeric cast that the
// statistics functions call directly, and the registration of the statistics half.
#pragma once

#include <span>

#include "functions/base.hpp"

namespace expression::functions {

/// The lenient numeric cast (`cast_float`): the number view of a value or of every element
/// of an array, with `default_value` wherever that view is NaN or infinite. Values that need
/// no replacement keep their kind (10 stays the integer 10); a numeric default makes an array
/// float, any other default makes it an object array. Arrays give new arrays.
/// Example:
///   cast_float(Value::text("abc"), Value::floating(0.0));          // 0.0
///   cast_float(Value::list({Value::integer(1), Value()}));          // object array [1.0, None]
Value cast_float(const Value& value, const Value& default_value = Value());

/// NumPy's float64 sum of the values (its pairwise summation, so results agree to the bit).
double numpy_float_sum(std::span<const double> values);

/// Registers the aggregation, statistics and risk functions of the math module; called by
/// `register_math`, whose module they belong to.
void register_math_stats(FunctionTable& t);

}  // namespace expression::functions
