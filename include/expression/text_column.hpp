// The storage of a text array: one fixed-size view per element and the blocks of UTF-8 bytes
// the views point into (the layout of Arrow's string views and of DuckDB's and Umbra's
// strings). No element owns a heap block of its own; an array's buffer keeps every block its
// views point into alive.
//
/// Example:
///   TextBytes bytes;
///   TextView a = bytes.store("short");                       // wholly inside the view
///   TextView b = bytes.store("a text longer than twelve");   // copied into one of `bytes`' blocks
///   std::string_view s = b;                                  // read where it lies
#pragma once

#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace expression {

/// One element of a text array, 16 bytes: the text's length in bytes, then either the whole
/// text (up to 12 bytes, the rest zero) or its first 4 bytes and where all of them lie. The
/// form is canonical (a text of 12 bytes or fewer is always held inside), so two views hold
/// equal texts exactly when `==` says so, and their first 8 bytes settle most comparisons.
class alignas(8) TextView {
public:
    /// Texts of up to this many bytes lie wholly inside the view.
    static constexpr std::size_t kInline = 12;
    /// The longest text a view can describe.
    static constexpr std::size_t kMaxSize = UINT32_MAX;

    /// The empty text.
    constexpr TextView() noexcept : b_{} {}

    /// A view of `s`: wholly inside when short; otherwise pointing at `s`'s own bytes, which
    /// must outlive every copy of the view (an array's TextBytes keeps what its views point
    /// into alive: `store`, `share`, `keep`). MemoryError for a text past kMaxSize bytes.
    static TextView pointing(std::string_view s) {
        if (s.size() > kMaxSize) [[unlikely]]
            raise_too_long(s.size());
        return pointing_unchecked(s);
    }

    std::size_t size() const noexcept {
        std::uint32_t n;
        std::memcpy(&n, b_, 4);
        return n;
    }
    bool empty() const noexcept { return size() == 0; }
    bool is_inline() const noexcept { return size() <= kInline; }
    const char* data() const noexcept {
        if (is_inline()) return reinterpret_cast<const char*>(b_ + 4);
        const char* p;
        std::memcpy(&p, b_ + 8, sizeof p);
        return p;
    }
    /// The text, where it lies: a short one inside this view, so a view of a temporary would
    /// dangle and is refused.
    std::string_view view() const& noexcept { return {data(), size()}; }
    std::string_view view() const&& = delete;
    operator std::string_view() const& noexcept { return view(); }
    operator std::string_view() const&& = delete;

    /// Byte equality; the length and first bytes decide most pairs at once.
    friend bool operator==(const TextView& a, const TextView& b) noexcept {
        if (a.head() != b.head()) return false;
        if (a.is_inline()) return a.tail() == b.tail();
        const char* p = a.data();
        const char* q = b.data();
        return p == q || std::memcmp(p + 4, q + 4, a.size() - 4) == 0;
    }
    /// Byte order, which is code-point order for UTF-8: negative, zero or positive.
    friend int compare(const TextView& a, const TextView& b) noexcept {
        // The first 4 bytes, zero-padded, as one big-endian number: a shorter text padded
        // with zeros orders as the prefix it is.
        const std::uint32_t pa = a.prefix(), pb = b.prefix();
        if (pa != pb) return pa < pb ? -1 : 1;
        const std::size_t na = a.size(), nb = b.size();
        const std::size_t n = na < nb ? na : nb;
        if (n > 4) {
            const int c = std::memcmp(a.data() + 4, b.data() + 4, n - 4);
            if (c != 0) return c;
        }
        return na == nb ? 0 : na < nb ? -1 : 1;
    }
    friend std::strong_ordering operator<=>(const TextView& a, const TextView& b) noexcept {
        return compare(a, b) <=> 0;
    }

    /// MemoryError "Unable to allocate N bytes for one text of a text array: ...".
    [[noreturn]] static void raise_too_long(std::size_t n);

private:
    friend class TextBytes;

    // `pointing` for a text its caller has checked to fit. A short text's bytes are gathered
    // into the view's two words with fixed-size loads (two that may overlap), not a call, and
    // stored whole: most texts of a column are this short, and a view written piecewise and
    // then read as words would wait on its stores.
    static TextView pointing_unchecked(std::string_view s) noexcept {
        const std::size_t n = s.size();
        if constexpr (std::endian::native != std::endian::little) {
            TextView v;
            const auto size = std::uint32_t(n);
            std::memcpy(v.b_, &size, 4);
            if (n <= kInline) {
                std::memcpy(v.b_ + 4, s.data(), n);
            } else {
                std::memcpy(v.b_ + 4, s.data(), 4);
                const char* p = s.data();
                std::memcpy(v.b_ + 8, &p, sizeof p);
            }
            return v;
        }
        std::uint64_t head = n, tail = 0;
        if (n <= kInline) {
            const auto [first, rest] = inline_words(s.data(), n);
            head |= first << 32;
            tail = rest;
        } else {
            head |= std::uint64_t(load4(s.data())) << 32;
            const char* p = s.data();
            std::memcpy(&tail, &p, sizeof p);
        }
        TextView v;
        std::memcpy(v.b_, &head, 8);
        std::memcpy(v.b_ + 8, &tail, 8);
        return v;
    }

