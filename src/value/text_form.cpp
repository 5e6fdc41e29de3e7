// Python 3.11's str/repr of the engine's values and NumPy 1.24's printing of arrays
// (arrayprint's array2string with the default print options: precision 8, threshold 1000,
// edgeitems 3, line width 75).
#include "value/text_form.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "expression/errors.hpp"
#include "value/depth_guard.hpp"

namespace expression {

namespace {

// ---- decimal digits of a double --------------------------------------------------------

// |d| written as digits[0].digits[1..] × 10^exp, without leading zeros, at least one digit.
struct Decimal {
    char digits[40];
    int count = 0;
    int exp = 0;
};

// Reads std::to_chars' scientific form of a non-negative number ("1.25e-05").
Decimal parse_scientific(const char* p, const char* end) {
    Decimal x;
    for (; p < end && *p != 'e'; ++p)
        if (*p != '.') x.digits[x.count++] = *p;
    int sign = 1, e = 0;
    ++p;  // 'e'
    if (p < end && (*p == '+' || *p == '-')) sign = *p++ == '-' ? -1 : 1;
    for (; p < end; ++p) e = e * 10 + (*p - '0');
    x.exp = sign * e;
    return x;
}

// Shortest digits that read back as |d| (finite d), the closest such when several are.
Decimal shortest(double d) {
    char buf[40];
    auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific);
    return parse_scientific(buf, r.ptr);
}

void trim_zeros(Decimal& x) {
    while (x.count > 1 && x.digits[x.count - 1] == '0') --x.count;
}

// |d| rounded (exactly, ties to even) to `precision` digits after the first one.
Decimal rounded_scientific(double d, int precision) {
    char buf[40];
    auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific,
                           precision);
    Decimal x = parse_scientific(buf, r.ptr);
    trim_zeros(x);
    return x;
}

// |d| rounded (exactly, ties to even) to `precision` digits after the decimal point.
Decimal rounded_fixed(double d, int precision) {
    char buf[400];
    auto r =
        std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::fixed, precision);
    Decimal x;
    int int_digits = 0, position = 0, first = -1;
    bool after_point = false;
    for (const char* p = buf; p < r.ptr; ++p) {
        if (*p == '.') {
            after_point = true;
            continue;
        }
        if (!after_point) ++int_digits;
        if (first < 0 && *p != '0') first = position;
        // Positional layout is only used below 1e8, so 16 digits at most; the bound guards the
        // buffer.
        if (first >= 0 && x.count < int(sizeof x.digits)) x.digits[x.count++] = *p;
        ++position;
    }
    if (first < 0) {
        x.digits[0] = '0';
        x.count = 1;
        x.exp = 0;
    } else {
        x.exp = int_digits - 1 - first;
    }
    trim_zeros(x);
    return x;
}

void append_exponent(std::string& out, int exp, int min_digits) {
    out += exp < 0 ? '-' : '+';
    char buf[8];
    auto r = std::to_chars(buf, buf + sizeof buf, exp < 0 ? -exp : exp);
    for (int n = int(r.ptr - buf); n < min_digits; ++n) out += '0';
    out.append(buf, r.ptr);
}

// Integer and fraction digits of x laid out positionally (fraction may be empty).
void positional(const Decimal& x, std::string& int_part, std::string& frac) {
    if (x.exp >= 0) {
        int n = std::min(x.count, x.exp + 1);
        int_part.append(x.digits, n);
        int_part.append(std::size_t(x.exp + 1 - n), '0');
        if (x.count > x.exp + 1) frac.append(x.digits + x.exp + 1, x.count - x.exp - 1);
    } else {
        int_part += '0';
        frac.append(std::size_t(-x.exp - 1), '0');
        frac.append(x.digits, x.count);
    }
}

// ---- Python's text of a text -----------------------------------------------------------

// Python's str.isprintable for one code point at or above U+0080: everything but the
// categories Cc, Cf, Cs, Co, Cn, Zl, Zp and Zs. Characters that ICU knows but Python 3.11's
// Unicode 14.0 does not are unassigned there.
bool py_printable(UChar32 c) {
    switch (u_charType(c)) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
        case U_SPACE_SEPARATOR:
            return false;
        default:
            break;
    }
    UVersionInfo age;
    u_charAge(c, age);
    return age[0] < 14 || (age[0] == 14 && age[1] == 0);
}

constexpr const char* HEX = "0123456789abcdef";

void append_hex(std::string& out, char marker, std::uint32_t c, int digits) {
    out += '\\';
    out += marker;
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += HEX[(c >> shift) & 15];
}

