// The list functions that pick, select, assign, slice, apply, shift and reorder: `at`,
// `first`, `last`, `filter`, `where_np`, `map`, `slice`, `apply`, `shift`, `roll`, `flip`
// and `trim` (the construction and ordering functions are in list_build.cpp).
//
// They stand on the strided Array views of value.hpp: `slice`, `flip`, `trim` and rows are
// views sharing their input's buffer, and `map` writes in place through them. A `<U` column
// not made yet is sliced, flipped and rolled by copying its rows (value/fixed_texts.hpp): a
// slice or flip of it becomes a view of the column once either is made. NumPy's
// indexing is resolved in one place (`Selection`), shared by `filter`, `map` and `shift`:
// every position, mask and bound from an expression goes through Python's int() and a bounds
// check there before any element is read or written, and fails with NumPy's or Python's
// error. `apply` reaches functions only through the function table.
#include "functions/list.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "expression/errors.hpp"
#include "host/host_lock.hpp"
#include "host/utf8_points.hpp"
#include "value/checked.hpp"
#include "value/convert.hpp"
#include "value/depth_guard.hpp"
#include "value/elementwise.hpp"
#include "value/fixed_texts.hpp"
#include "value/hashing.hpp"
#include "value/host_arrays.hpp"
#include "value/text_form.hpp"

