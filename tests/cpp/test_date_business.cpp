// The business-day and date-arithmetic functions: the element-wise frame of the nine calendar
// functions (conversions before the null test, warnings, arrays, the day expressions handed to
// the calendar), the pairing rules and messages of date_delta and dates_diff, the deprecated
// days_range, and huge periods ending in a clear error at once. The calendar's own results are
// tested on the calendar library.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "functions/date.hpp"
#include "host/calendar.hpp"
#include "test_support.hpp"

namespace expression {
namespace {

using namespace expression::testing;
namespace cal = expression::calendar;

// Checks calendar and date-arithmetic functions by calling them by name with tables of arguments
// and comparing a text description of the result, or of the error, with the expected one. A row
// holds the function name, the positional arguments, the expected description and, where needed,
// keyword arguments. The fixture installs a capturing log sink before a test body runs and removes
// it afterwards, so the tests that count or index warnings depend on the number and order of the
// calls made before. The later tests check functions against each other: a step forward against a
// count back, jumps against single steps, and cached holiday look-ups against a provider that
// records its calls.
Value Day(const char* text) { return Value::date(Date::strptime(text)); }

// Both the log sink and the holiday provider are set through global functions, so a test that
// changes either one must leave through this fixture, or the next test would run with the
// leftovers.
class DateBusiness : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so the sink installed here starts with
    // no records and the counts in a test cover that test's calls alone.
    void SetUp() override { log::set_sink(sink); }
    // Runs after the test body has returned, even when an assertion ended it early. A provider set
    // by a test may refer to locals of that body, which are gone by now, so it has to be removed
    // before another test asks for holidays.
    void TearDown() override {
        log::set_sink(nullptr);
        cal::set_holiday_provider(nullptr);
    }
    // Gives the records in the order they were logged, each as logger name, colon and message, so
    // that one comparison covers both the source and the text. The result is a copy: calls made
    // later do not show up in it.
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& r : sink->records) out.push_back(r.logger + ": " + r.message);
        return out;
    }
    // Shared ownership lets the fixture go on reading the records while the logging side holds the
    // same sink.
    std::shared_ptr<log::CapturingSink> sink = std::make_shared<log::CapturingSink>();
};

// Ends with the same separator that messages() puts between logger and message, so an expected
// line is this prefix followed by the message text.
const std::string kBase = "orvanta.sdk.engines.expression.functions.base: ";
// Must stay below kBase: objects of one source file are initialized in the order of their
// definitions, and this one is built from the other. The message names no function, so the same
// line is expected whichever function met the null date.
const std::string kNullWarning =
    kBase +
    "Datetime to_date forced to default: None, <class 'NoneType'> -> None, <class 'NoneType'>";

TEST_F(DateBusiness, CalendarFunctionsOverOneValue) {
    // The dates are picked so that a calendar changes the answer. The 15th business day of
    // November 2024 would be the 21st by weekdays alone, but the holidays on the 15th and 20th
    // move it to the 25th. The third Wednesday before 2025-01-02 passes over the holidays of 1
    // January and 25 December, then counts 18, 11 and 4 December. A start that is itself the
    // wanted weekday counts, as Monday 2024-12-02 shows, and the year 2024.9 is cut to 2024.
    check_calls({
        {"is_bday", {T("20240612")}, "bool True"},
        {"is_bday", {T("20240615")}, "bool False"},
        {"is_bday", {T("20260501"), T("BR")}, "bool False"},
        {"is_bday", {T("20260501")}, "bool True", {{"calendar", N()}}},
        {"is_bday", {T("20260102 10:00:00")}, "bool True", {{"calendar", T("BR")}}},
        {"next_bizday", {T("20240712"), T("BR")}, "20240715"},
        {"next_bizday",
         {Value::date_time(DateTime::strptime("20240712 08:45:00")), T("BR")},
         "20240715"},
        {"previous_bizday", {T("20240101"), T("BR")}, "20231229"},
        {"previous_bizday", {T("20241111")}, "20241108"},
        {"nth_bizday", {T("15th"), I(11), I(2024), T("ANBIMA")}, "20241125"},
        {"nth_bizday", {I(3), T("11"), F(2024.9)}, "20241105", {{"calendar", T("ANBIMA")}}},
        {"nth_normal_day", {T("1st"), I(2), I(2025)}, "20250201"},
        {"bizday_after_specific_day", {T("first"), T("20241119"), T("ANBIMA")}, "20241121"},
        {"bizday_before_specific_day", {T("third"), T("20250101"), T("ANBIMA")}, "20241227"},
        {"bizday_after_specific_weekday", {T("first"), T("Mon"), T("20241202")}, "20241202"},
        {"bizday_before_specific_weekday",
         {T("third"), T("Wed"), T("20250102"), T("ANBIMA")},
         "20241204"},
    });
    // The month given as text and the year given as a float convert without falling back to a
    // default, so a warning here would mean that a conversion had failed.
    EXPECT_TRUE(messages().empty());
}

