// The operations the string functions hand to the text-operation frame (`string_vectorize`):
// one per-text rule mapped over the frame's text array by the element-wise driver, giving a
// text, boolean or integer array of the same shape (0-d for a scalar source). A rule giving
// booleans or integers may instead walk the source's texts one by one (FrameTexts), a host's
// object column and a `<U` column read where they lie, so their texts are never copied into
// an array first.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "expression/errors.hpp"
#include "functions/base.hpp"
#include "host/host_lock.hpp"
#include "host/utf8_points.hpp"
#include "value/elementwise.hpp"
#include "value/host_arrays.hpp"
#include "value/text_form.hpp"

namespace expression::functions {

/// `f(text)` for every text of the frame's text array (a std::string_view); what `f` returns
/// (std::string or a view of the text, bool or std::int64_t) is the result's element type. A text
/// result keeps a nominal width of at least `min_width` (its longest text otherwise); texts are
/// never cut to it.
template <class F>
Value map_texts(const Value& texts, F f, std::size_t min_width = 1) {
    const Array& in = texts.as_array();
    using R = std::invoke_result_t<F&, std::string_view>;
    using Out = std::conditional_t<std::is_same_v<R, bool>, std::uint8_t, R>;
    Array out = map_unary<Out>(Operand<TextView>(in), [&](const TextView& s) { return Out(f(s)); });
    if constexpr (std::is_same_v<detail::storage_t<Out>, TextView>) {
        out.buffer()->text_width = std::max(out.text_width(), min_width);
    }
    return Value::array(std::move(out));
}

/// The same, keeping at least the nominal width of the frame's text array (the longest source
/// text): the width of case changes and stripping.
template <class F>
Value map_texts_keeping_width(const Value& texts, F f) {
    return map_texts(texts, f, texts.as_array().text_width());
}

/// Calls `f(i, text)` for each item of a host's object column not made yet (HostTexts with
/// its `value` reader) as the frame reads it: a str's UTF-8 as given, every other item's text
/// as the general path writes it, None's places noted in `missing`. False as each_host_text
/// answers it: the general path is then the caller's.
template <class F>
bool each_frame_text(const HostTexts& t, std::vector<std::int64_t>& missing, F&& f) {
    return each_host_item(t, [&](std::size_t i, std::string_view text, const void* object) {
        if (text.data() != nullptr) [[likely]]
            return f(i, text);
        const Value item = t.value(object);
        if (item.is_null()) missing.push_back(std::int64_t(i));
        f(i, std::string_view(py_str(item)));
    });
}

/// The texts of a value as the frame reads them, walked one by one rather than gathered into
/// a text array first: a host's object column not made yet (see HostTexts) and a column of
/// fixed-width rows not made yet (a caller's `<U` column; see FixedTexts) are read where they
/// lie, any other value is converted once as `string_vectorize` converts it (`frame_texts`).
/// Making one raises what that conversion raises; a `<U` column raises it for a code point
/// without a UTF-8 form when the walk meets it (`unmade_fixed_texts` raises it before). The
/// texts are those of the frame's text array: trailing NULs dropped, None written "None" and
/// its place noted.
class FrameTexts {
public:
    explicit FrameTexts(const Value& source) {
        const DeferredArray* deferred = source.unmade_array();
        if (const HostTexts* t = deferred ? deferred->host_texts() : nullptr; t && t->value) {
            host_ = t;
            source_ = source;
            shape_.assign(t->shape.begin(), t->shape.end());
        } else if ((rows_ = deferred ? deferred->fixed_texts() : nullptr)) {
            rows_owner_ = deferred;
            shape_.assign(rows_->shape.begin(), rows_->shape.end());
        } else {
            TextsAndNulls in = frame_texts(source);
            texts_ = std::move(in.texts);
            missing_ = std::move(in.missing);
            shape_ = texts_.shape();
        }
    }

    /// The shape of the frame's text array (0-d for a scalar).
    const Shape& shape() const noexcept { return shape_; }
    std::int64_t size() const noexcept { return shape_size(shape_); }

