// The date module's value, clock, calendar-field and conversion functions, called through the
// function table as the evaluator calls them. Results are descriptions that carry their kind
// and element type ("object[None, 20230630]", "int64[1, 4]", "float 1688083200.0"), dates
// written in their default forms. The library's own tables are in test_datetime.cpp; these
// cases cover what the functions add: the cast and the readers' guards, null for non-dates,
// the element-wise walk and its result types, the warnings, the clock and the boundary.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "expression/datetime.hpp"
#include "expression/engine.hpp"
#include "expression/errors.hpp"
#include "expression/log.hpp"
#include "test_support.hpp"

using namespace expression;
using namespace expression::testing;

namespace {

// Runs date functions by name with rows of arguments and compares descriptions of the results,
// with a few tests going through the expression engine to see what leaves it. Small builders turn
// texts into date, date-time and array values. Two scope guards replace global state, one the log
// sink and the other the clock with the local time zone, and they must be alive while the calls
// they affect are made. Where a description hides something, such as an offset or microseconds,
// the test reads the value itself.
Value D(const char* text) { return Value::date(Date::strptime(text)); }
Value DT(const char* text) { return Value::date_time(DateTime::strptime(text)); }
// For the tests in which the offset matters, since the ISO text can carry one and the value keeps
// it.
Value Iso(const char* text) { return Value::date_time(DateTime::fromisoformat(text)); }
// A date or date-time value from its default form.
Value date_value(const char* text) {
    // Eight characters are exactly a date such as 20230626. Longer inputs, such as "20241231
    // 23:59:59", are read as date-times, so the rows that use this must hold nothing but these two
    // forms.
    return std::string_view(text).size() == 8 ? D(text) : DT(text);
}
Value Texts2d(std::vector<std::string> v) {
    // Worked out before the vector is moved from in the next statement. The number of texts must
    // be even: four of them become the shape 2 by 2.
    const std::int64_t half = std::int64_t(v.size() / 2);
    return Value::array(Texts(std::move(v)).as_array().reshaped({2, half}));
}

const std::string kNone = "<class 'NoneType'>";
// Holds the message without the logger's name, which the test that compares whole lines puts in
// front.
const std::string kWarn = "Datetime to_date forced to default: ";

// Captures the log records of one scope.
struct LogCapture {
    // Initialized before the constructor body runs, so the sink exists when it is installed.
    std::shared_ptr<log::CapturingSink> sink = std::make_shared<log::CapturingSink>();
    LogCapture() { log::set_sink(sink); }
    // Puts back no sink at all, not the one that was there before, so two captures must not be
    // nested: the outer one would receive nothing after the inner one ended.
    ~LogCapture() { log::set_sink(nullptr); }
    // Keeps the order of logging and puts the logger's name before each message, so a comparison
    // also fails if the warning comes from another module.
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& r : sink->records) out.push_back(r.logger + ": " + r.message);
        return out;
    }
};

// Fixes the clock and the local zone for one scope.
struct FixedClock {
    std::string old_tz;
    // Tells an unset TZ from an empty one. The two mean different zones to the C library, so the
    // destructor has to restore the right case.
    bool had_tz;
    // The instant is given without an offset and taken as UTC, while tz sets only what counts as
    // local. The environment is shared by the whole process, so no other thread should read or
    // change it during this scope.
    FixedClock(const char* iso_instant, const char* tz) {
        const char* current = std::getenv("TZ");
        had_tz = current != nullptr;
        // Copied into a string because the pointer from getenv may no longer be valid once setenv
        // has changed the variable.
        if (had_tz) old_tz = current;
        setenv("TZ", tz, 1);
        // The C library keeps the zone it has already read, and this call makes it take up the new
        // TZ.
        tzset();
        set_clock_for_testing(DateTime::fromisoformat(iso_instant));
    }
    ~FixedClock() {
        // Takes the fixed instant away again, so that tests running later do not see a stopped
        // clock.
        set_clock_for_testing(std::nullopt);
        if (had_tz) {
            setenv("TZ", old_tz.c_str(), 1);
        } else {
            // Setting an empty text here would not do, since an empty TZ is read as UTC and not as
            // the system's own zone.
            unsetenv("TZ");
        }
        // Needed after either branch, or the C library could go on using the zone of the finished
        // scope.
        tzset();
    }
};

}  // namespace

