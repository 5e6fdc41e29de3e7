// The date function module: the parts other modules call directly.
#pragma once

#include "functions/base.hpp"

namespace expression::functions {

/// Registers the first-day and last-day functions of weeks, months, quarters and years
/// (date_period.cpp); `register_date` calls it.
void register_date_periods(FunctionTable& t);
/// Registers the business-day, offset and difference functions (date_business.cpp);
/// `register_date` calls it.
void register_business_days(FunctionTable& t);

}  // namespace expression::functions
