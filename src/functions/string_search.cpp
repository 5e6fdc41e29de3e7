// String functions, search and pattern half: regular-expression tests, extraction and
// substitution (match, regex), plain replacement (replace), splitting (split), concatenation
// (str_concat), position search (find, rfind, index, rindex), prefix and suffix tests
// (startswith, endswith), slicing (str_slice and the deprecated substring), substring tests
// (is_substring, has_substring), Unicode normalisation (str_normalize) and random text
// (str_random).
//
// The functions stand on the registry's mechanisms: `vectorize` (match, regex, index, rindex,
// str_slice, substring, str_normalize run their body once per element), `string_vectorize`
// (replace, find, rfind, startswith, endswith convert the whole source to texts once and run one
// typed loop over them through the element-wise driver), and the lenient casts. Patterns are
// Python's `re` dialect on PCRE2 (host/regex), normalisation is ICU's, random text comes from
// the operating system's secure source (host/random_text). Every length, position and slice
// bound counts code points; every text that can grow passes the size-limit check before it is
// built. Registration table at the bottom.
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "expression/errors.hpp"
#include "expression/settings.hpp"
#include "functions/string.hpp"
#include "functions/string_frame.hpp"
#include "host/random_text.hpp"
#include "host/regex.hpp"
#include "host/text_search.hpp"
#include "host/unicode.hpp"
#include "host/utf8_points.hpp"
#include "value/checked.hpp"
#include "value/elementwise.hpp"
#include "value/fixed_texts.hpp"
#include "value/memory.hpp"
#include "value/text_form.hpp"