// ---- the cast as an expression function ----------------------------------------------------

TEST(DateCast, ValuesArraysAndDefaults) {
    // None of the three is in a form the cast reads: one has dashes, one is a word and one has six
    // digits. The next array differs in its first element only, which is a date, so comparing the
    // two shows how a single success changes the element type.
    const Value mixed = Texts({"2023-07-04", "invalid", "141212"});
    const Value one_date = Texts({"20230704", "invalid", "141212"});
    // The second argument replaces what cannot be cast and is returned unchanged, even as a number
    // or a text. The third drops the time of day and accepts the integer 1 as true. When every
    // element falls back to 1 the result is int64, but a date among them makes it an object array.
    check_calls({
        {"cast_date", {N()}, "None"},
        {"cast_date", {T("20230704")}, "20230704"},
        {"cast_date", {T("20230704 01:02:03")}, "20230704 01:02:03"},
        {"cast_date", {T("20230704 01:02:03"), N(), B(true)}, "20230704"},
        {"cast_date", {DT("20230704 01:02:03"), N(), I(1)}, "20230704"},
        {"cast_date", {I(141212), I(1)}, "int 1"},
        {"cast_date", {T("20231515"), T("d")}, "str 'd'"},
        {"cast_date", {Objects({N(), N(), N()})}, "object[None, None, None]"},
        {"cast_date",
         {Texts({"2023-07-04", "invalid", "20231515", "141212"})},
         "object[None, None, None, None]"},
        {"cast_date",
         {Texts({"20230704", "20230804", "20220704"})},
         "object[20230704, 20230804, 20220704]"},
        {"cast_date", {mixed, I(1)}, "int64[1, 1, 1]"},
        {"cast_date", {mixed, N()}, "object[None, None, None]"},
        {"cast_date", {one_date, I(1)}, "object[20230704, 1, 1]"},
        {"cast_date", {one_date}, "object[20230704, None, None]"},
        {"cast_date", {Floats({})}, "float64[]"},
        {"cast_date",
         {T("20230704"), N(), B(false), N()},
         "TypeError: func_cast_date takes 3 arguments but 4 was given."},
        {"cast_date", {L({T("20230704")})}, "ValueError: Input value must be a a NumPy array."},
        // The defaults may be given by keyword, as Python callers do.
        {"cast_date", {T("20230704 01:02:03")}, "20230704", {{"only_date", B(true)}}},
    });
}

// The type in the message is the element's own, numpy.str_ for a text array, and not the plain str
// that a single text would give.
TEST(DateCast, OneWarningPerFallBackNamingTheArrayTextType) {
    LogCapture log;
    call_named("cast_date", {Texts({"20230704", "invalid", "141212"}), I(1)});
    const std::string base = "orvanta.sdk.engines.expression.functions.base: " + kWarn;
    // Two lines for three elements, in array order: the valid first element is silent.
    EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                  base + "invalid, <class 'numpy.str_'> -> 1, <class 'int'>",
                                  base + "141212, <class 'numpy.str_'> -> 1, <class 'int'>"}));
    // Emptied so that the count below covers only the next call.
    log.sink->records.clear();
    call_named("cast_date", {Objects({N(), N()})});
    // A null that falls back to null is still a fallback, so both elements warn although the
    // result looks the same as the input.
    EXPECT_EQ(log.messages().size(), 2u);
}

// ---- the clock ----------------------------------------------------------------------------

