// Date functions: business days, day expressions, offsets and differences.
//
// The nine calendar functions (is_bday, previous/next/nth business day, the nth calendar day,
// business days counted from a day or a weekday) are element-wise through the registry's
// wrapper: each converts all its arguments with the lenient casts first, answers null when one
// of them is null, and otherwise writes a day expression for the host calendar to resolve
// (host/calendar.hpp). date_delta and dates_diff pair scalars and sequences themselves and
// call their own body once per pair; the deprecated days_range cleans its two dates into date
// text and counts the days between. All day arithmetic is the calendar's, which checks every
// step against years 1..9999 and counts spans arithmetically, so huge periods and positions
// end in an OverflowError, never in a long walk. Registration table at the bottom.
#include <cmath>
#include <string>
#include <string_view>

#include "expression/errors.hpp"
#include "functions/date.hpp"
#include "operators.hpp"
#include "value/convert.hpp"
#include "value/depth_guard.hpp"
#include "value/text_form.hpp"

namespace expression::functions {
namespace {

const log::Logger& date_logger() {
    static const log::Logger logger("orvanta.sdk.engines.expression.functions.date");
    return logger;
}

Value resolve(const std::string& expression, Date month_of, const Value& calendar) {
    return Value::date(calendar::date_from_expression(expression, month_of.year(), month_of.month(),
                                                      std::nullopt, calendar_code(calendar)));
}

// ---- the element-wise calendar functions ----------------------------------------------------

// (string_date, calendar)
Value is_bday(const Args& a) {
    const Value d = date_only(a[0]);
    if (d.is_null()) return Value();
    return Value::boolean(calendar::is_business_day(d.as_date(), calendar_code(a[1])));
}

// (date, calendar): the business day just before or after the date.
template <bool next>
Value neighbour_bizday(const Args& a) {
    const Value d = date_only(a[0]);
    if (d.is_null()) return Value();
    const Date x = d.as_date();
    return Value::date(calendar::date_from_expression(next ? "next bizday" : "previous bizday",
                                                      x.year(), x.month(), x.day(),
                                                      calendar_code(a[1])));
}

// (day, month, year, calendar): "<day> bizday" or "<day> day" of the month.
template <bool business>
Value nth_day(const Args& a) {
    const Value day = cast_string(a[0]);
    const Value month = cast_int(a[1]);
    const Value year = cast_int(a[2]);
    if (day.is_null() || month.is_null() || year.is_null()) return Value();
    return Value::date(calendar::date_from_expression(
        day.as_text() + (business ? " bizday" : " day"), year.as_int(), month.as_int(),
        std::nullopt, calendar_code(a[3])));
}

// " bizday after <d>th day" or " bizday before <d>th day": every day number takes "th".
std::string counted_from(bool after, Date d) {
    return (after ? " bizday after " : " bizday before ") + std::to_string(d.day()) + "th day";
}

// (bizday_position, date, calendar)
template <bool after>
Value bizday_from_day(const Args& a) {
    const Value position = cast_string(a[0]);
    const Value d = date_only(a[1]);
    if (position.is_null() || d.is_null()) return Value();
    return resolve(position.as_text() + counted_from(after, d.as_date()), d.as_date(), a[2]);
}

// (bizday_position, weekday, date, calendar): the date is cast first.
template <bool after>
Value bizday_from_weekday(const Args& a) {
    const Value d = date_only(a[2]);
    const Value position = cast_string(a[0]);
    const Value weekday = cast_string(a[1]);
    if (d.is_null() || position.is_null() || weekday.is_null()) return Value();
    return resolve(position.as_text() + " " + weekday.as_text() + counted_from(after, d.as_date()),
                   d.as_date(), a[3]);
}

// ---- offsets and differences ----------------------------------------------------------------

bool is_sequence(const Value& v) { return v.kind() == Kind::List || v.is_array(); }

Value item_of(const Value& sequence, std::int64_t i) {
    return sequence.is_array() ? sequence.as_array().item(i) : sequence.as_list()[std::size_t(i)];
}

// The periodicity code handed to the calendar; what is no text is no code either.
std::string_view periodicity_code(const Value& v) {
    if (!v.is_text()) throw ValueError(calendar::INVALID_PERIODICITY);
    return v.as_text();
}

// `n` copies of one value, as a host list.
Value repeated(const Value& v, std::int64_t n) { return Value::list(ValueList(std::size_t(n), v)); }

Value date_delta_of(const Value& date, const Value& period, const Value& periodicity,
                    const Value& calendar_value) {
    if (date.is_null() || period.is_null()) return Value();
    Value base;
    if (date.is_text() || date.kind() == Kind::DateTime) {
        base = date_only(date);
    } else if (date.kind() == Kind::Date || is_sequence(date)) {
        base = date;
    }
    const Value count = is_sequence(period) ? period : cast_int(period);

    if (base.kind() == Kind::Date && count.is_int())
        return Value::date(calendar::delta(base.as_date(), count.as_int(),
                                           periodicity_code(periodicity),
                                           calendar_code(calendar_value)));
    Value dates = base, periods = count;
    if (base.kind() == Kind::Date && is_sequence(count)) dates = repeated(date, py_len(count));
    if (count.is_int() && is_sequence(base)) periods = repeated(count, py_len(base));
    if (!is_sequence(dates) || !is_sequence(periods)) return Value();

    const std::int64_t n = py_len(dates);
    if (n != py_len(periods)) throw ValueError("`date` and `period` must have the same length");
    if (n == 0) return Value::array(Array());
    if (cast_np_array(periods).as_array().dtype() == DType::Text)
        throw ValueError("`period` array cannot have string type");
    // Each item runs this body again: a list that holds itself ends in RecursionError.
    const DepthGuard guard;
    ValueList results;
    results.reserve(std::size_t(n));
    for (std::int64_t i = 0; i < n; ++i)
        results.push_back(
            date_delta_of(item_of(dates, i), item_of(periods, i), periodicity, calendar_value));
    return Value::array(Array::from_values(results));
}

// (string_date, period, periodicity, calendar)
Value date_delta(const Args& a) { return date_delta_of(a[0], a[1], a[2], a[3]); }

Value dates_diff_of(Value start, Value end, const Value& periodicity, const Value& calendar_value) {
    if (start.is_null() || end.is_null()) return Value();
    // Date texts become dates (null when unreadable, after the cast's warning); a date-time
    // value counts as its day, as in date_delta.
    auto read = [](const Value& v) {
        if (v.is_text()) return date_only(v);
        if (v.kind() == Kind::DateTime) return Value::date(v.as_date_time().date());
        return v;
    };
    start = read(start);
    end = read(end);
    const bool start_date = start.kind() == Kind::Date, end_date = end.kind() == Kind::Date;
    if (start_date && end_date)
        return Value::integer(calendar::diff(start.as_date(), end.as_date(),
                                             periodicity_code(periodicity),
                                             calendar_code(calendar_value)));
    if (start_date && is_sequence(end)) {
        start = repeated(start, py_len(end));
    } else if (end_date && is_sequence(start)) {
        end = repeated(end, py_len(start));
    }
    if (!is_sequence(start) || !is_sequence(end)) return Value();

    const std::int64_t n = py_len(start);
    if (n != py_len(end)) throw ValueError("`start_date` and `end_date` must have the same length");
    if (n == 0) return Value::array(Array());
    const DepthGuard guard;  // as in date_delta_of
    ValueList results;
    results.reserve(std::size_t(n));
    for (std::int64_t i = 0; i < n; ++i)
        results.push_back(
            dates_diff_of(item_of(start, i), item_of(end, i), periodicity, calendar_value));
    return Value::array(Array::from_values(results));
}

// (start_date, end_date, periodicity, calendar)
Value dates_diff(const Args& a) { return dates_diff_of(a[0], a[1], a[2], a[3]); }

// ---- the deprecated day count ---------------------------------------------------------------

// Rule 4 of the cleaning: the array has a true element, and its smallest distinct value (as
// NumPy's sorted unique values give it) is true.
bool array_names_a_date(const Array& a) {
    const std::int64_t n = a.size();
    if (n == 0) return false;
    switch (a.dtype()) {
        case DType::Bool:
        case DType::Int64:
        case DType::Float64: {
            bool any = false, all_nan = true;
            double smallest = 0.0;
            for (std::int64_t i = 0; i < n; ++i) {
                const double x = a.get_flat(i).to_double();
                any = any || x != 0.0;  // NaN is true
                if (std::isnan(x)) continue;
                if (all_nan || x < smallest) smallest = x;
                all_nan = false;
            }
            return any && (all_nan || smallest != 0.0);  // NaN sorts last
        }
        default: {
            // Texts sort the empty text first; objects: every element must be true.
            bool any = false, all = true;
            for (std::int64_t i = 0; i < n; ++i) {
                const bool t = truth(a.get_flat(i));
                any = any || t;
                all = all && t;
            }
            return any && all;
        }
    }
}

// Date text for days_range, or nothing. Each pass removes one trailing ".0", and only from a
// float's text or a text that ends in it, then cleans the rest again: "20230701.0.0" is a
// date, "2023070.01" is none, and every pass shortens the text, so the cleaning ends. The
// passes run as a loop in place: a text of a million ".0" costs one walk, not a million
// nested calls and copies.
std::optional<std::string> clean_date(const Value& v) {
    if (v.is_null()) return std::nullopt;
    if (v.is_text() && Date::is_string_date(v.as_text())) return v.as_text();
    if (v.is_float() || v.is_text()) {
        std::string text = v.is_float() ? py_str(v) : v.as_text();
        while (text.size() >= 2 && text.compare(text.size() - 2, 2, ".0") == 0) {
            text.resize(text.size() - 2);
            if (Date::is_string_date(text)) return text;
        }
        return std::nullopt;
    }
    if (v.is_array()) {
        const Array& a = v.as_array();
        if (!array_names_a_date(a)) return std::nullopt;
        const Value first = a.ndim() == 0 ? a.get_flat(0) : a.item(0);
        return clean_date(Value::text(py_str(first)));
    }
    // Any other value is no date once Python's `".0" in value` has been asked, which raises
    // for a value that holds nothing (an int, a Decimal) and reaches a host's own membership.
    (void)within_in(Value::text(".0"), v);
    return std::nullopt;
}

// (string_start_date, string_end_date, periodicity, calendar)
Value days_range(const Args& a) {
    const std::optional<std::string> start_text = clean_date(a[0]);
    const std::optional<std::string> end_text = clean_date(a[1]);
    if (!start_text || !end_text) return Value::integer(0);
    Date start = DateTime::fromisoformat(*start_text).date();
    Date end = DateTime::fromisoformat(*end_text).date();
    double sign = 1.0;
    if (start > end) {
        std::swap(start, end);
        sign = -1.0;
    }
    std::int64_t count;
    if (a[2].is_text() && a[2].as_text() == "D") {
        count = calendar::days_range_count(start, end);
    } else if (a[2].is_text() && a[2].as_text() == "B") {
        count = calendar::bizdays_range_count(start, end, calendar_code(a[3]));
    } else {
        throw ValueError("Invalid periodicity. Please choose one of the following: D, B.");
    }
    return Value::floating(sign * double(count));
}

constexpr const char* kDatesDiffDoc = R"(Calculates the difference between a range of dates.

Args:
    start_date (str | Date | np.ndarray | None): The start date, or an array of start dates.
    end_date (str | Date | np.ndarray | None): The end date, or an array of end dates.
    periodicity (str): The unit of time to measure the difference ('D' for days, 'M' for months, 'Y' for years, etc.). Defaults to 'D'.
    calendar (str | None): The holiday calendar of the business days ('B'). Defaults to None.

Returns:
    int | np.ndarray | None: The number of whole periods from the start date to the end date, or an array of them. Returns None if either date is None or if input types are unsupported.

Example:
    >>> func_dates_diff("20230614", "20230618", "D")
    4
)";

constexpr const char* kDateDeltaDoc = R"(Moves a date by a number of periods.

Args:
    string_date (str | Date | np.ndarray | None): The date, or an array of dates.
    period (int | float | np.ndarray | None): The number of periods, or an array of them.
    periodicity (str): 'D' days, 'B' business days, 'W' weeks, 'M' months, 'Y' years. Defaults to 'D'.
    calendar (str | None): The holiday calendar of the business days ('B'). Defaults to None.

Returns:
    Date | np.ndarray | None: The moved date, or an array of them; None if the date or the period is None or cannot be read.

Example:
    >>> func_date_delta("20230630", 1, "B")
    Date(2023, 7, 3)
)";

