// The host date library: Date, DateTime, TimeOfDay, their text forms (Python 3.11 is the oracle:
// expected values were computed with /usr/bin/python3 and pasted as literals), fields, arithmetic,
// time zones, and the holiday calendars with their business-day operations (the cases the date
// functions document: readers, periods and business days).
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "expression/datetime.hpp"
#include "expression/errors.hpp"
#include "expression/settings.hpp"
#include "host/calendar.hpp"

using namespace expression;
namespace cal = expression::calendar;

namespace {

// Builds a day from eight digits with the default format of `Date::strptime`, so a literal that is
// no date throws and fails the test. A literal one digit short may still be read: "2023074" is
// taken as 4 July, so keep table dates at eight characters.
Date D(const char* yyyymmdd) { return Date::strptime(yyyymmdd); }

// Runs `f`, expecting exception type E with exactly `message`.
template <class E, class F>
void expect_error(F&& f, const std::string& message, const std::string& what = "") {
    // The callable's result is discarded; what matters is the exception. The handler for E has to
    // stand before the one for `std::exception`, which would otherwise catch E too. A type derived
    // from E is accepted as E. The failures recorded here are non-fatal, so a loop over a table
    // goes on to its remaining rows after a bad one.
    try {
        f();
        // Reached when `f` returned normally, which is itself the failure. `what` carries the
        // input text, because inside a table loop the line number alone does not tell which row
        // went wrong.
        ADD_FAILURE() << "no exception: " << what;
    } catch (const E& e) {
        // `message` is a `std::string`, so the text is compared by content and in full: a changed
        // comma or quote in an error message breaks the test.
        EXPECT_EQ(e.what(), message) << what;
    } catch (const std::exception& e) {
        // An exception of another type is reported with its text instead of leaving the test body,
        // so that one wrong type does not hide the rows after it. Something thrown that is not a
        // `std::exception` still passes through to the test framework.
        ADD_FAILURE() << "wrong exception " << e.what() << ": " << what;
    }
}

// Replaces the holiday look-up for one test: `BR` (and the invented `BRT`) get the built-in
// "BR" holidays plus `extra`; the built-in rules come back afterwards.
struct ExtraHolidays {
    // Parses the extra dates once, then installs a provider that holds its own copy of them. The
    // provider is shared by the whole process, so keep one such object alive at a time: a nested
    // one would, on its end, bring back the built-in rules and not the outer object's list.
    explicit ExtraHolidays(std::vector<const char*> extra) {
        std::vector<Date> days;
        for (const char* e : extra) days.push_back(D(e));
        // `days` is captured by value because the vector is a local of the constructor and the
        // provider is called long after the constructor has returned. A capture by reference would
        // dangle.
        cal::set_holiday_provider([days](std::string_view code, int year) {
            // Other codes get the plain built-in answer, so "ANBIMA" rows in a test that uses this
            // object do not see the extra days.
            if (code != "BR" && code != "BRT") return cal::builtin_holidays(code, year);
            cal::HolidayMap m = cal::builtin_holidays("BR", year);
            // The extra days are put in whatever year was asked for; an entry outside that year is
            // harmless, since the calendar ignores it. Assigning through the key also means that a
            // day which is already a holiday, such as 20230101, is renamed and not listed twice.
            for (Date d : days) m[d] = "Extra";
            return m;
        });
    }
    // Undoes the global change when the scope ends, also when it ends early through an exception
    // or a fatal assertion. Without it the invented holidays would reach the tests that run
    // afterwards.
    ~ExtraHolidays() { cal::set_holiday_provider(nullptr); }
};

// The tables write "no calendar" as a null pointer. It has to become `std::nullopt` here, because
// a null `const char*` must not be read as text. An unknown code such as "UNKNOWN" is a different
// thing: it is passed on as a code and has no holidays.
cal::CalendarCode code_of(const char* c) {
    return c ? cal::CalendarCode(c) : cal::CalendarCode(std::nullopt);
}

}  // namespace

// ---- construction and the default text forms ---------------------------------------------

TEST(Date, FromYmdChecksLikePython) {
    // `days` counts from 1970-01-01, which is day 0, and the supported range is -719162 to 2932896
    // inclusive. The ordinal used further down starts at 1 on 0001-01-01, so ordinal = days +
    // 719163; for 2023-07-01 that is 19539 + 719163 = 738702.
    EXPECT_EQ(Date::from_ymd(1970, 1, 1).days, 0);
    EXPECT_EQ(Date::from_ymd(1, 1, 1).days, -719162);
    EXPECT_EQ(Date::from_ymd(9999, 12, 31).days, 2932896);
    EXPECT_EQ(Date::from_ymd(2024, 2, 29).isoformat(), "2024-02-29");
    // The fields are 64-bit, the width `from_ymd` is called with here, so rows with far larger
    // values can be added without a narrowing conversion in the table.
    struct Case {
        std::int64_t y, m, d;
        const char* message;
    };
    // Each row has one bad field, so the expected message is unambiguous. The rows for day 29 and
    // day 31 show that the upper limit comes from the month and the year: 29 is refused in
    // February 2023, while 2024-02-29 was accepted above.
    for (const Case& c : std::vector<Case>{{0, 1, 1, "year 0 is out of range"},
                                           {10000, 1, 1, "year 10000 is out of range"},
                                           {2023, 13, 1, "month must be in 1..12"},
                                           {2023, 0, 1, "month must be in 1..12"},
                                           {2023, 2, 29, "day is out of range for month"},
                                           {2023, 4, 31, "day is out of range for month"},
                                           {2023, 1, 0, "day is out of range for month"}}) {
        expect_error<ValueError>([&] { Date::from_ymd(c.y, c.m, c.d); }, c.message);
    }
    expect_error<ValueError>([] { Date::fromordinal(0); }, "ordinal must be >= 1");
    // The last valid ordinal is 2932896 + 719163 = 3652059, so 3652060 is the first one past the
    // range. It is reported as a bad year, while an ordinal below 1 has a message of its own.
    expect_error<ValueError>([] { Date::fromordinal(3652060); }, "year 10000 is out of range");
    EXPECT_EQ(Date::fromordinal(1), Date::from_ymd(1, 1, 1));
    EXPECT_EQ(Date::from_ymd(2023, 7, 1).toordinal(), 738702);
    EXPECT_EQ(Date::from_ymd(2021, 1, 2).toordinal(), 737792);
    // The same day past the end gives another exception type here: `from_days` raises
    // OverflowError where `fromordinal` raises ValueError. Callers that tell the two apart depend
    // on this.
    expect_error<OverflowError>([] { Date::from_days(2932897); }, "date value out of range");
}

TEST(Date, DefaultForms) {
    // Without an argument `strftime` writes the compact default form of each type, the same text
    // that the one-argument `strptime` reads back.
    EXPECT_EQ(Date::from_ymd(2025, 7, 4).strftime(), "20250704");
    EXPECT_EQ(DateTime::from_fields(2025, 7, 4, 12, 30).strftime(), "20250704 12:30:00");
    EXPECT_EQ(TimeOfDay::from_hms(12, 30).strftime(), "12:30:00");
    // The default forms keep four year digits, where Python on Linux writes "%Y" as "1".
    EXPECT_EQ(Date::from_ymd(1, 1, 1).strftime(), "00010101");
    EXPECT_EQ(DateTime::from_fields(999, 12, 31, 23, 59, 59).strftime(), "09991231 23:59:59");
    // Passing the same pattern explicitly gives a different result for years below 1000: "10101"
    // and not "00010101". The call without an argument and the call with "%Y%m%d" are therefore
    // not interchangeable.
    EXPECT_EQ(Date::from_ymd(1, 1, 1).strftime("%Y%m%d"), "10101");
    // The four-digit year keeps the default texts at a constant length: 8 for "20250704" and 17
    // for "20250704 12:30:00". Code that tells a date from a date-time by length, as the `Fields`
    // test does, depends on these two numbers.
    EXPECT_EQ(date_settings::DEFAULT_DATE_FORMAT_LEN, 8u);
    EXPECT_EQ(date_settings::DEFAULT_DATE_TIME_FORMAT_LEN, 17u);
}

TEST(Date, StrptimeOfTheDefaultForms) {
    // Python's datetime.strptime(text, "%Y%m%d") and "%Y%m%d %H:%M:%S": each field read as
    // Python reads it, beyond the fixed digits the fast paths take.
    struct Parsed {
        const char* text;
        const char* iso;
    };
    // A day may be one digit after a space, so "202312 4" is month 12, day 4. The year accepts
    // full-width digits because Python's digit class covers Unicode digits.
    for (const Parsed& c : std::vector<Parsed>{{"20230704", "2023-07-04"},
                                               {"00010101", "0001-01-01"},
                                               {"202312 4", "2023-12-04"},
                                               {"202301 5", "2023-01-05"},
                                               {"２０２３0704", "2023-07-04"}}) {
        EXPECT_EQ(Date::strptime(c.text).isoformat(), c.iso) << c.text;
        // `try_strptime` returns an optional. Comparing it with a plain value is true just when it
        // holds an equal value, so this line checks both that the text was accepted and that the
        // two readers agree.
        EXPECT_EQ(Date::try_strptime(c.text), Date::strptime(c.text)) << c.text;
    }
    // A space in the format stands for a run of one or more whitespace characters, Unicode ones
    // included, which is why a tab, two spaces and U+3000 pass. Hour, minute and second may each
    // be a single digit, and the second digit of a field may be a Unicode one.
    for (const Parsed& c :
         std::vector<Parsed>{{"20230704 01:02:03", "2023-07-04T01:02:03+00:00"},
                             {"20230704\t01:02:03", "2023-07-04T01:02:03+00:00"},
                             {"20230704  1:02:03", "2023-07-04T01:02:03+00:00"},
                             {"20230704 01:02:0３", "2023-07-04T01:02:03+00:00"},
                             {"20230704\u3000 1:2:3", "2023-07-04T01:02:03+00:00"}}) {
        EXPECT_EQ(DateTime::strptime(c.text).isoformat(), c.iso) << c.text;
        EXPECT_TRUE(DateTime::try_strptime(c.text)) << c.text;
    }
    struct Case {
        const char* text;
        const char* message;
    };
    // The fields are matched greedily and then cut short where needed. In "20231515" month "15" is
    // impossible, so the month is 1, the day is 5 and "15" is left over, hence "unconverted data".
    // In "2023070" the month is 07 and the day "0" matches nothing, hence "does not match".
    // Full-width digits in the month fail because its first digit has to be an ASCII one.
    for (const Case& c :
         std::vector<Case>{{"20231515", "unconverted data remains: 15"},
                           {"2023130x", "unconverted data remains: x"},
                           {"2023074 ", "unconverted data remains:  "},
                           {"20230229", "day is out of range for month"},
                           {"00000101", "year 0 is out of range"},
                           {"2023-07-04", "time data '2023-07-04' does not match format '%Y%m%d'"},
                           {"invalid", "time data 'invalid' does not match format '%Y%m%d'"},
                           {"2023070", "time data '2023070' does not match format '%Y%m%d'"},
                           {"20230 74", "time data '20230 74' does not match format '%Y%m%d'"},
                           {"2023０７04", "time data '2023０７04' does not match format '%Y%m%d'"},
                           {"", "time data '' does not match format '%Y%m%d'"}}) {
        // Both readers run on the same bad text: the throwing one has to give Python's message,
        // and the optional one has to come back empty without throwing.
        expect_error<ValueError>([&] { Date::strptime(c.text); }, c.message, c.text);
        EXPECT_FALSE(Date::try_strptime(c.text)) << c.text;
    }
    // Three ways to fail are kept apart. Hour 24 and minute 60 do not fit the pattern. Second 60
    // does fit, since Python's pattern allows leap seconds, and is refused afterwards by the range
    // check. In "20231515 00:00:00" day 5 is followed by "1" where whitespace is due, so this is a
    // mismatch and not left-over data as for the plain date.
    for (const Case& c : std::vector<Case>{
             {"20230704T01:02:03",
              "time data '20230704T01:02:03' does not match format '%Y%m%d %H:%M:%S'"},
             {"20230704 1:02:03 ", "unconverted data remains:  "},
             {"20230704 24:00:00",
              "time data '20230704 24:00:00' does not match format '%Y%m%d %H:%M:%S'"},
             {"20230704 23:60:00",
              "time data '20230704 23:60:00' does not match format '%Y%m%d %H:%M:%S'"},
             {"20230704 23:00:60", "second must be in 0..59"},
             {"20231515 00:00:00",
              "time data '20231515 00:00:00' does not match format '%Y%m%d %H:%M:%S'"},
             {"2023070401:02:03",
              "time data '2023070401:02:03' does not match format '%Y%m%d %H:%M:%S'"},
             {"20230704", "time data '20230704' does not match format '%Y%m%d %H:%M:%S'"}}) {
        expect_error<ValueError>([&] { DateTime::strptime(c.text); }, c.message, c.text);
        EXPECT_FALSE(DateTime::try_strptime(c.text)) << c.text;
    }
    // `is_string_date` is narrower than `strptime`: it wants the exact default length, plain
    // digits and a valid day. "20231515" has the right length and is still refused, because the
    // month does not exist.
    EXPECT_TRUE(Date::is_string_date("20230701"));
    EXPECT_TRUE(Date::is_string_date("20230701 10:00:00"));
    EXPECT_FALSE(Date::is_string_date("２０２３0704"));  // a day to strptime, not fromisoformat
    EXPECT_FALSE(Date::is_string_date("20230704\t01:02:03"));
    EXPECT_FALSE(Date::is_string_date("20230701.0"));
    EXPECT_FALSE(Date::is_string_date("Any"));
    EXPECT_FALSE(Date::is_string_date("20231515"));
    EXPECT_FALSE(Date::is_string_date("2023074"));  // read by strptime, but not 8 long
}

// ---- strftime -----------------------------------------------------------------------------