TEST(DateClock, NowTodayAndTimeReadTheFixedClock) {
    // Half past one at night in UTC puts the zones on different days: it is still 3 July in New
    // York, at 21:30, and in Sao Paulo, at 22:30, but already 10:30 of the 4th in Tokyo. Swapping
    // UTC with the local zone would therefore change the date and not only the hour.
    FixedClock clock("2023-07-04T01:30:09.123456", "America/Sao_Paulo");
    check_calls({
        {"now", {}, "20230704 01:30:09"},
        {"now", {N()}, "20230704 01:30:09"},
        {"now", {T("America/New_York")}, "20230703 21:30:09"},
        {"now", {T("Asia/Tokyo")}, "20230704 10:30:09"},
        // The local date follows the host's zone: 22:30 of the 3rd in Sao Paulo.
        {"today", {}, "20230703"},
        {"time", {}, "datetime.time(1, 30, 9, 123456)"},
        {"time", {T("America/New_York")}, "datetime.time(21, 30, 9, 123456)"},
        {"now", {T("Mars/Base")}, "KeyError: No time zone found with key Mars/Base"},
        {"time", {T("../etc/passwd")}, "KeyError: No time zone found with key ../etc/passwd"},
        {"now",
         {I(1)},
         "TypeError: tzinfo argument must be None or of a tzinfo subclass, not type 'int'"},
        {"now",
         {N(), N()},
         "TypeError: func_now() takes from 0 to 1 positional arguments but 2 "
         "were given"},
        {"today", {N()}, "TypeError: func_today() takes 0 positional arguments but 1 was given"},
    });
    const Value now = call_named("now", {T("America/New_York")});
    // The description stops at seconds and shows no zone, so the ISO form is used to check that
    // the microseconds and the offset of -04:00 are kept.
    EXPECT_EQ(now.as_date_time().isoformat(), "2023-07-03T21:30:09.123456-04:00");
    // Equal instants whatever zone they are shown in.
    EXPECT_EQ(now.as_date_time(), call_named("now", {}).as_date_time());
}

TEST(DateClock, TheEngineBoundary) {
    // Inside an expression now() remains a date-time, so get_hour can read 14 from it. Only the
    // final result of solve is turned into text, which is why the same instant arrives there as a
    // string without its fraction.
    FixedClock clock("2023-07-04T14:05:09.123456", "UTC");
    ExpressionEngine engine;
    EXPECT_EQ(describe(engine.solve("today()", {})), "str '20230704'");
    EXPECT_EQ(describe(engine.solve("now()", {})), "str '20230704 14:05:09'");
    EXPECT_EQ(describe(engine.solve("get_hour(now())", {})), "int 14");
    // A time of day has no form in which it may leave solve, so the call must raise. The error
    // quotes the value, which the fixed clock makes predictable down to the microsecond.
    try {
        engine.solve("time()", {});
        ADD_FAILURE() << "time() left solve";
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(),
                     "Invalid type for scalar argument None, 14:05:09.123456, <class "
                     "'datetime.time'>");
    }
}

// ---- calendar fields ----------------------------------------------------------------------

TEST(DateFields, SingleValues) {
    struct Row {
        const char* getter;
        const char* input;
        const char* expected;
    };
    // Weeks are blocks of seven days from the first of the year or month, not ISO weeks. 31 July
    // 2023 is day 212, and 211 divided by 7 is 30, so it lies in week 31. The 23rd of a month
    // gives 22 divided by 7, which is 3, so week 4. Days of the week run from Monday as 0 to
    // Sunday as 6. An hour asked of a plain date is null, while midnight in a date-time is 0.
    const std::vector<Row> rows = {
        {"get_year", "20230626", "int 2023"},
        {"get_year", "20241231 23:59:59", "int 2024"},
        {"get_quarter", "20230315", "int 1"},
        {"get_quarter", "20230731", "int 3"},
        {"get_quarter", "20231022 08:45:00", "int 4"},
        {"get_month", "20231205 08:45:00", "int 12"},
        {"get_month_name", "20230101", "str 'January'"},
        {"get_month_name", "20231215 08:45:00", "str 'December'"},
        {"get_week_of_year", "20230101", "int 1"},
        {"get_week_of_year", "20230731", "int 31"},
        {"get_week_of_year", "20231231 08:45:00", "int 53"},
        // Seven-day blocks from 1 January: 2024 begins on a Monday, and its Sunday the 7th is
        // still in week 1.
        {"get_week_of_year", "20240107", "int 1"},
        {"get_week_of_year", "20240108", "int 2"},
        {"get_week_of_year", "20241231", "int 53"},
        {"get_week_of_month", "20230602", "int 1"},
        {"get_week_of_month", "20230607", "int 1"},
        {"get_week_of_month", "20230608", "int 2"},
        {"get_week_of_month", "20230623 08:45:00", "int 4"},
        {"get_week_of_month", "20230630", "int 5"},
        {"get_week_of_month", "20230731", "int 5"},
        {"get_day", "20231231 08:45:00", "int 31"},
        {"get_day_name", "20230101", "str 'Sunday'"},
        {"get_day_name", "20231230 08:45:00", "str 'Saturday'"},
        {"get_day_name", "20230731", "str 'Monday'"},
        {"get_day_of_week", "20230101", "int 6"},
        {"get_day_of_week", "20231230 08:45:00", "int 5"},
        {"get_day_of_week", "20240521", "int 1"},
        {"get_day_of_year", "20231231 08:45:00", "int 365"},
        {"get_day_of_year", "20240521", "int 142"},
        {"get_hour", "20240521 14:54:23", "int 14"},
        {"get_minute", "20240521 14:54:23", "int 54"},
        {"get_second", "20240521 14:54:23", "int 23"},
        {"get_hour", "20240521 00:00:00", "int 0"},
        {"get_second", "20240521 00:00:00", "int 0"},
        {"get_hour", "20230101", "None"},
        {"get_minute", "20230101", "None"},
        {"get_second", "20230101", "None"},
    };
    std::vector<CallCase> cases;
    // A row yields two cases with the same expected result, one for the text and one for the
    // parsed value, so the path through the cast and the path that skips parsing cannot drift
    // apart.
    for (const Row& r : rows) {
        cases.push_back({r.getter, {T(r.input)}, r.expected});
        // A date value gives what its text gives.
        Value v = date_value(r.input);
        cases.push_back({r.getter, {v}, r.expected});
    }
    check_calls(cases);
}

