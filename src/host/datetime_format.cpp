// Python 3.11's strftime and strptime for the host date types.
//
// strftime runs in two passes, as CPython does on Linux: the first replaces %f, %z and %Z
// (CPython's wrap_strftime), the second applies glibc 2.36's strftime to the rest, flags
// (_ - 0 ^ #), field widths and E/O modifiers included. strptime follows Lib/_strptime.py: the
// format becomes a sequence of tokens whose alternatives are tried in the order of CPython's
// regular expression, with backtracking, and the fields are then converted by the same rules.
#include "host/datetime_format.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "expression/errors.hpp"
#include "value/checked.hpp"
#include "value/text_form.hpp"

namespace expression::detail {
namespace {

constexpr std::array<std::string_view, 7> kDayNames = {
    "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> kMonthNames = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

void to_upper(std::string& s) {
    for (char& c : s) c = ascii_upper(c);
}
void to_lower(std::string& s) {
    for (char& c : s) c = ascii_lower(c);
}

std::string two(unsigned v) {
    std::string s(2, '0');
    s[0] = char('0' + v / 10 % 10);
    s[1] = char('0' + v % 10);
    return s;
}

// Byte length of the whitespace code point at s[i] (Python's str.isspace), or 0.
std::size_t space_len(std::string_view s, std::size_t i) {
    if (i >= s.size()) return 0;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f)) return 1;
    if (c < 0x80) return 0;
    auto at = [&](std::size_t k) -> unsigned {
        return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u;
    };
    if (c == 0xc2 && (at(1) == 0x85 || at(1) == 0xa0)) return 2;  // U+0085, U+00A0
    if (c == 0xe1 && at(1) == 0x9a && at(2) == 0x80) return 3;    // U+1680
    if (c == 0xe2 && at(1) == 0x80) {
        unsigned b = at(2);
        if ((b >= 0x80 && b <= 0x8a) || b == 0xa8 || b == 0xa9 || b == 0xaf) return 3;
    }
    if (c == 0xe2 && at(1) == 0x81 && at(2) == 0x9f) return 3;  // U+205F
    if (c == 0xe3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
    return 0;
}

// Length of the UTF-8 sequence starting with byte c (1 for a stray byte).
std::size_t utf8_seq_len(unsigned char c) {
    if (c >= 0xf0 && c <= 0xf4) return 4;
    if (c >= 0xe0) return 3;
    if (c >= 0xc2 && c < 0xe0) return 2;
    return 1;
}

// ISO 8601 year and week of a day.
void iso_year_week(Date d, int& iso_year, unsigned& iso_week) {
    // The Thursday of the day's ISO week decides both.
    Date thursday{std::int32_t(std::int64_t(d.days) + 3 - std::int64_t(d.weekday()))};
    iso_year = thursday.year();
    iso_week = (thursday.day_of_year() - 1) / 7 + 1;
}

// ---- strftime ------------------------------------------------------------------------------

std::string offset_text(std::int32_t off) {  // Python's %z: +HHMM[SS]
    std::string s(1, off < 0 ? '-' : '+');
    std::uint32_t a = off < 0 ? std::uint32_t(-std::int64_t(off)) : std::uint32_t(off);
    s += two(a / 3600) + two(a / 60 % 60);
    if (a % 60) s += two(a % 60);
    return s;
}

std::string zone_name(std::int32_t off) {  // Python's timezone.tzname: "UTC", "UTC-03:00"
    if (off == 0) return "UTC";
    std::string s = "UTC";
    s += off < 0 ? '-' : '+';
    std::uint32_t a = off < 0 ? std::uint32_t(-std::int64_t(off)) : std::uint32_t(off);
    s += two(a / 3600) + ":" + two(a / 60 % 60);
    if (a % 60) s += ":" + two(a % 60);
    return s;
}

// CPython's wrap_strftime: replaces %f, %z and %Z (only right after '%'), stops at a NUL.
std::string python_pass(const BrokenDown& t, std::string_view fmt) {
    std::string out;
    out.reserve(fmt.size() + 16);
    for (std::size_t i = 0; i < fmt.size() && fmt[i] != '\0'; ++i) {
        char c = fmt[i];
        if (c != '%') {
            out += c;
            continue;
        }
        if (i + 1 >= fmt.size() || fmt[i + 1] == '\0') {
            out += '%';
            break;
        }
        char n = fmt[++i];
        if (n == 'f') {
            std::string us(6, '0');
            for (int k = 5, v = int(t.microsecond); k >= 0; --k, v /= 10)
                us[k] = char('0' + v % 10);
            out += us;
        } else if (n == 'z') {
            if (t.offset) out += offset_text(*t.offset);
        } else if (n == 'Z') {
            if (t.offset) out += zone_name(*t.offset);  // holds no '%', so nothing to double
        } else {
            out += '%';
            out += n;
        }
    }
    return out;
}

// glibc's strftime over the fields, for the text the Python pass left.
class GlibcFormatter {
public:
    GlibcFormatter(const BrokenDown& t, std::string& out) : t_(t), out_(out) {}

    void run(std::string_view f) {
        std::size_t i = 0;
        while (i < f.size()) {
            if (f[i] != '%') {
                out_ += f[i++];
                continue;
            }
            i = directive(f, i);
        }
    }

private:
    const BrokenDown& t_;
    std::string& out_;
    // The current directive's flags and width.
    char pad_ = 0;
    bool upcase_ = false;
    bool change_case_ = false;
    long width_ = -1;