// ---- recursion guards ------------------------------------------------------------------

// Containers nest in containers; past Python's recursion limit, printing fails as Python's does
// (DepthGuard with kInRepr) instead of running off the C++ stack. A caller's list, tuple or dict
// may hold itself: Python writes the occurrence met inside itself as "[...]", "(...)" or
// "{...}".
thread_local std::vector<const Value*> containers_in_print;

// The container being printed that `v` is, or null.
const Value* container_in_print(const Value& v) noexcept {
    for (const Value* p : containers_in_print)
        if (same_container(*p, v)) return p;
    return nullptr;
}

// How Python writes a container met again inside itself.
std::string elided(const Value& container) {
    switch (container.kind()) {
        case Kind::Tuple:
            return "(...)";
        case Kind::Mapping:
            return "{...}";
        default:
            return "[...]";
    }
}

struct ContainerGuard {
    explicit ContainerGuard(const Value& v) : running(container_in_print(v) != nullptr) {
        if (!running) containers_in_print.push_back(&v);
    }
    ~ContainerGuard() {
        if (!running) containers_in_print.pop_back();
    }
    ContainerGuard(const ContainerGuard&) = delete;
    ContainerGuard& operator=(const ContainerGuard&) = delete;
    bool running;
};

// An object array may hold itself (a write of the array into its own element); NumPy prints
// the inner occurrence as "...". The inner occurrence of a caller's array is made afresh from
// the caller's object each time it is read, so an array is known by its caller's object too.
struct ArrayInPrint {
    const Buffer* buffer;
    const void* host;  // the caller's object it was made from, or null
};
thread_local std::vector<ArrayInPrint> arrays_in_print;

struct ArrayGuard {
    ArrayGuard(const Buffer* b, const void* host) {
        running = std::any_of(
            arrays_in_print.begin(), arrays_in_print.end(),
            [&](const ArrayInPrint& p) { return p.buffer == b || (host && p.host == host); });
        if (!running) arrays_in_print.push_back({b, host});
    }
    ~ArrayGuard() {
        if (!running) arrays_in_print.pop_back();
    }
    ArrayGuard(const ArrayGuard&) = delete;
    ArrayGuard& operator=(const ArrayGuard&) = delete;
    bool running;
};

// The caller's object an array value was made from, by which it is known in print.
const void* host_of(const Value& v) noexcept {
    const HostObject* o = v.held_origin();
    return o ? o->host_identity() : nullptr;
}

std::string array_str_of(const Array& a, const void* host);
std::string array_repr_of(const Array& a, const void* host);

std::atomic<NodeTextForm> node_text_form{nullptr};

std::string node_text(const Tree& t) {
    NodeTextForm form = node_text_form.load(std::memory_order_acquire);
    return form ? form(t) : std::string("Tree(...)");
}

std::string int_text(std::int64_t i) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, i);
    return std::string(buf, r.ptr);
}

// Two digits, zero-padded.
void append2(std::string& out, std::int64_t v) {
    out += char('0' + v / 10);
    out += char('0' + v % 10);
}

// Python `str(datetime.time)`: "12:30:00", "12:30:00.500000".
std::string time_str(TimeOfDay t) {
    std::int64_t us = t.micros % 1000000, s = t.micros / 1000000;
    std::string out;
    append2(out, s / 3600);
    out += ':';
    append2(out, s / 60 % 60);
    out += ':';
    append2(out, s % 60);
    if (us != 0) {
        std::string frac = int_text(us);
        out += '.';
        out.append(6 - frac.size(), '0');
        out += frac;
    }
    return out;
}

// Python `repr(datetime.time)`: "datetime.time(12, 30)", "datetime.time(12, 30, 5, 500000)".
std::string time_repr(TimeOfDay t) {
    std::int64_t us = t.micros % 1000000, s = t.micros / 1000000;
    std::string out = "datetime.time(" + int_text(s / 3600) + ", " + int_text(s / 60 % 60);
    if (us != 0)
        out += ", " + int_text(s % 60) + ", " + int_text(us);
    else if (s % 60 != 0)
        out += ", " + int_text(s % 60);
    return out + ")";
}

// Python `repr` of the host SDK's `Date`: "Date(2025, 7, 4)".
std::string date_repr(Date d) {
    return "Date(" + int_text(d.year()) + ", " + int_text(d.month()) + ", " + int_text(d.day()) +
           ")";
}

