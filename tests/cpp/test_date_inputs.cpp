// Dates reaching the string, logic and miscellaneous functions: they are read in their default
// text forms ("20231203", "20231203 15:30:00") and tested as present values.
#include <gtest/gtest.h>

#include "expression/datetime.hpp"
#include "expression/log.hpp"
#include "test_support.hpp"

namespace {

using namespace expression;
using namespace expression::testing;

const Value kDate = Value::date(Date::from_ymd(2023, 12, 3));
const Value kDateTime = Value::date_time(DateTime::from_fields(2023, 12, 3, 15, 30));

class DateInputs : public ::testing::Test {
protected:
    void SetUp() override { log::set_sink(sink); }
    void TearDown() override { log::set_sink(nullptr); }
    std::shared_ptr<log::CapturingSink> sink = std::make_shared<log::CapturingSink>();
};

TEST_F(DateInputs, PickersAndTestsReadDefaultForms) {
    const Value dates = Objects({kDate, kDateTime, kDate});
    check_calls({
        // One distinct date gives its text; several are joined in first-seen order.
        {"single_text", {Objects({kDate, kDate})}, "np.str '20231203'"},
        {"multiple_text", {dates}, "str '20231203, 20231203 15:30:00'"},
        {"exists", {kDate}, "bool True"},
        {"is_empty", {kDateTime}, "bool False"},
        // The identity functions leave date-like text as text.
        {"first_day", {T("20231203")}, "str '20231203'"},
        {"global", {T("20231203 15:30:00")}, "str '20231203 15:30:00'"},
    });
    check_expressions({
        {"cast_string(from_date_format(\"01/01/2031\", \"%d/%m/%Y\")) + \"x\"", "str '20310101x'"},
    });
}

}  // namespace
