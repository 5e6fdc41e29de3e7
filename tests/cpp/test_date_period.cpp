// The sixteen period-boundary functions: the shared frame (argument count, lists and arrays, the
// date cast and its warning, the answer for no date, bdays and the calendar argument) and one
// pass over every member. The boundary rules themselves are tested on the calendar library.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host/calendar.hpp"
#include "test_support.hpp"

namespace expression {
namespace {

using namespace expression::testing;
namespace cal = expression::calendar;

// Builds a real Date value from text. T(...) passes a text that the function under test must cast
// itself, so the two helpers reach the date cast by different routes.
Value Day(const char* text) { return Value::date(Date::strptime(text)); }

// Each test gets a new fixture object, and so a new capturing sink with no records. That is what
// lets the tests count warnings exactly.
class DatePeriod : public ::testing::Test {
protected:
    void SetUp() override { log::set_sink(sink); }
    // The sink and the holiday provider are set through free functions and outlive the fixture
    // object. Both are reset here because TearDown also runs after a failed ASSERT, so one test's
    // calendar cannot reach the next.
    void TearDown() override {
        log::set_sink(nullptr);
        cal::set_holiday_provider(nullptr);
    }
    // Returns a copy of the messages in the order they were logged, so an index matches the call
    // that caused the warning, and later calls do not change a list already taken.
    std::vector<std::string> warnings() const {
        std::vector<std::string> out;
        for (const auto& r : sink->records) out.push_back(r.message);
        return out;
    }
    std::shared_ptr<log::CapturingSink> sink = std::make_shared<log::CapturingSink>();
};

// The message gives the value and type before the cast, then the value and type it was forced to.
const std::string kNullWarning =
    "Datetime to_date forced to default: None, <class 'NoneType'> -> None, <class 'NoneType'>";

TEST_F(DatePeriod, EveryMemberOverOneDate) {
    // 2023-06-14, a Wednesday: its week runs from Sunday 11 to Saturday 17 June.
    const Value d = T("20230614");
    // The optional arguments are bdays, then the calendar code. With bdays the boundary moves
    // inward to a working day: 1 April 2023 is a Saturday, so the quarter starts on Monday the
    // 3rd. A calendar matters even with bdays false: 1 January is a holiday under BR, so the year
    // starts on the 2nd. Tests compare with the moved boundary, so Sunday 11 June stops being the
    // first day of its week once bdays is true.
    check_calls({
        {"get_first_day_of_week", {d}, "20230611"},
        {"get_last_day_of_week", {d}, "20230617"},
        {"get_first_day_of_week", {d, B(true)}, "20230612"},
        {"get_last_day_of_week", {d, B(true)}, "20230616"},
        {"get_first_day_of_month", {d}, "20230601"},
        {"get_last_day_of_month", {d}, "20230630"},
        {"get_first_day_of_quarter", {d}, "20230401"},
        {"get_first_day_of_quarter", {d, B(true)}, "20230403"},
        {"get_last_day_of_quarter", {d}, "20230630"},
        {"get_first_day_of_year", {d}, "20230101"},
        {"get_first_day_of_year", {d, B(false), T("BR")}, "20230102"},
        {"get_last_day_of_year", {d, B(true), T("BR")}, "20231229"},
        {"is_first_day_of_week", {T("20230611")}, "bool True"},
        {"is_first_day_of_week", {T("20230611"), B(true)}, "bool False"},
        {"is_last_day_of_week", {T("20230617 23:59:50")}, "bool True"},
        {"is_first_day_of_month", {T("20230601")}, "bool True"},
        {"is_last_day_of_month", {d}, "bool False"},
        {"is_first_day_of_quarter", {T("20230401"), B(true)}, "bool False"},
        {"is_last_day_of_quarter", {T("20231231")}, "bool True"},
        {"is_first_day_of_year", {T("20230102"), B(false), T("BR")}, "bool True"},
        {"is_last_day_of_year", {T("20231229"), B(true)}, "bool True"},
    });
    EXPECT_TRUE(warnings().empty());
}

TEST_F(DatePeriod, DatesDateTimesAndTextsAlike) {
    const DateTime evening = DateTime::strptime("20230616 23:59:50");
    // All four inputs lie in the week of Sunday 11 June. Saturday the 17th is its last day, and
    // 23:59:50 shows that a late time does not push the date into the next day.
    for (const Value& v :
         {T("20230614"), T("20230616 23:59:50"), Day("20230617"), Value::date_time(evening)}) {
        EXPECT_EQ(call_outcome("get_first_day_of_week", {v}), "20230611") << describe(v);
        // A getter answers a Date, never a DateTime.
        EXPECT_EQ(call_named("get_last_day_of_week", {v}).kind(), Kind::Date);
    }
}

TEST_F(DatePeriod, NoDateAnswersNullOrFalseAfterOneWarning) {
    check_calls({
        {"get_first_day_of_week", {N()}, "None"},
        {"get_last_day_of_year", {T("Invalid")}, "None"},
        {"get_first_day_of_month", {T("20231515")}, "None"},
        {"get_last_day_of_quarter", {I(20230614)}, "None"},
        {"is_first_day_of_year", {N()}, "bool False"},
        {"is_last_day_of_month", {T("Invalid")}, "bool False"},
        {"is_first_day_of_week", {B(true)}, "bool False"},
    });
    std::vector<std::string> got = warnings();
    // ASSERT stops the test here if the count is wrong, since the indexing below would otherwise
    // read past the end of the vector.
    ASSERT_EQ(got.size(), 7u);
    EXPECT_EQ(got[0], kNullWarning);
    EXPECT_EQ(got[1],
              "Datetime to_date forced to default: Invalid, <class 'str'> -> None, <class "
              "'NoneType'>");
    // An int is not read as a date even when its digits look like one: 20230614 is forced to None
    // like any other non-date.
    EXPECT_EQ(got[3],
              "Datetime to_date forced to default: 20230614, <class 'int'> -> None, <class "
              "'NoneType'>");
    // A value that is no date is answered before bdays or the calendar is looked at.
    EXPECT_EQ(call_outcome("get_first_day_of_week", {N(), Ints({1, 2}), I(5)}), "None");
}

TEST_F(DatePeriod, ArraysGoElementByElement) {
    // Getters give an object array, which can hold None beside dates, and tests give a bool array
    // with False for a null. An empty array gives an empty float64 array from both kinds, whatever
    // its own element type. A list is refused with an error.
    check_calls({
        {"get_last_day_of_month",
         {Objects({N(), T("20230614"), T("20230914"), T("20230414 23:59:50")})},
         "object[None, 20230630, 20230930, 20230430]"},
        {"get_first_day_of_year",
         {Texts({"20230214", "20220214", "20210214 23:59:50"})},
         "object[20230101, 20220101, 20210101]"},
        {"is_first_day_of_year",
         {Objects({N(), T("20230102"), T("20230101 23:59:50")})},
         "bool[False, False, True]"},
        {"get_first_day_of_quarter", {Floats({})}, "float64[]"},
        {"is_last_day_of_week", {Texts({})}, "float64[]"},
        {"get_first_day_of_week",
         {L({T("20230614")})},
         "ValueError: Input value must be a a NumPy array."},
        {"is_last_day_of_year", {Objects({N(), N()}), B(true)}, "bool[False, False]"},
    });
    // The first call adds one, the is_first_day_of_year call one and the last call two. The empty
    // arrays and the refused list add none.
    EXPECT_EQ(warnings().size(), 4u);  // one per null element
}

TEST_F(DatePeriod, ArgumentCountAndKeywords) {
    const Value d = T("20230614");
    // Keywords count towards the limit together with positional arguments: two of each make 4, and
    // that error is raised even though "extra" is not a known name.
    check_calls({
        {"get_first_day_of_week",
         {d, B(false), N(), N()},
         "TypeError: func_get_first_day_of_week takes 3 arguments but 4 was given."},
        {"is_last_day_of_quarter",
         {d, B(true)},
         "TypeError: func_is_last_day_of_quarter takes 3 arguments but 4 was given.",
         {{"calendar", N()}, {"extra", N()}}},
        {"get_first_day_of_week", {d}, "20230612", {{"bdays", B(true)}}},
        {"get_first_day_of_year", {d}, "20230102", {{"calendar", T("BR")}}},
        {"get_first_day_of_year", {d, B(true)}, "20230102", {{"calendar", T("ANBIMA")}}},
    });
    EXPECT_TRUE(warnings().empty());
}

TEST_F(DatePeriod, BdaysByTruthAndTheCalendarAsACode) {
    const Value d = T("20230614");
    // The text "no" is not empty, so it counts as true. A one-element array has the truth of its
    // element, while two elements raise the ambiguity error.
    check_calls({
        // bdays counts by its truth.
        {"get_first_day_of_week", {d, I(1)}, "20230612"},
        {"get_first_day_of_week", {d, T("")}, "20230611"},
        {"get_first_day_of_week", {d, T("no")}, "20230612"},
        {"get_first_day_of_week", {d, Ints({1})}, "20230612"},
        {"get_first_day_of_week",
         {d, Ints({1, 0})},
         "ValueError: The truth value of an array with more than one element is ambiguous. Use "
         "a.any() or a.all()"},
        // An array-library text is a code like any text; an unknown code has no holidays.
        {"get_first_day_of_year", {d, B(false), Texts({"BR"}).as_array().get_flat(0)}, "20230102"},
        {"get_first_day_of_year", {d, B(false), T("XX")}, "20230101"},
        {"get_first_day_of_year",
         {d, B(false), I(1)},
         "TypeError: calendar code must be a text or None, not int"},
        {"is_first_day_of_year",
         {d, B(false), Texts({"BR"})},
         "TypeError: calendar code must be a text or None, not numpy.ndarray"},
    });
}

TEST_F(DatePeriod, HolidaysComeFromTheLookUpInForce) {
    // BRT borrows the built-in BR holidays and adds 2 January 2023; other codes pass through
    // unchanged.
    cal::set_holiday_provider([](std::string_view code, int year) {
        cal::HolidayMap m = cal::builtin_holidays(code == "BRT" ? "BR" : code, year);
        if (code == "BRT") m[Date::from_ymd(2023, 1, 2)] = "Invented";
        return m;
    });
    // Under BRT both 1 and 2 January are holidays, so the year starts on the 3rd. BR goes through
    // the same provider without the extra day and stays on the 2nd.
    check_calls({
        {"get_first_day_of_year", {T("20230214"), B(false), T("BRT")}, "20230103"},
        {"get_first_day_of_year", {T("20230214"), B(false), T("BR")}, "20230102"},
        {"is_first_day_of_year", {T("20230103"), B(true), T("BRT")}, "bool True"},
    });
    // With the provider cleared, BRT is an unknown code without holidays, so 1 January stands. The
    // earlier answer for the same arguments must not be reused.
    cal::set_holiday_provider(nullptr);
    EXPECT_EQ(call_outcome("get_first_day_of_year", {T("20230214"), B(false), T("BRT")}),
              "20230101");
}

TEST_F(DatePeriod, ThroughTheEngine) {
    ExpressionEngine engine;
    Arguments args{{"current_date", T("20250527")}};
    // The single-quoted 'current_date' is replaced by the argument of that name, while the
    // double-quoted "BR" below stays a text. The engine's final answer is a text, not a Date.
    EXPECT_EQ(describe(engine.solve("get_first_day_of_year('current_date', False)", args)),
              "str '20250101'");
    EXPECT_EQ(describe(engine.solve("is_last_day_of_month('current_date', True, \"BR\")", args)),
              "bool False");
    // An unquoted name finds its argument too. 30 September 2023 is a Saturday, so bdays moves the
    // quarter's end back to Friday the 29th.
    EXPECT_EQ(expression_outcome("get_last_day_of_quarter(x, True)", {{"x", T("20230802")}}),
              "20230929");
}

}  // namespace
}  // namespace expression
