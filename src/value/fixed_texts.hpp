// A text column the engine holds as NumPy holds `<U` texts: code points in rows of one width,
// padded with U+0000. Building a column only from `<U` columns and texts (append, insert,
// delete, concatenate) or moving a `<U` column's rows (slice, flip, roll, tile, sort) copies
// the rows through unconverted; comparisons read the rows in place (FixedTexts) and a result
// handed to the host takes the rows as its own array's memory. Any other use makes the
// engine's text array of it once.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "expression/value.hpp"
#include "host/utf8_points.hpp"

namespace expression {

class FixedTextColumn final : public DeferredArray {
public:
    /// A column of `shape` with rows of `width` units (at least 1), not yet written, or
    /// nothing when its units would pass the size limit: the caller then takes the general
    /// path, which holds the texts and refuses only what that path refuses.
    static std::shared_ptr<FixedTextColumn> with_room(std::size_t width, Shape shape);
    FixedTextColumn(Storage<std::uint32_t> units, std::size_t width, Shape shape);

    /// The row of the element at C-order position `i`, to be written while the column is
    /// built (never once it is handed around).
    std::uint32_t* row(std::int64_t i) noexcept {
        return units_->data() + std::size_t(i) * texts_.width;
    }
    std::size_t width() const noexcept { return texts_.width; }
    /// The rows, C-contiguous, with what keeps them alive: a host hands them over as its own
    /// array's memory rather than copying them.
    const std::uint32_t* units() const noexcept { return units_->data(); }
    std::shared_ptr<const void> units_owner() const noexcept { return units_; }

    /// Makes this column, whose rows were copied from `source` (a column not made yet, of
    /// `shape`), a view of it as NumPy's slices are: once `source` is made, or when this
    /// column's array is first needed, that array is `view(source's array)`, so a write into
    /// either shows in both. A view of such a view is made the one view of the first one's
    /// source, so it is judged by its own places there, as a NumPy view of a view is. A source
    /// its host has since grown, shrunk or reshaped in place holds the same elements in C
    /// order: the view takes the same places in it while it still holds every one of them
    /// (ValueError otherwise).
    /// A column of no rows views nothing, so it reads nothing of its source.
    void view_of(Value source, Shape shape, std::function<Array(const Array&)> view);
    /// The source this column views (see view_of), or null.
    const Value* source() const noexcept { return source_ ? &*source_ : nullptr; }
    /// Where this column's elements lie in its source: the view taken of an array of the
    /// source's shape over no elements, so its offset and strides count the source's
    /// positions in C order (nothing is read through it). Only for a column with a source.
    Array place() const;

    const Array& array() const override;
    void look_again() const override;
    /// Also once the source is made, so that the view reads the source's array, which the
    /// formula may write; not while host code that ran since is unseen: the view is then
    /// looked at again first (`look_again`), which raises where its elements are gone.
    bool made() const noexcept override {
        return made_.load(std::memory_order_acquire) ||
               (source_ && !source_->is_unmade_array() && !unseen_host_run());
    }
    const FixedTexts* fixed_texts() const noexcept override { return &texts_; }

private:
    /// The array (see `view_of`); ValueError where the source no longer holds the view.
    const Array& make() const;
    /// The view of the source's array `a`, or nothing where `a` no longer holds its places.
    std::optional<Array> placed(const Array& a) const;

    std::shared_ptr<Storage<std::uint32_t>> units_;
    FixedTexts texts_;
    std::optional<Value> source_;
    Shape source_shape_;  // the source's shape when the rows were copied
    std::function<Array(const Array&)> view_;
    mutable std::mutex making_;
    mutable std::atomic<bool> made_{false};
    mutable std::optional<Array> array_;
};

/// The rows of `v` when it is a column of fixed-width texts not made yet (a caller's `<U`
/// column, or one the engine built of such columns), having raised what making it would
/// raise (a code point without a UTF-8 form); null for any other value.
const FixedTexts* unmade_fixed_texts(const Value& v);

/// `count` elements of `t` in C order from position `first`, `step` positions apart (negative
/// walks back), as a column of one dimension over the same rows.
FixedTexts fixed_rows(const FixedTexts& t, std::int64_t first, std::int64_t step,
                      std::int64_t count);

/// The engine's text array of the rows of `t` (of its shape): each row's text, its trailing
/// NULs dropped, at NumPy's nominal width, which may exceed the longest text. Each row is
/// measured and its UTF-8 written while it is in cache (ASCII: one narrowing pass), straight
/// into the array's bytes; a row holding a code point without a UTF-8 form is handed to
/// `refuse(units, n)`, which raises as its caller must. `Rows` reads as FixedTexts does: its
/// `shape`, `width` and the aligned `units(i)` of the element at C-order position `i`, read
/// before the next row is asked for.
template <class Rows, class Refuse>
Array rows_as_texts(const Rows& t, Refuse&& refuse) {
    Array out = Array::uninitialized(DType::Text, Shape(t.shape.begin(), t.shape.end()));
    TextView* texts = out.data<TextView>();
    TextBytes& store = out.text_bytes();
    for (std::int64_t i = 0, n = shape_size(out.shape()); i < n; ++i) {
        const std::uint32_t* u = t.units(i);
        const std::size_t points = FixedTexts::text_length(u, t.width);
        const std::size_t bytes = utf8::points_size(u, points);
        if (bytes == SIZE_MAX) refuse(u, points);
        texts[i] = store.make(bytes, [&](char* d) { utf8::write_points(u, points, bytes, d); });
    }
    out.buffer()->text_width = std::max<std::size_t>(t.width, 1);
    return out;
}

/// The code points the rows of `t` (read as `rows_as_texts` reads them) hold, each up to its
/// trailing NULs: what the engine's text array of them holds, however wide NumPy pads them.
template <class Rows>
std::uint64_t points_held(const Rows& t) {
    std::uint64_t points = 0;
    for (std::int64_t i = 0, n = shape_size(t.shape); i < n; ++i)
        points += FixedTexts::text_length(t.units(i), t.width);
    return points;
}

/// Copies `count` elements of `src` from C-order position `from` into rows of `width` units
/// (at least `src.width`) starting at `out`, each padded with NULs.
void copy_fixed_rows(const FixedTexts& src, std::int64_t from, std::int64_t count,
                     std::uint32_t* out, std::size_t width) noexcept;

}  // namespace expression