TEST(DateTime, StrftimeLikePython) {
    struct Case {
        // The last element is the UTC offset in seconds, and the fields before it are the local
        // wall time at that offset. For example -10800 is three hours behind UTC, and 19807 =
        // 5*3600 + 30*60 + 7 is +05:30:07.
        std::int64_t f[8];  // year, month, day, hour, minute, second, microsecond, offset
        const char* format;
        const char* expected;  // datetime(..., tzinfo=timezone(timedelta(seconds=offset))).strftime
    };
    // Three moments cover the awkward shapes: a one-digit day and month with a small microsecond,
    // year 1 with a negative offset, and the last day of a leap year with an offset that has
    // seconds. Flags and widths follow the C library on Linux: "%_d" pads with a space, "%5d" with
    // zeros to five characters, and "%-5d" still fills the width, with spaces. Unknown directives
    // and modifiers that do not apply, such as "%q" or "%OY", are copied to the output as written.
    const std::vector<Case> cases = {
        {{2023, 1, 5, 13, 4, 5, 123, 0}, "%Y-%m-%d %H:%M:%S", "2023-01-05 13:04:05"},
        {{2023, 1, 5, 13, 4, 5, 123, 0}, "%Y%m%d", "20230105"},
        {{2023, 1, 5, 13, 4, 5, 123, 0}, "%d/%m/%Y", "05/01/2023"},
        {{2023, 1, 5, 13, 4, 5, 123, 0}, "%y %b %B %a %A", "23 Jan January Thu Thursday"},
        {{2023, 1, 5, 13, 4, 5, 123, 0}, "%j %p %I", "005 PM 01"},
        {{2023, 1, 5, 13, 4, 5, 123, 0}, "%f", "000123"},
        {{2023, 1, 5, 13, 4, 5, 123, 0}, "%z", "+0000"},
        {{2023, 1, 5, 13, 4, 5, 123, 0}, "%Z", "UTC"},
        {{2023, 1, 5, 13, 4, 5, 123, 0}, "%%", "%"},
        {{2023, 1, 5, 13, 4, 5, 123, 0}, "%-d/%-m", "5/1"},
        {{2023, 1, 5, 13, 4, 5, 123, 0}, "%_d|%5d|%05d|%-5d", " 5|00005|00005|    5"},
        {{2023, 1, 5, 13, 4, 5, 123, 0}, "%^a %#b %^B %#p %^p", "THU JAN JANUARY pm PM"},
        {{2023, 1, 5, 13, 4, 5, 123, 0}, "%10Y|%4Y|%-4Y", "0000002023|2023|2023"},
        {{2023, 1, 5, 13, 4, 5, 123, 0}, "%e %k %l %P", " 5 13  1 pm"},
        {{2023, 1, 5, 13, 4, 5, 123, 0}, "%c", "Thu Jan  5 13:04:05 2023"},
        {{2023, 1, 5, 13, 4, 5, 123, 0}, "%x %X", "01/05/23 13:04:05"},
        {{2023, 1, 5, 13, 4, 5, 123, 0},
         "%F %T %R %D %r",
         "2023-01-05 13:04:05 13:04 01/05/23 01:04:05 PM"},
        {{2023, 1, 5, 13, 4, 5, 123, 0}, "%G-W%V-%u %U %W %w %C %g", "2023-W01-4 01 01 4 20 23"},
        {{2023, 1, 5, 13, 4, 5, 123, 0}, "%s", "1672923845"},
        {{2023, 1, 5, 13, 4, 5, 123, 0}, "%q %5q %-", "%q   %5q %-"},
        {{2023, 1, 5, 13, 4, 5, 123, 0}, "%", "%"},
        {{2023, 1, 5, 13, 4, 5, 123, 0}, "%Ey %Od %OY %Ed", "23 05 %OY %Ed"},
        {{2023, 1, 5, 13, 4, 5, 123, 0}, "%10z %5Z %5f %^f", "         %5f %^F"},
        {{2023, 1, 5, 13, 4, 5, 123, 0}, "tab\there\n", "tab\there\n"},
        {{2023, 1, 5, 13, 4, 5, 123, 0}, "année %Y", "année 2023"},
        {{2023, 1, 5, 13, 4, 5, 123, 0}, "", ""},
        {{1, 2, 3, 4, 5, 6, 0, -10800}, "%Y-%m-%d %H:%M:%S", "1-02-03 04:05:06"},
        {{1, 2, 3, 4, 5, 6, 0, -10800}, "%Y%m%d", "10203"},
        {{1, 2, 3, 4, 5, 6, 0, -10800}, "%d/%m/%Y", "03/02/1"},
        {{1, 2, 3, 4, 5, 6, 0, -10800}, "%y %b %B %a %A", "01 Feb February Sat Saturday"},
        {{1, 2, 3, 4, 5, 6, 0, -10800}, "%j %p %I", "034 AM 04"},
        {{1, 2, 3, 4, 5, 6, 0, -10800}, "%z", "-0300"},
        {{1, 2, 3, 4, 5, 6, 0, -10800}, "%Z", "UTC-03:00"},
        {{1, 2, 3, 4, 5, 6, 0, -10800}, "%^a %#b %^B %#p %^p", "SAT FEB FEBRUARY am AM"},
        {{1, 2, 3, 4, 5, 6, 0, -10800}, "%10Y|%4Y|%-4Y", "0000000001|0001|   1"},
        {{1, 2, 3, 4, 5, 6, 0, -10800}, "%e %k %l %P", " 3  4  4 am"},
        {{1, 2, 3, 4, 5, 6, 0, -10800}, "%c", "Sat Feb  3 04:05:06 1"},
        {{1, 2, 3, 4, 5, 6, 0, -10800},
         "%F %T %R %D %r",
         "1-02-03 04:05:06 04:05 02/03/01 04:05:06 AM"},
        {{1, 2, 3, 4, 5, 6, 0, -10800}, "%G-W%V-%u %U %W %w %C %g", "1-W05-6 04 05 6 0 01"},
        {{1, 2, 3, 4, 5, 6, 0, -10800}, "%s", "-62132730894"},
        {{1, 2, 3, 4, 5, 6, 0, -10800}, "%Ey %Od %OY %Ed", "01 03 %OY %Ed"},
        {{2024, 12, 31, 0, 0, 0, 999999, 19807}, "%Y-%m-%d %H:%M:%S", "2024-12-31 00:00:00"},
        {{2024, 12, 31, 0, 0, 0, 999999, 19807}, "%j %p %I", "366 AM 12"},
        {{2024, 12, 31, 0, 0, 0, 999999, 19807}, "%f", "999999"},
        {{2024, 12, 31, 0, 0, 0, 999999, 19807}, "%z", "+053007"},
        {{2024, 12, 31, 0, 0, 0, 999999, 19807}, "%Z", "UTC+05:30:07"},
        {{2024, 12, 31, 0, 0, 0, 999999, 19807}, "%_d|%5d|%05d|%-5d", "31|00031|00031|   31"},
        {{2024, 12, 31, 0, 0, 0, 999999, 19807}, "%e %k %l %P", "31  0 12 am"},
        {{2024, 12, 31, 0, 0, 0, 999999, 19807},
         "%F %T %R %D %r",
         "2024-12-31 00:00:00 00:00 12/31/24 12:00:00 AM"},
        {{2024, 12, 31, 0, 0, 0, 999999, 19807},
         "%G-W%V-%u %U %W %w %C %g",
         "2025-W01-2 52 53 2 20 25"},
        {{2024, 12, 31, 0, 0, 0, 999999, 19807}, "%s", "1735603200"},
    };
    // Points to watch in the rows: "%s" reads the wall fields as if they were UTC, so the year 1
    // row gives -62132730894 without its three-hour offset being taken into account. "%G" is the
    // ISO year, so 2024-12-31 belongs to 2025-W01. On that Tuesday "%U" is 52 and "%W" is 53,
    // because one counts weeks from Sunday and the other from Monday.
    for (const Case& c : cases) {
        // The array is passed in the order of the parameters, and the offset is narrowed to the 32
        // bits the function takes. Reordering the columns of the table would still compile and
        // give wrong dates.
        DateTime dt = DateTime::from_fields(c.f[0], c.f[1], c.f[2], c.f[3], c.f[4], c.f[5], c.f[6],
                                            std::int32_t(c.f[7]));
        EXPECT_EQ(dt.strftime(c.format), c.expected) << c.format << " on " << dt.isoformat();
    }
    // Python's strftime stops at an embedded NUL.
    EXPECT_EQ(Date::from_ymd(2023, 1, 1).strftime(std::string_view("a\0%Y", 4)), "a");
}

TEST(Date, StrftimeLikePython) {
    struct Case {
        int y, m, d;
        const char* format;
        const char* expected;
    };
    // A plain date formats its time fields as zeros and writes nothing at all for "%z" and "%Z",
    // since it has no zone. 0001-01-01 is a Monday, so it is still in week 00 when weeks start on
    // Sunday and already in week 01 when they start on Monday. 0999-12-31 falls in ISO week 01 of
    // the following year.
    for (const Case& c : std::vector<Case>{
             {1, 1, 1, "%Y%m%d", "10101"},
             {2023, 6, 30, "%Y%m%d", "20230630"},
             {999, 12, 31, "%Y%m%d", "9991231"},
             {1, 1, 1, "%Y-%m-%d %H:%M:%S.%f%z%Z|", "1-01-01 00:00:00.000000|"},
             {2023, 6, 30, "%Y-%m-%d %H:%M:%S.%f%z%Z|", "2023-06-30 00:00:00.000000|"},
             {1, 1, 1, "%A %d %B %Y", "Monday 01 January 1"},
             {2023, 6, 30, "%A %d %B %Y", "Friday 30 June 2023"},
             {999, 12, 31, "%A %d %B %Y", "Tuesday 31 December 999"},
             {1, 1, 1, "%j %U %W %V", "001 00 01 01"},
             {2023, 6, 30, "%j %U %W %V", "181 26 26 26"},
             {999, 12, 31, "%j %U %W %V", "365 52 52 01"},
             {2023, 6, 30, "%Y/%m/%d", "2023/06/30"},
         }) {
        EXPECT_EQ(Date::from_ymd(c.y, c.m, c.d).strftime(c.format), c.expected) << c.format;
    }
    // time.strftime uses 1900-01-01 for the date part.
    EXPECT_EQ(TimeOfDay::from_hms(23, 5, 6, 7).strftime("%H:%M:%S.%f %p %Y %a %j %z|"),
              "23:05:06.000007 PM 1900 Mon 001 |");
}

TEST(DateTime, StrftimeWidthsAreBounded) {
    Date d = Date::from_ymd(2023, 1, 5);
    // Under the default limit a width of 1000 is honoured in full: the text is the day number
    // padded to exactly 1000 characters.
    EXPECT_EQ(d.strftime("%1000d").size(), 1000u);
    // This width does not fit in 64 bits. Reading it must end in MemoryError and not wrap round to
    // some small width that would look valid. The next line uses the largest 32-bit value, where
    // adding to the width could overflow as well.
    EXPECT_THROW(d.strftime("%999999999999999999999d"), MemoryError);
    EXPECT_THROW(d.strftime("%2147483647A"), MemoryError);
    // Lowers the size limit to 500 so that the bound can be reached with short formats. The
    // setting is shared state, which is why it is reset at the end of the test.
    settings::set("ENGINES_EXPRESSION_MAX_ELEMENTS", Value::integer(500));
    EXPECT_THROW(d.strftime("%1000d"), MemoryError);
    // Each field of 300 is within the limit of 500, but together they make 600. Checking the
    // fields one by one would let a long format build an output of any size.
    EXPECT_THROW(d.strftime("%300d%300d"), MemoryError);  // the whole output counts
    EXPECT_EQ(d.strftime("%100d").size(), 100u);
    // Puts the default limits back, so that later tests do not run with a maximum of 500.
    settings::reset();
}

// ---- strptime -----------------------------------------------------------------------------