TEST(DateFields, NonDatesArraysAndArgumentCounts) {
    // Thirteen getters with eleven cases each, 143 in all: eight single values that are no date,
    // an empty array, a two-dimensional array and a surplus argument. A getter added to the module
    // belongs in this list to get the same checks.
    const char* getters[] = {"get_year",         "get_quarter",       "get_month", "get_month_name",
                             "get_week_of_year", "get_week_of_month", "get_day",   "get_day_name",
                             "get_day_of_week",  "get_day_of_year",   "get_hour",  "get_minute",
                             "get_second"};
    std::vector<CallCase> cases;
    for (const char* g : getters) {
        // The integer 20230626 is refused although its digits form a date, and a time of day is
        // refused even by get_hour, because the date cast comes first for every getter.
        for (const Value& v : {N(), F(std::nan("")), I(20230626), B(true), T("Invalid"),
                               T("2023-07-04"), T("20231515"), Value::time(TimeOfDay{0})})
            cases.push_back({g, {v}, "None"});
        cases.push_back({g, {Floats({})}, "float64[]"});
        // A row of a 2-D array is no date.
        cases.push_back(
            {g, {Texts2d({"20230101", "20230102", "20230103", "20230104"})}, "object[None, None]"});
        // The message carries the function's name behind a prefix, so the expected text is built
        // from the getter's own name.
        cases.push_back(
            {g,
             {T("20230101"), I(1)},
             std::string("TypeError: func_") + g + " takes 1 arguments but 2 was given."});
    }
    check_calls(cases);
    // Without nulls the result takes the type of its values: int64 for numbers, and for texts a
    // width set by the longest, so "Saturday" gives U8. A null makes it an object array. For
    // get_hour a plain date has the same effect, since it has no hour.
    check_calls({
        {"get_year",
         {Objects({N(), T("20230626"), T("20241231 23:59:59")})},
         "object[None, 2023, 2024]"},
        {"get_year", {Texts({"20230626", "20241231 23:59:59"})}, "int64[2023, 2024]"},
        {"get_month_name",
         {Objects({N(), T("20230101"), T("20231215 08:45:00")})},
         "object[None, 'January', 'December']"},
        {"get_day_name", {Texts({"20230101", "20231230 08:45:00"})}, "<U8['Sunday', 'Saturday']"},
        {"get_hour",
         {Objects({N(), T("20230101"), T("20231231 23:59:59")})},
         "object[None, None, 23]"},
        {"get_day", {Objects({D("20230101"), DT("20231231 08:45:00")})}, "int64[1, 31]"},
        {"get_hour",
         {L({T("20231231 23:59:59")})},
         "ValueError: Input value must be a a NumPy array."},
    });
}

TEST(DateFields, WarningsComeFromTheCastOnly) {
    LogCapture log;
    // Four elements for two different reasons of being null: the plain date casts well and just
    // has no hour, while the null and the integer 1 fail in the cast itself.
    call_named("get_hour", {Objects({N(), T("20230101"), T("20231231 23:59:59"), I(1)})});
    // The plain date gives null without a warning; the null and the number warn once each.
    EXPECT_EQ(log.messages().size(), 2u);
}

