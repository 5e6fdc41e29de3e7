// UTF-8 text as code points: decoding, encoding, ASCII and validity tests, for the text
// functions that count, index and slice in code points.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "expression/errors.hpp"

namespace expression::utf8 {

/// Length in bytes of the sequence that `lead` starts (1 for a byte that starts none: a
/// continuation byte, an overlong lead C0/C1, or F5 and above).
inline std::size_t sequence_length(unsigned char lead) noexcept {
    return lead >= 0xF0 && lead < 0xF5   ? 4
           : lead >= 0xE0 && lead < 0xF0 ? 3
           : lead >= 0xC2 && lead < 0xE0 ? 2
                                         : 1;
}

/// The code point at byte `i` of `s`, advancing `i` past it. A byte that starts no valid
/// sequence stands for itself (U+0080..U+00FF), so every text decodes, nothing is dropped
/// and no input makes the walk stop or overrun.
inline char32_t next(std::string_view s, std::size_t& i) noexcept {
    const auto b = static_cast<unsigned char>(s[i]);
    const std::size_t n = sequence_length(b);
    if (n == 1 || s.size() - i < n) {
        ++i;
        return b;
    }
    char32_t c = b & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
        const auto cont = static_cast<unsigned char>(s[i + k]);
        if ((cont & 0xC0) != 0x80) {
            ++i;
            return b;
        }
        c = (c << 6) | (cont & 0x3F);
    }
    i += n;
    return c;
}

/// Every code point of `s`.
inline std::u32string decode(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) out.push_back(next(s, i));
    return out;
}