namespace expression::functions {

namespace {

const log::Logger& string_logger() {
    static const log::Logger logger("orvanta.sdk.engines.expression.functions.string");
    return logger;
}

// ---- shared pieces -------------------------------------------------------------------------

// The texts of a text array (as string_vectorize hands them over), contiguous.
Array contiguous_texts(const Value& texts) { return texts.as_array().contiguous(); }

// `op(text)` for every element of the text array an operation receives, into a new array of
// storage type Out with the same shape.
template <class Out, class Op>
Value map_texts(const Value& texts, Op&& op) {
    const Array a = contiguous_texts(texts);
    return Value::array(map_unary<Out>(Operand<TextView>(a), std::forward<Op>(op)));
}

// The whole source written as texts, `op` applied to them, null where the source was null.
template <class Out, class Op>
Value each_text(const Value& source, Op op) {
    return string_vectorize([&](const Value& texts) { return map_texts<Out>(texts, op); }, Value(),
                            source);
}

// A value read as its plain text without copying a text (cast_string with no default).
class TextArg {
public:
    explicit TextArg(const Value& v) : null_(v.is_null()) {
        if (v.is_text()) {
            view_ = v.as_text();
        } else if (!null_) {
            owned_ = py_str(v);
            view_ = owned_;
        }
    }
    bool is_null() const noexcept { return null_; }
    std::string_view view() const noexcept { return view_; }

private:
    bool null_;
    std::string owned_;
    std::string_view view_;
};

// A type as Python's argument errors name it ("None" for null).
std::string argument_type(const Value& v) { return v.is_null() ? "None" : short_type_name(v); }

// The text form of a value as Python's str() writes it, null as "None".
std::string plain_text(const Value& v) { return v.is_text() ? v.as_text() : py_str(v); }

// A start or end bound of the search functions: an integer (booleans and array-library
// integers included) or null.
std::optional<std::int64_t> slice_bound(const Value& v) {
    if (v.is_null()) return std::nullopt;
    if (v.is_int()) return v.as_int();
    if (v.is_bool()) return std::int64_t(v.as_bool());
    throw TypeError("slice indices must be integers or None or have an __index__ method");
}

// Byte offset of code point `k` of the UTF-8 text `s` (its size for the end).
std::size_t byte_of_point(std::string_view s, std::size_t k) noexcept {
    if (k == 0) return 0;
    for (std::size_t i = 0; i < s.size(); ++i)
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && k-- == 0) return i;
    return s.size();
}

// Python's str.find / str.rfind over code points, with Python's slice-bound rules. Positions
// are counted, never tabulated: a long text costs no table of offsets.
std::int64_t find_in(std::string_view s, const text_search::Needle& sub,
                     std::optional<std::int64_t> start, std::optional<std::int64_t> end,
                     bool reverse) {
    const bool ascii = utf8::is_ascii(s);
    const std::int64_t n = std::int64_t(ascii ? s.size() : utf8_length(s));
    const std::int64_t m = std::int64_t(utf8_length(sub.pattern()));
    std::int64_t e = end.value_or(n), b = start.value_or(0);
    if (e > n) {
        e = n;
    } else if (e < 0) {
        e = std::max<std::int64_t>(e + n, 0);
    }
    if (b < 0) b = std::max<std::int64_t>(b + n, 0);
    if (e - b < m) return -1;
    if (m == 0) return reverse ? e : b;
    auto byte = [&](std::int64_t i) {
        return ascii ? std::size_t(i) : i == n ? s.size() : byte_of_point(s, std::size_t(i));
    };
    const std::size_t bb = byte(b), be = byte(e);
    const std::string_view window = s.substr(bb, be - bb);
    const std::size_t pos = reverse ? sub.rfind(window) : sub.find(window);
    if (pos == text_search::npos) return -1;
    if (ascii) return std::int64_t(bb + pos);
    return b + std::int64_t(utf8_length(window.substr(0, pos)));
}

// Python's slice of a text by code points (PySlice_AdjustIndices).
std::string slice_text(std::string_view s, std::optional<std::int64_t> start,
                       std::optional<std::int64_t> stop, std::optional<std::int64_t> step_value) {
    std::int64_t step = step_value.value_or(1);
    if (step == 0) throw ValueError("slice step cannot be zero");
    const bool ascii = utf8::is_ascii(s);
    std::u32string points;
    if (!ascii) points = utf8::decode(s);
    const SliceRange r = slice_range(start, stop, step,
                                     ascii ? std::int64_t(s.size()) : std::int64_t(points.size()));
    std::string out;
    if (r.step == 1) {
        if (ascii) return std::string(s.substr(std::size_t(r.start), std::size_t(r.count)));
        return utf8::encode(
            std::u32string_view(points).substr(std::size_t(r.start), std::size_t(r.count)));
    }
    // Every position lies within the text, so start + k * step stays in range.
    for (std::int64_t k = 0; k < r.count; ++k) {
        const std::size_t i = std::size_t(r.start + k * r.step);
        if (ascii)
            out += s[i];
        else
            utf8::append(out, points[i]);
    }
    return out;
}

// ---- match, regex, replace -------------------------------------------------------------------

Value func_match(const Args& a) {
    const TextArg text(a[0]), pattern(a[1]);
    if (text.is_null() || pattern.is_null()) return Value::boolean(false);
    return Value::boolean(regex::matches_at_start(*regex::compile(pattern.view()), text.view()));
}

Value func_regex(const Args& a) {
    const TextArg text(a[0]), pattern(a[1]), operation(a[2]);
    if (text.is_null() || pattern.is_null()) return Value();
    const auto compiled = regex::compile(pattern.view());
    const std::string_view op = operation.view();
    if (op == "replace" || op == "sub" || op == "clean") {
        const TextArg repl(a[3]);
        std::string out = regex::sub(*compiled, repl.view(), text.view());
        // A str left as it was is handed back itself, as Python's re.sub hands it back.
        if (a[0].is_text() && !a[0].is_np() && out == text.view()) return a[0];
        return Value::text(std::move(out));
    }
    auto found = regex::search(*compiled, text.view());
    if (!found) return Value();
    const Value group = cast_int(a[3], Value::integer(0));
    const std::int64_t n = group.is_int() ? group.as_int() : 0;
    if (!found->matched(n)) return Value();
    return Value::text(std::string(found->group(n)));
}

// The element-wise walks of match and regex over a 1-D text array: the pattern compiled
// once, every text read where it is, no value made per element. Any other array takes the
// walk element by element.
bool is_text_vector(const Value& v) {
    return v.as_array().ndim() == 1 && v.as_array().dtype() == DType::Text;
}

Value match_array(const Args& a) {
    const TextArg pattern(a[1]);
    if (!is_text_vector(a[0]) || pattern.is_null()) return walk_body(a, func_match);
    const Array texts = contiguous_texts(a[0]);
    const auto compiled = regex::compile(pattern.view());
    return Value::array(map_unary<std::uint8_t>(Operand<TextView>(texts), [&](std::string_view s) {
        return std::uint8_t(regex::matches_at_start(*compiled, s));
    }));
}

Value regex_array(const Args& a) {
    const TextArg pattern(a[1]), operation(a[2]);
    if (!is_text_vector(a[0]) || pattern.is_null()) return walk_body(a, func_regex);
    const Array texts = contiguous_texts(a[0]);
    const TextView* p = texts.data<TextView>();
    const std::size_t n = std::size_t(texts.size());
    const auto compiled = regex::compile(pattern.view());
    const std::string_view op = operation.view();
    if (op == "replace" || op == "sub" || op == "clean") {
        const TextArg repl(a[3]);
        const regex::Template parsed(repl.view(), *compiled);
        return Value::array(text_array_from(Shape{std::int64_t(n)}, [&](std::int64_t i) {
            return regex::sub(*compiled, parsed, p[i]);
        }));
    }
    Array out = Array::uninitialized(DType::Text, Shape{std::int64_t(n)});
    TextView* o = out.data<TextView>();
    TextBytes& bytes = out.text_bytes();
    // A group lies within its text: its view points where the text's bytes lie (a short one
    // is copied into the view).
    bytes.share(texts.text_bytes());
    // The group is read at the first match, as each element would read it.
    std::optional<std::int64_t> group;
    std::vector<std::size_t> missing;
    regex::Match found;
    for (std::size_t i = 0; i < n; ++i) {
        if (!regex::search(*compiled, p[i], found)) {
            missing.push_back(i);
            continue;
        }
        if (!group) {
            const Value g = cast_int(a[3], Value::integer(0));
            group = g.is_int() ? g.as_int() : 0;
        }
        if (!found.matched(*group)) {
            missing.push_back(i);
            continue;
        }
        o[i] = TextView::pointing(found.group(*group));
    }
    if (missing.empty()) {
        out.buffer()->text_width = settle_texts(o, n);
        return Value::array(std::move(out));
    }
    // Some elements gave null: NumPy's array of the mixed results.
    ValueList results(n);
    for (std::size_t i = 0; i < n; ++i) results[i] = element_value(o[i]);
    for (std::size_t i : missing) results[i] = Value();
    return Value::array(Array::from_values(results));
}

// Python's str.replace with no count: every occurrence, left to right; an empty `old`
// inserts `new` before every code point and after the last.
std::string replace_all(std::string_view s, const text_search::Needle& needle,
                        const std::string& repl) {
    const std::string_view old = needle.pattern();
    std::string out;
    if (old.empty()) {
        const std::uint64_t n = utf8_length(s);
        check_size(size_add(n, size_mul(n + 1, utf8_length(repl))), "a replaced text");
        out.reserve(s.size() + (n + 1) * repl.size());
        out += repl;
        for (std::size_t i = 0; i < s.size();) {
            std::size_t j = i;
            utf8::next(s, j);
            out.append(s, i, j - i);
            out += repl;
            i = j;
        }
        return out;
    }
    if (old.size() == repl.size()) {
        // Same length: the text is copied and overwritten where `old` occurs, in one pass
        // (UTF-8 never matches inside another character, so byte positions are the matches).
        out.assign(s);
        if (old.size() == 1) {
            const char from = old[0], to = repl[0];
            for (char& c : out) c = c == from ? to : c;
            return out;
        }
        for (std::size_t p = needle.find(s); p != text_search::npos;
             p = needle.find(s, p + old.size()))
            out.replace(p, old.size(), repl);
        return out;
    }
    std::size_t count = 0;
    for (std::size_t p = needle.find(s); p != text_search::npos; p = needle.find(s, p + old.size()))
        ++count;
    if (count == 0) return std::string(s);
    if (repl.size() > old.size()) {
        const std::uint64_t grown = size_add(utf8_length(s), size_mul(count, utf8_length(repl)));
        check_size(grown, "a replaced text");
    }
    out.reserve(s.size() + count * repl.size());
    std::size_t from = 0;
    for (std::size_t p = needle.find(s); p != text_search::npos;
         p = needle.find(s, p + old.size())) {
        out.append(s, from, p - from);
        out += repl;
        from = p + old.size();
    }
    out.append(s, from, std::string::npos);
    return out;
}

[[noreturn]] void raise_replace_argument(int index, const Value& v) {
    throw TypeError("replace() argument " + std::to_string(index) + " must be str, not " +
                    argument_type(v));
}

Value func_replace(const Args& a) {
    const Value old_value = cast_string(a[1]), new_value = cast_string(a[2]);
    return string_vectorize(
        [&](const Value& texts) -> Value {
            const Array arr = contiguous_texts(texts);
            // The element-wise replacement refuses a null argument once it meets an element.
            if (arr.size() > 0 && old_value.is_null()) raise_replace_argument(1, old_value);
            if (arr.size() > 0 && new_value.is_null()) raise_replace_argument(2, new_value);
            if (arr.size() == 0 && arr.ndim() == 1)
                return Value::array(Array(DType::Text, Shape{0}));
            const std::string& old = old_value.as_text();
            const std::string& repl = new_value.as_text();
            const text_search::Needle needle(old);
            // One text without `old` comes back as it is, not copied (Python's str.replace
            // hands back the same str).
            if (arr.ndim() == 0 && !old.empty() &&
                needle.find(*arr.data<TextView>()) == text_search::npos)
                return texts;
            return Value::array(map_unary<std::string>(
                Operand<TextView>(arr),
                [&](std::string_view s) { return replace_all(s, needle, repl); }));
        },
        Value(), a[0]);
}

// ---- split ------------------------------------------------------------------------------------

// Python's str.split(sep, maxsplit) of one text, as the byte ranges of its pieces. Made once
// per call, so every text of a column shares the separator's preparation.
class Splitter {
public:
    Splitter(const Value& separator, std::int64_t max_split)
        : by_space_(separator.is_null()),
          sep_(by_space_ ? std::string_view() : std::string_view(separator.as_text())),
          needle_(sep_),
          max_split_(max_split < 0 ? INT64_MAX : max_split) {}

