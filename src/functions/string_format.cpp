// The string module, layout half: padding to a width (center, ljust, rjust), zero filling
// (zfill), stripping white space (strip, lstrip, rstrip) and tab expansion (expand_tabs).
//
// Each function converts its width or tab size with Python's plain int() before the text is
// looked at, then makes one call of the text-operation frame (`string_vectorize`) with a
// per-text rule of Python's `str`, mapped by the element-wise driver (string_frame.hpp). A
// text longer than the width is kept whole; what would grow past the size limit (a width, an
// expanded text, their total over an array) raises MemoryError before any text is built.
// Registration table at the bottom.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "expression/errors.hpp"
#include "functions/string.hpp"
#include "functions/string_frame.hpp"
#include "host/unicode.hpp"
#include "host/utf8_points.hpp"
#include "value/checked.hpp"
#include "value/convert.hpp"
#include "value/memory.hpp"
#include "value/text_form.hpp"

namespace expression::functions {

namespace {

// ---- padding ------------------------------------------------------------------------------

enum class Side { Center, Left, Right, Zero };

// The fill as Python's str.center/ljust/rjust accept it: one code point of text.
std::string fill_character(const Value& fill) {
    if (!fill.is_text())
        throw TypeError("The fill character must be a unicode character, not " +
                        short_type_name(fill));
    if (utf8_length(fill.as_text()) != 1)
        throw TypeError("The fill character must be exactly one character long");
    return fill.as_text();
}

void append_repeated(std::string& out, const std::string& fill, std::int64_t n) {
    if (fill.size() == 1) {
        out.append(std::size_t(n), fill[0]);
        return;
    }
    for (std::int64_t i = 0; i < n; ++i) out += fill;
}

// Python's str.center, ljust, rjust and zfill of one text: texts at least `width` long come
// back unchanged.
std::string pad(std::string_view s, std::int64_t width, Side side, const std::string& fill) {
    const std::int64_t n = std::int64_t(utf8_length(s));
    if (width <= n) return std::string(s);
    const std::int64_t margin = width - n;
    // The text is made after its array, whose check noted that: a failure names the text.
    note_building(std::uint64_t(width), "a padded text");
    std::int64_t left = 0;
    switch (side) {
        case Side::Center:
            left = margin / 2 + (margin & width & 1);
            break;
        case Side::Left:
            left = 0;
            break;
        case Side::Right:
        case Side::Zero:
            left = margin;
            break;
    }
    const bool sign = side == Side::Zero && !s.empty() && (s[0] == '+' || s[0] == '-');
    if (fill.size() == 1 && !sign) {
        // A one-byte fill: the padded text made at its size, the text copied into place.
        std::string out(s.size() + std::size_t(margin), fill[0]);
        s.copy(out.data() + left, s.size());
        return out;
    }
    std::string out;
    out.reserve(s.size() + std::size_t(margin) * fill.size());
    if (sign) {
        // The sign stays in front of the zeros.
        out += s[0];
        append_repeated(out, fill, left);
        out.append(s.substr(1));
        return out;
    }
    append_repeated(out, fill, left);
    out += s;
    append_repeated(out, fill, margin - left);
    return out;
}

// The padding operation over the frame's text array: `width` bounds what each text grows to,
// so the total is checked before any text is built.
Value pad_texts(const Value& texts, std::int64_t width, Side side, const std::string& fill) {
    const std::int64_t w = std::max<std::int64_t>(width, 0);
    check_size(size_mul(std::uint64_t(texts.as_array().size()), std::uint64_t(w)), "padded texts");
    return map_texts(
        texts, [&](std::string_view s) { return pad(s, width, side, fill); },
        std::size_t(std::max<std::int64_t>(w, 1)));
}

// Width first (it fails even for a null text), then the fill, then the frame.
std::int64_t width_of(const Value& width) {
    const std::int64_t w = py_int(width);
    if (w > 0) check_size(std::uint64_t(w), "a padded text");
    return w;
}

Value center_row(const Args& a) {
    const std::int64_t width = width_of(a[1]);
    const std::string fill = fill_character(a[2]);
    return string_vectorize(
        [&](const Value& texts) { return pad_texts(texts, width, Side::Center, fill); }, Value(),
        a[0]);
}

template <Side side>
Value justify_row(const Args& a) {
    const std::int64_t width = width_of(a[1]);
    const std::string fill = fill_character(Value::text(py_str(a[2])));
    return string_vectorize([&](const Value& texts) { return pad_texts(texts, width, side, fill); },
                            Value(), a[0]);
}

Value zfill_row(const Args& a) {
    const std::int64_t width = width_of(a[1]);
    static const std::string zero = "0";
    return string_vectorize(
        [&](const Value& texts) { return pad_texts(texts, width, Side::Zero, zero); }, Value(),
        a[0]);
}

// ---- stripping ----------------------------------------------------------------------------

template <bool left, bool right>
Value strip_row(const Args& a) {
    return string_vectorize(
        [](const Value& texts) {
            return map_texts_keeping_width(texts, [](std::string_view s) {
                return std::string(unicode::strip_space(s, left, right));
            });
        },
        Value(), a[0]);
}

// ---- tabs -----------------------------------------------------------------------------------

// Python's str.expandtabs: a tab moves to the next multiple of `tab_size` columns (and
// vanishes for a size of 0 or less); a line feed or carriage return starts column 0 again.
// `emit` receives each code point and each run of spaces.
template <class Emit>
std::uint64_t walk_tabs(std::string_view s, std::int64_t tab_size, Emit&& emit) {
    std::uint64_t column = 0, total = 0;
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t start = i;
        const char32_t c = utf8::next(s, i);
        if (c == '\t') {
            if (tab_size > 0) {
                const std::uint64_t spaces =
                    std::uint64_t(tab_size) - column % std::uint64_t(tab_size);
                column += spaces;
                total = size_add(total, spaces);
                emit(std::string_view(), spaces);
            }
            continue;
        }
        ++column;
        ++total;
        if (c == '\n' || c == '\r') column = 0;
        emit(s.substr(start, i - start), 0);
    }
    return total;
}

Value expand_tabs_row(const Args& a) {
    const std::int64_t tab_size = py_int(a[1]);
    return string_vectorize(
        [&](const Value& texts) {
            const Array& in = texts.as_array();
            // Lengths first: each expanded text and their sum go through the size check.
            std::uint64_t sum = 0;
            const TextView* p = in.data<TextView>();
            for (std::int64_t i = 0, n = in.size(); i < n; ++i) {
                std::uint64_t len =
                    walk_tabs(p[i], tab_size, [](std::string_view, std::uint64_t) {});
                check_size(len, "an expanded text");
                sum = size_add(sum, len);
            }
            check_size(sum, "expanded texts");
            // An empty array takes NumPy's width of 8 for its result.
            return map_texts(
                texts,
                [&](std::string_view s) {
                    std::string out;
                    out.reserve(s.size());
                    walk_tabs(s, tab_size, [&](std::string_view part, std::uint64_t spaces) {
                        if (spaces) {
                            out.append(spaces, ' ');
                        } else {
                            out += part;
                        }
                    });
                    return out;
                },
                in.size() == 0 ? 8 : 1);
        },
        Value(), a[0]);
}

}  // namespace

