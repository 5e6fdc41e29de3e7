// Python 3.11's `str` rules on ICU's per-code-point data: the shared pieces the string
// functions and the regular-expression dialect both read.
#pragma once

#include <algorithm>
#include <array>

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

}  // namespace expression::unicode
