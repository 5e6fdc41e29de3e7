// Dates, date-times and times of day of the host layer (the engine's own replacement for the
// host SDK's date library `orvanta.core.datetime`).
//
/// `Date` counts days from 1970-01-01 (proleptic Gregorian); `DateTime` is a UTC instant in
/// microseconds plus the offset of the zone it is shown in (0 for UTC); `TimeOfDay` counts
/// microseconds from midnight. All three are plain values, cheap to copy, and cover Python's
/// years 1 to 9999: anything that would leave that range raises OverflowError "date value out of
/// range" (arithmetic) or ValueError "year 10000 is out of range" (construction), as Python does.
///
/// Text follows Python 3.11 on Linux: `strftime` is `datetime.strftime` (glibc's directives, flags
/// `_ - 0 ^ #`, field widths, and Python's own `%f %z %Z`), `strptime` is `datetime.strptime`
/// (Python's directive set and matching rules), `isoformat`/`fromisoformat` are Python's.
/// Example:
///   auto d = expression::Date::strptime("20250704");   // 2025-07-04
///   d.strftime();                                        // "20250704"
///   d.strftime("%d/%m/%Y");                              // "04/07/2025"
///   expression::DateTime::fromisoformat("2023-06-30T12:30:45").isoformat();
///                                                        // "2023-06-30T12:30:45+00:00"
#pragma once

#include <climits>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace expression {

/// Lengths and formats of the default text forms.
namespace date_settings {
inline constexpr std::size_t DEFAULT_DATE_FORMAT_LEN = 8;
inline constexpr std::size_t DEFAULT_DATE_TIME_FORMAT_LEN = 17;
inline constexpr const char* DEFAULT_DATE_FORMAT = "%Y%m%d";
inline constexpr const char* DEFAULT_DATE_TIME_FORMAT = "%Y%m%d %H:%M:%S";
inline constexpr const char* DEFAULT_TIME_FORMAT = "%H:%M:%S";
/// The years a date may have (Python's `datetime.MINYEAR`, `datetime.MAXYEAR`).
inline constexpr int MIN_YEAR = 1;
inline constexpr int MAX_YEAR = 9999;
}  // namespace date_settings

struct DateTime;
struct TimeOfDay;

/// One calendar day.
struct Date {
    std::int32_t days = 0;  // days since 1970-01-01

    /// Python `date(year, month, day)`: ValueError "year 0 is out of range",
    /// "month must be in 1..12" or "day is out of range for month".
    static Date from_ymd(std::int64_t year, std::int64_t month, std::int64_t day);
    /// The day `days` after 1970-01-01; OverflowError "date value out of range" outside 1..9999.
    static Date from_days(std::int64_t days);
    /// Python `date.fromordinal`: 1 is 0001-01-01; ValueError "ordinal must be >= 1" below it.
    static Date fromordinal(std::int64_t ordinal);
    /// Python `datetime.strptime(text, "%Y%m%d")` (the default form, "20250704"): Python's
    /// reading of each field ("202312 4" and "２０２３0704" are days too) and its ValueError
    /// for any other text.
    static Date strptime(std::string_view text);
    /// `strptime(text)` answering std::nullopt where it would raise.
    static std::optional<Date> try_strptime(std::string_view text);
    /// The day of `DateTime::strptime(text, format)`.
    static Date strptime(std::string_view text, std::string_view format);
    /// Python 3.11 `date.fromisoformat`: "2023-06-30", "20230630", "2023-W26", "2023W265", ...
    static Date fromisoformat(std::string_view text);
    /// The host's local date (honours TZ) of the current instant, which
    /// `set_clock_for_testing` may fix.
    static Date today();
    /// True when `text` is a date text of the fixed default forms, ASCII digits at their places
    /// making a real day ("20230701", "20230701 10:00:00"): the texts `strptime` and
    /// `fromisoformat` both read ("202312 4" is a day to `strptime` only).
    static bool is_string_date(std::string_view text);
    /// The day of a date or date-time (a date-time's day in its own zone).
    static Date ensure(Date d) { return d; }
    static Date ensure(const DateTime& dt);

