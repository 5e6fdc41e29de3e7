// Code points checked for a UTF-8 form (see utf8_points.hpp).
#include "host/utf8_points.hpp"

#include <unicode/utf8.h>

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#include <immintrin.h>
#endif

#include "value/vector_level.hpp"

namespace expression::utf8 {

namespace {

// Shifts and signed comparisons, which the vector instructions of every x86-64 have: a
// surrogate is 0x1B above bit 11, a unit beyond U+10FFFF above 0x10 past bit 16.
#define EXPRESSION_SCALAR_SCAN(ATTRIBUTE, SUFFIX)                                                \
    ATTRIBUTE bool scan##SUFFIX(const std::uint32_t* units, std::size_t n) noexcept {            \
        std::int32_t bad = 0;                                                                    \
        for (std::size_t k = 0; k < n; ++k) {                                                    \
            const std::uint32_t c = units[k];                                                    \
            bad |= std::int32_t(std::int32_t(c >> 16) > 0x10) | std::int32_t((c >> 11) == 0x1B); \
        }                                                                                        \
        return bad == 0;                                                                         \
    }

EXPRESSION_DEFINE_CLONES(EXPRESSION_SCALAR_SCAN)
#undef EXPRESSION_SCALAR_SCAN

}  // namespace

bool are_scalar_values(const std::uint32_t* units, std::size_t n) noexcept {
    EXPRESSION_DISPATCH(scan, units, n);
}