// The expected texts keep oddities that come from pasting the arguments together. The position
// "First " brings its own trailing space, hence the two spaces before "sat", and 2 March is
// written "2th day". February 2024 has 21 weekdays, so asking for a 23rd business day must fail
// instead of running on into March.
TEST_F(DateBusiness, DayExpressionsAreWrittenAsGiven) {
    // The calendar's error quotes the expression it was handed: the position through
    // cast_string, the weekday unchanged, "th day" after every day number.
    check_calls({
        {"bizday_after_specific_day",
         {F(1.5), T("20240302")},
         "ValueError: Invalid day expression: '1.5 bizday after 2th day'"},
        {"bizday_before_specific_weekday",
         {T("First "), T("sat"), T("20240301")},
         "ValueError: Invalid weekday in day expression 'First  sat bizday before 1th day': "
         "business days fall on Monday to Friday"},
        {"nth_normal_day", {T("31st"), I(6), I(2024)}, "ValueError: day is out of range for month"},
        {"nth_bizday",
         {T("23rd"), I(2), I(2024)},
         "ValueError: There is no 23rd business day in 2024-02"},
        {"nth_bizday", {T("1st"), I(13), I(2024)}, "ValueError: month must be in 1..12"},
        // A number position counts like its ordinal; a float's text is no position.
        {"bizday_after_specific_day", {I(1), T("20241119"), T("ANBIMA")}, "20241121"},
        {"nth_normal_day",
         {F(3.0), I(1), I(2027)},
         "ValueError: Invalid day expression: '3.0 day'"},
    });
}

// A failed conversion yields null and makes the whole result null, but does not stop the
// conversions that remain. The rows are in a fixed order because the warnings below are looked up
// by position.
TEST_F(DateBusiness, NullAfterEveryConversion) {
    check_calls({
        {"is_bday", {N()}, "None"},
        {"is_bday", {I(12345678)}, "None"},
        {"next_bizday", {T("2023-07-04"), T("BR")}, "None"},
        {"nth_bizday", {N(), N(), N()}, "None"},
        {"nth_normal_day", {T("1st"), T("x"), I(2024)}, "None"},
        // Both conversions run: the null date warns although the position is null too.
        {"bizday_after_specific_day", {N(), N(), T("ANBIMA")}, "None"},
        {"bizday_before_specific_day", {N(), T("20240501")}, "None"},
        {"bizday_after_specific_weekday", {T("first"), N(), T("invalid")}, "None"},
        // A calendar that is no code is not looked at when the date is null.
        {"is_bday", {N(), I(3)}, "None"},
    });
    // Six warnings come from ten rows. Indexes 0 to 2 belong to the first three rows, 3 to the
    // null date of bizday_after_specific_day, 4 to the text "invalid" and 5 to the null date of
    // the last row. The two nth_ rows fail on numbers or positions, and bizday_before_specific_day
    // has a good date, so those three log nothing here.
    const std::vector<std::string> got = messages();
    // A fatal check, because the lines below index the vector and a shorter one would be read past
    // its end.
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[0], kNullWarning);
    EXPECT_EQ(got[1], kBase +
                          "Datetime to_date forced to default: 12345678, <class 'int'> -> None, "
                          "<class 'NoneType'>");
    EXPECT_EQ(got[3], kNullWarning);
    EXPECT_EQ(got[4], kBase +
                          "Datetime to_date forced to default: invalid, <class 'str'> -> None, "
                          "<class 'NoneType'>");
    // With a date that converts, the calendar is looked at and its type is refused. The same
    // calendar value next to a null date gave null in the table above.
    EXPECT_EQ(call_outcome("is_bday", {T("20240612"), I(3)}),
              "TypeError: calendar code must be a text or None, not int");
}

