// The string function module.
#include "functions/string.hpp"

namespace expression::functions {

void register_string(FunctionTable& t) { register_string_search(t); }

}  // namespace expression::functions
