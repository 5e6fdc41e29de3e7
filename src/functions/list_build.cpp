// The list module's construction, ordering, counting and grouping functions: `group_by`;
// `sort`, `top`, `bottom`, `unique`; `len`, `count`, `all`, `any`; `concatenate`, `append`,
// `insert`, `delete`; `tile`, `repeat`, `resize`.
//
// They stand on the registry's coercions (string_vectorize writes group labels as texts, which
// columns whose elements key their texts skip; float_vectorize reads values as numbers,
// cast_np_array makes arrays of the inputs that take one), on the host algorithms
// (host/algorithms.hpp: np_sort, its first few picked for `top` and `bottom`, and the
// hash-based de-duplication behind both `unique` and the groups of `group_by`), on Python's int()
// for counts and positions, and on the one size-limit check, made before any result that grows with
// a count is allocated. Group aggregates repeat NumPy's arithmetic (its pairwise float sums from
// host/numpy_sum.hpp, population deviations); integer sums and products are checked. Elements move
// between arrays in typed loops; only a change of element type goes through the array's own element
// conversion. Registration rows at the bottom.
#include <algorithm>
#include <bit>
#include <cmath>
#include <deque>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "expression/errors.hpp"
#include "functions/list.hpp"
#include "host/algorithms.hpp"
#include "host/host_lock.hpp"
#include "host/numpy_sum.hpp"
#include "host/utf8_points.hpp"
#include "value/checked.hpp"
#include "value/convert.hpp"
#include "value/fixed_texts.hpp"
#include "value/text_form.hpp"

