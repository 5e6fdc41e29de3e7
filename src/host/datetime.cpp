// Date, DateTime and TimeOfDay: construction, fields, arithmetic, ISO text, timestamps, the
// clock and time zones. Civil-date arithmetic and zones come from Howard Hinnant's date library
// (<date/date.h>, <date/tz.h> on the system's zoneinfo); the ISO readers are ports of CPython
// 3.11's C code, so they accept and refuse what Python does. strftime/strptime live in
// datetime_format.cpp.
#include "expression/datetime.hpp"

// Debian's libdate-tz is built on the system zoneinfo; its headers must be read the same way.
#if !defined(USE_OS_TZDB) || !USE_OS_TZDB
#error "link the CMake target date::date-tz, which defines USE_OS_TZDB=1"
#endif

#include <date/date.h>
#include <date/tz.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>

#include "expression/errors.hpp"
#include "host/datetime_format.hpp"
#include "value/hashing.hpp"
#include "value/text_form.hpp"

namespace expression {
namespace {

// Implements dates as day counts from 1970-01-01, date-times as UTC microseconds plus an offset in
// seconds, and times of day as microseconds. Text and field input is split into numbers first and
// then goes through from_ymd or from_fields, where ranges are checked; output goes the other way,
// from the count through civil_from_days. Date-time fields are read from the local time, so
// arithmetic adds to local microseconds and make_local takes the offset off again. The one piece
// of mutable shared state is the replaceable clock, which now and today read.
constexpr std::int64_t kMinDays = -719162;  // 0001-01-01
constexpr std::int64_t kMaxDays = 2932896;  // 9999-12-31
constexpr std::int64_t kUsPerSecond = 1000000;
constexpr std::int64_t kUsPerDay = 86400 * kUsPerSecond;

[[noreturn]] void raise_out_of_range() { throw OverflowError("date value out of range"); }

// C++ division drops the fraction toward zero, which would put moments before 1970 on the wrong
// day: -1 / 86400 is 0, while this gives -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}
// Partner of floor_div: for a positive b the result lies in 0..b-1, so -1 second becomes second
// 86399 of the day before.
std::int64_t floor_mod(std::int64_t a, std::int64_t b) {
    std::int64_t r = a % b;
    return (r != 0 && ((r < 0) != (b < 0))) ? r + b : r;
}

struct Civil {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

// Civil date of a day count. Days within about 30000 years go through the date library; farther
// ones (only reachable from values built by hand, or for error messages) use the same algorithm
// in 64 bits.
Civil civil_from_days(std::int64_t n) {
    // The bounds also keep the narrowing to int exact. 11000000 days are about 30117 years, so the
    // year stays within -28147..32087.
    if (n > -11000000 && n < 11000000) {  // the date library's years hold +-32767
        date::year_month_day ymd{date::sys_days{date::days{int(n)}}};
        return {int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day())};
    }
    // Counts from 0000-03-01 instead. With years starting in March the leap day comes last, so
    // month lengths follow one formula, and 400-year eras of 146097 days repeat exactly.
    n += 719468;
    const std::int64_t era = floor_div(n, 146097);
    const std::int64_t doe = n - era * 146097;
    // Removes the leap days from the day of the era before dividing by 365, giving a year of the
    // era in 0..399.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // mp counts months from March = 0 to February = 11. Day 0 would give era 4, year 369 of it,
    // day 306 and mp 10, which is 1 January.
    const std::int64_t mp = (5 * doy + 2) / 153;
    const unsigned d = unsigned(doy - (153 * mp + 2) / 5 + 1);
    const unsigned m = unsigned(mp < 10 ? mp + 3 : mp - 9);
    // January and February close the March-based year, so they belong to the next civil year: 369
    // + 1600 + 1 is 1970.
    return {yoe + era * 400 + (m <= 2), m, d};
}

// Days since 1970-01-01 of a valid civil date (year 1..9999).
std::int64_t days_from_civil(int y, unsigned m, unsigned d) {
    // The date library does not reject an impossible day here, so callers validate with check_ymd
    // or valid_ymd first, or clamp the day as add_months does.
    return date::sys_days{date::year{y} / date::month{m} / date::day{d}}.time_since_epoch().count();
}

unsigned days_in_month(int y, unsigned m) {
    return unsigned((date::year{y} / date::month{m} / date::last).day());
}

[[noreturn]] void raise_year(std::int64_t y) {
    throw ValueError("year " + std::to_string(y) + " is out of range");
}

bool valid_ymd(std::int64_t y, std::int64_t m, std::int64_t d) {
    // The order matters: year and month must be known to be in range before days_in_month narrows
    // them and looks up the month's length.
    return y >= date_settings::MIN_YEAR && y <= date_settings::MAX_YEAR && m >= 1 && m <= 12 &&
           d >= 1 && d <= std::int64_t(days_in_month(int(y), unsigned(m)));
}

void check_ymd(std::int64_t y, std::int64_t m, std::int64_t d) {
    if (!valid_ymd(y, m, d)) throw ValueError(detail::ymd_error(y, m, d));
}

void check_time(std::int64_t h, std::int64_t mi, std::int64_t s, std::int64_t us) {
    // The first wrong field from the hour down decides the message. A leap second, written as 60,
    // is refused.
    if (h < 0 || h > 23) throw ValueError("hour must be in 0..23");
    if (mi < 0 || mi > 59) throw ValueError("minute must be in 0..59");
    if (s < 0 || s > 59) throw ValueError("second must be in 0..59");
    if (us < 0 || us > 999999) throw ValueError("microsecond must be in 0..999999");
}

void check_offset(std::int64_t off) {
    if (off <= -86400 || off >= 86400) {
        throw ValueError(
            "offset must be a timedelta strictly between -timedelta(hours=24) and "
            "timedelta(hours=24), not " +
            detail::timedelta_repr(off) + ".");
    }
}

// A DateTime from local microseconds and an offset; OverflowError when the local day is out of
// range.
DateTime make_local(__int128 local, std::int32_t offset) {
    // Rounds the day down in 128 bits, because floor_div takes 64 and the caller's sum may not fit
    // there. Once the day is in range, the narrowing below cannot lose anything.
    __int128 days = local / kUsPerDay - ((local % kUsPerDay) < 0 ? 1 : 0);
    if (days < kMinDays || days > kMaxDays) raise_out_of_range();
    // The range test covers the local day, not the stored instant: 0001-01-01 00:00 at offset
    // +3600 is kept as an instant one hour before year 1 in UTC.
    return DateTime{std::int64_t(local - __int128(offset) * kUsPerSecond), offset};
}

std::string pad4(std::int64_t y) {
    std::string s = std::to_string(y);
    if (s.size() < 4) s.insert(0, 4 - s.size(), '0');
    return s;
}
std::string two(unsigned v) { return {char('0' + v / 10 % 10), char('0' + v % 10)}; }

// time_us must already lie within one day, as from time_micros or floor_mod. local_seconds counts
// wall-clock seconds, without the offset taken off; an empty offset marks a value that has none.
detail::BrokenDown broken_down(Date d, std::int64_t time_us, std::optional<std::int32_t> offset) {
    detail::BrokenDown t;
    t.date = d;
    t.hour = unsigned(time_us / 3600000000);
    t.minute = unsigned(time_us / 60000000 % 60);
    t.second = unsigned(time_us / 1000000 % 60);
    t.microsecond = unsigned(time_us % 1000000);
    t.offset = offset;
    t.local_seconds = std::int64_t(d.days) * 86400 + time_us / 1000000;
    return t;
}

// ---- ISO 8601 readers: CPython 3.11 Modules/_datetimemodule.c -----------------------------

struct IsoText {
    std::string_view s;
    // The C code reads a NUL-terminated buffer; past the end it sees '\0'.
    char at(std::size_t i) const { return i < s.size() ? s[i] : '\0'; }
};

bool iso_digit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly n digits and moves p past them. On failure p and out keep what was read so far, so
// callers must give up on false.
bool parse_digits(const IsoText& t, std::size_t& p, int& out, std::size_t n) {
    out = 0;
    for (std::size_t k = 0; k < n; ++k) {
        char c = t.at(p);
        if (!iso_digit(c)) return false;
        out = out * 10 + (c - '0');
        ++p;
    }
    return true;
}

// Ordinal (1 = 0001-01-01) of a proleptic Gregorian date, for any year (as CPython's ymd_to_ord).
std::int64_t ymd_to_ord(std::int64_t y, unsigned m, unsigned d) {
    std::int64_t yy = y - 1;
    static const int before_month[] = {0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    bool is_leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    // Rounding down keeps years up to 0 right, which an ISO text with year 0000 can reach: for
    // year 0 this is -366. For 1970 it is 719162, so 1970-01-01 has ordinal 719163.
    std::int64_t days_before_year =
        yy * 365 + floor_div(yy, 4) - floor_div(yy, 100) + floor_div(yy, 400);
    return days_before_year + before_month[m] + (m > 2 && is_leap ? 1 : 0) + d;
}

// Turns an ISO week date into a civil date. Returns 0, or -2 for a week and -4 for a day the year
// does not have.
int iso_to_ymd(int iso_year, int iso_week, int iso_day, std::int64_t& year, unsigned& month,
               unsigned& day) {
    if (iso_week <= 0 || iso_week >= 53) {
        bool out_of_range = true;
        if (iso_week == 53) {
            // Ordinal 1 is a Monday, so this counts Monday as 0. A year has a week 53 when it
            // starts on a Thursday, or on a Wednesday in a leap year, as 2020 did.
            std::int64_t first_weekday = floor_mod(ymd_to_ord(iso_year, 1, 1) + 6, 7);
            bool is_leap = (iso_year % 4 == 0 && iso_year % 100 != 0) || iso_year % 400 == 0;
            if (first_weekday == 3 || (first_weekday == 2 && is_leap)) out_of_range = false;
        }
        if (out_of_range) return -2;
    }
    if (iso_day <= 0 || iso_day >= 8) return -4;
    std::int64_t first_day = ymd_to_ord(iso_year, 1, 1);
    std::int64_t first_weekday = floor_mod(first_day + 6, 7);
    // Week 1 is the one holding the year's first Thursday. If 1 January falls on Friday to Sunday,
    // week 1 starts on the Monday after: 2023 began on a Sunday (6), so its week 1 starts on 2
    // January.
    std::int64_t week1_monday = first_day - first_weekday + (first_weekday > 3 ? 7 : 0);
    std::int64_t ordinal = week1_monday + (iso_week - 1) * 7 + iso_day - 1;
    // The result may lie in a neighbouring year: 2020-W53-5 is 2021-01-01. It can also fall before
    // year 1, which from_ymd then refuses.
    Civil c = civil_from_days(ordinal - 719163);
    year = c.year;
    month = c.month;
    day = c.day;
    return 0;
}

// Checks the shape of a calendar or week date. Month and day ranges are left to from_ymd; week and
// weekday numbers are checked by iso_to_ymd. Callers look only at the sign of the result, not at
// the code.
int parse_isoformat_date(const IsoText& t, std::size_t len, std::int64_t& year, unsigned& month,
                         unsigned& day) {
    std::size_t p = 0;
    int y = 0;
    if (!parse_digits(t, p, y, 4)) return -1;
    // The fifth character fixes the style for the whole date: a dash here makes the later dash
    // mandatory, and without it none is accepted.
    const bool uses_separator = t.at(p) == '-';
    if (uses_separator) ++p;
    if (t.at(p) == 'W') {
        ++p;
        int iso_week = 0, iso_day = 0;
        if (!parse_digits(t, p, iso_week, 2)) return -3;
        // A week without a day stands for its Monday. len marks the end of the date part, so a
        // time that follows is not taken for the day digit.
        if (p < len) {
            if (uses_separator && t.at(p++) != '-') return -2;
            if (!parse_digits(t, p, iso_day, 1)) return -4;
        } else {
            iso_day = 1;
        }
        int rv = iso_to_ymd(y, iso_week, iso_day, year, month, day);
        return rv ? -3 + rv : 0;
    }
    int m = 0, d = 0;
    if (!parse_digits(t, p, m, 2)) return -1;
    if (uses_separator && t.at(p++) != '-') return -2;
    if (!parse_digits(t, p, d, 2)) return -1;
    year = y;
    month = unsigned(m);
    day = unsigned(d);
    return 0;
}

// Returns 0 at the end of the text, 1 when text follows, negative on failure.
int parse_hh_mm_ss_ff(const IsoText& t, std::size_t p, std::size_t p_end, int& hour, int& minute,
                      int& second, int& microsecond) {
    hour = minute = second = microsecond = 0;
    int* vals[3] = {&hour, &minute, &second};
    bool has_separator = true;
    for (std::size_t i = 0; i < 3; ++i) {
        if (!parse_digits(t, p, *vals[i], 2)) return -3;
        // Takes the character after each pair along with it. The one after the hour decides
        // whether colons are used throughout.
        char c = t.at(p++);
        if (i == 0) has_separator = c == ':';
        // At the end of the range, the character just taken tells whether text goes on: a NUL
        // means the text is over.
        if (p >= p_end) return c != '\0';
        if (has_separator && c == ':') continue;
        if (c == '.' || c == ',') break;
        if (!has_separator) {
            // In the compact style that character is the first digit of the next field, so it is
            // given back.
            --p;
        } else {
            return -4;
        }
    }
    std::size_t len_remains = p_end - p;
    // At most six fraction digits count; further ones are skipped without rounding.
    std::size_t to_parse = len_remains >= 6 ? 6 : len_remains;
    if (to_parse == 0) return -3;
    if (!parse_digits(t, p, microsecond, to_parse)) return -3;
    static const int correction[] = {100000, 10000, 1000, 100, 10};
    // Scales a short fraction to microseconds: ".25" reads as 25 and is multiplied by 10000,
    // giving 250000.
    if (to_parse < 6) microsecond *= correction[to_parse - 1];
    while (iso_digit(t.at(p))) ++p;
    return t.at(p) != '\0';
}

// Splits the text at the first Z, plus or minus and reads both sides with parse_hh_mm_ss_ff.
// Returns 0 without an offset, 1 with one and a negative number on failure.
int parse_isoformat_time(const IsoText& t, std::size_t start, std::size_t end, int& hour,
                         int& minute, int& second, int& microsecond, int& tzoffset, int& tzusec) {
    std::size_t tz = start;
    do {
        char c = t.at(tz);
        if (c == 'Z' || c == '+' || c == '-') break;
    } while (++tz < end);
    int rv = parse_hh_mm_ss_ff(t, start, tz, hour, minute, second, microsecond);
    if (rv < 0) return rv;
    // With no offset, leftover text after the time is an error. With one, the offset sign itself
    // makes rv 1, so it is not tested further down.
    if (tz == end) return rv == 1 ? -5 : 0;
    if (t.at(tz) == 'Z') {
        tzoffset = 0;
        tzusec = 0;
        return t.at(tz + 1) != '\0' ? -5 : 1;
    }
    int sign = t.at(tz) == '-' ? -1 : 1;
    int tzh = 0, tzm = 0, tzs = 0;
    rv = parse_hh_mm_ss_ff(t, tz + 1, end, tzh, tzm, tzs, tzusec);
    // The sign applies to the whole offset, not just the hours: "-03:30" gives -12600. Whether it
    // stays under 24 hours is checked in fromisoformat.
    tzoffset = sign * (tzh * 3600 + tzm * 60 + tzs);
    tzusec *= sign;
    // Leftover text (1) and failure (negative) both make the offset invalid.
    return rv ? -5 : 1;
}

// Returns the length of the date part, judged from its style: 10 for "2023-07-04", 8 for
// "20230704", 7 for "2023W27". The separator may be any character, so it cannot simply be searched
// for.
std::ptrdiff_t find_isoformat_datetime_separator(const IsoText& t, std::size_t len) {
    if (len == 7) return 7;
    if (t.at(4) == '-') {
        if (t.at(5) == 'W') {
            if (len < 8) return -1;
            if (len > 8 && t.at(8) == '-') {
                if (len == 9) return -1;
                // After "2023-W27-" a digit at position 10 means that the dash was the separator
                // and a time follows, as in "2023-W27-12:30". Otherwise the dash leads to the
                // weekday and the date is 10 long.
                if (len > 10 && iso_digit(t.at(10))) return 8;
                return 10;
            }
            return 8;
        }
        return 10;
    }
    if (t.at(4) == 'W') {
        std::size_t idx = 7;
        for (; idx < len; ++idx) {
            if (!iso_digit(t.at(idx))) break;
        }
        if (idx < 9) return std::ptrdiff_t(idx);
        // The separator is itself a digit here, so the length of the digit run decides: the choice
        // of 7 or 8 leaves an even number of digits for the time. A run ending at 12 leaves
        // positions 8 to 11.
        return idx % 2 == 0 ? 7 : 8;
    }
    return 8;
}

[[noreturn]] void raise_invalid_iso(std::string_view text) {
    throw ValueError("Invalid isoformat string: " + text_repr(text));
}

// ---- time zones --------------------------------------------------------------------------

// The zone named `name`, checked against the zone list before anything of it is read. Names are
// IANA keys: an upper-case letter first, then letters, digits and "/_+-" (so no "." or ".."
// path parts, and none of the data files beside the zones in the zoneinfo directory).
const date::time_zone* find_zone(std::string_view name) {
    // A malformed name, a missing zone and a zone database that cannot be loaded all give this
    // same KeyError.
    auto unknown = [&]() -> KeyError {
        return KeyError("No time zone found with key " + std::string(name));
    };
    if (name.empty() || name.size() > 255 || !(name[0] >= 'A' && name[0] <= 'Z')) throw unknown();
    for (char c : name) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '/' || c == '_' || c == '+' || c == '-';
        if (!ok) throw unknown();
    }
    if (name.find("//") != std::string_view::npos || name.back() == '/') throw unknown();
    const date::tzdb* db = nullptr;
    try {
        db = &date::get_tzdb();
    } catch (const std::exception&) {
        throw unknown();
    }
    // The binary search relies on the library keeping its zones sorted by name. It finds the first
    // name not less than the one asked for, hence the equality test. The returned zone belongs to
    // the library's database.
    auto it =
        std::lower_bound(db->zones.begin(), db->zones.end(), name,
                         [](const date::time_zone& z, std::string_view n) { return z.name() < n; });
    if (it == db->zones.end() || it->name() != name) throw unknown();
    return &*it;
}

std::int32_t zone_offset(std::string_view zone, std::int64_t utc_micros) {
    // Stays outside the try block so that an unknown name remains a KeyError; a failure while
    // reading the zone's data becomes a ValueError.
    const date::time_zone* z = find_zone(zone);
    try {
        auto secs = date::sys_seconds{std::chrono::seconds{floor_div(utc_micros, kUsPerSecond)}};
        return std::int32_t(z->get_info(secs).offset.count());
    } catch (const std::exception& e) {
        throw ValueError("time zone " + std::string(zone) + " could not be read: " + e.what());
    }
}

// The fixed instant of the test clock, or kNoFixedClock for the system clock.
constexpr std::int64_t kNoFixedClock = INT64_MIN;
// Shared by all threads. Relaxed order is enough, since no other data is published through this
// value.
std::atomic<std::int64_t> fixed_clock{kNoFixedClock};

std::int64_t now_micros() {
    // Loaded once, so that the value tested is the value returned even if another thread resets
    // the clock in between.
    const std::int64_t fixed = fixed_clock.load(std::memory_order_relaxed);
    if (fixed != kNoFixedClock) return fixed;
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

// Python's _PyTime_RoundHalfEven.
double round_half_even(double x) {
    double rounded = std::round(x);
    // std::round moves ties away from zero, so a tie is redone on half the value: 2.5 gives 2 *
    // round(1.25) = 2, and 3.5 gives 2 * round(1.75) = 4.
    if (std::fabs(x - rounded) == 0.5) rounded = 2.0 * std::round(x / 2.0);
    return rounded;
}

// us must lie in 0..999999, so that it cannot change the day. Unlike add_days, this reports a bad
// range as a ValueError naming the year.
DateTime from_epoch(std::int64_t seconds, std::int64_t us) {
    std::int64_t days = floor_div(seconds, 86400);
    // Must come before the multiplication below, which could overflow for a large count of
    // seconds.
    if (days < kMinDays || days > kMaxDays) raise_year(civil_from_days(days).year);
    return DateTime{seconds * kUsPerSecond + us, 0};
}

// Monday comes first to match Date::weekday, which indexes this table.
constexpr std::array<std::string_view, 7> kDayNames = {
    "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> kMonthNames = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};

// The fields of a default form at fixed places, all ASCII digits ("20230704",
// "20230704 01:02:03"); nothing when the text has another shape. On such a text Python's
// strptime in the default form takes every field at its full width, so it accepts exactly the
// fields that make a real day and time, as these fast paths do; every other text goes to the
// general strptime.
bool fixed_digits(std::string_view text, std::size_t length) {
    if (text.size() != length) return false;
    for (std::size_t i = 0; i < length; ++i) {
        const char c = text[i];
        // Only the date-time form is long enough to reach the separator places 8, 11 and 14; an
        // eight-character date must be digits throughout.
        if (!(i == 8 ? c == ' ' : (i == 11 || i == 14) ? c == ':' : iso_digit(c))) return false;
    }
    return true;
}

// Does no checks of its own: fixed_digits must have accepted the text before.
int digits_at(std::string_view text, std::size_t from, std::size_t n) {
    int v = 0;
    for (std::size_t i = from; i < from + n; ++i) v = v * 10 + (text[i] - '0');
    return v;
}

// The day of a text of the fixed date shape, or nothing when its fields make none.
std::optional<Date> fixed_form_date(std::string_view text) {
    const int y = digits_at(text, 0, 4), m = digits_at(text, 4, 2), d = digits_at(text, 6, 2);
    if (!valid_ymd(y, m, d)) return std::nullopt;
    return Date{std::int32_t(days_from_civil(y, unsigned(m), unsigned(d)))};
}

// The date-time of a text of the fixed date-time shape, or nothing.
std::optional<DateTime> fixed_form_date_time(std::string_view text) {
    const int y = digits_at(text, 0, 4), m = digits_at(text, 4, 2), d = digits_at(text, 6, 2);
    const int h = digits_at(text, 9, 2), mi = digits_at(text, 12, 2), sec = digits_at(text, 15, 2);
    // The shape guarantees digits, not sense: 20230231 passes fixed_digits and ends here. After
    // these tests from_fields has nothing left to refuse.
    if (!valid_ymd(y, m, d) || h > 23 || mi > 59 || sec > 59) return std::nullopt;
    return DateTime::from_fields(y, m, d, h, mi, sec);
}

}  // namespace

// Gives the message for the first wrong field, or an empty string for a valid date. Year and month
// are tested first because days_in_month needs both in range.
std::string detail::ymd_error(std::int64_t y, std::int64_t m, std::int64_t d) {
    if (y < date_settings::MIN_YEAR || y > date_settings::MAX_YEAR)
        return "year " + std::to_string(y) + " is out of range";
    if (m < 1 || m > 12) return "month must be in 1..12";
    if (d < 1 || d > std::int64_t(days_in_month(int(y), unsigned(m))))
        return "day is out of range for month";
    return {};
}

// ---- Date ----------------------------------------------------------------------------------

Date Date::from_ymd(std::int64_t year, std::int64_t month, std::int64_t day) {
    check_ymd(year, month, day);
    return Date{std::int32_t(days_from_civil(int(year), unsigned(month), unsigned(day)))};
}

Date Date::from_days(std::int64_t n) {
    if (n < kMinDays || n > kMaxDays) raise_out_of_range();
    return Date{std::int32_t(n)};
}

Date Date::fromordinal(std::int64_t ordinal) {
    if (ordinal < 1) throw ValueError("ordinal must be >= 1");
    // Ordinal 1 becomes -719162, the first day allowed, so the test above already covers the lower
    // end.
    std::int64_t n = ordinal - 719163;
    if (n > kMaxDays) raise_year(civil_from_days(n).year);
    return Date{std::int32_t(n)};
}

Date Date::strptime(std::string_view text) {
    // The text is read a second time only after a failure, to raise the detailed error.
    if (std::optional<Date> d = try_strptime(text)) return *d;
    return strptime(text, date_settings::DEFAULT_DATE_FORMAT);  // raises Python's error
}

std::optional<Date> Date::try_strptime(std::string_view text) {
    // A text of the fixed shape is decided here for good; the general reader sees only other
    // shapes.
    if (fixed_digits(text, date_settings::DEFAULT_DATE_FORMAT_LEN)) return fixed_form_date(text);
    std::optional<detail::ParsedDateTime> p = detail::strptime_default(text, false);
    if (!p) return std::nullopt;
    return from_ymd(p->year, p->month, p->day);
}

Date Date::strptime(std::string_view text, std::string_view format) {
    // A time and offset in the text are read and then dropped; the date kept is the local one, not
    // the UTC one.
    return DateTime::strptime(text, format).date();
}

Date Date::fromisoformat(std::string_view text) {
    IsoText t{text};
    std::size_t len = text.size();
    std::int64_t y = 0;
    unsigned m = 0, d = 0;
    // The three lengths cover "2023W27", "20230704", "2023-W27" and "2023-07-04". A bad shape is
    // reported as an invalid string, while "2023-02-30" has a good shape and gets from_ymd's
    // message about the day.
    int rv = (len == 7 || len == 8 || len == 10) ? parse_isoformat_date(t, len, y, m, d) : -1;
    if (rv < 0) raise_invalid_iso(text);
    return from_ymd(y, m, d);
}

// Uses the system's local time zone, unlike DateTime::now, which is UTC, so the two can name
// different days. UTC is the fallback when localtime_r fails.
Date Date::today() {
    const std::time_t now = std::time_t(floor_div(now_micros(), kUsPerSecond));
    std::tm local{};
    if (!localtime_r(&now, &local)) return DateTime::now().date();
    return from_ymd(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

bool Date::is_string_date(std::string_view text) {
    // Only the fixed forms, which fromisoformat reads back as well (days_range relies on it).
    if (fixed_digits(text, date_settings::DEFAULT_DATE_FORMAT_LEN))
        return fixed_form_date(text).has_value();
    if (fixed_digits(text, date_settings::DEFAULT_DATE_TIME_FORMAT_LEN))
        return fixed_form_date_time(text).has_value();
    return false;
}

Date Date::ensure(const DateTime& dt) { return dt.date(); }

int Date::year() const { return int(civil_from_days(days).year); }
unsigned Date::month() const { return civil_from_days(days).month; }
unsigned Date::day() const { return civil_from_days(days).day; }
unsigned Date::quarter() const { return (month() - 1) / 3 + 1; }
// Monday is 0. Day 0 was a Thursday, hence the 3, and floor_mod keeps days before 1970 right.
unsigned Date::weekday() const { return unsigned(floor_mod(std::int64_t(days) + 3, 7)); }

unsigned Date::day_of_year() const {
    Civil c = civil_from_days(days);
    static const unsigned before[] = {0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    bool l = (c.year % 4 == 0 && c.year % 100 != 0) || c.year % 400 == 0;
    // The leap day counts from March on: 2024-03-01 is 59 + 1 + 1 = 61.
    return before[c.month] + (c.month > 2 && l ? 1 : 0) + c.day;
}

// Weeks are blocks of seven days from 1 January, not ISO weeks: 8 January is in week 2 whatever
// its weekday.
unsigned Date::week_of_year() const { return (day_of_year() - 1) / 7 + 1; }
unsigned Date::week_of_month() const { return (day() - 1) / 7 + 1; }
std::string_view Date::month_name() const { return kMonthNames[month() - 1]; }
std::string_view Date::day_name() const { return kDayNames[weekday()]; }

Date Date::add_days(std::int64_t n) const {
    std::int64_t r;
    // A large n could wrap the sum back into the valid range, so the overflow is caught before
    // from_days tests it.
    if (__builtin_add_overflow(std::int64_t(days), n, &r)) raise_out_of_range();
    return from_days(r);
}

Date Date::add_months(std::int64_t n) const {
    Civil c = civil_from_days(days);
    // Months since year 0, in 128 bits so that no count can overflow.
    __int128 total = __int128(c.year) * 12 + (c.month - 1) + n;
    // Rounds down, so that a negative total gives a negative year, which the next test refuses.
    __int128 y = total / 12 - ((total % 12) < 0 ? 1 : 0);
    if (y < date_settings::MIN_YEAR || y > date_settings::MAX_YEAR) raise_out_of_range();
    unsigned m = unsigned(total - y * 12) + 1;
    // Clamps to the shorter month: 2023-01-31 plus one month has total 24277, so year 2023, month
    // 2, and the day becomes min(31, 28) = 28.
    unsigned d = std::min(c.day, days_in_month(int(y), m));
    return Date{std::int32_t(days_from_civil(int(y), m, d))};
}

Date Date::add_years(std::int64_t n) const {
    // Keeps n * 12 from overflowing. No valid shift is lost, since more than 9998 years leaves
    // 1..9999 from any date within it.
    if (n > 10000 || n < -10000) raise_out_of_range();
    return add_months(n * 12);
}

// The default forms always write four year digits, so that every one has its stated length and
// reads back ("00010101"); an explicit "%Y" writes the year as Python on Linux does ("1").
std::string Date::strftime() const {
    Civil c = civil_from_days(days);
    return pad4(c.year) + two(c.month) + two(c.day);
}

std::string Date::strftime(std::string_view fmt) const {
    return detail::py_strftime(broken_down(*this, 0, std::nullopt), fmt);
}

std::string Date::isoformat() const {
    Civil c = civil_from_days(days);
    return pad4(c.year) + "-" + two(c.month) + "-" + two(c.day);
}

// ---- DateTime ------------------------------------------------------------------------------

DateTime DateTime::from_date(Date d) {
    // A Date can hold a day beyond the limits, for example the one DateTime::date returns for an
    // instant out of range.
    if (d.days < kMinDays || d.days > kMaxDays) raise_out_of_range();
    return DateTime{std::int64_t(d.days) * kUsPerDay, 0};
}

DateTime DateTime::from_fields(std::int64_t year, std::int64_t month, std::int64_t day,
                               std::int64_t hour, std::int64_t minute, std::int64_t second,
                               std::int64_t microsecond, std::int32_t offset_seconds) {
    Date d = Date::from_ymd(year, month, day);
    check_time(hour, minute, second, microsecond);
    check_offset(offset_seconds);
    std::int64_t local = std::int64_t(d.days) * kUsPerDay +
                         ((hour * 60 + minute) * 60 + second) * kUsPerSecond + microsecond;
    // The fields are local time, and the offset is taken off to store UTC: 1970-01-01 00:00 at
    // -10800 is stored as 10800000000. A local time in range may therefore have an instant just
    // outside it.
    return DateTime{local - std::int64_t(offset_seconds) * kUsPerSecond, offset_seconds};
}

DateTime DateTime::strptime(std::string_view text) {
    if (std::optional<DateTime> dt = try_strptime(text)) return *dt;
    return strptime(text, date_settings::DEFAULT_DATE_TIME_FORMAT);  // raises Python's error
}

std::optional<DateTime> DateTime::try_strptime(std::string_view text) {
    if (fixed_digits(text, date_settings::DEFAULT_DATE_TIME_FORMAT_LEN))
        return fixed_form_date_time(text);
    std::optional<detail::ParsedDateTime> p = detail::strptime_default(text, true);
    if (!p) return std::nullopt;
    return from_fields(p->year, p->month, p->day, p->hour, p->minute, p->second);
}

DateTime DateTime::strptime(std::string_view text, std::string_view format) {
    detail::ParsedDateTime p = detail::py_strptime(text, format);
    // A text without an offset is taken as UTC.
    return from_fields(p.year, p.month, p.day, p.hour, p.minute, p.second, p.microsecond,
                       p.offset.value_or(0));
}

std::optional<DateTime> DateTime::try_strptime(std::string_view text, std::string_view format) {
    std::optional<detail::ParsedDateTime> p = detail::try_py_strptime(text, format);
    // Empty covers what the reader rejects; a field that from_fields refuses still raises.
    if (!p) return std::nullopt;
    return from_fields(p->year, p->month, p->day, p->hour, p->minute, p->second, p->microsecond,
                       p->offset.value_or(0));
}

DateTime DateTime::fromisoformat(std::string_view text) {
    IsoText t{text};
    const std::size_t len = text.size();
    const std::ptrdiff_t sep = find_isoformat_datetime_separator(t, len);
    if (sep < 0) raise_invalid_iso(text);
    std::int64_t y = 0;
    unsigned mo = 0, d = 0;
    int hour = 0, minute = 0, second = 0, us = 0, tzoffset = 0, tzusec = 0;
    int rv = parse_isoformat_date(t, std::size_t(sep), y, mo, d);
    // A text that ends with its date means midnight UTC. The separator is skipped without a look
    // at what it is.
    if (!rv && len > std::size_t(sep)) {
        rv = parse_isoformat_time(t, std::size_t(sep) + 1, len, hour, minute, second, us, tzoffset,
                                  tzusec);
    }
    if (rv < 0) raise_invalid_iso(text);
    if (rv == 1) {
        // The range is tested in microseconds, before the fraction is refused, so an offset that
        // is both too large and fractional gets the range message.
        const std::int64_t total_us = std::int64_t(tzoffset) * kUsPerSecond + tzusec;
        if (total_us <= -kUsPerDay || total_us >= kUsPerDay) {
            throw ValueError(
                "offset must be a timedelta strictly between -timedelta(hours=24) and "
                "timedelta(hours=24), not " +
                detail::timedelta_repr(tzoffset, tzusec) + ".");
        }
        if (tzusec != 0) {
            throw ValueError("UTC offsets with a fraction of a second are not supported: " +
                             text_repr(text));
        }
    }
    // Without an offset in the text, the fields are taken as UTC.
    return from_fields(y, mo, d, hour, minute, second, us, rv == 1 ? tzoffset : 0);
}

DateTime DateTime::fromtimestamp(double seconds) {
    if (std::isnan(seconds)) throw ValueError("Invalid value NaN (not a number)");
    double intpart;
    // Both parts carry the sign of the input, while from_epoch needs a fraction of 0..999999. So
    // -1.5 is split into -1 and -500000 and then moved to -2 seconds and 500000 microseconds.
    double floatpart = std::modf(seconds, &intpart);
    floatpart = round_half_even(floatpart * 1e6);
    // Rounding can fill up the second: a fraction of 0.9999999 becomes 1000000 and is carried
    // over.
    if (floatpart >= 1e6) {
        floatpart -= 1e6;
        intpart += 1.0;
    } else if (floatpart < 0) {
        floatpart += 1e6;
        intpart -= 1.0;
    }
    // Infinity ends here too. The upper bound is excluded because 2**63 itself does not fit, and
    // converting such a double to an integer is undefined.
    if (!(intpart >= -9223372036854775808.0 && intpart < 9223372036854775808.0)) {
        throw OverflowError("timestamp out of range for platform time_t");
    }
    return from_epoch(std::int64_t(intpart), std::int64_t(floatpart));
}

DateTime DateTime::fromtimestamp(std::int64_t seconds) { return from_epoch(seconds, 0); }

DateTime DateTime::now() { return DateTime{now_micros(), 0}; }

// Affects all threads, and today as well as both forms of now. Passing nothing brings the system
// clock back.
void set_clock_for_testing(std::optional<DateTime> instant) {
    fixed_clock.store(instant ? instant->micros : kNoFixedClock, std::memory_order_relaxed);
}

DateTime DateTime::now(std::string_view zone) {
    // The clock is read once, so that the offset is the one in force at the very instant returned.
    std::int64_t us = now_micros();
    return DateTime{us, zone_offset(zone, us)};
}

Date DateTime::date() const {
    std::int64_t n = floor_div(local_micros(), kUsPerDay);
    // An instant whose local day is out of range becomes the day just beyond the limit, which
    // from_date and from_days refuse, rather than a valid date.
    return Date{std::int32_t(std::clamp(n, kMinDays - 1, kMaxDays + 1))};
}

// Rounding down keeps this within 0..86399999999, also before 1970: a local count of -1 is the
// last microsecond of a day.
std::int64_t DateTime::time_micros() const { return floor_mod(local_micros(), kUsPerDay); }
TimeOfDay DateTime::time() const { return TimeOfDay{time_micros()}; }

DateTime DateTime::astimezone(std::string_view zone) const {
    // The instant stays the same and just the offset changes, so the result still compares equal
    // in time while its fields differ.
    return DateTime{micros, zone_offset(zone, micros)};
}

DateTime DateTime::with_offset(std::int32_t offset) const {
    check_offset(offset);
    return DateTime{micros, offset};
}

unsigned DateTime::hour() const { return unsigned(time_micros() / 3600000000); }
unsigned DateTime::minute() const { return unsigned(time_micros() / 60000000 % 60); }
unsigned DateTime::second() const { return unsigned(time_micros() / 1000000 % 60); }
unsigned DateTime::microsecond() const { return unsigned(time_micros() % 1000000); }

DateTime DateTime::add_micros(std::int64_t n) const {
    // Widened before adding, so that the sum cannot overflow ahead of the range test. The offset
    // is carried over, not looked up again, so a daylight saving change in between is not
    // followed.
    return make_local(__int128(local_micros()) + n, offset_seconds);
}

DateTime DateTime::add_days(std::int64_t n) const {
    if (n > 999999999 || n < -999999999) {
        throw OverflowError("days=" + std::to_string(n) + "; must have magnitude <= 999999999");
    }
    return make_local(__int128(local_micros()) + __int128(n) * kUsPerDay, offset_seconds);
}

DateTime DateTime::add_days(double n) const {
    if (std::isnan(n)) throw ValueError("cannot convert float NaN to integer");
    if (std::isinf(n)) throw OverflowError("cannot convert float infinity to integer");
    // CPython's timedelta(days=n): whole days, then whole microseconds of the fraction, the
    // leftover rounded half to even.
    double whole;
    double frac = std::modf(n, &whole);
    // Bounds the value before the conversion to an integer, which is undefined for a double that
    // does not fit.
    if (std::fabs(whole) > 1e12) throw OverflowError("Python int too large to convert to C int");
    __int128 total = __int128(std::int64_t(whole)) * kUsPerDay;
    double us_whole;
    // For n = 1.5 the whole day gives 86400000000 and the fraction 43200000000 microseconds, with
    // no leftover.
    double leftover = std::modf(frac * double(kUsPerDay), &us_whole);
    total += __int128(std::int64_t(us_whole));
    if (leftover != 0.0) {
        double rounded = std::round(leftover);
        if (std::fabs(rounded - leftover) == 0.5) {
            // The tie must make the total even, not just the leftover: 0.5 on an odd total gives 2
            // * round(0.75) - 1 = 1, on an even total 0.
            int is_odd = int(total & 1);
            rounded = 2.0 * std::round((leftover + is_odd) * 0.5) - is_odd;
        }
        total += __int128(std::int64_t(rounded));
    }
    __int128 days = total / kUsPerDay - ((total % kUsPerDay) < 0 ? 1 : 0);
    // Tested before the 999999999 limit, so that each size of number gets its own message.
    if (days > INT32_MAX || days < INT32_MIN)
        throw OverflowError("Python int too large to convert to C int");
    if (days > 999999999 || days < -999999999) {
        throw OverflowError("days=" + std::to_string(std::int64_t(days)) +
                            "; must have magnitude <= 999999999");
    }
    return make_local(__int128(local_micros()) + total, offset_seconds);
}

// The fraction of a second and the offset are not written, so reading the text back gives the
// local time as UTC.
std::string DateTime::strftime() const {
    const std::int64_t t = time_micros();
    return date().strftime() + " " + two(unsigned(t / 3600000000)) + ":" +
           two(unsigned(t / 60000000 % 60)) + ":" + two(unsigned(t / 1000000 % 60));
}

std::string DateTime::strftime(std::string_view fmt) const {
    return detail::py_strftime(broken_down(date(), time_micros(), offset_seconds), fmt);
}

std::string DateTime::isoformat(char sep) const {
    std::int64_t t = time_micros();
    std::string s = date().isoformat();
    s += sep;
    s += two(unsigned(t / 3600000000)) + ":" + two(unsigned(t / 60000000 % 60)) + ":" +
         two(unsigned(t / 1000000 % 60));
    // The fraction appears when it is not zero, and then with all six digits. The loop fills them
    // from the right, so 1500 becomes "001500".
    if (unsigned us = unsigned(t % 1000000)) {
        std::string f(6, '0');
        for (int k = 5; k >= 0; --k, us /= 10) f[k] = char('0' + us % 10);
        s += "." + f;
    }
    std::int32_t off = offset_seconds;
    s += off < 0 ? '-' : '+';
    // Works on the magnitude, the sign being written already: -12600 gives 3 hours and 210 % 60 =
    // 30 minutes, so "-03:30". Seconds follow only when there are some.
    unsigned a = unsigned(off < 0 ? -std::int64_t(off) : off);
    s += two(a / 3600) + ":" + two(a / 60 % 60);
    if (a % 60) s += ":" + two(a % 60);
    return s;
}

double DateTime::timestamp() const {
    // Python divides the integer microseconds by 10**6, correctly rounded. Below 2**53 both
    // operands are exact doubles and one division rounds correctly; above, the 53-bit quotient is
    // found in integers and rounded half to even.
    if (micros > -(std::int64_t(1) << 53) && micros < (std::int64_t(1) << 53)) {
        return double(micros) / 1e6;
    }
    const bool negative = micros < 0;
    const unsigned __int128 a =
        negative ? (unsigned __int128)(-(__int128)micros) : (unsigned __int128)micros;
    int bits = 0;
    for (unsigned __int128 x = a; x; x >>= 1) ++bits;
    // Shifts the magnitude to 73 bits, so that dividing by 10**6, just under 2**20, leaves a
    // quotient of 53 or 54 bits. The loop then settles k so that m has exactly 53.
    int k = 73 - bits;
    unsigned __int128 m = 0, rem = 0;
    for (;;) {
        unsigned __int128 num = a << k;
        m = num / 1000000;
        rem = num % 1000000;
        if (m >= (unsigned __int128)1 << 53) {
            --k;
        } else if (m < (unsigned __int128)1 << 52) {
            ++k;
        } else {
            break;
        }
    }
    // The remainder decides the rounding, with ties going to the even m. Should m grow to 2**53,
    // it still converts to a double exactly.
    if (2 * rem > 1000000 || (2 * rem == 1000000 && (m & 1))) ++m;
    double r = std::ldexp(double(std::uint64_t(m)), -k);
    return negative ? -r : r;
}

// ---- TimeOfDay -----------------------------------------------------------------------------

TimeOfDay TimeOfDay::from_hms(std::int64_t hour, std::int64_t minute, std::int64_t second,
                              std::int64_t microsecond) {
    check_time(hour, minute, second, microsecond);
    return TimeOfDay{((hour * 60 + minute) * 60 + second) * kUsPerSecond + microsecond};
}

// micros may lie outside one day in a value built by hand; it then wraps, so that -1 reads as
// 23:59:59.999999.
unsigned TimeOfDay::hour() const { return unsigned(floor_mod(micros, kUsPerDay) / 3600000000); }
unsigned TimeOfDay::minute() const {
    return unsigned(floor_mod(micros, kUsPerDay) / 60000000 % 60);
}
unsigned TimeOfDay::second() const { return unsigned(floor_mod(micros, kUsPerDay) / 1000000 % 60); }
unsigned TimeOfDay::microsecond() const { return unsigned(floor_mod(micros, kUsPerDay) % 1000000); }

std::string TimeOfDay::strftime() const { return strftime(date_settings::DEFAULT_TIME_FORMAT); }

std::string TimeOfDay::strftime(std::string_view fmt) const {
    // Python's time.strftime fills the date with 1900-01-01.
    static const Date base = Date::from_ymd(1900, 1, 1);
    return detail::py_strftime(broken_down(base, floor_mod(micros, kUsPerDay), std::nullopt), fmt);
}

std::string TimeOfDay::isoformat() const {
    std::string s = two(hour()) + ":" + two(minute()) + ":" + two(second());
    if (unsigned us = microsecond()) {
        std::string f(6, '0');
        for (int k = 5; k >= 0; --k, us /= 10) f[k] = char('0' + us % 10);
        s += "." + f;
    }
    return s;
}

// ---- comparing and hashing -------------------------------------------------------------------

std::strong_ordering compare(Date a, const DateTime& b) {
    // A Date counts as its midnight in UTC, whatever the offset of the other side. The product
    // needs 128 bits because a 32-bit day count can exceed 64 bits in microseconds.
    __int128 am = __int128(a.days) * kUsPerDay;
    __int128 bm = b.micros;
    return am < bm   ? std::strong_ordering::less
           : am > bm ? std::strong_ordering::greater
                     : std::strong_ordering::equal;
}

std::size_t hash_value(Date d) {
    // Hashes the day as its UTC midnight in microseconds, because compare calls it equal to a
    // DateTime at that instant and equal values need equal hashes. The unsigned product wraps
    // instead of overflowing.
    return std::size_t(mix_hash(std::uint64_t(std::int64_t(d.days)) * std::uint64_t(kUsPerDay)));
}
std::size_t hash_value(const DateTime& dt) {
    // The offset is left out, so one instant seen in two zones has one hash.
    return std::size_t(mix_hash(std::uint64_t(dt.micros)));
}
std::size_t hash_value(TimeOfDay t) {
    // The constant keeps a time of day from feeding the same number to the hash as a DateTime with
    // an equal count.
    return std::size_t(mix_hash(std::uint64_t(t.micros) ^ 0x7f4a7c159e3779b9ULL));
}

}  // namespace expression