// ---- registration -------------------------------------------------------------------------

void register_string_format(FunctionTable& t) {
    auto row = [&](const char* name, std::vector<Param> params, Body body, const char* doc) {
        t.add(plain_row(name, std::move(params), body, doc));
    };
    // Each element's text comes from that element alone, and stripping only scans the text:
    // repeated values are worked once along a chain with a costlier call. The padding and tab
    // rows check the total size of all the rows' texts, so they work every row.
    auto per_text = [&](const char* name, std::vector<Param> params, Body body, const char* doc) {
        t.add(repeating(plain_row(name, std::move(params), body, doc), Repeats::InChain));
    };
    const Value space = Value::text(" ");

    row("func_center", {P("source_string"), P("width"), P("fillchar", space)}, center_row,
        "Centres the text in the given width, padded with the fill character.\n\n"
        "Example: center('hello', 10, '*') gives '**hello***'.");
    row("func_ljust", {P("source_string"), P("width"), P("fillchar", space)},
        justify_row<Side::Left>,
        "Left-justifies the text in the given width, padded with the fill character.\n\n"
        "Example: ljust('hello', 10, '*') gives 'hello*****'.");
    row("func_rjust", {P("source_string"), P("width"), P("fillchar", space)},
        justify_row<Side::Right>,
        "Right-justifies the text in the given width, padded with the fill character.\n\n"
        "Example: rjust('hello', 10, '*') gives '*****hello'.");
    row("func_zfill", {P("source_string"), P("width")}, zfill_row,
        "Pads the text with zeros on the left to the given width.\n\n"
        "Example: zfill('42', 5) gives '00042'.");

    per_text("func_strip", {P("source_string")}, strip_row<true, true>,
             "Removes white space at both ends of the text.\n\nExample: strip('  hello  ') gives "
             "'hello'.");
    per_text("func_lstrip", {P("source_string")}, strip_row<true, false>,
             "Removes white space at the start of the text.\n\n"
             "Example: lstrip('  hello  ') gives 'hello  '.");
    per_text("func_rstrip", {P("source_string")}, strip_row<false, true>,
             "Removes white space at the end of the text.\n\n"
             "Example: rstrip('  hello  ') gives '  hello'.");

    row("func_expand_tabs", {P("source_string"), P("tab_size", Value::integer(4))}, expand_tabs_row,
        "Replaces every tab by spaces up to the next tab stop, every tab_size columns.\n\n"
        "Example: expand_tabs('hello\\tworld') gives 'hello   world'.");
}

}  // namespace expression::functions