    /// Calls `piece(from, to)` for every piece of `s`, in order.
    template <class Piece>
    void each(std::string_view s, Piece&& piece) const {
        std::int64_t cuts = max_split_;
        if (!by_space_) {
            std::size_t from = 0;
            for (std::size_t p = cuts == 0 ? text_search::npos : needle_.find(s);
                 p != text_search::npos;
                 p = --cuts == 0 ? text_search::npos : needle_.find(s, from)) {
                piece(from, p);
                from = p + sep_.size();
            }
            piece(from, s.size());
            return;
        }
        // Runs of Python white space; none at the ends, no empty piece. After the last cut
        // the rest, trailing white space included, is one piece.
        auto space_at = [&](std::size_t i, std::size_t& next) {
            next = i;
            return unicode::is_python_space(utf8::next(s, next));
        };
        std::size_t i = 0, next = 0;
        while (true) {
            while (i < s.size() && space_at(i, next)) i = next;
            if (i >= s.size()) return;
            if (cuts-- == 0) return piece(i, s.size());
            std::size_t j = i;
            while (j < s.size() && !space_at(j, next)) j = next;
            piece(i, j);
            i = j;
        }
    }

    /// The array of the pieces of `text`, as np.array makes it of their list: counted first,
    /// then written in place into a text array sized once. `whole`, when given, is the value
    /// holding `text`, shared rather than copied when the text is its own only piece.
    Value pieces(std::string_view text, const Value* whole = nullptr) const {
        // Refused at the first text split, so an empty column gives its empty answer.
        if (!by_space_ && sep_.empty()) throw ValueError("empty separator");
        std::size_t count = 0, only_from = 0, only_to = 0;
        each(text, [&](std::size_t from, std::size_t to) {
            if (count++ == 0) only_from = from, only_to = to;
        });
        if (count == 0) return Value::array(Array());
        if (whole && count == 1 && only_from == 0 && only_to == text.size())
            return Value::array(text_view(*whole).reshaped(Shape{1}));
        Array out = Array::uninitialized(DType::Text, Shape{std::int64_t(count)});
        TextView* dst = out.data<TextView>();
        TextBytes& bytes = out.text_bytes();
        std::size_t longest = 1;
        each(text, [&](std::size_t from, std::size_t to) {
            *dst = bytes.store(text.substr(from, to - from));
            settle_text(*dst++, longest);
        });
        out.buffer()->text_width = longest;
        return Value::array(std::move(out));
    }

private:
    bool by_space_;
    std::string_view sep_;
    text_search::Needle needle_;
    std::int64_t max_split_;
};

Value identity(const Value& v) { return v; }

Value func_split(const Args& a) {
    const Value source = string_vectorize(identity, Value::text(""), a[0]);
    const Value separator = cast_string(a[1]);
    const Value limit = cast_int(a[2], Value::integer(-1));
    const Splitter splitter(separator, limit.is_int() ? limit.as_int() : -1);
    if (!source.is_array()) return splitter.pieces(source.as_text(), &source);
    const Array texts = source.as_array().contiguous();
    if (texts.ndim() != 1) throw AttributeError("'numpy.ndarray' object has no attribute 'split'");
    Array out(DType::Object, Shape{texts.length()});
    const TextView* in = texts.data<TextView>();
    Value* dst = out.data<Value>();
    for (std::int64_t i = 0; i < texts.length(); ++i) dst[i] = splitter.pieces(in[i]);
    return Value::array(std::move(out));
}

// ---- str_concat ---------------------------------------------------------------------------------

// Every back-to-back run of the needle's delimiter in `s` becomes one copy, in place: the text
// only shrinks, so each piece moves towards the front, and a text without a run is left as it
// is, its room reused from row to row.
void collapse_runs(std::string& s, const text_search::Needle& needle) {
    const std::string_view delimiter = needle.pattern();
    char* text = s.data();
    std::size_t to = 0, from = 0;
    for (std::size_t p = needle.find(s); p != text_search::npos; p = needle.find(s, from)) {
        const std::size_t piece = p + delimiter.size() - from;  // up to the delimiter's end
        if (to != from) std::memmove(text + to, text + from, piece);
        to += piece;
        from = p + delimiter.size();
        while (std::string_view(s).compare(from, delimiter.size(), delimiter) == 0)
            from += delimiter.size();
    }
    if (to == from) return;
    const std::size_t rest = s.size() - from;
    std::memmove(text + to, text + from, rest);
    s.resize(to + rest);
}

// Runs of Python white space become one space; none is left at either end.
std::string sanitize_spaces(const std::string& s) {
    std::string out;
    bool pending = false;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t j = i;
        if (unicode::is_python_space(utf8::next(s, j))) {
            pending = true;
        } else {
            if (pending && !out.empty()) out += ' ';
            pending = false;
            out.append(s, i, j - i);
        }
        i = j;
    }
    return out;
}

