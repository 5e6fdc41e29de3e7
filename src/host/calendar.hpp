// Holiday calendars and business-day arithmetic of the host date library (the host SDK's
// `orvanta.core.datetime.calendar` and the calendar operations of its `Date`).
//
/// A calendar is named by a code ("BR", "ANBIMA", or any code a holiday provider knows);
/// `std::nullopt` stands for no calendar: no day is a holiday, business days are Monday to Friday.
/// "BR" and "ANBIMA" are built in, from the national holiday rules (fixed dates, Carnival,
/// Good Friday and Corpus Christi from Easter); an unknown code has no holidays. The look-up is
/// replaceable at run time (`set_holiday_provider`); a replaced one is asked again in every
/// top-level call (one `solve`, one evaluation, one call of a table function, one calendar
/// operation called on its own), at most once per (code, year) within it.
/// All functions are thread-safe. Dates outside years 1..9999 are never produced: a walk that
/// would leave the range raises OverflowError "date value out of range".
/// Example:
///   using namespace expression;
///   calendar::is_business_day(Date::from_ymd(2026, 5, 1), "BR");          // false (1 May)
///   calendar::delta(Date::from_ymd(2023, 6, 30), 1, "B", std::nullopt);   // 2023-07-03
///   calendar::diff(Date::from_ymd(2023, 6, 14), Date::from_ymd(2024, 1, 1), "M", {});  // 6
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "expression/datetime.hpp"

