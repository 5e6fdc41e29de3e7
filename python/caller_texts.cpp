// NumPy's `<U` columns both ways: a caller's column held as it lies (DeferredTexts, compared
// in place and converted to the engine's texts only when needed), the engine's text array of
// one, and text results exported as new `<U` arrays. Texts cross as UTF-8; NumPy's fixed-width
// texts hold UCS4 units.
#include "caller_values.hpp"
// After pybind11, which brings in Python.h:
#include <unicode/utf8.h>

#include <algorithm>
#include <string>

#include "host/utf8_points.hpp"
#include "value/fixed_texts.hpp"

namespace expression::python {

// Raises the error Python raises encoding `n` UCS4 units of which one has no UTF-8 form (a
// surrogate, or a unit beyond U+10FFFF).
[[noreturn]] void refuse_ucs4(const std::uint32_t* units, std::size_t n) {
    auto text = py::reinterpret_steal<py::object>(
        PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, units, Py_ssize_t(n)));
    if (text) PyUnicode_AsUTF8(text.ptr());
    if (PyErr_Occurred()) throw py::error_already_set();
    throw ValueError("text holds a code point that is no Unicode character");
}

// The code points of a UTF-8 text into `out` (room for `utf8_length(s)` units), giving their
// count; ill-formed UTF-8 raises the error Python raises decoding it.
std::size_t to_ucs4(std::string_view s, std::uint32_t* out) {
    if (utf8::is_ascii(s)) {
        for (std::size_t k = 0; k < s.size(); ++k) out[k] = static_cast<unsigned char>(s[k]);
        return s.size();
    }
    std::uint32_t* const first = out;
    const char* p = s.data();
    std::int32_t i = 0, n = std::int32_t(s.size());
    while (i < n) {
        UChar32 c;
        U8_NEXT(p, i, n, c);
        if (c < 0) {
            auto text = py::reinterpret_steal<py::object>(
                PyUnicode_DecodeUTF8(s.data(), Py_ssize_t(s.size()), nullptr));
            if (PyErr_Occurred()) throw py::error_already_set();
            throw ValueError("text is not valid UTF-8");
        }
        *out++ = std::uint32_t(c);
    }
    return std::size_t(out - first);
}

namespace {

// A caller's `<U` array held to the size limit: a copy holds every text at the full width.
void check_text_size(const py::array& a) {
    check_size(size_mul(std::uint64_t(a.size()), std::uint64_t(a.itemsize() / 4)),
               "a caller text array");
}

// NumPy's C-contiguous, native-order form of a `<U` array (the array itself when it is one).
py::array native_texts(const Numpy& np, const py::array& a) {
    py::object dt = a.dtype().attr("newbyteorder")("=");
    return py::reinterpret_borrow<py::array>(
        np.module.attr("ascontiguousarray")(a, py::arg("dtype") = dt));
}

// The rows of a `<U` column in place (aligned, native byte order, C-contiguous when of more
// than one dimension) as the engine's text array.
Array texts_of(const FixedTexts& t) { return rows_as_texts(t, refuse_ucs4); }

// A `<U` column as it lies: the rows FixedTexts describes.
FixedTexts fixed_texts_of(const py::array& a) {
    FixedTexts t;
    t.first = static_cast<const char*>(a.data());
    t.width = std::size_t(a.itemsize() / 4);
    t.shape.assign(a.shape(), a.shape() + a.ndim());
    t.strides.assign(a.strides(), a.strides() + a.ndim());
    return t;
}

}  // namespace

// NumPy's fixed-width UCS4 texts of any layout; trailing NULs are padding, as NumPy reads them.
Array text_array(const Numpy& np, const py::array& a, const Shape& shape) {
    check_text_size(a);
    const auto native = native_texts(np, a);
    FixedTexts t = fixed_texts_of(native);
    t.shape = shape;  // a 0-d array's contiguous form has one dimension
    return texts_of(t);
}

