// Date functions: first and last days of weeks, months, quarters and years.
#include "functions/date.hpp"

namespace expression::functions {

void register_date_periods(FunctionTable& t) { (void)t; }

}  // namespace expression::functions
