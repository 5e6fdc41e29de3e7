// Registration numbers: reading a value's text, cleaning it, checking its layout and check
// digits, formatting, and drawing random ones from the operating system.
#include "host/cnpj.hpp"

#include <sys/random.h>
#include <unicode/utf8.h>

#include <cerrno>
#include <cstdint>

#include "expression/errors.hpp"
#include "host/unicode.hpp"
#include "value/text_form.hpp"

namespace expression::cnpj {

namespace {

// Cleans, checks, formats and draws 14-character registration numbers. A value's text passes
// through cleaned, then optional zero filling, then plain_layout, and format only cuts up what
// normalize lets through. Layout and check digits are separate tests: normalize and format accept
// wrong check digits, which is_valid compares when check_dv is set. Drawing uses the same
// check_digits, so a number drawn with valid_dv passes that comparison.
constexpr std::size_t kLength = 14;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_capital(char c) { return c >= 'A' && c <= 'Z'; }

// The layout of the plain form, check digits not verified.
bool plain_layout(std::string_view s) {
    if (s.size() != kLength) return false;
    for (std::size_t i = 0; i < 12; ++i)
        if (!is_digit(s[i]) && !is_capital(s[i])) return false;
    return is_digit(s[12]) && is_digit(s[13]);
}

// The value's text with separators and white space removed and ASCII letters in capitals.
std::string cleaned(const Value& value) {
    const std::string text = value.is_text() ? value.as_text() : py_str(value);
    std::string out;
    out.reserve(text.size());
    // ICU's decoder counts in 32 bits.
    if (text.size() > std::size_t(INT32_MAX)) throw MemoryError("text too long for a CNPJ");
    const auto length = std::int32_t(text.size());
    for (std::int32_t i = 0; i < length;) {
        const std::int32_t start = i;
        UChar32 cp;
        U8_NEXT(text.data(), i, length, cp);
        // Ill-formed UTF-8 gives a negative cp, which must not reach is_python_space as a huge
        // char32_t; its bytes are copied unchanged below, so plain_layout later refuses the text.
        if (cp == '.' || cp == '/' || cp == '-' ||
            (cp >= 0 && unicode::is_python_space(char32_t(cp))))
            continue;
        if (cp >= 'a' && cp <= 'z') {
            out += char(cp - 'a' + 'A');
        } else {
            out.append(text, std::size_t(start), std::size_t(i - start));
        }
    }
    return out;
}

// Restores leading zeros that an integer cannot carry: 191 becomes "00000000000191". Longer text
// is left as it is, for plain_layout to refuse.
std::string zero_filled(std::string s) {
    if (s.size() < kLength) s.insert(0, kLength - s.size(), '0');
    return s;
}

// The modulus-11 digit of the weighted characters (each counting its code minus 48).
char check_digit(std::string_view chars) {
    static constexpr int weights[13] = {6, 5, 4, 3, 2, 9, 8, 7, 6, 5, 4, 3, 2};
    // The weights are aligned to the right, so 12 characters start at 5 and 13 start at 6; more
    // than 13 would point before the table.
    const int* w = weights + (13 - chars.size());
    int sum = 0;
    for (std::size_t i = 0; i < chars.size(); ++i) sum += (chars[i] - '0') * w[i];
    // For "987654320001" the first sum is 222, remainder 2, digit 9; with that 9 appended the sum
    // is 245, remainder 3, digit 8. Remainders 0 and 1 give 0, since 11 - r would not be one
    // digit.
    const int r = sum % 11;
    return char('0' + (r < 2 ? 0 : 11 - r));
}

// Uniform draws below `n` from the operating system's random source, without modulo bias.
class OsRandom {
public:
    int below(int n) {
        // Bytes from limit up are drawn again, as they would favour small results: for n = 36 the
        // limit is 252. n must lie in 1..256.
        const int limit = 256 - 256 % n;
        for (;;) {
            const int b = next_byte();
            if (b < limit) return b % n;
        }
    }

private:
    int next_byte() {
        if (pos_ == filled_) {
            ssize_t got;
            do {
                got = getrandom(buffer_, sizeof buffer_, 0);
            } while (got < 0 && errno == EINTR);
            if (got <= 0) throw RuntimeError("no random source available");
            filled_ = std::size_t(got);
            pos_ = 0;
        }
        return buffer_[pos_++];
    }
    unsigned char buffer_[64];
    std::size_t pos_ = 0, filled_ = 0;
};

[[noreturn]] void raise_invalid(const Value& value) {
    throw ValueError("Invalid CNPJ: " + message_repr(value));
}

}  // namespace

Errors errors_option(const Value& option) {
    if (option.is_text() && option.as_text() == "raise") return Errors::Raise;
    if (option.is_text() && option.as_text() == "coerce") return Errors::Coerce;
    throw ValueError("errors must be 'raise' or 'coerce', not " + message_repr(option));
}

// The second digit is computed over 13 characters, the first digit included, so the two appends
// cannot be swapped. At least 12 characters are needed; later ones are ignored.
std::string check_digits(std::string_view first12) {
    std::string s(first12.substr(0, 12));
    s += check_digit(s);
    s += check_digit(s);
    return s.substr(12);
}

bool is_valid(const Value& value, bool check_dv) {
    if (!value.is_text() || !plain_layout(value.as_text())) return false;
    const std::string_view s = value.as_text();
    return !check_dv || check_digits(s) == s.substr(12);
}

Value sanitize(const Value& value, bool zfill) {
    if (value.is_null()) return Value();
    std::string s = cleaned(value);
    return Value::text(zfill ? zero_filled(std::move(s)) : std::move(s));
}

Value normalize(const Value& value, bool zfill, Errors errors) {
    if (value.is_null()) return Value();
    std::string s = cleaned(value);
    if (zfill) s = zero_filled(std::move(s));
    if (plain_layout(s)) return Value::text(std::move(s));
    if (errors == Errors::Coerce) return Value();
    // The message shows the value as given, not its cleaned text.
    raise_invalid(value);
}

Value format(const Value& value, Errors errors) {
    // Without zero filling a short number is refused, not padded. Null here means either a null
    // input or a coerced failure.
    Value plain = normalize(value, false, errors);
    if (plain.is_null()) return plain;
    const std::string& s = plain.as_text();
    return Value::text(s.substr(0, 2) + "." + s.substr(2, 3) + "." + s.substr(5, 3) + "/" +
                       s.substr(8, 4) + "-" + s.substr(12, 2));
}

std::string generate_random(bool valid_dv) {
    static constexpr char symbols[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    OsRandom random;
    std::string s;
    for (int i = 0; i < 12; ++i) s += symbols[random.below(36)];
    if (valid_dv) return s + check_digits(s);
    s += char('0' + random.below(10));
    s += char('0' + random.below(10));
    return s;
}

}  // namespace expression::cnpj
