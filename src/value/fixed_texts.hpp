// A text column the engine holds as NumPy holds `<U` texts: code points in rows of one width,
// padded with U+0000. Building a column only from `<U` columns and texts (append, insert,
// delete, concatenate) copies their rows through unconverted; comparisons read the rows in
// place (FixedTexts) and a result handed to the host is copied out as they stand. Any other
// use makes the engine's text array of it once.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "expression/value.hpp"

namespace expression {

class FixedTextColumn final : public DeferredArray {
public:
    /// A column of `shape` with rows of `width` units (at least 1), not yet written, or
    /// nothing when its units would pass the size limit: the caller then takes the general
    /// path, which holds the texts and refuses only what that path refuses.
    static std::shared_ptr<FixedTextColumn> with_room(std::size_t width, Shape shape);
    FixedTextColumn(Storage<std::uint32_t> units, std::size_t width, Shape shape);

    /// The row of the element at C-order position `i`, to be written.
    std::uint32_t* row(std::int64_t i) noexcept {
        return units_.data() + std::size_t(i) * texts_.width;
    }
    std::size_t width() const noexcept { return texts_.width; }

    const Array& array() const override;
    bool made() const noexcept override { return made_.load(std::memory_order_acquire); }
    const FixedTexts* fixed_texts() const noexcept override { return &texts_; }

private:
    Storage<std::uint32_t> units_;
    FixedTexts texts_;
    mutable std::mutex making_;
    mutable std::atomic<bool> made_{false};
    mutable std::optional<Array> array_;
};

/// The engine's text array of the rows of `t` (of its shape): each row's text, its trailing
/// NULs dropped, written by `assign(text, units, n)` (which refuses code points without a UTF-8
/// form as its caller must), at NumPy's nominal width, which may exceed the longest text.
template <class Assign>
Array rows_as_texts(const FixedTexts& t, Assign&& assign) {
    Array out(DType::Text, Shape(t.shape.begin(), t.shape.end()));
    std::string* texts = out.data<std::string>();
    for (std::int64_t i = 0, n = shape_size(out.shape()); i < n; ++i) {
        const std::uint32_t* u = t.units(i);
        assign(texts[i], u, FixedTexts::text_length(u, t.width));
    }
    out.buffer()->text_width = std::max<std::size_t>(t.width, 1);
    return out;
}

/// Copies `count` elements of `src` from C-order position `from` into rows of `width` units
/// (at least `src.width`) starting at `out`, each padded with NULs.
void copy_fixed_rows(const FixedTexts& src, std::int64_t from, std::int64_t count,
                     std::uint32_t* out, std::size_t width) noexcept;

}  // namespace expression
