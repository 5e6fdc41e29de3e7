// The string module, conversion half: text casting (cast_string), the case changes (lower,
// upper, capitalize, title, swapcase), the character-class tests (is_alpha ... is_space),
// text length (str_len), dropping non-text (drop_nas), joining (join) and the deprecated
// to_lower and to_upper.
//
// Each element-wise function is one call of the text-operation frame (`string_vectorize`:
// every element written as text, dates in their default forms, nulls given back) with a
// per-text rule of Python's `str` (host/unicode) mapped by the element-wise driver
// (string_frame.hpp); `str_len` reads a host's object column of str where it lies. `join`
// converts through `cast_string`; `drop_nas` and the deprecated conversions do without the
// frame. Padding, stripping and tabs are string_format.cpp; search, patterns and splitting
// string_search.cpp. Registration table at the bottom.
#include "functions/string.hpp"

#include <string>
#include <vector>

#include "expression/errors.hpp"
#include "functions/string_frame.hpp"
#include "host/unicode.hpp"
#include "host/utf8_points.hpp"
#include "value/checked.hpp"
#include "value/text_form.hpp"

namespace expression::functions {

namespace {

const log::Logger& string_logger() {
    static const log::Logger logger("orvanta.sdk.engines.expression.functions.string");
    return logger;
}

// ---- casting ----------------------------------------------------------------------------

Value cast_string_row(const Args& a) { return cast_string_elements(a[0], a[1]); }

// ---- case changes ---------------------------------------------------------------------------

template <unicode::CaseChange change>
Value case_row(const Args& a) {
    return string_vectorize(
        [](const Value& texts) {
            // Each changed text is stored before the next is changed in the same room.
            unicode::CaseRoom room;
            return map_texts_keeping_width(texts, [&room](std::string_view s) {
                return unicode::change_case(s, change, room);
            });
        },
        Value(), a[0]);
}

// ---- character classes and length -----------------------------------------------------------

template <unicode::TextClass test>
Value class_row(const Args& a) {
    return string_vectorize(
        [](const Value& texts) {
            return map_texts(texts,
                             [](std::string_view s) { return unicode::is_text_class(s, test); });
        },
        Value(), a[0]);
}

Value str_len_row(const Args& a) {
    return vectorize_text_rule([](std::string_view s) { return std::int64_t(utf8_length(s)); },
                               a[0]);
}

// ---- dropping non-text and joining ----------------------------------------------------------

// Python's iteration of `arr`: an array along its first axis, the items of a list or tuple,
// the code points of a text, the keys of a mapping.
template <class F>
void for_each_item(const Value& arr, F&& f) {
    switch (arr.kind()) {
        case Kind::Array: {
            const Array& a = arr.as_array();
            if (a.ndim() == 0) throw TypeError("iteration over a 0-d array");
            for (std::int64_t i = 0; i < a.length(); ++i) f(a.item(i));
            return;
        }
        case Kind::List:
        case Kind::Tuple:
            for (const Value& v : arr.as_list()) f(v);
            return;
        case Kind::Text: {
            const std::string& s = arr.as_text();
            for (std::size_t i = 0; i < s.size();) {
                std::size_t start = i;
                utf8::next(s, i);
                f(Value::text(s.substr(start, i - start)));
            }
            return;
        }
        case Kind::Mapping:
            for (const auto& item : arr.as_mapping()) f(item.first);
            return;
        default:
            throw TypeError("'" + short_type_name(arr) + "' object is not iterable");
    }
}

Value drop_nas_row(const Args& a) {
    std::vector<std::string> kept;
    for_each_item(a[0], [&](const Value& v) {
        if (v.is_text()) kept.push_back(v.as_text());
    });
    if (kept.empty()) return Value::array(Array());
    return Value::array(Array::from_vector(std::move(kept)));
}

Value join_row(const Args& a) { return join_texts(a[0], a[1]); }

// ---- deprecated conversions -----------------------------------------------------------------

template <unicode::CaseChange change>
Value plain_case_row(const Args& a) {
    return Value::text(unicode::change_case(py_str(a[0]), change));
}

}  // namespace

Value join_texts(const Value& values, const Value& delimiter_value) {
    const Value items = cast_string_elements(values, Value::text(""));
    const Value delimiter = cast_string_elements(delimiter_value, Value::text(""));
    if (delimiter.is_array())
        throw AttributeError("'numpy.ndarray' object has no attribute 'join'");
    const std::string& sep = delimiter.as_text();

    // The texts read where they lie: an array's in its storage, a list's in `held`.
    std::vector<std::string_view> parts;
    std::vector<std::string> held;
    Array column;
    if (items.is_array()) {
        const Array& arr = items.as_array();
        if (arr.ndim() != 1) {
            if (arr.length() == 0) return Value::text("");
            throw TypeError("sequence item 0: expected str instance, numpy.ndarray found");
        }
        column = arr.contiguous();
        const TextView* p = column.data<TextView>();
        parts.assign(p, p + column.size());
    } else {
        for_each_item(items, [&](const Value& v) { held.push_back(v.as_text()); });
        parts.assign(held.begin(), held.end());
    }
    // The joined length, checked against the size limit before the text is built.
    std::uint64_t total = 0, bytes = 0;
    for (const std::string_view s : parts) {
        total = size_add(total, utf8_length(s));
        bytes += s.size();
    }
    if (parts.size() > 1) {
        total = size_add(total, size_mul(parts.size() - 1, utf8_length(sep)));
        bytes = size_add(bytes, size_mul(parts.size() - 1, sep.size()));
    }
    check_size(total, "a joined text");
    std::string out;
    out.reserve(bytes);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += sep;
        out += parts[i];
    }
    return Value::text(std::move(out));
}

