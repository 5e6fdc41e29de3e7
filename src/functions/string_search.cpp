// String functions: search, patterns, splitting, concatenation, normalisation, random text.
#include "functions/string.hpp"

namespace expression::functions {

void register_string_search(FunctionTable& t) { (void)t; }

}  // namespace expression::functions