TEST(DateTime, StrptimeLikePython) {
    struct Ok {
        const char* text;
        const char* format;
        const char* iso;  // datetime.strptime(...).isoformat(), a naive result placed in UTC
    };
    // Fields the format does not name start from 1900-01-01 00:00:00. Some rows worth knowing:
    // "2023 366" counts days from the start of 2023 and so lands on 2024-01-01. Two-digit years 69
    // and above are 19xx, 68 and below are 20xx. With "%Y-%M-%d" the middle part is minutes, so
    // the month stays January. "2023715" is month 7, day 15, because "71" is no month. Literal
    // text is compared without regard to case, accented letters included.
    for (const Ok& c : std::vector<Ok>{
             {"2023-06-30", "%Y-%m-%d", "2023-06-30T00:00:00+00:00"},
             {"2023/06/30 12:30:45", "%Y/%m/%d %H:%M:%S", "2023-06-30T12:30:45+00:00"},
             {"01/01/2031", "%d/%m/%Y", "2031-01-01T00:00:00+00:00"},
             {"30 Jun 2023", "%d %b %Y", "2023-06-30T00:00:00+00:00"},
             {"june 5, 23 1:05 PM", "%B %d, %y %I:%M %p", "2023-06-05T13:05:00+00:00"},
             {"2023 366", "%Y %j", "2024-01-01T00:00:00+00:00"},
             {"2024 366", "%Y %j", "2024-12-31T00:00:00+00:00"},
             {"12:30:45.5", "%H:%M:%S.%f", "1900-01-01T12:30:45.500000+00:00"},
             {"2023-06-30T12:30:45+0530", "%Y-%m-%dT%H:%M:%S%z", "2023-06-30T12:30:45+05:30"},
             {"2023-06-30T12:30:45-03:00", "%Y-%m-%dT%H:%M:%S%z", "2023-06-30T12:30:45-03:00"},
             {"2023-06-30 Z", "%Y-%m-%d %z", "2023-06-30T00:00:00+00:00"},
             {"2023-W26-5", "%G-W%V-%u", "2023-06-30T00:00:00+00:00"},
             {"2023 00 Sun", "%Y %U %a", "2023-01-01T00:00:00+00:00"},
             {"2023 52 6", "%Y %W %w", "2023-12-30T00:00:00+00:00"},
             {"Fri Jun 30 12:30:45 2023", "%c", "2023-06-30T12:30:45+00:00"},
             {"06/30/23", "%x", "2023-06-30T00:00:00+00:00"},
             {"2023715", "%Y%m%d", "2023-07-15T00:00:00+00:00"},
             {"2023 7 5", "%Y %m %d", "2023-07-05T00:00:00+00:00"},
             {"2023\t\t06", "%Y %m", "2023-06-01T00:00:00+00:00"},
             {"2023 UTC", "%Y %Z", "2023-01-01T00:00:00+00:00"},
             {"69", "%y", "1969-01-01T00:00:00+00:00"},
             {"68", "%y", "2068-01-01T00:00:00+00:00"},
             {"", "", "1900-01-01T00:00:00+00:00"},
             {"10%", "%d%%", "1900-01-10T00:00:00+00:00"},
             {"2023-06-30", "%Y-%M-%d", "2023-01-30T00:06:00+00:00"},
             {"ANNÉE 2023", "année %Y", "2023-01-01T00:00:00+00:00"},
         }) {
        EXPECT_EQ(DateTime::strptime(c.text, c.format).isoformat(), c.iso)
            << c.text << " / " << c.format;
        const std::optional<DateTime> tried = DateTime::try_strptime(c.text, c.format);
        // This has to be the fatal form of the check, because the next line dereferences the
        // optional. With a non-fatal check an empty result would go on to undefined behaviour.
        ASSERT_TRUE(tried) << c.text << " / " << c.format;
        EXPECT_EQ(tried->isoformat(), c.iso) << c.text << " / " << c.format;
    }
    struct Bad {
        const char* text;
        const char* format;
        const char* message;
    };
    // The message depends on the stage that refuses. The format is checked first ("bad directive",
    // "stray %"), then the text against it, and last the values, so "02-29" passes the pattern and
    // fails because the default year 1900 is not a leap year. For "% Y" and "%." the message names
    // '%' itself as the bad directive. A text with an apostrophe is quoted with double quotes, as
    // Python's `repr` does.
    for (const Bad& c : std::vector<Bad>{
             {"Invalid", "%Y-%m-%d", "time data 'Invalid' does not match format '%Y-%m-%d'"},
             {"2023/06/30", "%Y-%m-%d", "time data '2023/06/30' does not match format '%Y-%m-%d'"},
             {"20231515", "%Y%m%d", "unconverted data remains: 15"},
             {"2023-02-30", "%Y-%m-%d", "day is out of range for month"},
             {"2023-06-30x", "%Y-%m-%d", "unconverted data remains: x"},
             {"2023", "%q", "'q' is a bad directive in format '%q'"},
             {"2023", "%", "stray % in format '%'"},
             {"2023", "%Y%", "stray % in format '%Y%'"},
             {"2023", "% Y", "'%' is a bad directive in format '% Y'"},
             {"02-29", "%m-%d", "day is out of range for month"},
             {"0000-01-01", "%Y-%m-%d", "year 0 is out of range"},
             {"2023 60", "%Y %S", "second must be in 0..59"},
             {"+2400", "%z",
              "offset must be a timedelta strictly between -timedelta(hours=24) and "
              "timedelta(hours=24), "
              "not datetime.timedelta(days=1)."},
             {"+05:3000", "%z", "Inconsistent use of : in +05:3000"},
             {"2023", "%G",
              "ISO year directive '%G' must be used with the ISO week directive '%V' and a weekday "
              "directive ('%A', '%a', '%w', or '%u')."},
             {"2023 05", "%Y %V",
              "ISO week directive '%V' must be used with the ISO year directive '%G' and a weekday "
              "directive ('%A', '%a', '%w', or '%u')."},
             {"x", "%.", "'%' is a bad directive in format '%.'"},
             {"it's", "%Y", "time data \"it's\" does not match format '%Y'"},
         }) {
        expect_error<ValueError>([&] { DateTime::strptime(c.text, c.format); }, c.message,
                                 std::string(c.text) + " / " + c.format);
        // A text the format refuses gives nothing; the format's own errors still raise.
        const std::string message = c.message;
        // The row's own message decides which behaviour is expected of `try_strptime`: one that
        // contains "directive" or begins with "stray %" is taken as an error of the format. A new
        // row for a format error has to have such a message, or the test will wrongly expect an
        // empty result. "Inconsistent use of :" counts as an error of the text.
        const bool format_error =
            message.find("directive") != std::string::npos || message.starts_with("stray %");
        if (format_error) {
            expect_error<ValueError>([&] { DateTime::try_strptime(c.text, c.format); }, c.message,
                                     c.text);
        } else {
            EXPECT_FALSE(DateTime::try_strptime(c.text, c.format)) << c.text << " / " << c.format;
        }
    }
    // CPython refuses a directive twice (re.error there; a ValueError here).
    EXPECT_THROW(DateTime::strptime("2023 2023", "%Y %Y"), ValueError);
    EXPECT_EQ(Date::strptime("01/01/2031", "%d/%m/%Y").strftime(), "20310101");
}

TEST(DateTime, StrptimeNeverRunsAway) {
    // Every directive once, on digits that cannot match at the end: memoised backtracking
    // answers at once where a plain backtracking search would try millions of splits.
    std::string fmt = "%d%m%H%I%M%S%j%y%U%W%V%f%u%w%Y%Gx";
    std::string text(60, '1');
    text += "x";
    EXPECT_THROW(DateTime::strptime(text, fmt), ValueError);
    // The same danger with whitespace: a space in the format matches a run of spaces, so thousands
    // of them could divide 20000 spaces between them in a huge number of ways before the "x" is
    // found not to be "y".
    std::string spaces(20000, ' ');
    EXPECT_THROW(DateTime::strptime(spaces + "x", std::string(10000, ' ') + "y"), ValueError);
    EXPECT_FALSE(DateTime::try_strptime(text, fmt));
    // A text too long for a bit per (token, position) keeps its failures in a set.
    EXPECT_FALSE(DateTime::try_strptime(std::string(70000, '1') + "x", fmt));
    EXPECT_FALSE(DateTime::try_strptime(spaces + "x", std::string(10000, ' ') + "y"));
    // After a long text, and between formats, short texts read as before.
    EXPECT_EQ(DateTime::try_strptime("01/02/2031", "%d/%m/%Y")->isoformat(),
              "2031-02-01T00:00:00+00:00");
    EXPECT_EQ(DateTime::try_strptime("2031 02 01", "%Y %m %d")->isoformat(),
              "2031-02-01T00:00:00+00:00");
}

// ---- ISO text -----------------------------------------------------------------------------

TEST(DateTime, IsoformatAndFromisoformat) {
    // The parts of the ISO form that are optional appear just when needed: the fraction when the
    // microseconds are not zero, and then with six digits, and the seconds of the offset when they
    // are not zero. The offset itself is written even when it is zero.
    EXPECT_EQ(Date::from_ymd(2023, 6, 30).isoformat(), "2023-06-30");
    EXPECT_EQ(Date::from_ymd(1, 1, 1).isoformat(), "0001-01-01");
    EXPECT_EQ(DateTime::from_fields(2023, 6, 30, 12, 30, 45).isoformat(),
              "2023-06-30T12:30:45+00:00");
    EXPECT_EQ(DateTime::from_fields(2023, 6, 30, 12, 30, 45, 500000, -3 * 3600).isoformat(),
              "2023-06-30T12:30:45.500000-03:00");
    // The argument replaces the "T" between date and time. One microsecond gives ".000001", which
    // shows that the fraction is padded on the left.
    EXPECT_EQ(DateTime::from_fields(2023, 6, 30, 0, 0, 0, 1, 19807).isoformat(' '),
              "2023-06-30 00:00:00.000001+05:30:07");
    EXPECT_EQ(TimeOfDay::from_hms(12, 30, 0, 250000).isoformat(), "12:30:00.250000");

    struct Case {
        const char* text;
        const char* result;  // isoformat, or the ValueError text
        // Tells how to read `result`: the ISO text of the parsed value when true, the exact error
        // message when false.
        bool ok;
    };
    // Accepted shapes go beyond what `isoformat` writes. A comma may start the fraction, and
    // digits past the sixth are cut and not rounded: ",1234567" gives .123456. One character of
    // any kind may separate date and time, hence the "x" row. An ISO week without a day means its
    // Monday, so "2020-W53" is 2020-12-28. "9999-W52-7" would be the Sunday after Friday
    // 9999-12-31 and so falls in year 10000. A text without an offset is placed in UTC.
    for (const Case& c : std::vector<Case>{
             {"2023-06-30T12:30:45", "2023-06-30T12:30:45+00:00", true},
             {"2023-06-30", "2023-06-30T00:00:00+00:00", true},
             {"20230630", "2023-06-30T00:00:00+00:00", true},
             {"00010101", "0001-01-01T00:00:00+00:00", true},
             {"2023-06-30 12:30", "2023-06-30T12:30:00+00:00", true},
             {"2023-06-30T12:30:45.1", "2023-06-30T12:30:45.100000+00:00", true},
             {"2023-06-30T12:30:45,1234567", "2023-06-30T12:30:45.123456+00:00", true},
             {"2023-06-30T12:30:45Z", "2023-06-30T12:30:45+00:00", true},
             {"2023-06-30T12:30:45-03", "2023-06-30T12:30:45-03:00", true},
             {"2023-06-30T12:30:45+0530", "2023-06-30T12:30:45+05:30", true},
             {"20230630T123045", "2023-06-30T12:30:45+00:00", true},
             {"2023-W26-5T10:00", "2023-06-30T10:00:00+00:00", true},
             {"2020-W53", "2020-12-28T00:00:00+00:00", true},
             {"2023-06-30x12:30", "2023-06-30T12:30:00+00:00", true},
             {"2023-06-30T12:30:45-00:00", "2023-06-30T12:30:45+00:00", true},
             {"Invalid", "Invalid isoformat string: 'Invalid'", false},
             {"2023-06-30T", "Invalid isoformat string: '2023-06-30T'", false},
             {"2023-06-30T24:00", "hour must be in 0..23", false},
             {"2023-06-30T12:30:45+24:00",
              "offset must be a timedelta strictly between -timedelta(hours=24) and "
              "timedelta(hours=24), "
              "not datetime.timedelta(days=1).",
              false},
             {"20230630xx", "Invalid isoformat string: '20230630xx'", false},
             {"2023-06-30T12:30:45.", "Invalid isoformat string: '2023-06-30T12:30:45.'", false},
             {"0000-01-01", "year 0 is out of range", false},
             {"9999-W52-7", "year 10000 is out of range", false},
         }) {
        if (c.ok) {
            EXPECT_EQ(DateTime::fromisoformat(c.text).isoformat(), c.result) << c.text;
        } else {
            expect_error<ValueError>([&] { DateTime::fromisoformat(c.text); }, c.result, c.text);
        }
    }
    // `Date::fromisoformat` takes the same date forms but refuses a text with a time part.
    // "20230630xx" is the odd one: it is accepted here, while `DateTime::fromisoformat` refuses it
    // above. Keep both rows if the shared parsing changes.
    for (const Case& c : std::vector<Case>{
             {"2023-06-30", "2023-06-30", true},
             {"20230630", "2023-06-30", true},
             {"00010101", "0001-01-01", true},
             {"2023-W01", "2023-01-02", true},
             {"2023W011", "2023-01-02", true},
             {"20230630xx", "2023-06-30", true},  // CPython 3.11 reads the first 8 of 10 characters
             {"2023-06-30T00:00", "Invalid isoformat string: '2023-06-30T00:00'", false},
             {"2023-6-30", "Invalid isoformat string: '2023-6-30'", false},
             {"2023-02-29", "day is out of range for month", false},
             {"Invalid", "Invalid isoformat string: 'Invalid'", false},
             {"", "Invalid isoformat string: ''", false},
         }) {
        if (c.ok) {
            EXPECT_EQ(Date::fromisoformat(c.text).isoformat(), c.result) << c.text;
        } else {
            expect_error<ValueError>([&] { Date::fromisoformat(c.text); }, c.result, c.text);
        }
    }
    // The ordinal base day of the date functions.
    EXPECT_EQ(Date::fromisoformat("00010101").toordinal(), 1);
    // A fraction of a second in an offset is refused (the offset is kept in whole seconds).
    EXPECT_THROW(DateTime::fromisoformat("2023-06-30T12:30:45+05:30:15.5"), ValueError);
}

// ---- timestamps, timedelta, clock and zones -----------------------------------------------

TEST(DateTime, Timestamps) {
    EXPECT_EQ(DateTime::from_date(D("20230630")).timestamp(), 1688083200.0);
    EXPECT_EQ(DateTime::strptime("20230630 00:00:15").timestamp(), 1688083215.0);
    // The exact value is 253402300799.999999, but doubles of this size are about 0.00003 apart, so
    // the nearest one is the next whole second. The result cannot be fed back: `fromtimestamp`
    // refuses 253402300800.0 further down because it lies in year 10000.
    EXPECT_EQ(DateTime::from_fields(9999, 12, 31, 23, 59, 59, 999999).timestamp(), 253402300800.0);
    EXPECT_EQ(DateTime::from_fields(1, 1, 1).timestamp(), -62135596800.0);
    // Correctly rounded above 2**53 microseconds (Python: 143305298909.90408).
    EXPECT_EQ(DateTime::from_fields(6511, 3, 2, 3, 28, 29, 904068).timestamp(), 143305298909.90408);
    // The cast selects the whole-second overload; the calls with a decimal point below use the one
    // for doubles, which has to round to microseconds.
    EXPECT_EQ(DateTime::fromtimestamp(std::int64_t(1677776015)).isoformat(),
              "2023-03-02T16:53:35+00:00");
    EXPECT_EQ(DateTime::fromtimestamp(1677776000.0).date(), Date::from_ymd(2023, 3, 2));
    EXPECT_EQ(DateTime::fromtimestamp(0.5e-6).microsecond(), 0u);  // half to even
    // 1.5 microseconds would round to 2 under either common rule. It is the 0.5 case before it,
    // which goes to 0, that separates half-to-even from half-up.
    EXPECT_EQ(DateTime::fromtimestamp(1.5e-6).microsecond(), 2u);
    EXPECT_EQ(DateTime::fromtimestamp(-62135596800.0).isoformat(), "0001-01-01T00:00:00+00:00");
    expect_error<ValueError>([] { DateTime::fromtimestamp(std::nan("")); },
                             "Invalid value NaN (not a number)");
    // Out-of-range values are refused in two stages. 1e20 and infinity do not fit a platform time
    // at all and raise OverflowError. 253402300800.0 does fit, and is refused later with
    // ValueError because the year it leads to is outside 1..9999.
    expect_error<OverflowError>([] { DateTime::fromtimestamp(1e20); },
                                "timestamp out of range for platform time_t");
    expect_error<OverflowError>([] { DateTime::fromtimestamp(HUGE_VAL); },
                                "timestamp out of range for platform time_t");
    expect_error<ValueError>([] { DateTime::fromtimestamp(253402300800.0); },
                             "year 10000 is out of range");
    // One second below the lowest accepted timestamp, -62135596800.0, which was read as 0001-01-01
    // above. The pair fixes the exact lower edge.
    expect_error<ValueError>([] { DateTime::fromtimestamp(-62135596801.0); },
                             "year 0 is out of range");
}