TEST(DateFields, ADateTimeReadsItsOwnZone) {
    // 2023-07-01 02:00 UTC is the evening of 30 June in New York.
    const Value ny = Iso("2023-06-30T22:00:00-04:00");
    // In UTC the same instant would give day 1, hour 2 and quarter 3, so each of the three rows
    // fails if the value is moved to UTC before its fields are read.
    check_calls({
        {"get_day", {ny}, "int 30"},
        {"get_hour", {ny}, "int 22"},
        {"get_quarter", {ny}, "int 2"},
    });
}

// ---- conversions --------------------------------------------------------------------------

TEST(DateConversions, WritersOfThePartTables) {
    // A date counts as midnight UTC, and a date-time text without a zone is UTC too, hence
    // "+0000". An offset is taken into account: 00:00:15.5 at -03:00 is 03:00:15.5 in UTC, 10815.5
    // seconds after 1688083200. The ordinal ignores the time of day, so 23:59:59 gives the same
    // 738702 as the bare date.
    check_calls({
        {"to_date_format", {N()}, "None"},
        {"to_date_format", {T("Invalid")}, "None"},
        {"to_date_format", {T("20230630")}, "str '20230630'"},
        {"to_date_format", {T("20230630"), T("%Y/%m/%d")}, "str '2023/06/30'"},
        {"to_date_format",
         {Objects({N(), T("20230630"), T("invalid")}), T("%Y-%m-%d")},
         "object[None, '2023-06-30', None]"},
        {"to_date_format", {T("20230630 12:30:45"), T("%H:%M %z")}, "str '12:30 +0000'"},
        {"to_ordinal_days", {N()}, "None"},
        {"to_ordinal_days", {T("Invalid")}, "None"},
        {"to_ordinal_days", {T("00010101")}, "int 1"},
        {"to_ordinal_days", {T("00011231")}, "int 365"},
        {"to_ordinal_days", {T("20230701")}, "int 738702"},
        {"to_ordinal_days", {T("20230701 23:59:59")}, "int 738702"},
        {"to_ordinal_days", {Objects({N(), T("00010101"), T("00011231")})}, "object[None, 1, 365]"},
        {"to_timestamp", {N()}, "None"},
        {"to_timestamp", {T("Invalid")}, "None"},
        {"to_timestamp", {T("20230630")}, "float 1688083200.0"},
        {"to_timestamp", {T("20230630 00:00:15")}, "float 1688083215.0"},
        {"to_timestamp",
         {Objects({N(), T("20230630"), T("20230630 00:00:15")})},
         "object[None, 1688083200.0, 1688083215.0]"},
        {"to_timestamp", {T("00010101")}, "float -62135596800.0"},
        {"to_timestamp", {Iso("2023-06-30T00:00:15.5-03:00")}, "float 1688094015.5"},
        {"to_iso_format", {N()}, "None"},
        {"to_iso_format", {T("Invalid")}, "None"},
        {"to_iso_format", {T("20230630")}, "str '2023-06-30'"},
        {"to_iso_format", {T("20230630 12:30:45")}, "str '2023-06-30T12:30:45+00:00'"},
        {"to_iso_format",
         {Objects({N(), T("20230630"), T("20230630 12:30:45")})},
         "object[None, '2023-06-30', '2023-06-30T12:30:45+00:00']"},
        {"to_iso_format",
         {Iso("2023-06-30T12:30:45.25+05:30")},
         "str '2023-06-30T12:30:45.250000+05:30'"},
    });
    // These three cases are the same for the four writers because they are settled before any
    // formatting: an empty array has no elements to write, NaN is no date, and a list is not
    // accepted in place of an array.
    for (const char* f : {"to_date_format", "to_ordinal_days", "to_timestamp", "to_iso_format"}) {
        check_calls({{f, {Floats({})}, "float64[]"},
                     {f, {F(std::nan(""))}, "None"},
                     {f, {L({})}, "ValueError: Input value must be a a NumPy array."}});
    }
}

