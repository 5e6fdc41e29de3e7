// The miscellaneous module's pieces shared between its files and with the Python module.
#pragma once

#include "functions/base.hpp"
#include "value/hashing.hpp"

namespace expression::functions {

/// The module logger ("orvanta.sdk.engines.expression.functions.miscellaneous").
const log::Logger& miscellaneous_logger();

/// The items of a Python iteration over `v`: an array's first axis, a text's characters, a
/// list's or tuple's items, a mapping's keys; TypeError "'int' object is not iterable"
/// otherwise ("iteration over a 0-d array" for a 0-d array).
ValueList python_items(const Value& v);

/// Registers the deprecated display and filter functions (miscellaneous_filters.cpp);
/// `register_miscellaneous` calls it.
void register_miscellaneous_filters(FunctionTable& t);

/// The display cell the filters answer when nothing replaces a value: one shared, read-only
/// mapping {'value': '-', 'format': 'S'} (every call gives the same value).
const Value& engines_empty_cell();

/// The symbols of the filters' operator table, in table order: "=", "!=", ">", "<", ">=",
/// "<=", "in".
const std::vector<std::string>& engines_operator_symbols();

/// Applies the table's operator `symbol` to `left` (the data) and `right` (the comparison
/// value). KeyError carrying the symbol's text when it is no key; TypeError when it cannot
/// be a key (a list, a mapping, an array) or when a comparison's `left` is no array.
/// Example: engines_operator(Value::text(">"), Ints{1, 2, 3}, Value::integer(1));  // [F, T, T]
Value engines_operator(const Value& symbol, const Value& left, const Value& right);

/// Membership of each element of `data` (walked along its first axis) in the comma-separated
/// texts of `filter`, each stripped of white space: a new boolean array (empty for no data).
/// AttributeError when `filter` is no text.
Value in_operator(const Value& data, const Value& filter);

}  // namespace expression::functions
