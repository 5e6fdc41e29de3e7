// Python 3.11's `str` rules on ICU's per-code-point data: the shared pieces the string
// functions and the regular-expression dialect both read.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace expression::unicode {

/// The code points Python's `str.isspace()` (and so `str.split()`, `str.strip()` and the
/// `\s` of its `re` module on text patterns) treats as white space: the 29 code points whose
/// bidirectional class is WS, B or S, or whose category is Zs.
inline constexpr std::array<char32_t, 29> python_whitespace = {
    0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x1C,   0x1D,   0x1E,   0x1F,   0x20,
    0x85,   0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006,
    0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};

/// Python's `str.isspace()` for one code point.
constexpr bool is_python_space(char32_t c) noexcept {
    if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
    return std::binary_search(python_whitespace.begin(), python_whitespace.end(), c);
}

// ---- code points ----------------------------------------------------------------------------
//
// The properties Python's `str` methods read, as Python 3.11 (Unicode 14) has them: ICU 72
// supplies Unicode 15, whose few changes to code points that Unicode 14 already assigned are
// undone here; code points new in Unicode 15 follow ICU.

/// Letters: General_Category Lu, Ll, Lt, Lm or Lo (`str.isalpha`).
bool is_alpha(char32_t c) noexcept;
/// Numeric_Type Decimal (`str.isdecimal`).
bool is_decimal(char32_t c) noexcept;
/// The value of a decimal digit (Numeric_Type Decimal), -1 for any other code point (Python's
/// `unicodedata.decimal(c, -1)`).
int decimal_value(char32_t c) noexcept;
/// Numeric_Type Decimal or Digit (`str.isdigit`).
bool is_digit(char32_t c) noexcept;
/// Any Numeric_Type (`str.isnumeric`).
bool is_numeric(char32_t c) noexcept;
/// The derived property Lowercase.
bool is_lowercase(char32_t c) noexcept;
/// The derived property Uppercase.
bool is_uppercase(char32_t c) noexcept;
/// General_Category Lt.
bool is_titlecase(char32_t c) noexcept;
/// The derived property Cased.
bool is_cased(char32_t c) noexcept;
/// The derived property Case_Ignorable.
bool is_case_ignorable(char32_t c) noexcept;

/// The full upper-case and lower-case mappings of one code point, as Python's `c.upper()` and
/// `c.lower()` give them (one to three code points: code_point_upper(U'ß') == U"SS").
std::u32string code_point_upper(char32_t c);
std::u32string code_point_lower(char32_t c);

// ---- texts -----------------------------------------------------------------------------------

/// The case changes of Python's `str`, with full mappings (one code point may become several)
/// and the final-sigma rule of `lower`.
enum class CaseChange : std::uint8_t { Upper, Lower, Capitalize, Title, Swapcase };
/// `text` changed as Python's `str.upper()`, `lower()`, `capitalize()`, `title()` or
/// `swapcase()` changes it. Example: change_case("they're", CaseChange::Title) == "They'Re".
std::string change_case(std::string_view text, CaseChange change);
/// Room the case changes of a column's texts reuse from text to text, so changing a column
/// takes no heap block per text.
struct CaseRoom {
    std::u32string points;
    std::string text;
};
/// The same into `room`: a view of `room.text`, valid until the next call with it.
std::string_view change_case(std::string_view text, CaseChange change, CaseRoom& room);

/// The character-class tests of Python's `str`.
enum class TextClass : std::uint8_t {
    Alpha,
    Alnum,
    Decimal,
    Digit,
    Numeric,
    Space,
    Lower,
    Upper,
    Title,
};
/// Python's `str.isalpha()` ... `str.istitle()`: false for the empty text.
/// Example: is_text_class("Hello World", TextClass::Title) == true.
bool is_text_class(std::string_view text, TextClass test) noexcept;

/// `text` without Python's white space at its start (`left`) and/or end (`right`).
std::string_view strip_space(std::string_view text, bool left, bool right) noexcept;

}  // namespace expression::unicode