// `t` copied to `p`, giving the end: a text of up to 32 bytes (a name, a code, a delimiter)
// by two overlapping loads and stores of its first and last bytes, without a call.
char* put(std::string_view t, char* p) noexcept {
    const char* s = t.data();
    const std::size_t n = t.size();
    const auto pair = [&](auto word) {
        constexpr std::size_t w = sizeof word;
        decltype(word) first, last;
        std::memcpy(&first, s, w);
        std::memcpy(&last, s + n - w, w);
        std::memcpy(p, &first, w);
        std::memcpy(p + n - w, &last, w);
    };
    struct Half {
        std::uint64_t a, b;
    };
    if (n > 32)
        std::memcpy(p, s, n);
    else if (n > 16)
        pair(Half{});
    else if (n >= 8)
        pair(std::uint64_t{});
    else if (n >= 4)
        pair(std::uint32_t{});
    else
        for (std::size_t i = 0; i < n; ++i) p[i] = s[i];
    return p + n;
}

// A part of a concatenation as its text value.
Value concat_text(const Value& v) { return cast_string(v, Value::text("")); }

// The texts of each row joined by one delimiter, found by a needle made once for the call.
class RowJoiner {
public:
    RowJoiner(const std::string& delimiter, bool sanitize)
        : delimiter_(delimiter),
          needle_(delimiter_),
          sanitize_(sanitize),
          max_elements_(settings::max_elements()) {}

    /// The texts of one row joined into `out` (its room reused from row to row).
    void join(std::span<const std::string_view> texts, bool trim_edges, std::string& out) const {
        check_joined(texts);
        out.clear();
        for (std::size_t i = 0; i < texts.size(); ++i) {
            if (i) out += delimiter_;
            out += texts[i];
        }
        const std::string_view d = delimiter_;
        if (!d.empty()) {
            collapse_runs(out, needle_);
            if (trim_edges) {
                if (out.compare(0, d.size(), d) == 0) out.erase(0, d.size());
                if (out.size() >= d.size() && out.compare(out.size() - d.size(), d.size(), d) == 0)
                    out.erase(out.size() - d.size());
            }
        }
        if (sanitize_) out = sanitize_spaces(out);
    }