// Python `repr` of the host SDK's `DateTime` as the engine hands it out, always aware:
// "DateTime(2025, 7, 4, 12, 30, tzinfo=datetime.timezone.utc)"; the seconds and microseconds
// only when not zero, and a fixed offset as Python writes its `timezone` and `timedelta`
// ("datetime.timezone(datetime.timedelta(days=-1, seconds=75600))").
std::string date_time_repr(const DateTime& t) {
    std::string out = "DateTime(" + int_text(t.year()) + ", " + int_text(t.month()) + ", " +
                      int_text(t.day()) + ", " + int_text(t.hour()) + ", " + int_text(t.minute());
    const unsigned second = t.second(), micro = t.microsecond();
    if (second != 0 || micro != 0) out += ", " + int_text(second);
    if (micro != 0) out += ", " + int_text(micro);
    out += ", tzinfo=";
    if (t.offset_seconds == 0) return out + "datetime.timezone.utc)";
    // timedelta keeps whole days (floored) and the seconds left, 0 <= seconds < 86400.
    std::int64_t days = t.offset_seconds < 0 ? -1 : 0;
    std::int64_t seconds = std::int64_t(t.offset_seconds) - days * 86400;
    out += "datetime.timezone(datetime.timedelta(";
    if (days != 0) out += "days=" + int_text(days) + (seconds != 0 ? ", " : "");
    if (seconds != 0) out += "seconds=" + int_text(seconds);
    return out + ")))";
}

std::string sequence_repr(const Value& v, char open, char close, bool tuple) {
    const ContainerGuard inside(v);
    if (inside.running) return elided(v);
    const DepthGuard guard(kInRepr);
    const ValueList& items = v.as_list();
    std::string out(1, open);
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += py_repr(items[i]);
    }
    if (tuple && items.size() == 1) out += ',';
    out += close;
    return out;
}

std::string mapping_repr(const Value& v) {
    const ContainerGuard inside(v);
    if (inside.running) return elided(v);
    const DepthGuard guard(kInRepr);
    const MappingItems& items = v.as_mapping();
    std::string out = "{";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += py_repr(items[i].first);
        out += ": ";
        out += py_repr(items[i].second);
    }
    return out + "}";
}

// ---- NumPy's element formats -----------------------------------------------------------

// NumPy's FloatingFormat in 'maxprec' mode with precision 8: unique digits cut to 8, one
// layout (positional or scientific) and one padding for all the elements shown.
class FloatFormat {
public:
    explicit FloatFormat(const std::vector<double>& shown) {
        double max_val = 0, min_val = 0;
        bool any_nonzero = false, any_finite = false, any_nonfinite = false, neg_inf = false;
        for (double d : shown) {
            if (!std::isfinite(d)) {
                any_nonfinite = true;
                neg_inf |= std::isinf(d) && d < 0;
                continue;
            }
            any_finite = true;
            if (d == 0) continue;
            double a = std::fabs(d);
            if (!any_nonzero) max_val = min_val = a;
            max_val = std::max(max_val, a);
            min_val = std::min(min_val, a);
            any_nonzero = true;
        }
        if (any_nonzero)
            exp_format_ = max_val >= 1e8 || min_val < 1e-4 || max_val / min_val > 1000.;
        if (any_finite) {
            int exp_digits = 0, frac_len = 0, int_len = 0;
            for (double d : shown) {
                if (!std::isfinite(d)) continue;
                Parts p = parts(d);
                int_len = std::max(int_len, int(p.int_part.size()));
                frac_len = std::max(frac_len, int(p.frac.size()));
                if (exp_format_) exp_digits = std::max(exp_digits, exponent_digits(p.exp));
            }
            pad_left_ = int_len;
            if (exp_format_) {
                exp_size_ = exp_digits;
                precision_ = frac_len;
                pad_right_ = exp_size_ + 2 + precision_;
            } else {
                pad_right_ = frac_len;
            }
        }
        if (any_nonfinite) {
            int offset = pad_right_ + 1;  // the decimal point
            pad_left_ = std::max({pad_left_, 3 - offset, 3 + int(neg_inf) - offset});
        }
    }

    std::string operator()(double d) const {
        if (!std::isfinite(d)) {
            const char* word = std::isnan(d) ? "nan" : d < 0 ? "-inf" : "inf";
            int width = pad_left_ + pad_right_ + 1 - int(std::strlen(word));
            return std::string(std::size_t(std::max(width, 0)), ' ') + word;
        }
        Parts p = parts(d);
        std::string out(std::size_t(std::max(pad_left_ - int(p.int_part.size()), 0)), ' ');
        out += p.int_part;
        out += '.';
        out += p.frac;
        if (exp_format_) {
            out.append(std::size_t(std::max(precision_ - int(p.frac.size()), 0)), '0');
            out += 'e';
            append_exponent(out, p.exp, exp_size_);
        } else {
            out.append(std::size_t(std::max(pad_right_ - int(p.frac.size()), 0)), ' ');
        }
        return out;
    }

private:
    static constexpr int PRECISION = 8;