// Only the cast to a date turns a failure into null. Once there is a date, a bad format raises,
// whether it has the wrong type or asks for a field a billion characters wide.
TEST(DateConversions, WritersLetTheFormatterFail) {
    check_calls({
        {"to_date_format",
         {T("20230630"), I(1)},
         "TypeError: strftime() argument 1 must be str, not int"},
        {"to_date_format",
         {T("20230630"), N()},
         "TypeError: strftime() argument 1 must be str, not None"},
        // No date: null before the format is looked at.
        {"to_date_format", {T("Invalid"), I(1)}, "None"},
        {"to_date_format", {T("20230630"), T("%1000000000d")}, "MemoryError"},
    });
}

TEST(DateConversions, ReadersOfThePartTables) {
    // The time is read but dropped unless the last argument is true: 1677776015 gives 2 March
    // alone or, with the flag, 16:53:35 as well. from_ordinal_days differs from the other readers
    // in giving a text and not a date, which its quoted results show. In an array, an element that
    // does not parse becomes null without affecting its neighbours.
    check_calls({
        {"from_date_format", {N(), T("%Y-%m-%d")}, "None"},
        {"from_date_format", {T("Invalid"), T("%Y-%m-%d")}, "None"},
        {"from_date_format", {T("2023-06-30"), T("%Y-%m-%d")}, "20230630"},
        {"from_date_format", {T("2023/06/30"), T("%Y/%m/%d"), B(true)}, "20230630 00:00:00"},
        {"from_date_format",
         {T("2023/06/30 12:30:45"), T("%Y/%m/%d %H:%M:%S"), B(true)},
         "20230630 12:30:45"},
        {"from_date_format", {T("01/01/2031"), T("%d/%m/%Y")}, "20310101"},
        {"from_date_format",
         {Objects({N(), T("2023-06-30"), T("2023/06/30")}), T("%Y-%m-%d")},
         "object[None, 20230630, None]"},
        {"from_date_format",
         {T("2023-06-30")},
         "TypeError: func_from_date_format takes 3 arguments but 1 was given."},
        {"from_ordinal_days", {N()}, "None"},
        {"from_ordinal_days", {T("Invalid")}, "None"},
        {"from_ordinal_days", {I(1)}, "str '00010101'"},
        {"from_ordinal_days", {I(365)}, "str '00011231'"},
        {"from_ordinal_days", {I(737792)}, "str '20210102'"},
        {"from_ordinal_days",
         {Objects({N(), I(1), I(365)})},
         "object[None, '00010101', '00011231']"},
        {"from_timestamp", {N()}, "None"},
        {"from_timestamp", {T("Invalid")}, "None"},
        {"from_timestamp", {I(1677776000)}, "20230302"},
        {"from_timestamp", {I(1677776015), B(true)}, "20230302 16:53:35"},
        {"from_timestamp",
         {Objects({N(), I(1677776000), T("Invalid")})},
         "object[None, 20230302, None]"},
        {"from_iso_format", {N()}, "None"},
        {"from_iso_format", {T("Invalid")}, "None"},
        {"from_iso_format", {T("2023-06-30T00:00:00")}, "20230630"},
        {"from_iso_format", {T("2023-06-30T12:30:45"), B(true)}, "20230630 12:30:45"},
        {"from_iso_format", {T("2023-06-30T12:30:45")}, "20230630"},
        {"from_iso_format",
         {Objects({N(), T("2023-06-30T00:00:00"), T("2023-06-30T12:30:45")})},
         "object[None, 20230630, 20230630]"},
    });
    // from_date_format is left out of this loop because it cannot be called without a format; the
    // line after the loop covers its empty array.
    for (const char* f : {"from_iso_format", "from_timestamp", "from_ordinal_days"})
        check_calls({{f, {Floats({})}, "float64[]"}, {f, {F(std::nan(""))}, "None"}});
    check_calls({{"from_date_format", {Floats({}), T("%Y")}, "float64[]"}});
}