namespace {

// A caller's `<U` column held as it is (aligned, in native byte order, of one dimension or
// C-contiguous: else NumPy's copy in that form), made into the engine's text array only when
// something needs its texts as UTF-8. Comparisons read its code points where they lie
// (FixedTexts), so a column only compared is never converted; it is made from the caller's
// elements as they are then.
class DeferredTexts final : public DeferredColumn {
public:
    explicit DeferredTexts(py::array native)
        : DeferredColumn(std::move(native)), texts_(fixed_texts_of(native_)) {}
    const FixedTexts* fixed_texts() const noexcept override { return &texts_; }
    // A code point without a UTF-8 form raises, as the read of any other column does: its
    // conversion raises Python's own error for it.
    void check() const override {
        if (unicode_.load(std::memory_order_acquire)) return;
        const std::int64_t count = shape_size(texts_.shape);
        const bool rows_adjoin = texts_.flat_stride() == std::int64_t(texts_.width * 4);
        bool unicode = true;
        if (rows_adjoin)
            unicode = utf8::are_scalar_values(texts_.units(0), std::size_t(count) * texts_.width);
        for (std::int64_t i = 0; !rows_adjoin && unicode && i < count; ++i)
            unicode = utf8::are_scalar_values(texts_.units(i), texts_.width);
        if (!unicode) array();
        unicode_.store(true, std::memory_order_release);
    }

private:
    // Its rows where they lie: the column is held aligned and in native byte order.
    Array make() const override { return texts_of(texts_); }

    FixedTexts texts_;
    mutable std::atomic<bool> unicode_{false};  // checked to hold Unicode characters alone
};

}  // namespace

// The deferred form of a caller's `<U` array (see DeferredTexts), or nothing for a 0-d or an
// empty one. Its size is held to the limit now, as its conversion would be.
std::optional<Value> deferred_texts(const Numpy& np, const py::array& a) {
    if (a.ndim() == 0 || a.size() == 0 || a.itemsize() < 4) return std::nullopt;
    check_text_size(a);
    const auto& d = *py::detail::array_descriptor_proxy(py::detail::array_proxy(a.ptr())->descr);
    const int layout = py::detail::npy_api::NPY_ARRAY_ALIGNED_ |
                       (a.ndim() == 1 ? 0 : py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_);
    py::array held = a;
    if (!native_order(d) || !py::detail::check_flags(a.ptr(), layout)) held = native_texts(np, a);
    return Value::deferred_array(std::make_shared<const DeferredTexts>(std::move(held)));
}

namespace {

// Units of a NumPy array in a block of the engine's array allocator.
struct AllocatorBlock {
    void* units;
    std::size_t bytes;
    ~AllocatorBlock() { free_array_bytes(units, bytes); }
};

// A new NumPy `<U{width}` array of `shape` (n elements) whose rows `fill(units)` writes. The
// units go into a block of the engine's array allocator, which the NumPy array then owns
// through a capsule: a fresh block of this size would be faulted in page by page on every
// call, a recycled one is not.
template <class Fill>
py::array units_numpy(const Numpy& np, std::size_t width, const std::vector<py::ssize_t>& shape,
                      std::int64_t n, Fill&& fill) {
    check_size(size_mul(std::uint64_t(n), width), "a text array exported to NumPy");
    const std::string dtype = "<U" + std::to_string(width);
    if (n == 0)
        return py::reinterpret_borrow<py::array>(
            np.empty(shape_tuple(shape), py::arg("dtype") = dtype));
    const std::size_t bytes = std::size_t(n) * width * sizeof(std::uint32_t);
    auto block = std::make_unique<AllocatorBlock>(allocate_array_bytes(bytes), bytes);
    fill(static_cast<std::uint32_t*>(block->units));
    py::capsule owner(block.get(), [](void* p) { delete static_cast<AllocatorBlock*>(p); });
    void* units = block.release()->units;
    return py::array(py::dtype(dtype), shape, units, owner);
}

}  // namespace

py::array text_numpy(const Numpy& np, const Array& a, const std::vector<py::ssize_t>& shape) {
    const Array c = a.contiguous();
    const std::int64_t n = c.size();
    const TextView* texts = c.data<TextView>();
    const std::size_t width = std::max(a.text_width(), longest_text(texts, std::size_t(n)));
    return units_numpy(np, width, shape, n, [&](std::uint32_t* units) {
        for (std::int64_t i = 0; i < n; ++i) {
            std::uint32_t* row = units + std::size_t(i) * width;
            const std::size_t used = to_ucs4(texts[i], row);
            std::fill(row + used, row + width, 0u);  // NumPy's padding
        }
    });
}

// A column of fixed-width texts not made into the engine's array (a caller's `<U` column, or
// one the engine built from such columns) as a new NumPy `<U` array of its rows as they stand.
py::array fixed_numpy(const Numpy& np, const DeferredArray& d) {
    d.check();
    const FixedTexts& t = *d.fixed_texts();
    const std::int64_t n = shape_size(t.shape);
    const std::size_t width = std::max<std::size_t>(t.width, 1);
    return units_numpy(np, width, std::vector<py::ssize_t>(t.shape.begin(), t.shape.end()), n,
                       [&](std::uint32_t* units) { copy_fixed_rows(t, 0, n, units, width); });
}

}  // namespace expression::python