namespace expression::functions {

namespace {

using algorithms::ravel;

constexpr const char* kNegativeDimensions = "negative dimensions are not allowed";

// ---- conversions -------------------------------------------------------------------------

// cast_np_array, reading a host tuple as a list.
Array to_array(const Value& v) {
    return cast_np_array(v.kind() == Kind::Tuple ? v.as_list_value() : v).as_array();
}

// NumPy's asanyarray: as `to_array`, but null is a one-element array holding null.
Array as_any_array(const Value& v) { return v.is_null() ? Array::from_values({v}) : to_array(v); }

[[noreturn]] void raise_out_of_bounds(std::int64_t index, std::int64_t size) {
    throw IndexError("index " + std::to_string(index) + " is out of bounds for axis 0 with size " +
                     std::to_string(size));
}

// ---- moving elements ---------------------------------------------------------------------

// Writes `count` elements of the 1-D contiguous `src`, from `from`, into the contiguous `dst`
// at flat position `at`, converted as NumPy's casts convert: numbers widen, every element
// becomes its text in a text array (kept whole), typed elements become host values in an
// object array.
void copy_into(const Array& dst, std::int64_t at, const Array& src, std::int64_t from,
               std::int64_t count) {
    if (count <= 0) return;
    if (src.dtype() == dst.dtype()) {
        visit_dtype(src.dtype(), [&](auto* tag) {
            using T = std::remove_pointer_t<decltype(tag)>;
            std::copy_n(src.data<T>() + from, count, dst.data<T>() + at);
        });
        share_texts(dst, src);
        if (dst.dtype() == DType::Text)
            dst.buffer()->text_width = std::max(dst.text_width(), src.text_width());
    } else if (dst.dtype() == DType::Object) {
        Value* out = dst.data<Value>() + at;
        for (std::int64_t i = 0; i < count; ++i) out[i] = src.get_flat(from + i).with_np(false);
    } else {
        for (std::int64_t i = 0; i < count; ++i) dst.set_flat(at + i, src.get_flat(from + i));
    }
}

// A new array of `shape` with `src`'s element type and text width, into which `src`'s
// elements may be copied as they are (its texts' bytes are shared).
Array like(const Array& src, Shape shape) {
    Array out(src.dtype(), std::move(shape));
    out.buffer()->text_width = src.text_width();
    share_texts(out, src);
    return out;
}

// NumPy's concatenate along the first axis: the parts must agree in their number of
// dimensions and in every dimension but the first; the element type is the common one of
// all the parts, empty ones included (object over text over float over int over bool).
Array join(const std::vector<Array>& parts) {
    if (parts.empty()) throw ValueError("need at least one array to concatenate");
    const Array& head = parts[0];
    DType dtype = head.dtype();
    Shape shape = head.shape();
    if (shape.empty()) throw ValueError("zero-dimensional arrays cannot be concatenated");
    for (std::size_t k = 1; k < parts.size(); ++k) {
        const Shape& s = parts[k].shape();
        if (s.size() != shape.size())
            throw ValueError(
                "all the input arrays must have same number of dimensions, but the array at "
                "index 0 has " +
                std::to_string(shape.size()) + " dimension(s) and the array at index " +
                std::to_string(k) + " has " + std::to_string(s.size()) + " dimension(s)");
        for (std::size_t d = 1; d < s.size(); ++d)
            if (s[d] != shape[d])
                throw ValueError(
                    "all the input array dimensions except for the concatenation axis must "
                    "match exactly, but along dimension " +
                    std::to_string(d) + ", the array at index 0 has size " +
                    std::to_string(shape[d]) + " and the array at index " + std::to_string(k) +
                    " has size " + std::to_string(s[d]));
        shape[0] += s[0];
        dtype = std::max(dtype, parts[k].dtype());  // the enum runs bool, int, float, text, object
    }
    Array out(dtype, shape);
    std::int64_t at = 0;
    for (const Array& part : parts) {
        copy_into(out, at, ravel(part), 0, part.size());
        at += part.size();
        // An empty text part widens the result too, as in NumPy.
        if (dtype == DType::Text && part.dtype() == DType::Text)
            out.buffer()->text_width = std::max(out.text_width(), part.text_width());
    }
    return out;
}

// ---- group_by ----------------------------------------------------------------------------

enum class Aggregate { Sum, Mean, Median, Min, Max, Std, Var, Size, Prod };

// The permitted aggregates, compared as fixed texts: nothing is looked up by name.
constexpr std::pair<std::string_view, Aggregate> kAggregates[] = {
    {"sum", Aggregate::Sum}, {"mean", Aggregate::Mean}, {"median", Aggregate::Median},
    {"min", Aggregate::Min}, {"max", Aggregate::Max},   {"std", Aggregate::Std},
    {"var", Aggregate::Var}, {"size", Aggregate::Size}, {"prod", Aggregate::Prod},
};

Aggregate aggregate_named(const Value& agg) {
    if (!agg.is_text())
        throw TypeError("`agg` must be a string naming a NumPy function: e.g., 'mean', 'sum'");
    for (const auto& [name, aggregate] : kAggregates)
        if (agg.as_text() == name) return aggregate;
    throw ValueError("`agg='" + agg.as_text() +
                     "'` is not a valid permitted NumPy function name. Examples: 'sum', 'mean', "
                     "'max', 'min', 'median', 'std'");
}

// The float64 sum of NumPy's reductions (integers and booleans cast first).
template <class T>
double float_total(std::span<const T> x) {
    const T* p = x.data();
    return numpy_sum::float_sum([p](std::int64_t i) { return double(p[i]); },
                                std::int64_t(x.size()));
}

template <class T>
double mean(std::span<const T> x) {
    return float_total(x) / double(x.size());
}

// The population variance, as NumPy's var: the mean of the squared deviations.
template <class T>
double variance(std::span<const T> x) {
    const double m = mean(x);
    Storage<double> squares(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double d = double(x[i]) - m;
        squares[i] = d * d;
    }
    return float_total(std::span<const double>(squares)) / double(x.size());
}

// The middle value, or the mean of the two middle values (reorders the group).
template <class T>
double median(std::span<T> x) {
    const std::size_t mid = x.size() / 2;
    std::nth_element(x.begin(), x.begin() + std::ptrdiff_t(mid), x.end());
    const double upper = double(x[mid]);
    if (x.size() % 2 == 1) return 0.0 + upper;
    const double lower = double(*std::max_element(x.begin(), x.begin() + std::ptrdiff_t(mid)));
    return (0.0 + lower + upper) / 2.0;
}

// np.sum and np.prod: booleans and integers give checked integers, floats floats.
template <class T>
auto total(std::span<const T> x) {
    if constexpr (std::is_same_v<T, double>) {
        return float_total(x);
    } else {
        std::int64_t s = 0;
        for (T v : x) s = checked_add(s, std::int64_t(v));
        return s;
    }
}

template <class T>
auto product(std::span<const T> x) {
    if constexpr (std::is_same_v<T, double>) {
        double p = 1.0;
        for (double v : x) p *= v;
        return p;
    } else {
        std::int64_t p = 1;
        for (T v : x) p = checked_mul(p, std::int64_t(v));
        return p;
    }
}

// np.min and np.max: the first of equal extremes is kept (the values hold no NaN).
template <class T>
T lowest(std::span<const T> x) {
    T m = x[0];
    for (T v : x) m = m <= v ? m : v;
    return m;
}

template <class T>
T highest(std::span<const T> x) {
    T m = x[0];
    for (T v : x) m = m >= v ? m : v;
    return m;
}

// One result per group, in group order. The results and the group bounds below come from the
// array allocator, so a call over a million groups faults in no fresh pages when repeated.
template <class Out, class F>
Array per_group(std::size_t groups, F&& f) {
    Storage<Out> out(groups);  // every element written below
    for (std::size_t g = 0; g < groups; ++g) out[g] = f(g);
    return Array::from_vector(std::move(out));
}

// Applies the aggregate to each group's values: the values are first laid out group after
// group, each in input order, so every group is reduced as one contiguous array.
template <class T>
Array aggregate_groups(const T* values, const algorithms::Distinct& groups, Aggregate agg) {
    const std::size_t count = groups.first.size();
    Storage<std::size_t> start(count + 1, 0);
    for (std::int64_t g : groups.group) ++start[std::size_t(g) + 1];
    for (std::size_t g = 0; g < count; ++g) start[g + 1] += start[g];
    if (agg == Aggregate::Size)
        return per_group<std::int64_t>(
            count, [&](std::size_t g) { return std::int64_t(start[g + 1] - start[g]); });

    Storage<T> laid_out(groups.group.size());
    Storage<std::size_t> next(start.begin(), start.end() - 1);
    for (std::size_t i = 0; i < groups.group.size(); ++i)
        laid_out[next[std::size_t(groups.group[i])]++] = values[i];
    auto group = [&](std::size_t g) {
        return std::span<T>(laid_out.data() + start[g], start[g + 1] - start[g]);
    };
    auto group_of = [&](std::size_t g) { return std::span<const T>(group(g)); };
    using Whole = decltype(total(std::span<const T>()));
    switch (agg) {
        case Aggregate::Sum:
            return per_group<Whole>(count, [&](std::size_t g) { return total(group_of(g)); });
        case Aggregate::Prod:
            return per_group<Whole>(count, [&](std::size_t g) { return product(group_of(g)); });
        case Aggregate::Min:
            return per_group<T>(count, [&](std::size_t g) { return lowest(group_of(g)); });
        case Aggregate::Max:
            return per_group<T>(count, [&](std::size_t g) { return highest(group_of(g)); });
        case Aggregate::Mean:
            return per_group<double>(count, [&](std::size_t g) { return mean(group_of(g)); });
        case Aggregate::Median:
            return per_group<double>(count, [&](std::size_t g) { return median(group(g)); });
        case Aggregate::Var:
            return per_group<double>(count, [&](std::size_t g) { return variance(group_of(g)); });
        default:
            return per_group<double>(
                count, [&](std::size_t g) { return std::sqrt(variance(group_of(g))); });
    }
}

// A coerced column as a 1-D array (a single value counts as one element).
Array column(const Value& v) {
    if (v.is_array()) return ravel(v.as_array());
    return Array::from_values({v});
}

// The key of an item of a host's object column that is no str: none for None, else the text
// string_vectorize writes of it, kept in `written`.
std::string_view other_item_key(const HostTexts& t, const void* item,
                                std::deque<std::string>& written) {
    const Value v = t.value(item);
    return v.is_null() ? std::string_view() : std::string_view(written.emplace_back(py_str(v)));
}

// The groups of a caller's object column read where its items lie (see HostTexts): a str by
// its UTF-8, None as null, any other item by the text string_vectorize writes of it. A column
// of a few objects held over and over has its items told apart by identity first, and only
// the first place of each distinct object read as text; one whose equal texts are distinct
// objects (as a file reader makes them), judged by its first items, is read item by item.
// Nothing for any other value, or when the column's items are no longer as it was read.
std::optional<algorithms::Distinct> host_label_groups(const Value& labels) {
    const DeferredArray* deferred = labels.unmade_array();
    const HostTexts* t = deferred ? deferred->host_texts() : nullptr;
    if (!t || !t->value) return std::nullopt;
    const WithHostLock locked(true);  // the items stand as they are while it is held
    const void* const* items = t->items_now();
    if (!items) return std::nullopt;
    const auto n = std::int64_t(t->count);
    std::deque<std::string> written;
    Array identities = Array::uninitialized(DType::Int64, Shape{n});
    std::int64_t* id = identities.data<std::int64_t>();
    for (std::int64_t i = 0; i < n; ++i) id[i] = std::bit_cast<std::int64_t>(items[i]);
    const std::int64_t sample = std::min<std::int64_t>(n, 4096);
    const Array first_items(identities.buffer(), DType::Int64, Shape{sample}, Shape{1}, 0);
    if (std::int64_t(algorithms::distinct(first_items).first.size()) * 4 > sample) {
        Storage<std::string_view> keys(static_cast<std::size_t>(n));
        if (!each_host_item(*t, [&](std::size_t i, std::string_view text, const void* item) {
                keys[i] = text.data() != nullptr ? without_trailing_nuls(text)
                                                 : other_item_key(*t, item, written);
            }))
            return std::nullopt;
        return algorithms::distinct_texts(keys, true);
    }

    const algorithms::Distinct objects = algorithms::distinct(identities, true);
    Storage<std::string_view> keys(objects.first.size());
    for (std::size_t k = 0; k < keys.size(); ++k) {
        const void* item = items[objects.first[k]];
        std::string_view text;
        if (!t->read(&item, 1, &text)) return std::nullopt;
        keys[k] = text.data() != nullptr ? without_trailing_nuls(text)
                                         : other_item_key(*t, item, written);
    }
    const algorithms::Distinct texts = algorithms::distinct_texts(keys, true);
    // Objects come in order of first place, so each text's first object holds its first place.
    algorithms::Distinct groups;
    groups.first.resize(texts.first.size());
    for (std::size_t g = 0; g < texts.first.size(); ++g)
        groups.first[g] = objects.first[std::size_t(texts.first[g])];
    groups.group.resize(std::size_t(n));
    for (std::size_t i = 0; i < std::size_t(n); ++i)
        groups.group[i] = texts.group[std::size_t(objects.group[i])];
    return groups;
}

// The groups of the labels: those of the texts string_vectorize writes of them. Distinct
// elements of a text, integer or boolean array have distinct texts, and so do distinct floats
// (-0.0 and 0.0 too) but NaN, which is "nan" however its bits read: those arrays are grouped
// by their elements, floats by their bits with every NaN as one, none written out as text.
algorithms::Distinct label_groups(const Value& labels) {
    if (auto groups = host_label_groups(labels)) return std::move(*groups);
    const DType type = labels.is_array() ? labels.as_array().dtype() : DType::Object;
    if (type == DType::Float64) {
        const Array floats = ravel(labels.as_array());
        const double* x = floats.data<double>();
        Array bits = Array::uninitialized(DType::Int64, Shape{floats.size()});
        std::int64_t* out = bits.data<std::int64_t>();
        constexpr auto nan_bits =
            std::bit_cast<std::int64_t>(std::numeric_limits<double>::quiet_NaN());
        for (std::int64_t i = 0, n = floats.size(); i < n; ++i)
            out[i] = std::isnan(x[i]) ? nan_bits : std::bit_cast<std::int64_t>(x[i]);
        return algorithms::distinct(bits, true);
    }
    if (type == DType::Text || type == DType::Int64 || type == DType::Bool)
        return algorithms::distinct(ravel(labels.as_array()), true);
    const auto as_is = [](const Value& v) { return v; };
    return algorithms::distinct(column(string_vectorize(as_is, Value(), labels)), true);
}

Value func_group_by(const Args& a) {
    const auto as_is = [](const Value& v) { return v; };
    const algorithms::Distinct groups = label_groups(a[0]);
    // Values of any shape count as one flat column (the number view alone refuses 2-D).
    const bool flat = !a[1].is_array() || a[1].as_array().ndim() <= 1;
    const Value values = flat ? a[1] : Value::array(ravel(a[1].as_array()));
    const Array number_column = column(float_vectorize(as_is, true, Value::floating(0.0), values));
    if (std::int64_t(groups.group.size()) != number_column.size())
        throw ValueError("`groups` and `values` must have the same length");
    if (groups.group.empty()) return Value::array(Array());
    const Aggregate agg = aggregate_named(a[2]);
    return Value::array(visit_dtype(number_column.dtype(), [&](auto* tag) -> Array {
        using T = std::remove_pointer_t<decltype(tag)>;
        if constexpr (std::is_arithmetic_v<T>) {
            return aggregate_groups(number_column.data<T>(), groups, agg);
        } else {
            throw TypeError("group values must be numbers");  // float_vectorize gives numbers
        }
    }));
}

// ---- sort, top, bottom, unique -----------------------------------------------------------

Value sorted(const Value& arr, const Value& order, const Value& na_position) {
    const std::string order_word = py_str(order), position_word = py_str(na_position);
    return Value::array(algorithms::np_sort(to_array(arr), order_word, position_word));
}

// `sort` of a fixed-width column not made yet orders its rows as they are, no text made of
// them (np_sort_rows).
Value func_sort(const Args& a) {
    const std::string order_word = py_str(a[1]), position_word = py_str(a[2]);
    if (const FixedTexts* t = unmade_fixed_texts(a[0]))
        if (auto rows = algorithms::np_sort_rows(*t, order_word, position_word))
            return Value::deferred_array(std::move(rows));
    return Value::array(algorithms::np_sort(to_array(a[0]), order_word, position_word));
}

// The part of the sorted array `all` before position `n` (Python's `[:n]`).
Value cut(const Value& all, std::int64_t n) {
    const Array& s = all.as_array();
    const std::int64_t length = s.length();
    const std::int64_t end = n >= 0 ? std::min(n, length) : std::max<std::int64_t>(length + n, 0);
    return Value::array(Array(s.buffer(), s.dtype(), Shape{end}, Shape{1}, s.offset()));
}

// Whether the first `n` of `length` elements are better picked than sorted out: when they are
// few (the sort of all is linear, the pick of a few is too, and cheaper by far).
bool picks_few(std::int64_t n, std::int64_t length) {
    return n >= 0 && n < length && n <= length / 8;
}

// The part of `arr` sorted by `order` (missing values last) before position `count`. The sort
// of booleans, numbers and texts cannot fail, so their count is read first and a few of them
// are picked without sorting the rest; an object array is sorted whole first, so its sort's
// TypeError comes before the count's.
Value leading(const Value& arr, const char* order, const Value& count) {
    if (const FixedTexts* t = unmade_fixed_texts(arr)) {
        const std::int64_t n = py_int(count);
        if (picks_few(n, shape_size(t->shape)))
            if (auto rows = algorithms::np_sort_rows_leading(*t, order, n))
                return Value::deferred_array(std::move(rows));
        return cut(sorted(arr, Value::text(order), Value::text("last")), n);
    }
    const Array in = to_array(arr);
    if (in.dtype() == DType::Object) {
        const Value all = Value::array(algorithms::np_sort(in, order, "last"));
        return cut(all, py_int(count));
    }
    const std::int64_t n = py_int(count);
    if (picks_few(n, in.size())) return Value::array(algorithms::np_sort_leading(in, order, n));
    return cut(Value::array(algorithms::np_sort(in, order, "last")), n);
}

Value func_top(const Args& a) { return leading(a[0], "desc", a[1]); }
Value func_bottom(const Args& a) { return leading(a[0], "asc", a[1]); }
Value func_unique(const Args& a) { return Value::array(algorithms::np_unique(to_array(a[0]))); }

// ---- len, count, all, any ----------------------------------------------------------------

Value func_len(const Args& a) { return Value::integer(py_len(a[0])); }

// NumPy's logical reduction over every element: a number is true unless zero (NaN is
// true), an object by its truth; texts have no logical reduction.
template <bool Every>
Value func_all_any(const Args& a) {
    const Array in = ravel(to_array(a[0]));
    if (in.dtype() == DType::Text)
        throw TypeError(std::string("ufunc '") + (Every ? "logical_and" : "logical_or") +
                        "' did not contain a loop with signature matching types (None, <class "
                        "'numpy.dtype[str_]'>) -> None");
    const bool result = visit_dtype(in.dtype(), [&](auto* tag) {
        using T = std::remove_pointer_t<decltype(tag)>;
        const T* v = in.data<T>();
        auto is_true = [](const T& x) {
            if constexpr (std::is_same_v<T, Value>) {
                return truth(x);
            } else if constexpr (std::is_same_v<T, TextView>) {
                return !x.empty();  // not reached: refused above
            } else {
                return x != 0;
            }
        };
        if constexpr (Every) return std::all_of(v, v + in.size(), is_true);
        return std::any_of(v, v + in.size(), is_true);
    });
    return Value::boolean(result, true);
}

// ---- text columns copied through --------------------------------------------------------
// A result built only from a host's columns not made yet keeps their elements as they stand,
// as NumPy's own copy does: `<U` columns and texts as code points in rows of the widest part's
// width (FixedTextColumn; the general path's and NumPy's width), no UTF-8 made on the way in
// or out; object columns as the host's very objects in a new column of its own (HostTexts'
// `gather`), with any single value (null, a boolean, a number, a text) added as the host's
// new object of it. Parts of both kinds, any other part, or a result with no element answer
// nothing and the general path builds it.

// One part of such a result: a column's elements in C order, or a single value, whose text's
// code points (when it is a text) fill a row as given (its trailing NULs are padding there).
struct Part {
    const FixedTexts* column = nullptr;
    const HostTexts* items = nullptr;
    const Value* value = nullptr;
    std::optional<std::u32string> text;
    std::int64_t count = 0;
    std::size_t width = 1;

