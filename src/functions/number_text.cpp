// Number texts: the two reading rules, over one locale-independent decimal conversion.
#include "functions/number_text.hpp"

#include <locale.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "host/unicode.hpp"
#include "host/utf8_points.hpp"
#include "value/checked.hpp"

namespace expression::functions {

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

bool iequals(std::string_view a, std::string_view lower) {
    if (a.size() != lower.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i] >= 'A' && a[i] <= 'Z' ? char(a[i] + 32) : a[i];
        if (c != lower[i]) return false;
    }
    return true;
}

// strtod in the "C" locale; the text is already known to be a decimal float.
double decimal_to_double(const std::string& text) {
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t(0));
    return strtod_l(text.c_str(), nullptr, c_locale);
}

// A sign already removed: "inf", "infinity" or "nan" in any case.
std::optional<double> special(std::string_view body, bool negative) {
    if (iequals(body, "inf") || iequals(body, "infinity"))
        return negative ? -std::numeric_limits<double>::infinity()
                        : std::numeric_limits<double>::infinity();
    if (iequals(body, "nan")) return std::nan("");
    return std::nullopt;
}

// Reads the digits of `body` from `i` into `out`, counting them in `count`; `underscores`
// allows single underscores between two digits, as Python's int() and float() do.
void scan_digits(std::string_view body, std::size_t& i, std::string& out, std::size_t& count,
                 bool underscores) {
    while (i < body.size()) {
        if (is_digit(body[i])) {
            out += body[i++];
            ++count;
        } else if (underscores && body[i] == '_' && count > 0 && i + 1 < body.size() &&
                   is_digit(body[i + 1]) && is_digit(body[i - 1])) {
            ++i;
        } else {
            break;
        }
    }
}

// Digits, optional point and digits, optional exponent. Returns the text without
// underscores, or nothing.
std::optional<std::string> decimal_text(std::string_view body, bool underscores) {
    std::string out;
    std::size_t i = 0, mantissa_digits = 0;
    scan_digits(body, i, out, mantissa_digits, underscores);
    if (i < body.size() && body[i] == '.') {
        out += body[i++];
        std::size_t fraction = 0;
        scan_digits(body, i, out, fraction, underscores);
        mantissa_digits += fraction;
    }
    if (mantissa_digits == 0) return std::nullopt;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        out += body[i++];
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) out += body[i++];
        std::size_t exponent = 0;
        scan_digits(body, i, out, exponent, underscores);
        if (exponent == 0) return std::nullopt;
    }
    if (i != body.size()) return std::nullopt;
    return out;
}

// Python's float() first makes a text ASCII: white space becomes a space, a decimal digit its
// ASCII digit, and any other code point from U+007F on ends the text as a '?', which no number
// holds.
std::string python_ascii(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const char32_t c = utf8::next(text, i);
        if (c < 0x7F) {
            out += char(c);
        } else if (unicode::is_python_space(c)) {
            out += ' ';
        } else if (const int d = unicode::decimal_value(c); d >= 0) {
            out += char('0' + d);
        } else {
            out += '?';
            break;
        }
    }
    return out;
}

}  // namespace

std::optional<Value> read_numeric_text(std::string_view text) {
    std::string_view s = trim(text);
    if (s.empty()) return std::nullopt;
    bool negative = s.front() == '-';
    std::string_view body = s.front() == '+' || s.front() == '-' ? s.substr(1) : s;
    if (auto d = special(body, negative)) return Value::floating(*d, true);

    bool all_digits = !body.empty();
    for (char c : body) all_digits = all_digits && is_digit(c);
    if (all_digits) {
        std::int64_t r = 0;
        bool fits = true;
        for (char c : body) {
            fits = fits && !__builtin_mul_overflow(r, 10, &r) &&
                   !(negative ? __builtin_sub_overflow(r, c - '0', &r)
                              : __builtin_add_overflow(r, c - '0', &r));
        }
        if (fits) return Value::integer(r, true);
    }
    auto decimal = decimal_text(body, false);
    if (!decimal) return std::nullopt;
    double d = decimal_to_double(*decimal);
    return Value::floating(negative ? -d : d, true);
}

namespace {

// What Python's int() and float() read of a text: its ASCII form (python_ascii), without the
// blanks around it, as a sign and the rest.
struct PythonNumberText {
    std::string ascii;  // holds the converted text when the source was not ASCII
    bool negative = false;
    std::string_view body;
    bool empty = true;

    explicit PythonNumberText(std::string_view text) {
        if (!utf8::is_ascii(text)) {
            ascii = python_ascii(text);
            text = ascii;
        }
        std::string_view s = trim(text);
        if (s.empty()) return;
        empty = false;
        negative = s.front() == '-';
        body = s.front() == '+' || s.front() == '-' ? s.substr(1) : s;
    }
};

}  // namespace

std::optional<double> read_float_text(std::string_view text) {
    const PythonNumberText n(text);
    if (n.empty) return std::nullopt;
    if (auto d = special(n.body, n.negative)) return d;
    auto decimal = decimal_text(n.body, true);
    if (!decimal) return std::nullopt;
    double d = decimal_to_double(*decimal);
    return n.negative ? -d : d;
}

std::optional<std::int64_t> read_int_text(std::string_view text) {
    const PythonNumberText n(text);
    if (n.empty) return std::nullopt;
    std::string digits;
    std::size_t i = 0, count = 0;
    scan_digits(n.body, i, digits, count, true);
    if (count == 0 || i != n.body.size()) return std::nullopt;
    std::int64_t r = 0;
    for (char c : digits) {
        r = checked_mul(r, 10);
        r = n.negative ? checked_sub(r, c - '0') : checked_add(r, c - '0');
    }
    return r;
}

}  // namespace expression::functions
