// The miscellaneous module: display formats (`to_format`), `drop_none`, `conditional`, the
// identities `global` and `first_day`, the registration-number (CNPJ) and ISIN functions over
// the host helpers, and the value pickers. The element-wise ones stand on the shared
// `vectorize` walk; the pickers on the host's `np_unique`, `cast_float` and the string module's
// text cast. The deprecated filters live in miscellaneous_filters.cpp.
#include "functions/miscellaneous.hpp"

#include <span>

#include "expression/errors.hpp"
#include "functions/math.hpp"
#include "functions/string.hpp"
#include "host/algorithms.hpp"
#include "host/cnpj.hpp"
#include "host/formater.hpp"
#include "host/isin.hpp"
#include "value/checked.hpp"
#include "value/text_form.hpp"

namespace expression::functions {

const log::Logger& miscellaneous_logger() {
    static const log::Logger logger("orvanta.sdk.engines.expression.functions.miscellaneous");
    return logger;
}

namespace {

// ---- display format, drop_none, conditional, identities -----------------------------------

Value to_format(const Args& a) {
    if (a[0].is_null()) return Value();
    return Value::text(formater::format_property(a[0], a[1]));
}

// The elements that are not null, in row order, in a new 1-D array of the same element type
// (only object arrays can hold null).
Value drop_none(const Args& a) {
    if (!a[0].is_array()) throw TypeError("drop_none takes an array, not " + message_type(a[0]));
    const Array& arr = a[0].as_array();
    const std::int64_t n = arr.size();
    if (arr.dtype() != DType::Object) {
        Array out = arr.copy();
        return Value::array(out.reshaped(Shape{n}));
    }
    ValueList kept;
    for (std::int64_t i = 0; i < n; ++i) {
        Value v = arr.get_flat(i);
        if (!v.is_null()) kept.push_back(std::move(v));
    }
    return Value::array(Array::from_values(kept, DType::Object));
}

// condition, value, condition, value, ..., default: the value of the first true condition.
Value conditional(const Args& a) {
    const ValueList& args = a[0].as_list();
    if (args.empty()) throw IndexError("pop from empty list");
    const std::size_t pairs = (args.size() - 1) / 2;
    for (std::size_t k = 0; k < pairs; ++k)
        if (truth(args[2 * k])) return args[2 * k + 1];
    return args.back();
}

Value identity(const Args& a) { return a[0]; }

// ---- registration numbers and ISIN ------------------------------------------------------

Value is_valid_cnpj(const Args& a) { return Value::boolean(cnpj::is_valid(a[0], truth(a[1]))); }
Value sanitize_cnpj(const Args& a) { return cnpj::sanitize(a[0], truth(a[1])); }
Value normalize_cnpj(const Args& a) {
    return cnpj::normalize(a[0], truth(a[1]), cnpj::errors_option(a[2]));
}
Value format_cnpj(const Args& a) { return cnpj::format(a[0], cnpj::errors_option(a[1])); }
Value generate_cnpj(const Args& a) { return Value::text(cnpj::generate_random(truth(a[0]))); }
Value is_valid_isin(const Args& a) {
    return Value::boolean(isin::is_valid_isin(a[0], truth(a[1])));
}

// ---- value pickers ----------------------------------------------------------------------

// What the pickers hand to `np_unique`: an array as it is, anything else as np.array(value).
Array picker_array(const Value& v) {
    if (v.is_array()) return v.as_array();
    if (v.is_sequence()) return cast_np_array(v.as_list_value()).as_array();
    return cast_np_array(Value::list({v})).as_array();
}

std::size_t distinct_count(const Array& a) { return algorithms::distinct(a).first.size(); }

Value single_value_of(const Value& arr, const Value& default_value) {
    const Array a = picker_array(arr);
    if (a.ndim() == 0 || distinct_count(a) != 1) return default_value;
    return a.item(0);
}

Value port_attribute(const Args& a) {
    const Array unique = algorithms::np_unique(picker_array(a[0]));
    if (unique.size() == 0) return a[1];
    if (unique.size() > 1)
        throw ValueError("Multiple values in a port attribute: " + array_str(unique) + ".");
    return unique.get_flat(0);
}

Value single_value(const Args& a) { return single_value_of(a[0], a[1]); }

Value single_number(const Args& a) {
    return single_value_of(cast_float(a[0]), Value::floating(0.0));
}

Value single_text(const Args& a) {
    return single_value_of(cast_string_elements(a[0]), Value::text("-"));
}

}  // namespace

ValueList python_items(const Value& v) {
    switch (v.kind()) {
        case Kind::Array: {
            const Array& a = v.as_array();
            if (a.ndim() == 0) throw TypeError("iteration over a 0-d array");
            ValueList items;
            items.reserve(std::size_t(a.length()));
            for (std::int64_t i = 0, n = a.length(); i < n; ++i) items.push_back(a.item(i));
            return items;
        }
        case Kind::Text: {
            ValueList chars;
            const std::string& s = v.as_text();
            for (std::size_t i = 0; i < s.size();) {
                std::size_t j = i + 1;
                while (j < s.size() && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) ++j;
                chars.push_back(Value::text(s.substr(i, j - i)));
                i = j;
            }
            return chars;
        }
        case Kind::List:
        case Kind::Tuple:
            return v.as_list();
        case Kind::Mapping: {
            ValueList keys;
            for (const auto& item : v.as_mapping()) keys.push_back(item.first);
            return keys;
        }
        default:
            throw TypeError("'" + short_type_name(v) + "' object is not iterable");
    }
}

namespace {

// The items of the picker's argument as Python iterates it, in a 1-D array: an array along
// its first axis (rows are arrays, which no key can be), anything else as `python_items`
// gives it, each item held as it is.
Array item_array(const Value& v) {
    if (!v.is_array()) return Array::from_values(python_items(v), DType::Object);
    const Array& a = v.as_array();
    if (a.ndim() == 0) throw TypeError("iteration over a 0-d array");
    if (a.ndim() == 1) return a;
    if (a.length() > 0) raise_unhashable(a.item(0));
    return Array(DType::Object, Shape{0});
}

// The distinct non-null entries' texts, in order of first appearance, joined by the
// delimiter's text and a blank; "-" when none is left. The entries are told apart by the
// de-duplication `unique` makes, each NaN a key of its own (as in a Python dict); those left
// are made an array again by the array library's rules (numbers beside texts become texts)
// and joined by `join`.
Value multiple_text(const Args& a) {
    Array distinct = algorithms::np_unique(item_array(a[0]), algorithms::Nans::EachOwn);
    if (distinct.dtype() == DType::Object) {
        ValueList present;
        present.reserve(std::size_t(distinct.size()));
        for (const Value& v : std::span(distinct.data<Value>(), std::size_t(distinct.size())))
            if (!v.is_null()) present.push_back(v);
        if (present.empty()) return Value::text("-");
        distinct = Array::from_values(present);
    }
    if (distinct.size() == 0) return Value::text("-");
    // A null delimiter means the default one.
    const std::string separator = (a[1].is_null()   ? std::string(",")
                                   : a[1].is_text() ? a[1].as_text()
                                                    : py_str(a[1])) +
                                  " ";
    return join_texts(Value::array(std::move(distinct)), Value::text(separator));
}

}  // namespace

// ---- registration -------------------------------------------------------------------------

void register_miscellaneous(FunctionTable& t) {
    const Value null;
    auto row = [&](const char* name, std::vector<Param> params, Body body, bool vectorized,
                   const char* doc) {
        t.add(module_row(name, std::move(params), body, vectorized, doc, &miscellaneous_logger()));
    };
    // The display formats and the identifier rules answer each element from it alone:
    // repeated values are worked once.
    auto per_element = [&](const char* name, std::vector<Param> params, Body body) {
        t.add(repeating(
            module_row(name, std::move(params), body, true, "", &miscellaneous_logger())));
    };
    const Value raise = Value::text("raise");

    per_element("func_to_format", {P("value"), P("format")}, to_format);
    row("func_drop_none", {P("arr")}, drop_none, false, "Removes the None values of an array.");
    row("func_conditional", {VarArgs("args")}, conditional, false,
        "Returns the value of the first true condition, else the last argument.");
    row("func_port_attribute", {P("arr"), P("default", Value::floating(0.0))}, port_attribute,
        false, "The single value of an array; the default when it is empty.");
    row("func_single_value", {P("arr"), P("default", null)}, single_value, false,
        "The first value of an array holding one distinct value, else the default.");
    row("func_single_number", {P("arr")}, single_number, false,
        "The single number of an array, else 0.0.");
    row("func_single_text", {P("arr")}, single_text, false,
        "The single text of an array, else '-'.");
    row("func_multiple_text", {P("arr"), P("delimiter", Value::text(","))}, multiple_text, false,
        "The distinct values of an array as text, joined by the delimiter.");
    row("func_global", {P("value")}, identity, false, "Returns the value unchanged.");
    row("func_first_day", {P("value")}, identity, false, "Returns the value unchanged.");
    per_element("func_is_valid_cnpj", {P("value"), P("check_dv", Value::boolean(false))},
                is_valid_cnpj);
    per_element("func_sanitize_cnpj", {P("value"), P("zfill", Value::boolean(true))},
                sanitize_cnpj);
    per_element("func_normalize_cnpj",
                {P("value"), P("zfill", Value::boolean(false)), P("errors", raise)},
                normalize_cnpj);
    per_element("func_format_cnpj", {P("value"), P("errors", raise)}, format_cnpj);
    row("func_generate_cnpj", {P("valid_dv", Value::boolean(false))}, generate_cnpj, false,
        "Generates a random CNPJ.");
    per_element("func_is_valid_isin", {P("value"), P("check_digit", Value::boolean(true))},
                is_valid_isin);

    register_miscellaneous_filters(t);
}

}  // namespace expression::functions
