// The string function module.
#include "functions/base.hpp"

namespace expression::functions {

void register_string(FunctionTable& t) { (void)t; }

}  // namespace expression::functions
