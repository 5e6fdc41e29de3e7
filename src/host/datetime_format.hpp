// Text forms of dates: Python 3.11's `strftime` (its own %f %z %Z, then glibc's directives) and
// `_strptime`, shared by Date, DateTime and TimeOfDay. Internal to src/host/.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "expression/datetime.hpp"

namespace expression::detail {

/// The broken-down fields `strftime` writes, in the zone the value is shown in.
struct BrokenDown {
    Date date;  // the local day (year, month, day, weekday, day of year)
    unsigned hour = 0, minute = 0, second = 0, microsecond = 0;
    /// Set for an aware value (a DateTime): %z and %Z then write the offset and its name.
    std::optional<std::int32_t> offset;
    /// Seconds since the epoch of the local fields read as UTC, for glibc's %s.
    std::int64_t local_seconds = 0;
};

/// Python `obj.strftime(fmt)` on Linux. Caller texts never reach a printf-style function; field
/// widths and the whole output are checked against ENGINES_EXPRESSION_MAX_ELEMENTS (MemoryError).
std::string py_strftime(const BrokenDown& t, std::string_view fmt);

/// What `py_strptime` read: the fields of Python's `datetime.strptime` result.
struct ParsedDateTime {
    int year = 1900;
    unsigned month = 1, day = 1, hour = 0, minute = 0, second = 0, microsecond = 0;
    std::optional<std::int32_t> offset;  // from %z
};

/// Python 3.11 `datetime.strptime(text, fmt)`; ValueError with Python's messages.
ParsedDateTime py_strptime(std::string_view text, std::string_view fmt);

/// `py_strptime` answering std::nullopt for a text the format refuses, with no message built
/// and nothing thrown. The format's own errors still raise (a bad directive, %G or %V without
/// their partners), as do the rare refusals of the week and day-of-year arithmetic.
std::optional<ParsedDateTime> try_py_strptime(std::string_view text, std::string_view fmt);

/// `py_strptime` in the default date form (DEFAULT_DATE_FORMAT), or with `with_time` the default
/// date-time form, answering std::nullopt for a text it refuses instead of raising.
std::optional<ParsedDateTime> strptime_default(std::string_view text, bool with_time);

/// What Python's `date(year, month, day)` raises for these fields ("year 0 is out of range",
/// "month must be in 1..12", "day is out of range for month"), or "" for a real day.
std::string ymd_error(std::int64_t year, std::int64_t month, std::int64_t day);

/// Python `repr(timedelta(seconds=s))`: "datetime.timedelta(days=-1, seconds=3600)".
std::string timedelta_repr(std::int64_t seconds, std::int64_t microseconds = 0);

}  // namespace expression::detail