/// Writes the UTF-8 form of `c` to `out` (room for 4 bytes), giving its length.
inline std::size_t encode_point(char32_t c, char* out) noexcept {
    if (c < 0x80) {
        out[0] = char(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = char(0xC0 | (c >> 6));
        out[1] = char(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = char(0xE0 | (c >> 12));
        out[1] = char(0x80 | ((c >> 6) & 0x3F));
        out[2] = char(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = char(0xF0 | (c >> 18));
    out[1] = char(0x80 | ((c >> 12) & 0x3F));
    out[2] = char(0x80 | ((c >> 6) & 0x3F));
    out[3] = char(0x80 | (c & 0x3F));
    return 4;
}

/// Appends the UTF-8 form of `c` to `out`.
inline void append(std::string& out, char32_t c) {
    char b[4];
    out.append(b, encode_point(c, b));
}

inline std::string encode(std::u32string_view points) {
    std::string out;
    out.reserve(points.size());
    for (char32_t c : points) append(out, c);
    return out;
}

/// True when every byte of `s` is ASCII (then byte and code-point positions agree).
/// Eight bytes at a time: the test runs on every text of a column.
inline bool is_ascii(std::string_view s) noexcept {
    const char* p = s.data();
    std::size_t n = s.size(), i = 0;
    std::uint64_t bits = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        bits |= w;
    }
    for (; i < n; ++i) bits |= static_cast<unsigned char>(p[i]);
    return (bits & 0x8080808080808080ULL) == 0;
}

/// True when the `n` code points at `units` all have a UTF-8 form (no surrogate, nothing
/// above U+10FFFF), as in a NumPy `<U` text: one pass without a branch per unit, compiled for
/// each vector width (utf8_points.cpp).
bool are_scalar_values(const std::uint32_t* units, std::size_t n) noexcept;

/// Bytes of the UTF-8 of `n` code points (a NumPy `<U` text's units, or a Python str's of
/// one, two or four bytes a character), or SIZE_MAX when one of them has no UTF-8 form (a
/// surrogate, a unit beyond U+10FFFF).
std::size_t points_size(const std::uint32_t* units, std::size_t n) noexcept;
std::size_t points_size(const std::uint16_t* units, std::size_t n) noexcept;
/// One-byte units all have one, of two bytes past ASCII: counted eight at a time, in line,
/// as a str of a few dozen characters is read.
inline std::size_t points_size(const std::uint8_t* units, std::size_t n) noexcept {
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL, kOnes = 0x0101010101010101ULL;
    std::size_t wide = 0, i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, units + i, 8);
        wide += ((w & kHigh) >> 7) * kOnes >> 56;  // bit 7 of each byte, summed by one multiply
    }
    for (; i < n; ++i) wide += units[i] >> 7;
    return n + wide;
}
/// Writes the UTF-8 of `n` code points that all have one, `bytes` in all (`points_size`).
/// Example: const std::uint8_t units[] = {'J', 'o', 0xE3, 'o'}; write_points(units, 4, 5, out)
/// writes "João".
void write_points(const std::uint32_t* units, std::size_t n, std::size_t bytes, char* out) noexcept;
void write_points(const std::uint16_t* units, std::size_t n, std::size_t bytes, char* out) noexcept;
void write_points(const std::uint8_t* units, std::size_t n, std::size_t bytes, char* out) noexcept;

/// What `read_points` answers for a text that is not well-formed UTF-8 (as Python decodes it),
/// and for one of more code points than the room it was given.
inline constexpr std::size_t kIllFormed = SIZE_MAX;
inline constexpr std::size_t kNoRoom = SIZE_MAX - 1;
/// The code points of the UTF-8 text `s` into `out`, which has room for `room` of them (the
/// inverse of `write_points`, as a NumPy `<U` row is written): their count, `kNoRoom` with
/// `out` unspecified when there are more, `kIllFormed` for ill-formed UTF-8.
/// Example: std::uint32_t row[8]; read_points("João", row, 8) == 4
std::size_t read_points(std::string_view s, std::uint32_t* out, std::size_t room) noexcept;
/// The same into narrower units, as a str of one or two bytes a character holds them: a code
/// point past the unit (U+00FF, U+FFFF) counts as ill-formed.
std::size_t read_points(std::string_view s, std::uint16_t* out, std::size_t room) noexcept;
std::size_t read_points(std::string_view s, std::uint8_t* out, std::size_t room) noexcept;

/// What one pass over a UTF-8 text tells of the code points it decodes to, when it is
/// well-formed: how many, and the widest unit they need, as the largest code point of its
/// range (0x7F for ASCII, 0xFF, 0xFFFF or 0x10FFFF), so a str of their kind can be made
/// before they are read. Ill-formed text gives figures that `read_points` then refuses.
/// Example: measure_points("João") == PointsKind{4, 0xFF}
struct PointsKind {
    std::size_t points;
    std::uint32_t widest;
    bool operator==(const PointsKind&) const = default;
};
PointsKind measure_points(std::string_view s) noexcept;

/// The code points of a UTF-8 text (the bytes that are no continuation byte) in one masked
/// vector pass where the processor has one: for a text longer than a few words, which
/// `utf8_length` counts a word at a time.
std::size_t vector_points(std::string_view s) noexcept;

/// The UTF-8 of `n` code points (a NumPy `<U` text's units) into `out`, sized once; false,
/// with `out` unspecified, when one of them has no UTF-8 form (a surrogate, a unit beyond
/// U+10FFFF), for the caller to refuse as its host does.
bool assign_points(std::string& out, const std::uint32_t* units, std::size_t n);

/// True when `s` is well-formed UTF-8 as Python decodes it: no overlong form, no surrogate,
/// nothing above U+10FFFF, no cut sequence. ASCII runs are passed eight bytes at a time.
inline bool is_valid(std::string_view s) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    auto continuation = [&](std::size_t k) { return k < n && (p[k] & 0xC0) == 0x80; };
    while (i < n) {
        if (i + 8 <= n) {
            std::uint64_t w;
            std::memcpy(&w, p + i, 8);
            if ((w & 0x8080808080808080ULL) == 0) {
                i += 8;
                continue;
            }
        }
        const unsigned char b = p[i];
        if (b < 0x80) {
            ++i;
        } else if (b >= 0xC2 && b <= 0xDF) {
            if (!continuation(i + 1)) return false;
            i += 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            if (!continuation(i + 1) || !continuation(i + 2)) return false;
            // E0 needs A0..BF (no overlong form), ED needs 80..9F (no surrogate).
            if ((b == 0xE0 && p[i + 1] < 0xA0) || (b == 0xED && p[i + 1] > 0x9F)) return false;
            i += 3;
        } else if (b >= 0xF0 && b <= 0xF4) {
            if (!continuation(i + 1) || !continuation(i + 2) || !continuation(i + 3)) return false;
            // F0 needs 90..BF (no overlong form), F4 needs 80..8F (nothing past U+10FFFF).
            if ((b == 0xF0 && p[i + 1] < 0x90) || (b == 0xF4 && p[i + 1] > 0x8F)) return false;
            i += 4;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace expression::utf8