TEST(DateTime, AddDaysLikeTimedelta) {
    const DateTime base = DateTime::from_fields(2023, 6, 30, 12);
    struct Case {
        double days;
        const char* iso;  // (base + timedelta(days=...)).isoformat()
    };
    // Fractions of a day are rounded to whole microseconds, with ties going to the even one. 1e-12
    // days is 0.0864 microseconds and vanishes. 2.8935185185185187e-11 days is 2.5 microseconds
    // and becomes 2, while 4.050925925925926e-11 days is 3.5 and becomes 4.
    for (const Case& c :
         std::vector<Case>{{0.5, "2023-07-01T00:00:00+00:00"},
                           {-0.5, "2023-06-30T00:00:00+00:00"},
                           {1e-12, "2023-06-30T12:00:00+00:00"},
                           {2.8935185185185187e-11, "2023-06-30T12:00:00.000002+00:00"},
                           {4.050925925925926e-11, "2023-06-30T12:00:00.000004+00:00"},
                           {1.25, "2023-07-01T18:00:00+00:00"},
                           {737791.0, "4043-07-01T12:00:00+00:00"},
                           {-10.5, "2023-06-20T00:00:00+00:00"}}) {
        EXPECT_EQ(base.add_days(c.days).isoformat(), c.iso) << c.days;
    }
    // from_ordinal_days: 0001-01-01 + (n - 1) days.
    const DateTime first = DateTime::fromisoformat("00010101");
    // The explicit 64-bit type selects the whole-day overload, which does no rounding. 364 days
    // after 1 January of year 1, a common year, is 31 December.
    EXPECT_EQ(first.add_days(std::int64_t(364)).date().strftime(), "00011231");
    EXPECT_EQ(first.add_days(std::int64_t(737791)).date().strftime(), "20210102");
    expect_error<OverflowError>([&] { first.add_days(std::int64_t(-1)); },
                                "date value out of range");
    // The kinds of unusable numbers are told apart, as in Python: NaN is a ValueError, infinity
    // cannot be converted, 1e9 is over the magnitude a timedelta allows, and 1e300 is too large
    // even to be converted for that check. They have to be caught before any cast to an integer,
    // which would be undefined for such doubles.
    expect_error<ValueError>([&] { base.add_days(std::nan("")); },
                             "cannot convert float NaN to integer");
    expect_error<OverflowError>([&] { base.add_days(HUGE_VAL); },
                                "cannot convert float infinity to integer");
    expect_error<OverflowError>([&] { base.add_days(1e9); },
                                "days=1000000000; must have magnitude <= 999999999");
    expect_error<OverflowError>([&] { base.add_days(1e300); },
                                "Python int too large to convert to C int");
    // A whole day added to the last valid date. The range is checked on the result, so the type
    // and text of the error are the same as for a step below the first date.
    expect_error<OverflowError>([&] { D("99991231").add_days(1); }, "date value out of range");
}

TEST(DateTime, ClockAndZones) {
    DateTime now = DateTime::now();
    EXPECT_EQ(now.offset_seconds, 0);
    Date today = Date::today();  // the host's local date (TZ=UTC under ctest)
    // The two values may differ by one day for good reasons: `today` is the host's local date
    // while `now` is in UTC, and midnight may pass between the two calls. Demanding equality would
    // make the test fail now and then.
    EXPECT_LE(std::abs(today.days - now.date().days), 1);
    EXPECT_EQ(today.strftime().size(), 8u);
    EXPECT_EQ(now.strftime().size(), 17u);

    DateTime ny = DateTime::now("America/New_York");
    // Both offsets are allowed because the zone changes between standard and summer time, and the
    // test may run at any time of the year.
    EXPECT_TRUE(ny.offset_seconds == -4 * 3600 || ny.offset_seconds == -5 * 3600);
    // `micros` holds the instant and is not shifted by the offset. If the local time were stored
    // instead, the two values would be four or five hours apart and not within the minute (60 *
    // 1000000 microseconds) allowed for slow runs.
    EXPECT_LE(std::llabs(ny.micros - now.micros), std::int64_t(60) * 1000000);
    EXPECT_EQ(ny.time().micros, ny.time_micros());
    EXPECT_EQ(DateTime::now("UTC").offset_seconds, 0);
    // Offsets at known instants (Python's zoneinfo agrees).
    DateTime winter = DateTime::fromisoformat("2023-01-15T12:00:00");
    DateTime summer = DateTime::fromisoformat("2023-07-15T12:00:00");
    EXPECT_EQ(winter.astimezone("America/New_York").isoformat(), "2023-01-15T07:00:00-05:00");
    EXPECT_EQ(summer.astimezone("America/New_York").isoformat(), "2023-07-15T08:00:00-04:00");
    EXPECT_EQ(summer.astimezone("America/Sao_Paulo").isoformat(), "2023-07-15T09:00:00-03:00");
    EXPECT_EQ(summer.astimezone("Asia/Kolkata").strftime("%H:%M %z"), "17:30 +0530");
    // Names that must be refused though some of them exist as files: paths that leave the zone
    // directory, absolute paths, data files that lie next to the zones, a directory, doubled
    // slashes, and a valid name followed by a line break. The error repeats the key as it was
    // given, so the message for the empty name ends after the space.
    for (const char* bad : {"Invalid/Zone", "../../etc/passwd", "/etc/localtime", "tzdata.zi",
                            "zone.tab", "posixrules", "localtime", "", "America/",
                            "America//New_York", "UTC\n", "America/New_York/.."}) {
        expect_error<KeyError>([&] { DateTime::now(bad); },
                               std::string("No time zone found with key ") + bad, bad);
    }
}

TEST(DateTime, TimeOfDay) {
    // The value is built from wall time at -03:00. `time()` and the field getters have to give
    // that wall time, 12:30:45, and not the 15:30:45 of the same instant in UTC.
    DateTime dt = DateTime::from_fields(2023, 6, 30, 12, 30, 45, 7, -3 * 3600);
    EXPECT_EQ(dt.time(), TimeOfDay::from_hms(12, 30, 45, 7));
    EXPECT_EQ(dt.time().strftime(), "12:30:45");
    EXPECT_EQ(dt.hour(), 12u);
    EXPECT_EQ(dt.minute(), 30u);
    EXPECT_EQ(dt.second(), 45u);
    EXPECT_EQ(dt.microsecond(), 7u);
    expect_error<ValueError>([] { TimeOfDay::from_hms(24, 0); }, "hour must be in 0..23");
    // 1000000 microseconds make a full second. They are refused and not carried over into the
    // seconds.
    expect_error<ValueError>([] { TimeOfDay::from_hms(0, 0, 0, 1000000); },
                             "microsecond must be in 0..999999");
}

// ---- equality, order and hashing ----------------------------------------------------------

TEST(DateTime, DateEqualsMidnightDateTime) {
    const Date d = D("20230630");
    const DateTime midnight = DateTime::from_date(d);
    // A date counts as midnight UTC of its day when compared with a date-time. Since the two are
    // equal, their hashes have to be equal as well, or a lookup in a hash table would miss a key
    // that compares equal. Change equality and hashing together.
    EXPECT_TRUE(equal(d, midnight));
    EXPECT_EQ(hash_value(d), hash_value(midnight));
    EXPECT_TRUE(equal(d, DateTime::fromisoformat("2023-06-30T00:00:00")));
    EXPECT_FALSE(equal(d, DateTime::strptime("20230630 00:00:01")));
    // One second after midnight sorts after the date, and the last second of the day before sorts
    // in front of it, so dates and date-times can be sorted together.
    EXPECT_TRUE(compare(d, DateTime::strptime("20230630 00:00:01")) < 0);
    EXPECT_TRUE(compare(DateTime::strptime("20230629 23:59:59"), d) < 0);
    // Same instant shown at other offsets: equal date-times, equal hashes.
    DateTime shifted = midnight.with_offset(-3 * 3600);
    EXPECT_EQ(shifted, midnight);
    EXPECT_EQ(hash_value(shifted), hash_value(midnight));
    EXPECT_TRUE(equal(d, shifted));
    EXPECT_EQ(shifted.date(), D("20230629"));  // its own local day
    EXPECT_LT(D("20230629"), d);
    EXPECT_NE(hash_value(d), hash_value(D("20230701")));
    // Both objects hold zero. Their hashes differ because the type takes part in the hash, which
    // keeps midnight and 1970-01-01 from colliding.
    EXPECT_NE(hash_value(TimeOfDay{0}), hash_value(Date{0}));
}

TEST(DateTime, HandBuiltValuesOutOfRangeStayDefined) {
    // Values not made by this library (the structs are aggregates) must not reach undefined
    // behaviour; the sanitizer build checks this.
    for (std::int32_t days : {INT32_MAX, INT32_MIN, 2932897, -719163}) {
        Date d{days};
        (void)d.year();
        (void)d.day_of_year();
        (void)d.month_name();
        (void)d.strftime("%Y %G %V %j %s %c");
        (void)d.isoformat();
        (void)hash_value(d);
        // Operations that make a new value do have a defined answer for such input: they raise.
        // `add_days(0)` shows that the check is made on the resulting day and is not skipped
        // because nothing was added.
        EXPECT_THROW(DateTime::from_date(d), OverflowError);
        EXPECT_THROW(d.add_days(0), OverflowError);
    }
    for (std::int64_t us : {INT64_MAX, INT64_MIN}) {
        // 86399 seconds is the largest offset below 24 hours. Together with the largest 64-bit
        // instant, simply adding the offset to get the local time would overflow a signed integer.
        DateTime dt{us, 86399};
        (void)dt.isoformat();
        (void)dt.strftime("%c %z %s");
        (void)dt.timestamp();
        (void)compare(Date{0}, dt);
        EXPECT_THROW(dt.add_micros(1), OverflowError);
        EXPECT_THROW(dt.add_days(std::int64_t(1)), OverflowError);
        (void)TimeOfDay{us}.isoformat();
    }
}

// ---- fields ---------------------------------------------------------------------------------

TEST(Date, Fields) {
    struct Case {
        const char* text;  // 8 or 17 characters
        int year;
        unsigned quarter, month;
        const char* month_name;
        // Both week numbers are blocks of seven days from the start of the year or month, not ISO
        // weeks: (day - 1) / 7 + 1 in whole numbers. 26 June is day 177 of 2023, so its week of
        // the year is 176 / 7 + 1 = 26 and its week of the month is 25 / 7 + 1 = 4. That is also
        // why 31 December is in week 53.
        unsigned week_of_year, week_of_month, day;
        const char* day_name;
        // Monday is 0 and Sunday is 6, unlike "%w" of `strftime`, where Sunday is 0.
        unsigned weekday, day_of_year;
    };
    for (const Case& c : std::vector<Case>{
             {"20230101", 2023, 1, 1, "January", 1, 1, 1, "Sunday", 6, 1},
             {"20230626", 2023, 2, 6, "June", 26, 4, 26, "Monday", 0, 177},
             {"20230315", 2023, 1, 3, "March", 11, 3, 15, "Wednesday", 2, 74},
             {"20230731", 2023, 3, 7, "July", 31, 5, 31, "Monday", 0, 212},
             {"20230602", 2023, 2, 6, "June", 22, 1, 2, "Friday", 4, 153},
             {"20230630", 2023, 2, 6, "June", 26, 5, 30, "Friday", 4, 181},
             {"20240521", 2024, 2, 5, "May", 21, 3, 21, "Tuesday", 1, 142},
             {"20240204", 2024, 1, 2, "February", 5, 1, 4, "Sunday", 6, 35},
             {"20231231 08:45:00", 2023, 4, 12, "December", 53, 5, 31, "Sunday", 6, 365},
             {"20231230 08:45:00", 2023, 4, 12, "December", 52, 5, 30, "Saturday", 5, 364},
             {"20230623 08:45:00", 2023, 2, 6, "June", 25, 4, 23, "Friday", 4, 174},
             {"20231022 08:45:00", 2023, 4, 10, "October", 43, 4, 22, "Sunday", 6, 295},
             {"20241231 23:59:59", 2024, 4, 12, "December", 53, 5, 31, "Tuesday", 1, 366},
         }) {
        std::string t = c.text;
        // The length alone chooses the reader, so a text in this table has to be in one of the two
        // default forms. The rows with a time check that the date fields are taken from the date
        // part and are not affected by the hour.
        Date d = t.size() == 8 ? Date::strptime(t) : DateTime::strptime(t).date();
        EXPECT_EQ(d.year(), c.year) << t;
        EXPECT_EQ(d.quarter(), c.quarter) << t;
        EXPECT_EQ(d.month(), c.month) << t;
        EXPECT_EQ(d.month_name(), c.month_name) << t;
        EXPECT_EQ(d.week_of_year(), c.week_of_year) << t;
        EXPECT_EQ(d.week_of_month(), c.week_of_month) << t;
        EXPECT_EQ(d.day(), c.day) << t;
        EXPECT_EQ(d.day_name(), c.day_name) << t;
        EXPECT_EQ(d.weekday(), c.weekday) << t;
        EXPECT_EQ(d.day_of_year(), c.day_of_year) << t;
    }
    DateTime dt = DateTime::strptime("20240521 14:54:23");
    EXPECT_EQ(dt.hour(), 14u);
    EXPECT_EQ(dt.minute(), 54u);
    EXPECT_EQ(dt.second(), 23u);
    EXPECT_EQ(DateTime::strptime("20231231 00:00:00").hour(), 0u);
}

TEST(Date, MonthAndYearArithmeticClamps) {
    struct Case {
        const char* from;
        std::int64_t months;
        const char* to;
    };
    // The day of the month is kept where it exists and otherwise cut to the last day of the target
    // month: 31 January plus one month is 28 or 29 February. The end of a month does not stick, so
    // 30 June plus one month is 30 July and not 31. Thirteen months back from January 2023 passes
    // two year ends and gives December 2021.
    for (const Case& c : std::vector<Case>{{"20230131", 1, "20230228"},
                                           {"20240131", 1, "20240229"},
                                           {"20230630", 1, "20230730"},
                                           {"20230630", -2, "20230430"},
                                           {"20230331", -1, "20230228"},
                                           {"20231231", 1, "20240131"},
                                           {"20230115", -13, "20211215"},
                                           {"00010131", 1, "00010228"}}) {
        EXPECT_EQ(D(c.from).add_months(c.months), D(c.to)) << c.from << " " << c.months;
    }
    // A year step clamps in the same way: 29 February becomes 28 February in a common year and
    // stays 29 February after four years.
    EXPECT_EQ(D("20240229").add_years(1), D("20250228"));
    EXPECT_EQ(D("20240229").add_years(4), D("20280229"));
    EXPECT_EQ(D("20240229").add_years(-1), D("20230228"));
    expect_error<OverflowError>([] { D("99991201").add_months(1); }, "date value out of range");
    expect_error<OverflowError>([] { D("00010101").add_months(-1); }, "date value out of range");
    // The extremes of 64 bits check that the month, year and day sums are guarded before they are
    // computed. Turning INT64_MIN years into months, for instance, would overflow by itself.
    expect_error<OverflowError>([] { D("20230101").add_months(INT64_MAX); },
                                "date value out of range");
    expect_error<OverflowError>([] { D("20230101").add_years(INT64_MIN); },
                                "date value out of range");
    expect_error<OverflowError>([] { D("20230101").add_days(INT64_MAX); },
                                "date value out of range");
}