// The element type of a result follows its elements: booleans alone give a bool array, one null
// turns it into an object array, and an empty input gives an empty float64 array. Keyword
// arguments count towards the arity, so three positional and two keyword arguments are reported as
// five. The first Wednesday after 2024-11-14 is the 27th, since the 20th is a holiday.
TEST_F(DateBusiness, CalendarFunctionsOverArrays) {
    check_calls({
        {"is_bday", {Texts({"20240612", "20240615", "20240613"})}, "bool[True, False, True]"},
        {"is_bday", {Objects({T("20240612"), N(), T("20240615")})}, "object[True, None, False]"},
        {"is_bday", {Texts({})}, "float64[]"},
        {"is_bday", {L({T("20240612")})}, "ValueError: Input value must be a a NumPy array."},
        {"is_bday",
         {T("20240612"), N(), N()},
         "TypeError: func_is_bday takes 2 arguments but 3 was given."},
        {"next_bizday",
         {Objects({T("20240712"), N(), T("20240105")}), T("BR")},
         "object[20240715, None, 20240108]"},
        {"nth_bizday",
         {Texts({"first", "second", "third"}), I(11), I(2024), T("ANBIMA")},
         "object[20241101, 20241104, 20241105]"},
        {"bizday_after_specific_weekday",
         {Objects({T("first"), N(), T("third")}), T("Wed"), T("20241114"), T("ANBIMA")},
         "object[20241127, None, 20241211]"},
        // Only the first argument is spread: an array of dates is no date.
        {"bizday_after_specific_day",
         {T("first"), Texts({"20241119", "20241120"}), T("ANBIMA")},
         "None"},
        {"nth_normal_day",
         {T("1st"), I(1), I(2024)},
         "TypeError: func_nth_normal_day takes 4 arguments but 5 was given.",
         {{"calendar", N()}, {"x", N()}}},
    });
    // A two-dimensional array goes by rows, each no date.
    Value rows = Value::array(
        Array::from_values({Texts({"20240612", "20240613"}), Texts({"20240614", "20240615"})}));
    // The walk goes over the first axis only, so the cast receives two whole rows and not four
    // texts, and each row becomes null.
    EXPECT_EQ(call_outcome("is_bday", {rows}), "object[None, None]");
    // One warning each from the null in the is_bday objects, the null in the next_bizday objects
    // and the array passed as a date, then two from the rows of the two-dimensional array. The
    // null position in the weekday call logs nothing, and the calls refused for their arguments
    // log nothing either.
    EXPECT_EQ(messages().size(), 5u);
}