    // Appends `s` padded on the left to the field width with `fill`.
    void put(std::string_view s, char fill) {
        if (width_ > 0 && std::size_t(width_) > s.size()) {
            std::uint64_t need = std::uint64_t(width_);
            check_size(size_add(out_.size(), need), "strftime output");
            out_.append(need - s.size(), fill);
        }
        out_ += s;
    }

    void text(std::string s, bool upper, bool lower) {
        if (lower) {
            to_lower(s);
        } else if (upper) {
            to_upper(s);
        }
        put(s, pad_ == '0' ? '0' : ' ');
    }

    void number(std::int64_t v, long digits, bool space_default = false) {
        char pad = pad_;
        if (pad == 0 && space_default) pad = '_';
        std::string s;
        std::uint64_t u = v < 0 ? std::uint64_t(0) - std::uint64_t(v) : std::uint64_t(v);
        do {
            s += char('0' + u % 10);
            u /= 10;
        } while (u);
        std::reverse(s.begin(), s.end());
        bool negative = v < 0;
        if (pad == '-') {
            if (negative) s.insert(s.begin(), '-');
            put(s, ' ');
            return;
        }
        std::size_t len = s.size() + (negative ? 1 : 0);
        std::uint64_t total = std::max<std::uint64_t>(std::uint64_t(std::max(digits, width_)), len);
        if (total > 256) check_size(size_add(out_.size(), total), "strftime output");
        if (pad == '_') {
            out_.append(total - len, ' ');
            if (negative) out_ += '-';
        } else {
            if (negative) out_ += '-';
            out_.append(total - len, '0');
        }
        out_ += s;
    }

    void composite(std::string_view sub) {
        std::string piece;
        GlibcFormatter inner(t_, piece);
        inner.run(sub);
        if (upcase_) to_upper(piece);
        put(piece, pad_ == '0' ? '0' : ' ');
    }

    // Formats the directive that starts at f[start] == '%'; returns the index after it.
    std::size_t directive(std::string_view f, std::size_t start) {
        std::size_t i = start + 1;
        pad_ = 0;
        upcase_ = false;
        change_case_ = false;
        width_ = -1;
        for (; i < f.size(); ++i) {
            char c = f[i];
            if (c == '_' || c == '-' || c == '0') {
                pad_ = c;
            } else if (c == '^') {
                upcase_ = true;
            } else if (c == '#') {
                change_case_ = true;
            } else {
                break;
            }
        }
        if (i < f.size() && is_digit(f[i])) {
            width_ = 0;
            for (; i < f.size() && is_digit(f[i]); ++i) {
                int d = f[i] - '0';
                width_ = (width_ > (INT_MAX - d) / 10) ? INT_MAX : width_ * 10 + d;
            }
        }
        char modifier = 0;
        if (i < f.size() && (f[i] == 'E' || f[i] == 'O')) modifier = f[i++];
        if (i >= f.size()) return bad_format(f, start, f.size());
        char conv = f[i];
        std::size_t next = i + 1;
        if (modifier && !modifier_allowed(modifier, conv)) {
            if (conv == 'b' || conv == 'h')
                upcase_ = upcase_ || change_case_;  // glibc maps case first
            return bad_format(f, start, next);
        }

        const Date d = t_.date;
        const int year = d.year();
        const unsigned wday = (d.weekday() + 1) % 7;  // glibc's tm_wday: 0 Sunday
        const unsigned yday = d.day_of_year() - 1;    // tm_yday: 0-based
        const unsigned hour12 = t_.hour % 12 == 0 ? 12 : t_.hour % 12;
        switch (conv) {
            case 'a':
                text(std::string(kDayNames[d.weekday()].substr(0, 3)), upcase_ || change_case_,
                     false);
                break;
            case 'A':
                text(std::string(kDayNames[d.weekday()]), upcase_ || change_case_, false);
                break;
            case 'b':
            case 'h':
                text(std::string(kMonthNames[d.month() - 1].substr(0, 3)), upcase_ || change_case_,
                     false);
                break;
            case 'B':
                text(std::string(kMonthNames[d.month() - 1]), upcase_ || change_case_, false);
                break;
            case 'p':
                text(t_.hour < 12 ? "AM" : "PM", !change_case_ && upcase_, change_case_);
                break;
            case 'P':
                text(t_.hour < 12 ? "am" : "pm", false, true);
                break;
            case 'c':
                composite("%a %b %e %H:%M:%S %Y");
                break;
            case 'x':
            case 'D':
                composite("%m/%d/%y");
                break;
            case 'X':
            case 'T':
                composite("%H:%M:%S");
                break;
            case 'F':
                composite("%Y-%m-%d");
                break;
            case 'r':
                composite("%I:%M:%S %p");
                break;
            case 'R':
                composite("%H:%M");
                break;
            case 'C':
                number(year / 100, 1);
                break;
            case 'y':
                number(year % 100, 2);
                break;
            case 'Y':
                number(year, 1);
                break;
            case 'd':
                number(d.day(), 2);
                break;
            case 'e':
                number(d.day(), 2, true);
                break;
            case 'm':
                number(d.month(), 2);
                break;
            case 'j':
                number(yday + 1, 3);
                break;
            case 'H':
                number(t_.hour, 2);
                break;
            case 'k':
                number(t_.hour, 2, true);
                break;
            case 'I':
                number(hour12, 2);
                break;
            case 'l':
                number(hour12, 2, true);
                break;
            case 'M':
                number(t_.minute, 2);
                break;
            case 'S':
                number(t_.second, 2);
                break;
            // glibc writes %s outside its number path: the width pads the signed text.
            case 's':
                put(std::to_string(t_.local_seconds), pad_ == '0' ? '0' : ' ');
                break;
            case 'u':
                number(wday == 0 ? 7 : wday, 1);
                break;
            case 'w':
                number(wday, 1);
                break;
            case 'U':
                number((yday - wday + 7) / 7, 2);
                break;
            case 'W':
                number((yday - (wday + 6) % 7 + 7) / 7, 2);
                break;
            case 'G':
            case 'g':
            case 'V': {
                int iso_year;
                unsigned iso_week;
                iso_year_week(d, iso_year, iso_week);
                if (conv == 'G') {
                    number(iso_year, 1);
                } else if (conv == 'g') {
                    number(iso_year % 100, 2);
                } else {
                    number(iso_week, 2);
                }
                break;
            }
            case 'n':
                text("\n", false, false);
                break;
            case 't':
                text("\t", false, false);
                break;
            case '%':
                text("%", false, false);
                break;
            // Reached only with flags or a width (Python replaced the bare forms): CPython hands
            // glibc no zone, so %z writes nothing and %Z an empty, padded name.
            case 'z':
                break;
            case 'Z':
                text("", false, change_case_);
                break;
            default:
                return bad_format(f, start, next);
        }
        return next;
    }