// ---- holidays and business days -------------------------------------------------------------

TEST(Calendar, EasterAndBuiltInHolidays) {
    // dateutil.easter.easter(year)
    struct Case {
        int year;
        const char* easter;
    };
    // The rows include the two limits of the Gregorian rule, 22 March (1818, 2285) and 25 April
    // (1943, 2038), along with the last supported year. The movable holidays are placed relative
    // to this date, so an error here would move several of them.
    for (const Case& c : std::vector<Case>{{1583, "15830410"},
                                           {1818, "18180322"},
                                           {1943, "19430425"},
                                           {2000, "20000423"},
                                           {2008, "20080323"},
                                           {2011, "20110424"},
                                           {2023, "20230409"},
                                           {2024, "20240331"},
                                           {2025, "20250420"},
                                           {2026, "20260405"},
                                           {2027, "20270328"},
                                           {2038, "20380425"},
                                           {2285, "22850322"},
                                           {9999, "99990328"}}) {
        EXPECT_EQ(cal::easter(c.year), D(c.easter)) << c.year;
    }
    std::set<std::string> br2024;
    for (const auto& [d, name] : cal::builtin_holidays("BR", 2024)) br2024.insert(d.strftime());
    // The full set is compared, so a missing day and an extra day both fail. Four of the days move
    // with Easter, which is 31 March in 2024: 12 and 13 February lie 48 and 47 days before it, 29
    // March 2 days before it, and 30 May 60 days after it.
    EXPECT_EQ(br2024,
              (std::set<std::string>{"20240101", "20240212", "20240213", "20240329", "20240421",
                                     "20240501", "20240530", "20240907", "20241012", "20241102",
                                     "20241115", "20241120", "20241225"}));
    EXPECT_EQ(cal::builtin_holidays("ANBIMA", 2024).size(), 13u);
    EXPECT_EQ(cal::builtin_holidays("BR", 2023).size(), 12u);  // 20 Nov from 2024 only
    EXPECT_EQ(cal::builtin_holidays("BR", 2023).at(D("20230608")), "Corpus Christi");
    EXPECT_TRUE(cal::builtin_holidays("XX", 2024).empty());
    EXPECT_TRUE(cal::builtin_holidays("br", 2024).empty());  // codes are exact
    const int years[] = {2023, 2024};
    // The years are merged into one map: 12 days for 2023 and 13 for 2024 make 25.
    EXPECT_EQ(cal::get_holidays("BR", years).size(), 25u);
    EXPECT_TRUE(cal::get_holidays(std::nullopt, years).empty());
}

TEST(Calendar, IsBusinessDay) {
    struct Case {
        const char* date;
        const char* calendar;
        bool expected;
    };
    // Without a calendar the weekends are still excluded, as the Saturday 20240615 shows, and the
    // holidays are not. An unknown code behaves the same way and does not raise. With "BR", 1 May
    // 2026 is a Friday that fails because of its holiday, while 10 and 11 January fail as a
    // weekend.
    for (const Case& c : std::vector<Case>{{"20240612", nullptr, true},
                                           {"20240613", nullptr, true},
                                           {"20240615", nullptr, false},
                                           {"20260501", "BR", false},
                                           {"20260102", "BR", true},
                                           {"20260112", "BR", true},
                                           {"20260110", "BR", false},
                                           {"20260111", "BR", false},
                                           {"20260101", nullptr, true},  // no calendar, no holidays
                                           {"20260101", "UNKNOWN", true}}) {
        EXPECT_EQ(cal::is_business_day(D(c.date), code_of(c.calendar)), c.expected) << c.date;
    }
}

TEST(Calendar, PreviousAndNextBusinessDay) {
    struct Case {
        const char* date;
        const char* calendar;
        const char* expected;
    };
    // The search starts on the day after the given one, so a date that is itself a business day is
    // not returned. From Tuesday 20241119 it passes over the holiday on the 20th and gives the
    // 21st.
    for (const Case& c :
         std::vector<Case>{{"20240101", "ANBIMA", "20240102"}, {"20240118", "ANBIMA", "20240119"},
                           {"20240215", "ANBIMA", "20240216"}, {"20240227", "ANBIMA", "20240228"},
                           {"20240307", "ANBIMA", "20240308"}, {"20240314", "ANBIMA", "20240315"},
                           {"20240419", "ANBIMA", "20240422"}, {"20240522", "ANBIMA", "20240523"},
                           {"20240530", "ANBIMA", "20240531"}, {"20240608", "ANBIMA", "20240610"},
                           {"20240623", "ANBIMA", "20240624"}, {"20240730", "ANBIMA", "20240731"},
                           {"20240821", "ANBIMA", "20240822"}, {"20240905", "ANBIMA", "20240906"},
                           {"20241025", "ANBIMA", "20241028"}, {"20241104", "ANBIMA", "20241105"},
                           {"20241119", "ANBIMA", "20241121"}, {"20240105", "BR", "20240108"},
                           {"20240712", "BR", "20240715"},     {"20240928", "BR", "20240930"},
                           {"20241010", "BR", "20241011"},     {"20241116", "BR", "20241118"}}) {
        // No row in this table has a null calendar, so the pointer can be passed directly. The
        // table for the other direction does have one and goes through `code_of`.
        EXPECT_EQ(cal::next_business_day(D(c.date), c.calendar), D(c.expected)) << c.date;
        // The text form has to agree with the direct call. "next bizday" takes its starting point
        // from the year, month and day arguments, as the phrase itself names no date.
        EXPECT_EQ(cal::date_from_expression("next bizday", D(c.date).year(), D(c.date).month(),
                                            D(c.date).day(), c.calendar),
                  D(c.expected));
    }
    // The same search backwards, again without the given day. From Monday 20241118 it passes the
    // weekend and then the holiday on Friday the 15th, and so arrives at the 14th. From 1 January
    // 2024 it crosses into the year before, which needs that year's holidays too.
    for (const Case& c : std::vector<Case>{{"20240101", "BR", "20231229"},
                                           {"20240103", "BR", "20240102"},
                                           {"20240104", "ANBIMA", "20240103"},
                                           {"20240105", "ANBIMA", "20240104"},
                                           {"20240106", "ANBIMA", "20240105"},
                                           {"20240107", "ANBIMA", "20240105"},
                                           {"20240215", "BR", "20240214"},
                                           {"20240419", "BR", "20240418"},
                                           {"20240501", "BR", "20240430"},
                                           {"20240508", "ANBIMA", "20240507"},
                                           {"20240623", "BR", "20240621"},
                                           {"20240928", "BR", "20240927"},
                                           {"20241010", "BR", "20241009"},
                                           {"20241116", "ANBIMA", "20241114"},
                                           {"20241117", "BR", "20241114"},
                                           {"20241118", "BR", "20241114"},
                                           {"20241121", "ANBIMA", "20241119"},
                                           {"20241111", nullptr, "20241108"}}) {
        EXPECT_EQ(cal::previous_business_day(D(c.date), code_of(c.calendar)), D(c.expected))
            << c.date;
        EXPECT_EQ(cal::date_from_expression("previous bizday", D(c.date).year(), D(c.date).month(),
                                            D(c.date).day(), code_of(c.calendar)),
                  D(c.expected));
    }
    // 9999-12-31 has no day after it. The search has to stop with an error at the edge of the
    // range and not go on counting.
    expect_error<OverflowError>([] { cal::next_business_day(D("99991231"), std::nullopt); },
                                "date value out of range");
}

TEST(Calendar, NthBusinessDayAndNthDay) {
    struct Case {
        const char* day;
        int month, year;
        const char* expected;
    };
    // The counting begins with the first day of the month. For the 15th business day of November
    // 2024, the tenth is the 14th; the holidays on the 15th and the 20th and two weekends are
    // passed over, and the fifteenth is the 25th. Positions may be written in digits with a suffix
    // or as the words "first" to "third".
    for (const Case& c :
         std::vector<Case>{{"1st", 1, 2023, "20230102"},    {"6th", 1, 2023, "20230109"},
                           {"12th", 6, 2023, "20230619"},   {"10th", 10, 2023, "20231016"},
                           {"2nd", 2, 2024, "20240202"},    {"7th", 2, 2024, "20240209"},
                           {"13th", 7, 2024, "20240717"},   {"20th", 8, 2024, "20240828"},
                           {"first", 11, 2024, "20241101"}, {"second", 11, 2024, "20241104"},
                           {"third", 11, 2024, "20241105"}, {"15th", 11, 2024, "20241125"},
                           {"3rd", 3, 2025, "20250307"},    {"8th", 3, 2025, "20250314"},
                           {"14th", 8, 2025, "20250820"},   {"21st", 9, 2025, "20250929"},
                           {"4th", 4, 2026, "20260407"},    {"9th", 4, 2026, "20260414"},
                           {"16th", 9, 2026, "20260923"},   {"5th", 5, 2027, "20270507"},
                           {"11th", 5, 2027, "20270517"},   {"18th", 10, 2027, "20271027"}}) {
        EXPECT_EQ(cal::date_from_expression(std::string(c.day) + " bizday", c.year, c.month,
                                            std::nullopt, "ANBIMA"),
                  D(c.expected))
            << c.day << " " << c.month << " " << c.year;
    }
    // With "day" in place of "bizday" the number is simply the day of the month and the calendar
    // plays no part: 15 November 2024 is returned although it is a holiday. The suffix may be left
    // out.
    for (const Case& c : std::vector<Case>{{"15th", 11, 2024, "20241115"},
                                           {"1st", 2, 2025, "20250201"},
                                           {"3rd", 1, 2027, "20270103"},
                                           {"7th", 4, 2024, "20240407"},
                                           {"29th", 7, 2023, "20230729"},
                                           {"30th", 6, 2023, "20230630"},
                                           {"28th", 2, 2024, "20240228"},
                                           {"3", 1, 2027, "20270103"}}) {
        for (const char* calendar : {"BR", "ANBIMA"}) {
            EXPECT_EQ(cal::date_from_expression(std::string(c.day) + " day", c.year, c.month,
                                                std::nullopt, calendar),
                      D(c.expected));
        }
    }
    EXPECT_EQ(cal::date_from_expression("3 bizday", 2024, 11, std::nullopt, "ANBIMA"),
              D("20241105"));
    // February 2024 has 21 weekdays, two of which are holidays, so there are 19 business days. The
    // search must stay within the month and report the missing position, not run on into March.
    expect_error<ValueError>(
        [] { cal::date_from_expression("23rd bizday", 2024, 2, std::nullopt, "BR"); },
        "There is no 23rd business day in 2024-02");
    expect_error<ValueError>(
        [] { cal::date_from_expression("31st day", 2023, 6, std::nullopt, "BR"); },
        "day is out of range for month");
    // Zero, a decimal number and the word "last" do not count as positions. They are refused with
    // the full phrase in the message, before a date is looked for.
    expect_error<ValueError>(
        [] { cal::date_from_expression("0th bizday", 2023, 6, std::nullopt, "BR"); },
        "Invalid day expression: '0th bizday'");
    expect_error<ValueError>(
        [] { cal::date_from_expression("3.0 bizday", 2023, 6, std::nullopt, "BR"); },
        "Invalid day expression: '3.0 bizday'");
    expect_error<ValueError>(
        [] { cal::date_from_expression("last bizday", 2023, 6, std::nullopt, "BR"); },
        "Invalid day expression: 'last bizday'");
    // A bad month or year passed as an argument gives the same message as `Date::from_ymd`, not
    // one about the expression.
    expect_error<ValueError>(
        [] { cal::date_from_expression("1st bizday", 2023, 13, std::nullopt, "BR"); },
        "month must be in 1..12");
    expect_error<ValueError>(
        [] { cal::date_from_expression("1st bizday", 0, 1, std::nullopt, "BR"); },
        "year 0 is out of range");
    // The day argument is optional in the signature, but "next" cannot work without it. Leaving it
    // out is an error and does not fall back to the first day of the month.
    expect_error<ValueError>(
        [] { cal::date_from_expression("next bizday", 2023, 1, std::nullopt, "BR"); },
        "The day expression 'next bizday' needs a day");
}

TEST(Calendar, BusinessDayCountedFromADay) {
    struct Case {
        const char* position;
        const char* date;
        const char* after;
        const char* before;
    };
    // The named day is not counted in either direction. Starting from 25 December 2023, the second
    // business day after it is the 27th, and the second before it is the 21st, since the 22nd
    // comes first. Going forward three from 1 January 2025 gives 2, 3 and then 6 January, past the
    // weekend.
    for (const Case& c : std::vector<Case>{{"first", "20241119", "20241121", "20241118"},
                                           {"second", "20231225", "20231227", "20231221"},
                                           {"third", "20250101", "20250106", "20241227"},
                                           {"first", "20240515", "20240516", "20240514"},
                                           {"second", "20240930", "20241002", "20240926"},
                                           {"third", "20241231", "20250106", "20241226"},
                                           {"first", "20241111", "20241112", "20241108"},
                                           {"second", "20240801", "20240805", "20240730"},
                                           {"third", "20240229", "20240305", "20240226"},
                                           {"first", "20240704", "20240705", "20240703"},
                                           {"second", "20240315", "20240319", "20240313"},
                                           {"third", "20241224", "20241230", "20241219"},
                                           {"first", "20240501", "20240502", "20240430"},
                                           {"second", "20240915", "20240917", "20240912"},
                                           {"third", "20241212", "20241217", "20241209"},
                                           {"first", "20241105", "20241106", "20241104"},
                                           {"second", "20240620", "20240624", "20240618"},
                                           {"third", "20241010", "20241015", "20241007"},
                                           {"first", "20241210", "20241211", "20241209"},
                                           {"second", "20240815", "20240819", "20240813"},
                                           {"first", "20241121", "20241122", "20241119"}}) {
        Date d = D(c.date);
        // The date functions write the day as "<d>th day" whatever the number.
        std::string tail = std::to_string(d.day()) + "th day";
        // The day is part of the phrase here, so the day argument is left empty; the year and
        // month still come from the arguments.
        EXPECT_EQ(cal::date_from_expression(std::string(c.position) + " bizday after " + tail,
                                            d.year(), d.month(), std::nullopt, "ANBIMA"),
                  D(c.after))
            << c.position << " after " << c.date;
        EXPECT_EQ(cal::date_from_expression(std::string(c.position) + " bizday before " + tail,
                                            d.year(), d.month(), std::nullopt, "ANBIMA"),
                  D(c.before))
            << c.position << " before " << c.date;
    }
}