    /// Calls `f(i, text)` for each text in C order, with the null places noted in `missing`.
    /// A host's items are read with its lock held (they are its objects); the engine's own
    /// texts, when many, without it.
    template <class F>
    void each(std::vector<std::int64_t>& missing, F&& f) const {
        if (host_) {
            std::vector<std::int64_t> seen;
            if (each_frame_text(*host_, seen, [&](std::size_t i, std::string_view text) {
                    f(std::int64_t(i), without_trailing_nuls(text));
                })) {
                missing = std::move(seen);
                return;
            }
            // The host's items are no longer as the column was read: its texts as the general
            // path converts the column now.
            TextsAndNulls in = frame_texts(source_);
            if (in.texts.size() != size()) raise_array_changed();
            missing = std::move(in.missing);
            const TextView* texts = in.texts.data<TextView>();
            for (std::int64_t i = 0, n = size(); i < n; ++i) f(i, texts[i].view());
        } else if (rows_) {
            // Each row's UTF-8 written into one room while the row is in cache: no text array
            // is made, and the rows are read once.
            std::string room(rows_->width * 4, '\0');
            for (std::int64_t i = 0, n = size(); i < n; ++i) {
                const std::uint32_t* u = rows_->units(i);
                const std::size_t points = FixedTexts::text_length(u, rows_->width);
                const std::size_t bytes = utf8::points_size(u, points);
                if (bytes == SIZE_MAX) [[unlikely]]
                    refuse_rows();
                utf8::write_points(u, points, bytes, room.data());
                f(i, std::string_view(room.data(), bytes));
            }
        } else {
            missing = missing_;
            const WithoutHostLock unlocked(size());
            const TextView* texts = texts_.data<TextView>();
            for (std::int64_t i = 0, n = size(); i < n; ++i) f(i, texts[i].view());
        }
    }

private:
    // Raises what making the `<U` column raises for a code point without a UTF-8 form.
    [[noreturn]] void refuse_rows() const {
        rows_owner_->check();
        throw ValueError("text holds a code point that is no Unicode character");
    }

    const HostTexts* host_ = nullptr;
    Value source_;  // the host's column, converted should its items no longer read in place
    const FixedTexts* rows_ = nullptr;
    const DeferredArray* rows_owner_ = nullptr;
    Array texts_;
    std::vector<std::int64_t> missing_;
    Shape shape_;
};

/// `f(text)` (a boolean or an integer) for every text of `texts`, into a new array of its
/// shape and the rule's element type, the null places noted in `missing` (the rule has run
/// on "None" there).
template <class F>
Array map_text_rule(const FrameTexts& texts, F f, std::vector<std::int64_t>& missing) {
    using R = std::invoke_result_t<F&, std::string_view>;
    static_assert(std::is_same_v<R, bool> || std::is_same_v<R, std::int64_t>);
    using Out = std::conditional_t<std::is_same_v<R, bool>, std::uint8_t, R>;
    Array out = Array::uninitialized(dtype_of<Out>::value, texts.shape());
    Out* o = out.data<Out>();
    texts.each(missing, [&](std::int64_t i, std::string_view text) { o[i] = Out(f(text)); });
    return out;
}

/// The frame (null source places given back as null) with a per-text rule `f` that gives a
/// boolean or an integer, the source's texts walked once (see FrameTexts): a host's object
/// column or a `<U` column is read where it lies, no text copied out. Both ways give what the
/// general path gives.
/// Example: vectorize_text_rule([](std::string_view s) { return s.empty(); }, column)
template <class F>
Value vectorize_text_rule(F f, const Value& source) {
    const FrameTexts texts(source);
    std::vector<std::int64_t> missing;
    Array out = map_text_rule(texts, f, missing);
    return string_vectorize_result(Value::array(std::move(out)), missing, texts.size(), Value(),
                                   source);
}

}  // namespace expression::functions
