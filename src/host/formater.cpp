// Display formats: parse the code, scale the number, round it with the shortest-exact fixed
// conversion and group the thousands.
#include "host/formater.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <vector>

#include "expression/errors.hpp"
#include "value/checked.hpp"
#include "value/convert.hpp"
#include "value/text_form.hpp"

namespace expression::formater {

namespace {

enum class Style { Grouped, Spaced, Percent, Large };

// The defaults describe a code with no "$" and no style letter; the precision has no default in
// practice, since a code without digits is refused.
struct Code {
    bool currency = false;
    Style style = Style::Grouped;
    std::uint64_t precision = 0;
};

[[noreturn]] void raise_unknown(const Value& code) {
    throw ValueError("Unknown display format: " + message_repr(code));
}

// Consumes the code from the front, so the order is fixed: "$LN2" sets the currency, then Large,
// and leaves "2" as the precision. Anything left over that is not a digit raises.
Code parse_code(const Value& code) {
    if (!code.is_text()) raise_unknown(code);
    std::string_view s = code.as_text();
    Code c;
    if (!s.empty() && s.front() == '$') {
        c.currency = true;
        s.remove_prefix(1);
    }
    if (s.starts_with("LN")) {
        c.style = Style::Large;
        s.remove_prefix(2);
    } else if (!s.empty() && (s.front() == 'N' || s.front() == 'S' || s.front() == '%')) {
        c.style = s.front() == 'N'   ? Style::Grouped
                  : s.front() == 'S' ? Style::Spaced
                                     : Style::Percent;
        s.remove_prefix(1);
    }
    // No style letter: the grouped style ("$2" is "$N2").
    if (s.empty()) raise_unknown(code);
    for (char ch : s) {
        if (ch < '0' || ch > '9') raise_unknown(code);
        // Decimal digits accumulate from the left: "12" gives 1, then 1 * 10 + 2 = 12.
        c.precision = size_add(size_mul(c.precision, 10), std::uint64_t(ch - '0'));
    }
    return c;
}

// The fixed-point text of a finite non-negative number, correctly rounded.
std::string fixed(double x, std::uint64_t precision) {
    // A double has at most 309 integer digits.
    check_size(size_add(precision, 320), "display precision");
    // Keeps the precision within an int, which the cast for to_chars needs.
    if (precision > 1'000'000'000) check_size(UINT64_MAX, "display precision");
    // At most 309 integer digits, a point and the decimals fit in this size, so the result's error
    // code is not examined.
    std::vector<char> buffer(std::size_t(precision) + 330);
    auto r = std::to_chars(buffer.data(), buffer.data() + buffer.size(), x,
                           std::chars_format::fixed, int(precision));
    return std::string(buffer.data(), r.ptr);
}

// Puts `separator` between every three digits of the integer part.
std::string grouped(const std::string& digits, const char* separator) {
    // With precision 0 there is no point, and the whole text is the integer part.
    const std::size_t point = std::min(digits.find('.'), digits.size());
    std::string out;
    for (std::size_t i = 0; i < point; ++i) {
        // For "1234567.5" the point is at 7, so separators go before indexes 1 and 4:
        // "1,234,567.5". The test on i keeps "123" from starting with one.
        if (i > 0 && (point - i) % 3 == 0) out += separator;
        out += digits[i];
    }
    out.append(digits, point, std::string::npos);
    return out;
}

}  // namespace

std::string format_property(const Value& value, const Value& code) {
    const Code c = parse_code(code);
    // The code is parsed first, so a bad one raises even when the value is NaN or unreadable.
    double x = py_float(value);
    if (std::isnan(x)) return "nan";
    if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
    const char* suffix = "";
    if (c.style == Style::Percent) {
        x *= 100;
        suffix = "%";
    } else if (c.style == Style::Large) {
        static constexpr struct {
            double scale;
            const char* suffix;
        } magnitudes[] = {{1e12, "T"}, {1e9, "B"}, {1e6, "M"}, {1e3, "K"}};
        // Largest scale first, so the first match wins: 1500000 becomes 1.5 with "M". The choice
        // precedes rounding, so 999999 under "LN0" gives "1,000K".
        for (const auto& m : magnitudes) {
            if (std::fabs(x) >= m.scale) {
                x /= m.scale;
                suffix = m.suffix;
                break;
            }
        }
    }
    if (std::isinf(x)) return x > 0 ? "inf" : "-inf";  // a percentage beyond the doubles
    // Read before rounding, so -0.001 under "N2" gives "-0.00".
    const bool negative = std::signbit(x);
    std::string digits =
        grouped(fixed(std::fabs(x), c.precision), c.style == Style::Spaced ? " " : ",");
    return std::string(negative ? "-" : "") + (c.currency ? "$" : "") + digits + suffix;
}

}  // namespace expression::formater