    static bool modifier_allowed(char modifier, char conv) {
        // glibc 2.36's table (measured through CPython): which conversions take E or O.
        if (modifier == 'E') return std::strchr("cnprstuxyzCPRTXYZ%", conv) != nullptr;
        return std::strchr("bdeghjklmnprstuwyzBCGHIMPRSTUVWZ%", conv) != nullptr;
    }

    // glibc copies an unknown directive as it stands, case-mapped and padded.
    std::size_t bad_format(std::string_view f, std::size_t start, std::size_t end) {
        std::string s(f.substr(start, end - start));
        if (upcase_) to_upper(s);
        put(s, pad_ == '0' ? '0' : ' ');
        return end;
    }
};

// ---- strptime ------------------------------------------------------------------------------

enum class TokenKind { Literal, Space, Directive };

struct Token {
    TokenKind kind;
    std::string literal;  // Literal: the text, matched ASCII-case-insensitively
    char directive = 0;   // Directive: the directive letter
};

// Next code point of UTF-8 text at s[i] (a stray byte stands for itself); advances i.
UChar32 next_code_point(std::string_view s, std::size_t& i) {
    std::int32_t k = std::int32_t(i);
    UChar32 c;
    U8_NEXT(s.data(), k, std::int32_t(s.size()), c);
    if (c < 0) c = 0xDC00 + static_cast<unsigned char>(s[i]);  // like surrogateescape
    i = std::size_t(k);
    return c;
}

// Python's `\d` in a text pattern: any Unicode decimal digit, whose value int() reads.
bool is_unicode_digit(UChar32 c) { return u_charType(c) == U_DECIMAL_DIGIT_NUMBER; }

// The matched text with every decimal digit written as its ASCII digit, so that the field
// conversions read "２０２３" as int() does: `v` itself when it is ASCII, else its rewriting
// in `buffer`.
std::string_view ascii_digits(std::string_view v, std::string& buffer) {
    std::size_t i = 0;
    while (i < v.size() && static_cast<unsigned char>(v[i]) < 0x80) ++i;
    if (i == v.size()) return v;
    buffer.assign(v.substr(0, i));
    while (i < v.size()) {
        const std::size_t start = i;
        UChar32 c = next_code_point(v, i);
        if (c >= 0x80 && is_unicode_digit(c)) {
            buffer += char('0' + u_charDigitValue(c));
        } else {
            buffer.append(v.substr(start, i - start));
        }
    }
    return buffer;
}

// The most code points the pattern of directive `d` reads (that of %z spans 16); the name
// directives read bytes of their own.
std::size_t window_of(char d) {
    switch (d) {
        case 'z':
            return 16;
        case 'f':
            return 6;
        case 'G':
        case 'Y':
            return 4;
        case 'j':
            return 3;
        default:
            return 2;
    }
}

// Appends to `out` the candidate end positions of directive `d` at text[pos], in the order
// CPython's regular expression tries them. The patterns read code points: "\d" takes any decimal
// digit, the classes such as [0-5] ASCII digits only, as in Lib/_strptime.py.
template <class Out>
void candidates(char d, std::string_view s, std::size_t pos, Out& out) {
    // The next code points the directive's pattern may read, and where each ends.
    constexpr std::size_t kWindow = 16;
    // Left uninitialised: every pattern reads only the first `count` of them.
    std::array<UChar32, kWindow> cps;
    std::array<std::size_t, kWindow + 1> ends;
    std::size_t count = 0;
    ends[0] = pos;
    for (std::size_t i = pos, limit = window_of(d); count < limit && i < s.size();) {
        const unsigned char b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            cps[count] = b;
            ++i;
        } else {
            cps[count] = next_code_point(s, i);
        }
        ends[++count] = i;
    }
    // A code point outside ASCII reads as DEL, which no pattern names.
    auto ch = [&](std::size_t k) -> char {
        return k < count ? (cps[k] < 0x80 ? char(cps[k]) : '\x7f') : '\0';
    };
    auto dig = [&](std::size_t k) {
        return k < count && (cps[k] < 0x80 ? is_digit(char(cps[k])) : is_unicode_digit(cps[k]));
    };
    auto in = [&](std::size_t k, char lo, char hi) { return ch(k) >= lo && ch(k) <= hi; };
    auto add = [&](bool ok, std::size_t len) {
        if (ok) out.push_back(ends[len]);
    };
    switch (d) {
        case 'd':
            add(ch(0) == '3' && in(1, '0', '1'), 2);
            add(in(0, '1', '2') && dig(1), 2);
            add(ch(0) == '0' && in(1, '1', '9'), 2);
            add(in(0, '1', '9'), 1);
            add(ch(0) == ' ' && in(1, '1', '9'), 2);
            break;
        case 'f': {
            std::size_t n = 0;
            while (n < 6 && is_digit(ch(n))) ++n;  // [0-9]{1,6}
            for (; n >= 1; --n) out.push_back(ends[n]);
            break;
        }
        case 'H':
            add(ch(0) == '2' && in(1, '0', '3'), 2);
            add(in(0, '0', '1') && dig(1), 2);
            add(dig(0), 1);
            break;
        case 'I':
        case 'm':
            add(ch(0) == '1' && in(1, '0', '2'), 2);
            add(ch(0) == '0' && in(1, '1', '9'), 2);
            add(in(0, '1', '9'), 1);
            break;
        case 'G':
        case 'Y':
            add(dig(0) && dig(1) && dig(2) && dig(3), 4);
            break;
        case 'y':
            add(dig(0) && dig(1), 2);
            break;
        case 'j':
            add(ch(0) == '3' && ch(1) == '6' && in(2, '0', '6'), 3);
            add(ch(0) == '3' && in(1, '0', '5') && dig(2), 3);
            add(in(0, '1', '2') && dig(1) && dig(2), 3);
            add(ch(0) == '0' && in(1, '1', '9') && dig(2), 3);
            add(ch(0) == '0' && ch(1) == '0' && in(2, '1', '9'), 3);
            add(in(0, '1', '9') && dig(1), 2);
            add(ch(0) == '0' && in(1, '1', '9'), 2);
            add(in(0, '1', '9'), 1);
            break;
        case 'M':
            add(in(0, '0', '5') && dig(1), 2);
            add(dig(0), 1);
            break;
        case 'S':
            add(ch(0) == '6' && in(1, '0', '1'), 2);
            add(in(0, '0', '5') && dig(1), 2);
            add(dig(0), 1);
            break;
        case 'U':
        case 'W':
            add(ch(0) == '5' && in(1, '0', '3'), 2);
            add(in(0, '0', '4') && dig(1), 2);
            add(dig(0), 1);
            break;
        case 'V':
            add(ch(0) == '5' && in(1, '0', '3'), 2);
            add(ch(0) == '0' && in(1, '1', '9'), 2);
            add(in(0, '1', '4') && dig(1), 2);
            add(dig(0), 1);
            break;
        case 'w':
            add(in(0, '0', '6'), 1);
            break;
        case 'u':
            add(in(0, '1', '7'), 1);
            break;
        case 'z': {
            // [+-]\d\d:?[0-5]\d(:?[0-5]\d(\.\d{1,6})?)?|Z
            if ((ch(0) == '+' || ch(0) == '-') && dig(1) && dig(2)) {
                for (int c1 = 1; c1 >= 0; --c1) {
                    std::size_t p = 3;
                    if (c1) {
                        if (ch(p) != ':') continue;
                        ++p;
                    }
                    if (!(in(p, '0', '5') && dig(p + 1))) continue;
                    p += 2;
                    for (int c2 = 1; c2 >= 0; --c2) {
                        std::size_t q = p;
                        if (c2) {
                            if (ch(q) != ':') continue;
                            ++q;
                        }
                        if (!(in(q, '0', '5') && dig(q + 1))) continue;
                        q += 2;
                        if (ch(q) == '.') {
                            std::size_t n = 0;
                            while (n < 6 && dig(q + 1 + n)) ++n;
                            for (; n >= 1; --n) out.push_back(ends[q + 1 + n]);
                        }
                        out.push_back(ends[q]);
                    }
                    out.push_back(ends[p]);
                }
            }
            add(ch(0) == 'Z', 1);
            break;
        }
        default: {
            // Name lists (CPython sorts them longest first; none is a prefix of another).
            static const std::array<std::string_view, 7> full_days = {
                "wednesday", "thursday", "saturday", "tuesday", "monday", "friday", "sunday"};
            static const std::array<std::string_view, 7> abbr_days = {"mon", "tue", "wed", "thu",
                                                                      "fri", "sat", "sun"};
            static const std::array<std::string_view, 12> full_months = {
                "september", "february", "november", "december", "january", "october",
                "august",    "march",    "april",    "june",     "july",    "may"};
            static const std::array<std::string_view, 12> abbr_months = {
                "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
            static const std::array<std::string_view, 2> am_pm = {"am", "pm"};
            static const std::array<std::string_view, 2> zones = {"utc", "gmt"};
            auto try_names = [&](auto const& names) {
                for (std::string_view n : names) {
                    if (pos + n.size() > s.size()) continue;
                    bool ok = true;
                    for (std::size_t k = 0; k < n.size() && ok; ++k)
                        ok = ascii_lower(s[pos + k]) == n[k];
                    if (ok) out.push_back(pos + n.size());
                }
            };
            if (d == 'A') try_names(full_days);
            if (d == 'a') try_names(abbr_days);
            if (d == 'B') try_names(full_months);
            if (d == 'b') try_names(abbr_months);
            if (d == 'p') try_names(am_pm);
            if (d == 'Z') try_names(zones);
            break;
        }
    }
}

// Lib/_strptime.py's TimeRE.pattern: the format as tokens. Raises its ValueErrors.
std::vector<Token> compile_format(std::string_view fmt) {
    static const std::string_view specials = "\\.^$*+?(){}[]|";
    static const std::string_view known = "dfHIGjmMSUwuVyYzAaBbpZ%WcxX";
    std::vector<Token> tokens;
    std::string seen;  // directive letters used so far (CPython refuses a group name twice)
    auto add_literal = [&](std::string_view text) {
        if (!tokens.empty() && tokens.back().kind == TokenKind::Literal) {
            tokens.back().literal += text;
        } else {
            tokens.push_back({TokenKind::Literal, std::string(text), 0});
        }
    };
    auto add_directive = [&](char d) {
        if (d == '%') {
            add_literal("%");
            return;
        }
        if (seen.find(d) != std::string::npos) {
            throw ValueError(std::string("redefinition of group name '") + d + "' in format " +
                             text_repr(fmt));
        }
        seen += d;
        tokens.push_back({TokenKind::Directive, {}, d});
    };
    auto add_space = [&]() {
        if (tokens.empty() || tokens.back().kind != TokenKind::Space) {
            tokens.push_back({TokenKind::Space, {}, 0});
        }
    };
    std::size_t i = 0;
    while (i < fmt.size()) {
        if (space_len(fmt, i)) {
            while (std::size_t w = space_len(fmt, i)) i += w;
            add_space();
            continue;
        }
        char c = fmt[i];
        if (c != '%') {
            std::size_t n = utf8_seq_len(static_cast<unsigned char>(c));
            add_literal(fmt.substr(i, std::min(n, fmt.size() - i)));
            i += n;
            continue;
        }
        if (i + 1 >= fmt.size()) throw ValueError("stray % in format '" + std::string(fmt) + "'");
        char d = fmt[i + 1];
        if (space_len(fmt, i + 1) || specials.find(d) != std::string_view::npos) {
            throw ValueError("'%' is a bad directive in format '" + std::string(fmt) + "'");
        }
        if (known.find(d) == std::string_view::npos || d == '\0') {
            std::size_t n = utf8_seq_len(static_cast<unsigned char>(d));
            throw ValueError("'" + std::string(fmt.substr(i + 1, std::min(n, fmt.size() - i - 1))) +
                             "' is a bad directive in format '" + std::string(fmt) + "'");
        }
        i += 2;
        // The locale's composite forms, in the C locale.
        std::string_view expansion = d == 'c'   ? "a b d H:M:S Y"
                                     : d == 'x' ? "m/d/y"
                                     : d == 'X' ? "H:M:S"
                                                : "";
        if (expansion.empty()) {
            add_directive(d);
            continue;
        }
        for (char e : expansion) {
            if (e == ' ') {
                add_space();
            } else if (e == ':' || e == '/') {
                add_literal(std::string_view(&e, 1));
            } else {
                add_directive(e);
            }
        }
    }
    return tokens;
}

// The format's literal text at s[pos], compared as Python's re.IGNORECASE does (simple case
// mapping of each code point). Returns the end of the match, or npos.
std::size_t literal_at(std::string_view s, std::size_t pos, const std::string& lit) {
    std::size_t i = pos, j = 0;
    while (j < lit.size()) {
        if (i >= s.size()) return std::string_view::npos;
        unsigned char a = static_cast<unsigned char>(s[i]), b = static_cast<unsigned char>(lit[j]);
        if (a < 0x80 && b < 0x80) {
            if (ascii_lower(char(a)) != ascii_lower(char(b))) return std::string_view::npos;
            ++i;
            ++j;
            continue;
        }
        UChar32 x = next_code_point(s, i), y = next_code_point(lit, j);
        if (x != y && u_tolower(x) != u_tolower(y) &&
            u_foldCase(x, U_FOLD_CASE_DEFAULT) != u_foldCase(y, U_FOLD_CASE_DEFAULT)) {
            return std::string_view::npos;
        }
    }
    return i;
}

using Spans = std::vector<std::pair<std::size_t, std::size_t>>;

// One thread's working storage for matching, kept from text to text, so that parsing a
// column allocates nothing once the first texts have sized it.
struct MatchScratch {
    struct Frame {
        std::size_t pos;    // where the token starts
        std::size_t first;  // its candidate ends: ends[first, first + count)
        std::size_t count;
        std::size_t next = 0;  // the next candidate to try
    };
    std::vector<Frame> frames;
    std::vector<std::size_t> ends;
    // The (token, position) pairs known to fail, while the text is short: a bit each.
    std::vector<std::uint64_t> failed_bits;
    Spans spans;
    std::string digits;  // a field's digits rewritten as ASCII