namespace expression::calendar {

/// A holiday calendar code, or `std::nullopt` for none. A view: the text must outlive the call
/// (a temporary `std::string` argument does).
using CalendarCode = std::optional<std::string_view>;

/// Holidays: date to holiday name.
using HolidayMap = std::map<Date, std::string>;

/// A holiday look-up: the holidays of calendar `code` in `year` (entries of other years are
/// ignored). It may throw; the error then reaches the caller of the calendar operation.
using HolidayProvider = std::function<HolidayMap(std::string_view code, int year)>;

/// The built-in rules: "BR" and "ANBIMA" list 1 Jan, Carnival Monday and Tuesday (Easter - 48,
/// - 47), Good Friday (Easter - 2), 21 Apr, 1 May, Corpus Christi (Easter + 60), 7 Sep, 12 Oct,
/// 2 Nov, 15 Nov, 20 Nov (from 2024) and 25 Dec; any other code lists nothing.
/// Easter Sunday is computed by the anonymous Gregorian algorithm.
HolidayMap builtin_holidays(std::string_view code, int year);

/// Easter Sunday of `year` (anonymous Gregorian algorithm, year 1..9999).
Date easter(int year);

/// Replaces the holiday look-up (an empty function restores the built-in rules). The provider is
/// called without any lock held, so it may call back into this module.
/// Example (a test inventing "BRT", the "BR" holidays plus one day):
///   calendar::set_holiday_provider([](std::string_view code, int year) {
///       if (code != "BRT") return calendar::builtin_holidays(code, year);
///       auto h = calendar::builtin_holidays("BR", year);
///       if (year == 2023) h[Date::from_ymd(2023, 1, 2)] = "Extra";
///       return h;
///   });
void set_holiday_provider(HolidayProvider provider);

/// Whether a replaced look-up stands (rather than the built-in rules).
bool holidays_replaced() noexcept;

/// Forgets what the current call was told, so that a provider whose answers changed within
/// one call is asked again.
void clear_holiday_cache();

/// The host's `calendar.get_holidays(code, years=...)`: the holidays of every year given.
/// A null code gives an empty map.
HolidayMap get_holidays(CalendarCode code, std::span<const int> years);

/// Whether `d` is a holiday of the calendar (never with a null calendar).
bool is_holiday(Date d, CalendarCode code);

/// Monday to Friday and not a holiday of the calendar (`Date.is_business_day`).
bool is_business_day(Date d, CalendarCode code);

/// The latest business day strictly before `d`.
Date previous_business_day(Date d, CalendarCode code);
/// The earliest business day strictly after `d`.
Date next_business_day(Date d, CalendarCode code);
/// `n` business days after `d` (before it for negative `n`); `d` itself is not counted, and
/// 0 gives `d` unchanged. Computed in jumps over whole spans of weekdays (a few rounds, however
/// large `n`), asking for the holidays of every year the span crosses.
Date add_business_days(Date d, std::int64_t n, CalendarCode code);

/// The calendar periods of the boundary operations. A week runs from Sunday to Saturday.
enum class Period { Week, Month, Quarter, Year };

/// The first eligible day of the period that holds `d`, searched from the period's first day on
/// (`Date.get_first_day_of_week/month/quarter/year`). Eligible: not a holiday of the calendar,
/// and with `bizdays` also Monday to Friday. Should no day of the period be eligible, the search
/// goes on past its end. OverflowError "date value out of range" only when the answer lies
/// outside years 1..9999 (the last day of the week of 9999-12-31 without `bizdays`).
Date first_day_of(Period period, Date d, bool bizdays, CalendarCode code);
/// The last eligible day of the period, searched from its last day backwards (and on before its
/// start, should no day of it be eligible).
Date last_day_of(Period period, Date d, bool bizdays, CalendarCode code);
/// `d == first_day_of(period, d, bizdays, code)`.
bool is_first_day_of(Period period, Date d, bool bizdays, CalendarCode code);
/// `d == last_day_of(period, d, bizdays, code)`.
bool is_last_day_of(Period period, Date d, bool bizdays, CalendarCode code);

/// The one message for a periodicity code other than "D", "B", "W", "M", "Y".
inline constexpr const char* INVALID_PERIODICITY =
    "Invalid periodicity. Please choose one of the following: D, B, W, M, Y.";

/// `Date.delta(period=, periodicity=, calendar=)`: "D" days, "B" business days (as
/// `add_business_days`), "W" weeks, "M" months and "Y" years (the day kept, clamped to the end of
/// a shorter month: 2023-01-31 + 1 "M" is 2023-02-28). The calendar counts for "B" only.
/// ValueError INVALID_PERIODICITY for another code; OverflowError out of range.
Date delta(Date d, std::int64_t period, std::string_view periodicity, CalendarCode code);

/// `Date.diff(start, end, periodicity, calendar)`, signed, whole periods:
/// "D" `end - start` days; "B" business days, the start never counted and the end counted when it
/// is a business day (so `diff(d, delta(d, n, "B")) == n` in both directions); "W" whole weeks
/// (days / 7, toward zero); "M" the most months m, toward zero, with `delta(start, m, "M")` not
/// past `end` (dateutil's relativedelta: 2023-01-31 to 2023-02-28 is 1); "Y" those months / 12.
/// ValueError INVALID_PERIODICITY for another code.
std::int64_t diff(Date start, Date end, std::string_view periodicity, CalendarCode code);

/// Length of `DateTime.days_range(start, end)`: the days from `start`, included, to `end`,
/// excluded (0 when `end` is not after `start`).
std::int64_t days_range_count(Date start, Date end);
/// Length of `DateTime.bizdays_range(start, end, calendar)`: the business days in the same span.
std::int64_t bizdays_range_count(Date start, Date end, CalendarCode code);

/// `Date.get_date_from_expression(expression, year, month[, day], calendar=)`. Words are
/// separated by blanks and compared without regard to case. The forms:
///   "previous bizday", "next bizday"        the business day before / after year-month-day
///                                           (`day` required);
///   "<n> bizday"                            the n-th business day of the month;
///   "<n> day"                               day n of the month (any weekday);
///   "<n> bizday after <d>th day"            the n-th business day after / before day d of the
///   "<n> bizday before <d>th day"           month (day d itself never counts; the count runs on
///                                           across months and years);
///   "<n> <weekday> bizday after <d>th day"  the n-th business day falling on the weekday,
///   "<n> <weekday> bizday before <d>th day" counted from day d on (day d included) or back from
///                                           the day before day d.
/// <n> is "1st", "2nd", "3rd", "4th", ... (any of the suffixes st, nd, rd, th, or none) or a
/// word "first" to "tenth"; <weekday> is "Mon".."Fri" or "Monday".."Friday"; <d>th is a day
/// number with any of the suffixes ("2th" included). Anything else raises ValueError, as do a
/// position beyond the month's business days or days, a month outside 1..12 and a year outside
/// 1..9999. `day` is ignored by the forms that carry their own day.
/// Example: date_from_expression("15th bizday", 2024, 11, std::nullopt, "ANBIMA")  // 2024-11-25
Date date_from_expression(std::string_view expression, std::int64_t year, std::int64_t month,
                          std::optional<std::int64_t> day, CalendarCode code);

}  // namespace expression::calendar
