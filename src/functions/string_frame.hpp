// The operations the string functions hand to the text-operation frame (`string_vectorize`):
// one per-text rule mapped over the frame's text array by the element-wise driver, giving a
// text, boolean or integer array of the same shape (0-d for a scalar source). A rule giving
// booleans or integers may instead read a host's object column where it lies, through the
// frame's own last steps, so its texts are never copied into an array first.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "functions/base.hpp"
#include "host/host_lock.hpp"
#include "value/elementwise.hpp"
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

/// The frame (null source places given back as null) with a per-text rule `f` that gives a
/// boolean or an integer. A host's object column not made yet (see HostTexts) is read where
/// it lies, no text copied out: each str as a text array holds it (trailing NULs dropped),
/// every other item through its host text, None's places noted as the frame notes them.
/// Any other source takes the general path. Both give the same result. The rule runs with
/// the host's lock held, however long the column: its items are the host's objects, and
/// such a rule costs less than copying their texts out to run it without the lock would.
/// Example: vectorize_text_rule([](std::string_view s) { return s.empty(); }, column)
template <class F>
Value vectorize_text_rule(F f, const Value& source) {
    using R = std::invoke_result_t<F&, std::string_view>;
    static_assert(std::is_same_v<R, bool> || std::is_same_v<R, std::int64_t>);
    using Out = std::conditional_t<std::is_same_v<R, bool>, std::uint8_t, R>;
    const DeferredArray* deferred = source.unmade_array();
    if (const HostTexts* t = deferred ? deferred->host_texts() : nullptr; t && t->value) {
        Array out = Array::uninitialized(dtype_of<Out>::value, t->shape);
        Out* o = out.data<Out>();
        std::vector<std::int64_t> missing;
        if (each_frame_text(*t, missing, [&](std::size_t i, std::string_view text) {
                o[i] = Out(f(without_trailing_nuls(text)));
            }))
            return string_vectorize_result(Value::array(std::move(out)), missing,
                                           std::int64_t(t->count), Value(), source);
    }
    return string_vectorize([&](const Value& texts) { return map_texts(texts, f); }, Value(),
                            source);
}

}  // namespace expression::functions