namespace {

// The units' bits gathered, and how many are past ASCII.
struct Gathered {
    std::uint32_t bits;
    std::size_t wide;
};

template <class Unit>
Gathered gather_base(const Unit* units, std::size_t n) noexcept {
    std::uint32_t bits = 0;
    std::size_t wide = 0;
    for (std::size_t k = 0; k < n; ++k) {
        bits |= units[k];
        wide += std::size_t(units[k] >= 0x80);
    }
    return {bits, wide};
}

#if EXPRESSION_VECTOR_CLONES
#define EXPRESSION_TARGET_MASKED \
    __attribute__((target("avx512f,avx512vl,avx512bw,avx512dq,popcnt")))

// Whether the masked AVX-512 loops below run: AVX-512 and a population count.
bool masked_vectors() noexcept {
    static const bool offered = [] {
        __builtin_cpu_init();
        return detail::vector_level() == 2 && __builtin_cpu_supports("popcnt");
    }();
    return offered;
}

// Sixteen units of a str's kind (one, two or four bytes) loaded masked, each widened to 32 bits.
template <class Unit>
EXPRESSION_TARGET_MASKED __m512i load_units(const Unit* units, __mmask16 here) noexcept {
    if constexpr (sizeof(Unit) == 1)
        return _mm512_cvtepu8_epi32(_mm_maskz_loadu_epi8(here, units));
    else if constexpr (sizeof(Unit) == 2)
        return _mm512_cvtepu16_epi32(_mm256_maskz_loadu_epi16(here, units));
    else
        return _mm512_maskz_loadu_epi32(here, units);
}

// Sixteen units at a time, the last ones loaded masked: a row is a few dozen units, too few
// for a vector loop with a unit-by-unit tail.
template <class Unit>
EXPRESSION_TARGET_MASKED Gathered gather_avx512(const Unit* units, std::size_t n) noexcept {
    const __m512i ascii_end = _mm512_set1_epi32(0x80);
    __m512i bits = _mm512_setzero_si512();
    std::size_t wide = 0;
    for (std::size_t k = 0; k < n; k += 16) {
        const std::size_t left = n - k;
        const auto here = __mmask16(left >= 16 ? 0xFFFF : (1u << left) - 1);
        const __m512i u = load_units(units + k, here);
        bits = _mm512_or_si512(bits, u);
        wide += std::size_t(_mm_popcnt_u32(_mm512_cmpge_epu32_mask(u, ascii_end)));
    }
    return {std::uint32_t(_mm512_reduce_or_epi32(bits)), wide};
}
#endif

template <class Unit>
Gathered gather(const Unit* units, std::size_t n) noexcept {
#if EXPRESSION_VECTOR_CLONES
    if (masked_vectors()) return gather_avx512(units, n);
#endif
    return gather_base(units, n);
}

#if EXPRESSION_VECTOR_CLONES
#define EXPRESSION_TARGET_VBMI2                                                  \
    __attribute__((                                                              \
        target("avx512f,avx512vl,avx512bw,avx512dq,avx512vbmi2,bmi,bmi2,popcnt," \
               "prefer-vector-width=512")))

// Whether the processor compresses bytes in vectors (AVX-512 VBMI2) and deposits bits (BMI2).
bool compresses_bytes() noexcept {
    static const bool offered = [] {
        __builtin_cpu_init();
        return masked_vectors() && __builtin_cpu_supports("avx512vbmi2") &&
               __builtin_cpu_supports("bmi2");
    }();
    return offered;
}

// Units below U+0800, sixteen at a time: each becomes its lead byte and its continuation
// byte side by side, and the continuation bytes of ASCII units are compressed out. False,
// having written a part, at a unit from U+0800 up.
template <class Unit>
EXPRESSION_TARGET_VBMI2 bool write_narrow_vbmi2(const Unit* units, std::size_t n,
                                                char* d) noexcept {
    const __m512i ascii_end = _mm512_set1_epi32(0x80), two_end = _mm512_set1_epi32(0x800);
    const __m512i lead = _mm512_set1_epi32(0xC0), low6 = _mm512_set1_epi32(0x3F);
    std::size_t at = 0;
    for (std::size_t k = 0; k < n; k += 16) {
        const std::size_t left = n - k;
        const auto here = __mmask16(left >= 16 ? 0xFFFF : (1u << left) - 1);
        const __m512i u = load_units(units + k, here);
        if (_mm512_cmpge_epu32_mask(u, two_end)) return false;
        const __mmask16 ascii = _mm512_cmplt_epu32_mask(u, ascii_end);
        const __m512i first =
            _mm512_mask_blend_epi32(ascii, _mm512_or_si512(lead, _mm512_srli_epi32(u, 6)), u);
        const __m512i second = _mm512_or_si512(ascii_end, _mm512_and_si512(u, low6));
        const __m256i pairs =
            _mm512_cvtepi32_epi16(_mm512_or_si512(first, _mm512_slli_epi32(second, 8)));
        // Byte 2i for each unit here, byte 2i + 1 for those past ASCII.
        const std::uint32_t kept =
            _pdep_u32(here, 0x55555555u) | _pdep_u32(std::uint32_t(here & ~ascii), 0xAAAAAAAAu);
        const unsigned count = unsigned(_mm_popcnt_u32(kept));
        _mm256_mask_storeu_epi8(d + at, _bzhi_u32(~0u, count),
                                _mm256_maskz_compress_epi8(kept, pairs));
        at += count;
    }
    return true;
}
#endif

#if EXPRESSION_VECTOR_CLONES
// One-byte units, 32 at a time (the last ones loaded masked): each becomes its lead byte
// and its continuation byte side by side in a 16-bit lane, and the continuation bytes of
// ASCII units are compressed out, so a str's few dozen characters take a pass or two.
EXPRESSION_TARGET_VBMI2 void write_bytes_vbmi2(const std::uint8_t* units, std::size_t n,
                                               char* d) noexcept {
    const __m512i ascii_end = _mm512_set1_epi16(0x80), lead = _mm512_set1_epi16(0xC0);
    const __m512i low6 = _mm512_set1_epi16(0x3F);
    std::size_t at = 0;
    for (std::size_t k = 0; k < n; k += 32) {
        const std::size_t left = n - k;
        const auto here = __mmask32(left >= 32 ? ~0u : (1u << left) - 1);
        const __m512i u = _mm512_cvtepu8_epi16(_mm256_maskz_loadu_epi8(here, units + k));
        const __mmask32 ascii = _mm512_cmplt_epu16_mask(u, ascii_end);
        const __m512i first =
            _mm512_mask_blend_epi16(ascii, _mm512_or_si512(lead, _mm512_srli_epi16(u, 6)), u);
        const __m512i second = _mm512_or_si512(ascii_end, _mm512_and_si512(u, low6));
        const __m512i pairs = _mm512_or_si512(first, _mm512_slli_epi16(second, 8));
        // Byte 2i for each unit here, byte 2i + 1 for those past ASCII.
        const std::uint64_t kept = _pdep_u64(here, 0x5555555555555555ULL) |
                                   _pdep_u64(std::uint32_t(here & ~ascii), 0xAAAAAAAAAAAAAAAAULL);
        const auto count = unsigned(_mm_popcnt_u64(kept));
        _mm512_mask_storeu_epi8(d + at, _bzhi_u64(~0ULL, count),
                                _mm512_maskz_compress_epi8(kept, pairs));
        at += count;
    }
}
#endif

// One pass counts the units past ASCII and gathers their bits: ASCII, the usual case, is one
// byte per unit; units below U+0800 (Latin, Greek, Cyrillic, Hebrew, Arabic ...) are written
// without a branch per unit, which accented letters at random places would mispredict; wider
// ones are first checked to be Unicode scalar values.
template <class Unit>
std::size_t units_size(const Unit* units, std::size_t n) noexcept {
    const auto [bits, wide] = gather(units, n);
    if (bits < 0x800) return n + wide;
    std::size_t bytes = n;
    std::uint32_t invalid = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const std::uint32_t c = units[k];
        bytes += std::size_t(c >= 0x80) + std::size_t(c >= 0x800) + std::size_t(c >= 0x10000);
        invalid |= std::uint32_t(c > 0x10FFFF) | std::uint32_t((c & 0xFFFFF800u) == 0xD800u);
    }
    return invalid ? SIZE_MAX : bytes;
}

