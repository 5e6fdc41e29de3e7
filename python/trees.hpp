// Parse trees on the Python side (bind_grammar.cpp): the read-only `Tree` and `Token` objects
// that compare equal to Lark's own.
#pragma once

#include <pybind11/pybind11.h>

#include "expression/tree.hpp"

namespace expression::python {

/// Binds EXPRESSION_GRAMMAR, parse_expression, parser_parse, tokenize_expression,
/// REMOVE_QUOTE_TYPES and DEFAULT_DATA_TYPES into `m`, and registers the translator of the
/// syntax errors (the Python classes of trees and errors live in the package's `tree` and
/// `exceptions` modules). Call it after registering the general exception translator.
void bind_grammar(pybind11::module_& m);

/// A new Python tree for `tree` (fresh objects; `parse_expression`'s memo is not consulted).
pybind11::object tree_to_python(const TreePtr& tree);

}  // namespace expression::python