TEST_F(DateBusiness, DateDelta) {
    // A Friday and the last day of its month, so a business step has to cross a weekend at once,
    // while a month step shows that the day number 30 is kept: one month on is 30 July, a Sunday,
    // even with a calendar given.
    const Value d = T("20230630");
    // Fractions are cut towards zero: -10.5 steps back 10 days to 20 June, where rounding down
    // would reach the 19th. A month step ends on the last day when the target month is shorter, as
    // from 31 January to 28 February. Two sequences are paired by position and need equal lengths,
    // even when one is empty. A single value beside an array serves each element, but if that
    // single value does not convert, the result is one null and not an array of nulls.
    check_calls({
        {"date_delta", {d, I(1)}, "20230701"},
        {"date_delta", {d, T("1")}, "20230701"},
        {"date_delta", {d, F(-10.5)}, "20230620"},
        {"date_delta", {d, F(10.5), T("B")}, "20230714"},
        {"date_delta",
         {Value::date_time(DateTime::strptime("20230630 12:00:00")), I(-5), T("B")},
         "20230623"},
        {"date_delta", {d, I(1), T("M"), T("BR")}, "20230730"},
        {"date_delta", {T("20230131"), I(1), T("M")}, "20230228"},
        {"date_delta", {d, I(-1)}, "20220630", {{"periodicity", T("Y")}}},
        {"date_delta", {N(), I(1)}, "None"},
        {"date_delta", {d, N()}, "None"},
        {"date_delta", {d, T("invalid")}, "None"},
        {"date_delta", {I(20230630), I(1)}, "None"},
        {"date_delta",
         {d, I(1), T("INVALID")},
         "ValueError: " + std::string(cal::INVALID_PERIODICITY)},
        {"date_delta", {d, I(1), N()}, "ValueError: " + std::string(cal::INVALID_PERIODICITY)},
        {"date_delta", {d, Ints({1, 2, 3})}, "object[20230701, 20230702, 20230703]"},
        {"date_delta",
         {d, Objects({I(1), N(), I(3)}), T("M"), T("BR")},
         "object[20230730, None, 20230930]"},
        {"date_delta",
         {Objects({Day("20230630"), T("20230701"), N(), T("date"),
                   Value::date_time(DateTime::strptime("20230702 12:00:00")), T("20230701")}),
          L({I(1), I(2), I(3), I(1), I(0), N()})},
         "object[20230701, 20230703, None, None, 20230702, None]"},
        {"date_delta",
         {Objects({Day("20230630"), Day("20230701")}), I(1)},
         "object[20230701, 20230702]"},
        {"date_delta",
         {L({Day("20230630"), Day("20230701"), Day("20230702")}), L({I(1), F(2.0), T("3")}),
          T("Y")},
         "ValueError: `period` array cannot have string type"},
        {"date_delta",
         {L({T("20230630"), T("20230701")}), L({I(1)})},
         "ValueError: `date` and `period` must have the same length"},
        {"date_delta",
         {L({}), L({I(1)})},
         "ValueError: `date` and `period` must have the same length"},
        {"date_delta", {L({}), L({})}, "float64[]"},
        {"date_delta", {Texts({}), T("20230630")}, "float64[]"},
        {"date_delta", {d, Ints({})}, "float64[]"},
        {"date_delta", {Texts({"20230630"}), T("x")}, "None"},
        {"date_delta", {T("invalid"), Ints({1})}, "None"},
        {"date_delta",
         {d},
         "TypeError: func_date_delta() missing 1 required positional argument: 'period'"},
        {"date_delta",
         {d, I(1), T("D"), N(), N()},
         "TypeError: func_date_delta() takes from 2 to 4 positional arguments but 5 were given"},
    });
}

