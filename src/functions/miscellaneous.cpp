// The miscellaneous function module.
#include "functions/base.hpp"

namespace expression::functions {

void register_miscellaneous(FunctionTable& t) { (void)t; }

}  // namespace expression::functions