    static std::uint32_t load4(const char* s) noexcept {
        std::uint32_t w;
        std::memcpy(&w, s, 4);
        return w;
    }
    // The n <= 12 bytes at `s` as the view holds them after its length: bytes 0 to 3 (the
    // low half of the first word) and 4 to 11 (the second), zero past `n`. Little-endian.
    static std::pair<std::uint64_t, std::uint64_t> inline_words(const char* s,
                                                                std::size_t n) noexcept {
        if (n >= 8) {
            std::uint64_t a;
            std::memcpy(&a, s, 8);
            const std::uint64_t end = std::uint64_t(load4(s + n - 4)) >> (8 * (12 - n));
            return {a & 0xFFFFFFFFu, a >> 32 | end << 32};
        }
        if (n >= 4) return {load4(s), std::uint64_t(load4(s + n - 4)) >> (8 * (8 - n))};
        if (n == 0) return {0, 0};
        const auto byte = [&](std::size_t i) {
            return std::uint64_t(static_cast<unsigned char>(s[i]));
        };
        return {byte(0) | byte(n / 2) << (8 * (n / 2)) | byte(n - 1) << (8 * (n - 1)), 0};
    }

    std::uint64_t head() const noexcept {
        std::uint64_t h;
        std::memcpy(&h, b_, 8);
        return h;
    }
    std::uint64_t tail() const noexcept {
        std::uint64_t t;
        std::memcpy(&t, b_ + 8, 8);
        return t;
    }
    std::uint32_t prefix() const noexcept {
        return std::uint32_t(b_[4]) << 24 | std::uint32_t(b_[5]) << 16 | std::uint32_t(b_[6]) << 8 |
               std::uint32_t(b_[7]);
    }

    unsigned char b_[16];
};
static_assert(sizeof(TextView) == 16);

/// The bytes a text array's views point into: blocks of the array allocator the array fills
/// as it stores texts, blocks of other arrays whose views it copied, and anything else that
/// holds bytes its views point at (a scalar text read in place). Bytes once stored never move
/// or change, so a view stays valid while its array's buffer lives. Not copyable: two stores
/// never fill one block.
class TextBytes {
public:
    TextBytes() = default;
    TextBytes(const TextBytes&) = delete;
    TextBytes& operator=(const TextBytes&) = delete;

    /// `s` as a view: inside it when short, else copied into this store's block.
    /// MemoryError for a text past TextView::kMaxSize bytes.
    TextView store(std::string_view s) {
        if (s.size() <= TextView::kInline) return TextView::pointing_unchecked(s);
        check_length(s.size());  // before any room is taken
        char* p = room(s.size());
        std::memcpy(p, s.data(), s.size());
        return TextView::pointing_unchecked({p, s.size()});
    }
    /// A text of `n` bytes written by `fill(char*)` where it will lie, as a view.
    template <class Fill>
    TextView make(std::size_t n, Fill&& fill) {
        if (n <= TextView::kInline) {
            char inside[TextView::kInline];
            fill(inside);
            return TextView::pointing_unchecked({inside, n});
        }
        check_length(n);
        char* p = room(n);
        fill(p);
        return TextView::pointing_unchecked({p, n});
    }
    /// Room for `n` more bytes of long texts in the block being filled, so that stores up to
    /// that total take no further block: for a builder that measured its texts first.
    void reserve(std::size_t n);
    /// Keeps `other`'s bytes alive as long as these: views copied out of its array stay valid
    /// in this one.
    void share(const TextBytes& other);
    /// Keeps `owner` alive as long as these bytes: views point into memory it holds.
    void keep(std::shared_ptr<const void> owner);
    /// MemoryError for a text longer than a view can describe.
    static void check_length(std::size_t n) {
        if (n > TextView::kMaxSize) [[unlikely]]
            TextView::raise_too_long(n);
    }
    /// Bytes of the blocks this store filled or reserved itself.
    std::size_t own_bytes() const noexcept { return own_bytes_; }

private:
    /// `n` bytes at a stable place in the block being filled (a new block when it is full).
    char* room(std::size_t n) {
        if (n > room_) [[unlikely]]
            grow(n, false);
        char* p = free_;
        free_ += n;
        room_ -= n;
        return p;
    }
    void grow(std::size_t n, bool exact);
    void add(std::shared_ptr<const void> owner);

    std::vector<std::shared_ptr<const void>> owners_;
    std::unordered_set<const void*> index_;  // of owners_, once they are many
    char* free_ = nullptr;
    std::size_t room_ = 0;
    std::size_t own_bytes_ = 0;
    std::size_t last_block_ = 0;
};

}  // namespace expression