    struct Parts {
        std::string int_part;  // with the sign
        std::string frac;      // trailing zeros trimmed
        int exp = 0;           // scientific layout only
    };

    static int exponent_digits(int exp) {
        int a = exp < 0 ? -exp : exp, n = 1;
        while (a >= 10) a /= 10, ++n;
        return std::max(n, 2);
    }

    // Unique digits, rounded to PRECISION places when they need more.
    Parts parts(double d) const {
        Decimal x = shortest(d);
        int places = exp_format_ ? x.count - 1 : std::max(0, x.count - 1 - x.exp);
        if (places > PRECISION)
            x = exp_format_ ? rounded_scientific(d, PRECISION) : rounded_fixed(d, PRECISION);
        Parts p;
        if (std::signbit(d)) p.int_part = "-";
        if (exp_format_) {
            p.int_part += x.digits[0];
            p.frac.assign(x.digits + 1, x.count - 1);
            p.exp = x.exp;
        } else {
            positional(x, p.int_part, p.frac);
            while (!p.frac.empty() && p.frac.back() == '0') p.frac.pop_back();
        }
        return p;
    }

    bool exp_format_ = false;
    int precision_ = PRECISION;
    int pad_left_ = 0, pad_right_ = 0, exp_size_ = -1;
};

// NumPy's default print options.
constexpr std::int64_t THRESHOLD = 1000;  // more elements than this are summarised
constexpr std::int64_t EDGE_ITEMS = 3;    // elements kept at each end of a summarised axis
constexpr long LINE_WIDTH = 75;

// Python's rstrip of a printed line (its padding and separators are ASCII blanks).
void rstrip(std::string& s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
}

// A line being filled, with its width in code points (NumPy counts characters).
struct Line {
    std::string text;
    std::size_t width = 0;
    void add(const std::string& word, std::size_t w) {
        text += word;
        width += w;
    }
};

// NumPy's _formatArray: nested brackets, rows on their own lines, long rows wrapped.
class ArrayWriter {
public:
    // `words` are the texts of the shown elements, in logical order.
    ArrayWriter(const Array& a, bool summarize, std::string separator,
                std::vector<std::string> words)
        : a_(a), summarize_(summarize), separator_(std::move(separator)), words_(std::move(words)) {
        sep_stripped_ = separator_;
        rstrip(sep_stripped_);
    }

    std::string write(const std::string& hanging, long width) { return recurse(0, hanging, width); }

private:
    std::string recurse(int axis, const std::string& hanging, long width) {
        if (axis == a_.ndim()) return words_[next_word_++];
        std::string next_hanging = hanging + ' ';
        long next_width = width - 1;  // room for the closing ']'
        std::int64_t n = a_.shape()[axis];
        bool show_summary = summarize_ && 2 * EDGE_ITEMS < n;
        std::int64_t leading = show_summary ? EDGE_ITEMS : 0;
        std::int64_t trailing = show_summary ? EDGE_ITEMS : n;
        int axes_left = a_.ndim() - axis;
        std::string s;
        if (axes_left == 1) {
            long elem_width = width - long(std::max<std::size_t>(sep_stripped_.size(), 1));
            Line line{hanging, hanging.size()};
            std::size_t sep_w = separator_.size();
            for (std::int64_t i = 0; i < leading; ++i) {
                extend_pretty(s, line, recurse(axis + 1, next_hanging, next_width), elem_width,
                              hanging);
                line.add(separator_, sep_w);
            }
            if (show_summary) {
                extend(s, line, "...", 3, elem_width, hanging);
                line.add(separator_, sep_w);
            }
            for (std::int64_t i = trailing; i > 1; --i) {
                extend_pretty(s, line, recurse(axis + 1, next_hanging, next_width), elem_width,
                              hanging);
                line.add(separator_, sep_w);
            }
            extend_pretty(s, line, recurse(axis + 1, next_hanging, next_width), elem_width,
                          hanging);
            s += line.text;
        } else {
            std::string line_sep = sep_stripped_ + std::string(std::size_t(axes_left - 1), '\n');
            for (std::int64_t i = 0; i < leading; ++i)
                s += hanging + recurse(axis + 1, next_hanging, next_width) + line_sep;
            if (show_summary) s += hanging + "..." + line_sep;
            for (std::int64_t i = trailing; i > 1; --i)
                s += hanging + recurse(axis + 1, next_hanging, next_width) + line_sep;
            s += hanging + recurse(axis + 1, next_hanging, next_width);
        }
        return "[" + s.substr(hanging.size()) + "]";
    }