    int year() const;
    unsigned month() const;
    unsigned day() const;
    /// 1 (January to March) .. 4.
    unsigned quarter() const;
    /// 0 Monday .. 6 Sunday (Python `weekday()`).
    unsigned weekday() const;
    /// 1 Monday .. 7 Sunday (Python `isoweekday()`).
    unsigned isoweekday() const { return weekday() + 1; }
    /// 1 for 1 January.
    unsigned day_of_year() const;
    /// Seven-day blocks counted from 1 January: days 1-7 are week 1, 8-14 week 2, ...
    /// (so 2023-01-01 is week 1 and 2023-12-31 week 53; not the ISO week).
    unsigned week_of_year() const;
    /// Seven-day blocks counted from the 1st: days 1-7 are week 1, ..., 29-31 week 5.
    unsigned week_of_month() const;
    /// "January" .. "December".
    std::string_view month_name() const;
    /// "Monday" .. "Sunday".
    std::string_view day_name() const;
    /// Python `toordinal()`: 1 for 0001-01-01.
    std::int64_t toordinal() const { return std::int64_t(days) + 719163; }

    /// The day `n` days later (earlier for negative `n`); OverflowError out of range.
    Date add_days(std::int64_t n) const;
    /// Calendar months later, the day clamped to the end of a shorter month (2023-01-31 + 1 is
    /// 2023-02-28); OverflowError out of range.
    Date add_months(std::int64_t n) const;
    /// Years later, 29 February clamped to the 28th; OverflowError out of range.
    Date add_years(std::int64_t n) const;
    /// `end` minus this day, in days (Python `(end - self).days`).
    std::int64_t days_until(Date end) const { return std::int64_t(end.days) - days; }

    /// The default form "20250704", always with four year digits ("00010101"; an explicit
    /// "%Y%m%d" writes "10101" there, as Python on Linux does).
    std::string strftime() const;
    std::string strftime(std::string_view fmt) const;  // Python `date.strftime(fmt)`
    std::string isoformat() const;                     // "2025-07-04"

    friend auto operator<=>(const Date&, const Date&) = default;
};

/// An instant, shown in a fixed UTC offset. Equality and order compare instants only, as
/// Python does for aware date-times.
struct DateTime {
    std::int64_t micros = 0;          // UTC instant, microseconds since 1970-01-01T00:00:00Z
    std::int32_t offset_seconds = 0;  // offset of the zone it is shown in

    /// Midnight UTC of that day (the host's `date_to_date_time(d, "FIRST_MINUTE")`).
    static DateTime from_date(Date d);
    /// Python `datetime(...)` with a fixed offset: ValueError for a field out of range
    /// ("hour must be in 0..23", ...) or an offset of 24 hours or more.
    static DateTime from_fields(std::int64_t year, std::int64_t month, std::int64_t day,
                                std::int64_t hour = 0, std::int64_t minute = 0,
                                std::int64_t second = 0, std::int64_t microsecond = 0,
                                std::int32_t offset_seconds = 0);
    /// Python `datetime.strptime(text, "%Y%m%d %H:%M:%S")` (the default form,
    /// "20250704 12:30:00", in UTC), with Python's reading and errors as `Date::strptime(text)`.
    static DateTime strptime(std::string_view text);
    /// `strptime(text)` answering std::nullopt where it would raise.
    static std::optional<DateTime> try_strptime(std::string_view text);
    /// Python `datetime.strptime(text, format)`; without %z the result is in UTC.
    /// ValueError "time data '...' does not match format '...'", "unconverted data remains: ...",
    /// "'q' is a bad directive in format '%q'", or the field-range errors.
    static DateTime strptime(std::string_view text, std::string_view format);
    /// `strptime(text, format)` answering std::nullopt, without raising, for a text the format
    /// does not read or whose fields make no date-time. The format's own errors still raise
    /// ("'q' is a bad directive in format '%q'"), as does the rare year out of range met by
    /// the %U, %W and %j arithmetic. Parsing a column by one format compiles it once.
    static std::optional<DateTime> try_strptime(std::string_view text, std::string_view format);
    /// Python 3.11 `datetime.fromisoformat`; a text without an offset is in UTC. Offsets with a
    /// fraction of a second are refused (ValueError), since the offset is held in whole seconds.
    static DateTime fromisoformat(std::string_view text);
    /// Python `datetime.fromtimestamp(seconds, timezone.utc)` (microseconds rounded half to even):
    /// ValueError "Invalid value NaN (not a number)", OverflowError "timestamp out of range for
    /// platform time_t", ValueError "year 10000 is out of range".
    static DateTime fromtimestamp(double seconds);
    static DateTime fromtimestamp(std::int64_t seconds);
    /// The current instant in UTC (the fixed instant of `set_clock_for_testing`, when set).
    static DateTime now();
    /// The current instant shown in the IANA zone `zone` (such as "America/New_York"). The name is
    /// checked against the zone list before any zone file is read; an unknown name raises
    /// KeyError "No time zone found with key <name>".
    static DateTime now(std::string_view zone);