template <class Unit>
void write_units(const Unit* units, std::size_t n, std::size_t bytes, char* d) noexcept {
    if (bytes == n) {  // ASCII: one narrowing pass
        for (std::size_t k = 0; k < n; ++k) d[k] = char(units[k]);
        return;
    }
#if EXPRESSION_VECTOR_CLONES
    if constexpr (sizeof(Unit) == 1) {
        if (compresses_bytes()) return write_bytes_vbmi2(units, n, d);
    }
    if (compresses_bytes() && write_narrow_vbmi2(units, n, d)) return;
#endif
    std::uint32_t bits = 0;
    for (std::size_t k = 0; k < n; ++k) bits |= units[k];
    if (bits < 0x800) {
        std::size_t at = 0;
        // Two bytes stored for every unit but the last: one that takes one byte has another
        // unit after it, whose byte overwrites the second.
        for (std::size_t k = 0; k + 1 < n; ++k) {
            const std::uint32_t c = units[k];
            const std::uint32_t two = (0x80 | (c & 0x3F)) << 8 | (0xC0 | (c >> 6));
            const std::uint32_t is_wide = std::uint32_t(c >= 0x80);
            const auto w = std::uint16_t(c ^ ((0u - is_wide) & (two ^ c)));
            std::memcpy(d + at, &w, 2);  // little-endian: the lead byte first
            at += 1 + is_wide;
        }
        const std::uint32_t c = units[n - 1];
        if (c < 0x80) {
            d[at] = char(c);
        } else {
            d[at] = char(0xC0 | (c >> 6));
            d[at + 1] = char(0x80 | (c & 0x3F));
        }
        return;
    }
    std::int32_t at = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const std::uint32_t c = units[k];
        if (c < 0x80)
            d[at++] = char(c);
        else
            U8_APPEND_UNSAFE(d, at, c);  // a scalar value: 2 to 4 bytes
    }
}

}  // namespace

std::size_t points_size(const std::uint32_t* units, std::size_t n) noexcept {
    return units_size(units, n);
}
std::size_t points_size(const std::uint16_t* units, std::size_t n) noexcept {
    return units_size(units, n);
}
void write_points(const std::uint32_t* units, std::size_t n, std::size_t bytes, char* d) noexcept {
    write_units(units, n, bytes, d);
}
void write_points(const std::uint16_t* units, std::size_t n, std::size_t bytes, char* d) noexcept {
    write_units(units, n, bytes, d);
}
void write_points(const std::uint8_t* units, std::size_t n, std::size_t bytes, char* d) noexcept {
    write_units(units, n, bytes, d);
}