    static void extend(std::string& s, Line& line, const std::string& word, std::size_t word_w,
                       long line_width, const std::string& prefix) {
        bool wrap = long(line.width + word_w) > line_width && line.width > prefix.size();
        if (wrap) {
            rstrip(line.text);
            s += line.text + "\n";
            line = Line{prefix, prefix.size()};
        }
        line.add(word, word_w);
    }

    // A word of several lines (an array inside an object array) keeps its own line breaks,
    // its later lines indented under its first.
    static void extend_pretty(std::string& s, Line& line, const std::string& word, long line_width,
                              const std::string& prefix) {
        if (word.find('\n') == std::string::npos) {
            extend(s, line, word, utf8_length(word), line_width, prefix);
            return;
        }
        std::vector<std::string> parts;
        std::size_t start = 0;
        while (true) {
            std::size_t nl = word.find('\n', start);
            parts.push_back(word.substr(start, nl == std::string::npos ? nl : nl - start));
            if (nl == std::string::npos) break;
            start = nl + 1;
        }
        std::size_t max_len = 0;
        for (const auto& p : parts) max_len = std::max(max_len, utf8_length(p));
        std::string indent;
        if (long(line.width + max_len) > line_width && line.width > prefix.size()) {
            rstrip(line.text);
            s += line.text + "\n";
            line = Line{prefix, prefix.size()};
            indent = prefix;
        } else {
            indent.assign(line.width, ' ');
        }
        line.add(parts[0], utf8_length(parts[0]));
        for (std::size_t i = 1; i < parts.size(); ++i) {
            rstrip(line.text);
            s += line.text + "\n";
            line = Line{indent, indent.size()};
            line.add(parts[i], utf8_length(parts[i]));
        }
        std::size_t last = utf8_length(parts.back());
        line.add(std::string(max_len - last, ' '), max_len - last);
    }

    const Array& a_;
    bool summarize_;
    std::string separator_, sep_stripped_;
    std::vector<std::string> words_;
    std::size_t next_word_ = 0;
};

// Storage positions of the elements NumPy shows: all of them, or with `summarize` only the
// first and last EDGE_ITEMS along every axis longer than twice that. In logical order.
[[gnu::noinline]] void shown_positions(const Array& a, int axis, std::int64_t base, bool summarize,
                                       std::vector<std::int64_t>& out) {
    if (axis == a.ndim()) {
        out.push_back(base);
        return;
    }
    std::int64_t n = a.shape()[axis], stride = a.strides()[axis];
    auto visit = [&](std::int64_t i) {
        shown_positions(a, axis + 1, base + i * stride, summarize, out);
    };
    if (summarize && n > 2 * EDGE_ITEMS) {
        for (std::int64_t i = 0; i < EDGE_ITEMS; ++i) visit(i);
        for (std::int64_t i = n - EDGE_ITEMS; i < n; ++i) visit(i);
    } else {
        for (std::int64_t i = 0; i < n; ++i) visit(i);
    }
}

// One text per shown element of an object array: each element's repr, which may print an
// array or container again. Kept apart from the other formats, so the frames of a print
// nested a thousand levels deep hold only what the recursion needs.
[[gnu::noinline]] std::vector<std::string> object_words(const Array& a,
                                                        const std::vector<std::int64_t>& pos) {
    std::vector<std::string> words;
    words.reserve(pos.size());
    const Value* v = a.storage<Value>();
    // Lists are marked, so they do not read as nested rows.
    for (auto k : pos)
        words.push_back(v[k].kind() == Kind::List ? "list(" + py_repr(v[k]) + ")" : py_repr(v[k]));
    return words;
}