Value cast_string_elements(const Value& value, const Value& default_value) {
    // The frame's text array is already new, so the copy NumPy's array() makes is that array.
    return string_vectorize([](const Value& texts) { return texts; }, default_value, value);
}

// ---- registration -------------------------------------------------------------------------

void register_string(FunctionTable& t) {
    const log::Logger* log = &string_logger();
    auto row = [&](const char* name, std::vector<Param> params, Body body, const char* doc,
                   const char* notice = "") {
        t.add(module_row(name, std::move(params), body, false, doc, log, notice));
    };
    // Each element's text comes from that element alone: repeated values are worked once. The
    // cast, the class tests and the length only scan the text (Repeats::InChain).
    auto per_text = [&](const char* name, std::vector<Param> params, Body body, const char* doc,
                        Repeats repeats = Repeats::Once) {
        t.add(repeating(module_row(name, std::move(params), body, false, doc, log), repeats));
    };
    using CC = unicode::CaseChange;
    using TC = unicode::TextClass;

    per_text(
        "func_cast_string", {P("value"), P("default", Value())}, cast_string_row,
        "Casts the given value, or each element of an array, to text; nulls give the default.\n\n"
        "Example: cast_string(123) gives '123'.",
        Repeats::InChain);
    row("func_drop_nas", {P("arr")}, drop_nas_row,
        "Keeps only the text elements of the given array.\n\n"
        "Example: drop_nas([1, 'abc', None]) gives ['abc'].");
    row("func_join", {P("arr"), P("delimiter", Value::text(" "))}, join_row,
        "Joins the texts of the array's elements with the delimiter between them.\n\n"
        "Example: join(['hello', 'world'], '-') gives 'hello-world'.");

    per_text("func_capitalize", {P("value")}, case_row<CC::Capitalize>,
             "Puts the first character in upper case and the rest in lower case.\n\n"
             "Example: capitalize('hELLO') gives 'Hello'.");
    per_text("func_lower", {P("source_string")}, case_row<CC::Lower>,
             "Converts the text to lower case.\n\nExample: lower('HeLLo') gives 'hello'.");
    per_text("func_upper", {P("source_string")}, case_row<CC::Upper>,
             "Converts the text to upper case.\n\nExample: upper('hello') gives 'HELLO'.");
    per_text(
        "func_swapcase", {P("source_string")}, case_row<CC::Swapcase>,
        "Swaps upper-case and lower-case characters.\n\nExample: swapcase('TesTe') gives 'tEStE'.");
    per_text("func_title", {P("source_string")}, case_row<CC::Title>,
             "Puts the first character of every word in upper case and the rest in lower case.\n\n"
             "Example: title('hello world') gives 'Hello World'.");

    per_text("func_is_alpha", {P("source_string")}, class_row<TC::Alpha>,
             "Tests whether the text is not empty and holds letters only.\n\n"
             "Example: is_alpha('hello') gives True.",
             Repeats::InChain);
    per_text("func_is_alnum", {P("source_string")}, class_row<TC::Alnum>,
             "Tests whether the text is not empty and holds letters and numerals only.\n\n"
             "Example: is_alnum('abc123') gives True.",
             Repeats::InChain);
    per_text("func_is_decimal", {P("source_string")}, class_row<TC::Decimal>,
             "Tests whether the text is not empty and holds decimal digits only.\n\n"
             "Example: is_decimal('12345') gives True.",
             Repeats::InChain);
    per_text("func_is_digit", {P("source_string")}, class_row<TC::Digit>,
             "Tests whether the text is not empty and holds digits only.\n\n"
             "Example: is_digit('12345') gives True.",
             Repeats::InChain);
    per_text("func_is_lower", {P("source_string")}, class_row<TC::Lower>,
             "Tests whether the text holds a lower-case letter and no upper-case one.\n\n"
             "Example: is_lower('hello') gives True.",
             Repeats::InChain);
    per_text("func_is_numeric", {P("source_string")}, class_row<TC::Numeric>,
             "Tests whether the text is not empty and holds numeric characters only.\n\n"
             "Example: is_numeric('12345') gives True.",
             Repeats::InChain);
    per_text("func_is_space", {P("source_string")}, class_row<TC::Space>,
             "Tests whether the text is not empty and holds white space only.\n\n"
             "Example: is_space('  ') gives True.",
             Repeats::InChain);
    per_text(
        "func_is_title", {P("source_string")}, class_row<TC::Title>,
        "Tests whether every word of the text starts in upper case and goes on in lower case.\n\n"
        "Example: is_title('Hello World') gives True.",
        Repeats::InChain);
    per_text("func_is_upper", {P("source_string")}, class_row<TC::Upper>,
             "Tests whether the text holds an upper-case letter and no lower-case one.\n\n"
             "Example: is_upper('HELLO') gives True.",
             Repeats::InChain);
    per_text("func_str_len", {P("source_string")}, str_len_row,
             "Counts the characters of the text.\n\nExample: str_len('hello') gives 5.",
             Repeats::InChain);

    row("func_to_lower", {P("value")}, plain_case_row<CC::Lower>, "",
        "Expression Engine 'to_lower' is deprecated use 'lower' instead.");
    row("func_to_upper", {P("value")}, plain_case_row<CC::Upper>, "",
        "Expression Engine 'to_upper' is deprecated use 'upper' instead.");

    register_string_format(t);
    register_string_search(t);
}

}  // namespace expression::functions