    /// The texts of one row joined, trimmed, as one text of `bytes`: written where it will lie
    /// when the texts are only put end to end (no delimiter, no white space sanitised), else
    /// joined in `out` (its room reused from row to row) and copied.
    TextView store(std::span<const std::string_view> texts, std::string& out,
                   TextBytes& bytes) const {
        if (!delimiter_.empty() || sanitize_) {
            join(texts, true, out);
            return bytes.store(out);
        }
        return bytes.make(check_joined(texts), [&](char* p) {
            for (std::string_view t : texts) p = put(t, p);
        });
    }

private:
    // The bytes of the texts joined, held to the size limit in code points, which are never
    // more than the bytes: only a text whose bytes pass the limit is counted (a failed
    // allocation names its bytes).
    std::size_t check_joined(std::span<const std::string_view> texts) const {
        const auto joined = [&](auto length) {
            std::uint64_t size = 0;
            for (std::string_view t : texts) size = size_add(size, length(t));
            if (texts.empty()) return size;
            return size_add(size, size_mul(texts.size() - 1, length(delimiter_)));
        };
        const std::uint64_t bytes = joined([](std::string_view t) { return t.size(); });
        if (bytes > max_elements_)
            check_size(joined([](std::string_view t) { return utf8_length(t); }),
                       "a concatenated text");
        else
            note_building(bytes, "a concatenated text");
        return std::size_t(bytes);
    }

    const std::string& delimiter_;
    text_search::Needle needle_;
    bool sanitize_;
    std::uint64_t max_elements_;  // the setting as the call found it
};

// The texts of a host's object column of one dimension not made yet, read where they lie
// and copied into a text array's views and byte blocks: a str's UTF-8, any other item's text
// as `concat_text` writes the value the made column would hold. The column is never made for
// them.
struct CopiedTexts {
    const DeferredArray* column = nullptr;
    Array texts;

    std::string_view operator[](std::int64_t i) const { return texts.data<TextView>()[i]; }
};

// Nothing when the host's items are no longer as the column was read (the made column then
// serves).
std::optional<CopiedTexts> copied_texts(const Value& column) {
    const HostTexts& t = *unmade_host_texts(column);
    CopiedTexts out{column.unmade_array(),
                    Array::uninitialized(DType::Text, Shape{std::int64_t(t.count)})};
    TextView* texts = out.texts.data<TextView>();
    TextBytes& bytes = out.texts.text_bytes();
    const bool read =
        each_host_item(t, [&](std::size_t i, std::string_view text, const void* item) {
            if (text.data() != nullptr) [[likely]]
                texts[i] = bytes.store(text);
            else
                texts[i] = bytes.store(concat_text(t.value(item)).as_text());
        });
    if (!read) return std::nullopt;
    return out;
}

Value func_str_concat(const Args& a) {
    const ValueList& parts = a[0].as_list();
    const std::string delimiter = concat_text(a[1]).as_text();
    const RowJoiner joiner(delimiter, truth(a[2]));
    std::optional<std::int64_t> length;
    for (const Value& p : parts) {
        if (!p.is_array()) continue;
        const HostTexts* host = unmade_host_texts(p);
        if (!host && p.as_array().ndim() == 0) throw TypeError("len() of unsized object");
        const std::int64_t n = host ? host->shape[0] : p.as_array().length();
        if (length && *length != n)
            throw ValueError("All array arguments must have the same length for concatenation.");
        length = n;
    }
    // Each part's text in the row being joined: a scalar part's written once and meeting every
    // row, the element of a text column, a text in an object column or a host's column's text
    // copied out, read where it is stored (its own text), any other element written afresh.
    std::vector<Value> texts(parts.size());
    std::vector<std::string_view> views(parts.size());
    std::string row;
    if (!length) {
        for (std::size_t k = 0; k < parts.size(); ++k)
            views[k] = (texts[k] = concat_text(parts[k])).as_text();
        joiner.join(views, false, row);
        return Value::text(std::move(row));
    }
    if (*length == 0) return Value::array(Array());
    std::vector<const Array*> columns(parts.size());
    std::vector<CopiedTexts> copies;  // one for each host's column, however often it is a part
    copies.reserve(parts.size());
    std::vector<const CopiedTexts*> copied(parts.size());
    // A text column's views and step, found once rather than at every row.
    std::vector<std::pair<const TextView*, std::int64_t>> text_columns(parts.size());
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (!parts[k].is_array()) {
            views[k] = (texts[k] = concat_text(parts[k])).as_text();
            continue;
        }
        if (unmade_host_texts(parts[k])) {
            for (const CopiedTexts& c : copies)
                if (c.column == parts[k].unmade_array()) copied[k] = &c;
            if (copied[k]) continue;
            if (auto c = copied_texts(parts[k])) {
                copied[k] = &copies.emplace_back(std::move(*c));
                continue;
            }
        }
        columns[k] = &parts[k].as_array();
        // A host's column resized since its length was taken.
        if (columns[k]->ndim() == 0 || columns[k]->length() != *length) raise_array_changed();
        if (columns[k]->ndim() == 1 && columns[k]->dtype() == DType::Text)
            text_columns[k] = {columns[k]->data<TextView>(), columns[k]->strides()[0]};
    }
    Array out = Array::uninitialized(DType::Text, Shape{*length});
    std::size_t longest = 1;
    TextView* joined = out.data<TextView>();
    TextBytes& bytes = out.text_bytes();
    for (std::int64_t i = 0; i < *length; ++i) {
        for (std::size_t k = 0; k < parts.size(); ++k) {
            const Array* column = columns[k];
            if (const auto [own, step] = text_columns[k]; own) {
                views[k] = own[i * step];
            } else if (copied[k]) {
                views[k] = (*copied[k])[i];
            } else if (!column) {
                continue;
            } else if (column->ndim() != 1) {
                views[k] = (texts[k] = concat_text(column->item(i))).as_text();
            } else if (column->dtype() == DType::Text) {
                views[k] = column->data<TextView>()[i * column->strides()[0]];
            } else if (const Value* e = column->dtype() == DType::Object
                                            ? &column->data<Value>()[i * column->strides()[0]]
                                            : nullptr;
                       e && e->is_text()) {
                views[k] = e->as_text();
            } else {
                views[k] = (texts[k] = concat_text(column->item(i))).as_text();
            }
        }
        joined[i] = joiner.store(views, row, bytes);
        settle_text(joined[i], longest);  // while the text is in cache
    }
    out.buffer()->text_width = longest;
    return Value::array(std::move(out));
}