constexpr const char* kDaysRangeDoc =
    R"(Counts the days, or business days, from one date to another (deprecated: use dates_diff).

Args:
    string_start_date (str | float | np.ndarray): The start date.
    string_end_date (str | float | np.ndarray | None): The end date. Defaults to None.
    periodicity (str): 'D' calendar days, 'B' business days. Defaults to 'D'.
    calendar (str | None): The holiday calendar of the business days. Defaults to None.

Returns:
    float | int: The signed count (the end day not counted), or 0 when a date is missing.
)";

}  // namespace

// ---- registration -------------------------------------------------------------------------

void register_business_days(FunctionTable& t) {
    const Value none;
    const Value days = Value::text("D");
    auto element_wise = [&](const char* name, std::vector<Param> params, Body body) {
        params.push_back(P("calendar", none));
        Function f;
        f.defining_name = name;
        f.params = std::move(params);
        f.body = body;
        f.vectorized = true;
        // Each element's day comes from it alone, while the holidays are the built-in ones.
        f.repeats = Repeats::OnceWithBuiltinHolidays;
        t.add(std::move(f));
    };
    element_wise("func_is_bday", {P("string_date")}, is_bday);
    element_wise("func_previous_bizday", {P("date")}, neighbour_bizday<false>);
    element_wise("func_next_bizday", {P("date")}, neighbour_bizday<true>);
    element_wise("func_nth_bizday", {P("day"), P("month"), P("year")}, nth_day<true>);
    element_wise("func_nth_normal_day", {P("day"), P("month"), P("year")}, nth_day<false>);
    element_wise("func_bizday_after_specific_day", {P("bizday_position"), P("date")},
                 bizday_from_day<true>);
    element_wise("func_bizday_before_specific_day", {P("bizday_position"), P("date")},
                 bizday_from_day<false>);
    element_wise("func_bizday_after_specific_weekday",
                 {P("bizday_position"), P("weekday"), P("date")}, bizday_from_weekday<true>);
    element_wise("func_bizday_before_specific_weekday",
                 {P("bizday_position"), P("weekday"), P("date")}, bizday_from_weekday<false>);

    t.add(plain_row("func_date_delta",
                    {P("string_date"), P("period"), P("periodicity", days), P("calendar", none)},
                    date_delta, kDateDeltaDoc));
    t.add(plain_row("func_dates_diff",
                    {P("start_date"), P("end_date"), P("periodicity", days), P("calendar", none)},
                    dates_diff, kDatesDiffDoc));
    Function days_range_row = plain_row("func_days_range",
                                        {P("string_start_date"), P("string_end_date", none),
                                         P("periodicity", days), P("calendar", none)},
                                        days_range, kDaysRangeDoc);
    days_range_row.deprecated =
        "Expression Engine 'days_range' is deprecated use 'dates_diff' instead.";
    days_range_row.logger = &date_logger();
    t.add(std::move(days_range_row));
}

}  // namespace expression::functions