namespace {

// What one pass over a UTF-8 text finds, eight bytes at a time: whether it is ASCII, whether
// it holds only one- and two-byte sequences (no byte from 0xE0 up), and its code points if
// it is well-formed (the bytes that are no continuation byte).
struct Survey {
    bool ascii, narrow;
    std::size_t points;
};

Survey survey(const unsigned char* p, std::size_t n) noexcept {
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL, kOnes = 0x0101010101010101ULL;
    std::uint64_t high = 0, wide = 0;
    std::size_t continuations = 0, i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        high |= w;
        wide |= w & (w << 1) & (w << 2);  // bits 7, 6 and 5 of a byte: 0xE0 and up
        continuations += ((w & ~(w << 1) & kHigh) >> 7) * kOnes >> 56;
    }
    for (; i < n; ++i) {
        high |= p[i];
        wide |= std::uint64_t(p[i] >= 0xE0) << 7;
        continuations += (p[i] & 0xC0) == 0x80;
    }
    return {(high & kHigh) == 0, (wide & kHigh) == 0, n - continuations};
}

// The largest code point a unit of type Unit holds.
template <class Unit>
constexpr std::uint32_t kUnitMax = sizeof(Unit) == 1   ? 0xFF
                                   : sizeof(Unit) == 2 ? 0xFFFF
                                                       : 0x10FFFF;

// One- and two-byte sequences alone, without a branch per byte (accented letters at random
// places would mispredict one): a lead byte is written as a unit, which its continuation
// byte then overwrites with the code point. False for ill-formed UTF-8, and for a lead byte
// of a code point past the unit (C4 and up for one byte).
template <class Unit>
bool read_narrow(const unsigned char* p, std::size_t n, Unit* out) noexcept {
    if (n > 0 && (p[0] & 0xC0) == 0x80) return false;  // so nothing is written before `out`
    std::size_t k = 0;
    std::uint32_t bad = 0, lead = 0;  // the byte before, when it is a lead byte
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t b = p[i];
        const std::uint32_t continuation = std::uint32_t((b & 0xC0) == 0x80);
        // A continuation byte only after a lead, a lead only before one; C0 and C1 lead
        // overlong forms.
        bad |= continuation ^ std::uint32_t(lead != 0);
        bad |= std::uint32_t((b & 0xFE) == 0xC0);
        if constexpr (sizeof(Unit) == 1) bad |= std::uint32_t(b >= 0xC4);
        const std::uint32_t two = (lead & 0x1F) << 6 | (b & 0x3F);
        out[k - continuation] = Unit(continuation ? two : b);
        k += 1 - continuation;
        lead = b >= 0xC0 ? b : 0;
    }
    return (bad | std::uint32_t(lead != 0)) == 0;
}

// Any well-formed UTF-8, a sequence at a time, into room for `room` code points; a code
// point past the unit counts as ill-formed.
template <class Unit>
std::size_t read_any(const unsigned char* p, std::size_t n, Unit* out, std::size_t room) noexcept {
    auto continuation = [&](std::size_t k) { return k < n && (p[k] & 0xC0) == 0x80; };
    std::size_t k = 0;
    for (std::size_t i = 0; i < n; ++k) {
        if (k == room) return kNoRoom;
        const std::uint32_t b = p[i];
        std::uint32_t c;
        if (b < 0x80) {
            c = b;
            ++i;
        } else if (b >= 0xC2 && b <= 0xDF) {
            if (!continuation(i + 1)) return kIllFormed;
            c = (b & 0x1F) << 6 | (p[i + 1] & 0x3F);
            i += 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            if (!continuation(i + 1) || !continuation(i + 2)) return kIllFormed;
            // E0 needs A0..BF (no overlong form), ED needs 80..9F (no surrogate).
            if ((b == 0xE0 && p[i + 1] < 0xA0) || (b == 0xED && p[i + 1] > 0x9F)) return kIllFormed;
            c = (b & 0x0F) << 12 | std::uint32_t(p[i + 1] & 0x3F) << 6 | (p[i + 2] & 0x3F);
            i += 3;
        } else if (b >= 0xF0 && b <= 0xF4) {
            if (!continuation(i + 1) || !continuation(i + 2) || !continuation(i + 3))
                return kIllFormed;
            // F0 needs 90..BF (no overlong form), F4 needs 80..8F (nothing past U+10FFFF).
            if ((b == 0xF0 && p[i + 1] < 0x90) || (b == 0xF4 && p[i + 1] > 0x8F)) return kIllFormed;
            c = (b & 0x07) << 18 | std::uint32_t(p[i + 1] & 0x3F) << 12 |
                std::uint32_t(p[i + 2] & 0x3F) << 6 | (p[i + 3] & 0x3F);
            i += 4;
        } else {
            return kIllFormed;
        }
        if (c > kUnitMax<Unit>) return kIllFormed;
        out[k] = Unit(c);
    }
    return k;
}

