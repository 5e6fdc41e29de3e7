// The date function module.
#include "functions/date.hpp"

namespace expression::functions {

void register_date(FunctionTable& t) {
    register_date_periods(t);
    register_business_days(t);
}

}  // namespace expression::functions