namespace expression::functions {

namespace {

// ---- failures ----------------------------------------------------------------------------

constexpr const char* kInvalidIndex =
    "only integers, slices (`:`), ellipsis (`...`), numpy.newaxis (`None`) and integer or "
    "boolean arrays are valid indices";
constexpr const char* kIndexArrayType =
    "arrays used as indices must be of integer (or boolean) type";

[[noreturn]] void raise_too_many_indices(int ndim, std::size_t given) {
    throw IndexError("too many indices for array: array is " + std::to_string(ndim) +
                     "-dimensional, but " + std::to_string(given) + " were indexed");
}

[[noreturn]] void raise_not_subscriptable(const Value& v) {
    if (v.is_np()) throw IndexError("invalid index to scalar variable.");
    throw TypeError("'" + short_type_name(v) + "' object is not subscriptable");
}

// DepthGuard (value/depth_guard.hpp) bounds the recursion of `at` into nested object arrays,
// of `apply` into itself and of the self-containment walk.

// ---- conversions -------------------------------------------------------------------------

// Python's int() of a position, bound, window or amount; an array converts only when it holds
// exactly one element.
std::optional<std::int64_t> optional_int(const Value& v) {
    if (v.is_null()) return std::nullopt;
    return py_int(v);
}

// A position along an axis of `size` elements, negative counting from the end.
std::int64_t checked_position(std::int64_t i, std::int64_t size, int axis) {
    std::int64_t j = i < 0 ? i + size : i;
    if (j < 0 || j >= size)
        throw IndexError("index " + std::to_string(i) + " is out of bounds for axis " +
                         std::to_string(axis) + " with size " + std::to_string(size));
    return j;
}

std::int64_t inner_size(const Array& a, int axes) {
    std::int64_t n = 1;
    for (int d = axes; d < a.ndim(); ++d) n *= a.shape()[std::size_t(d)];
    return n;
}

Shape trailing_shape(const Array& a, int axes) {
    return Shape(a.shape().begin() + axes, a.shape().end());
}

// The whole storage of an array's buffer (index it with storage indices), for reading.
template <class T>
const T* storage_of(const Array& a) {
    return a.storage<T>();
}

// The same for writing into an array an expression passed in (copied first when the engine
// does not own it).
template <class T>
Buffer::ElementWriter<T> writable_storage_of(const Array& a) {
    return a.buffer()->writer<T>();
}

// Calls f(i, storage index of element from + i) for `count` elements in logical order.
template <class F>
void for_each_position(const Array& a, std::int64_t from, std::int64_t count, F&& f) {
    if (a.is_contiguous()) {
        for (std::int64_t i = 0, at = a.offset() + from; i < count; ++i) f(i, at + i);
    } else {
        for (std::int64_t i = 0; i < count; ++i) f(i, a.storage_index(from + i));
    }
}

// NumPy's np.asanyarray: arrays stay, lists and tuples are built into arrays, any other value
// becomes a 0-d array holding it.
Array as_any_array(const Value& v) {
    if (v.is_array()) return v.as_array();
    if (v.is_sequence()) return cast_np_array(v.as_list_value()).as_array();
    Array out(dtype_of_value(v), Shape{});
    out.set_flat(0, v);
    return out;
}

// A new contiguous array of `dtype` holding `a`'s elements converted as NumPy's astype does;
// into objects, typed elements become host values.
Array as_element_type(const Array& a, DType dtype) {
    if (dtype != DType::Object || a.dtype() == DType::Object) return a.astype(dtype);
    Array out(DType::Object, a.shape());
    const std::int64_t n = a.size();
    Value* dst = out.data<Value>();
    for (std::int64_t i = 0; i < n; ++i) dst[i] = a.get_flat(i).with_np(false);
    return out;
}

// Copies `count` elements of `src` in logical order, from flat position `from`, into the new
// contiguous array `dst` at flat position `to`. `dst` has `src`'s element type or is an
// object array (whose elements then become host values).
void copy_flat(const Array& src, std::int64_t from, const Array& dst, std::int64_t to,
               std::int64_t count) {
    if (count <= 0) return;
    if (src.dtype() != dst.dtype()) {
        Value* out = dst.data<Value>() + to;
        for (std::int64_t i = 0; i < count; ++i) out[i] = src.get_flat(from + i).with_np(false);
        return;
    }
    visit_dtype(src.dtype(), [&](auto* tag) {
        using T = std::remove_pointer_t<decltype(tag)>;
        const T* in = storage_of<T>(src);
        T* out = dst.data<T>() + to;
        for_each_position(src, from, count,
                          [&](std::int64_t i, std::int64_t at) { out[i] = in[at]; });
    });
    share_texts(dst, src);
    if (dst.dtype() == DType::Text)
        dst.buffer()->text_width = std::max(dst.text_width(), src.text_width());
}

// Maps a flat position of a broadcast result to the flat position of one contiguous operand
// whose shape broadcasts to it, through the element-wise driver's broadcast strides.
class Broadcast {
public:
    Broadcast(const Shape& operand, const Shape& result)
        : result_(result), identity_(operand == result) {
        Shape row_major(operand.size());
        std::int64_t step = 1, size = 1;
        for (std::size_t d = operand.size(); d-- > 0;) {
            row_major[d] = step;
            step *= operand[d];
            size *= operand[d];
        }
        scalar_ = size == 1;
        strides_ = detail::broadcast_strides(operand, row_major, result);
    }
    std::int64_t operator()(std::int64_t s) const {
        if (identity_) return s;
        if (scalar_) return 0;
        std::int64_t idx = 0;
        for (std::size_t r = result_.size(); r-- > 0;) {
            idx += (s % result_[r]) * strides_[r];
            s /= result_[r];
        }
        return idx;
    }

private:
    Shape result_, strides_;
    bool identity_ = false, scalar_ = false;
};

// True when `shape` broadcasts to `target` without growing it.
bool broadcasts_to(const Shape& shape, const Shape& target) {
    try {
        return broadcast_shapes(shape, target) == target;
    } catch (const ValueError&) {
        return false;
    }
}

// ---- texts and host containers -----------------------------------------------------------

// Byte offsets of the code points of a UTF-8 text, followed by its length in bytes.
std::vector<std::size_t> code_point_starts(std::string_view s) {
    std::vector<std::size_t> starts;
    starts.reserve(s.size() + 1);
    for (std::size_t i = 0; i < s.size(); ++i)
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) starts.push_back(i);
    starts.push_back(s.size());
    return starts;
}

void check_hashable(const Value& key) {
    if (key.is_array() || key.kind() == Kind::List || key.kind() == Kind::Mapping)
        raise_unhashable(key);
}

// A dict's key equality, which hashes first: numbers meet only when exactly equal (those that
// NumPy's comparison makes equal beyond 2**53, np.int64(2**53 + 1) and 2.0**53, hash apart).
bool same_key(const Value& k, const Value& key) {
    if (k.is_number() && key.is_number()) return py_equal(k.with_np(false), key.with_np(false));
    return py_equal(k, key);
}

Value mapping_get(const Value& m, const Value& key) {
    check_hashable(key);
    for (const auto& [k, v] : m.as_mapping())
        if (same_key(k, key)) return v;
    throw KeyError(message_repr(key));
}

// Python's `c[i]` for an integer position: arrays along their first axis, texts by code
// point, lists, tuples and mappings (by key).
Value item_at(const Value& c, std::int64_t i) {
    switch (c.kind()) {
        case Kind::Array: {
            const Array& a = c.as_array();
            if (a.ndim() == 0) raise_too_many_indices(0, 1);
            return a.item(checked_position(i, a.length(), 0));
        }
        case Kind::Text: {
            const std::string& s = c.as_text();
            auto starts = code_point_starts(s);
            std::int64_t n = std::int64_t(starts.size()) - 1, j = i < 0 ? i + n : i;
            if (j < 0 || j >= n) throw IndexError("string index out of range");
            return Value::text(s.substr(starts[std::size_t(j)],
                                        starts[std::size_t(j) + 1] - starts[std::size_t(j)]));
        }
        case Kind::List:
        case Kind::Tuple: {
            const ValueList& items = c.as_list();
            std::int64_t n = std::int64_t(items.size()), j = i < 0 ? i + n : i;
            if (j < 0 || j >= n) {
                if (c.kind() == Kind::List) raise_list_index();
                throw IndexError("tuple index out of range");
            }
            return items[std::size_t(j)];
        }
        case Kind::Mapping:
            return mapping_get(c, Value::integer(i));
        default:
            raise_not_subscriptable(c);
    }
}

// Python's conversion of the index of a list, tuple or text (its `__index__`).
std::int64_t sequence_index(const Value& c, const Value& index) {
    if (index.is_int()) return index.as_int();
    if (index.is_bool()) return index.as_bool();
    if (index.is_array()) {
        const Array& a = index.as_array();
        if (a.ndim() == 0 && a.dtype() == DType::Int64) return a.get_flat(0).as_int();
        throw TypeError("only integer scalar arrays can be converted to a scalar index");
    }
    if (c.is_text())
        throw TypeError("string indices must be integers, not '" + short_type_name(index) + "'");
    throw TypeError(std::string(c.kind() == Kind::List ? "list" : "tuple") +
                    " indices must be integers or slices, not " + short_type_name(index));
}

// Python's `c[index]` for a value that is not an array.
Value host_subscript(const Value& c, const Value& index) {
    switch (c.kind()) {
        case Kind::Text:
        case Kind::List:
        case Kind::Tuple:
            return item_at(c, sequence_index(c, index));
        case Kind::Mapping:
            return mapping_get(c, index);
        default:
            raise_not_subscriptable(c);
    }
}

// Python's iteration of a value, one element at a time.
template <class F>
void for_each_element(const Value& v, F&& f) {
    switch (v.kind()) {
        case Kind::Array: {
            const Array& a = v.as_array();
            if (a.ndim() == 0) raise_zero_d_iteration();
            if (a.ndim() == 1) {
                for (std::int64_t i = 0; i < a.length(); ++i) f(a.item(i));
                return;
            }
            // Rows, each taken from the array as it stands at its step (a caller's array that
            // Python code wrote, cut, grew or reshaped is read again), so a cut stops after the
            // rows left and growth hands out the new ones.
            ItemsAsTheyStand rows(v);
            while (std::optional<Value> row = rows.next()) f(std::move(*row));
            return;
        }
        case Kind::Text: {
            const std::string& s = v.as_text();
            auto starts = code_point_starts(s);
            for (std::size_t i = 0; i + 1 < starts.size(); ++i)
                f(Value::text(s.substr(starts[i], starts[i + 1] - starts[i])));
            return;
        }
        case Kind::List:
        case Kind::Tuple:
            for (const Value& x : v.as_list()) f(x);
            return;
        case Kind::Mapping:
            for (const auto& kv : v.as_mapping()) f(kv.first);
            return;
        default:
            throw TypeError("'" + short_type_name(v) + "' object is not iterable");
    }
}

// ---- slicing -----------------------------------------------------------------------------

// The view of the positions of `r` along the first axis of `a`.
Array slice_view(const Array& a, const SliceRange& r) {
    Shape shape = a.shape(), strides = a.strides();
    std::int64_t offset = a.offset();
    shape[0] = r.count;
    if (r.count > 0) offset += r.start * strides[0];
    // Two positions inside the array bound |step| by the length, so the product stays in range.
    if (r.count > 1) strides[0] *= r.step;
    return Array(a.buffer(), a.dtype(), std::move(shape), std::move(strides), offset);
}

// NumPy's flip of every axis: the same elements read from the last.
Array flipped(const Array& in) {
    Shape strides = in.strides();
    std::int64_t offset = in.offset();
    if (in.size() > 0) {
        for (std::size_t d = 0; d < strides.size(); ++d) {
            offset += (in.shape()[d] - 1) * strides[d];
            strides[d] = -strides[d];
        }
    }
    return Array(in.buffer(), in.dtype(), in.shape(), std::move(strides), offset);
}

// A new fixed-width column of `t`'s width and `shape` whose rows `fill(column)` writes, or
// nothing past the size limit (the general path then decides).
template <class Fill>
std::shared_ptr<FixedTextColumn> fixed_column(const FixedTexts& t, Shape shape, Fill&& fill) {
    auto column = FixedTextColumn::with_room(t.width, std::move(shape));
    if (column) fill(*column);
    return column;
}

// `view(v)` of `v`, a fixed-width column not made yet of `shape`, as a column of its rows
// copied (see FixedTextColumn::view_of): it takes the same places in `v`'s array as a NumPy
// view keeps its place in the memory it views.
template <class View>
std::optional<Value> fixed_view(const Value& v, std::shared_ptr<FixedTextColumn> column,
                                Shape shape, View view) {
    if (!column) return std::nullopt;
    column->view_of(v, std::move(shape), view);
    return Value::deferred_array(std::move(column));
}

// The slice `r` of the fixed-width column `v` (rows `t`) along its first axis.
std::optional<Value> sliced_rows(const Value& v, const FixedTexts& t, const SliceRange& r) {
    Shape shape = t.shape;
    shape[0] = r.count;
    const std::int64_t inner = shape_size(Shape(shape.begin() + 1, shape.end()));
    auto column = fixed_column(t, shape, [&](FixedTextColumn& c) {
        if (inner == 1 || r.step == 1) {
            const FixedTexts rows = inner == 1 ? fixed_rows(t, r.start, r.step, r.count) : t;
            const std::int64_t from = inner == 1 ? 0 : r.start * inner;
            return copy_fixed_rows(rows, from, r.count * inner, c.row(0), t.width);
        }
        for (std::int64_t k = 0; k < r.count; ++k)
            copy_fixed_rows(t, (r.start + k * r.step) * inner, inner, c.row(k * inner), t.width);
    });
    return fixed_view(v, std::move(column), t.shape,
                      [r](const Array& a) { return slice_view(a, r); });
}

// Whether a slice takes all n items in order: Python's slice of an exact str or tuple then
// hands back the object itself.
bool takes_all(const SliceRange& r, std::int64_t n) {
    return r.start == 0 && r.step == 1 && r.count == n;
}

template <class Pick>
Value slice_text(const Value& text, const Pick& pick) {
    const std::string& s = text.as_text();
    auto starts = code_point_starts(s);
    const std::int64_t n = std::int64_t(starts.size()) - 1;
    SliceRange r = pick(n);
    if (takes_all(r, n) && !text.is_np()) return text;
    std::string out;
    for (std::int64_t k = 0, i = r.start; k < r.count; ++k, i += r.step)
        out.append(s, starts[std::size_t(i)], starts[std::size_t(i) + 1] - starts[std::size_t(i)]);
    return Value::text(std::move(out));
}

// Python's and NumPy's `v[start:stop:step]` along the first axis.
Value slice_value(const Value& v, std::optional<std::int64_t> start,
                  std::optional<std::int64_t> stop, std::optional<std::int64_t> step) {
    const FixedTexts* rows = unmade_fixed_texts(v);  // of one dimension or more
    if (!rows && v.is_array() && v.as_array().ndim() == 0) raise_too_many_indices(0, 1);
    if (v.kind() == Kind::Mapping) throw TypeError("unhashable type: 'slice'");
    if (!v.is_array() && !v.is_text() && !v.is_sequence()) raise_not_subscriptable(v);
    if (step && *step == 0) throw ValueError("slice step cannot be zero");
    auto pick = [&](std::int64_t n) { return slice_range(start, stop, step.value_or(1), n); };
    if (rows)
        if (auto sliced = sliced_rows(v, *rows, pick(rows->shape[0]))) return std::move(*sliced);
    if (v.is_array()) return Value::array(slice_view(v.as_array(), pick(v.as_array().length())));
    if (v.is_text()) return slice_text(v, pick);
    const ValueList& items = v.as_list();
    SliceRange r = pick(std::int64_t(items.size()));
    if (v.kind() == Kind::Tuple && takes_all(r, std::int64_t(items.size()))) return v;
    ValueList out;
    out.reserve(std::size_t(r.count));
    for (std::int64_t k = 0, i = r.start; k < r.count; ++k, i += r.step)
        out.push_back(items[std::size_t(i)]);
    return v.kind() == Kind::List ? Value::list(std::move(out)) : Value::tuple(std::move(out));
}

// ---- NumPy indexing ----------------------------------------------------------------------

// What an index selects in an array, as NumPy's indexing resolves it: `size()` outer
// positions, flat over the first `axes` axes, each standing for the whole sub-array of the
// remaining axes; `shape` is the shape of the indexing result. Every position is checked.
struct Selection {
    // NumPy's three assignment paths, which differ in what value shapes they accept.
    enum class Form : std::uint8_t { Basic, Fancy, Boolean };
    // Where the outer positions come from: a run [first, first + count), the listed
    // `positions`, or the `count` true elements of the boolean `mask` (walked, never listed).
    enum class Source : std::uint8_t { Run, Listed, Masked };
    Form form = Form::Fancy;
    Source source = Source::Run;
    int axes = 0;
    std::vector<std::int64_t> positions;
    std::optional<Array> mask;
    std::int64_t first = 0, count = 0;
    Shape shape;