    /// The instant's microseconds on the local clock (saturating, for values not built by this
    /// library).
    std::int64_t local_micros() const {
        std::int64_t r;
        if (__builtin_add_overflow(micros, std::int64_t(offset_seconds) * 1000000, &r)) {
            return micros < 0 ? INT64_MIN : INT64_MAX;
        }
        return r;
    }
    Date date() const;                 // the calendar day in its own zone
    std::int64_t time_micros() const;  // microseconds since local midnight
    TimeOfDay time() const;            // the local time of day
    /// The same instant shown in the IANA zone `zone` (KeyError as for `now`).
    DateTime astimezone(std::string_view zone) const;
    /// The same instant shown at a fixed offset (ValueError at 24 hours or more).
    DateTime with_offset(std::int32_t offset_seconds) const;

    int year() const { return date().year(); }
    unsigned month() const { return date().month(); }
    unsigned day() const { return date().day(); }
    unsigned hour() const;
    unsigned minute() const;
    unsigned second() const;
    unsigned microsecond() const;

    /// The instant `n` microseconds later; OverflowError "date value out of range" when its local
    /// day leaves years 1..9999.
    DateTime add_micros(std::int64_t n) const;
    /// `self + timedelta(days=n)` with Python's rounding of fractions to microseconds
    /// (ValueError for NaN, OverflowError for infinity, over 999999999 days, or out of range).
    DateTime add_days(double n) const;
    DateTime add_days(std::int64_t n) const;

    /// The default form "20250704 12:30:00", with four year digits as `Date::strftime()`.
    std::string strftime() const;
    std::string strftime(std::string_view fmt) const;
    /// "2025-07-04T12:30:00+00:00"; microseconds ("12:30:00.500000") only when not zero.
    std::string isoformat(char sep = 'T') const;
    /// Seconds since the epoch (Python `timestamp()`).
    double timestamp() const;

    friend bool operator==(const DateTime& a, const DateTime& b) { return a.micros == b.micros; }
    friend std::strong_ordering operator<=>(const DateTime& a, const DateTime& b) {
        return a.micros <=> b.micros;
    }
};

/// A time of day without a date or zone (Python's naive `time`).
struct TimeOfDay {
    std::int64_t micros = 0;  // since midnight, 0 .. 86399999999

    /// ValueError for a field out of range ("hour must be in 0..23", ...).
    static TimeOfDay from_hms(std::int64_t hour, std::int64_t minute, std::int64_t second = 0,
                              std::int64_t microsecond = 0);
    unsigned hour() const;
    unsigned minute() const;
    unsigned second() const;
    unsigned microsecond() const;
    std::string strftime() const;                      // "12:30:00"
    std::string strftime(std::string_view fmt) const;  // Python `time.strftime` (1900-01-01)
    std::string isoformat() const;                     // "12:30:00", "12:30:00.250000"
    friend auto operator<=>(const TimeOfDay&, const TimeOfDay&) = default;
};

/// Test hook: fixes the instant that `DateTime::now`, `Date::today` and everything built on
/// them read on every call (the zone and the local date still follow from it), or restores the
/// system clock with `std::nullopt`. Thread-safe.
/// Example: set_clock_for_testing(DateTime::fromisoformat("2023-07-04T14:05:09.123456"));
void set_clock_for_testing(std::optional<DateTime> instant);

// ---- comparing and hashing across the two date kinds ---------------------------------------
//
/// A `Date` stands for the instant of its midnight UTC when met with a `DateTime`: so
/// `Date 2023-06-30` equals `DateTime 2023-06-30 00:00:00+00:00` and is before any later instant.
/// The rule is transitive and agrees with `hash_value` (equal values hash alike; the hash is
/// keyed per process, so it differs from one process to the next).

std::strong_ordering compare(Date a, const DateTime& b);
inline std::strong_ordering compare(const DateTime& a, Date b) { return 0 <=> compare(b, a); }
inline bool equal(Date a, const DateTime& b) { return compare(a, b) == 0; }

std::size_t hash_value(Date d);
std::size_t hash_value(const DateTime& dt);
std::size_t hash_value(TimeOfDay t);

}  // namespace expression