TEST(DateConversions, ReadersGiveNullForEveryFailureOfTheirParse) {
    const double inf = std::numeric_limits<double>::infinity();
    LogCapture log;
    // The numbers sit right at the edges. 253402300800 is the first second of the year 10000, and
    // 3652060 is one day past 9999-12-31. The fraction 0.5 is cut to 0, which lies before day 1. A
    // format of the wrong type gives null here, while the same mistake raises a TypeError in
    // to_date_format.
    check_calls({
        // Values of the wrong kind.
        {"from_iso_format", {I(20230630)}, "None"},
        {"from_iso_format", {D("20230630")}, "None"},
        {"from_timestamp", {T("1677776000")}, "None"},
        {"from_timestamp", {D("20230630")}, "None"},
        {"from_ordinal_days", {T("1")}, "None"},
        {"from_ordinal_days", {D("20230630")}, "None"},
        {"from_date_format", {I(2023), T("%Y")}, "None"},
        {"from_date_format", {T("2023"), I(1)}, "None"},
        {"from_date_format", {T("2023"), N()}, "None"},
        // Formats the parser refuses, and instants and days out of range.
        {"from_date_format", {T("2023"), T("%Q")}, "None"},
        {"from_date_format", {T("2023"), T("%Y%Y")}, "None"},
        {"from_timestamp", {F(1e20)}, "None"},
        {"from_timestamp", {F(inf)}, "None"},
        {"from_timestamp", {I(253402300800)}, "None"},
        {"from_timestamp", {I(std::numeric_limits<std::int64_t>::max())}, "None"},
        {"from_ordinal_days", {I(0)}, "None"},
        {"from_ordinal_days", {I(-5)}, "None"},
        {"from_ordinal_days", {I(3652060)}, "None"},
        {"from_ordinal_days", {I(std::numeric_limits<std::int64_t>::min())}, "None"},
        {"from_ordinal_days", {I(std::numeric_limits<std::int64_t>::max())}, "None"},
        {"from_ordinal_days", {F(1e20)}, "None"},
        {"from_ordinal_days", {F(-inf)}, "None"},
        {"from_ordinal_days", {F(0.5)}, "None"},
        // Offsets of 24 hours or more, and offsets with a fraction of a second, which the
        // date-time cannot hold.
        {"from_iso_format", {T("2023-06-30T12:00:00+24:00")}, "None"},
        {"from_iso_format", {T("2023-06-30T12:00:00+01:00:00.5")}, "None"},
    });
    // Unlike the cast, the readers drop a failure silently, so not one of the rows above may have
    // logged a warning.
    EXPECT_TRUE(log.messages().empty());
}

TEST(DateConversions, ReadersAcceptWhatPythonAccepts) {
    // Fractional days are cut and not rounded: 366.99 counts as 366, the first day of year 2,
    // because year 1 has 365 days. An offset does not move the day: 23:00 at -03:00 is already 1
    // July in UTC but stays 30 June here. The ISO week form 2023-W26-5 is the Friday of week 26,
    // which is 30 June.
    check_calls({
        // Booleans are the numbers 0 and 1, as in Python.
        {"from_timestamp", {B(true), B(true)}, "19700101 00:00:01"},
        {"from_ordinal_days", {B(true)}, "str '00010101'"},
        {"from_timestamp", {I(-1), I(1)}, "19691231 23:59:59"},
        {"from_timestamp", {F(1677776015.75), B(true)}, "20230302 16:53:35"},
        // Integers read out of an array count like plain ones.
        {"from_ordinal_days", {Ints({1, 365, 3652059})}, "<U8['00010101', '00011231', '99991231']"},
        {"from_ordinal_days", {F(1.5)}, "str '00010101'"},
        {"from_ordinal_days", {F(366.99)}, "str '00020101'"},
        {"from_iso_format", {T("20230630")}, "20230630"},
        {"from_iso_format", {T("2023-06-30")}, "20230630"},
        {"from_iso_format", {T("2023-W26-5")}, "20230630"},
        {"from_iso_format", {T("2023-06-30T12:30:45.5Z"), B(true)}, "20230630 12:30:45"},
        {"from_iso_format", {T("2023-06-30 12:30:45,5"), B(true)}, "20230630 12:30:45"},
        // A text with an offset keeps it: its day and time are those of that zone.
        {"from_iso_format", {T("2023-06-30T23:00:00-03:00")}, "20230630"},
        {"from_iso_format", {T("2023-06-30T23:00:00-03:00"), B(true)}, "20230630 23:00:00"},
        // Any Unicode decimal digit where Python's strptime reads "\d".
        {"from_date_format", {T("２０２３/06/1０"), T("%Y/%m/%d")}, "20230610"},
        {"from_date_format", {T("٢٠٢٣-06-30"), T("%Y-%m-%d")}, "20230630"},
        {"from_date_format", {T("2023-０6-30"), T("%Y-%m-%d")}, "None"},  // [01] is ASCII
        {"from_date_format",
         {T("30/06/2023 +0３00"), T("%d/%m/%Y %z"), B(true)},
         "20230630 00:00:00"},
    });
    const Value offset = call_named("from_iso_format", {T("2023-06-30T23:00:00-03:00"), B(true)});
    // The table compares only day and time, so a value that had lost its offset would pass there.
    // The ISO form brings the offset into the comparison.
    EXPECT_EQ(offset.as_date_time().isoformat(), "2023-06-30T23:00:00-03:00");
    const Value tz =
        call_named("from_date_format", {T("30/06/2023 +0３00"), T("%d/%m/%Y %z"), B(true)});
    // The offset of the format reader is checked in the same way, here with a full-width digit
    // inside it that must still be read as 3.
    EXPECT_EQ(tz.as_date_time().isoformat(), "2023-06-30T00:00:00+03:00");
}