    // Gives back what a long text or format made grow, so no thread keeps it.
    void release_large() noexcept {
        constexpr std::size_t kKept = 1024;
        if (frames.capacity() > kKept) std::vector<Frame>().swap(frames);
        if (ends.capacity() > kKept) std::vector<std::size_t>().swap(ends);
        if (spans.capacity() > kKept) Spans().swap(spans);
    }
};

// Where the first alternative of token `t` at s[pos] ends, or npos.
std::size_t first_end(const Token& t, std::string_view s, std::size_t pos) {
    struct First {
        std::size_t end = std::string_view::npos;
        void push_back(std::size_t e) {
            if (end == std::string_view::npos) end = e;
        }
    };
    switch (t.kind) {
        case TokenKind::Literal:
            return literal_at(s, pos, t.literal);
        case TokenKind::Space: {
            std::size_t p = pos;
            while (std::size_t w = space_len(s, p)) p += w;
            return p == pos ? std::string_view::npos : p;  // the longest run comes first
        }
        default: {
            First first;
            candidates(t.directive, s, pos, first);
            return first.end;
        }
    }
}

// The first match by CPython's priorities (not anchored at the end), as the captured span of
// each token. Memoised on (token, position), so no format makes it run away.
bool match_tokens(const std::vector<Token>& tokens, std::string_view s, MatchScratch& m) {
    // The first alternative of every token in turn, when none of them fails, is the first
    // match; a text of the format's usual shape is read so, with nothing kept to go back to.
    m.spans.clear();
    for (std::size_t tok = 0, pos = 0;; ++tok) {
        if (tok == tokens.size()) return true;
        const std::size_t end = first_end(tokens[tok], s, pos);
        if (end == std::string_view::npos) break;
        m.spans.emplace_back(pos, end);
        pos = end;
    }
    // The failures are kept from the first one on (a text that matches at its first try
    // keeps none): a bitmap of all (token, position) pairs up to this many, else a set.
    constexpr std::uint64_t kDenseBits = std::uint64_t(1) << 16;
    const std::uint64_t width = std::uint64_t(s.size()) + 1;
    const bool dense = tokens.size() <= kDenseBits / width;
    bool any_failed = false;
    std::unordered_set<std::uint64_t> failed_set;
    auto known_failure = [&](std::uint64_t key) {
        if (!any_failed) return false;
        return dense ? ((m.failed_bits[key / 64] >> (key % 64)) & 1) != 0
                     : failed_set.count(key) != 0;
    };
    auto mark_failure = [&](std::uint64_t key) {
        if (!dense) {
            failed_set.insert(key);
        } else {
            if (!any_failed)
                m.failed_bits.assign(std::size_t((tokens.size() * width + 63) / 64), 0);
            m.failed_bits[key / 64] |= std::uint64_t(1) << (key % 64);
        }
        any_failed = true;
    };
    m.frames.clear();
    m.ends.clear();
    std::uint64_t steps = 0;
    auto open = [&](std::size_t tok, std::size_t pos) {
        const std::size_t first = m.ends.size();
        const Token& t = tokens[tok];
        if (t.kind == TokenKind::Literal) {
            std::size_t e = literal_at(s, pos, t.literal);
            if (e != std::string_view::npos) m.ends.push_back(e);
        } else if (t.kind == TokenKind::Space) {
            for (std::size_t p = pos; std::size_t w = space_len(s, p);) {
                p += w;
                m.ends.push_back(p);
            }
            std::reverse(m.ends.begin() + std::ptrdiff_t(first), m.ends.end());  // greedy first
        } else {
            candidates(t.directive, s, pos, m.ends);
        }
        m.frames.push_back({pos, first, m.ends.size() - first});
    };
    open(0, 0);
    while (!m.frames.empty()) {
        if (++steps > 50000000) throw ValueError("strptime: the format is too complex to match");
        const std::size_t tok = m.frames.size() - 1;
        MatchScratch::Frame& f = m.frames.back();
        if (f.next >= f.count) {
            mark_failure(std::uint64_t(tok) * width + f.pos);
            m.ends.resize(f.first);
            m.frames.pop_back();
            continue;
        }
        const std::size_t end = m.ends[f.first + f.next++];
        if (tok + 1 == tokens.size()) {
            m.spans.clear();
            for (const MatchScratch::Frame& fr : m.frames)
                m.spans.emplace_back(fr.pos, m.ends[fr.first + fr.next - 1]);
            return true;
        }
        if (known_failure(std::uint64_t(tok + 1) * width + end)) continue;
        open(tok + 1, end);
    }
    return false;
}

int to_int(std::string_view digits) {
    int v = 0;
    for (char c : digits) {
        if (is_digit(c))
            v = v * 10 + (c - '0');  // a leading space (%d " 5") is skipped, as int() does
    }
    return v;
}

template <std::size_t N>
int index_of(const std::array<std::string_view, N>& names, std::string_view text, std::size_t len) {
    for (std::size_t k = 0; k < N; ++k) {
        std::string_view n = names[k].substr(0, len == 0 ? names[k].size() : len);
        if (n.size() != text.size()) continue;
        bool ok = true;
        for (std::size_t j = 0; j < n.size() && ok; ++j)
            ok = ascii_lower(n[j]) == ascii_lower(text[j]);
        if (ok) return int(k);
    }
    return 0;
}

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

std::string timedelta_repr(std::int64_t seconds, std::int64_t microseconds) {
    // Normalised as Python does: days may be negative, seconds and microseconds are not.
    std::int64_t total_us = seconds * 1000000 + microseconds;
    std::int64_t us = total_us % 1000000;
    std::int64_t secs = total_us / 1000000;
    if (us < 0) {
        us += 1000000;
        secs -= 1;
    }
    std::int64_t days = secs / 86400;
    std::int64_t rem = secs % 86400;
    if (rem < 0) {
        rem += 86400;
        days -= 1;
    }
    std::string parts;
    auto add = [&](const char* name, std::int64_t v) {
        if (v == 0) return;
        if (!parts.empty()) parts += ", ";
        parts += name;
        parts += '=';
        parts += std::to_string(v);
    };
    add("days", days);
    add("seconds", rem);
    add("microseconds", us);
    return "datetime.timedelta(" + (parts.empty() ? std::string("0") : parts) + ")";
}

std::string py_strftime(const BrokenDown& t, std::string_view fmt) {
    std::string stage = python_pass(t, fmt);
    std::string out;
    out.reserve(stage.size() + 8);
    GlibcFormatter(t, out).run(stage);
    return out;
}

namespace {

// The fields `text` gives under the compiled format `tokens` (of the format text `fmt`, which
// messages name). A text the format refuses gives std::nullopt, and Python's message in `why`
// when it is given, so that a caller that only asks whether a text parses pays for no message
// and no exception. Errors of the format itself still raise, as do the rare refusals of the
// week and day-of-year arithmetic (%U, %W, %V, %j), which the default forms never reach.
std::optional<ParsedDateTime> parse_fields(std::string_view text, const std::vector<Token>& tokens,
                                           std::string_view fmt, std::string* why,
                                           MatchScratch& scratch) {
    auto refuse = [&](auto&& message) -> std::optional<ParsedDateTime> {
        if (why) *why = message();
        return std::nullopt;
    };
    struct Release {
        MatchScratch& m;
        ~Release() { m.release_large(); }
    } release{scratch};
    if (!match_tokens(tokens, text, scratch)) {
        return refuse([&] {
            return "time data " + text_repr(text) + " does not match format " + text_repr(fmt);
        });
    }
    const Spans& spans = scratch.spans;
    std::size_t end = spans.empty() ? 0 : spans.back().second;
    if (end != text.size())
        return refuse([&] { return "unconverted data remains: " + std::string(text.substr(end)); });

    std::optional<int> year, iso_year, julian, weekday, week_of_year, iso_week;
    int week_of_year_start = -1;
    int month = 1, day = 1, hour = 0, minute = 0, second = 0, fraction = 0;
    std::optional<std::int32_t> gmtoff;
    bool gmtoff_fraction = false;
    std::string gmtoff_text;
    std::string ampm;
    for (std::size_t k = 0; k < tokens.size(); ++k) {
        if (tokens[k].kind == TokenKind::Directive && tokens[k].directive == 'p') {
            ampm = std::string(text.substr(spans[k].first, spans[k].second - spans[k].first));
            to_lower(ampm);
        }
    }
    for (std::size_t k = 0; k < tokens.size(); ++k) {
        if (tokens[k].kind != TokenKind::Directive) continue;
        const std::string_view matched =
            text.substr(spans[k].first, spans[k].second - spans[k].first);
        const std::string_view v = ascii_digits(matched, scratch.digits);
        switch (tokens[k].directive) {
            case 'y': {
                int y = to_int(v);
                year = y <= 68 ? y + 2000 : y + 1900;
                break;
            }
            case 'Y':
                year = to_int(v);
                break;
            case 'G':
                iso_year = to_int(v);
                break;
            case 'm':
                month = to_int(v);
                break;
            case 'B':
                month = index_of(kMonthNames, v, 0) + 1;
                break;
            case 'b':
                month = index_of(kMonthNames, v, 3) + 1;
                break;
            case 'd':
                day = to_int(v);
                break;
            case 'H':
                hour = to_int(v);
                break;
            case 'I':
                hour = to_int(v);
                if (ampm.empty() || ampm == "am") {
                    if (hour == 12) hour = 0;
                } else if (ampm == "pm") {
                    if (hour != 12) hour += 12;
                }
                break;
            case 'M':
                minute = to_int(v);
                break;
            case 'S':
                second = to_int(v);
                break;
            case 'f': {
                std::string s(v);
                s.append(6 - s.size(), '0');
                fraction = to_int(s);
                break;
            }
            case 'A':
                weekday = index_of(kDayNames, v, 0);
                break;
            case 'a':
                weekday = index_of(kDayNames, v, 3);
                break;
            case 'w': {
                int w = to_int(v);
                weekday = w == 0 ? 6 : w - 1;
                break;
            }
            case 'u':
                weekday = to_int(v) - 1;
                break;
            case 'j':
                julian = to_int(v);
                break;
            case 'U':
            case 'W':
                week_of_year = to_int(v);
                week_of_year_start = tokens[k].directive == 'U' ? 6 : 0;
                break;
            case 'V':
                iso_week = to_int(v);
                break;
            case 'z': {
                std::string z(v);
                if (z == "Z") {
                    gmtoff = 0;
                    break;
                }
                if (z.size() > 3 && z[3] == ':') {
                    z.erase(3, 1);
                    if (z.size() > 5) {
                        if (z[5] != ':')
                            return refuse(
                                [&] { return "Inconsistent use of : in " + std::string(matched); });
                        z.erase(5, 1);
                    }
                }
                // The fields int() reads; the first that holds a non-digit refuses the text.
                std::string bad_field;
                auto field = [&](std::size_t from, std::size_t len) -> int {
                    std::string part = from < z.size() ? z.substr(from, len) : std::string();
                    for (char c : part)
                        if (!is_digit(c) && bad_field.empty()) bad_field = text_repr(part);
                    return to_int(part);
                };
                int hours = field(1, 2);
                int minutes = field(3, 2);
                int seconds = z.size() > 5 ? field(5, 2) : 0;
                if (!bad_field.empty())
                    return refuse(
                        [&] { return "invalid literal for int() with base 10: " + bad_field; });
                std::string remainder = z.size() > 8 ? z.substr(8) : std::string();
                gmtoff_fraction = !remainder.empty() && to_int(remainder) != 0;
                std::int32_t off = hours * 3600 + minutes * 60 + seconds;
                if (z[0] == '-') off = -off;
                gmtoff = off;
                gmtoff_text = std::string(matched);
                break;
            }
            default:
                break;  // %p (read above), %Z (no effect on the value)
        }
    }

    if (!year && iso_year) {
        if (!iso_week || !weekday) {
            throw ValueError(
                "ISO year directive '%G' must be used with the ISO week directive '%V' and a "
                "weekday directive ('%A', '%a', '%w', or '%u').");
        }
        if (julian) {
            throw ValueError(
                "Day of the year directive '%j' is not compatible with ISO year directive '%G'. "
                "Use '%Y' instead.");
        }
    } else if (!week_of_year && iso_week) {
        if (!weekday) {
            throw ValueError(
                "ISO week directive '%V' must be used with the ISO year directive '%G' and a "
                "weekday directive ('%A', '%a', '%w', or '%u').");
        }
        throw ValueError(
            "ISO week directive '%V' is incompatible with the year directive '%Y'. Use the ISO "
            "year '%G' instead.");
    }

    bool leap_year_fix = false;
    int y;
    if (!year && month == 2 && day == 29) {
        y = 1904;
        leap_year_fix = true;
    } else {
        y = year.value_or(1900);
    }

    if (!julian && weekday) {
        if (week_of_year) {
            int first_weekday = int(Date::from_ymd(y, 1, 1).weekday());
            int dow = *weekday;
            if (week_of_year_start != 0) {  // %U: weeks start on Sunday
                first_weekday = (first_weekday + 1) % 7;
                dow = (dow + 1) % 7;
            }
            int week_0_length = (7 - first_weekday) % 7;
            julian = *week_of_year == 0 ? 1 + dow - first_weekday
                                        : 1 + week_0_length + 7 * (*week_of_year - 1) + dow;
        } else if (iso_year && iso_week) {
            int iy = *iso_year;
            int correction = int(Date::from_ymd(iy, 1, 4).isoweekday()) + 3;
            std::int64_t ordinal = std::int64_t(*iso_week) * 7 + (*weekday + 1) - correction;
            if (ordinal < 1) {
                ordinal += Date::from_ymd(iy, 1, 1).toordinal();
                iy -= 1;
                ordinal -= Date::from_ymd(iy, 1, 1).toordinal();
            }
            y = iy;
            julian = int(ordinal);
        }
        if (julian && *julian <= 0) {
            y -= 1;
            *julian += is_leap(y) ? 366 : 365;
        }
    }

    ParsedDateTime r;
    if (!julian) {
        // "day is out of range for month", as Python raises it here
        if (std::string e = ymd_error(y, month, day); !e.empty()) return refuse([&] { return e; });
    } else {
        Date d = Date::fromordinal(*julian - 1 + Date::from_ymd(y, 1, 1).toordinal());
        y = d.year();
        month = int(d.month());
        day = int(d.day());
    }
    if (leap_year_fix) y = 1900;
    // Then CPython builds the zone, and last the datetime, which checks its fields (year 1900
    // with 29 February fails here).
    if (gmtoff) {
        if (*gmtoff <= -86400 || *gmtoff >= 86400) {
            return refuse([&] {
                return "offset must be a timedelta strictly between -timedelta(hours=24) and "
                       "timedelta(hours=24), not " +
                       timedelta_repr(*gmtoff) + ".";
            });
        }
        if (gmtoff_fraction) {
            return refuse([&] {
                return "UTC offsets with a fraction of a second are not supported: " + gmtoff_text;
            });
        }
    }
    if (std::string e = ymd_error(y, month, day); !e.empty()) return refuse([&] { return e; });
    if (second > 59) return refuse([] { return std::string("second must be in 0..59"); });
    r.year = y;
    r.month = unsigned(month);
    r.day = unsigned(day);
    r.hour = unsigned(hour);
    r.minute = unsigned(minute);
    r.second = unsigned(second);
    r.microsecond = unsigned(fraction);
    r.offset = gmtoff;
    return r;
}

// One thread's parsing state: its matching scratch, and the tokens of the format it used
// last, kept since a column is parsed by one format.
struct ThreadParsing {
    MatchScratch scratch;
    bool kept = false;
    std::string kept_format;
    std::vector<Token> kept_tokens;