TEST(Calendar, BusinessDayCountedFromAWeekday) {
    struct Case {
        const char* position;
        const char* weekday;
        const char* date;
        const char* after;
        const char* before;
    };
    // With a weekday name the two directions treat the start day differently. "after" counts the
    // day itself when it fits: the first Friday after Friday 20240503 is that same day. "before"
    // leaves it out and gives 20240426. Weekdays that are holidays are passed over and not
    // counted, so the first Wednesday after 20241114 is the 27th, as the 20th is a holiday.
    for (const Case& c : std::vector<Case>{{"first", "Fri", "20240503", "20240503", "20240426"},
                                           {"second", "Fri", "20240517", "20240524", "20240503"},
                                           {"first", "Wed", "20240710", "20240710", "20240703"},
                                           {"first", "Thu", "20240725", "20240725", "20240718"},
                                           {"third", "Wed", "20240814", "20240828", "20240724"},
                                           {"second", "Thu", "20240822", "20240829", "20240808"},
                                           {"second", "Mon", "20240909", "20240916", "20240826"},
                                           {"third", "Fri", "20240913", "20240927", "20240823"},
                                           {"second", "Tue", "20241008", "20241015", "20240924"},
                                           {"second", "Thu", "20241010", "20241017", "20240926"},
                                           {"second", "Wed", "20241023", "20241030", "20241009"},
                                           {"third", "Mon", "20241104", "20241118", "20241014"},
                                           {"third", "Tue", "20241112", "20241126", "20241022"},
                                           {"first", "Wed", "20241114", "20241127", "20241113"},
                                           {"second", "Wed", "20241114", "20241204", "20241106"},
                                           {"third", "Wed", "20241114", "20241211", "20241030"},
                                           {"first", "Wed", "20241119", "20241127", "20241113"},
                                           {"third", "Tue", "20241119", "20241203", "20241029"},
                                           {"third", "Thu", "20241121", "20241205", "20241031"},
                                           {"first", "Mon", "20241202", "20241202", "20241125"},
                                           {"third", "Mon", "20241202", "20241216", "20241111"},
                                           {"third", "Tue", "20241219", "20250107", "20241203"}}) {
        Date d = D(c.date);
        std::string tail = std::to_string(d.day()) + "th day";
        // The weekday stands between the position and "bizday"; the rest of the phrase is built as
        // in the test without weekdays, where the start day is left out in both directions.
        std::string head = std::string(c.position) + " " + c.weekday;
        EXPECT_EQ(cal::date_from_expression(head + " bizday after " + tail, d.year(), d.month(),
                                            std::nullopt, "ANBIMA"),
                  D(c.after))
            << head << " after " << c.date;
        EXPECT_EQ(cal::date_from_expression(head + " bizday before " + tail, d.year(), d.month(),
                                            std::nullopt, "ANBIMA"),
                  D(c.before))
            << head << " before " << c.date;
    }
    EXPECT_EQ(cal::date_from_expression("first Wed bizday after 15th day", 2024, 11, std::nullopt,
                                        "ANBIMA"),
              D("20241127"));
    EXPECT_EQ(cal::date_from_expression("first wed bizday before 25th day", 2024, 11, std::nullopt,
                                        "ANBIMA"),
              D("20241113"));
    // The count may leave the month and the year given in the arguments. Going back from 2 January
    // 2025, the Wednesdays 1 January and 25 December are holidays, so the three that count are 18,
    // 11 and 4 December.
    EXPECT_EQ(cal::date_from_expression("third Wed bizday before 2th day", 2025, 1, std::nullopt,
                                        "ANBIMA"),
              D("20241204"));
    // The weekday is accepted as a full name as well as in its three-letter form, and the case
    // above shows that capitals do not matter.
    EXPECT_EQ(cal::date_from_expression("first Wednesday bizday after 15th day", 2024, 11,
                                        std::nullopt, "ANBIMA"),
              D("20241127"));
    // A Saturday is not a business day, so no day could satisfy this phrase. It is refused at
    // once, as a search for it would have nothing to find.
    EXPECT_THROW(cal::date_from_expression("first Sat bizday after 15th day", 2024, 11,
                                           std::nullopt, "ANBIMA"),
                 ValueError);
    EXPECT_THROW(cal::date_from_expression("first Xyz bizday after 15th day", 2024, 11,
                                           std::nullopt, "ANBIMA"),
                 ValueError);
    // November has 30 days. The start day has to be a real date of the month given, even though
    // the phrase asks for a day after it.
    EXPECT_THROW(
        cal::date_from_expression("first bizday after 31th day", 2024, 11, std::nullopt, "ANBIMA"),
        ValueError);
}

// ---- period boundaries ----------------------------------------------------------------------

struct BoundaryCase {
    cal::Period period;
    bool last;  // last_day_of rather than first_day_of
    const char* date;
    // The flag and the calendar work together. When true, weekends and holidays are both skipped.
    // When false, a calendar still removes its holidays but a weekend day may be the answer, and
    // without a calendar the plain first or last day is returned.
    bool bizdays;
    const char* calendar;
    std::vector<const char*> extra;  // further holidays of "BR"/"BRT"
    const char* expected;
};

TEST(Calendar, PeriodBoundaries) {
    using P = cal::Period;
    // Weeks run from Sunday to Saturday, so Sunday 20230618 starts a new one. The search begins at
    // the outer day of the period and moves inwards: for the last business day of the week of 4
    // June 2023 it passes Saturday the 10th, the extra holiday on the 9th and Corpus Christi on
    // the 8th, and gives the 7th. Rows with extra days but no calendar show that those days are
    // not consulted. A holiday in the middle of a period, such as 1 August in a quarter, changes
    // nothing.
    const std::vector<BoundaryCase> cases = {
        // weeks
        {P::Week, false, "20230614", false, nullptr, {}, "20230611"},
        {P::Week, false, "20230617", false, nullptr, {}, "20230611"},
        {P::Week, false, "20230618", false, nullptr, {}, "20230618"},
        {P::Week, false, "20230616", true, nullptr, {}, "20230612"},
        {P::Week, false, "20230618", true, nullptr, {}, "20230619"},
        {P::Week, false, "20230614", false, "BR", {"20230611"}, "20230612"},
        {P::Week, false, "20230617", true, "BR", {"20230611"}, "20230612"},
        {P::Week, false, "20230618", false, "BR", {"20230619"}, "20230618"},
        {P::Week, false, "20230618", true, "BR", {"20230619"}, "20230620"},
        {P::Week, true, "20230702", false, nullptr, {"20230707"}, "20230708"},
        {P::Week, true, "20230708", false, nullptr, {"20230708"}, "20230708"},
        {P::Week, true, "20230703", false, "BR", {"20230707"}, "20230708"},
        {P::Week, true, "20230703", true, "BR", {"20230707"}, "20230706"},
        {P::Week, true, "20230707", false, "BR", {"20230708"}, "20230707"},
        {P::Week, true, "20230702", true, "BR", {"20230708"}, "20230707"},
        {P::Week, true, "20230604", true, "BR", {"20230609"}, "20230607"},  // 8 Jun is Corpus
                                                                            // Christi
        // months
        {P::Month, false, "20230114", false, nullptr, {}, "20230101"},
        {P::Month, false, "20230414", false, nullptr, {}, "20230401"},
        {P::Month, false, "20230601", false, nullptr, {}, "20230601"},
        {P::Month, false, "20230114", true, nullptr, {}, "20230102"},
        {P::Month, false, "20230414", true, nullptr, {}, "20230403"},
        {P::Month, false, "20230414", false, "BR", {"20230403"}, "20230401"},
        {P::Month, false, "20230414", true, "BR", {"20230403"}, "20230404"},
        {P::Month, false, "20230114", false, "BR", {"20230102"}, "20230103"},
        {P::Month, false, "20230114", true, "BR", {"20230102"}, "20230103"},
        {P::Month, false, "20230601", false, "BR", {"20230601"}, "20230602"},
        {P::Month, false, "20230501", true, "BR", {}, "20230502"},
        {P::Month, true, "20230614", false, nullptr, {}, "20230630"},
        {P::Month, true, "20230914", false, nullptr, {}, "20230930"},
        {P::Month, true, "20230414", false, nullptr, {}, "20230430"},
        {P::Month, true, "20240214", false, nullptr, {}, "20240229"},
        {P::Month, true, "20200214", false, nullptr, {}, "20200229"},
        {P::Month, true, "20200214", true, nullptr, {}, "20200228"},
        {P::Month, true, "20230629", false, "BR", {"20230630"}, "20230629"},
        {P::Month, true, "20230630", true, "BR", {"20230630"}, "20230629"},
        {P::Month, true, "20230614", true, "BR", {"20230629"}, "20230630"},
        {P::Month, true, "20230614", false, nullptr, {"20230630", "20230629"}, "20230630"},
        {P::Month, true, "20240214", true, "BR", {"20240229"}, "20240228"},
        {P::Month, true, "20240214", true, nullptr, {"20240229"}, "20240229"},
        {P::Month, true, "20230914", true, "BR", {"20230929"}, "20230928"},
        {P::Month, true, "20230914", false, "BR", {"20230929"}, "20230930"},
        // quarters
        {P::Quarter, false, "20230214", false, nullptr, {}, "20230101"},
        {P::Quarter, false, "20230514", false, nullptr, {}, "20230401"},
        {P::Quarter, false, "20230824", false, nullptr, {}, "20230701"},
        {P::Quarter, false, "20231114", false, nullptr, {}, "20231001"},
        {P::Quarter, false, "20230214", true, nullptr, {}, "20230102"},
        {P::Quarter, false, "20230514", true, nullptr, {}, "20230403"},
        {P::Quarter, false, "20230824", true, nullptr, {}, "20230703"},
        {P::Quarter, false, "20231114", true, nullptr, {}, "20231002"},
        {P::Quarter, false, "20230214", false, "BR", {"20230101"}, "20230102"},
        {P::Quarter, false, "20230514", false, "BR", {"20230401"}, "20230402"},
        {P::Quarter, false, "20230824", false, "BR", {"20230801"}, "20230701"},
        {P::Quarter, false, "20231114", false, "BR", {"20231001"}, "20231002"},
        {P::Quarter, false, "20230214", true, "BR", {"20230102"}, "20230103"},
        {P::Quarter, false, "20230514", true, "BR", {"20230403"}, "20230404"},
        {P::Quarter, false, "20230824", true, "BR", {"20230703"}, "20230704"},
        {P::Quarter, false, "20231114", true, "BR", {"20231002"}, "20231003"},
        {P::Quarter, true, "20230202", false, nullptr, {}, "20230331"},
        {P::Quarter, true, "20230502", false, nullptr, {}, "20230630"},
        {P::Quarter, true, "20230802", false, nullptr, {}, "20230930"},
        {P::Quarter, true, "20231102", false, nullptr, {}, "20231231"},
        {P::Quarter, true, "20230202", true, "BR", {"20230331"}, "20230330"},
        {P::Quarter, true, "20230202", true, "BR", {"20230330"}, "20230331"},
        {P::Quarter, true, "20230202", true, "BR", {"20230329"}, "20230331"},
        {P::Quarter, true, "20230202", false, "BR", {"20230331"}, "20230330"},
        {P::Quarter, true, "20230302", false, "BR", {"20230330"}, "20230331"},
        {P::Quarter, true, "20231102", false, "BR", {"20231231"}, "20231230"},
        // years
        {P::Year, false, "20230214", false, nullptr, {}, "20230101"},
        {P::Year, false, "20220214", false, nullptr, {}, "20220101"},
        {P::Year, false, "20210214", false, nullptr, {}, "20210101"},
        {P::Year, false, "20230214", true, nullptr, {}, "20230102"},
        {P::Year, false, "20220214", true, nullptr, {}, "20220103"},
        {P::Year, false, "20210214", true, nullptr, {}, "20210101"},
        {P::Year, false, "20230214", false, "BRT", {"20230101"}, "20230102"},
        {P::Year, false, "20230214", true, "BRT", {"20230101"}, "20230102"},
        {P::Year, false, "20230214", false, "BRT", {"20230102"}, "20230103"},
        {P::Year, false, "20230214", true, "BRT", {"20230102"}, "20230103"},
        {P::Year, false, "20230214", false, "BRT", {"20230103"}, "20230102"},
        {P::Year, false, "20230214", true, "BRT", {"20230103"}, "20230102"},
        {P::Year, true, "20230202", false, nullptr, {}, "20231231"},
        {P::Year, true, "20230202", true, "BR", {"20231229"}, "20231228"},
        {P::Year, true, "20230202", false, "BR", {"20231229"}, "20231231"},
        {P::Year, true, "20230202", true, nullptr, {}, "20231229"},
        {P::Year, true, "20230202", false, "BR", {"20231231"}, "20231230"},
    };
    for (const BoundaryCase& c : cases) {
        // Made anew for each row and removed at the end of the pass, so the extra days of one row
        // do not affect the next.
        ExtraHolidays extra(c.extra);
        Date d = D(c.date);
        // The result may lie on either side of the given date: the first business day of the week
        // of Sunday 20230618 is the 19th, and the last one of June 2023, when the 30th is a
        // holiday, is the 29th even if asked from the 30th.
        Date got = c.last ? cal::last_day_of(c.period, d, c.bizdays, code_of(c.calendar))
                          : cal::first_day_of(c.period, d, c.bizdays, code_of(c.calendar));
        EXPECT_EQ(got, D(c.expected))
            << (c.last ? "last " : "first ") << int(c.period) << " of " << c.date
            << " bizdays=" << c.bizdays << " calendar=" << (c.calendar ? c.calendar : "-");
        // is_first/is_last agree with the getters.
        bool is =
            c.last ? cal::is_last_day_of(c.period, D(c.expected), c.bizdays, code_of(c.calendar))
                   : cal::is_first_day_of(c.period, D(c.expected), c.bizdays, code_of(c.calendar));
        // The question is asked about the expected day, not about the row's date. This works
        // because the expected day lies in the same period, so the same boundary is worked out
        // again.
        EXPECT_TRUE(is) << c.expected;
    }
}