// What `read_points_avx512` answers for a text with a byte from 0xE0 up (0xC4 up for one-byte
// units), for `read_any`.
constexpr std::size_t kWide = SIZE_MAX - 2;

template <class Unit>
std::size_t read_points_base(const unsigned char* p, std::size_t n, Unit* out,
                             std::size_t room) noexcept {
    const Survey text = survey(p, n);
    if (text.ascii) {
        if (n > room) return kNoRoom;
        for (std::size_t k = 0; k < n; ++k) out[k] = p[k];
        return n;
    }
    if (!text.narrow) return read_any(p, n, out, room);
    // Ill-formed text may count more points than it decodes to: it fails in any case.
    if (text.points > room) return kNoRoom;
    return read_narrow(p, n, out) ? text.points : kIllFormed;
}

#if EXPRESSION_VECTOR_CLONES
// One pass, sixteen bytes at a time (the last ones loaded masked), each byte widened to a
// unit beside the byte after it: a lead byte and the next make the code point, a continuation
// byte is dropped (compressed out), so every block stands alone. The units are compressed in a
// register and stored masked, narrowed to Unit on the way: a compressing store to memory is
// slow on some processors. `kWide` at a byte from 0xE0 up (0xC4 up for one-byte units).
template <class Unit>
EXPRESSION_TARGET_MASKED std::size_t read_points_avx512(const unsigned char* p, std::size_t n,
                                                        Unit* out, std::size_t room) noexcept {
    const __m512i top2 = _mm512_set1_epi32(0xC0), tail = _mm512_set1_epi32(0x80);
    const __m512i low5 = _mm512_set1_epi32(0x1F), low6 = _mm512_set1_epi32(0x3F);
    const __m512i not1 = _mm512_set1_epi32(0xFE);
    const __m512i wide = _mm512_set1_epi32(sizeof(Unit) == 1 ? 0xC4 : 0xE0);
    if (n > 0 && (p[0] & 0xC0) == 0x80) return kIllFormed;
    std::size_t k = 0;
    __mmask16 bad = 0;
    for (std::size_t i = 0; i < n; i += 16) {
        const std::size_t left = n - i;
        const auto here = __mmask16(left >= 16 ? 0xFFFF : (1u << left) - 1);
        const auto after = __mmask16(left >= 17 ? 0xFFFF : (1u << (left - 1)) - 1);
        const __m512i b = _mm512_cvtepu8_epi32(_mm_maskz_loadu_epi8(here, p + i));
        const __m512i next = _mm512_cvtepu8_epi32(_mm_maskz_loadu_epi8(after, p + i + 1));
        if (_mm512_cmpge_epu32_mask(b, wide)) return kWide;
        const __mmask16 continuation = _mm512_cmpeq_epi32_mask(_mm512_and_si512(b, top2), tail);
        const __mmask16 lead = _mm512_cmpge_epu32_mask(b, top2);
        const __mmask16 next_continues =
            _mm512_cmpeq_epi32_mask(_mm512_and_si512(next, top2), tail);
        // A lead byte exactly before a continuation byte (so none ends the text); C0 and C1
        // lead overlong forms.
        bad |= __mmask16(lead ^ next_continues);
        bad |= _mm512_cmpeq_epi32_mask(_mm512_and_si512(b, not1), top2);
        const __m512i two = _mm512_or_si512(_mm512_slli_epi32(_mm512_and_si512(b, low5), 6),
                                            _mm512_and_si512(next, low6));
        const __m512i units = _mm512_mask_blend_epi32(lead, b, two);
        const auto kept = __mmask16(here & ~continuation);
        const unsigned count = unsigned(_mm_popcnt_u32(kept));
        if (k + count > room) return bad ? kIllFormed : kNoRoom;
        const auto stored = __mmask16((1u << count) - 1);
        const __m512i packed = _mm512_maskz_compress_epi32(kept, units);
        if constexpr (sizeof(Unit) == 4)
            _mm512_mask_storeu_epi32(out + k, stored, packed);
        else if constexpr (sizeof(Unit) == 2)
            _mm512_mask_cvtepi32_storeu_epi16(out + k, stored, packed);
        else
            _mm512_mask_cvtepi32_storeu_epi8(out + k, stored, packed);
        k += count;
    }
    return bad ? kIllFormed : k;
}

