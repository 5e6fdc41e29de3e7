// ISIN validation: the ISO 6166 layout and its Luhn check digit over the letters spelled as
// two-digit numbers (A = 10 ... Z = 35).
#include "host/isin.hpp"

#include <string>

namespace expression::isin {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_capital(char c) { return c >= 'A' && c <= 'Z'; }

// The check digit of the first 11 characters.
int luhn_digit(std::string_view body) {
    std::string digits;
    for (char c : body) {
        if (is_digit(c)) {
            digits += c;
        } else {
            digits += std::to_string(c - 'A' + 10);
        }
    }
    // Doubling starts at the rightmost digit, the check digit being appended after it.
    int sum = 0;
    bool twice = true;
    for (auto it = digits.rbegin(); it != digits.rend(); ++it, twice = !twice) {
        int d = *it - '0';
        if (twice) d = d * 2 > 9 ? d * 2 - 9 : d * 2;
        sum += d;
    }
    return (10 - sum % 10) % 10;
}

}  // namespace

bool is_valid_isin(const Value& value, bool check_digit) {
    if (!value.is_text()) return false;
    const std::string_view s = value.as_text();
    if (s.size() != 12 || !is_capital(s[0]) || !is_capital(s[1]) || !is_digit(s[11])) return false;
    for (std::size_t i = 2; i < 11; ++i)
        if (!is_digit(s[i]) && !is_capital(s[i])) return false;
    return !check_digit || luhn_digit(s.substr(0, 11)) == s[11] - '0';
}

}  // namespace expression::isin
