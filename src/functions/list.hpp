// The list function module: the parts other modules call directly.
#pragma once

#include "functions/base.hpp"

namespace expression::functions {

/// Registers the construction and ordering functions of the list module (list_build.cpp);
/// `register_list` calls it.
void register_list_build(FunctionTable& t);

/// The expression function `shift` (also `shift_`): a new array of `arr`'s shape whose rows
/// are `arr`'s moved `window` places along the first axis (toward the end for a positive
/// window), the vacated rows holding `fill_value`. The result keeps `arr`'s element type when
/// the fill's type casts safely to it, and is an object array otherwise.
/// Example:
///   shift(Value::array(Array::from_values({Value::integer(1), Value::integer(2)})),
///         Value::integer(1));   // object array [None, 1]
Value shift(const Value& arr, const Value& window, const Value& fill_value = Value());

/// `source[mask]` for a boolean array `mask` over the leading axes of `source` (NumPy's
/// boolean indexing): the marked elements, or rows, in order in a new array of the source's
/// element type. IndexError for a mask of another element type, with more axes than
/// `source`, or whose length differs along an axis.
Array masked_rows(const Array& source, const Array& mask);

}  // namespace expression::functions
