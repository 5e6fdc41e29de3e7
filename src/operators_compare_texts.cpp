// Comparisons of a host's text column read where it lies, before (and instead of) making it
// the engine's text array: a NumPy `<U` column meets a text or another `<U` column code point
// by code point, as NumPy compares them (a shorter text is padded with NULs, so trailing NULs
// count for nothing, in the column and in the text alike), and an object column of str meets a
// text under `==` and `!=` by the UTF-8 of each str. Each writes the boolean result in one
// typed loop. The code points are compared as NumPy compares them, with no UTF-8 made, so
// nothing here refuses one that has no UTF-8 form (making the column does). Any other pairing
// answers nothing and takes the general path, which makes the column.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "host/utf8_points.hpp"
#include "operator_support.hpp"

namespace expression::operators {

namespace {

// A `<U` column under comparison, its elements in C order, or a text met by every element.
struct Column {
    const char* first;
    std::int64_t stride;  // 0 for a single element met by every element of the other side

    Column(const FixedTexts& t, std::int64_t count, std::int64_t n)
        : first(t.first), stride(count == n ? t.flat_stride() : 0) {}
    explicit Column(const std::uint32_t* text)
        : first(reinterpret_cast<const char*>(text)), stride(0) {}
    const std::uint32_t* at(std::int64_t i) const { return units_at(first, stride, i); }
};

// r[i] for i in [0, n): whether element i of `a` and of `b` differ in their first `width`
// units or, where `to` is past `width`, element i of `wider` has a unit that is not NUL in
// [width, to), the padding of the other; inverted unless `ne`. Everything is taken by value,
// so that the loop keeps it in registers however it writes the result.
template <class W>
void rows_differ(Column a, Column b, W width, Column wider, std::size_t to, bool ne, std::int64_t n,
                 std::uint8_t* r) {
    if (to <= std::size_t(width)) {
        for (std::int64_t i = 0; i < n; ++i) r[i] = units_differ(a.at(i), b.at(i), width) == ne;
        return;
    }
    for (std::int64_t i = 0; i < n; ++i) {
        const bool differ =
            units_differ(a.at(i), b.at(i), width) || any_unit(wider.at(i), width, to);
        r[i] = differ == ne;
    }
}

// Three-way order of the first `w` units of `u` and `s`: the first unequal pair decides.
inline int units_order(const std::uint32_t* u, const std::uint32_t* s, std::size_t w) {
    for (std::size_t k = 0; k < w; ++k)
        if (u[k] != s[k]) return u[k] < s[k] ? -1 : 1;
    return 0;
}

// The code points of a text with its trailing NULs dropped, as NumPy reads a text it stores
// into a `<U` array to compare with one.
std::vector<std::uint32_t> padded_points(std::string_view text) {
    std::vector<std::uint32_t> points;
    points.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) points.push_back(std::uint32_t(utf8::next(text, i)));
    while (!points.empty() && points.back() == 0) points.pop_back();
    return points;
}

// `element op text` for every element of a `<U` column.
Array fixed_against_text(BinaryOp op, const DeferredArray& d, std::string_view text) {
    const FixedTexts& t = *d.fixed_texts();
    std::vector<std::uint32_t> s = padded_points(text);
    const std::size_t w = t.width, len = s.size();
    // Padded with NULs to the column's width, so that one loop over `w` units compares.
    if (s.size() < w) s.resize(w, 0);
    Array out = Array::uninitialized(DType::Bool, t.shape);
    std::uint8_t* r = out.data<std::uint8_t>();
    const std::int64_t n = shape_size(t.shape);
    const Column column(t, n, n);
    if (op == BinaryOp::Eq || op == BinaryOp::Ne) {
        const bool ne = op == BinaryOp::Ne;
        if (len > w) {
            std::fill_n(r, n, std::uint8_t(ne));  // no element is that long
            return out;
        }
        with_width(w, [&](auto width) {
            rows_differ(column, Column(s.data()), width, column, 0, ne, n, r);
        });
        return out;
    }
    // A text longer than the width is greater than every element its first `w` units equal.
    const int tied = len > w ? -1 : 0;
    // Each element's three-way order against the text, then `op` of it against 0.
    with_comparison(op, [&](auto cmp) {
        for (std::int64_t i = 0; i < n; ++i) {
            const int c = units_order(column.at(i), s.data(), w);
            r[i] = cmp(c != 0 ? c : tied, 0);
        }
    });
    return out;
}

// Three-way order of two elements of widths `wa` and `wb`, the shorter padded with NULs.
inline int element_order(const std::uint32_t* u, std::size_t wa, const std::uint32_t* v,
                         std::size_t wb) {
    const std::size_t m = std::min(wa, wb);
    if (const int c = units_order(u, v, m)) return c;
    if (wa > wb) return any_unit(u, m, wa) ? 1 : 0;
    if (wb > wa) return any_unit(v, m, wb) ? -1 : 0;
    return 0;
}

// `a op b` element by element for two `<U` columns of one shape, or of one dimension each
// where one has a single element; nothing for any other pair of shapes.
std::optional<Array> fixed_against_fixed(BinaryOp op, const DeferredArray& da,
                                         const DeferredArray& db) {
    const FixedTexts &a = *da.fixed_texts(), &b = *db.fixed_texts();
    const std::int64_t na = shape_size(a.shape), nb = shape_size(b.shape);
    const bool one_d = a.shape.size() == 1 && b.shape.size() == 1;
    if (a.shape != b.shape && !(one_d && (na == 1 || nb == 1))) return std::nullopt;
    const Shape& shape = na >= nb ? a.shape : b.shape;
    Array out = Array::uninitialized(DType::Bool, shape);
    std::uint8_t* r = out.data<std::uint8_t>();
    const std::int64_t n = std::max(na, nb);
    const Column ca(a, na, n), cb(b, nb, n);
    const std::size_t wa = a.width, wb = b.width, m = std::min(wa, wb);
    if (op == BinaryOp::Eq || op == BinaryOp::Ne) {
        const bool ne = op == BinaryOp::Ne;
        with_width(m, [&](auto width) {
            rows_differ(ca, cb, width, wa > wb ? ca : cb, std::max(wa, wb), ne, n, r);
        });
        return out;
    }
    with_comparison(op, [&](auto cmp) {
        for (std::int64_t i = 0; i < n; ++i)
            r[i] = cmp(element_order(ca.at(i), wa, cb.at(i), wb), 0);
    });
    return out;
}

// `element == text` (or `!=`) for every item of a host's object column: a str by its UTF-8,
// any other item (None, a float, a boolean) equal to no text. The items are the host's
// objects, read with its lock held; nothing when they are no longer as read.
std::optional<Value> host_against_text(BinaryOp op, const HostTexts& t, std::string_view text) {
    Array out = Array::uninitialized(DType::Bool, t.shape);
    std::uint8_t* r = out.data<std::uint8_t>();
    const bool ne = op == BinaryOp::Ne;
    if (!each_host_text(t, [&](std::size_t i, std::string_view v) {
            r[i] = (v.data() != nullptr && same_text(v, text)) != ne;
        }))
        return std::nullopt;
    return Value::array(std::move(out));
}

}  // namespace