// One text per shown element, by the element format of the array's type (but object).
[[gnu::noinline]] std::vector<std::string> element_words(const Array& a,
                                                         const std::vector<std::int64_t>& pos) {
    std::vector<std::string> words;
    words.reserve(pos.size());
    switch (a.dtype()) {
        case DType::Bool: {
            const std::uint8_t* v = a.storage<std::uint8_t>();
            // " True" lines up with "False", except in a 0-d array.
            const char* true_word = a.ndim() == 0 ? "True" : " True";
            for (auto k : pos) words.emplace_back(v[k] ? true_word : "False");
            break;
        }
        case DType::Int64: {
            const std::int64_t* v = a.storage<std::int64_t>();
            std::size_t width = 0;
            for (auto k : pos) {
                words.push_back(int_text(v[k]));
                width = std::max(width, words.back().size());
            }
            for (auto& w : words) w.insert(0, width - w.size(), ' ');
            break;
        }
        case DType::Float64: {
            const double* v = a.storage<double>();
            std::vector<double> shown;
            shown.reserve(pos.size());
            for (auto k : pos) shown.push_back(v[k]);
            FloatFormat format(shown);
            for (double d : shown) words.push_back(format(d));
            break;
        }
        case DType::Text: {
            const TextView* v = a.storage<TextView>();
            for (auto k : pos) words.push_back(text_repr(v[k]));
            break;
        }
        case DType::Object:
            break;
    }
    return words;
}

// The element texts laid out in rows and lines, as array2string does.
[[gnu::noinline]] std::string write_array(const Array& a, bool summarize,
                                          const std::string& separator,
                                          std::vector<std::string> words, std::size_t prefix_len,
                                          std::size_t suffix_len) {
    ArrayWriter writer(a, summarize, separator, std::move(words));
    return writer.write(std::string(1 + prefix_len, ' '), LINE_WIDTH - long(suffix_len));
}

// NumPy's array2string of a non-empty array; `prefix` is what precedes the first '[' and
// `suffix_len` the length of what follows the last ']'.
std::string array2string(const Array& a, const void* host, const std::string& separator,
                         std::size_t prefix_len, std::size_t suffix_len) {
    ArrayGuard guard(a.buffer().get(), host);
    if (guard.running) return "...";
    bool summarize = a.size() > THRESHOLD;
    std::vector<std::int64_t> pos;
    shown_positions(a, 0, a.offset(), summarize, pos);
    auto words = a.dtype() == DType::Object ? object_words(a, pos) : element_words(a, pos);
    return write_array(a, summarize, separator, std::move(words), prefix_len, suffix_len);
}

bool dtype_implied(DType d) { return d == DType::Bool || d == DType::Int64 || d == DType::Float64; }

}  // namespace

// ---- public ----------------------------------------------------------------------------

std::string float_repr(double d) {
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
    Decimal x = shortest(d);
    // Laid out in a local buffer: most results fit std::string's inline storage.
    char buf[32];
    char* o = buf;
    if (std::signbit(d)) *o++ = '-';
    if (x.exp < -4 || x.exp >= 16) {
        *o++ = x.digits[0];
        if (x.count > 1) {
            *o++ = '.';
            o = std::copy(x.digits + 1, x.digits + x.count, o);
        }
        *o++ = 'e';
        *o++ = x.exp < 0 ? '-' : '+';
        int e = x.exp < 0 ? -x.exp : x.exp;
        if (e < 10) *o++ = '0';
        o = std::to_chars(o, buf + sizeof buf, e).ptr;
    } else if (x.exp >= 0) {
        int n = std::min(x.count, x.exp + 1);
        o = std::copy(x.digits, x.digits + n, o);
        o = std::fill_n(o, x.exp + 1 - n, '0');
        *o++ = '.';
        if (x.count > n)
            o = std::copy(x.digits + n, x.digits + x.count, o);
        else
            *o++ = '0';
    } else {
        *o++ = '0';
        *o++ = '.';
        o = std::fill_n(o, -x.exp - 1, '0');
        o = std::copy(x.digits, x.digits + x.count, o);
    }
    return std::string(buf, o);
}

std::string text_repr(std::string_view s) {
    bool has_single = s.find('\'') != std::string_view::npos;
    bool has_double = s.find('"') != std::string_view::npos;
    char quote = has_single && !has_double ? '"' : '\'';
    std::string out;
    out.reserve(s.size() + 2);
    out += quote;
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    std::int32_t n = std::int32_t(s.size()), i = 0;
    while (i < n) {
        std::int32_t start = i;
        UChar32 c;
        U8_NEXT(p, i, n, c);
        if (c < 0) {
            // Not UTF-8: each byte shows as Python's surrogateescape decoding shows it, \udcNN.
            for (std::int32_t k = start; k < i; ++k) append_hex(out, 'u', 0xDC00u + p[k], 4);
            continue;
        }
        if (c == quote || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < ' ' || c == 0x7f) {
            append_hex(out, 'x', std::uint32_t(c), 2);
        } else if (c < 0x7f || py_printable(c)) {
            out.append(s.data() + start, std::size_t(i - start));
        } else if (c <= 0xff) {
            append_hex(out, 'x', std::uint32_t(c), 2);
        } else if (c <= 0xffff) {
            append_hex(out, 'u', std::uint32_t(c), 4);
        } else {
            append_hex(out, 'U', std::uint32_t(c), 8);
        }
    }
    out += quote;
    return out;
}