    // The tokens of `fmt`: those kept, or a long format's compiled afresh into `local`.
    const std::vector<Token>& tokens(std::string_view fmt, std::vector<Token>& local) {
        constexpr std::size_t kKeptFormat = 4096;
        if (kept && kept_format == fmt) return kept_tokens;
        if (fmt.size() > kKeptFormat) return local = compile_format(fmt);
        kept = false;
        kept_tokens = compile_format(fmt);  // a bad format raises and keeps nothing
        kept_format.assign(fmt);
        kept = true;
        return kept_tokens;
    }
};

ThreadParsing& thread_parsing() {
    thread_local ThreadParsing state;
    return state;
}

}  // namespace

ParsedDateTime py_strptime(std::string_view text, std::string_view fmt) {
    std::string why;
    ThreadParsing& t = thread_parsing();
    std::vector<Token> local;
    std::optional<ParsedDateTime> fields =
        parse_fields(text, t.tokens(fmt, local), fmt, &why, t.scratch);
    if (!fields) throw ValueError(why);
    return *fields;
}

std::optional<ParsedDateTime> try_py_strptime(std::string_view text, std::string_view fmt) {
    ThreadParsing& t = thread_parsing();
    std::vector<Token> local;
    return parse_fields(text, t.tokens(fmt, local), fmt, nullptr, t.scratch);
}

std::optional<ParsedDateTime> strptime_default(std::string_view text, bool with_time) {
    static const std::vector<Token> date_form = compile_format(date_settings::DEFAULT_DATE_FORMAT);
    static const std::vector<Token> date_time_form =
        compile_format(date_settings::DEFAULT_DATE_TIME_FORMAT);
    // An ASCII character that no part of the form reads (only digits, the blank of %d's " 5",
    // and with the time white space and ':') refuses the text before any matching.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (static_cast<unsigned char>(c) >= 0x80 || is_digit(c) || c == ' ') continue;
        if (!with_time || !(c == ':' || space_len(text, i))) return std::nullopt;
    }
    MatchScratch& scratch = thread_parsing().scratch;
    return with_time ? parse_fields(text, date_time_form, date_settings::DEFAULT_DATE_TIME_FORMAT,
                                    nullptr, scratch)
                     : parse_fields(text, date_form, date_settings::DEFAULT_DATE_FORMAT, nullptr,
                                    scratch);
}

}  // namespace expression::detail
