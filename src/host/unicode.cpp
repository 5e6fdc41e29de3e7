// Python 3.11's `str` methods on UTF-8 text: CPython's loops (unicodeobject.c) around ICU's
// per-code-point properties and full case mappings. ICU's whole-text case mapping is not used:
// its titlecasing follows word breaks, where Python starts a word after any uncased character.
#include "host/unicode.hpp"

#include <unicode/casemap.h>
#include <unicode/stringoptions.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <array>

#include "expression/settings.hpp"
#include "host/utf8_points.hpp"
#include "value/checked.hpp"

namespace expression::unicode {

namespace {

// Code points that Unicode 15 made Lowercase (and so Cased) through Other_Lowercase, which
// Python 3.11's Unicode 14 database does not: modifier letters of Georgian and Latin.
constexpr bool gained_lowercase_in_15(char32_t c) noexcept {
    return c == 0x10FC || (c >= 0xA7F2 && c <= 0xA7F4) || c == 0xAB69;
}

bool is_ascii_lower(char32_t c) noexcept { return c >= 'a' && c <= 'z'; }
bool is_ascii_upper(char32_t c) noexcept { return c >= 'A' && c <= 'Z'; }

}  // namespace

// ---- code points ----------------------------------------------------------------------------

bool is_alpha(char32_t c) noexcept {
    if (c < 0x80) return is_ascii_lower(c) || is_ascii_upper(c);
    std::int8_t t = u_charType(UChar32(c));
    return t == U_UPPERCASE_LETTER || t == U_LOWERCASE_LETTER || t == U_TITLECASE_LETTER ||
           t == U_MODIFIER_LETTER || t == U_OTHER_LETTER;
}

namespace {

int numeric_type(char32_t c) noexcept {
    return u_getIntPropertyValue(UChar32(c), UCHAR_NUMERIC_TYPE);
}

}  // namespace

bool is_decimal(char32_t c) noexcept {
    if (c < 0x80) return c >= '0' && c <= '9';
    return numeric_type(c) == U_NT_DECIMAL;
}

int decimal_value(char32_t c) noexcept {
    if (c < 0x80) return c >= '0' && c <= '9' ? int(c - '0') : -1;
    return is_decimal(c) ? u_charDigitValue(UChar32(c)) : -1;
}

bool is_digit(char32_t c) noexcept {
    if (c < 0x80) return c >= '0' && c <= '9';
    int t = numeric_type(c);
    return t == U_NT_DECIMAL || t == U_NT_DIGIT;
}

bool is_numeric(char32_t c) noexcept {
    if (c < 0x80) return c >= '0' && c <= '9';
    return numeric_type(c) != U_NT_NONE;
}

bool is_lowercase(char32_t c) noexcept {
    if (c < 0x80) return is_ascii_lower(c);
    return u_hasBinaryProperty(UChar32(c), UCHAR_LOWERCASE) && !gained_lowercase_in_15(c);
}

bool is_uppercase(char32_t c) noexcept {
    if (c < 0x80) return is_ascii_upper(c);
    return u_hasBinaryProperty(UChar32(c), UCHAR_UPPERCASE);
}

bool is_titlecase(char32_t c) noexcept {
    return c >= 0x80 && u_charType(UChar32(c)) == U_TITLECASE_LETTER;
}

bool is_cased(char32_t c) noexcept {
    if (c < 0x80) return is_ascii_lower(c) || is_ascii_upper(c);
    return u_hasBinaryProperty(UChar32(c), UCHAR_CASED) && !gained_lowercase_in_15(c);
}

bool is_case_ignorable(char32_t c) noexcept {
    if (c < 0x80) return c == '\'' || c == '.' || c == ':' || c == '^' || c == '`';
    return u_hasBinaryProperty(UChar32(c), UCHAR_CASE_IGNORABLE);
}

// ---- full case mappings ------------------------------------------------------------------

namespace {

enum class Mapping { Upper, Lower, Title };

// Where mapped code points go: a text, or only their count (to size a result before it is
// built).
struct PointCount {
    std::uint64_t n = 0;
    // Mapped lengths of recently counted code points, by (code point, mapping): a text long
    // enough to be counted is counted without asking ICU again for each repeated character.
    struct Seen {
        std::uint32_t key = 0;  // code point * 4 + mapping + 1; 0: empty
        std::uint32_t length = 0;
    };
    std::array<Seen, 1024> seen{};
};
void put(std::string& out, char32_t c) { utf8::append(out, c); }
void put(std::u32string& out, char32_t c) { out += c; }
void put(PointCount& out, char32_t) { ++out.n; }

// The full mapping of one code point (SpecialCasing's unconditional entries, else the simple
// mapping), put to `out`. ICU maps a lone code point in the root locale, where no context or
// language rule applies.
template <class Out>
void append_mapping(Out& out, char32_t c, Mapping m) {
    if (c < 0x80) {
        if (m == Mapping::Lower) {
            put(out, is_ascii_upper(c) ? c + 32 : c);
        } else {
            put(out, is_ascii_lower(c) ? c - 32 : c);
        }
        return;
    }
    const UProperty changes = m == Mapping::Upper   ? UCHAR_CHANGES_WHEN_UPPERCASED
                              : m == Mapping::Lower ? UCHAR_CHANGES_WHEN_LOWERCASED
                                                    : UCHAR_CHANGES_WHEN_TITLECASED;
    if (!u_hasBinaryProperty(UChar32(c), changes)) {
        put(out, c);
        return;
    }
    UChar src[2];
    int32_t len = 0;
    U16_APPEND_UNSAFE(src, len, UChar32(c));
    UChar dst[16];
    UErrorCode err = U_ZERO_ERROR;
    int32_t n = 0;
    switch (m) {
        case Mapping::Upper:
            n = u_strToUpper(dst, 16, src, len, "", &err);
            break;
        case Mapping::Lower:
            n = u_strToLower(dst, 16, src, len, "", &err);
            break;
        case Mapping::Title:
            // One code point as a whole word, mapped where it stands.
            n = icu::CaseMap::toTitle("",
                                      U_TITLECASE_WHOLE_STRING | U_TITLECASE_NO_BREAK_ADJUSTMENT,
                                      nullptr, src, len, dst, 16, nullptr, err);
            break;
    }
    if (U_FAILURE(err) || n <= 0 || n > 16) {
        put(out, c);
        return;
    }
    for (int32_t k = 0; k < n;) {
        UChar32 m32;
        U16_NEXT(dst, k, n, m32);
        put(out, char32_t(m32));
    }
}

void append_mapping(PointCount& out, char32_t c, Mapping m) {
    if (c < 0x80) {
        ++out.n;
        return;
    }
    const std::uint32_t key = std::uint32_t(c) * 4 + std::uint32_t(m) + 1;
    PointCount::Seen& slot = out.seen[key % out.seen.size()];
    if (slot.key != key) {
        PointCount one;
        append_mapping<PointCount>(one, c, m);
        slot = {key, std::uint32_t(one.n)};
    }
    out.n += slot.length;
}

// CPython's final-sigma rule: a capital sigma lowers to the final form when a cased letter
// precedes it and none follows it (case-ignorable code points skipped on both sides).
char32_t lower_sigma(const std::u32string& s, std::size_t i) {
    std::size_t j = i;
    char32_t c = 0;
    bool found = false;
    while (j > 0) {
        c = s[--j];
        if (!is_case_ignorable(c)) {
            found = true;
            break;
        }
    }
    bool final_sigma = found && is_cased(c);
    if (final_sigma) {
        std::size_t k = i + 1;
        while (k < s.size() && is_case_ignorable(s[k])) ++k;
        final_sigma = k == s.size() || !is_cased(s[k]);
    }
    return final_sigma ? 0x3C2 : 0x3C3;
}

// CPython's lower_ucs4: the full lower-case mapping, with the final-sigma rule.
template <class Out>
void append_lower(Out& out, const std::u32string& s, std::size_t i) {
    if (s[i] == 0x3A3) {
        put(out, lower_sigma(s, i));
    } else {
        append_mapping(out, s[i], Mapping::Lower);
    }
}

}  // namespace

std::u32string code_point_upper(char32_t c) {
    std::u32string out;
    append_mapping(out, c, Mapping::Upper);
    return out;
}

std::u32string code_point_lower(char32_t c) {
    std::u32string out;
    append_mapping(out, c, Mapping::Lower);
    return out;
}

namespace {

// The code points of `s` into `out`, its room kept.
void decode_into(std::string_view s, std::u32string& out) {
    out.clear();
    for (std::size_t i = 0; i < s.size();) out += utf8::next(s, i);
}

}  // namespace

namespace {

// The case changes of an ASCII text, which has no full mapping and no final sigma: into
// `out`, changed in place. Upper and lower also test the text as they go: false (the text is
// not ASCII) when a byte is not, so a text is read once.
bool ascii_change_case(std::string_view text, CaseChange change, std::string& out) {
    out.assign(text);
    char* p = out.data();
    const std::size_t n = out.size();
    // Branch-free, so the loops vectorise.
    const auto up = [](char& c) { c = char(c - (unsigned(c - 'a') < 26u ? 32 : 0)); };
    const auto down = [](char& c) { c = char(c + (unsigned(c - 'A') < 26u ? 32 : 0)); };
    unsigned char bits = 0;
    switch (change) {
        case CaseChange::Upper:
            for (std::size_t i = 0; i < n; ++i) {
                bits |= static_cast<unsigned char>(p[i]);
                up(p[i]);
            }
            return !(bits & 0x80);
        case CaseChange::Lower:
            for (std::size_t i = 0; i < n; ++i) {
                bits |= static_cast<unsigned char>(p[i]);
                down(p[i]);
            }
            return !(bits & 0x80);
        default:
            break;
    }
    if (!utf8::is_ascii(text)) return false;
    switch (change) {
        case CaseChange::Upper:
        case CaseChange::Lower:
            break;
        case CaseChange::Swapcase:
            for (std::size_t i = 0; i < n; ++i)
                p[i] = char(p[i] ^ (unsigned((p[i] | 0x20) - 'a') < 26u ? 0x20 : 0));
            break;
        case CaseChange::Capitalize:
            if (n > 0) up(p[0]);
            for (std::size_t i = 1; i < n; ++i) down(p[i]);
            break;
        case CaseChange::Title: {
            bool previous_cased = false;
            for (std::size_t i = 0; i < n; ++i) {
                if (previous_cased) {
                    down(p[i]);
                } else {
                    up(p[i]);
                }
                previous_cased = is_ascii_lower(char32_t(p[i])) || is_ascii_upper(char32_t(p[i]));
            }
            break;
        }
    }
    return true;
}

}  // namespace

namespace {

// CPython's case-changing loops over the code points of `s`, put to `out`.
template <class Out>
void change_points(const std::u32string& s, CaseChange change, Out& out) {
    bool previous_cased = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char32_t c = s[i];
        switch (change) {
            case CaseChange::Upper:
                append_mapping(out, c, Mapping::Upper);
                break;
            case CaseChange::Lower:
                append_lower(out, s, i);
                break;
            case CaseChange::Capitalize:
                if (i == 0) {
                    append_mapping(out, c, Mapping::Title);
                } else {
                    append_lower(out, s, i);
                }
                break;
            case CaseChange::Title:
                if (previous_cased) {
                    append_lower(out, s, i);
                } else {
                    append_mapping(out, c, Mapping::Title);
                }
                previous_cased = is_cased(c);
                break;
            case CaseChange::Swapcase:
                if (is_uppercase(c)) {
                    append_lower(out, s, i);
                } else if (is_lowercase(c)) {
                    append_mapping(out, c, Mapping::Upper);
                } else {
                    put(out, c);
                }
                break;
        }
    }
}

}  // namespace