// ---- find, rfind, index, rindex -------------------------------------------------------------

Value search_all(const Args& a, std::string_view target, bool reverse) {
    const Value start = a[2], end = a[3];
    const text_search::Needle needle(
        target, reverse ? text_search::Direction::Backward : text_search::Direction::Forward);
    return each_text<std::int64_t>(a[0], [&](std::string_view s) {
        return find_in(s, needle, slice_bound(start), slice_bound(end), reverse);
    });
}

// Null in every place of the source (a null target under the mended rule).
Value nulls_like(const Value& source) {
    return string_vectorize(
        [](const Value& texts) {
            return Value::array(Array(DType::Object, texts.as_array().shape()));
        },
        Value(), source);
}

Value func_find(const Args& a) {
    return search_all(a, cast_string(a[1], Value::text("")).as_text(), false);
}

Value func_rfind(const Args& a) {
    if (a[1].is_null()) return nulls_like(a[0]);
    const TextArg target(a[1]);
    return search_all(a, target.view(), true);
}

Value index_body(const Args& a, bool reverse) {
    const Value text = cast_string(a[0]), target = cast_string(a[1]);
    if (text.is_null() || target.is_null()) return Value();
    const text_search::Needle needle(target.as_text(), reverse ? text_search::Direction::Backward
                                                               : text_search::Direction::Forward);
    std::int64_t at =
        find_in(text.as_text(), needle, slice_bound(a[2]), slice_bound(a[3]), reverse);
    if (at < 0) throw ValueError("substring not found");
    return Value::integer(at);
}

Value func_index(const Args& a) { return index_body(a, false); }
Value func_rindex(const Args& a) { return index_body(a, true); }

// ---- startswith, endswith -----------------------------------------------------------------------

bool starts_with(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}
bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

Value func_startswith(const Args& a) {
    if (a[1].is_null()) return nulls_like(a[0]);
    const std::string prefix = plain_text(a[1]);
    return each_text<std::uint8_t>(
        a[0], [&](std::string_view s) { return std::uint8_t(starts_with(s, prefix)); });
}

Value func_endswith(const Args& a) {
    const std::string suffix = cast_string(a[1], Value::text("")).as_text();
    return each_text<std::uint8_t>(
        a[0], [&](std::string_view s) { return std::uint8_t(ends_with(s, suffix)); });
}

// ---- str_slice, substring ------------------------------------------------------------------

std::optional<std::int64_t> lenient_bound(const Value& v) {
    const Value i = cast_int(v);
    if (i.is_int()) return i.as_int();
    return std::nullopt;
}

Value func_str_slice(const Args& a) {
    const Value text = cast_string(a[0]);
    if (text.is_null()) return Value();
    auto start = lenient_bound(a[1]), end = lenient_bound(a[2]), step = lenient_bound(a[3]);
    return Value::text(slice_text(text.as_text(), start, end, step));
}

// str_slice and substring over a 1-D text array: the bounds read once, each text sliced where
// it lies, no value made per element. Any other array takes the walk element by element.
Value slice_texts(const Args& a, const Value& step_value, Body element_body) {
    if (!is_text_vector(a[0])) return walk_body(a, element_body);
    const auto start = lenient_bound(a[1]), end = lenient_bound(a[2]);
    const auto step = lenient_bound(step_value);
    return map_texts<std::string>(
        a[0], [&](std::string_view s) { return slice_text(s, start, end, step); });
}

Value str_slice_array(const Args& a) { return slice_texts(a, a[3], func_str_slice); }

const Function& str_slice_row() {
    static const Function row = [] {
        const Value null;
        Function f;
        f.defining_name = "func_str_slice";
        f.params = {P("source_string"), P("start_index", null), P("end_index", null),
                    P("step", null)};
        f.body = func_str_slice;
        f.vectorized = true;
        f.array_body = str_slice_array;
        return f;
    }();
    return row;
}

// The deprecated form calls the wrapped str_slice itself, so its argument check runs again
// and an element that is an array is sliced element by element.
Value func_substring(const Args& a) {
    ValueList args{a[0], a[1], a[2]};
    return call(str_slice_row(), std::move(args));
}

Value substring_array(const Args& a) { return slice_texts(a, Value(), func_substring); }

// ---- is_substring, has_substring --------------------------------------------------------------

// Whether the conversion of `v` makes an array of one dimension or more (a list, a tuple or
// such an array), told without converting it: the side that is walked element by element.
bool converts_to_column(const Value& v) {
    if (v.is_sequence()) return true;
    if (!v.is_array()) return false;
    if (const DeferredArray* d = v.unmade_array()) {
        if (const HostTexts* t = d->host_texts()) return !t->shape.empty();
        if (const FixedTexts* t = d->fixed_texts()) return !t->shape.empty();
    }
    return v.as_array().ndim() > 0;
}

