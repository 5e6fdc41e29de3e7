// The date module, values, fields and conversions: the date cast as an expression function,
// the clock (now, today, time), the calendar-field getters and the conversions to and from
// ISO text, timestamps, ordinal day numbers and formatted text.
//
// Every function but the clock is element-wise (the registry's vectorize) and reads its date
// through the registry's lenient cast_date, which logs the fall-back warning and gives null for
// a value that is no date. The readers (from_*) parse their input unchanged instead and turn
// every failure of that parse or day arithmetic into null, logging nothing; what comes after
// the guarded step (the truth of with_time) is not caught. Parsing, formatting and calendar
// arithmetic belong to the host date library (expression/datetime.hpp); the period-boundary
// and business-day functions of the module live in date_period.cpp and date_business.cpp.
// Registration table at the bottom.
#include "functions/date.hpp"

#include <mutex>
#include <string>

#include "expression/errors.hpp"
#include "host/algorithms.hpp"
#include "value/elementwise.hpp"
#include "value/text_form.hpp"

namespace expression::functions {

Value date_only(const Value& v) { return cast_date(v, Value(), true); }

namespace {

struct HostDateFormat {
    std::mutex mutex;
    Value format = Value::text(date_settings::DEFAULT_DATE_FORMAT);
};

HostDateFormat& host_format() {
    static HostDateFormat h;
    return h;
}

}  // namespace

Value host_date_format() {
    HostDateFormat& h = host_format();
    std::lock_guard lock(h.mutex);
    return h.format;
}

void set_host_date_format(Value format) {
    HostDateFormat& h = host_format();
    std::lock_guard lock(h.mutex);
    h.format = std::move(format);
}

namespace {

// Python's refusal of a non-text argument of a built-in taking `str`.
[[noreturn]] void raise_not_text(const char* function, int position, const Value& v) {
    throw TypeError(std::string(function) + "() argument " + std::to_string(position) +
                    " must be str, not " +
                    (v.is_null() ? std::string("None") : short_type_name(v)));
}

// ---- values and the clock ----------------------------------------------------------------

Value cast_date_row(const Args& a) { return cast_date(a[0], a[1], a[2]); }

// `DateTime.now(tzinfo=...)`: null is UTC, a text an IANA zone name (KeyError for an unknown
// one); anything else is refused as Python's datetime.now refuses a tz that is no tzinfo.
DateTime now_in(const Value& tzinfo) {
    if (tzinfo.is_null()) return DateTime::now();
    if (tzinfo.is_text()) return DateTime::now(tzinfo.as_text());
    throw TypeError("tzinfo argument must be None or of a tzinfo subclass, not type '" +
                    short_type_name(tzinfo) + "'");
}

Value now_row(const Args& a) { return Value::date_time(now_in(a[0])); }
Value today_row(const Args&) { return Value::date(Date::today()); }
Value time_row(const Args& a) { return Value::time(now_in(a[0]).time()); }

// ---- calendar fields ------------------------------------------------------------------------

Value int_field(std::int64_t v) { return Value::integer(v); }
Value text_field(std::string_view v) { return Value::text(std::string(v)); }

// A field of the day of a date or date-time (a date-time's day in its own zone); null when the
// cast gives no date.
template <Value (*Field)(Date)>
Value day_field(const Args& a) {
    const Value d = cast_date(a[0]);
    switch (d.kind()) {
        case Kind::Date:
            return Field(d.as_date());
        case Kind::DateTime:
            return Field(d.as_date_time().date());
        default:
            return Value();
    }
}

// A field of the time of day, of a date-time only: a plain date gives null.
template <unsigned (DateTime::*Field)() const>
Value time_field(const Args& a) {
    const Value d = cast_date(a[0]);
    if (d.kind() != Kind::DateTime) return Value();
    return Value::integer((d.as_date_time().*Field)());
}

Value year_of(Date d) { return int_field(d.year()); }
Value quarter_of(Date d) { return int_field(d.quarter()); }
Value month_of(Date d) { return int_field(d.month()); }
Value month_name_of(Date d) { return text_field(d.month_name()); }
Value week_of_year_of(Date d) { return int_field(d.week_of_year()); }
Value week_of_month_of(Date d) { return int_field(d.week_of_month()); }
Value day_of(Date d) { return int_field(d.day()); }
Value day_name_of(Date d) { return text_field(d.day_name()); }
Value weekday_of(Date d) { return int_field(d.weekday()); }
Value day_of_year_of(Date d) { return int_field(d.day_of_year()); }

// ---- conversions ------------------------------------------------------------------------------

// A reader's result: the parsed date-time, or the day of it unless `with_time` is true. The
// truth test lies outside the reader's guard, so its failure (an array of several elements)
// reaches the caller.
Value reader_result(const std::optional<DateTime>& parsed, const Value& with_time) {
    if (!parsed) return Value();
    if (truth(with_time)) return Value::date_time(*parsed);
    return Value::date(parsed->date());
}

// Runs a reader's parse, giving nothing for any failure of it.
template <class F>
std::optional<DateTime> guarded(F parse) {
    try {
        return parse();
    } catch (const Error&) {
        return std::nullopt;
    }
}

Value from_iso_format_row(const Args& a) {
    return reader_result(guarded([&] {
                             if (!a[0].is_text())
                                 throw TypeError("fromisoformat: argument must be str");
                             return DateTime::fromisoformat(a[0].as_text());
                         }),
                         a[1]);
}

// `datetime.fromtimestamp(x, timezone.utc)`: numbers only (booleans count as 0 and 1).
DateTime from_seconds(const Value& x) {
    switch (x.kind()) {
        case Kind::Bool:
            return DateTime::fromtimestamp(std::int64_t(x.as_bool()));
        case Kind::Int:
            return DateTime::fromtimestamp(x.as_int());
        case Kind::Float:
            return DateTime::fromtimestamp(x.as_float());
        default:
            throw TypeError("'" + short_type_name(x) +
                            "' object cannot be interpreted as an integer");
    }
}

Value from_timestamp_row(const Args& a) {
    return reader_result(guarded([&] { return from_seconds(a[0]); }), a[1]);
}

// `DateTime.strptime(text, format)` under the reader's guard. A value that is no text (which
// strptime refuses with a TypeError) and a text the format refuses give nothing without an
// exception: a column of them is common, and the guard turns every failure into null anyway.
std::optional<DateTime> parse_by_format(const Value& text, const Value& format) {
    if (!text.is_text() || !format.is_text()) return std::nullopt;
    return guarded([&] { return DateTime::try_strptime(text.as_text(), format.as_text()); });
}

Value from_date_format_row(const Args& a) {
    return reader_result(parse_by_format(a[0], a[1]), a[2]);
}

// from_date_format over a column of one dimension, as pandas' to_datetime reads one with its
// cache: each distinct text is parsed once (a book's trade dates repeat a few hundred days)
// and every element takes its text's result, in one array sized once; the parse depends on
// nothing but the text. Only a with_time whose truth the engine answers itself (and cannot
// fail) takes this path, since a Python object's truth is asked anew at each element. A column that
// also holds values other than texts and nulls takes the walk: a Python object among them has its
// own equality.
Value from_date_format_array(const Args& a) {
    const Array& column = a[0].as_array();
    const Kind flag = a[2].kind();
    const bool plain_flag = flag == Kind::Null || flag == Kind::Bool || flag == Kind::Int ||
                            flag == Kind::Float || flag == Kind::Text;
    bool readable = column.ndim() == 1 && plain_flag;
    if (readable && column.dtype() == DType::Object) {
        const Array texts = column.contiguous();
        const Value* v = texts.data<Value>();
        for (std::int64_t i = 0, n = texts.size(); i < n && readable; ++i)
            readable = v[i].is_text() || v[i].is_null();
    } else {
        readable = readable && column.dtype() == DType::Text;
    }
    if (!readable) return walk_body(a, from_date_format_row);

    const algorithms::Distinct distinct = algorithms::distinct(column, true);
    Storage<Value> results(distinct.first.size());
    for (std::size_t k = 0; k < results.size(); ++k)
        results[k] = reader_result(parse_by_format(column.get_flat(distinct.first[k]), a[1]), a[2]);
    Array out = Array::uninitialized(DType::Object, column.shape());
    Value* o = out.data<Value>();
    for (std::size_t i = 0; i < distinct.group.size(); ++i)
        o[i] = results[std::size_t(distinct.group[i])];
    return Value::array(std::move(out));
}

// The base day of the ordinal conversions: 0001-01-01 00:00:00, day 1.
DateTime ordinal_base() {
    static const DateTime base = DateTime::fromisoformat("00010101");
    return base;
}

// base + timedelta(days=x - 1). Numbers of every kind count (integers of an array included);
// a whole count is checked before any conversion, and a fraction adds part of a day.
DateTime ordinal_day(const Value& x) {
    switch (x.kind()) {
        case Kind::Bool:
            return ordinal_base().add_days(std::int64_t(x.as_bool()) - 1);
        case Kind::Int:
            if (x.as_int() == INT64_MIN) throw OverflowError("date value out of range");
            return ordinal_base().add_days(x.as_int() - 1);
        case Kind::Float:
            return ordinal_base().add_days(x.as_float() - 1.0);
        default:
            throw TypeError("unsupported operand type(s) for -: '" + short_type_name(x) +
                            "' and 'int'");
    }
}

Value from_ordinal_days_row(const Args& a) {
    std::optional<DateTime> day = guarded([&] { return ordinal_day(a[0]); });
    if (!day) return Value();
    return Value::text(day->date().strftime());  // the default form: always 8 characters
}

Value to_iso_format_row(const Args& a) {
    const Value d = cast_date(a[0]);
    switch (d.kind()) {
        case Kind::Date:
            return Value::text(d.as_date().isoformat());
        case Kind::DateTime:
            return Value::text(d.as_date_time().isoformat());
        default:
            return Value();
    }
}

// to_iso_format over a column of dates and date-times the engine holds, which the date cast
// hands back as they are (no fall-back, so no warning): their texts in one text array, as the
// walk's texts would make one. Any other column takes the walk, whose casts warn per element.
Value to_iso_format_array(const Args& a) {
    const Array& column = a[0].as_array();
    if (column.ndim() != 1 || column.dtype() != DType::Object)
        return walk_body(a, to_iso_format_row);
    const Array dates = column.contiguous();
    const Value* v = dates.data<Value>();
    for (std::int64_t i = 0, n = dates.size(); i < n; ++i)
        if (v[i].kind() != Kind::Date && v[i].kind() != Kind::DateTime)
            return walk_body(a, to_iso_format_row);
    return Value::array(map_unary<std::string>(Operand<Value>(dates), [](const Value& d) {
        return d.kind() == Kind::Date ? d.as_date().isoformat() : d.as_date_time().isoformat();
    }));
}

Value to_timestamp_row(const Args& a) {
    const Value d = cast_date(a[0]);
    switch (d.kind()) {
        case Kind::Date:  // from its first minute, 00:00:00 UTC
            return Value::floating(DateTime::from_date(d.as_date()).timestamp());
        case Kind::DateTime:
            return Value::floating(d.as_date_time().timestamp());
        default:
            return Value();
    }
}

Value to_ordinal_days_row(const Args& a) {
    const Value d = date_only(a[0]);
    if (d.kind() != Kind::Date) return Value();
    return Value::integer(d.as_date().toordinal());
}

Value to_date_format_row(const Args& a) {
    const Value d = cast_date(a[0]);
    if (d.kind() != Kind::Date && d.kind() != Kind::DateTime) return Value();
    if (!a[1].is_text()) raise_not_text("strftime", 1, a[1]);
    return Value::text(d.kind() == Kind::Date ? d.as_date().strftime(a[1].as_text())
                                              : d.as_date_time().strftime(a[1].as_text()));
}

}  // namespace

// ---- registration -------------------------------------------------------------------------

void register_date(FunctionTable& t) {
    auto row = [&](const char* name, std::vector<Param> params, Body body, bool vectorized,
                   const char* doc) {
        t.add(module_row(name, std::move(params), body, vectorized, doc, nullptr));
    };
    // Each element's date, field or text comes from that element alone (the date cast's
    // warnings included): repeated values are worked once.
    auto per_date = [&](const char* name, std::vector<Param> params, Body body) {
        t.add(repeating(module_row(name, std::move(params), body, true, "", nullptr)));
    };
    const Value null;
    const Value no = Value::boolean(false);
    // The host's default date format as it stands when the table is built.
    const Value default_format = host_date_format();

    t.add(repeating(module_row("func_cast_date",
                               {P("value"), P("default", null), P("only_date", no)}, cast_date_row,
                               true, "Casts the given value to a date or a date-time.", nullptr)));
    row("func_now", {P("tzinfo", null)}, now_row, false,
        "Returns the current date and time, in UTC or in the given time zone.");
    row("func_today", {}, today_row, false, "Returns the current local date.");
    row("func_time", {P("tzinfo", null)}, time_row, false,
        "Returns the current time of day, in UTC or in the given time zone.");

    const std::vector<Param> one = {P("string_date")};
    per_date("func_get_year", one, day_field<year_of>);
    per_date("func_get_quarter", one, day_field<quarter_of>);
    per_date("func_get_month", one, day_field<month_of>);
    per_date("func_get_month_name", one, day_field<month_name_of>);
    per_date("func_get_week_of_year", one, day_field<week_of_year_of>);
    per_date("func_get_week_of_month", one, day_field<week_of_month_of>);
    per_date("func_get_day", one, day_field<day_of>);
    per_date("func_get_day_name", one, day_field<day_name_of>);
    per_date("func_get_day_of_week", one, day_field<weekday_of>);
    per_date("func_get_day_of_year", one, day_field<day_of_year_of>);
    per_date("func_get_hour", one, time_field<&DateTime::hour>);
    per_date("func_get_minute", one, time_field<&DateTime::minute>);
    per_date("func_get_second", one, time_field<&DateTime::second>);

    per_date("func_from_iso_format", {P("input_date"), P("with_time", no)}, from_iso_format_row);
    Function to_iso_format =
        module_row("func_to_iso_format", {P("input_date")}, to_iso_format_row, true, "", nullptr);
    to_iso_format.array_body = to_iso_format_array;
    t.add(repeating(std::move(to_iso_format)));
    per_date("func_from_timestamp", {P("input_date"), P("with_time", no)}, from_timestamp_row);
    per_date("func_to_timestamp", {P("input_date")}, to_timestamp_row);
    per_date("func_from_ordinal_days", {P("input_date")}, from_ordinal_days_row);
    per_date("func_to_ordinal_days", {P("input_date")}, to_ordinal_days_row);
    Function from_date_format = module_row("func_from_date_format",
                                           {P("input_date"), P("input_format"), P("with_time", no)},
                                           from_date_format_row, true, "", nullptr);
    from_date_format.array_body = from_date_format_array;
    // Its array body already parses each distinct text once: alone, it keeps to that.
    t.add(repeating(std::move(from_date_format), Repeats::InChain));
    per_date("func_to_date_format", {P("input_date"), P("output_format", default_format)},
             to_date_format_row);

    register_date_periods(t);
    register_business_days(t);
}

}  // namespace expression::functions