    std::int64_t size() const {
        return source == Source::Listed ? std::int64_t(positions.size()) : count;
    }
};

// The run of `count` outer positions from `first` over the first `axes` axes.
Selection run(Selection::Form form, int axes, std::int64_t first, std::int64_t count, Shape shape) {
    Selection s;
    s.form = form;
    s.axes = axes;
    s.first = first;
    s.count = count;
    s.shape = std::move(shape);
    return s;
}

// `count` whole rows from `first` (a slice assignment's target).
Selection rows(const Array& a, std::int64_t first, std::int64_t count) {
    Shape shape = a.shape();
    shape[0] = count;
    return run(Selection::Form::Basic, 1, first, count, std::move(shape));
}

Selection select(const Array& a, const Value& index);

// A boolean mask must not have more axes than the array, and must match its leading ones.
void check_mask_shape(const Array& a, const Array& mask) {
    const int k = mask.ndim();
    if (k > a.ndim()) raise_too_many_indices(a.ndim(), std::size_t(k));
    for (int d = 0; d < k; ++d) {
        std::int64_t want = a.shape()[std::size_t(d)], got = mask.shape()[std::size_t(d)];
        if (want != got)
            throw IndexError("boolean index did not match indexed array along dimension " +
                             std::to_string(d) + "; dimension is " + std::to_string(want) +
                             " but corresponding boolean dimension is " + std::to_string(got));
    }
}

// The number of true elements of a boolean array.
std::int64_t count_true(const Array& mask) {
    const std::uint8_t* bits = storage_of<std::uint8_t>(mask);
    std::int64_t n = 0;
    for_each_position(mask, 0, mask.size(),
                      [&](std::int64_t, std::int64_t at) { n += bits[at] != 0; });
    return n;
}

// The bytes a buffer's elements occupy.
std::pair<const char*, const char*> storage_bytes(const Buffer& b) {
    return std::visit(
        [&](const auto& storage) {
            using T = typename std::decay_t<decltype(storage)>::value_type;
            const char* first = static_cast<const char*>(b.foreign ? b.foreign : storage.data());
            const std::size_t n = b.foreign ? b.foreign_count : storage.size();
            return std::pair{first, first + n * sizeof(T)};
        },
        b.data);
}

// Whether writes into `a` may change `b`'s elements: one buffer, or two foreign blocks (two
// views of a caller's memory) that overlap.
bool shares_storage(const Array& a, const Array& b) {
    if (a.buffer() == b.buffer()) return true;
    if (!a.buffer()->foreign || !b.buffer()->foreign) return false;
    auto [a_first, a_last] = storage_bytes(*a.buffer());
    auto [b_first, b_last] = storage_bytes(*b.buffer());
    return a_first < b_last && b_first < a_last;
}

Selection select_array(const Array& a, const Array& mask) {
    if (mask.ndim() == 0) {
        // A 0-d integer or boolean array indexes as its element.
        if (mask.dtype() != DType::Int64 && mask.dtype() != DType::Bool)
            throw IndexError(kIndexArrayType);
        return select(a, mask.get_flat(0));
    }
    Selection s;
    if (mask.dtype() == DType::Bool) {
        check_mask_shape(a, mask);
        const int k = mask.ndim();
        s.source = Selection::Source::Masked;
        // A write into `a` must not change the mask being walked.
        s.mask = shares_storage(a, mask) ? mask.copy() : mask;
        s.count = count_true(*s.mask);
        s.form = k == a.ndim() ? Selection::Form::Boolean : Selection::Form::Fancy;
        s.axes = k;
        s.shape = trailing_shape(a, k);
        s.shape.insert(s.shape.begin(), s.count);
        return s;
    }
    s.source = Selection::Source::Listed;
    if (mask.dtype() != DType::Int64) throw IndexError(kIndexArrayType);
    if (a.ndim() == 0) raise_too_many_indices(0, 1);
    const std::int64_t* ints = storage_of<std::int64_t>(mask);
    s.positions.reserve(std::size_t(mask.size()));
    for_each_position(mask, 0, mask.size(), [&](std::int64_t, std::int64_t at) {
        s.positions.push_back(checked_position(ints[at], a.length(), 0));
    });
    s.form = Selection::Form::Fancy;
    s.axes = 1;
    s.shape = mask.shape();
    Shape rest = trailing_shape(a, 1);
    s.shape.insert(s.shape.end(), rest.begin(), rest.end());
    return s;
}

// A tuple of integers: one position on each of the first axes.
Selection select_tuple(const Array& a, const ValueList& items) {
    if (items.size() > std::size_t(a.ndim())) raise_too_many_indices(a.ndim(), items.size());
    std::int64_t flat = 0;
    for (std::size_t d = 0; d < items.size(); ++d) {
        if (!items[d].is_int()) throw IndexError(kInvalidIndex);
        flat = flat * a.shape()[d] + checked_position(items[d].as_int(), a.shape()[d], int(d));
    }
    int axes = int(items.size());
    return run(Selection::Form::Basic, axes, flat, 1, trailing_shape(a, axes));
}

Selection select(const Array& a, const Value& index) {
    switch (index.kind()) {
        case Kind::Null: {  // a new leading axis of length 1
            Shape shape = a.shape();
            shape.insert(shape.begin(), 1);
            return run(Selection::Form::Basic, 0, 0, 1, std::move(shape));
        }
        case Kind::Bool: {  // every element (as one row of a new axis) or none
            Shape shape = a.shape();
            std::int64_t n = index.as_bool() ? 1 : 0;
            shape.insert(shape.begin(), n);
            return run(Selection::Form::Fancy, 0, 0, n, std::move(shape));
        }
        case Kind::Int: {
            if (a.ndim() == 0) raise_too_many_indices(0, 1);
            std::int64_t j = checked_position(index.as_int(), a.length(), 0);
            return run(Selection::Form::Basic, 1, j, 1, trailing_shape(a, 1));
        }
        case Kind::List:
            // NumPy reads an empty list as no positions.
            if (index.as_list().empty()) return select_array(a, Array(DType::Int64, Shape{0}));
            return select_array(a, cast_np_array(index).as_array());
        case Kind::Tuple:
            return select_tuple(a, index.as_list());
        case Kind::Array:
            return select_array(a, index.as_array());
        default:
            throw IndexError(kInvalidIndex);
    }
}

// Calls g(k, outer position) for every outer position of the selection, k counting them.
template <class G>
void for_each_outer(const Selection& s, G&& g) {
    switch (s.source) {
        case Selection::Source::Run:
            for (std::int64_t k = 0; k < s.count; ++k) g(k, s.first + k);
            break;
        case Selection::Source::Listed:
            for (std::int64_t k = 0; k < s.size(); ++k) g(k, s.positions[std::size_t(k)]);
            break;
        case Selection::Source::Masked: {
            // The true elements are found a block at a time with no branch per element (a
            // mask of mixed values would mispredict about every other one), then visited.
            constexpr std::int64_t kBlock = 512;
            std::int64_t found[kBlock];
            const Array& mask = *s.mask;
            const std::uint8_t* bits = storage_of<std::uint8_t>(mask);
            const std::int64_t n = mask.size();
            for (std::int64_t from = 0, k = 0; from < n; from += kBlock) {
                std::int64_t m = 0;
                for_each_position(mask, from, std::min(kBlock, n - from),
                                  [&](std::int64_t i, std::int64_t at) {
                                      found[m] = from + i;
                                      m += bits[at] != 0;
                                  });
                // Never more than counted, even if another thread changes a caller's mask:
                // the values are read by that count.
                m = std::min(m, s.count - k);
                for (std::int64_t j = 0; j < m; ++j) g(k++, found[j]);
            }
            break;
        }
    }
}

// Calls f(k, storage index) for every selected element, k counting them in the selection's order.
template <class F>
void for_each_selected(const Array& a, const Selection& s, F&& f) {
    const std::int64_t inner = inner_size(a, s.axes);
    if (a.is_contiguous()) {
        const std::int64_t base = a.offset();
        for_each_outer(s, [&](std::int64_t o, std::int64_t p) {
            for (std::int64_t j = 0; j < inner; ++j) f(o * inner + j, base + p * inner + j);
        });
        return;
    }
    for_each_outer(s, [&](std::int64_t o, std::int64_t p) {
        for (std::int64_t j = 0; j < inner; ++j) f(o * inner + j, a.storage_index(p * inner + j));
    });
}

// A new array of the selected elements (NumPy's advanced indexing result).
Array gather(const Array& a, const Selection& s) {
    Array out(a.dtype(), s.shape);
    out.buffer()->text_width = a.text_width();
    share_texts(out, a);
    visit_dtype(a.dtype(), [&](auto* tag) {
        using T = std::remove_pointer_t<decltype(tag)>;
        const T* in = storage_of<T>(a);
        T* dst = out.data<T>();
        for_each_selected(a, s, [&](std::int64_t k, std::int64_t at) { dst[k] = in[at]; });
    });
    return out;
}

// The result of a basic index (an integer, a tuple of integers, null): one element, or a
// view of `a`'s buffer.
Value basic_result(const Array& a, const Selection& s) {
    if (s.axes == a.ndim() && s.axes > 0) return a.get_flat(s.first);
    std::int64_t offset = a.offset(), flat = s.first;
    for (int d = s.axes; d-- > 0;) {
        offset += (flat % a.shape()[std::size_t(d)]) * a.strides()[std::size_t(d)];
        flat /= a.shape()[std::size_t(d)];
    }
    Shape strides(a.strides().begin() + s.axes, a.strides().end());
    if (s.shape.size() > strides.size()) strides.insert(strides.begin(), 0);  // null's new axis
    return Value::array(Array(a.buffer(), a.dtype(), s.shape, std::move(strides), offset));
}

// `in[mask]` of one contiguous column of a plain element type: the marked count first, then
// a branch-free copy in which every element is written and the cursor moves on for the
// marked ones. The copy stops at the last marked element, so no write passes the result's end.
template <class T>
Array compress(const T* in, const std::uint8_t* bits, std::int64_t n) {
    std::int64_t count = 0;
    for (std::int64_t i = 0; i < n; ++i) count += bits[i] != 0;
    Array out = Array::uninitialized(dtype_of<T>::value, Shape{count});
    if (count == 0) return out;
    T* __restrict o = out.data<T>();
    std::int64_t last = n - 1;
    while (!bits[last]) --last;
    std::int64_t j = 0;
    for (std::int64_t i = 0; i < last; ++i) {
        o[j] = in[i];
        j += bits[i] != 0;
    }
    o[count - 1] = in[last];
    return out;
}

// A boolean mask over the leading axes of `a` as an index (filter's, and every other
// boolean selection's): the same result as gathering select()'s positions.
Array masked_rows_of(const Array& a, const Array& mask) {
    if (mask.dtype() == DType::Bool && mask.ndim() == 1 && a.ndim() == 1 &&
        mask.shape() == a.shape() && mask.is_contiguous() && a.is_contiguous()) {
        const std::uint8_t* bits = mask.data<std::uint8_t>();
        switch (a.dtype()) {
            case DType::Bool:
                return compress(a.data<std::uint8_t>(), bits, a.length());
            case DType::Int64:
                return compress(a.data<std::int64_t>(), bits, a.length());
            case DType::Float64:
                return compress(a.data<double>(), bits, a.length());
            default:
                break;
        }
    }
    return gather(a, select_array(a, mask));
}

// ---- assignment --------------------------------------------------------------------------

// Whether `v` is a caller's object as it came: a list, tuple or dict (which the engine never
// writes), or an object array not made yet or that nothing has written since it was read. Its
// items are the caller's objects, not arrays the formula made, so a self-holding check does
// not look into it: a caller's array met again inside itself, or nested thousands deep, is
// stored as it is, as NumPy stores it.
bool callers_as_it_came(const Value& v) {
    if (!v.has_origin()) return false;
    return !v.is_array() || v.is_unmade_array() || !v.as_array().buffer()->written;
}

// True when `v` is, or (through the formula's own object arrays, lists and tuples) holds, a
// view of `buffer`.
bool holds_buffer(const Value& v, const Buffer* buffer) {
    if (v.is_array() && !v.is_unmade_array() && v.as_array().buffer().get() == buffer) return true;
    if (callers_as_it_came(v)) return false;
    DepthGuard guard;
    if (v.is_sequence()) {
        for (const Value& x : v.as_list())
            if (holds_buffer(x, buffer)) return true;
        return false;
    }
    if (!v.is_array()) return false;
    const Array& a = v.as_array();
    if (a.dtype() != DType::Object) return false;
    for (std::int64_t i = 0, n = a.size(); i < n; ++i)
        if (holds_buffer(a.get_flat(i), buffer)) return true;
    return false;
}

// An object array never stores itself: the cycle would never be freed, and every walk over
// its elements would never end.
void check_not_self(const Array& a, const Value& v) {
    if (holds_buffer(v, a.buffer().get())) throw ValueError("cannot store an array inside itself");
}

// Writes element k of `values` (a contiguous array of `a`'s element type, read through
// `pick(k)`) at each selected position, in the selection's order.
template <class Pick>
void write_selected(const Array& a, const Selection& s, const Array& values, const Pick& pick) {
    visit_dtype(a.dtype(), [&](auto* tag) {
        using T = std::remove_pointer_t<decltype(tag)>;
        const auto out = writable_storage_of<T>(a);  // before `values`, which may share a's
                                                     // buffer
        const T* in = values.data<T>();
        for_each_selected(a, s, [&](std::int64_t k, std::int64_t at) { out.set(at, in[pick(k)]); });
    });
    if (a.dtype() == DType::Text)
        a.buffer()->text_width = std::max(a.text_width(), values.text_width());
}

// The shape an array value takes against a selection, by NumPy's rules (and messages) for
// each assignment path: leading axes of length 1 dropped, then broadcast to the selection.
Shape value_shape(const Array& va, const Selection& s) {
    Shape shape = va.shape();
    if (s.form == Selection::Form::Boolean) {
        if (va.ndim() > 1)
            throw TypeError(
                "NumPy boolean array indexing assignment requires a 0 or 1-dimensional "
                "input, input has " +
                std::to_string(va.ndim()) + " dimensions");
        if (va.size() != 1 && va.size() != s.size())
            throw ValueError("NumPy boolean array indexing assignment cannot assign " +
                             std::to_string(va.size()) + " input values to the " +
                             std::to_string(s.size()) + " output values where the mask is true");
        shape = Shape{va.size()};
    }
    while (shape.size() > s.shape.size() && shape.front() == 1) shape.erase(shape.begin());
    if (!broadcasts_to(shape, s.shape))
        throw ValueError(
            s.form == Selection::Form::Basic
                ? "could not broadcast input array from shape " + error_shape_str(va.shape()) +
                      " into shape " + error_shape_str(s.shape)
                : "shape mismatch: value array of shape " + error_shape_str(va.shape()) +
                      " could not be broadcast to indexing result of shape " +
                      error_shape_str(s.shape));
    return shape;
}

// What an assignment writes into: an array that others may hold, or one its caller has just
// made, which nothing holds yet and so can come to hold no cycle.
enum class Target { Held, New };

// NumPy's `a[index] = value` for a resolved selection. The value is converted to `a`'s element
// type (texts kept whole) and checked against the selection before anything is written.
void assign(const Array& a, const Selection& s, const Value& value, Target target = Target::Held) {
    check_size(size_mul(std::uint64_t(s.size()), std::uint64_t(inner_size(a, s.axes))),
               "an assignment");
    const bool one_object = s.shape.empty() && a.dtype() == DType::Object;
    Value v = value;
    // A list or tuple goes into an object array item by item, unconverted.
    if (v.is_sequence() && !one_object)
        v = a.dtype() == DType::Object ? Value::array(object_array_of(v))
                                       : cast_np_array(v.as_list_value());
    if (v.is_array() && !one_object) {
        const Array& va = v.as_array();
        if (s.shape.empty()) {
            if (va.size() != 1) throw ValueError("setting an array element with a sequence.");
            v = va.get_flat(0);
        } else {
            const Shape shape = value_shape(va, s);
            // Converted into a copy first: conversion failures come before any write, and a
            // value sharing `a`'s buffer is read as it was.
            Array values = as_element_type(va, a.dtype());
            if (target == Target::Held && a.dtype() == DType::Object && va.dtype() == DType::Object)
                for (std::int64_t i = 0; i < values.size(); ++i)
                    check_not_self(a, values.get_flat(i));
            Broadcast b(shape, s.shape);
            write_selected(a, s, values, b);
            return;
        }
    }
    if (target == Target::Held && a.dtype() == DType::Object) check_not_self(a, v);
    Array one(a.dtype(), Shape{1});
    one.set_flat(0, v);
    write_selected(a, s, one, [](std::int64_t) { return std::int64_t(0); });
}

// `c[index] = value` for a host list or mapping, which the engine keeps immutable: the result
// is a new list or mapping with the item replaced.
Value assign_host(const Value& c, const Value& index, const Value& value) {
    if (c.kind() == Kind::List) {
        ValueList items = c.as_list();
        std::int64_t n = std::int64_t(items.size()), i = sequence_index(c, index);
        std::int64_t j = i < 0 ? i + n : i;
        if (j < 0 || j >= n) throw IndexError("list assignment index out of range");
        items[std::size_t(j)] = value;
        return Value::list(std::move(items));
    }
    if (c.kind() == Kind::Mapping) {
        check_hashable(index);
        MappingItems items = c.as_mapping();
        auto it = std::find_if(items.begin(), items.end(),
                               [&](const auto& kv) { return same_key(kv.first, index); });
        if (it != items.end()) {
            it->second = value;
        } else {
            items.emplace_back(index, value);
        }
        return Value::mapping(std::move(items));
    }
    throw TypeError("'" + short_type_name(c) + "' object does not support item assignment");
}

// ---- element access: at, first, last -----------------------------------------------------

Value at(const Value& arr, const Value& index_row, const Value& index_col);

// An object array that is empty or whose first item is an array or a list is indexed item by
// item (the pieces `split` makes of an array of texts).
bool indexes_items(const Value& arr) {
    if (!arr.is_array()) return false;
    const Array& a = arr.as_array();
    if (a.dtype() != DType::Object) return false;
    if (a.size() == 0) return true;
    if (a.ndim() == 0) raise_too_many_indices(0, 1);
    Value head = a.item(0);
    return head.is_array() || head.kind() == Kind::List;
}

Value at(const Value& arr, const Value& index_row, const Value& index_col) {
    if (indexes_items(arr)) {
        DepthGuard guard;
        const Array& a = arr.as_array();
        ValueList results;
        results.reserve(std::size_t(a.length()));
        for (std::int64_t i = 0; i < a.length(); ++i)
            results.push_back(at(a.item(i), index_row, index_col));
        return cast_np_array(Value::list(std::move(results)));
    }
    // Lenient: a position that cannot be used, or a value that cannot be indexed, gives null.
    try {
        Value item = item_at(arr, py_int(index_row));
        if (index_col.is_null()) return item;
        return item_at(item, py_int(index_col));
    } catch (const Error&) {
        return Value();
    }
}

Value func_at(const Args& a) { return at(a[0], a[1], a[2]); }
// `first` and `last` reach `at` through the list module: a function the host binds there as
// `func_at` is the one they call.
Value at_through_module(const Value& arr, std::int64_t index) {
    if (auto bound = module_member("list", "func_at"))
        return call(*bound, ValueList{arr, Value::integer(index)});
    return at(arr, Value::integer(index), Value());
}

Value func_first(const Args& a) { return at_through_module(a[0], 0); }
Value func_last(const Args& a) { return at_through_module(a[0], -1); }

// ---- masked selection: filter, where_np --------------------------------------------------

Value func_filter(const Args& a) {
    const Value& arr = a[0];
    Value mask = a[1];
    if (mask.is_array()) {
        const Array& m = mask.as_array();
        if (m.ndim() == 0) throw TypeError("len() of unsized object");
        // Every empty mask selects nothing, whatever its element type or arr's length.
        if (m.length() == 0) mask = Value::array(Array(DType::Int64, Shape{0}));
    }
    if (!arr.is_array()) return host_subscript(arr, mask);
    const Array& values = arr.as_array();
    if (mask.is_array() && mask.as_array().dtype() == DType::Bool)
        return Value::array(masked_rows_of(values, mask.as_array()));
    Selection s = select(values, mask);
    if (s.form == Selection::Form::Basic) return basic_result(values, s);
    return Value::array(gather(values, s));
}

// The condition read as booleans as NumPy casts it: numbers are true unless zero (NaN is
// true), texts are read as integers, objects by their truth.
std::vector<std::uint8_t> condition_truth(const Array& c) {
    std::vector<std::uint8_t> out(std::size_t(c.size()));
    visit_dtype(c.dtype(), [&](auto* tag) {
        using T = std::remove_pointer_t<decltype(tag)>;
        const T* in = storage_of<T>(c);
        for_each_position(c, 0, c.size(), [&](std::int64_t i, std::int64_t at) {
            if constexpr (std::is_same_v<T, TextView>) {
                out[std::size_t(i)] = py_int(Value::text(std::string(in[at].view()))) != 0;
            } else if constexpr (std::is_same_v<T, Value>) {
                out[std::size_t(i)] = truth(in[at]);
            } else {
                out[std::size_t(i)] = in[at] != 0;
            }
        });
    });
    return out;
}

// The shape where_np's operands broadcast to, or NumPy's error naming all three shapes.
Shape where_shape(const Shape& c, const Shape& x, const Shape& y) {
    try {
        return broadcast_shapes(broadcast_shapes(c, x), y);
    } catch (const ValueError&) {
        throw ValueError("operands could not be broadcast together with shapes " +
                         error_shape_str(c) + " " + error_shape_str(x) + " " + error_shape_str(y) +
                         " ");
    }
}

// An operand of where_np's column loops: a column of the result's shape laid out in C order,
// or a single element that meets every position.
template <class T>
struct ColumnOperand {
    const T* at;
    const T& operator[](std::int64_t i) const noexcept { return at[i]; }
};
template <class T>
struct SingleOperand {
    T value;
    const T& operator[](std::int64_t) const noexcept { return value; }
};

// Whether `a` is read as an operand of the result's `shape` by a column loop: one element,
// or contiguous of that very shape (anything that stretches otherwise is broadcast).
bool column_operand(const Array& a, const Shape& shape) {
    return a.size() == 1 || (a.shape() == shape && a.is_contiguous());
}

// f(operand) for `a` (see column_operand) read through its storage type T.
template <class T, class F>
void with_operand(const Array& a, F&& f) {
    if (a.size() == 1) {
        f(SingleOperand<T>{a.data<T>()[0]});
    } else {
        f(ColumnOperand<T>{a.data<T>()});
    }
}

// out[i] = c[i] ? x[i] : y[i]. Both choices are read before the pick, which then is a
// select and not a branch on a condition that may be random.
template <class T, class C, class X, class Y>
void pick_elements(T* out, std::int64_t n, const C& c, const X& x, const Y& y) {
    for (std::int64_t i = 0; i < n; ++i) {
        const T a = x[i], b = y[i];
        out[i] = c[i] != 0 ? a : b;
    }
}

// where_np into `out` by one typed loop when the condition is numeric and every operand is
// a column of the result's shape or a single element; false (nothing written) otherwise.
// `xs` and `ys` are already of `out`'s element type.
bool pick_columns(const Array& out, const Array& c, const Array& xs, const Array& ys) {
    const Shape& shape = out.shape();
    if (out.dtype() == DType::Object || !is_numeric(c.dtype()) || !column_operand(c, shape) ||
        !column_operand(xs, shape) || !column_operand(ys, shape))
        return false;
    visit_dtype(out.dtype(), [&](auto* tag) {
        using T = std::remove_pointer_t<decltype(tag)>;
        if constexpr (!std::is_same_v<T, Value>) {
            visit_dtype(c.dtype(), [&](auto* condition_tag) {
                using S = std::remove_pointer_t<decltype(condition_tag)>;
                if constexpr (std::is_arithmetic_v<S>) {
                    with_operand<S>(c, [&](const auto& cond) {
                        with_operand<T>(xs, [&](const auto& x) {
                            with_operand<T>(ys, [&](const auto& y) {
                                pick_elements(out.data<T>(), out.size(), cond, x, y);
                            });
                        });
                    });
                }
            });
        }
    });
    return true;
}

// One side of where_np over rows of `<U` texts: rows of `width` units, `stride` bytes apart
// (0 for a single row that meets every position).
struct RowSource {
    const char* first;
    std::int64_t stride;
    std::size_t width;
    const char* row(std::int64_t i) const noexcept { return first + i * stride; }
};

// `n` rows of `width` units (W when it is not 0) into adjoining rows at `out`, each picked
// from x where the condition is true, else from y; both sides' rows are `width` units wide.
// The row is picked by indexing, not by a branch on a condition that may be random.
template <std::size_t W, class C>
void pick_rows_of(const C& c, std::int64_t n, const RowSource& x, const RowSource& y,
                  std::uint32_t* out, std::size_t width) noexcept {
    const std::size_t w = W != 0 ? W : width;
    for (std::int64_t i = 0; i < n; ++i, out += w) {
        const char* sides[2] = {y.row(i), x.row(i)};
        std::memcpy(out, sides[c[i] != 0], w * 4);
    }
}

// pick_rows_of<0> (any width) and pick_rows_of<1> to <16>: a copy of a known size is a few
// moves, not a call.
template <class C, std::size_t... W>
constexpr auto row_picks(std::index_sequence<W...>) {
    return std::array{&pick_rows_of<W, C>...};
}
template <class C>
constexpr auto kRowPicks = row_picks<C>(std::make_index_sequence<17>());

// The same for sides whose rows may be narrower than `width`: each row padded with NULs.
template <class C>
void pick_padded_rows(const C& c, std::int64_t n, const RowSource& x, const RowSource& y,
                      std::uint32_t* out, std::size_t width) noexcept {
    for (std::int64_t i = 0; i < n; ++i, out += width) {
        const RowSource& side = c[i] ? x : y;
        std::memcpy(out, side.row(i), side.width * 4);
        std::fill(out + side.width, out + width, 0u);
    }
}

template <class C>
void pick_rows(const C& c, std::int64_t n, const RowSource& x, const RowSource& y,
               std::uint32_t* out, std::size_t width) noexcept {
    if (x.width != width || y.width != width) return pick_padded_rows(c, n, x, y, out, width);
    kRowPicks<C>[width < kRowPicks<C>.size() ? width : 0](c, n, x, y, out, width);
}

// where_np of a `<U` column not made yet as x, and as y another such column or a single
// value that is no object: the result's rows are copied from theirs, as code points, without
// making texts of either column. The result is what the general path gives: the rows are
// as wide as the wider side (y's single value at the width of its text). Nothing when the
// operands are not of that form (the general path then decides), also when the condition
// is not a boolean column of the result's shape or a single boolean.
std::optional<Value> picked_fixed_rows(const Args& a) {
    if (a[0].is_unmade_array()) return std::nullopt;
    const FixedTexts* tx = unmade_fixed_texts(a[1]);
    if (!tx) return std::nullopt;
    const FixedTexts* ty = unmade_fixed_texts(a[2]);
    if (!ty && a[2].is_unmade_array()) return std::nullopt;
    const Value cv = cast_np_array(a[0]);
    const Array& c = cv.as_array();
    std::optional<Array> single;  // y's single value as text
    if (!ty) {
        const Value yv = cast_np_array(a[2]);
        const Array& y = yv.as_array();
        if (y.size() != 1 || y.dtype() == DType::Object) return std::nullopt;
        single = y.dtype() == DType::Text ? y : as_element_type(y, DType::Text);
    }
    const Shape x_shape(tx->shape.begin(), tx->shape.end());
    const Shape y_shape = ty ? Shape(ty->shape.begin(), ty->shape.end()) : single->shape();
    const Shape shape = where_shape(c.shape(), x_shape, y_shape);
    if (x_shape != shape || (ty && y_shape != shape) || c.dtype() != DType::Bool ||
        !column_operand(c, shape))
        return std::nullopt;
    const std::size_t width =
        std::max({tx->width, std::size_t(1),
                  ty ? std::max<std::size_t>(ty->width, 1) : single->text_width()});
    auto column = FixedTextColumn::with_room(width, shape);
    if (!column) return std::nullopt;
    std::vector<std::uint32_t> single_row;
    RowSource x{tx->first, tx->flat_stride(), tx->width}, y{nullptr, 0, width};
    if (ty) {
        y = RowSource{ty->first, ty->flat_stride(), ty->width};
    } else {
        const std::u32string points = utf8::decode(single->data<TextView>()[0].view());
        single_row.assign(width, 0u);
        std::copy(points.begin(), points.end(), single_row.begin());
        y.first = reinterpret_cast<const char*>(single_row.data());
    }
    with_operand<std::uint8_t>(c, [&](const auto& cond) {
        pick_rows(cond, shape_size(shape), x, y, column->row(0), width);
    });
    return Value::deferred_array(std::move(column));
}

Value func_where_np(const Args& a) {
    if (auto rows = picked_fixed_rows(a)) return std::move(*rows);
    Value cv = cast_np_array(a[0]), xv = cast_np_array(a[1]), yv = cast_np_array(a[2]);
    const Array &c = cv.as_array(), &x = xv.as_array(), &y = yv.as_array();
    const Shape shape = where_shape(c.shape(), x.shape(), y.shape());
    const DType dtype = promote(x.dtype(), y.dtype());
    Array out = Array::uninitialized(dtype, shape);  // every element is written below
    Array xs = x.dtype() == dtype ? x.contiguous() : as_element_type(x, dtype);
    Array ys = y.dtype() == dtype ? y.contiguous() : as_element_type(y, dtype);
    share_texts(out, xs);
    share_texts(out, ys);
    if (!pick_columns(out, c, xs, ys)) {
        std::vector<std::uint8_t> pick = condition_truth(c);
        Broadcast bc(c.shape(), shape), bx(x.shape(), shape), by(y.shape(), shape);
        visit_dtype(dtype, [&](auto* tag) {
            using T = std::remove_pointer_t<decltype(tag)>;
            const T *xd = xs.data<T>(), *yd = ys.data<T>();
            T* dst = out.data<T>();
            for (std::int64_t k = 0, n = out.size(); k < n; ++k)
                dst[k] = pick[std::size_t(bc(k))] ? xd[bx(k)] : yd[by(k)];
        });
    }
    if (dtype == DType::Text) out.buffer()->text_width = std::max(xs.text_width(), ys.text_width());
    return Value::array(std::move(out));
}

// ---- masked assignment: map --------------------------------------------------------------

Value func_map(const Args& a) {
    Value target = a[0];
    const ValueList& pairs = a[1].as_list();
    for (std::size_t k = 0; k + 1 < pairs.size(); k += 2) {
        const Value &mask = pairs[k], &value = pairs[k + 1];
        if (!target.is_array()) {
            target = assign_host(target, mask, value);
            continue;
        }
        const Array& arr = target.as_array();
        arr.buffer()->check_writeable();  // before the mask or the value is looked at
        // An empty mask on an empty array writes nothing (NumPy refuses an empty float mask).
        if (mask.is_array() && mask.as_array().size() == 0 && arr.size() == 0) continue;
        assign(arr, select(arr, mask), value);
    }
    return target;
}

// ---- slicing and application -------------------------------------------------------------

Value func_slice(const Args& a) {
    // The bounds are converted in order, before the value is looked at.
    auto start = optional_int(a[1]);
    auto end = optional_int(a[2]);
    auto step = optional_int(a[3]);
    return slice_value(a[0], start, end, step);
}

Value func_apply(const Args& a) {
    const std::string name = py_str(a[1]);
    const Function* f = get_functions().find(name);
    if (!f) throw KeyError("Function not found: '" + name + "'");
    DepthGuard guard;
    const ValueList& rest = a[2].as_list();
    ValueList results;
    // A host's function, called per element, has the host's lock for the whole walk.
    const WithHostLock locked(f->host != nullptr);
    for_each_element(a[0], [&](Value element) {
        ValueList args;
        args.reserve(rest.size() + 1);
        args.push_back(std::move(element));
        args.insert(args.end(), rest.begin(), rest.end());
        results.push_back(call(*f, std::move(args)));
    });
    return cast_np_array(Value::list(std::move(results)));
}

// ---- shifting and reordering -------------------------------------------------------------

// NumPy's can_cast(type(fill), dtype, "safe"), which looks at the fill's type alone; a text
// array's width is its nominal width.
bool fill_keeps_type(const Value& fill, const Array& a) {
    const DType d = a.dtype();
    if (d == DType::Object) return true;
    auto text_holds = [&](std::size_t width) {
        return d == DType::Text && a.text_width() >= width;
    };
    switch (fill.kind()) {
        case Kind::Bool:
            return d != DType::Text || text_holds(5);
        case Kind::Int:
            return d == DType::Int64 || d == DType::Float64 || text_holds(21);
        case Kind::Float:
            return d == DType::Float64 || text_holds(32);
        case Kind::Text:
            return d == DType::Text;
        default:
            return false;
    }
}

Value func_shift(const Args& a) { return shift(a[0], a[1], a[2]); }

Value func_roll(const Args& a) {
    const std::int64_t amount = py_int(a[1]);
    if (const FixedTexts* t = unmade_fixed_texts(a[0])) {
        const std::int64_t n = shape_size(t->shape);
        const std::int64_t s = n > 0 ? (amount % n + n) % n : 0;
        if (auto column = fixed_column(*t, t->shape, [&](FixedTextColumn& c) {
                copy_fixed_rows(*t, 0, n - s, c.row(s), t->width);
                copy_fixed_rows(*t, n - s, s, c.row(0), t->width);
            }))
            return Value::deferred_array(std::move(column));
    }
    const Array in = as_any_array(a[0]);
    Array out(in.dtype(), in.shape());
    out.buffer()->text_width = in.text_width();
    const std::int64_t n = in.size();
    if (n > 0) {
        std::int64_t s = amount % n;
        if (s < 0) s += n;
        copy_flat(in, 0, out, s, n - s);
        copy_flat(in, n - s, out, 0, s);
    }
    return Value::array(std::move(out));
}

Value func_flip(const Args& a) {
    if (const FixedTexts* t = unmade_fixed_texts(a[0])) {
        const std::int64_t n = shape_size(t->shape);
        auto column = fixed_column(*t, t->shape, [&](FixedTextColumn& c) {
            copy_fixed_rows(fixed_rows(*t, n - 1, -1, n), 0, n, c.row(0), t->width);
        });
        if (auto rows = fixed_view(a[0], std::move(column), t->shape, flipped))
            return std::move(*rows);
    }
    const Array in = as_any_array(a[0]);
    if (in.ndim() == 0) {
        // NumPy hands back the element of a 0-d array.
        return in.get_flat(0);
    }
    return Value::array(flipped(in));
}

Value func_trim(const Args& a) {
    const Value& arr = a[0];
    const std::string mode = py_str(a[1]);
    const Value& value = a[2];
    const bool front_only = mode == "f";
    if (!arr.is_array()) {
        // A text, list or tuple differs from the value as a whole, so it comes back whole.
        if (arr.is_text() || arr.is_sequence()) return arr;
        if (arr.kind() == Kind::Mapping) throw TypeError("unhashable type: 'slice'");
        if (front_only) raise_not_subscriptable(arr);
        throw TypeError("object of type '" + short_type_name(arr) + "' has no len()");
    }
    const Array& in = arr.as_array();
    if (in.ndim() == 0) {
        if (front_only) raise_too_many_indices(0, 1);
        throw TypeError("len() of unsized object");
    }
    if (in.ndim() > 1)
        throw ValueError("trim needs a one-dimensional array, not one of " +
                         std::to_string(in.ndim()) + " dimensions");
    const std::int64_t n = in.length();
    if (n == 0) throw ValueError("attempt to get argmax of an empty sequence");

    // NumPy's `in != value`: element by element against a scalar, a one-element array or an
    // array of the same shape; any other value differs everywhere.
    std::function<bool(std::int64_t)> differs;
    if (!value.is_array()) {
        differs = [&](std::int64_t i) { return !py_equal(in.get_flat(i), value); };
    } else if (const Array& v = value.as_array(); v.size() == 1) {
        Value only = v.get_flat(0);
        differs = [&in, only](std::int64_t i) { return !py_equal(in.get_flat(i), only); };
    } else if (v.shape() == in.shape()) {
        differs = [&in, &v](std::int64_t i) { return !py_equal(in.get_flat(i), v.get_flat(i)); };
    } else {
        differs = [](std::int64_t) { return true; };
    }
    // The cuts are the first differing position from each end, 0 when none differs.
    auto front_cut = [&] {
        for (std::int64_t i = 0; i < n; ++i)
            if (differs(i)) return i;
        return std::int64_t(0);
    };
    auto back_cut = [&] {
        for (std::int64_t i = 0; i < n; ++i)
            if (differs(n - 1 - i)) return i;
        return std::int64_t(0);
    };
    std::int64_t begin = mode == "b" ? 0 : front_cut();
    std::int64_t end = front_only ? n : n - back_cut();
    return Value::array(
        slice_view(in, SliceRange{begin, 1, std::max<std::int64_t>(end - begin, 0)}));
}

}  // namespace

