// Date functions: business days, day expressions, offsets and differences.
#include "functions/date.hpp"

namespace expression::functions {

void register_business_days(FunctionTable& t) { (void)t; }

}  // namespace expression::functions
