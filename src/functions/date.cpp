// The date function module.
#include "functions/base.hpp"

namespace expression::functions {

void register_date(FunctionTable& t) { (void)t; }

}  // namespace expression::functions