TEST_F(DateBusiness, DatesDiff) {
    // Months and weeks count only when complete: 14 June to 1 January holds 6 months, the last
    // ending on 14 December, and the 20 days to 4 July hold 2 weeks. With "B", Saturday 10 June to
    // Monday 19 June gives five weekdays plus the 19th, so 6. The periodicity is looked at late: a
    // null date or an empty array gives its result even beside "INVALID", while two good dates
    // with it raise.
    check_calls({
        {"dates_diff", {T("20230614"), T("20230618")}, "int 4"},
        {"dates_diff", {T("20230618"), T("20230614"), T("D"), T("BR")}, "int -4"},
        {"dates_diff", {T("20230430"), T("20230502"), T("B"), T("ANBIMA")}, "int 1"},
        {"dates_diff", {T("20230610"), T("20230619")}, "int 6", {{"periodicity", T("B")}}},
        {"dates_diff", {T("20230614"), T("20240101"), T("M")}, "int 6"},
        {"dates_diff", {T("20230101"), T("20200101"), T("Y")}, "int -3"},
        {"dates_diff", {T("20230614 10:00:00"), Day("20230704"), T("W")}, "int 2"},
        {"dates_diff", {N(), T("20230618"), T("INVALID")}, "None"},
        {"dates_diff", {N(), Texts({"20230618"})}, "None"},
        {"dates_diff", {T("Invalid"), T("20230618"), T("Y")}, "None"},
        {"dates_diff", {F(20230614.0), T("20230618")}, "None"},
        {"dates_diff",
         {T("20230731"), T("20230805"), T("INVALID")},
         "ValueError: " + std::string(cal::INVALID_PERIODICITY)},
        {"dates_diff",
         {Texts({"20230614", "20230615", "20230616"}), Texts({"20230618", "20230618", "20230618"})},
         "int64[4, 3, 2]"},
        {"dates_diff",
         {L({T("20230614"), T("20230615"), Day("20230616")}), Day("20230618")},
         "int64[4, 3, 2]"},
        {"dates_diff",
         {T("20230614"), L({T("20230618"), T("20230619"), Day("20230620")})},
         "int64[4, 5, 6]"},
        {"dates_diff",
         {Objects({N(), T("20230610"), T("invalid")}), T("20230619"), T("B")},
         "object[None, 6, None]"},
        {"dates_diff", {Texts({}), T("20230618")}, "float64[]"},
        {"dates_diff", {Texts({}), Texts({}), T("INVALID")}, "float64[]"},
        {"dates_diff", {T("20230618"), Texts({})}, "float64[]"},
        {"dates_diff",
         {Texts({"20230614", "20230615"}), Texts({"20230618"})},
         "ValueError: `start_date` and `end_date` must have the same length"},
        {"dates_diff",
         {Texts({"20230614"}), Texts({})},
         "ValueError: `start_date` and `end_date` must have the same length"},
        {"dates_diff", {Texts({"20230614"}), T("x")}, "None"},
        {"dates_diff", {Texts({"20230614"}), I(3)}, "None"},
        {"dates_diff",
         {T("20230614")},
         "TypeError: func_dates_diff() missing 1 required positional argument: 'end_date'"},
    });
    const functions::Function* f = functions::get_functions().find("dates_diff");
    EXPECT_NE(f->doc.find("Calculates the difference between a range of dates."),
              std::string::npos);
    // The documented example is the first row of the table above, so the text shown to users and
    // the tested result have to change together.
    EXPECT_NE(f->doc.find(">>> func_dates_diff(\"20230614\", \"20230618\", \"D\")\n    4"),
              std::string::npos);
}

TEST_F(DateBusiness, TheThreeCountingConventions) {
    // From Saturday 2023-07-01 to Wednesday 2023-07-05: dates_diff "B" leaves the start out and
    // counts the end; days_range "B" counts the start and leaves the end out; date_delta "B"
    // steps from the start without counting it.
    check_calls({
        {"dates_diff", {T("20230701"), T("20230705"), T("B")}, "int 3"},
        {"days_range", {T("20230701"), T("20230705"), T("B")}, "float 2.0"},
        {"date_delta", {T("20230701"), I(3), T("B")}, "20230705"},
        {"dates_diff", {T("20230701"), T("20230705")}, "int 4"},
        {"days_range", {T("20230701"), T("20230705")}, "float 4.0"},
        {"date_delta", {T("20230701"), I(4)}, "20230705"},
    });
}