// Each element of the array side `column` (the source when `column_is_source`) against the
// other side, a scalar, as the whole function answers for the two: the column's texts walked
// once, the scalar converted once, each side converted in the order of the arguments. A null
// on either side answers false. A column of N dimensions gives booleans of its shape; an empty
// one gives floats, of no more than one dimension when it has no rows (each row's result is
// gathered into an array, and an empty gathering is an empty float array).
Value contained_column(const Value& source, const Value& target, bool column_is_source) {
    std::optional<FrameTexts> texts;
    if (column_is_source) {
        // The other side's conversion may run the host's code, which may move a caller's
        // `<U` rows: they are converted first, as the general way converts them.
        texts.emplace(unmade_fixed_texts(source) ? Value::array(source.as_array()) : source);
    }
    const Value other = string_vectorize(identity, Value(), column_is_source ? target : source);
    if (!column_is_source) texts.emplace(target);
    const Shape& shape = texts->shape();
    if (texts->size() == 0)
        return Value::array(shape[0] == 0 ? Array() : Array::uninitialized(DType::Float64, shape));
    std::vector<std::int64_t> missing;
    Array out;
    if (other.is_null()) {
        // Walked all the same: a `<U` row without a UTF-8 form raises as its conversion does.
        out = map_text_rule(
            *texts, [](std::string_view) { return false; }, missing);
    } else if (column_is_source) {
        // Many patterns in one text: each is prepared for its one search.
        const std::string_view text = other.as_text();
        out = map_text_rule(
            *texts, [&](std::string_view s) { return text_search::contains(text, s); }, missing);
    } else {
        // One pattern, prepared once, in many texts.
        const text_search::Needle needle(other.as_text());
        out = map_text_rule(
            *texts, [&](std::string_view s) { return needle.find(s) != text_search::npos; },
            missing);
    }
    std::uint8_t* o = out.data<std::uint8_t>();
    for (std::int64_t i : missing) o[i] = 0;
    return Value::array(std::move(out));
}

Value contained(const Value& source_in, const Value& target_in) {
    const bool source_column = converts_to_column(source_in);
    if (source_column != converts_to_column(target_in))
        return contained_column(source_in, target_in, source_column);
    const Value source = string_vectorize(identity, Value(), source_in);
    const Value target = string_vectorize(identity, Value(), target_in);
    if (source.is_array() && target.is_array())
        throw TypeError("Both source and target cannot be arrays.");
    if (source.is_null() || target.is_null()) return Value::boolean(false);
    return Value::boolean(text_search::contains(target.as_text(), source.as_text()));
}

Value func_is_substring(const Args& a) { return contained(a[0], a[1]); }
Value func_has_substring(const Args& a) { return contained(a[1], a[0]); }

// ---- str_normalize ---------------------------------------------------------------------------

const icu::Normalizer2* normalizer(const std::string& form) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = nullptr;
    if (form == "NFC")
        n = icu::Normalizer2::getNFCInstance(status);
    else if (form == "NFD")
        n = icu::Normalizer2::getNFDInstance(status);
    else if (form == "NFKC")
        n = icu::Normalizer2::getNFKCInstance(status);
    else if (form == "NFKD")
        n = icu::Normalizer2::getNFKDInstance(status);
    else
        return nullptr;
    if (U_FAILURE(status)) throw RuntimeError("Unicode normalisation data unavailable");
    return n;
}

// The code points of `s` normalised, without non-spacing marks, the composed A with ring
// above as a plain A, each handed to `emit`. The text is normalised a piece at a time, cut
// before code points that never combine with what precedes them (so the pieces normalise
// independently), which keeps the intermediate text small.
template <class Emit>
void normalize_pieces(const icu::Normalizer2& n, std::string_view s, Emit emit) {
    constexpr std::size_t kPiece = 4096;  // bytes, at least, before a cut is looked for
    for (std::size_t begin = 0; begin < s.size();) {
        std::size_t end = std::min(s.size(), begin + kPiece);
        while (end < s.size() && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) ++end;
        while (end < s.size()) {
            std::size_t next = end;
            if (n.hasBoundaryBefore(UChar32(utf8::next(s, next)))) break;
            end = next;
        }
        UErrorCode status = U_ZERO_ERROR;
        const icu::UnicodeString piece = n.normalize(
            icu::UnicodeString::fromUTF8(icu::StringPiece(s.data() + begin, int32_t(end - begin))),
            status);
        if (U_FAILURE(status)) throw MemoryError("out of memory normalising a text");
        for (int32_t i = 0; i < piece.length();) {
            char32_t c = char32_t(piece.char32At(i));
            i += U16_LENGTH(UChar32(c));
            if (c == 0xC5) c = 'A';
            if (u_charType(UChar32(c)) == U_NON_SPACING_MARK) continue;
            emit(c);
        }
        begin = end;
    }
}

Value func_str_normalize(const Args& a) {
    const Value text = cast_string(a[0]);
    if (text.is_null()) return Value();
    const Value& form = a[1];
    if (!form.is_text())
        throw TypeError("normalize() argument 1 must be str, not " + argument_type(form));
    const std::string& s = text.as_text();
    // Python answers the empty text before it looks at the form.
    if (s.empty()) return Value::text("");
    const icu::Normalizer2* n = normalizer(form.as_text());
    if (!n) return Value();
    if (utf8::is_ascii(s)) return Value::text(s);  // every form leaves ASCII unchanged
    // A code point decomposes into at most 18: a text that could outgrow the size limit is
    // counted first, so an over-large result is refused before it is built.
    if (size_mul(utf8_length(s), 18) > settings::max_elements()) {
        std::uint64_t count = 0;
        normalize_pieces(*n, s, [&](char32_t) { ++count; });
        check_size(count, "a normalised text");
    }
    std::string out;
    out.reserve(s.size());
    normalize_pieces(*n, s, [&](char32_t c) { utf8::append(out, c); });
    return Value::text(std::move(out));
}

