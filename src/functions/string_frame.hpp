// The operations the string functions hand to the text-operation frame (`string_vectorize`):
// one per-text rule mapped over the frame's text array by the element-wise driver, giving a
// text, boolean or integer array of the same shape (0-d for a scalar source).
#pragma once

#include <algorithm>
#include <string>
#include <type_traits>

#include "functions/base.hpp"
#include "value/elementwise.hpp"

namespace expression::functions {

/// `f(text)` for every text of the frame's text array; what `f` returns (std::string, bool
/// or std::int64_t) is the result's element type. A text result keeps a nominal width of at
/// least `min_width` (its longest text otherwise); texts are never cut to it.
template <class F>
Value map_texts(const Value& texts, F f, std::size_t min_width = 1) {
    const Array& in = texts.as_array();
    using R = std::invoke_result_t<F&, const std::string&>;
    using Out = std::conditional_t<std::is_same_v<R, bool>, std::uint8_t, R>;
    Array out =
        map_unary<Out>(Operand<std::string>(in), [&](const std::string& s) { return Out(f(s)); });
    if constexpr (std::is_same_v<Out, std::string>) {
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

}  // namespace expression::functions