// Code points below U+0100 into one-byte units, 64 bytes at a time (the last ones loaded
// masked), as `read_points_avx512` reads them sixteen at a time: a text of a few dozen bytes
// is one block. The lead bytes' two low bits and their continuation byte's six make the
// unit; the continuation bytes are compressed out. `kWide` at a byte from 0xC4 up.
EXPRESSION_TARGET_VBMI2 std::size_t read_bytes_vbmi2(const unsigned char* p, std::size_t n,
                                                     std::uint8_t* out, std::size_t room) noexcept {
    const __m512i top2 = _mm512_set1_epi8(char(0xC0)), tail = _mm512_set1_epi8(char(0x80));
    const __m512i low6 = _mm512_set1_epi8(0x3F), not1 = _mm512_set1_epi8(char(0xFE));
    const __m512i wide = _mm512_set1_epi8(char(0xC4));
    if (n > 0 && (p[0] & 0xC0) == 0x80) return kIllFormed;
    std::size_t k = 0;
    __mmask64 bad = 0;
    for (std::size_t i = 0; i < n; i += 64) {
        const std::size_t left = n - i;
        const __mmask64 here = left >= 64 ? ~__mmask64(0) : (__mmask64(1) << left) - 1;
        const __mmask64 after = left >= 65 ? ~__mmask64(0) : (__mmask64(1) << (left - 1)) - 1;
        const __m512i b = _mm512_maskz_loadu_epi8(here, p + i);
        const __m512i next = _mm512_maskz_loadu_epi8(after, p + i + 1);
        if (_mm512_cmpge_epu8_mask(b, wide)) return kWide;
        const __mmask64 continuation = _mm512_cmpeq_epi8_mask(_mm512_and_si512(b, top2), tail);
        const __mmask64 lead = _mm512_cmpge_epu8_mask(b, top2);
        const __mmask64 next_continues = _mm512_cmpeq_epi8_mask(_mm512_and_si512(next, top2), tail);
        bad |= lead ^ next_continues;
        bad |= _mm512_cmpeq_epi8_mask(_mm512_and_si512(b, not1), top2);
        // Shifted in 16-bit lanes, each byte keeps only its own two low bits as its top two.
        const __m512i two = _mm512_or_si512(_mm512_and_si512(_mm512_slli_epi16(b, 6), top2),
                                            _mm512_and_si512(next, low6));
        const __m512i units = _mm512_mask_blend_epi8(lead, b, two);
        const __mmask64 kept = here & ~continuation;
        const std::size_t count = std::size_t(_mm_popcnt_u64(kept));
        if (k + count > room) return bad ? kIllFormed : kNoRoom;
        _mm512_mask_storeu_epi8(out + k, _bzhi_u64(~0ULL, unsigned(count)),
                                _mm512_maskz_compress_epi8(kept, units));
        k += count;
    }
    return bad ? kIllFormed : k;
}

// The continuation bytes of a text, 64 bytes at a time (the last ones loaded masked).
EXPRESSION_TARGET_MASKED std::size_t continuations_avx512(const unsigned char* p,
                                                          std::size_t n) noexcept {
    const __m512i top2 = _mm512_set1_epi8(char(0xC0)), tail = _mm512_set1_epi8(char(0x80));
    std::size_t continuations = 0;
    for (std::size_t i = 0; i < n; i += 64) {
        const std::size_t left = n - i;
        const __mmask64 here = left >= 64 ? ~__mmask64(0) : (__mmask64(1) << left) - 1;
        const __m512i b = _mm512_maskz_loadu_epi8(here, p + i);
        continuations +=
            std::size_t(_mm_popcnt_u64(_mm512_cmpeq_epi8_mask(_mm512_and_si512(b, top2), tail)));
    }
    return continuations;
}