namespace {

// How many messages about a value are being written on this thread: host objects met meanwhile
// (at any depth of an array or list) are written in their message form, or by their own str()
// and repr() while the innermost such message is Python's own text of the value.
thread_local int naming_depth = 0;
thread_local bool naming_raises = false;

struct Naming {
    explicit Naming(bool raises = false) noexcept : outer_raises_(naming_raises) {
        ++naming_depth;
        naming_raises = raises;
    }
    ~Naming() {
        --naming_depth;
        naming_raises = outer_raises_;
    }
    Naming(const Naming&) = delete;
    Naming& operator=(const Naming&) = delete;

private:
    bool outer_raises_;
};

std::string host_text(const HostObject& o, bool repr_form) {
    if (naming_depth > 0 && !naming_raises) return o.message_text(repr_form);
    return repr_form ? o.repr() : o.str();
}

// The caller's object a value carries, when a message is being written about it.
std::shared_ptr<const HostObject> named_origin(const Value& v) {
    return v.has_origin() && naming_depth > 0 ? v.origin() : nullptr;
}

// `str(type(v))` for a message: the type of the caller's object `v` is or carries, as its host
// writes it; with `raising`, what that raises reaches the caller, else a default form stands.
std::string message_type_text(const Value& v, bool raising) {
    std::shared_ptr<const HostObject> origin = v.has_origin() ? v.origin() : nullptr;
    const HostObject* host = origin                   ? origin.get()
                             : v.kind() == Kind::Host ? &v.as_host()
                                                      : nullptr;
    if (!host) return type_name(v);
    return raising ? host->type_text() : host->message_type_text();
}

}  // namespace

std::string message_type(const Value& v) { return message_type_text(v, false); }

std::string message_type_raising(const Value& v) { return message_type_text(v, true); }

std::string message_type_name(const Value& v) {
    if (v.has_origin())
        if (const auto origin = v.origin()) return origin->type_name();
    return short_type_name(v);
}

std::string message_str(const Value& v) {
    Naming naming;
    return py_str(v);
}

std::string message_repr(const Value& v) {
    Naming naming;
    return py_repr(v);
}

std::string message_str_raising(const Value& v) {
    Naming naming(true);
    return py_str(v);
}

std::string py_str(const Value& v) {
    if (const auto origin = named_origin(v)) [[unlikely]]
        return host_text(*origin, false);
    switch (v.kind()) {
        case Kind::Text:
            return v.as_text();
        case Kind::Date:
            return v.as_date().strftime();
        case Kind::DateTime:
            return v.as_date_time().strftime();
        case Kind::Time:
            return time_str(v.as_time());
        case Kind::Array:
            return array_str_of(v.as_array(), host_of(v));
        case Kind::Host:
            return host_text(v.as_host(), false);
        default:
            return py_repr(v);
    }
}

namespace {

// The repr of a value that holds no other values. Apart from py_repr, so the frames of a print
// nested a thousand levels deep hold only what the recursion needs.
[[gnu::noinline]] std::string scalar_repr(const Value& v) {
    switch (v.kind()) {
        case Kind::Null:
            return "None";
        case Kind::Bool:
            return v.as_bool() ? "True" : "False";
        case Kind::Int:
            return int_text(v.as_int());
        case Kind::Float:
            return float_repr(v.as_float());
        case Kind::Text:
            return text_repr(v.as_text());
        case Kind::Date:
            return date_repr(v.as_date());
        case Kind::DateTime:
            return date_time_repr(v.as_date_time());
        case Kind::Time:
            return time_repr(v.as_time());
        case Kind::Node:
            return node_text(v.as_node());
        default:
            return "";
    }
}

[[gnu::noinline]] std::string origin_repr(const HostObject& origin) {
    return host_text(origin, true);
}

}  // namespace

std::string py_repr(const Value& v) {
    if (const auto origin = named_origin(v)) [[unlikely]]
        return origin_repr(*origin);
    switch (v.kind()) {
        case Kind::Array:
            return array_repr_of(v.as_array(), host_of(v));
        case Kind::List:
            return sequence_repr(v, '[', ']', false);
        case Kind::Tuple:
            return sequence_repr(v, '(', ')', true);
        case Kind::Mapping:
            return mapping_repr(v);
        case Kind::Host:
            // A caller's container carried as its object where it was met inside itself.
            if (const Value* c = container_in_print(v)) return elided(*c);
            return host_text(v.as_host(), true);
        default:
            return scalar_repr(v);
    }
}

