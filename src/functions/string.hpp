// The string function module: the parts other modules call directly.
#pragma once

#include "functions/base.hpp"

namespace expression::functions {

/// Registers the search, pattern, splitting, concatenation, normalisation and random-text
/// functions of the string module (string_search.cpp); `register_string` calls it.
void register_string_search(FunctionTable& t);

}  // namespace expression::functions
