// The date function module: the parts other modules call directly.
#pragma once

#include "functions/base.hpp"
#include "host/calendar.hpp"

namespace expression::functions {

/// Registers the first-day and last-day functions of weeks, months, quarters and years
/// (date_period.cpp); `register_date` calls it.
void register_date_periods(FunctionTable& t);
/// Registers the business-day, offset and difference functions (date_business.cpp);
/// `register_date` calls it.
void register_business_days(FunctionTable& t);

/// The host date library's DEFAULT_DATE_FORMAT as it stands now: "%Y%m%d" unless the host
/// reported a change (a Python host reports each assignment of
/// `date_settings.DEFAULT_DATE_FORMAT`). The date module reads it as its rows are registered:
/// it is the default `output_format` of `to_date_format` from then on. Thread-safe.
Value host_date_format();
void set_host_date_format(Value format);

/// A calendar argument as a holiday calendar code: text (array-library text included) gives the
/// code, null none; TypeError for any other value. The view lives as long as `v`.
calendar::CalendarCode calendar_code(const Value& v);
/// The lenient date cast keeping the day only (`cast_date(v, None, only_date=True)`): a `Date`,
/// or null after the cast's warning.
/// Example: date_only(Value::text("20230704 01:02:03"))   // Date 2023-07-04
Value date_only(const Value& v);

}  // namespace expression::functions