// ---- str_random -------------------------------------------------------------------------------

// Python's operator.index() of a length.
std::int64_t random_length(const Value& v) {
    if (v.is_int()) return v.as_int();
    if (v.is_bool()) return std::int64_t(v.as_bool());
    throw TypeError("'" + short_type_name(v) + "' object cannot be interpreted as an integer");
}

Value func_str_random(const Args& a) {
    const std::int64_t length = random_length(a[0]);
    if (!a[1].is_text())
        throw TypeError("object of type '" + short_type_name(a[1]) + "' has no len()");
    return Value::text(random_text::generate_random_id(length, a[1].as_text()));
}

// The default length, read when the module registers (the first table build).
Value unique_id_length() {
    auto v = settings::get("SIMPLE_UNIQUE_ID_LENGTH");
    if (!v)
        throw AttributeError(
            "module 'orvanta.config.settings' has no attribute 'SIMPLE_UNIQUE_ID_LENGTH'");
    return *v;
}

}  // namespace

void register_string_search(FunctionTable& t) {
    const log::Logger* log = &string_logger();
    const Value null;
    auto row = [&](const char* name, std::vector<Param> params, Body body, bool vectorized,
                   const char* doc, const char* notice = "") {
        t.add(module_row(name, std::move(params), body, vectorized, doc, log, notice));
    };
    // Each element's answer comes from that element alone: repeated values are worked once. The
    // searches, prefix tests and slices only scan the text (Repeats::InChain).
    auto per_text = [&](const char* name, std::vector<Param> params, Body body, bool vectorized,
                        const char* doc, Repeats repeats = Repeats::Once) {
        t.add(repeating(module_row(name, std::move(params), body, vectorized, doc, log), repeats));
    };
    // Read first: a missing setting fails the build before any row is added.
    const Value default_length = unique_id_length();

    Function match =
        module_row("func_match", {P("source_string"), P("regex_pattern")}, func_match, true,
                   "Tells whether the regular expression matches at the start of the text.", log);
    match.array_body = match_array;
    t.add(repeating(std::move(match)));
    Function regex_row =
        module_row("func_regex",
                   {P("source_string"), P("regex_pattern"), P("operation", Value::text("extract")),
                    P("value", null)},
                   func_regex, true,
                   "Extracts the first match of a regular expression (or one of its groups), or "
                   "replaces every match.",
                   log);
    regex_row.array_body = regex_array;
    t.add(repeating(std::move(regex_row)));
    per_text("func_replace", {P("source_string"), P("old_value"), P("new_value")}, func_replace,
             false, "Replaces every occurrence of a substring by another.");
    row("func_split",
        {P("source_string"), P("separator", null), P("max_split", Value::integer(-1))}, func_split,
        false, "Splits the text at the separator, or at runs of white space when it is None.");
    row("func_str_concat",
        {VarArgs("args"), KwOnly("delimiter", Value::text("")),
         KwOnly("sanitize_whitespace", Value::boolean(false))},
        func_str_concat, false, "Concatenates the texts of the arguments, row by row for arrays.");
    const std::vector<Param> search = {P("source_string"), P("target_string"),
                                       P("start", Value::integer(0)), P("end", null)};
    per_text("func_find", search, func_find, false,
             "Lowest position of the target in the text, or -1.", Repeats::InChain);
    per_text("func_rfind", search, func_rfind, false,
             "Highest position of the target in the text, or -1.", Repeats::InChain);
    per_text("func_index", search, func_index, true, "", Repeats::InChain);
    per_text("func_rindex", search, func_rindex, true, "", Repeats::InChain);
    per_text("func_startswith", {P("source_string"), P("search_string")}, func_startswith, false,
             "Checks if the string starts with the given substring.\n\n"
             "Example: startswith(\"Hello World\", \"H\") -> True",
             Repeats::InChain);
    per_text("func_endswith", {P("source_string"), P("search_string")}, func_endswith, false,
             "Checks if the string ends with the given substring.\n\n"
             "Example: endswith(\"Hello World\", \"d\") -> True",
             Repeats::InChain);
    t.add(repeating(str_slice_row(), Repeats::InChain));
    Function substring = module_row(
        "func_substring", {P("source_string"), P("start_index"), P("end_index")}, func_substring,
        true, "", log,
        "Expression Engine 'substring' is deprecated. Use 'str_slice' function instead.");
    substring.array_body = substring_array;
    t.add(std::move(substring));
    per_text("func_is_substring", {P("source_string"), P("target_string")}, func_is_substring,
             false, "Tells whether the source text occurs in the target text.", Repeats::InChain);
    per_text("func_has_substring", {P("source_string"), P("target_string")}, func_has_substring,
             false, "Tells whether the target text occurs in the source text.", Repeats::InChain);
    per_text("func_str_normalize", {P("source_string"), P("form", Value::text("NFKD"))},
             func_str_normalize, true, "");
    row("func_str_random",
        {P("length", default_length),
         P("characters", Value::text(std::string(random_text::ALPHANUMERIC)))},
        func_str_random, false,
        "Generates a random text of the given length from the given characters.");
}

}  // namespace expression::functions
