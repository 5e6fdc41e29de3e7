// The date function module: the parts other modules call directly.
#pragma once

#include <optional>

#include "functions/base.hpp"
#include "host/calendar.hpp"

namespace expression::functions {

/// Registers the first-day and last-day functions of weeks, months, quarters and years
/// (date_period.cpp); `register_date` calls it.
void register_date_periods(FunctionTable& t);
/// Registers the business-day, offset and difference functions (date_business.cpp);
/// `register_date` calls it.
void register_business_days(FunctionTable& t);

/// The calendar day of `cast_date(value, null, only_date=true)`: a date text, a date-time text
/// or a date value gives its day; anything else nothing, after the cast's fall-back warning.
/// Example: cast_day(Value::text("20230704 01:02:03"))   // Date 2023-07-04
std::optional<Date> cast_day(const Value& value);

/// A calendar argument as a holiday calendar code: text (array-library text included) gives the
/// code, null none; TypeError for any other value. The view lives as long as `v`.
calendar::CalendarCode calendar_code(const Value& v);
/// The lenient date cast keeping the day only (`cast_date(v, None, only_date=True)`): a `Date`,
/// or null after the cast's warning.
Value date_only(const Value& v);

}  // namespace expression::functions