TEST_F(DateBusiness, DaysRange) {
    // The kind of the result tells the two paths apart: a real count is a float, while input that
    // gives no date ends early with the integer 0. Of an array the first element is used, but a
    // zero or an empty text anywhere in these arrays gives 0, whereas -1 does not. From Wednesday
    // 5 July to Monday the 10th, "B" counts the 5th, 6th and 7th. Sunday back to Saturday holds no
    // business day, and negating that zero gives -0.0.
    check_calls({
        {"days_range", {T("20230705"), T("20230701")}, "float -4.0"},
        {"days_range", {T("20240101"), T("20241231"), T("B"), T("BR")}, "float 252.0"},
        {"days_range", {T("20230705"), T("20230701.0")}, "float -4.0"},
        {"days_range", {F(20230705.0), T("20230701")}, "float -4.0"},
        {"days_range", {T("20230705"), Ints({20230710}), T("B")}, "float 3.0"},
        {"days_range", {T("20230705"), Floats({20230701.0, 20230710.0})}, "float -4.0"},
        {"days_range", {T("20230705"), Ints({20230701, 0})}, "int 0"},
        {"days_range", {T("20230705"), Ints({20230701, -1})}, "float -4.0"},
        {"days_range", {T("20230705"), Texts({"20230701", ""})}, "int 0"},
        {"days_range", {T("20230705"), Ints({})}, "int 0"},
        {"days_range", {T("Any"), T("Any")}, "int 0"},
        {"days_range", {T("20230705")}, "int 0"},
        {"days_range", {T("20230705"), T("20230705"), T("B")}, "float 0.0"},
        {"days_range", {T("20230708"), T("20230707"), T("B")}, "float -1.0"},
        {"days_range", {T("20230709"), T("20230708"), T("B")}, "float -0.0"},
        // Each pass removes one trailing ".0" and cleans the rest again, so the cleaning
        // always ends and never forges a date out of an inner ".0".
        {"days_range", {T("20230705"), T("2023070.01")}, "int 0"},
        {"days_range", {T("20230705"), T("20230701.0.0")}, "float -4.0"},
        {"days_range", {T("20230705"), T("202307.01.0")}, "int 0"},
        {"days_range", {T("20230705"), F(20230701.5)}, "int 0"},
        {"days_range",
         {T("20230705"), I(20230701)},
         "TypeError: argument of type 'int' is not iterable"},
        {"days_range",
         {B(true), T("20230701")},
         "TypeError: argument of type 'bool' is not iterable"},
        {"days_range",
         {T("20230705"), T("20230701"), T("W")},
         "ValueError: Invalid periodicity. Please choose one of the following: D, B."},
        {"days_range", {T("20230705"), N(), T("W")}, "int 0"},
        {"days_range",
         {},
         "TypeError: func_days_range() missing 1 required positional argument: "
         "'string_start_date'"},
    });
    // Every call logged the notice first, through the date module's logger.
    const std::string notice =
        "orvanta.sdk.engines.expression.functions.date: Expression Engine "
        "'days_range' is deprecated use 'dates_diff' instead.";
    const std::vector<std::string> got = messages();
    // The table has 24 rows but 23 notices: the call without arguments fails before the function
    // runs. Calls that end in an error inside the function have logged their notice by then.
    EXPECT_EQ(got.size(), 23u);
    for (const std::string& m : got) EXPECT_EQ(m, notice);
}

// A walk of one day at a time over INT64_MAX periods would not finish, so the range has to be
// judged before or during larger jumps. At five business days a week, 2600000 of them span about
// 3.64 million days, nearly 10000 years, which leaves the years 1 to 9999 in either direction from
// 2023. The float 1e300 fits no integer, so it counts as a failed conversion and gives null.
TEST_F(DateBusiness, HugePeriodsEndAtOnce) {
    const std::string overflow = "OverflowError: date value out of range";
    check_calls({
        {"date_delta", {T("20230630"), I(INT64_MAX), T("B")}, overflow},
        {"date_delta", {T("20230630"), I(2600000), T("B")}, overflow},
        {"date_delta", {T("20230630"), I(-2600000), T("B"), T("BR")}, overflow},
        {"date_delta", {T("20230630"), I(INT64_MIN), T("W")}, overflow},
        {"date_delta", {T("20230630"), F(1e300), T("M")}, "None"},
        {"date_delta", {T("20230630"), I(INT64_MAX), T("Y")}, overflow},
        {"bizday_after_specific_day", {T("999999999999th"), T("20240101")}, overflow},
        {"bizday_after_specific_weekday", {T("999999999999th"), T("Mon"), T("20240101")}, overflow},
        {"nth_bizday",
         {T("999999999999th"), I(1), I(2024)},
         "ValueError: There is no 999999999999th business day in 2024-01"},
        {"dates_diff", {T("00010101"), T("99991231"), T("B"), T("BR")}, "int 2505945"},
    });
    // A far but reachable span is walked in jumps, and agrees with a count back.
    const Value far = call_named("date_delta", {T("20230630"), I(1500000), T("B"), T("BR")});
    // The 1500000 steps reach more than 5700 years ahead and still end before the year 9999.
    // Counting the business days in between checks the jumps by a different function.
    EXPECT_EQ(call_outcome("dates_diff", {T("20230630"), far, T("B"), T("BR")}), "int 1500000");
    // The way back ends on the start only because 2023-06-30 is itself a business day. From a
    // Saturday, one step forward and one back would end on the Friday.
    const Value back = call_named("date_delta", {far, I(-1500000), T("B"), T("BR")});
    EXPECT_EQ(describe(back), "20230630");
}