std::optional<Value> compare_in_place(BinaryOp op, const Value& a, const Value& b) {
    const DeferredArray* da = a.unmade_array();
    const DeferredArray* db = b.unmade_array();
    if (!da && !db) return std::nullopt;
    const FixedTexts* fa = da ? da->fixed_texts() : nullptr;
    const FixedTexts* fb = db ? db->fixed_texts() : nullptr;
    if (fa && fb) {
        if (auto out = fixed_against_fixed(op, *da, *db)) return Value::array(std::move(*out));
        return std::nullopt;
    }
    // A text on the left is answered by the column's mirrored comparison.
    if (fa && b.is_text()) return Value::array(fixed_against_text(op, *da, b.as_text()));
    if (fb && a.is_text()) return Value::array(fixed_against_text(mirrored(op), *db, a.as_text()));
    if (op != BinaryOp::Eq && op != BinaryOp::Ne) return std::nullopt;
    const HostTexts* ha = da ? da->host_texts() : nullptr;
    const HostTexts* hb = db ? db->host_texts() : nullptr;
    if (ha && b.is_text()) return host_against_text(op, *ha, b.as_text());
    if (hb && a.is_text()) return host_against_text(op, *hb, a.as_text());
    return std::nullopt;
}

}  // namespace expression::operators