Array masked_rows(const Array& source, const Array& mask) {
    if (mask.dtype() != DType::Bool) throw IndexError(kIndexArrayType);
    return masked_rows_of(source, mask);
}

Value shift(const Value& arr, const Value& window, const Value& fill_value) {
    std::int64_t w = py_int(window);
    if (!arr.is_array() && !arr.is_np())  // array-library scalars have an element type
        throw AttributeError("'" + short_type_name(arr) + "' object has no attribute 'dtype'");
    const Array in = as_any_array(arr);
    Array out(fill_keeps_type(fill_value, in) ? in.dtype() : DType::Object, in.shape());
    if (in.ndim() == 0) raise_too_many_indices(0, 1);
    if (out.dtype() == DType::Text) out.buffer()->text_width = in.text_width();
    const std::int64_t n = in.length(), inner = inner_size(in, 1);
    w = std::clamp(w, -n, n);
    if (w > 0) {
        assign(out, rows(out, 0, w), fill_value, Target::New);
        copy_flat(in, 0, out, w * inner, (n - w) * inner);
    } else if (w < 0) {
        assign(out, rows(out, n + w, -w), fill_value, Target::New);
        copy_flat(in, -w * inner, out, 0, (n + w) * inner);
    } else {
        copy_flat(in, 0, out, 0, n * inner);
    }
    return Value::array(std::move(out));
}

void register_list(FunctionTable& t) {
    auto row = [&](const char* name, std::vector<Param> params, Body body) {
        t.add(plain_row(name, std::move(params), body));
    };
    const Value null;
    row("func_apply", {P("arr"), P("func_name"), VarArgs("args")}, func_apply);
    row("func_at", {P("arr"), P("index_row"), P("index_col", null)}, func_at);
    row("func_filter", {P("arr"), P("mask")}, func_filter);
    row("func_first", {P("arr")}, func_first);
    row("func_flip", {P("arr")}, func_flip);
    row("func_last", {P("arr")}, func_last);
    row("func_map", {P("arr"), VarArgs("args")}, func_map);
    row("func_roll", {P("arr"), P("shift")}, func_roll);
    row("func_shift", {P("arr"), P("window"), P("fill_value", null)}, func_shift);
    row("func_slice", {P("arr"), P("start", null), P("end", null), P("step", null)}, func_slice);
    row("func_trim", {P("arr"), P("trim", Value::text("fb")), P("value", null)}, func_trim);
    row("func_where_np", {P("condition"), P("x"), P("y")}, func_where_np);
    register_list_build(t);
}

}  // namespace expression::functions