TEST_F(DateBusiness, BusinessStepsAgreeWithACountBack) {
    // date_delta "B" and dates_diff "B" invert each other from every business day, with and
    // without holidays (the jumps of date_delta against the day-by-day definition).
    for (const char* code : {"BR", ""}) {
        // The empty code stands for no calendar and is passed as null, so the same loop covers
        // weekdays alone and weekdays with holidays.
        const Value calendar = *code ? T(code) : N();
        // Six weeks around the turn of the year, so that steps in both directions cross Christmas,
        // New Year and the change of year.
        for (Date d = Date::from_ymd(2023, 12, 1); d < Date::from_ymd(2024, 1, 10);
             d = d.add_days(1)) {
            if (!cal::is_business_day(d, functions::calendar_code(calendar))) continue;
            // The sizes lie on and beside whole weeks, where a jump is most easily off by one: 5
            // is one week, 260 is 52 weeks and 261 is one day more. Negative steps are listed
            // separately because they go through the backward direction.
            for (std::int64_t n : {1, 2, 5, 7, 23, 260, -1, -3, -5, -24, -261}) {
                Value to = call_named("date_delta", {Value::date(d), I(n), T("B"), calendar});
                Date expected = d;
                // The reference walk takes one business day at a time with the calendar's own next
                // and previous functions, so it shares no jump arithmetic with date_delta.
                for (std::int64_t k = 0; k < (n < 0 ? -n : n); ++k)
                    expected = n < 0 ? cal::previous_business_day(
                                           expected, functions::calendar_code(calendar))
                                     : cal::next_business_day(expected,
                                                              functions::calendar_code(calendar));
                EXPECT_EQ(to.as_date(), expected) << d.isoformat() << " " << n << " " << code;
                // The inverse check uses the same calendar and expects the sign as well as the
                // size, so a step of -24 must be counted as -24.
                EXPECT_EQ(call_named("dates_diff", {Value::date(d), to, T("B"), calendar}).as_int(),
                          n);
            }
        }
    }
}

// A replaced look-up is asked again in every top-level call, and within one call once per
// (code, year): a provider whose answers change is seen to from the next call on.
TEST_F(DateBusiness, ReplacedHolidaysAreReadWhenTheyRun) {
    std::vector<std::pair<std::string, int>> asked;
    std::set<Date> extra;
    // Holds references to the two locals, so the test can read the look-ups and change the answers
    // while the provider stays installed. It returns the whole of extra whatever code and year are
    // asked for.
    cal::set_holiday_provider([&](std::string_view code, int year) {
        asked.emplace_back(code, year);
        cal::HolidayMap m;
        for (Date d : extra) m[d] = "Extra";
        return m;
    });
    const ExpressionEngine engine;
    // The last element goes back to 2024 after one of 2025, so remembering only the latest year
    // would cause a third look-up. The four dates are weekdays, so False can come only from the
    // provider.
    const Value dates = Texts({"20240612", "20240613", "20250101", "20240614"});
    EXPECT_EQ(py_repr(engine.solve("is_bday(X, \"XX\")", {{"X", dates}})),
              "[True, True, True, True]");
    // Compares the full list and not just its size: one look-up per year, in the order in which
    // the years first appear.
    EXPECT_EQ(asked, (std::vector<std::pair<std::string, int>>{{"XX", 2024}, {"XX", 2025}}));
    extra.insert(Date::from_ymd(2024, 6, 12));
    EXPECT_EQ(py_repr(engine.solve("is_bday(X, \"XX\")", {{"X", dates}})),
              "[False, True, True, True]");
    // The second solve asks for both years again, which is how the holiday added in between
    // becomes visible.
    EXPECT_EQ(asked.size(), 4u);
    // A table function called directly is one call too.
    extra.insert(Date::from_ymd(2024, 6, 13));
    // From Tuesday the 11th, the 12th and 13th are now holidays, so the next business day is the
    // 14th. The walk stays in 2024 and adds a single look-up, the fifth.
    EXPECT_EQ(call_outcome("next_bizday", {T("20240611"), T("XX")}), "20240614");
    EXPECT_EQ(asked.size(), 5u);
}

}  // namespace
}  // namespace expression
