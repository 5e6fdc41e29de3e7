// Date functions: first and last days of weeks, months, quarters and years, in calendar days or
// in business days of a holiday calendar, and the tests whether a date is such a day.
//
// All sixteen share one body (`boundary`), instantiated per period and kind: the element-wise
// wrapper of the registry walks arrays, the lenient date cast keeps the date only, a value that
// is no date answers null (the getters) or false (the tests), and everything else is the host
// calendar's boundary operations (host/calendar.hpp). Registration table at the bottom.
#include <string>

#include "expression/errors.hpp"
#include "functions/date.hpp"
#include "value/text_form.hpp"

namespace expression::functions {

calendar::CalendarCode calendar_code(const Value& v) {
    if (v.is_null()) return std::nullopt;
    if (v.is_text()) return std::string_view(v.as_text());
    throw TypeError("calendar code must be a text or None, not " + short_type_name(v));
}

namespace {

using calendar::Period;

enum class Boundary { GetFirst, GetLast, IsFirst, IsLast };

// (string_date, bdays, calendar): one element's answer.
template <Period period, Boundary boundary>
Value boundary_body(const Args& a) {
    constexpr bool test = boundary == Boundary::IsFirst || boundary == Boundary::IsLast;
    const Value date = date_only(a[0]);
    if (date.is_null()) return test ? Value::boolean(false) : Value();
    const Date d = date.as_date();
    const bool bizdays = truth(a[1]);
    const calendar::CalendarCode code = calendar_code(a[2]);
    switch (boundary) {
        case Boundary::GetFirst:
            return Value::date(calendar::first_day_of(period, d, bizdays, code));
        case Boundary::GetLast:
            return Value::date(calendar::last_day_of(period, d, bizdays, code));
        case Boundary::IsFirst:
            return Value::boolean(calendar::is_first_day_of(period, d, bizdays, code));
        case Boundary::IsLast:
        default:
            return Value::boolean(calendar::is_last_day_of(period, d, bizdays, code));
    }
}

template <Period period>
void add_period(FunctionTable& t, const std::string& suffix) {
    auto row = [&](std::string name, Body body) {
        Function f;
        f.defining_name = "func_" + name + suffix;
        f.params = {P("string_date"), P("bdays", Value::boolean(false)), P("calendar", Value())};
        f.body = body;
        f.vectorized = true;
        // Each element's day comes from it alone, while the holidays are the built-in ones.
        f.repeats = Repeats::OnceWithBuiltinHolidays;
        t.add(std::move(f));
    };
    row("get_first_day_of_", boundary_body<period, Boundary::GetFirst>);
    row("get_last_day_of_", boundary_body<period, Boundary::GetLast>);
    row("is_first_day_of_", boundary_body<period, Boundary::IsFirst>);
    row("is_last_day_of_", boundary_body<period, Boundary::IsLast>);
}

}  // namespace

// ---- registration -------------------------------------------------------------------------

void register_date_periods(FunctionTable& t) {
    add_period<Period::Week>(t, "week");
    add_period<Period::Month>(t, "month");
    add_period<Period::Quarter>(t, "quarter");
    add_period<Period::Year>(t, "year");
}

}  // namespace expression::functions
