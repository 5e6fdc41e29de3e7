// Arrays: construction, element-type inference, strided element access, conversion and
// broadcasting of shapes.
#include <atomic>
#include <cmath>
#include <cstring>

#include "expression/errors.hpp"
#include "expression/value.hpp"
#include "functions/number_text.hpp"
#include "value/allocator.hpp"
#include "value/bool_bytes.hpp"
#include "value/checked.hpp"
#include "value/convert.hpp"
#include "value/depth_guard.hpp"
#include "value/host_arrays.hpp"
#include "value/text_form.hpp"

namespace expression {

namespace {

Shape contiguous_strides(const Shape& shape) {
    Shape s(shape.size());
    std::int64_t step = 1;
    for (std::size_t i = shape.size(); i-- > 0;) {
        s[i] = step;
        step *= std::max<std::int64_t>(shape[i], 1);
    }
    return s;
}

// Storage of n elements; numbers are zeroed only when `zeroed` is asked for.
template <class T>
void make_storage(Buffer& b, std::size_t n, bool zeroed) {
    if (n > Storage<T>().max_size()) memory::raise_no_memory(size_mul(n, sizeof(T)));
    Storage<T> storage(n);
    if constexpr (std::is_arithmetic_v<T>) {
        if (zeroed && n > 0) std::memset(storage.data(), 0, n * sizeof(T));
    }
    b.data = std::move(storage);
}

}  // namespace

Array::Array(DType dtype, Shape shape, bool zeroed) : dtype_(dtype), shape_(std::move(shape)) {
    std::uint64_t n = 1;
    for (auto d : shape_) n = size_mul(n, std::uint64_t(d));
    // The size limit is checked before anything is allocated.
    check_size(n, "an array");
    strides_ = contiguous_strides(shape_);
    buffer_ = std::make_shared<Buffer>();
    visit_dtype(dtype_, [&](auto* tag) {
        make_storage<std::remove_pointer_t<decltype(tag)>>(*buffer_, n, zeroed);
    });
}

void Buffer::own() {
    if (!foreign) return;
    if (reads_normalised) {
        // The normalised copy becomes the storage.
        reads_normalised = false;
        foreign = nullptr;
        foreign_count = 0;
        foreign_owner.reset();
        host_block.reset();
        return;
    }
    std::visit(
        [&](auto& storage) {
            using T = typename std::decay_t<decltype(storage)>::value_type;
            if constexpr (std::is_arithmetic_v<T>) {
                // Every element the caller's array still holds is written below; one it no
                // longer holds stays gone (`standing`), never read.
                Storage<T> mine(foreign_count);
                if (const std::size_t n = foreign_standing(); n > 0)
                    std::memcpy(mine.data(), foreign, n * sizeof(T));
                storage = std::move(mine);
            }
        },
        data);
    foreign = nullptr;
    foreign_count = 0;
    foreign_owner.reset();
    host_block.reset();
}

namespace {

// Hands out the marks of host code runs: each note takes a new one.
std::atomic<std::uint64_t> last_mark{0};

std::uint64_t new_mark() noexcept { return last_mark.fetch_add(1, std::memory_order_relaxed) + 1; }

// This thread's mark, a new one from its first use, so no two threads start with the same.
std::uint64_t& thread_mark() noexcept {
    thread_local std::uint64_t mark = new_mark();
    return mark;
}

template <class T>
constexpr std::size_t element_size_of(const Storage<T>&) noexcept {
    return sizeof(T);
}

}  // namespace

void note_host_code_run() noexcept { thread_mark() = new_mark(); }

std::uint64_t host_epoch() noexcept { return thread_mark(); }

void Buffer::normalise_bool_reads() {
    const auto* bytes = static_cast<const std::uint8_t*>(foreign);
    if (!has_byte_above_one(bytes, foreign_count)) return;
    check_size(foreign_count, "a caller array");
    Storage<std::uint8_t> normalised(foreign_count);
    normalise_bools(bytes, normalised.data(), foreign_count);
    data = std::move(normalised);
    reads_normalised = true;
    // A block the evaluation never writes (copy-on-write) is not needed again: its
    // normalised copy is the evaluation's own.
    if (!foreign_in_place) own();
}

std::optional<HostBlock::Extent> HostBlock::now(std::size_t) const { return std::nullopt; }

void HostBlock::refill(Buffer&) const { raise_array_changed(); }

void Buffer::look_again() {
    if (!foreign) {
        // Converted from the host's object: converted again as it now stands. The conversion
        // may run host code of its own (an item's methods), so the mark is taken after it.
        if (host_block) host_block->refill(*this);
        looked_at = host_epoch();
        return;
    }
    // Noted only once the block is found again: a block that is gone is refused at every read.
    const std::uint64_t now_at = host_epoch();
    if (host_block) {
        const std::size_t size = std::visit([](const auto& s) { return element_size_of(s); }, data);
        const std::optional<HostBlock::Extent> now = host_block->now(size);
        if (!now) raise_array_changed();
        foreign = now->first;
        foreign_writeable = now->writeable;
        // Shrunk: the views within what it still holds read on, the others raise.
        standing = now->count < foreign_count ? now->count : kEvery;
    }
    if (reads_normalised)
        normalise_bools(static_cast<const std::uint8_t*>(foreign),
                        std::get<Storage<std::uint8_t>>(data).data(), foreign_standing());
    looked_at = now_at;
}

void Buffer::refresh_from(const Array& now) {
    const Array c = now.contiguous();
    std::visit(
        [&](auto& storage) {
            using T = typename std::decay_t<decltype(storage)>::value_type;
            if (c.dtype() != dtype_of<T>::value) raise_array_changed();
            // Shrunk: the first elements are its own, the views within them read on.
            const std::size_t n = std::min(std::size_t(c.size()), storage.size());
            standing = n < storage.size() ? n : kEvery;
            const T* from = c.data<T>();
            if constexpr (std::is_arithmetic_v<T>) {
                if (n > 0) std::memcpy(storage.data(), from, n * sizeof(T));
            } else if constexpr (std::is_same_v<T, TextView>) {
                // Only the texts that changed are taken, so a column refreshed again and again
                // keeps the bytes of the new ones alone.
                bool points_into_now = false;
                for (std::size_t i = 0; i < n; ++i)
                    if (storage[i].view() != from[i].view()) {
                        storage[i] = from[i];
                        points_into_now |= !from[i].is_inline();
                    }
                if (points_into_now) text_bytes.share(c.text_bytes());
                text_width = c.text_width();
            } else {
                std::copy(from, from + n, storage.begin());
                source = c.buffer()->source;
            }
        },
        data);
}

void Buffer::foreign_write() {
    if (!foreign_in_place) return own();
    check_writeable();
}

void Buffer::check_writeable() const {
    if (foreign && foreign_in_place && !foreign_writeable)
        throw ValueError("assignment destination is read-only");
}

Array::Array(DType dtype, Shape shape) : Array(dtype, std::move(shape), true) {}

Array Array::uninitialized(DType dtype, Shape shape) {
    return Array(dtype, std::move(shape), false);
}

Array::Array(std::shared_ptr<Buffer> buffer, DType dtype, Shape shape, Shape strides,
             std::int64_t offset)
    : buffer_(std::move(buffer)),
      dtype_(dtype),
      shape_(std::move(shape)),
      strides_(std::move(strides)),
      offset_(offset) {}

std::int64_t Array::size() const noexcept { return shape_size(shape_); }

bool Array::is_contiguous() const noexcept {
    // An array without elements is contiguous whatever its strides (NumPy's rule); a copy of
    // one must count as contiguous, or every export would copy it again.
    if (size() == 0) return true;
    std::int64_t step = 1;
    for (std::size_t i = shape_.size(); i-- > 0;) {
        if (shape_[i] != 1 && strides_[i] != step) return false;
        step *= shape_[i];
    }
    return true;
}

std::pair<std::int64_t, std::int64_t> Array::extent() const noexcept {
    std::int64_t first = offset_, last = offset_;
    for (std::size_t d = 0; d < shape_.size(); ++d)
        (strides_[d] > 0 ? last : first) += (shape_[d] - 1) * strides_[d];
    return {first, last};
}

void Array::check_extent() const {
    if (size() > 0 && std::uint64_t(extent().second) >= buffer_->standing) raise_array_changed();
}

std::int64_t Array::storage_index(std::int64_t flat) const noexcept {
    std::int64_t idx = offset_;
    for (std::size_t i = shape_.size(); i-- > 0;) {
        std::int64_t d = shape_[i];
        if (d == 0) return idx;
        idx += (flat % d) * strides_[i];
        flat /= d;
    }
    return idx;
}

Value Array::get_flat(std::int64_t i) const {
    std::int64_t k = storage_index(i);
    switch (dtype_) {
        case DType::Bool: {
            // The block itself, read as NumPy reads it: one element costs no normalising.
            const std::uint8_t* block = buffer_->block_elements<std::uint8_t>();
            check_standing();
            return Value::boolean(block[k] != 0, true);
        }
        case DType::Int64:
            return Value::integer(storage<std::int64_t>()[k], true);
        case DType::Float64:
            return Value::floating(storage<double>()[k], true);
        case DType::Text:
            return Value::text(std::string(storage<TextView>()[k].view()), true);
        default:
            return storage<Value>()[k];
    }
}

Value Array::item(std::int64_t i) const {
    if (shape_.size() <= 1) return get_flat(i);
    Shape shape(shape_.begin() + 1, shape_.end());
    Shape strides(strides_.begin() + 1, strides_.end());
    return Value::array(
        Array(buffer_, dtype_, std::move(shape), std::move(strides), offset_ + i * strides_[0]));
}

// int() and float() of an array convert its one element, as NumPy allows.
static Value single_element(const Array& a) {
    if (a.size() != 1) throw TypeError("only size-1 arrays can be converted to Python scalars");
    return a.get_flat(0);
}

std::int64_t py_len(const Value& v) {
    // A host's list, tuple, text or array of a type of its own answers its own length.
    if (const HostObject* origin = v.held_origin();
        origin && (v.is_sequence() || v.is_text() || v.is_array())) [[unlikely]]
        if (auto n = origin->own_length()) return *n;
    switch (v.kind()) {
        case Kind::Array:
            // A host's column not made yet is measured without making it.
            if (const DeferredArray* d = v.unmade_array()) {
                if (const FixedTexts* t = d->fixed_texts(); t && !t->shape.empty())
                    return t->shape[0];
                if (const HostTexts* t = d->host_texts(); t && !t->shape.empty())
                    return t->shape[0];
                if (const auto n = d->length_now()) return *n;
            }
            if (v.as_array().ndim() == 0) throw TypeError("len() of unsized object");
            return v.as_array().length();
        case Kind::Text:
            return std::int64_t(utf8_length(v.as_text()));
        case Kind::List:
        case Kind::Tuple:
            // A list held as one array is measured without making its items.
            return v.list_size();
        case Kind::Mapping:
            // A caller's dict is measured by its host (a subclass's own __len__).
            if (const HostObject* dict = v.held_origin()) return dict->length();
            return std::int64_t(v.as_mapping().size());
        case Kind::Host:
            return v.as_host().length();
        default:
            throw TypeError("object of type '" + short_type_name(v) + "' has no len()");
    }
}

// Python's float() and int() of a scalar, also NumPy's conversion when storing into a
// float or integer array.
double py_float(const Value& v) {
    if (v.is_array()) {
        const DepthGuard guard(kInFloat);  // its element may be an array again
        return py_float(single_element(v.as_array()));
    }
    switch (v.kind()) {
        case Kind::Bool:
            return v.as_bool();
        case Kind::Int:
            return double(v.as_int());
        case Kind::Float:
            return v.as_float();
        case Kind::Null:
            throw TypeError("float() argument must be a string or a real number, not 'NoneType'");
        case Kind::Text: {
            const std::optional<double> d = functions::read_float_text(v.as_text());
            if (!d) throw ValueError("could not convert string to float: " + py_repr(v));
            return *d;
        }
        default:
            throw TypeError("float() argument must be a string or a real number, not '" +
                            short_type_name(v) + "'");
    }
}

std::int64_t py_int(const Value& v) {
    if (v.is_array()) {
        const DepthGuard guard(kInInt);  // its element may be an array again
        return py_int(single_element(v.as_array()));
    }
    switch (v.kind()) {
        case Kind::Bool:
            return v.as_bool();
        case Kind::Int:
            return v.as_int();
        case Kind::Float:
            return float_to_int(v.as_float());
        case Kind::Text: {
            const std::optional<std::int64_t> i = functions::read_int_text(v.as_text());
            if (!i) throw ValueError("invalid literal for int() with base 10: " + py_repr(v));
            return *i;
        }
        case Kind::Null:
            throw TypeError(
                "int() argument must be a string, a bytes-like object or a real number, not "
                "'NoneType'");
        default:
            throw TypeError(
                "int() argument must be a string, a bytes-like object or a real number, not '" +
                short_type_name(v) + "'");
    }
}

namespace {

// `v` as an element of storage type T (not a text, which set_flat stores itself).
template <class T>
auto convert_element(const Value& v) {
    if constexpr (std::is_same_v<T, std::uint8_t>)
        return std::uint8_t(truth(v) ? 1 : 0);
    else if constexpr (std::is_same_v<T, std::int64_t>)
        return py_int(v);
    // NumPy stores None as NaN in a float array.
    else if constexpr (std::is_same_v<T, double>)
        return v.is_null() ? std::nan("") : py_float(v);
    else
        return v.with_np(v.is_np());
}

}  // namespace

void Array::set_flat(std::int64_t i, const Value& v) const {
    std::int64_t k = storage_index(i);
    visit_dtype(dtype_, [&](auto* tag) {
        using T = std::remove_pointer_t<decltype(tag)>;
        if constexpr (std::is_same_v<T, TextView>) {
            // A text is stored from where it lies; any other value as its text.
            std::string made;
            const std::string_view x =
                v.is_text() ? std::string_view(v.as_text()) : std::string_view(made = py_str(v));
            const std::string_view settled = without_trailing_nuls(x);
            // The width the text was given (np.array(["a\0"]) is "<U2").
            if (x.size() > buffer_->text_width)
                buffer_->text_width = std::max(buffer_->text_width, utf8_length(x));
            buffer_->writer<T>().set(k, settled);
        } else {
            buffer_->writer<T>().set(k, convert_element<T>(v));
        }
    });
}

ValueList Array::to_values() const {
    ValueList out;
    std::int64_t n = size();
    out.reserve(std::size_t(n));
    for (std::int64_t i = 0; i < n; ++i) out.push_back(get_flat(i));
    return out;
}

Array Array::copy() const {
    Array out = uninitialized(dtype_, shape_);
    out.buffer_->text_width = buffer_->text_width;
    std::int64_t n = size();
    visit_dtype(dtype_, [&](auto* tag) {
        using T = std::remove_pointer_t<decltype(tag)>;
        const T* src = storage<T>();
        T* dst = out.buffer_->elements<T>();
        share_texts(out, *this);
        if (is_contiguous()) {
            std::copy(src + offset_, src + offset_ + n, dst);
        } else {
            for (std::int64_t i = 0; i < n; ++i) dst[i] = src[storage_index(i)];
        }
    });
    return out;
}

namespace {

bool is_number_dtype(DType d) {
    return d == DType::Bool || d == DType::Int64 || d == DType::Float64;
}

// A number converted as convert_element converts it, without going through a Value.
template <class To, class From>
To convert_number(From x) {
    if constexpr (std::is_same_v<To, std::uint8_t>)
        return x != 0;  // NaN is true, as bool(nan)
    else if constexpr (std::is_same_v<To, std::int64_t> && std::is_same_v<From, double>)
        return float_to_int(x);
    else
        return To(x);
}

}  // namespace

Array Array::astype(DType dtype) const {
    if (dtype == dtype_) return copy();
    if (is_number_dtype(dtype) && is_number_dtype(dtype_)) {
        // Numbers to numbers: one typed loop over contiguous storage.
        const Array src = contiguous();
        Array out = uninitialized(dtype, shape_);
        const std::int64_t n = size();
        visit_dtype(dtype_, [&](auto* from_tag) {
            using From = std::remove_pointer_t<decltype(from_tag)>;
            visit_dtype(dtype, [&](auto* to_tag) {
                using To = std::remove_pointer_t<decltype(to_tag)>;
                if constexpr (std::is_arithmetic_v<From> && std::is_arithmetic_v<To>) {
                    const From* p = src.data<From>();
                    To* o = out.data<To>();
                    for (std::int64_t i = 0; i < n; ++i) o[i] = convert_number<To>(p[i]);
                }
            });
        });
        return out;
    }
    Array out(dtype, shape_);
    std::int64_t n = size();
    // NumPy's astype(object) holds host values, not array-library scalars.
    for (std::int64_t i = 0; i < n; ++i)
        out.set_flat(i, dtype == DType::Object ? get_flat(i).with_np(false) : get_flat(i));
    if (dtype == DType::Text && dtype_ == DType::Bool) {
        // NumPy sizes bool→str as "<U5" (room for "False").
        out.buffer_->text_width = std::max<std::size_t>(out.buffer_->text_width, 5);
    }
    return out;
}

Array Array::reshaped(Shape shape) const {
    Array base = contiguous();
    return Array(base.buffer_, dtype_, shape, contiguous_strides(shape), base.offset_);
}

namespace {

enum class Inferred { Empty, Bool, Int, Float, Text, Object };

Inferred kind_rank(const Value& v) {
    switch (v.kind()) {
        case Kind::Bool:
            return Inferred::Bool;
        case Kind::Int:
            return Inferred::Int;
        case Kind::Float:
            return Inferred::Float;
        case Kind::Text:
            return Inferred::Text;
        default:
            return Inferred::Object;
    }
}

Inferred dtype_rank(DType d) {
    switch (d) {
        case DType::Bool:
            return Inferred::Bool;
        case DType::Int64:
            return Inferred::Int;
        case DType::Float64:
            return Inferred::Float;
        case DType::Text:
            return Inferred::Text;
        default:
            return Inferred::Object;
    }
}

DType to_dtype(Inferred k) {
    switch (k) {
        case Inferred::Bool:
            return DType::Bool;
        case Inferred::Int:
            return DType::Int64;
        case Inferred::Text:
            return DType::Text;
        case Inferred::Object:
            return DType::Object;
        default:
            return DType::Float64;
    }
}

[[noreturn]] void raise_ragged(std::size_t at) {
    throw ValueError(
        "setting an array element with a sequence. The requested array has an inhomogeneous "
        "shape after 1 dimensions. The detected shape was (" +
        std::to_string(at) + ",) + inhomogeneous part.");
}

}  // namespace

Array Array::from_sequence(const Value& sequence) {
    // A copy: what the evaluation writes into the array never reaches the list's elements.
    if (const Array* elements = sequence.list_elements()) return elements->copy();
    return from_values(sequence.as_list());
}

Array Array::from_values(std::span<const Value> values) {
    // Host lists and tuples are arrays to np.array: each becomes one first (its own nested
    // ones too), so equal lengths add a dimension and ragged ones are refused.
    if (std::any_of(values.begin(), values.end(), [](const Value& v) { return v.is_sequence(); })) {
        // Beside a scalar they are ragged at this level, as NumPy finds before it looks
        // inside them (a list holding itself is then never walked).
        if (!std::all_of(values.begin(), values.end(),
                         [](const Value& v) { return v.is_sequence() || v.is_array(); }))
            raise_ragged(values.size());
        DepthGuard guard;
        ValueList items(values.begin(), values.end());
        for (Value& v : items)
            if (v.is_sequence()) v = Value::array(from_sequence(v));
        return from_values(items);
    }
    // Shape: scalars alone give one dimension; arrays of one shape add a first dimension.
    bool any_array = false, all_array = true;
    for (const Value& v : values) {
        bool a = v.is_array();
        any_array = any_array || a;
        all_array = all_array && a;
    }
    if (!any_array || values.empty()) {
        Inferred k = Inferred::Empty;
        for (const Value& v : values) k = std::max(k, kind_rank(v));
        return from_values(values, to_dtype(k));
    }
    if (!all_array) raise_ragged(values.size());
    const Shape& inner = values[0].as_array().shape();
    Inferred k = Inferred::Empty;
    for (const Value& v : values) {
        const Array& a = v.as_array();
        if (a.shape() != inner) raise_ragged(values.size());
        if (a.size() > 0 || a.dtype() == DType::Object) k = std::max(k, dtype_rank(a.dtype()));
    }
    DType dt = to_dtype(k);
    Shape shape{std::int64_t(values.size())};
    shape.insert(shape.end(), inner.begin(), inner.end());
    Array out(dt, shape);
    std::int64_t per = shape_size(inner), pos = 0;
    std::size_t width = 1;
    for (const Value& v : values) {
        const Array& a = v.as_array();
        if (a.dtype() == DType::Text) width = std::max(width, a.text_width());
        // Into objects, the elements of a typed row become host values, as NumPy's do.
        const bool host = dt == DType::Object && a.dtype() != DType::Object;
        for (std::int64_t i = 0; i < per; ++i)
            out.set_flat(pos++, host ? a.get_flat(i).with_np(false) : a.get_flat(i));
    }
    out.buffer_->text_width = std::max(out.buffer_->text_width, width);
    return out;
}

Array Array::from_values(std::span<const Value> values, DType dtype) {
    Array out(dtype, Shape{std::int64_t(values.size())});
    if (dtype == DType::Object) {
        Value* dst = out.buffer_->elements<Value>();
        for (std::size_t i = 0; i < values.size(); ++i) dst[i] = values[i];
        return out;
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
        // NumPy stores texts of array-library booleans as "True"/"False"; numbers as their str.
        out.set_flat(std::int64_t(i), values[i]);
    }
    return out;
}

Shape broadcast_shapes(const Shape& a, const Shape& b) {
    if (a == b) return a;
    std::size_t n = std::max(a.size(), b.size());
    Shape out(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::int64_t x = i < n - a.size() ? 1 : a[i - (n - a.size())];
        std::int64_t y = i < n - b.size() ? 1 : b[i - (n - b.size())];
        if (x != y && x != 1 && y != 1)
            throw ValueError("operands could not be broadcast together with shapes " +
                             error_shape_str(a) + " " + error_shape_str(b) + " ");
        out[i] = x == 1 ? y : x;
    }
    return out;
}

Array text_array_of(std::span<const std::string> texts) {
    Array out = Array::uninitialized(DType::Text, Shape{std::int64_t(texts.size())});
    TextView* o = out.data<TextView>();
    TextBytes& bytes = out.text_bytes();
    std::size_t long_bytes = 0;
    for (const std::string& t : texts)
        if (t.size() > TextView::kInline) long_bytes += t.size();
    bytes.reserve(long_bytes);
    for (std::size_t i = 0; i < texts.size(); ++i) o[i] = bytes.store(texts[i]);
    out.buffer()->text_width = settle_texts(o, texts.size());
    return out;
}

}  // namespace expression