std::string_view change_case(std::string_view text, CaseChange change, CaseRoom& room) {
    std::string& out = room.text;
    if (ascii_change_case(text, change, out)) return out;
    const std::u32string& s = room.points;
    decode_into(text, room.points);
    // A full mapping gives at most three code points: a text that could outgrow the size
    // limit is counted first, so an over-large result is refused before it is built.
    if (size_mul(s.size(), 3) > settings::max_elements()) {
        PointCount count;
        change_points(s, change, count);
        check_size(count.n, "a case-mapped text");
    }
    out.clear();
    out.reserve(text.size());
    change_points(s, change, out);
    return out;
}

std::string change_case(std::string_view text, CaseChange change) {
    CaseRoom room;
    change_case(text, change, room);
    return std::move(room.text);
}

// ---- character classes -------------------------------------------------------------------

namespace {

template <class Pred>
bool all_of(std::string_view text, Pred pred) noexcept {
    if (text.empty()) return false;
    for (std::size_t i = 0; i < text.size();) {
        // An ASCII byte is its own code point.
        const auto b = static_cast<unsigned char>(text[i]);
        const char32_t c = b < 0x80 ? char32_t(b) : utf8::next(text, i);
        if (b < 0x80) ++i;
        if (!pred(c)) return false;
    }
    return true;
}

// CPython's islower/isupper: no code point of the opposite case or title case, and at least
// one of the asked case.
template <class Same, class Other>
bool one_case(std::string_view text, Same same, Other other) noexcept {
    bool cased = false;
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = utf8::next(text, i);
        if (other(c) || is_titlecase(c)) return false;
        cased = cased || same(c);
    }
    return cased;
}

