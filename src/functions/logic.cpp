// The logic function module.
#include "functions/base.hpp"

namespace expression::functions {

void register_logic(FunctionTable& t) { (void)t; }

}  // namespace expression::functions