TEST(DateConversions, WithTimeIsTestedOutsideTheGuard) {
    // Two elements have no single truth value, while the one-element array used further down does:
    // its element decides.
    const Value both = Ints({1, 2});
    const std::string ambiguous =
        "ValueError: The truth value of an array with more than one element is ambiguous. Use "
        "a.any() or a.all()";
    // The order is parse first, then the flag. A parse that fails gives null and the flag is not
    // tested, but after a successful parse an error from the flag is raised and not turned into
    // null. Texts follow Python's rule, so the empty text is false and "no" is true.
    check_calls({
        {"from_iso_format", {T("2023-06-30T12:30:45"), both}, ambiguous},
        {"from_timestamp", {I(0), both}, ambiguous},
        {"from_date_format", {T("2023"), T("%Y"), both}, ambiguous},
        // A failed parse gives null before the truth test.
        {"from_iso_format", {T("Invalid"), both}, "None"},
        {"from_iso_format", {T("2023-06-30T12:30:45"), Ints({1})}, "20230630 12:30:45"},
        {"from_iso_format", {T("2023-06-30T12:30:45"), T("")}, "20230630"},
        {"from_iso_format", {T("2023-06-30T12:30:45"), T("no")}, "20230630 12:30:45"},
    });
}

TEST(DateConversions, OrdinalDaysRoundTrip) {
    // Every 97th day from year 1 to 9999, both ways.
    for (std::int64_t n = 1; n <= 3652059; n += 97) {
        // Going up from 1 in steps of 97 ends at 3652051, eight days before the last valid day,
        // after 37651 round trips. As 97 is no multiple of 7, the weekdays change from one step to
        // the next.
        const Value text = call_named("from_ordinal_days", {I(n)});
        // Early years must be padded to four digits, as in 00010101, or the text could not be read
        // back. The fatal form ends the loop at the first bad day instead of reporting thousands.
        ASSERT_EQ(text.as_text().size(), 8u) << n;
        EXPECT_EQ(call_named("to_ordinal_days", {text}).as_int(), n);
    }
}

TEST(DateConversions, ThroughExpressions) {
    // Nested calls hand over real date values, and text appears only where a result leaves the
    // expression. A date equals the date-time at its midnight, so the first comparison holds,
    // while 12:30:45 makes the second one false. A list written in an expression is accepted here,
    // although a list passed straight to a function is refused. The null from the unreadable "x"
    // passes through get_year and turns the result into an object array.
    check_expressions({
        {"to_date_format(from_date_format(\"01/01/2031\", \"%d/%m/%Y\"))", "str '20310101'"},
        {"from_ordinal_days(to_ordinal_days(\"20230701\"))", "str '20230701'"},
        {"to_iso_format(from_timestamp(to_timestamp(\"20230630 12:30:45\"), True))",
         "str '2023-06-30T12:30:45+00:00'"},
        {"from_iso_format(\"2023-06-30T00:00:00\") == from_iso_format(\"2023-06-30T00:00:00\", "
         "True)",
         "bool True"},
        {"from_iso_format(\"2023-06-30T12:30:45\") == from_iso_format(\"2023-06-30T12:30:45\", "
         "True)",
         "bool False"},
        {"from_ordinal_days([1, 2])", "<U8['00010101', '00010102']"},
        {"get_year(from_date_format([\"2023\", \"x\"], \"%Y\"))", "object[2023, None]"},
    });
}