// CPython's istitle: every run of cased code points is one upper- or title-case code point
// followed by lower-case ones, and at least one run exists.
bool title_walk(std::string_view text) noexcept {
    bool cased = false, previous_cased = false;
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = utf8::next(text, i);
        if (is_uppercase(c) || is_titlecase(c)) {
            if (previous_cased) return false;
            previous_cased = cased = true;
        } else if (is_lowercase(c)) {
            if (!previous_cased) return false;
            previous_cased = cased = true;
        } else {
            previous_cased = false;
        }
    }
    return cased;
}

}  // namespace

bool is_text_class(std::string_view text, TextClass test) noexcept {
    switch (test) {
        case TextClass::Alpha:
            return all_of(text, is_alpha);
        case TextClass::Alnum:
            return all_of(text, [](char32_t c) { return is_alpha(c) || is_numeric(c); });
        case TextClass::Decimal:
            return all_of(text, is_decimal);
        case TextClass::Digit:
            return all_of(text, is_digit);
        case TextClass::Numeric:
            return all_of(text, is_numeric);
        case TextClass::Space:
            return all_of(text, is_python_space);
        case TextClass::Lower:
            return one_case(text, is_lowercase, is_uppercase);
        case TextClass::Upper:
            return one_case(text, is_uppercase, is_lowercase);
        case TextClass::Title:
            return title_walk(text);
    }
    return false;
}

// ---- stripping --------------------------------------------------------------------------

std::string_view strip_space(std::string_view text, bool left, bool right) noexcept {
    std::size_t begin = 0, end = text.size();
    // An ASCII byte is a whole code point, tested without decoding.
    const auto ascii_at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]) < 0x80; };
    if (left) {
        while (begin < end) {
            if (ascii_at(begin)) {
                if (!is_python_space(char32_t(text[begin]))) break;
                ++begin;
                continue;
            }
            std::size_t next = begin;
            if (!is_python_space(utf8::next(text, next))) break;
            begin = next;
        }
    }
    if (right) {
        while (end > begin) {
            if (ascii_at(end - 1)) {
                if (!is_python_space(char32_t(text[end - 1]))) break;
                --end;
                continue;
            }
            // The start of the last code point: back over continuation bytes.
            std::size_t start = end - 1;
            while (start > begin && end - start < 4 &&
                   (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
                --start;
            std::size_t next = start;
            char32_t c = utf8::next(text, next);
            if (next != end || !is_python_space(c)) break;
            end = start;
        }
    }
    return text.substr(begin, end - begin);
}

}  // namespace expression::unicode
