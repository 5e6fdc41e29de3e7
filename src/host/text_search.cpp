// The two-way substring search, written once over a direction: a backward search is the
// forward one over the text and the pattern read from their ends.
#include "host/text_search.hpp"

#include <algorithm>
#include <cstring>

namespace expression::text_search {

namespace {

// Bytes read from the start.
struct Forward {
    const unsigned char* p;
    unsigned char operator[](std::size_t i) const noexcept { return p[i]; }
    // The first index in [from, from + count) holding `b`, or npos.
    std::size_t find_byte(unsigned char b, std::size_t from, std::size_t count) const noexcept {
        const void* at = std::memchr(p + from, b, count);
        return at ? std::size_t(static_cast<const unsigned char*>(at) - p) : npos;
    }
    // Whether [i, i + count) and [j, j + count) hold the same bytes.
    bool same(std::size_t i, std::size_t j, std::size_t count) const noexcept {
        return std::memcmp(p + i, p + j, count) == 0;
    }
};

// Bytes read from the end: index 0 is the last byte.
struct Backward {
    const unsigned char* p;
    std::size_t n;
    unsigned char operator[](std::size_t i) const noexcept { return p[n - 1 - i]; }
    std::size_t find_byte(unsigned char b, std::size_t from, std::size_t count) const noexcept {
        const void* at = memrchr(p + (n - from - count), b, count);
        return at ? n - 1 - std::size_t(static_cast<const unsigned char*>(at) - p) : npos;
    }
    bool same(std::size_t i, std::size_t j, std::size_t count) const noexcept {
        return std::memcmp(p + (n - i - count), p + (n - j - count), count) == 0;
    }
};

const unsigned char* bytes(std::string_view s) noexcept {
    return reinterpret_cast<const unsigned char*>(s.data());
}

// The critical factorisation of x[0, m): the larger of the maximal suffixes under the byte
// order and its reverse, and the period of that suffix.
template <class View>
Needle::Plan factorize(const View& x, std::size_t m) noexcept {
    Needle::Plan plan;
    if (m < 3) {
        plan.suffix = m - 1;
        plan.period = 1;
    } else {
        auto maximal_suffix = [&](bool reversed, std::size_t& period) {
            // Indices start at "-1" (SIZE_MAX), so x[start + k] wraps to x[k - 1].
            std::size_t start = std::size_t(-1), j = 0, k = 1, p = 1;
            while (j + k < m) {
                const unsigned char a = x[j + k], b = x[start + k];
                if (reversed ? b < a : a < b) {
                    j += k;
                    k = 1;
                    p = j - start;
                } else if (a == b) {
                    if (k != p) {
                        ++k;
                    } else {
                        j += p;
                        k = 1;
                    }
                } else {
                    start = j++;
                    k = p = 1;
                }
            }
            period = p;
            return start + 1;
        };
        std::size_t p1 = 1, p2 = 1;
        const std::size_t s1 = maximal_suffix(false, p1), s2 = maximal_suffix(true, p2);
        plan.suffix = std::max(s1, s2);
        plan.period = s1 >= s2 ? p1 : p2;
    }
    // Periodic when the left half recurs one period later.
    plan.periodic = plan.suffix + plan.period <= m && x.same(0, plan.period, plan.suffix);
    if (!plan.periodic) plan.period = std::max(plan.suffix, m - plan.suffix) + 1;
    return plan;
}

// The first index of x[0, m) in t[0, n), 2 <= m <= n. A mismatch at the first byte of the
// right half moves one place, so runs of those are one memchr of that byte.
template <class View>
std::size_t two_way(const View& t, std::size_t n, const View& x, std::size_t m,
                    const Needle::Plan& plan) noexcept {
    const std::size_t suffix = plan.suffix, last = n - m;
    const unsigned char critical = x[suffix];
    std::size_t j = 0, memory = 0;  // memory: bytes of the left known to match (periodic)
    while (j <= last) {
        if (memory == 0) {
            const std::size_t at = t.find_byte(critical, j + suffix, last - j + 1);
            if (at == npos) return npos;
            j = at - suffix;
        }
        std::size_t i = std::max(suffix, memory);
        while (i < m && x[i] == t[i + j]) ++i;
        if (i < m) {
            j += i - suffix + 1;
            memory = 0;
            continue;
        }
        std::size_t k = suffix;
        while (k > memory && x[k - 1] == t[k - 1 + j]) --k;
        if (k <= memory) return j;
        j += plan.period;
        memory = plan.periodic ? m - plan.period : 0;
    }
    return npos;
}

}  // namespace

Needle::Needle(std::string_view pattern, Direction direction) noexcept
    : pattern_(pattern), direction_(direction) {
    const std::size_t m = pattern.size();
    if (m < 2) return;
    plan_ = direction == Direction::Forward ? factorize(Forward{bytes(pattern)}, m)
                                            : factorize(Backward{bytes(pattern), m}, m);
}

std::size_t Needle::find(std::string_view text, std::size_t from) const noexcept {
    if (from > text.size()) return npos;
    const std::size_t n = text.size() - from, m = pattern_.size();
    if (m == 0) return from;
    if (m > n) return npos;
    const Forward t{bytes(text) + from};
    if (m == 1) {
        const std::size_t at = t.find_byte(bytes(pattern_)[0], 0, n);
        return at == npos ? npos : from + at;
    }
    const Forward x{bytes(pattern_)};
    const std::size_t at =
        two_way(t, n, x, m, direction_ == Direction::Forward ? plan_ : factorize(x, m));
    return at == npos ? npos : from + at;
}

std::size_t Needle::rfind(std::string_view text) const noexcept {
    const std::size_t n = text.size(), m = pattern_.size();
    if (m == 0) return n;
    if (m > n) return npos;
    const Backward t{bytes(text), n};
    // A match at reversed index r covers [n - r - m, n - r) of the text.
    const Backward x{bytes(pattern_), m};
    const std::size_t r =
        m == 1 ? t.find_byte(bytes(pattern_)[0], 0, n)
               : two_way(t, n, x, m, direction_ == Direction::Backward ? plan_ : factorize(x, m));
    return r == npos ? npos : n - r - m;
}

bool contains(std::string_view text, std::string_view pattern) noexcept {
    return find(text, pattern) != npos;
}

std::size_t find(std::string_view text, std::string_view pattern, std::size_t from) noexcept {
    return Needle(pattern).find(text, from);
}

}  // namespace expression::text_search