std::string short_type_name(const Value& v) {
    bool np = v.is_np();
    switch (v.kind()) {
        case Kind::Null:
            return "NoneType";
        case Kind::Bool:
            return np ? "numpy.bool_" : "bool";
        case Kind::Int:
            return np ? "numpy.int64" : "int";
        case Kind::Float:
            return np ? "numpy.float64" : "float";
        case Kind::Text:
            return np ? "numpy.str_" : "str";
        case Kind::Date:
            return "Date";
        case Kind::DateTime:
            return "DateTime";
        case Kind::Time:
            return "datetime.time";
        case Kind::Node:
            return "Tree";
        case Kind::Array:
            return "numpy.ndarray";
        case Kind::List:
            return "list";
        case Kind::Tuple:
            return "tuple";
        case Kind::Mapping:
            return "dict";
        case Kind::Host:
            return v.as_host().type_name();
    }
    return "object";
}

std::string type_name(const Value& v) {
    switch (v.kind()) {
        // Classes defined in Python modules print with their module; the tp_name of
        // short_type_name carries it only for built-in and extension types.
        case Kind::Date:
            return "<class 'orvanta.core.datetime.Date'>";
        case Kind::DateTime:
            return "<class 'orvanta.core.datetime.DateTime'>";
        case Kind::Node:
            return "<class 'lark.tree.Tree'>";
        case Kind::Host:
            return v.as_host().type_text();
        default:
            return "<class '" + short_type_name(v) + "'>";
    }
}

std::string dtype_name(const Array& a) {
    switch (a.dtype()) {
        case DType::Bool:
            return "bool";
        case DType::Int64:
            return "int64";
        case DType::Float64:
            return "float64";
        case DType::Text:
            return "<U" + int_text(std::int64_t(a.text_width()));
        case DType::Object:
            return "object";
    }
    return "object";
}

namespace {

std::string shape_text(const Shape& s, const char* separator) {
    std::string out = "(";
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (i) out += separator;
        out += int_text(s[i]);
    }
    if (s.size() == 1) out += ',';
    return out + ")";
}

}  // namespace

std::string shape_str(const Shape& s) { return shape_text(s, ", "); }
std::string error_shape_str(const Shape& s) { return shape_text(s, ","); }

std::string array_str(const Array& a) { return array_str_of(a, nullptr); }
std::string array_repr(const Array& a) { return array_repr_of(a, nullptr); }

namespace {

std::string array_str_of(const Array& a, const void* host) {
    // A 0-d array prints as its element does, without quotes or cut digits.
    if (a.ndim() == 0) {
        const DepthGuard guard(kInRepr);
        return py_str(a.get_flat(0));
    }
    if (a.size() == 0) return "[]";
    const DepthGuard guard(kInRepr);
    return array2string(a, host, " ", 0, 0);
}

// The rest of an array's repr after its elements: the dtype where it is not implied.
[[gnu::noinline]] std::string close_array_repr(const Array& a, std::string out,
                                               std::size_t prefix_len) {
    bool skip_dtype = dtype_implied(a.dtype()) && a.size() > 0;
    out += skip_dtype ? ")" : ",";
    if (skip_dtype) return out;
    std::string dtype = a.dtype() == DType::Text ? "'" + dtype_name(a) + "'" : dtype_name(a);
    std::string dtype_part = "dtype=" + dtype + ")";
    std::size_t nl = out.rfind('\n');
    std::size_t last_line = utf8_length(
        nl == std::string::npos ? std::string_view(out) : std::string_view(out).substr(nl + 1));
    // The dtype goes on a line of its own when it would pass the line width.
    if (long(last_line + dtype_part.size() + 1) > LINE_WIDTH)
        out += "\n" + std::string(prefix_len, ' ');
    else
        out += ' ';
    return out + dtype_part;
}

std::string array_repr_of(const Array& a, const void* host) {
    const DepthGuard guard(kInRepr);
    constexpr std::size_t prefix_len = 6;  // "array("
    std::string out = "array(";
    if (a.size() > 0)
        out += array2string(a, host, ", ", prefix_len, 1);  // 1: the ")" or "," after it
    else if (a.ndim() == 1)
        out += "[]";
    else
        out += "[], shape=" + shape_str(a.shape());  // an empty shape other than (0,)
    return close_array_repr(a, std::move(out), prefix_len);
}

}  // namespace

void set_node_text_form(NodeTextForm form) noexcept {
    node_text_form.store(form, std::memory_order_release);
}

}  // namespace expression