    // Elements [from, from + n) into rows of `w` units at `out`.
    void copy(std::int64_t from, std::int64_t n, std::uint32_t* out, std::size_t w) const {
        if (column) return copy_fixed_rows(*column, from, n, out, w);
        for (std::int64_t i = 0; i < n; ++i, out += w) {
            std::copy(text->begin(), text->end(), out);
            std::fill(out + text->size(), out + w, 0u);
        }
    }
};

// A stretch of a part's elements, in the order the result takes them.
struct Run {
    std::size_t part;
    std::int64_t first, count;
};

// `v` as a part: a host's column not made yet (a `<U` one raising what making it would
// raise), or with `single_allowed` a single value, which the general path makes an array of
// one element.
std::optional<Part> part_of(const Value& v, bool single_allowed) {
    if (const FixedTexts* t = unmade_fixed_texts(v))
        return Part{t, nullptr, nullptr, std::nullopt, shape_size(t->shape), t->width};
    if (const DeferredArray* d = v.unmade_array()) {
        if (const HostTexts* t = d->host_texts(); t && t->gather)
            return Part{nullptr, t, nullptr, std::nullopt, std::int64_t(t->count), 1};
        return std::nullopt;
    }
    if (!single_allowed) return std::nullopt;
    Part part;
    part.value = &v;
    part.count = 1;
    if (v.is_text()) {
        if (!utf8::is_valid(v.as_text())) return std::nullopt;
        part.text = utf8::decode(v.as_text());
        part.width = std::max<std::size_t>(part.text->size(), 1);  // np.array("") is "<U1"
    } else if (!v.is_null() && !v.is_number()) {
        return std::nullopt;
    }
    return part;
}

// The 1-D column of `runs` of `parts`, or nothing (see above).
std::optional<Value> built(std::span<const Part> parts, std::span<const Run> runs) {
    if (parts.empty()) return std::nullopt;
    std::int64_t total = 0;
    for (const Run& r : runs) total += r.count;
    if (total == 0) return std::nullopt;
    // Object columns gather only with columns the same host gathers and with single values;
    // `<U` columns only with columns of their kind and texts. Single values alone are the
    // general path's.
    const Part* host = nullptr;
    for (const Part& p : parts)
        if (p.items) host = &p;
    if (host) {
        const auto gather = host->items->gather;
        for (const Part& p : parts)
            if (p.column || (p.items && p.items->gather != gather)) return std::nullopt;
        std::vector<HostRun> items;
        items.reserve(runs.size());
        for (const Run& r : runs) {
            const Part& p = parts[r.part];
            items.push_back({p.items, std::size_t(r.first), std::size_t(r.count), p.value});
        }
        const WithHostLock locked(true);  // the items are the host's objects
        return gather(items, std::size_t(total));
    }
    const bool columns =
        std::any_of(parts.begin(), parts.end(), [](const Part& p) { return p.column; });
    const bool texts =
        std::all_of(parts.begin(), parts.end(), [](const Part& p) { return p.column || p.text; });
    if (!columns || !texts) return std::nullopt;
    std::size_t width = 1;
    for (const Part& p : parts) width = std::max(width, p.width);
    auto column = FixedTextColumn::with_room(width, Shape{total});
    if (!column) return std::nullopt;
    std::int64_t at = 0;
    for (const Run& r : runs) {
        parts[r.part].copy(r.first, r.count, column->row(at), width);
        at += r.count;
    }
    return Value::deferred_array(std::move(column));
}

// Every element of each part, one part after the other.
std::optional<Value> built_joined(std::span<const Part> parts) {
    std::vector<Run> runs;
    for (std::size_t k = 0; k < parts.size(); ++k) runs.push_back({k, 0, parts[k].count});
    return built(parts, runs);
}

std::optional<Value> built_concatenate(const ValueList& arrays) {
    std::vector<Part> parts;
    for (const Value& v : arrays) {
        auto part = part_of(v, false);
        if (!part) return std::nullopt;
        const std::size_t ndim =
            part->column ? part->column->shape.size() : part->items->shape.size();
        if (ndim != 1) return std::nullopt;
        parts.push_back(std::move(*part));
    }
    return built_joined(parts);
}

std::optional<Value> built_append(const Args& a) {
    auto head = part_of(a[0], true);
    if (!head) return std::nullopt;
    auto tail = part_of(a[1], true);
    if (!tail) return std::nullopt;
    const Part parts[] = {std::move(*head), std::move(*tail)};
    return built_joined(parts);
}

// ---- concatenate, append, insert, delete -------------------------------------------------

Value func_concatenate(const Args& a) {
    if (auto column = built_concatenate(a[0].as_list())) return std::move(*column);
    std::vector<Array> parts;
    for (const Value& v : a[0].as_list()) parts.push_back(to_array(v));
    return Value::array(join(parts));
}

Value func_append(const Args& a) {
    if (auto column = built_append(a)) return std::move(*column);
    return Value::array(join({ravel(as_any_array(a[0])), ravel(as_any_array(a[1]))}));
}

Value func_insert(const Args& a) {
    const std::int64_t index = py_int(a[1]);
    if (auto arr = part_of(a[0], true)) {
        const std::int64_t n = arr->count;
        if (index < -n || index > n) raise_out_of_bounds(index, n);
        const std::int64_t at = index < 0 ? index + n : index;
        // The result has the element type of `arr`: a single value there goes in only as a
        // text among texts.
        auto values = part_of(a[2], true);
        if (values && (!arr->value || (arr->text && !values->items))) {
            const Part parts[] = {std::move(*arr), std::move(*values)};
            const Run runs[] = {{0, 0, at}, {1, 0, parts[1].count}, {0, at, n - at}};
            if (auto column = built(parts, runs)) return std::move(*column);
        }
    }
    const Array arr = ravel(as_any_array(a[0]));
    const std::int64_t n = arr.size();
    if (index < -n || index > n) raise_out_of_bounds(index, n);
    const std::int64_t at = index < 0 ? index + n : index;
    // Into an object array a list or tuple goes in item by item, unconverted.
    const Array values =
        ravel(arr.dtype() == DType::Object && a[2].is_sequence() ? object_array_of(a[2])
                                                                 : as_any_array(a[2]));
    Array out = like(arr, Shape{n + values.size()});
    copy_into(out, at, values, 0, values.size());
    copy_into(out, 0, arr, 0, at);
    copy_into(out, at + values.size(), arr, at, n - at);
    return Value::array(std::move(out));
}

[[noreturn]] void raise_not_integer_index() {
    throw IndexError("arrays used as indices must be of integer (or boolean) type");
}

[[noreturn]] void raise_mask_length(std::int64_t n) {
    throw ValueError(
        "boolean array argument obj to delete must be one dimensional and match the axis "
        "length of " +
        std::to_string(n));
}

// The positions `index` removes from n elements, marked in `keep`: an integer, integers, or
// a boolean mask of length n, used as they come.
// A position `delete` removes from n elements, checked; a negative one counts from the end.
std::int64_t deleted_position(std::int64_t i, std::int64_t n) {
    if (i < -n || i >= n) raise_out_of_bounds(i, n);
    return i < 0 ? i + n : i;
}

void mark_deleted(const Value& index, std::int64_t n, std::vector<std::uint8_t>& keep) {
    auto remove = [&](std::int64_t i) { keep[std::size_t(deleted_position(i, n))] = 0; };
    if (index.is_int()) return remove(index.as_int());
    if (index.is_bool()) raise_mask_length(n);
    if (!index.is_array() && !index.is_sequence()) raise_not_integer_index();
    const Array positions = index.is_array() ? index.as_array() : to_array(index);
    switch (positions.dtype()) {
        case DType::Bool: {
            if (positions.ndim() != 1 || positions.length() != n) raise_mask_length(n);
            const Array mask = ravel(positions);
            const std::uint8_t* m = mask.data<std::uint8_t>();
            for (std::int64_t i = 0; i < n; ++i)
                if (m[i]) keep[std::size_t(i)] = 0;
            return;
        }
        case DType::Int64: {
            const Array flat = ravel(positions);
            const std::int64_t* p = flat.data<std::int64_t>();
            for (std::int64_t k = 0; k < flat.size(); ++k) remove(p[k]);
            return;
        }
        default:
            // An empty list of positions removes nothing, whatever its element type.
            if (positions.size() == 0) return;
            raise_not_integer_index();
    }
}

// The runs of elements `index` leaves of n (see mark_deleted): a single position leaves the
// two around it, found without marking every element.
std::vector<Run> kept_runs(const Value& index, std::int64_t n) {
    std::vector<Run> runs;
    if (index.is_int()) {
        const std::int64_t p = deleted_position(index.as_int(), n);
        if (p > 0) runs.push_back({0, 0, p});
        if (p + 1 < n) runs.push_back({0, p + 1, n - p - 1});
        return runs;
    }
    std::vector<std::uint8_t> keep(std::size_t(n), 1);
    mark_deleted(index, n, keep);
    // Counted first: the list is sized once.
    std::size_t starts = 0;
    for (std::int64_t i = 0; i < n; ++i)
        starts += keep[std::size_t(i)] && (i == 0 || !keep[std::size_t(i - 1)]);
    runs.reserve(starts);
    for (std::int64_t i = 0; i < n;) {
        std::int64_t end = i;
        while (end < n && keep[std::size_t(end)]) ++end;
        if (end > i) runs.push_back({0, i, end - i});
        i = end + 1;
    }
    return runs;
}

Value func_delete(const Args& a) {
    if (py_len(a[0]) == 0) return Value::array(Array());
    if (auto arr = part_of(a[0], true)) {
        if (auto column = built({&*arr, 1}, kept_runs(a[1], arr->count))) return std::move(*column);
    }
    const Array arr = ravel(as_any_array(a[0]));
    const std::int64_t n = arr.size();
    std::vector<std::uint8_t> keep(std::size_t(n), 1);
    mark_deleted(a[1], n, keep);
    Array out = like(arr, Shape{std::int64_t(std::count(keep.begin(), keep.end(), 1))});
    visit_dtype(arr.dtype(), [&](auto* tag) {
        using T = std::remove_pointer_t<decltype(tag)>;
        const T* src = arr.data<T>();
        T* dst = out.data<T>();
        for (std::int64_t i = 0; i < n; ++i)
            if (keep[std::size_t(i)]) *dst++ = src[i];
    });
    return Value::array(std::move(out));
}

// ---- tile, repeat, resize ----------------------------------------------------------------

// A count of elements after the size-limit check.
std::int64_t checked_count(std::int64_t a, std::int64_t b, const char* what) {
    const std::uint64_t n = size_mul(std::uint64_t(a), std::uint64_t(b));
    check_size(n, what);
    return std::int64_t(n);
}

// `tile` of a fixed-width column not made yet: its rows copied, each row of the last axis
// `times` times end to end; nothing past the size limit of its units.
std::optional<Value> tiled_rows(const FixedTexts& t, std::int64_t times) {
    Shape shape = t.shape;
    const std::int64_t size = shape_size(shape), row = shape.back(),
                       rows = row == 0 ? 0 : size / row;
    checked_count(size, times, "a tiled array");
    shape.back() = checked_count(row, times, "a tiled array");
    auto column = FixedTextColumn::with_room(t.width, std::move(shape));
    if (!column) return std::nullopt;
    std::int64_t at = 0;
    for (std::int64_t r = 0; r < rows; ++r)
        for (std::int64_t k = 0; k < times; ++k, at += row)
            copy_fixed_rows(t, r * row, row, column->row(at), t.width);
    return Value::deferred_array(std::move(column));
}

// The bytes of a row `tile` copies into all its repeats at a time: well inside a core's
// cache.
constexpr std::int64_t kTileStretchBytes = std::int64_t(256) << 10;

Value func_tile(const Args& a) {
    const std::int64_t reps = py_int(a[1]);
    if (const FixedTexts* t = unmade_fixed_texts(a[0])) {
        if (reps < 0 && shape_size(t->shape) > 0) throw ValueError(kNegativeDimensions);
        if (auto rows = tiled_rows(*t, std::max<std::int64_t>(reps, 0))) return std::move(*rows);
    }
    Array in = as_any_array(a[0]);
    if (in.ndim() == 0) in = in.reshaped(Shape{1});
    in = in.contiguous();
    const std::int64_t size = in.size();
    if (reps < 0 && size > 0) throw ValueError(kNegativeDimensions);
    const std::int64_t times = std::max<std::int64_t>(reps, 0);
    // Only the last axis is tiled: each row becomes its elements `times` times end to end.
    Shape shape = in.shape();
    const std::int64_t row = shape.back(), rows = row == 0 ? 0 : size / row;
    checked_count(size, times, "a tiled array");
    shape.back() = checked_count(row, times, "a tiled array");
    // Every element is written below: the block is not cleared first.
    Array out = Array::uninitialized(in.dtype(), std::move(shape));
    out.buffer()->text_width = in.text_width();
    share_texts(out, in);  // the views copied point into the input's bytes
    visit_dtype(in.dtype(), [&](auto* tag) {
        using T = std::remove_pointer_t<decltype(tag)>;
        const T* src = in.data<T>();
        T* dst = out.data<T>();
        // Each row is copied a stretch at a time into every repeat of it (a move of bytes for
        // numbers and text views), so that a long row is read from memory once, not once per
        // repeat.
        const std::int64_t stretch = std::max<std::int64_t>(1, kTileStretchBytes / sizeof(T));
        for (std::int64_t r = 0; r < rows; ++r, dst += row * times)
            for (std::int64_t from = 0; from < row; from += stretch) {
                const std::int64_t count = std::min(stretch, row - from);
                for (std::int64_t t = 0; t < times; ++t)
                    std::copy_n(src + r * row + from, count, dst + t * row + from);
            }
    });
    return Value::array(std::move(out));
}

Value func_repeat(const Args& a) {
    const std::int64_t reps = py_int(a[1]);
    if (reps < 0) throw ValueError(kNegativeDimensions);
    const Array in = ravel(as_any_array(a[0]));
    Array out = like(in, Shape{checked_count(in.size(), reps, "a repeated array")});
    visit_dtype(in.dtype(), [&](auto* tag) {
        using T = std::remove_pointer_t<decltype(tag)>;
        const T* src = in.data<T>();
        T* dst = out.data<T>();
        for (std::int64_t i = 0; i < in.size(); ++i) dst = std::fill_n(dst, reps, src[i]);
    });
    return Value::array(std::move(out));
}

Value func_resize(const Args& a) {
    const std::int64_t size = py_int(a[1]);
    if (size < 0) throw ValueError("all elements of `new_shape` must be non-negative");
    const Array in = ravel(as_any_array(a[0]));
    Array out = like(in, Shape{checked_count(size, 1, "a resized array")});
    const std::int64_t n = in.size();
    if (n == 0) {
        // NumPy's zeros of the element type: false, 0, 0.0, "", and the integer 0 as an object.
        if (in.dtype() == DType::Object) std::fill_n(out.data<Value>(), size, Value::integer(0));
        return Value::array(std::move(out));
    }
    for (std::int64_t at = 0; at < size; at += n) copy_into(out, at, in, 0, std::min(n, size - at));
    return Value::array(std::move(out));
}

}  // namespace

void register_list_build(FunctionTable& t) {
    auto row = [&](const char* name, std::vector<Param> params, Body body, std::string doc) {
        t.add(plain_row(name, std::move(params), body, std::move(doc)));
    };
    row("func_group_by", {P("groups"), P("values"), P("agg")}, func_group_by,
        "Groups values according to the provided group labels and applies a specified NumPy "
        "aggregation function to each group.\n\n"
        "Args:\n"
        "    groups: A list of group labels. Each element corresponds to a group assignment for "
        "the matching element in `values`.\n"
        "    values: A list of values to be aggregated. Must be the same length as `groups`.\n"
        "    agg: The name of the NumPy aggregation function to apply to each group (e.g., "
        "'mean', 'sum', 'max', 'min', 'median', 'std').\n\n"
        "Returns:\n"
        "    A numpy array containing the aggregated result for each unique group, in the order "
        "of their first appearance in `groups`.");
    row("func_sort",
        {P("arr"), P("order", Value::text("asc")), P("na_position", Value::text("last"))},
        func_sort,
        "Sorts the given array. The sort is stable, i.e., the order of equal elements is "
        "preserved.\n\n"
        "Args:\n"
        "    order: The order in which to sort the array (ascending or descending). Default is "
        "'asc'.\n"
        "    na_position: The position of the `NaN` values in the sorted array. Default is "
        "'last'.");
    row("func_top", {P("arr"), P("count")}, func_top,
        "Returns the top `count` elements from the given array.\n\n"
        "Args:\n"
        "    count: The number of elements to return.");
    row("func_bottom", {P("arr"), P("count")}, func_bottom,
        "Returns the bottom `count` elements from the given array.\n\n"
        "Args:\n"
        "    count: The number of elements to return from the bottom.");
    row("func_unique", {P("arr")}, func_unique, "Returns the unique elements of the input array.");
    row("func_len", {P("arr")}, func_len, "Calculate the length of the input array.");
    row("func_count", {P("arr")}, func_len, "Alias to func_len(arr).");
    row("func_all", {P("arr")}, func_all_any<true>,
        "Check if all elements in the input array are true.");
    row("func_any", {P("arr")}, func_all_any<false>,
        "Check if any element in the input array is True.");
    row("func_concatenate", {VarArgs("args")}, func_concatenate,
        "Concatenates multiple arrays into a single array.");
    row("func_append", {P("arr"), P("value")}, func_append,
        "Appends a value to the end of a numpy array.");
    row("func_insert", {P("arr"), P("index"), P("value")}, func_insert,
        "Insert a value into a numpy array at a specified index.");
    row("func_delete", {P("arr"), P("index")}, func_delete,
        "Delete an element from the given array at the specified index.");
    row("func_tile", {P("arr"), P("repeats")}, func_tile,
        "Tile the input array along the specified axis.");
    row("func_repeat", {P("arr"), P("repeats")}, func_repeat, "Repeats the elements of an array.");
    row("func_resize", {P("arr"), P("size")}, func_resize,
        "Resize the input array to the specified size.");
}

}  // namespace expression::functions