// Every day of every year a holiday of "ALL"; the other codes as built in.
struct EveryDayHolidays {
    EveryDayHolidays() {
        // Gives "ALL" a full map for whatever year is asked, so that a search for an eligible day
        // finds none and a count of business days is zero.
        cal::set_holiday_provider([](std::string_view code, int year) {
            if (code != "ALL") return cal::builtin_holidays(code, year);
            cal::HolidayMap m;
            const Date first = Date::from_ymd(year, 1, 1), last = Date::from_ymd(year, 12, 31);
            // Walks over the day numbers from 1 January to 31 December inclusive, which gets leap
            // years right without a table of months. Using plain numbers also avoids stepping a
            // `Date` past the end of the range after 9999-12-31.
            for (std::int32_t d = first.days; d <= last.days; ++d) m[Date{d}] = "Every day";
            return m;
        });
    }
    // As with the other helper, the shared provider has to be put back however the test ends.
    ~EveryDayHolidays() { cal::set_holiday_provider(nullptr); }
};

TEST(Calendar, PeriodBoundariesAtTheEdgesOfTheRange) {
    // 9999-12-31 is a Friday, 0001-01-01 a Monday: only the weeks at the two edges reach past
    // the range, by one weekend day, and only an answer out there is out of range.
    struct Case {
        cal::Period period;
        bool last;
        const char* date;
        bool bizdays;
        const char* calendar;
        const char* expected;  // nullptr: OverflowError
    };
    using P = cal::Period;
    EveryDayHolidays every_day;
    // A candidate outside the range must be passed over without an error as long as the answer
    // lies inside. In the week of 9999-12-31 the Saturday is out of range, yet the last business
    // day is Friday the 31st. In the first week of year 1 the plain first day is out of range, the
    // first business day is Monday 1 January, and with "BR" it is the 2nd because the 1st is a
    // holiday.
    for (const Case& c : std::vector<Case>{
             {P::Week, false, "99991231", false, nullptr, "99991226"},
             {P::Week, false, "99991231", true, nullptr, "99991227"},
             {P::Week, true, "99991226", true, "BR", "99991231"},
             {P::Week, true, "99991231", false, nullptr, nullptr},  // Saturday 10000-01-01
             {P::Month, false, "99991231", true, "BR", "99991201"},
             {P::Month, true, "99991201", false, nullptr, "99991231"},
             {P::Month, true, "99991215", true, "BR", "99991231"},
             {P::Quarter, false, "99991231", true, "BR", "99991001"},
             {P::Quarter, true, "99991001", false, nullptr, "99991231"},
             {P::Year, true, "99990101", true, "BR", "99991231"},
             {P::Week, false, "00010103", false, nullptr, nullptr},  // Sunday 0000-12-31
             {P::Week, false, "00010106", true, nullptr, "00010101"},
             {P::Week, false, "00010103", true, "BR", "00010102"},
             {P::Week, true, "00010101", false, nullptr, "00010106"},
             {P::Month, false, "00010131", false, "BR", "00010102"},
             // No eligible day: the search runs off the range.
             {P::Month, false, "99991201", false, "ALL", nullptr},
             {P::Quarter, true, "00010215", true, "ALL", nullptr},
         }) {
        const std::string what = std::string(c.last ? "last " : "first ") +
                                 std::to_string(int(c.period)) + " of " + c.date +
                                 (c.bizdays ? " bizdays" : "") + (c.calendar ? c.calendar : "");
        const Date d = D(c.date);
        auto boundary = [&] {
            return c.last ? cal::last_day_of(c.period, d, c.bizdays, code_of(c.calendar))
                          : cal::first_day_of(c.period, d, c.bizdays, code_of(c.calendar));
        };
        // This asks about the row's own date, so it has to work out the same boundary and has to
        // fail in the same way when there is none. Returning false in those rows would hide that
        // the question has no answer.
        auto is_boundary = [&] {
            return c.last ? cal::is_last_day_of(c.period, d, c.bizdays, code_of(c.calendar))
                          : cal::is_first_day_of(c.period, d, c.bizdays, code_of(c.calendar));
        };
        if (!c.expected) {
            expect_error<OverflowError>(boundary, "date value out of range", what);
            expect_error<OverflowError>(is_boundary, "date value out of range", what);
            // Goes on to the next row, because the checks below would read the null `expected` as
            // text.
            continue;
        }
        EXPECT_EQ(boundary(), D(c.expected)) << what;
        // In these rows the given day is not itself the boundary, so the answer is false
        // throughout; what matters is that it comes back without an exception near the edges.
        EXPECT_EQ(is_boundary(), d == D(c.expected)) << what;
    }
    // Counting business days never steps off the range either.
    EXPECT_EQ(cal::diff(D("99980101"), D("99991231"), "B", "ALL"), 0);
    EXPECT_EQ(cal::diff(D("00021231"), D("00010101"), "B", "ALL"), 0);
    EXPECT_EQ(cal::bizdays_range_count(D("00010101"), D("00040101"), "ALL"), 0);
}

struct IsCase {
    cal::Period period;
    bool last;
    // The dates of one row share the same expected answer and the same holidays, and each is
    // checked on its own.
    std::vector<const char*> dates;
    bool bizdays;
    const char* calendar;
    std::vector<const char*> extra;
    bool expected;
};

TEST(Calendar, IsFirstAndLastDayOf) {
    using P = cal::Period;
    // Several rows come in pairs that differ in one setting. With 11 June 2023, a Sunday, as a
    // holiday of "BR", the week starts on the 12th even when weekends count. In the same way 30
    // September is the last day of its month when weekends count, and 28 September when they do
    // not and the 29th is a holiday. For 2023 the last business day is the 29th, so the 30th and
    // 31st are both refused.
    const std::vector<IsCase> cases = {
        {P::Week, false, {"20230611"}, false, nullptr, {}, true},
        {P::Week, false, {"20230612"}, false, nullptr, {}, false},
        {P::Week, false, {"20230611"}, true, nullptr, {}, false},
        {P::Week, false, {"20230612"}, true, nullptr, {}, true},
        {P::Week, false, {"20230611"}, false, "BR", {"20230611"}, false},
        {P::Week, false, {"20230612"}, false, "BR", {"20230611"}, true},
        {P::Week, false, {"20230611", "20230613"}, true, "BR", {"20230611"}, false},
        {P::Week, false, {"20230612"}, true, "BR", {"20230611"}, true},
        {P::Week, false, {"20230611"}, false, "BR", {"20230612"}, true},
        {P::Week, false, {"20230612", "20230613", "20230614"}, false, "BR", {"20230612"}, false},
        {P::Week, false, {"20230611", "20230612", "20230614"}, true, "BR", {"20230612"}, false},
        {P::Week, false, {"20230613"}, true, "BR", {"20230612"}, true},
        {P::Week, true, {"20230609", "20230611"}, false, nullptr, {}, false},
        {P::Week, true, {"20230610"}, false, nullptr, {}, true},
        {P::Week, true, {"20230608", "20230609"}, false, nullptr, {"20230609"}, false},
        {P::Week, true, {"20230610"}, false, nullptr, {"20230609"}, true},
        {P::Week, true, {"20230608", "20230610"}, true, nullptr, {"20230609"}, false},
        {P::Week, true, {"20230609"}, true, nullptr, {"20230609"}, true},
        {P::Week, true, {"20230608", "20230609"}, false, "BR", {"20230609"}, false},
        {P::Week, true, {"20230610"}, false, "BR", {"20230609"}, true},
        {P::Week, true, {"20230608", "20230609", "20230610"}, true, "BR", {"20230609"}, false},
        {P::Month, false, {"20230601"}, false, nullptr, {}, true},
        {P::Month, false, {"20230601"}, true, nullptr, {}, true},
        {P::Month, false, {"20230602"}, false, nullptr, {}, false},
        {P::Month, false, {"20230401"}, false, "BR", {"20230401"}, false},
        {P::Month, false, {"20230402"}, false, "BR", {"20230401"}, true},
        {P::Month, false, {"20230401", "20230402"}, true, "BR", {"20230401"}, false},
        {P::Month, false, {"20230403"}, true, "BR", {"20230401"}, true},
        {P::Month, false, {"20230401"}, false, "BR", {"20230403"}, true},
        {P::Month, false, {"20230402", "20230403", "20230404"}, false, "BR", {"20230403"}, false},
        {P::Month, false, {"20230401", "20230402", "20230403"}, true, "BR", {"20230403"}, false},
        {P::Month, false, {"20230404"}, true, "BR", {"20230403"}, true},
        {P::Month, true, {"20230929"}, false, nullptr, {}, false},
        {P::Month, true, {"20230930"}, false, nullptr, {}, true},
        {P::Month, true, {"20230928"}, true, "BR", {"20230929"}, true},
        {P::Month, true, {"20230929"}, true, "BR", {"20230929"}, false},
        {P::Month, true, {"20230930"}, false, "BR", {"20230929"}, true},
        {P::Month, true, {"20230929"}, false, "BR", {"20230929"}, false},
        {P::Quarter, false, {"20230401"}, false, nullptr, {}, true},
        {P::Quarter, false, {"20230403"}, false, nullptr, {}, false},
        {P::Quarter, false, {"20230403"}, true, nullptr, {}, true},
        {P::Quarter, false, {"20230401", "20230402"}, true, nullptr, {}, false},
        {P::Quarter, false, {"20230401"}, false, "BR", {"20230401"}, false},
        {P::Quarter, false, {"20230402"}, false, "BR", {"20230401"}, true},
        {P::Quarter, false, {"20230401", "20230402"}, true, "BR", {"20230401"}, false},
        {P::Quarter, false, {"20230403"}, true, "BR", {"20230401"}, true},
        {P::Quarter, false, {"20230401"}, false, "BR", {"20230403"}, true},
        {P::Quarter, false, {"20230402", "20230403", "20230404"}, false, "BR", {"20230403"}, false},
        {P::Quarter, false, {"20230401", "20230402", "20230403"}, true, "BR", {"20230403"}, false},
        {P::Quarter, false, {"20230404"}, true, "BR", {"20230403"}, true},
        {P::Quarter,
         true,
         {"20210331", "20210630", "20211231", "20231231"},
         false,
         nullptr,
         {},
         true},
        {P::Quarter, true, {"20210330", "20210615"}, false, nullptr, {}, false},
        {P::Quarter, true, {"20230930", "20231231", "20230331"}, false, nullptr, {}, true},
        {P::Quarter,
         true,
         {"20230330", "20230629", "20231230"},
         false,
         "BR",
         {"20230331", "20230630", "20231231"},
         true},
        {P::Quarter,
         true,
         {"20230331", "20230630", "20231231"},
         false,
         "BR",
         {"20230331", "20230630", "20231231"},
         false},
        {P::Year, false, {"20230101"}, false, nullptr, {}, true},
        {P::Year, false, {"20230102"}, false, nullptr, {}, false},
        {P::Year, false, {"20230101"}, true, nullptr, {}, false},
        {P::Year, false, {"20230102"}, true, nullptr, {}, true},
        {P::Year, false, {"20230101"}, false, "BR", {"20230101"}, false},
        {P::Year, false, {"20230102"}, true, "BR", {"20230101"}, true},
        {P::Year, false, {"20230101", "20230102"}, false, "BR", {"20230102"}, false},
        {P::Year, false, {"20230101", "20230102"}, true, "BR", {"20230102"}, false},
        {P::Year, false, {"20230103"}, false, "BR", {"20230102"}, true},
        {P::Year, false, {"20230103"}, true, "BR", {"20230102"}, true},
        {P::Year, true, {"20211231", "20221231", "20231231"}, false, nullptr, {}, true},
        {P::Year, true, {"20211230", "20231230", "20231229"}, false, nullptr, {}, false},
        {P::Year, true, {"20231231", "20231230"}, true, nullptr, {}, false},
        {P::Year, true, {"20231229"}, true, nullptr, {}, true},
        {P::Year,
         true,
         {"20211231", "20221231", "20231229"},
         false,
         "BR",
         {"20211231", "20221231", "20231231"},
         false},
        {P::Year,
         true,
         {"20211230", "20221230", "20231230"},
         false,
         "BR",
         {"20211231", "20221231", "20231231"},
         true},
    };
    for (const IsCase& c : cases) {
        // Stays alive for the inner loop, so all dates of the row are judged with the same
        // holidays.
        ExtraHolidays extra(c.extra);
        for (const char* date : c.dates) {
            bool got =
                c.last ? cal::is_last_day_of(c.period, D(date), c.bizdays, code_of(c.calendar))
                       : cal::is_first_day_of(c.period, D(date), c.bizdays, code_of(c.calendar));
            EXPECT_EQ(got, c.expected)
                << (c.last ? "is_last " : "is_first ") << int(c.period) << " " << date
                << " bizdays=" << c.bizdays << " calendar=" << (c.calendar ? c.calendar : "-");
        }
    }
}

// ---- deltas, differences and day ranges -----------------------------------------------------

