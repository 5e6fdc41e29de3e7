// The string function module: the parts other modules call directly.
#pragma once

#include "functions/base.hpp"

namespace expression::functions {

/// Registers the search, pattern, splitting, concatenation, normalisation and random-text
/// functions of the string module (string_search.cpp); `register_string` calls it.
void register_string_search(FunctionTable& t);

/// Registers the padding, zero-filling, stripping and tab-expansion functions of the string
/// module (string_format.cpp); `register_string` calls it.
void register_string_format(FunctionTable& t);

/// The expression function `cast_string`: the text of a value, or of each element of an array
/// or list (dates in their default forms), with `default_value` where the value is null. A
/// scalar gives an array-library text scalar (or the default itself for null); an array
/// without nulls a text array; with nulls a text array when the default is a text, an object
/// array otherwise.
/// Example:
///   cast_string_elements(Value(), Value::text("x"));   // array-library text "x"
///   cast_string_elements(Value::integer(12));           // array-library text "12"
Value cast_string_elements(const Value& value, const Value& default_value = Value());

/// The expression function `join`: the texts of the items of `values` (cast as `cast_string`
/// casts them, null as the empty text) joined by the text of `delimiter`, its length checked
/// against the size limit before it is built. An array of more than one dimension raises
/// Python's TypeError for its first row.
/// Example: join_texts(Value::array(texts), Value::text(", "));   // "a, b"
Value join_texts(const Value& values, const Value& delimiter);

}  // namespace expression::functions