// The code points and the lead bytes of a text, 64 bytes at a time (the last ones loaded
// masked): a text is read in one load or two.
EXPRESSION_TARGET_MASKED PointsKind measure_avx512(const unsigned char* p, std::size_t n) noexcept {
    const __m512i top2 = _mm512_set1_epi8(char(0xC0)), tail = _mm512_set1_epi8(char(0x80));
    __m512i most = _mm512_setzero_si512();
    std::size_t continuations = 0;
    for (std::size_t i = 0; i < n; i += 64) {
        const std::size_t left = n - i;
        const __mmask64 here = left >= 64 ? ~__mmask64(0) : (__mmask64(1) << left) - 1;
        const __m512i b = _mm512_maskz_loadu_epi8(here, p + i);
        most = _mm512_max_epu8(most, b);
        continuations +=
            std::size_t(_mm_popcnt_u64(_mm512_cmpeq_epi8_mask(_mm512_and_si512(b, top2), tail)));
    }
    const bool past_ffff = _mm512_cmpge_epu8_mask(most, _mm512_set1_epi8(char(0xF0))) != 0;
    const bool past_ff = _mm512_cmpge_epu8_mask(most, _mm512_set1_epi8(char(0xC4))) != 0;
    const bool past_ascii = _mm512_cmpge_epu8_mask(most, tail) != 0;
    const std::uint32_t widest = past_ffff ? 0x10FFFF : past_ff ? 0xFFFF : past_ascii ? 0xFF : 0x7F;
    return {n - continuations, widest};
}
#endif

template <class Unit>
std::size_t read_units(std::string_view s, Unit* out, std::size_t room) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
#if EXPRESSION_VECTOR_CLONES
    if (sizeof(Unit) == 1 && compresses_bytes()) {
        const std::size_t k = read_bytes_vbmi2(p, n, reinterpret_cast<std::uint8_t*>(out), room);
        return k == kWide ? read_any(p, n, out, room) : k;
    }
    if (masked_vectors()) {
        const std::size_t k = read_points_avx512(p, n, out, room);
        return k == kWide ? read_any(p, n, out, room) : k;
    }
#endif
    return read_points_base(p, n, out, room);
}

}  // namespace

std::size_t read_points(std::string_view s, std::uint32_t* out, std::size_t room) noexcept {
    return read_units(s, out, room);
}
std::size_t read_points(std::string_view s, std::uint16_t* out, std::size_t room) noexcept {
    return read_units(s, out, room);
}
std::size_t read_points(std::string_view s, std::uint8_t* out, std::size_t room) noexcept {
    return read_units(s, out, room);
}

// Lead bytes tell the widest code point: C4 and up start one past U+00FF, F0 and up one past
// U+FFFF; the code points are the bytes that are no continuation byte.
PointsKind measure_points(std::string_view s) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
#if EXPRESSION_VECTOR_CLONES
    if (masked_vectors()) return measure_avx512(p, n);
#endif
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL, kOnes = 0x0101010101010101ULL;
    std::uint64_t high = 0, past_ff = 0, past_ffff = 0;
    std::size_t continuations = 0, i = 0;
    const auto add = [&](std::uint64_t w) {
        // Bit 7 of each byte: 0x80 and up; C4 and up (bits 7 and 6, and one of 5 to 2); F0
        // and up (bits 7 to 4).
        high |= w;
        past_ff |= w & (w << 1) & ((w << 2) | (w << 3) | (w << 4) | (w << 5));
        past_ffff |= w & (w << 1) & (w << 2) & (w << 3);
        continuations += ((w & ~(w << 1) & kHigh) >> 7) * kOnes >> 56;
    };
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        add(w);
    }
    if (i < n) {
        std::uint64_t w = 0;
        std::memcpy(&w, p + i, n - i);  // zero bytes past the text count for nothing
        add(w);
    }
    const std::uint32_t widest = (past_ffff & kHigh) ? 0x10FFFF
                                 : (past_ff & kHigh) ? 0xFFFF
                                 : (high & kHigh)    ? 0xFF
                                                     : 0x7F;
    return {n - continuations, widest};
}

std::size_t vector_points(std::string_view s) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
#if EXPRESSION_VECTOR_CLONES
    if (masked_vectors()) return s.size() - continuations_avx512(p, s.size());
#endif
    std::size_t continuations = 0;
    for (std::size_t i = 0; i < s.size(); ++i) continuations += (p[i] & 0xC0) == 0x80;
    return s.size() - continuations;
}

bool assign_points(std::string& out, const std::uint32_t* units, std::size_t n) {
    const std::size_t bytes = points_size(units, n);
    if (bytes == SIZE_MAX) return false;
    out.resize(bytes);
    write_points(units, n, bytes, out.data());
    return true;
}

}  // namespace expression::utf8