TEST(Calendar, Delta) {
    struct Case {
        const char* date;
        std::int64_t period;
        const char* periodicity;
        const char* calendar;
        const char* expected;
    };
    // The added holidays are all Sundays and so are not business days anyway. Adding them must not
    // change a "B" step; a count that took off weekends and holidays separately would take these
    // days off twice.
    ExtraHolidays sundays({"20230604", "20230611", "20230618", "20230625"});
    // "D" and "W" are plain day steps, "M" and "Y" clamp the day, and "B" alone looks at the
    // calendar. Ten business days back from 20230614 gives the 13th, 12th, 9th, 7th, 6th, 5th, 2nd
    // and 1st of June and then 31 and 30 May, with the holiday on the 8th left out. A "B" step of
    // 0 returns the date unchanged even on a Saturday, and one step from there gives Monday.
    for (const Case& c : std::vector<Case>{{"20230630", 1, "D", nullptr, "20230701"},
                                           {"20230630", 5, "D", nullptr, "20230705"},
                                           {"20230630", 10, "D", nullptr, "20230710"},
                                           {"20230630", -10, "D", nullptr, "20230620"},
                                           {"20230630", 1, "D", "BR", "20230701"},
                                           {"20230630", -10, "D", "BR", "20230620"},
                                           {"20230630", 1, "B", nullptr, "20230703"},
                                           {"20230630", 5, "B", nullptr, "20230707"},
                                           {"20230630", -5, "B", nullptr, "20230623"},
                                           {"20230630", 10, "B", nullptr, "20230714"},
                                           {"20230630", -10, "B", nullptr, "20230616"},
                                           {"20230614", 1, "B", "BR", "20230615"},
                                           {"20230614", 5, "B", "BR", "20230621"},
                                           {"20230614", 10, "B", "BR", "20230628"},
                                           {"20230614", -10, "B", "BR", "20230530"},
                                           {"20230630", 1, "W", nullptr, "20230707"},
                                           {"20230630", 2, "W", nullptr, "20230714"},
                                           {"20230630", -2, "W", nullptr, "20230616"},
                                           {"20230630", 1, "M", nullptr, "20230730"},
                                           {"20230630", 3, "M", "BR", "20230930"},
                                           {"20230630", -2, "M", nullptr, "20230430"},
                                           {"20230630", 1, "Y", nullptr, "20240630"},
                                           {"20230630", 2, "Y", nullptr, "20250630"},
                                           {"20230630", -1, "Y", nullptr, "20220630"},
                                           {"20230131", 1, "M", nullptr, "20230228"},
                                           {"20240229", 1, "Y", nullptr, "20250228"},
                                           {"20230701", 0, "B", nullptr, "20230701"},
                                           {"20230701", 1, "B", nullptr, "20230703"},
                                           {"20230702", -1, "B", nullptr, "20230630"}}) {
        EXPECT_EQ(cal::delta(D(c.date), c.period, c.periodicity, code_of(c.calendar)),
                  D(c.expected))
            << c.date << " " << c.period << " " << c.periodicity;
    }
    expect_error<ValueError>([] { cal::delta(D("20230630"), 1, "INVALID", std::nullopt); },
                             cal::INVALID_PERIODICITY);
    // Periodicity codes are matched exactly; lower case is not accepted.
    expect_error<ValueError>([] { cal::delta(D("20230630"), 1, "d", std::nullopt); },
                             cal::INVALID_PERIODICITY);
    // Multiplying this number by seven would overflow, so the size has to be checked first. For
    // "B" on the next call the same number must not lead to a walk of that many steps before the
    // error is raised.
    expect_error<OverflowError>([] { cal::delta(D("20230630"), INT64_MAX, "W", std::nullopt); },
                                "date value out of range");
    expect_error<OverflowError>([] { cal::delta(D("20230630"), INT64_MAX, "B", std::nullopt); },
                                "date value out of range");
    // 9999-12-30 is a Thursday: one step is still possible, to Friday the 31st, and the second one
    // leaves the range.
    expect_error<OverflowError>([] { cal::delta(D("99991230"), 2, "B", std::nullopt); },
                                "date value out of range");
}

TEST(Calendar, Diff) {
    struct Case {
        const char* start;
        const char* end;
        const char* periodicity;
        const char* calendar;
        std::int64_t expected;
    };
    ExtraHolidays june({"20230615", "20230616"});
    // "B" counts the days after the start up to and including the end: from Saturday 10 to Monday
    // 19 June 2023 these are the 12th to the 16th and the 19th, so 6. The other units count whole
    // periods and cut towards zero: 20 days are 2 weeks, or -2 the other way. From 14 June to 1
    // January six months fit, as the seventh would end on the 14th. 31 January to 28 February is
    // one full month, because the day is clamped.
    for (const Case& c : std::vector<Case>{
             {"20230614", "20230618", "D", nullptr, 4},
             {"20230618", "20230614", "D", nullptr, -4},
             {"20230614", "20230614", "D", nullptr, 0},
             {"20230614", "20230618", "D", "BR", 4},
             {"20230430", "20230502", "B", "ANBIMA", 1},
             {"20230610", "20230619", "B", nullptr, 6},
             {"20230614", "20230704", "W", nullptr, 2},
             {"20230704", "20230614", "W", nullptr, -2},
             {"20230614", "20230614", "W", nullptr, 0},
             {"20230614", "20240101", "M", nullptr, 6},
             {"20230101", "20230401", "M", nullptr, 3},
             {"20230401", "20230101", "M", nullptr, -3},
             {"20230614", "20230614", "M", nullptr, 0},
             {"20230614", "20320614", "Y", nullptr, 9},
             {"20200101", "20230101", "Y", nullptr, 3},
             {"20230101", "20200101", "Y", nullptr, -3},
             {"20230614", "20230614", "Y", nullptr, 0},
             {"20230704", "20230704", "W", nullptr, 0},
             {"20240101", "20240101", "M", nullptr, 0},
             {"20320614", "20320614", "Y", nullptr, 0},
             // dateutil.relativedelta agrees with the clamped month arithmetic
             {"20230131", "20230228", "M", nullptr, 1},
             {"20230131", "20230227", "M", nullptr, 0},
             {"20200229", "20210228", "Y", nullptr, 1},
             {"20230331", "20230228", "M", nullptr, -1},
             {"20240101", "20230614", "M", nullptr, -6},
         }) {
        EXPECT_EQ(cal::diff(D(c.start), D(c.end), c.periodicity, code_of(c.calendar)), c.expected)
            << c.start << " " << c.end << " " << c.periodicity;
    }
    expect_error<ValueError>(
        [] { cal::diff(D("20230731"), D("20230805"), "INVALID", std::nullopt); },
        "Invalid periodicity. Please choose one of the following: D, B, W, M, Y.");
    // "B" inverts delta in both directions, from business and non-business days alike.
    for (const char* start : {"20230630", "20230701", "20230702", "20241115", "20241120"}) {
        for (std::int64_t n : {-23, -5, -1, 1, 2, 7, 30}) {
            // Both calls use the same provider, which has the extra holidays of June 2023 and is
            // crossed by the larger negative steps. Zero is not in the list of steps.
            Date to = cal::delta(D(start), n, "B", "BR");
            EXPECT_EQ(cal::diff(D(start), to, "B", "BR"), n) << start << " " << n;
        }
    }
}

TEST(Calendar, DayRangeCounts) {
    EXPECT_EQ(cal::days_range_count(D("20230701"), D("20230701")), 0);
    EXPECT_EQ(cal::days_range_count(D("20230701"), D("20230705")), 4);
    EXPECT_EQ(cal::days_range_count(D("20240101"), D("20241231")), 365);
    // A span that runs backwards counts as empty here, while `diff` returns a negative number for
    // it.
    EXPECT_EQ(cal::days_range_count(D("20230705"), D("20230701")), 0);
    EXPECT_EQ(cal::bizdays_range_count(D("20230705"), D("20230705"), std::nullopt), 0);
    // Here the start is included and the end is left out. From Saturday 1 to Wednesday 5 July 2023
    // that leaves the 3rd and the 4th. `diff` with "B" does the opposite and would count 3 for the
    // same two dates.
    EXPECT_EQ(cal::bizdays_range_count(D("20230701"), D("20230705"), std::nullopt), 2);
    EXPECT_EQ(cal::bizdays_range_count(D("20230705"), D("20230710"), std::nullopt), 3);
    EXPECT_EQ(cal::bizdays_range_count(D("20240101"), D("20241231"), "BR"), 252);
    // One less than the `diff` over the same span in the next test. The difference is Friday
    // 9999-12-31, which is left out here as the end; the first day, 1 January of year 1, is a
    // holiday and counts in neither.
    EXPECT_EQ(cal::bizdays_range_count(D("00010101"), D("99991231"), "BR"), 2505944);
}

TEST(Calendar, LongSpansCountLikeADayByDayWalk) {
    // The built-in rules count whole years from a running total; a replaced look-up with the
    // same rules counts them year by year; both must agree with a walk over the days.
    struct Span {
        const char* start;
        const char* end;
    };
    // The spans start or end within a year, cover exact years, cross a single year end, touch both
    // edges of the range, and in the last one run backwards. These are the places where totals of
    // whole years and counts of partial years have to be joined without a gap or an overlap.
    const std::vector<Span> spans = {
        {"20191231", "20310820"}, {"20240101", "20241231"}, {"00010101", "00031231"},
        {"19991231", "20000101"}, {"99961115", "99991231"}, {"20310820", "20191231"},
    };
    // The plain reference method: it moves one day first and tests the day it arrives at, so the
    // start is not counted and the end is, as in `diff`. `sign` makes a backward walk produce a
    // negative count.
    auto walked = [](Date a, Date b) {
        std::int64_t n = 0;
        const int sign = a <= b ? 1 : -1;
        for (Date d = a; d != b;) {
            // Steps by the day number directly. The loop stops when it reaches `b`, so with valid
            // ends the number stays in range.
            d = Date{d.days + sign};
            if (cal::is_business_day(d, "BR")) n += sign;
        }
        return n;
    };
    std::vector<std::int64_t> builtin;
    for (const Span& s : spans) {
        // The results under the built-in rules are kept, because the same spans are counted again
        // after the look-up has been replaced.
        builtin.push_back(cal::diff(D(s.start), D(s.end), "B", "BR"));
        EXPECT_EQ(builtin.back(), walked(D(s.start), D(s.end))) << s.start << " " << s.end;
    }
    // The rules are the same as before, but since they now come from a provider the count has to
    // ask it for each year and cannot rely on the totals kept for the built-in rules.
    cal::set_holiday_provider(
        [](std::string_view code, int year) { return cal::builtin_holidays(code, year); });
    for (std::size_t i = 0; i < spans.size(); ++i)
        EXPECT_EQ(cal::diff(D(spans[i].start), D(spans[i].end), "B", "BR"), builtin[i]);
    EXPECT_EQ(cal::diff(D("00010101"), D("99991231"), "B", "BR"), 2505945);
    // Returns to the built-in rules before the last check, so that the long jump below uses them.
    cal::set_holiday_provider(nullptr);
    // The reverse of the count above: as many business days as `diff` found between the two ends
    // of the range lead from the first day exactly to the last.
    EXPECT_EQ(cal::add_business_days(D("00010101"), 2505945, "BR"), D("99991231"));
}

// ---- the replaceable holiday look-up --------------------------------------------------------

TEST(Calendar, ReplaceableLookUp) {
    std::atomic<int> calls{0};
    // Counts its own calls through a captured reference, so this provider must be replaced before
    // `calls` goes out of scope. That happens further down in this test.
    cal::set_holiday_provider([&](std::string_view code, int year) {
        ++calls;
        cal::HolidayMap m;
        if (code == "BRT") {
            m = cal::builtin_holidays("BR", year);
            if (year == 2023) m[D("20230102")] = "Invented";
            // Adds a date that does not belong to the year asked for, whatever that year is,
            // except for 2022 itself. The calendar has to take from each answer just the days of
            // that year.
            m[D("20220101")] = "another year: ignored";
        }
        return m;
    });
    EXPECT_FALSE(cal::is_business_day(D("20230102"), "BRT"));
    EXPECT_TRUE(cal::is_business_day(D("20230103"), "BRT"));
    // The provider replaces the built-in rules completely. For "BR" it returns an empty map, and
    // the calendar does not fill in the built-in days behind it.
    EXPECT_TRUE(cal::is_business_day(D("20230102"), "BR"));  // this provider lists nothing for BR
    // The first two calls ask for the same code and year and still count as two: nothing is kept
    // from one operation to the next.
    EXPECT_EQ(calls.load(), 3);  // an operation called on its own is a call of its own
    EXPECT_TRUE(cal::is_business_day(D("20230102"), std::nullopt));  // a null calendar asks no one
    EXPECT_EQ(calls.load(), 3);
    // Within one operation a (code, year) is asked once, however often it is crossed.
    const int years[] = {2023, 2022, 2023};
    // 2023 is listed twice but asked and counted once. It gives 13 days, the 12 built-in ones and
    // the invented one, and 2022 gives 12, so 25 together. Two distinct years add two calls, from
    // 3 to 5.
    EXPECT_EQ(cal::get_holidays("BRT", years).size(), 25u);
    EXPECT_EQ(calls.load(), 5);
    cal::diff(D("20000101"), D("20300101"), "B", "BRT");
    // The span touches the years 2000 to 2030, both included, which makes 31 calls.
    EXPECT_EQ(calls.load(), 5 + 31);

    // A failing provider's error reaches the caller and nothing is cached.
    cal::set_holiday_provider(
        [](std::string_view, int) -> cal::HolidayMap { throw KeyError("no such calendar"); });
    EXPECT_THROW(cal::is_business_day(D("20230102"), "BR"), KeyError);
    // The second call repeats the first on purpose: a failure kept as an empty list of holidays
    // would make this one return a value and not throw.
    EXPECT_THROW(cal::is_business_day(D("20230102"), "BR"), KeyError);

    cal::set_holiday_provider(nullptr);                       // the built-in rules again
    EXPECT_TRUE(cal::is_business_day(D("20230102"), "BRT"));  // an unknown code: no holidays
    EXPECT_FALSE(cal::is_business_day(D("20230101"), "BR"));
}

TEST(Calendar, ProviderMayCallBackAndRunsUnlocked) {
    // A provider that itself asks the calendar (as a Python provider might) must not deadlock.
    cal::set_holiday_provider([](std::string_view code, int year) {
        cal::HolidayMap m = cal::builtin_holidays("BR", year);
        if (code == "BR2") {
            // This call goes back into the calendar while the outer question is still being
            // answered, and leads to the same provider again with the code "BR". That code skips
            // this branch, so the nesting ends there. With "BR2" in the inner call it would go on
            // without end.
            Date first =
                cal::first_day_of(cal::Period::Year, Date::from_ymd(year, 6, 1), true, "BR");
            m[first] = "first business day";
        }
        return m;
    });
    // 1 January 2023 is a Sunday, so the first business day for "BR" is Monday the 2nd, which the
    // provider then lists as a holiday of "BR2". The result shows that the inner answer was used,
    // besides that no lock was held during the call.
    EXPECT_FALSE(cal::is_business_day(D("20230102"), "BR2"));
    cal::set_holiday_provider(nullptr);
}

TEST(Calendar, ThreadSafe) {
    // Atomic because the main thread writes it while the readers poll it. With a plain bool that
    // would be a data race, and the loops might not see the change.
    std::atomic<bool> stop{false};
    // The readers count wrong answers here, and the result is checked once at the end by the main
    // thread. The threads use the locals by reference, so they have to be joined before the test
    // returns.
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            while (!stop) {
                // 1 May is a holiday under every provider used here.
                if (cal::is_business_day(D("20260501"), "BR")) ++wrong;
                // 4 May 2026 is the Monday after the holiday. Checking one day that is off and one
                // that is not catches both an empty and a wrongly filled set of holidays.
                if (!cal::is_business_day(D("20260504"), "BR")) ++wrong;
            }
        });
    }
    // Switches between the custom provider and the built-in rules while the readers are asking.
    // Both give the same holidays, so the answers must not change at any moment; a provider that
    // is replaced has to stay usable for the calls already running in it.
    for (int k = 0; k < 200; ++k) {
        cal::set_holiday_provider(
            [](std::string_view code, int year) { return cal::builtin_holidays(code, year); });
        cal::set_holiday_provider(nullptr);
    }
    // Has to come before the joins, because the readers loop until they see it.
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(wrong.load(), 0);
}
