// Python objects <-> engine values (see values.hpp). NumPy is optional: an object can only be
// a NumPy one when NumPy is loaded, so its types are looked up once it is; results become
// NumPy arrays and scalars when NumPy is importable.
#include <pybind11/numpy.h>

#include <boost/container/small_vector.hpp>

#include "held_objects.hpp"
#include "values.hpp"
// After pybind11, which brings in Python.h:
#include <datetime.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "expression/errors.hpp"
#include "expression/settings.hpp"
#include "functions/miscellaneous.hpp"
#include "host/utf8_points.hpp"
#include "trees.hpp"
#include "validator.hpp"
#include "value/bool_bytes.hpp"
#include "value/checked.hpp"
#include "value/depth_guard.hpp"
#include "value/fixed_texts.hpp"
#include "value/hashing.hpp"
#include "value/text_form.hpp"

namespace expression::python {
namespace {

// ---- NumPy, when the process has it -------------------------------------------------------

struct Numpy {
    py::module_ module;
    PyTypeObject *ndarray, *generic, *bool_, *integer, *timedelta64, *floating, *str_;
    py::object bool_type, int64_type, float64_type, str_type, empty;
};

PyTypeObject* type_attr(const py::module_& m, const char* name) {
    return reinterpret_cast<PyTypeObject*>(m.attr(name).ptr());
}

// NumPy's types once NumPy is loaded in this process, else nullptr. A blocked import
// (`sys.modules["numpy"] = None`) or a NumPy still being imported counts as not loaded. Kept
// for the life of the interpreter (never released, so nothing runs at exit).
const Numpy* numpy_loaded() {
    static Numpy* np = nullptr;
    if (np) return np;
    PyObject* mod = PyDict_GetItemString(PyImport_GetModuleDict(), "numpy");  // borrowed
    if (!mod || !PyModule_Check(mod)) return nullptr;
    auto m = py::reinterpret_borrow<py::module_>(mod);
    for (const char* name : {"ndarray", "generic", "bool_", "integer", "timedelta64", "floating",
                             "str_", "int64", "float64", "empty"})
        if (!py::hasattr(m, name)) return nullptr;
    np = new Numpy{m,
                   type_attr(m, "ndarray"),
                   type_attr(m, "generic"),
                   type_attr(m, "bool_"),
                   type_attr(m, "integer"),
                   type_attr(m, "timedelta64"),
                   type_attr(m, "floating"),
                   type_attr(m, "str_"),
                   m.attr("bool_"),
                   m.attr("int64"),
                   m.attr("float64"),
                   m.attr("str_"),
                   m.attr("empty")};
    return np;
}

// NumPy for building results: imported when importable (tried once; without it results are
// plain Python values).
const Numpy* numpy_importable() {
    static bool tried = false;
    if (!numpy_loaded() && !tried) {
        tried = true;
        PyObject* mod = PyImport_ImportModule("numpy");
        if (mod)
            Py_DECREF(mod);
        else
            PyErr_Clear();
    }
    return numpy_loaded();
}

bool is_type(PyObject* o, PyTypeObject* t) { return PyObject_TypeCheck(o, t); }

// ---- UTF-8 ---------------------------------------------------------------------------------
// Texts cross as UTF-8 both ways; NumPy's fixed-width texts hold UCS4 units. Both directions
// reject what is no Unicode text with Python's own error for it.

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

// ---- scalars -------------------------------------------------------------------------------

std::int64_t int64_of(PyObject* o) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow) raise_int_overflow();
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

double double_of(PyObject* o) {
    double d = PyFloat_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
}

// The UTF-8 of a Python str (cached in the object by Python); a str holding a lone surrogate
// raises Python's UnicodeEncodeError.
std::string_view text_view(PyObject* o) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(o, &n);
    if (!s) throw py::error_already_set();
    return {s, std::size_t(n)};
}

// A NumPy scalar of a kind the engine has (bool, integers of any width, floats of any width,
// text) as an array-library scalar; nothing for the others (complex, bytes, void, datetime64,
// timedelta64), which have no plain form.
std::optional<Value> numpy_scalar(const Numpy& np, PyObject* o) {
    if (is_type(o, np.bool_)) return Value::boolean(PyObject_IsTrue(o) == 1, true);
    // timedelta64 derives from NumPy's integers but is a duration, refused like datetime64.
    if (is_type(o, np.integer) && !is_type(o, np.timedelta64)) {
        auto i = py::reinterpret_steal<py::object>(PyNumber_Index(o));
        if (!i) throw py::error_already_set();
        return Value::integer(int64_of(i.ptr()), true);
    }
    if (is_type(o, np.floating)) return Value::floating(double_of(o), true);
    if (is_type(o, np.str_)) return Value::text(std::string(text_view(o)), true);
    return std::nullopt;
}

// Whether a caller may pass `o` as a single value: null, bool, int, float, text (subclasses
// included, so NumPy's float64 and str_), or a NumPy scalar of those kinds.
bool is_external_scalar(PyObject* o) {
    if (o == Py_None || PyLong_Check(o) || PyFloat_Check(o) || PyUnicode_Check(o)) return true;
    const Numpy* np = numpy_loaded();
    return np && (is_type(o, np->bool_) || is_type(o, np->floating) ||
                  (is_type(o, np->integer) && !is_type(o, np->timedelta64)));
}

// An int Python keeps one object for (from -5 to 256), which every conversion hands out.
bool small_int(std::int64_t i) { return i >= -5 && i <= 256; }

// The value of an object `is_external_scalar` admits (also used for faithful conversion,
// where nothing means "not a scalar").
std::optional<Value> scalar_value(PyObject* o) {
    PyTypeObject* t = Py_TYPE(o);
    if (o == Py_None) return Value();
    if (t == &PyBool_Type) return Value::boolean(o == Py_True);
    if (t == &PyFloat_Type) return Value::floating(PyFloat_AS_DOUBLE(o));
    if (t == &PyLong_Type) return Value::integer(int64_of(o));
    if (t == &PyUnicode_Type) return Value::text(std::string(text_view(o)));
    if (const Numpy* np = numpy_loaded(); np && is_type(o, np->generic))
        return numpy_scalar(*np, o);
    // A subclass (an IntEnum member, a str of the caller's own class) keeps its object: handed
    // back untouched, even by `solve`, it is the caller's (an exact type comes back as an
    // equal object of its type anyway).
    if (PyLong_Check(o)) return carried(Value::integer(int64_of(o)), o);
    if (PyFloat_Check(o)) return carried(Value::floating(double_of(o)), o);
    if (PyUnicode_Check(o)) return carried(Value::text(std::string(text_view(o))), o);
    return std::nullopt;
}

[[noreturn]] void raise_no_value(PyObject* o) {
    throw TypeError("the engine has no value for an object of type " +
                    std::string(py::str(py::type::of(py::handle(o)))));
}

// The value of a scalar the boundary has admitted.
Value admitted_value(PyObject* o) {
    if (auto v = scalar_value(o)) return std::move(*v);
    raise_no_value(o);
}

// ---- arrays in -------------------------------------------------------------------------------

// A new array (through the engine's array storage, under the size limit) whose every element
// the caller then writes: the one place the boundary's incoming buffers are made.
Array written_array(DType dtype, Shape shape) { return Array(dtype, std::move(shape)); }

// Caller arrays and sequences are held to the size limit before anything of them is
// converted or copied (a broadcast view of 8 bytes can stand for gigabytes).
void check_caller_size(std::uint64_t count) { check_size(count, "a caller array"); }

// NumPy's C-contiguous form of `a` (the array itself when it already is one), with elements
// of `dtype` (null: its own). NumPy's own error, such as the MemoryError naming the size it
// could not allocate, leaves as it is (pybind11's `ensure` would clear it).
py::array c_contiguous(const py::array& a, PyObject* dtype) {
    PyObject* r = py::detail::npy_api::get().PyArray_FromAny_(
        a.ptr(), dtype, 0, 0,
        py::detail::npy_api::NPY_ARRAY_ENSUREARRAY_ | int(py::array::c_style) |
            int(py::array::forcecast),
        nullptr);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::array>(r);
}

// A C-contiguous, native-order copy (or the array itself when it already is one) of `a`
// with elements of type T.
template <class T>
py::array_t<T> as_native(const py::array& a) {
    return py::reinterpret_steal<py::array_t<T>>(
        c_contiguous(a, py::dtype::of<T>().release().ptr()).release());
}

// A new engine array of `shape` holding the elements of a NumPy array read as Src (NumPy
// converts other widths and layouts first), each stored as T.
template <class T, class Src = T>
Array copied_array(const py::array& a, const Shape& shape) {
    auto native = as_native<Src>(a);
    Array out = written_array(dtype_of<T>::value, shape);
    static_assert(sizeof(T) == sizeof(Src));
    const std::size_t n = std::size_t(native.size());
    if constexpr (std::is_same_v<T, std::uint8_t>)
        // Any nonzero byte is True; the copy holds only 0 and 1.
        normalise_bools(reinterpret_cast<const std::uint8_t*>(native.data()), out.data<T>(), n);
    else if (n > 0)
        std::memcpy(out.data<T>(), native.data(), n * sizeof(T));
    return out;
}

Array unsigned_array(const py::array& a, const Shape& shape) {
    if (a.itemsize() < 8) return copied_array<std::int64_t>(a, shape);
    auto native = as_native<std::uint64_t>(a);
    const std::uint64_t* p = native.data();
    Array out = written_array(DType::Int64, shape);
    std::int64_t* dst = out.data<std::int64_t>();
    for (py::ssize_t i = 0, n = native.size(); i < n; ++i) {
        if (p[i] > std::uint64_t(INT64_MAX)) raise_int_overflow();
        dst[i] = std::int64_t(p[i]);
    }
    return out;
}

// Whether a NumPy array's elements are in this machine's byte order.
bool native_order(const py::detail::PyArrayDescr_Proxy& d) noexcept {
    constexpr char kNative = std::endian::native == std::endian::little ? '<' : '>';
    return d.byteorder == '=' || d.byteorder == '|' || d.byteorder == kNative;
}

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

// NumPy's fixed-width UCS4 texts of any layout; trailing NULs are padding, as NumPy reads them.
Array text_array(const Numpy& np, const py::array& a, const Shape& shape) {
    check_text_size(a);
    const auto native = native_texts(np, a);
    FixedTexts t = fixed_texts_of(native);
    t.shape = shape;  // a 0-d array's contiguous form has one dimension
    return texts_of(t);
}

enum class Elements { Caller, Faithful };

Value faithful_value(PyObject* o);

// The elements of a NumPy object array, each as an item of the array (see ContainerItems),
// whose buffer then holds the array: for `solve` the items the boundary admits, for the
// faithful forms any item. The storage is filled in place, each element made once.
Array object_array(const py::array& a, const Shape& shape, Elements elements) {
    auto native = c_contiguous(a, nullptr);
    auto* objects = static_cast<PyObject* const*>(native.data());
    const std::size_t n = std::size_t(native.size());
    Storage<Value> values;
    std::shared_ptr<const HostContainer> source;
    if (n > 0) {
        ContainerItems items(native);
        items.convert(objects, n, values,
                      elements == Elements::Faithful ? faithful_value : admitted_value);
        source = items.container();
    }
    Array out = Array::from_vector(std::move(values)).reshaped(shape);
    out.buffer()->source = std::move(source);
    return out;
}

// Each element of a result leaving as a list becomes a Python object and a list slot, about
// four times an element's 8 bytes: the size limit counts them so.
constexpr std::uint64_t kObjectsPerElement = 4;

// A caller's NumPy column made into the engine's array only at the first need of its
// elements (see DeferredArray), under the GIL, which also orders two threads that both ask.
// It holds the column's NumPy array (and lets it go under the GIL; past the interpreter's end
// nothing is let go, as it could not be).
class DeferredColumn : public DeferredArray {
public:
    explicit DeferredColumn(py::array native) : native_(std::move(native)) {}
    ~DeferredColumn() override {
        if (!host_alive()) {
            native_.release();
            return;
        }
        py::gil_scoped_acquire gil;
        native_ = py::array();
    }
    DeferredColumn(const DeferredColumn&) = delete;
    DeferredColumn& operator=(const DeferredColumn&) = delete;

    const Array& array() const final {
        if (made_.load(std::memory_order_acquire)) return *array_;
        py::gil_scoped_acquire gil;
        if (!made_.load(std::memory_order_relaxed)) {
            array_.emplace(make());
            made_.store(true, std::memory_order_release);
        }
        return *array_;
    }
    bool made() const noexcept final { return made_.load(std::memory_order_acquire); }

protected:
    static bool host_alive() { return Py_IsInitialized() && !_Py_IsFinalizing(); }
    /// The engine's array of the column, with the GIL held.
    virtual Array make() const = 0;

    py::array native_;

private:
    mutable std::atomic<bool> made_{false};
    mutable std::optional<Array> array_;
};

// A caller's object array whose elements are all exact str (with a UTF-8 form), exact float,
// None or a boolean, made into the engine's object array only when the engine needs its
// elements: handed back to the host (to a Python function of the table, as the result) it
// never does, and comparisons with texts read its str where they are (HostTexts). The items
// are taken as they stand at the read, each held, so the array made later is the one the read
// would have made, whatever the caller does to theirs meanwhile; none of them can fail to
// convert, so no error is put off either.
class DeferredObjects final : public DeferredColumn {
public:
    DeferredObjects(py::array native, Storage<PyObject*> items, Shape shape)
        : DeferredColumn(std::move(native)), items_(std::move(items)), shape_(std::move(shape)) {}
    ~DeferredObjects() override {
        if (!host_alive()) return;
        py::gil_scoped_acquire gil;
        for (PyObject* o : items_) Py_DECREF(o);
    }
    const HostTexts* host_texts() const noexcept override { return &texts_; }

private:
    Array make() const override {
        ContainerItems items(native_);
        Storage<Value> values;
        items.convert(items_.data(), items_.size(), values, faithful_value);
        Array out = Array::from_vector(std::move(values)).reshaped(shape_);
        out.buffer()->source = items.container();
        return out;
    }

    // The UTF-8 of each exact str (an ASCII one is its own; any other's was made and kept in
    // the object when the column was read), a null view for None, a float or a boolean.
    static void read_texts(const void* const* items, std::size_t n,
                           std::string_view* out) noexcept {
        for (std::size_t k = 0; k < n; ++k) {
            PyObject* o = static_cast<PyObject*>(const_cast<void*>(items[k]));
            if (!PyUnicode_CheckExact(o)) {
                out[k] = std::string_view();
            } else if (PyUnicode_IS_COMPACT_ASCII(o)) {
                out[k] = {static_cast<const char*>(PyUnicode_DATA(o)),
                          std::size_t(PyUnicode_GET_LENGTH(o))};
            } else {
                Py_ssize_t len = 0;
                const char* p = PyUnicode_AsUTF8AndSize(o, &len);  // kept: never fails here
                out[k] = {p, std::size_t(len)};
            }
        }
    }

    // An item that is no str (None, an exact float or a boolean, which read without fail),
    // as the array made of the column holds it.
    static Value item_value(const void* item) noexcept {
        return *scalar_value(static_cast<PyObject*>(const_cast<void*>(item)));
    }

    // A new object array of the runs' items, a reference each as NumPy's copy holds them,
    // read as a caller's column is (deferred, and the array itself when handed back); nothing
    // when handing it back would pass the size limit, which the general path then raises.
    static std::optional<Value> gather_items(std::span<const HostRun> runs, std::size_t total) {
        if (size_mul(total, kObjectsPerElement) > settings::max_elements()) return std::nullopt;
        py::array out(py::dtype("O"), std::vector<py::ssize_t>{py::ssize_t(total)});
        auto** slots = static_cast<PyObject**>(out.mutable_data());  // NULL until written
        Storage<PyObject*> items(total);
        PyObject** held = items.data();
        // Every item qualifies already: each is held in the same visit that stores it.
        for (const HostRun& r : runs) {
            const void* const* from = r.column->items + r.first;
            for (std::size_t k = 0; k < r.count; ++k) {
                auto* o = static_cast<PyObject*>(const_cast<void*>(from[k]));
                Py_INCREF(o);
                Py_INCREF(o);
                *slots++ = o;
                *held++ = o;
            }
        }
        std::shared_ptr<const DeferredObjects> column;
        try {
            column = std::make_shared<const DeferredObjects>(out, std::move(items),
                                                             Shape{std::int64_t(total)});
        } catch (...) {
            for (PyObject* o : items) Py_DECREF(o);  // not handed over
            throw;
        }
        return carried(Value::deferred_array(std::move(column)), out);
    }

    Storage<PyObject*> items_;  // a reference each, in array storage (its blocks are reused)
    Shape shape_;
    HostTexts texts_{reinterpret_cast<const void* const*>(items_.data()),
                     items_.size(),
                     shape_,
                     &read_texts,
                     &item_value,
                     &gather_items};
};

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

// The deferred form of a caller's C-ordered object array (see DeferredObjects), or nothing
// when an element could fail to convert or there are none.
std::optional<Value> deferred_objects(py::array native, const Shape& shape) {
    auto* objects = static_cast<PyObject* const*>(native.data());
    const std::size_t n = std::size_t(native.size());
    if (n == 0) return std::nullopt;
    // Checked and held in one pass: each item is an object of its own, whose every visit
    // costs a cache miss. An item that does not qualify lets the ones held so far go.
    Storage<PyObject*> items(n);
    for (std::size_t i = 0; i < n; ++i) {
        PyObject* o = objects[i] ? objects[i] : Py_None;
        const bool qualifies = o == Py_None || PyFloat_CheckExact(o) || PyBool_Check(o) ||
                               (PyUnicode_CheckExact(o) && (PyUnicode_IS_COMPACT_ASCII(o) ||
                                                            PyUnicode_AsUTF8AndSize(o, nullptr)));
        if (!qualifies) {
            PyErr_Clear();  // a lone surrogate: raised by the conversion itself
            for (std::size_t k = 0; k < i; ++k) Py_DECREF(items[k]);
            return std::nullopt;
        }
        items[i] = Py_NewRef(o);
    }
    return Value::deferred_array(
        std::make_shared<const DeferredObjects>(std::move(native), std::move(items), shape));
}

// A new engine array from a NumPy array of any layout and byte order; integer and float
// widths become int64 and float64. Object elements are converted as `elements` says.
Array numpy_array(const Numpy& np, const py::array& a, Elements elements) {
    check_caller_size(std::uint64_t(a.size()));
    Shape shape(a.shape(), a.shape() + a.ndim());
    switch (a.dtype().kind()) {
        case 'b':
            return copied_array<std::uint8_t, bool>(a, shape);
        case 'i':
            return copied_array<std::int64_t>(a, shape);
        case 'u':
            return unsigned_array(a, shape);
        case 'f':
            return copied_array<double>(a, shape);
        case 'U':
            return text_array(np, a, shape);
        case 'O':
            return object_array(a, shape, elements);
        default:
            throw TypeError("unsupported array element type " + std::string(py::str(a.dtype())));
    }
}

// A view of a NumPy array without a copy when the engine holds its elements natively: T's
// width in native byte order, C-contiguous and aligned, not empty (the caller has matched
// the kind). The view keeps the NumPy array alive. With `in_place` (a value held by
// reference, outside `solve`) writes go into the caller's buffer, as NumPy's own would;
// otherwise a write during the evaluation goes to a copy, never into the caller's buffer
// (copy-on-write in Buffer). The layout is read from the array's own fields: this runs on
// every argument of every solve, with the GIL held.
template <class T>
std::optional<Array> shared_view(const py::array& a, const py::detail::PyArrayDescr_Proxy& d,
                                 bool in_place) {
    constexpr int kLayout =
        py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_ | py::detail::npy_api::NPY_ARRAY_ALIGNED_;
    if (d.elsize != int(sizeof(T)) || !native_order(d)) return std::nullopt;
    // A 0-d array is held by reference too (`solve` refuses it before it gets here).
    if ((a.ndim() == 0 && !in_place) || a.size() == 0 || !py::detail::check_flags(a.ptr(), kLayout))
        return std::nullopt;
    Shape shape(a.shape(), a.shape() + a.ndim());
    auto* first = reinterpret_cast<T*>(const_cast<void*>(a.data()));
    return Array::foreign<T>(first, std::move(shape), python_owner(a), a.writeable(), in_place);
}

// A NumPy array as an evaluation's variable: a view of the caller's buffer where the
// element type allows one (float64, int64, bool), else the one conversion `numpy_array` makes.
std::optional<Array> shared_numpy_array(const py::array& a, bool in_place = false) {
    const auto& d = *py::detail::array_descriptor_proxy(py::detail::array_proxy(a.ptr())->descr);
    switch (d.kind) {
        case 'b':
            return shared_view<std::uint8_t>(a, d, in_place);
        case 'i':
            return shared_view<std::int64_t>(a, d, in_place);
        case 'f':
            return shared_view<double>(a, d, in_place);
        default:
            return std::nullopt;
    }
}

bool refused_kind(char kind) { return std::strchr("biufUO", kind) == nullptr; }

validator::Refusal numpy_refusal(const py::array& a) {
    using validator::Refusal;
    if (a.ndim() == 0) throw TypeError("iteration over a 0-d array");
    if (refused_kind(a.dtype().kind())) return Refusal::Vectorial;
    if (a.ndim() > 1) return a.shape(0) == 0 ? Refusal::None : Refusal::Vectorial;
    if (a.dtype().kind() != 'O') return Refusal::None;
    check_caller_size(std::uint64_t(a.size()));
    auto native = c_contiguous(a, nullptr);
    auto* objects = static_cast<PyObject* const*>(native.data());
    for (py::ssize_t i = 0; i < native.size(); ++i)
        if (!is_external_scalar(objects[i] ? objects[i] : Py_None)) return Refusal::Vectorial;
    return Refusal::None;
}

// ---- lists in --------------------------------------------------------------------------------

// Fills `out` with the elements of a list all of Python type `type`, each read by
// `read(item, slot)` (false: the element needs the general path). Checking and converting
// share the one pass: each element is a separate object, so every pass over them costs a
// cache miss per element.
template <class T, class Read>
bool fill_one_kind(PyObject** items, Py_ssize_t n, PyTypeObject* type, Array& out, Read read) {
    out = written_array(dtype_of<T>::value, Shape{std::int64_t(n)});
    T* slots = out.data<T>();
    for (Py_ssize_t i = 0; i < n; ++i)
        if (Py_TYPE(items[i]) != type || !read(items[i], slots[i])) return false;
    return true;
}

// A list of one exact kind (float, int within 64 bits, bool or str) in one pass; nothing for
// any other list.
std::optional<Array> one_kind_array(PyObject** items, Py_ssize_t n) {
    Array out;
    PyTypeObject* type = Py_TYPE(items[0]);
    bool done = false;
    if (type == &PyFloat_Type) {
        done = fill_one_kind<double>(items, n, type, out, [](PyObject* o, double& d) {
            d = PyFloat_AS_DOUBLE(o);
            return true;
        });
    } else if (type == &PyLong_Type) {
        done = fill_one_kind<std::int64_t>(items, n, type, out, [](PyObject* o, std::int64_t& v) {
            int overflow = 0;
            v = PyLong_AsLongLongAndOverflow(o, &overflow);
            return !overflow;  // raised by the general path, after every check
        });
    } else if (type == &PyBool_Type) {
        done = fill_one_kind<std::uint8_t>(items, n, type, out, [](PyObject* o, std::uint8_t& b) {
            b = o == Py_True;
            return true;
        });
    } else if (type == &PyUnicode_Type) {
        std::size_t width = 1;
        TextBytes* bytes = nullptr;
        done = fill_one_kind<TextView>(items, n, type, out, [&](PyObject* o, TextView& t) {
            if (!bytes) bytes = &out.text_bytes();
            std::string_view s;
            if (PyUnicode_IS_COMPACT_ASCII(o)) {
                // ASCII: its characters are its UTF-8.
                s = {static_cast<const char*>(PyUnicode_DATA(o)),
                     std::size_t(PyUnicode_GET_LENGTH(o))};
            } else {
                Py_ssize_t len = 0;
                const char* p = PyUnicode_AsUTF8AndSize(o, &len);
                if (!p) {
                    PyErr_Clear();  // a lone surrogate: raised by the general path
                    return false;
                }
                s = {p, std::size_t(len)};
            }
            width = std::max(width, std::size_t(PyUnicode_GET_LENGTH(o)));  // as np.array's
            t = bytes->store(without_trailing_nuls(s));
            return true;
        });
        if (done) out.buffer()->text_width = width;
    }
    if (!done) return std::nullopt;
    return out;
}

// np.array of a caller's flat list or tuple, or nothing when an element is no scalar the
// boundary admits. Lists of one kind take the one-pass path; mixed numbers become the widest
// kind seen, as NumPy promotes, and anything else goes through the engine's element-type
// inference. Integers beyond 64 bits raise OverflowError.
std::optional<Array> list_array(PyObject* seq) {
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
    check_caller_size(std::uint64_t(n));
    PyObject** items = PySequence_Fast_ITEMS(seq);
    if (n == 0) return Array(DType::Float64, Shape{0});
    if (auto a = one_kind_array(items, n)) return a;
    enum : unsigned { Bool = 1, Int = 2, Float = 4, Other = 8 };
    unsigned seen = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* o = items[i];
        PyTypeObject* t = Py_TYPE(o);
        seen |= t == &PyFloat_Type  ? Float
                : t == &PyLong_Type ? Int
                : t == &PyBool_Type ? Bool
                                    : Other;
        if (!is_external_scalar(o)) return std::nullopt;
    }
    Shape shape{std::int64_t(n)};
    if (seen & Other) {
        // The items as np.array holds them: an object array of them carries their places.
        ContainerItems placed(seq);
        ValueList values;
        placed.convert(items, std::size_t(n), values, admitted_value);
        Array out = Array::from_values(values);
        if (out.dtype() == DType::Object) out.buffer()->source = placed.container();
        return out;
    }
    if (seen & Float) {
        Array out = written_array(DType::Float64, shape);
        double* data = out.data<double>();
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* o = items[i];
            data[i] = Py_TYPE(o) == &PyFloat_Type ? PyFloat_AS_DOUBLE(o) : double(int64_of(o));
        }
        return out;
    }
    Array out = written_array(DType::Int64, shape);  // bools and ints
    std::int64_t* data = out.data<std::int64_t>();
    for (Py_ssize_t i = 0; i < n; ++i) data[i] = int64_of(items[i]);
    return out;
}

// ---- dates ----------------------------------------------------------------------------------

constexpr std::int64_t micros_per_day = 86400000000LL;

py::object datetime_class(const char* name) {
    return py::module_::import("orvanta.core.datetime").attr(name);
}

// Python date, datetime and time objects (subclasses included), else nothing.
std::optional<Value> date_value(PyObject* o) {
    if (PyDateTime_Check(o)) {
        Date d =
            Date::from_ymd(PyDateTime_GET_YEAR(o), PyDateTime_GET_MONTH(o), PyDateTime_GET_DAY(o));
        std::int64_t local =
            std::int64_t(d.days) * micros_per_day +
            ((PyDateTime_DATE_GET_HOUR(o) * 60LL + PyDateTime_DATE_GET_MINUTE(o)) * 60 +
             PyDateTime_DATE_GET_SECOND(o)) *
                1000000LL +
            PyDateTime_DATE_GET_MICROSECOND(o);
        // A naive date-time is read as UTC, as the engine's own date-times are.
        std::int32_t offset = 0;
        py::object delta = py::reinterpret_borrow<py::object>(o).attr("utcoffset")();
        if (!delta.is_none()) {
            // The engine holds offsets in whole seconds: a fraction would shift the instant.
            if (PyDateTime_DELTA_GET_MICROSECONDS(delta.ptr()) != 0)
                throw ValueError("UTC offsets with a fraction of a second are not supported");
            offset = std::int32_t(PyDateTime_DELTA_GET_DAYS(delta.ptr()) * 86400 +
                                  PyDateTime_DELTA_GET_SECONDS(delta.ptr()));
        }
        return Value::date_time(DateTime{local - offset * 1000000LL, offset});
    }
    if (PyDate_Check(o))
        return Value::date(
            Date::from_ymd(PyDateTime_GET_YEAR(o), PyDateTime_GET_MONTH(o), PyDateTime_GET_DAY(o)));
    if (PyTime_Check(o))
        return Value::time(
            TimeOfDay{((PyDateTime_TIME_GET_HOUR(o) * 60LL + PyDateTime_TIME_GET_MINUTE(o)) * 60 +
                       PyDateTime_TIME_GET_SECOND(o)) *
                          1000000LL +
                      PyDateTime_TIME_GET_MICROSECOND(o)});
    return std::nullopt;
}

py::object time_object(std::int64_t micros) {
    std::int64_t s = micros / 1000000;
    return py::reinterpret_steal<py::object>(
        PyTime_FromTime(int(s / 3600), int(s / 60 % 60), int(s % 60), int(micros % 1000000)));
}

py::object checked(PyObject* o);

// Whether calling `cls` with the fields makes what Python's own constructor of `base`, given
// `cls` as the type, makes: neither the class nor its metaclass runs code of its own.
bool constructs_as(PyObject* cls, PyTypeObject* base) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    return Py_TYPE(cls)->tp_call == PyType_Type.tp_call && type->tp_new == base->tp_new &&
           type->tp_init == PyBaseObject_Type.tp_init;
}

py::object date_object(Date d) {
    static py::object* cls = new py::object(datetime_class("Date"));
    // The one call a column of dates makes per element, so made without binding arguments.
    if (constructs_as(cls->ptr(), PyDateTimeAPI->DateType))
        return checked(PyDateTimeAPI->Date_FromDate(d.year(), int(d.month()), int(d.day()),
                                                    reinterpret_cast<PyTypeObject*>(cls->ptr())));
    return (*cls)(d.year(), d.month(), d.day());
}

py::object date_time_object(DateTime t) {
    static py::object* cls = new py::object(datetime_class("DateTime"));
    std::int64_t local = t.local_micros();
    std::int64_t days = local >= 0 ? local / micros_per_day : -((-local - 1) / micros_per_day) - 1;
    std::int64_t in_day = local - days * micros_per_day;
    Date d{std::int32_t(days)};
    std::int64_t s = in_day / 1000000;
    // Every engine date-time is aware: UTC, or the fixed offset of the zone it is shown in.
    py::object tz;
    if (t.offset_seconds == 0) {
        tz = py::reinterpret_borrow<py::object>(PyDateTime_TimeZone_UTC);
    } else {
        auto delta = py::reinterpret_steal<py::object>(PyDelta_FromDSU(0, t.offset_seconds, 0));
        tz = py::reinterpret_steal<py::object>(PyTimeZone_FromOffset(delta.ptr()));
    }
    if (constructs_as(cls->ptr(), PyDateTimeAPI->DateTimeType))
        return checked(PyDateTimeAPI->DateTime_FromDateAndTime(
            d.year(), int(d.month()), int(d.day()), int(s / 3600), int(s / 60 % 60), int(s % 60),
            int(in_day % 1000000), tz.ptr(), reinterpret_cast<PyTypeObject*>(cls->ptr())));
    return (*cls)(d.year(), d.month(), d.day(), s / 3600, s / 60 % 60, s % 60, in_day % 1000000,
                  tz);
}

// The Python objects made for the dates and date-times of one result, kept by value in a
// small direct-mapped table: a column of dates holds few distinct days (a book's trade dates
// repeat a few hundred), and each equal one then leaves as the one immutable object rather
// than as a new object per element, whose fresh memory would cost page faults. A miss makes
// the object anew and takes the slot, so no input costs more than making every object. The
// table is made at the first date, no larger than the result.
class MadeDates {
public:
    // `make(v)` makes a new reference for the value `v` (nullptr with Python's error set).
    using Make = PyObject* (*)(const Value& v);
    MadeDates(Make make, std::int64_t elements)
        : make_(make),
          size_(std::bit_ceil(std::size_t(std::clamp<std::int64_t>(elements, 1, kMaxSlots)))) {}
    MadeDates(const MadeDates&) = delete;
    MadeDates& operator=(const MadeDates&) = delete;
    ~MadeDates() {
        for (const Slot& s : slots_) Py_XDECREF(s.object);
    }

    // Whether `v` is a date or date-time of the engine's own (none of the caller's objects).
    static bool holds(const Value& v) {
        return (v.kind() == Kind::Date || v.kind() == Kind::DateTime) && !v.has_origin();
    }

    // A new reference to the object of `v` (`holds(v)`), or nullptr with Python's error set.
    PyObject* object(const Value& v) {
        const bool date = v.kind() == Kind::Date;
        const std::int64_t key = date ? v.as_date().days : v.as_date_time().micros;
        const std::int32_t offset = date ? -1 : v.as_date_time().offset_seconds;
        if (slots_.empty()) slots_.resize(size_);
        Slot& s = slots_[mix_hash(std::uint64_t(key) ^ std::uint64_t(offset) << 40) & (size_ - 1)];
        if (!(s.object && s.key == key && s.offset == offset && s.date == date)) {
            PyObject* made = make_(v);
            if (!made) return nullptr;
            Py_XSETREF(s.object, made);
            s = Slot{key, offset, date, s.object};
        }
        return Py_NewRef(s.object);
    }

private:
    static constexpr std::int64_t kMaxSlots = 4096;
    struct Slot {
        std::int64_t key = 0;
        std::int32_t offset = 0;  // a date-time's; -1 for a date
        bool date = false;
        PyObject* object = nullptr;
    };
    Make make_;
    std::size_t size_;
    std::vector<Slot> slots_;
};

// ---- results out ---------------------------------------------------------------------------

// A new Python object, or the MemoryError of a failed allocation named after what was being
// built (any other Python error as it is).
PyObject* built(PyObject* o, const char* what) {
    if (o) return o;
    if (PyErr_ExceptionMatches(PyExc_MemoryError)) {
        PyErr_Clear();
        throw MemoryError(std::string("Unable to allocate memory for ") + what);
    }
    throw py::error_already_set();
}

PyObject* text_object(std::string_view s) {
    // ASCII (most texts) is copied straight into a new compact str; one character and the
    // empty text keep Python's shared objects through the decoder.
    if (s.size() > 1 && utf8::is_ascii(s)) {
        PyObject* o = PyUnicode_New(Py_ssize_t(s.size()), 127);
        if (o) std::memcpy(PyUnicode_1BYTE_DATA(o), s.data(), s.size());
        return o;
    }
    return PyUnicode_DecodeUTF8(s.data(), Py_ssize_t(s.size()), nullptr);
}

// A sanitised value (null, bool, int, float or text) as a plain Python object (nullptr with
// Python's error set when it cannot be built).
PyObject* plain_object(const Value& v) {
    switch (v.kind()) {
        case Kind::Bool:
            return Py_NewRef(v.as_bool() ? Py_True : Py_False);
        case Kind::Int:
            return PyLong_FromLongLong(v.as_int());
        case Kind::Float:
            return PyFloat_FromDouble(v.as_float());
        case Kind::Text:
            return text_object(v.as_text());
        default:
            return Py_NewRef(Py_None);
    }
}

// Whether `sanitize` hands `o` back as it is, "the same object": None, a bool, int or str,
// or a finite float, of a caller's own class too. A NumPy scalar becomes its item() instead.
bool sanitize_keeps(PyObject* o) {
    PyTypeObject* t = Py_TYPE(o);
    // The exact types first: an object array's items are mostly of them.
    if (t == &PyFloat_Type) return std::isfinite(PyFloat_AS_DOUBLE(o));
    if (t == &PyLong_Type || t == &PyUnicode_Type || t == &PyBool_Type || o == Py_None) return true;
    if (const Numpy* np = numpy_loaded(); np && is_type(o, np->generic)) return false;
    if (PyFloat_Check(o)) return std::isfinite(PyFloat_AS_DOUBLE(o));
    return PyLong_Check(o) || PyUnicode_Check(o);
}

// The elements of a 1-D array of storage type T into `list`, each made by `make`, straight
// from typed storage (any stride).
template <class T, class Make>
void fill_list(PyObject* list, const Array& a, Make make) {
    const T* p = a.data<T>();
    const std::int64_t step = a.strides()[0];
    for (std::int64_t i = 0, n = a.length(); i < n; ++i)
        PyList_SET_ITEM(list, i, built(make(p[i * step]), "a result converted to Python"));
}

// The caller's list or tuple of `n` items among `sources`, if any: where a text result equals
// the str at its place there, that str is handed back itself.
PyObject* same_length_sequence(std::span<PyObject* const> sources, std::int64_t n) {
    for (PyObject* o : sources)
        if ((PyList_CheckExact(o) || PyTuple_CheckExact(o)) && PySequence_Fast_GET_SIZE(o) == n)
            return o;
    return nullptr;
}

// `candidate` when it is a plain ASCII str holding exactly `s`, else nullptr.
PyObject* same_str(PyObject* candidate, std::string_view s) {
    return Py_TYPE(candidate) == &PyUnicode_Type && PyUnicode_IS_COMPACT_ASCII(candidate) &&
                   std::size_t(PyUnicode_GET_LENGTH(candidate)) == s.size() &&
                   std::memcmp(PyUnicode_DATA(candidate), s.data(), s.size()) == 0
               ? candidate
               : nullptr;
}

// The caller's str arguments among `sources`, with their UTF-8 (which Python caches in each
// once it is asked for, as the arguments' conversion did).
struct SourceTexts {
    boost::container::small_vector<std::pair<PyObject*, std::string_view>, 4> texts;
    explicit SourceTexts(std::span<PyObject* const> sources) {
        for (PyObject* o : sources) {
            if (Py_TYPE(o) != &PyUnicode_Type) continue;
            Py_ssize_t n = 0;
            if (const char* utf8 = PyUnicode_AsUTF8AndSize(o, &n))
                texts.emplace_back(o, std::string_view(utf8, std::size_t(n)));
            else
                PyErr_Clear();  // a str with a lone surrogate: never a result's text
        }
    }
    // The one equal to `s`, or nullptr.
    PyObject* same(std::string_view s) const {
        for (const auto& [o, utf8] : texts)
            if (utf8 == s) return o;
        return nullptr;
    }
};

// A text result as Python's str methods hand back an unchanged text: a text equal to the
// caller's str at its place in `sequence` or to a str argument (a text the formula left as it
// was) is that str, which saves copying a long one; the others are new str objects.
PyObject* text_result(std::string_view s, PyObject* at_place, const SourceTexts& texts) {
    PyObject* same = at_place ? same_str(at_place, s) : nullptr;
    if (!same) same = texts.same(s);
    return same ? Py_NewRef(same) : text_object(s);
}

// The texts of a 1-D result into `list` (see text_result).
void fill_texts(PyObject* list, const Array& a, PyObject* sequence, const SourceTexts& texts) {
    const TextView* p = a.data<TextView>();
    const std::int64_t step = a.strides()[0];
    PyObject** items = sequence ? PySequence_Fast_ITEMS(sequence) : nullptr;
    for (std::int64_t i = 0, n = a.length(); i < n; ++i)
        PyList_SET_ITEM(list, i,
                        built(text_result(p[i * step], items ? items[i] : nullptr, texts),
                              "a result converted to Python"));
}

// The plain list of an array as `solve` hands it back: its items along the first axis
// sanitised (NaN and infinity as None; rows of a 2-D array as None).
py::object result_list(const Array& a, std::span<PyObject* const> sources) {
    check_size(size_mul(std::uint64_t(a.length()), kObjectsPerElement),
               "a result converted to Python objects (4 per element)");
    auto list = py::reinterpret_steal<py::object>(
        built(PyList_New(Py_ssize_t(a.length())), "a result converted to Python"));
    PyObject* out = list.ptr();
    if (a.ndim() != 1) {
        for (std::int64_t i = 0, n = a.length(); i < n; ++i)
            PyList_SET_ITEM(out, i, Py_NewRef(Py_None));
        return list;
    }
    switch (a.dtype()) {
        case DType::Float64:
            fill_list<double>(out, a, [](double d) {
                return std::isfinite(d) ? PyFloat_FromDouble(d) : Py_NewRef(Py_None);
            });
            break;
        case DType::Int64:
            fill_list<std::int64_t>(out, a, [](std::int64_t v) { return PyLong_FromLongLong(v); });
            break;
        case DType::Bool:
            fill_list<std::uint8_t>(
                out, a, [](std::uint8_t b) { return Py_NewRef(b ? Py_True : Py_False); });
            break;
        case DType::Text:
            fill_texts(out, a, same_length_sequence(sources, a.length()), SourceTexts(sources));
            break;
        case DType::Object: {
            PlaceLookup places;
            MadeDates texts([](const Value& v) { return plain_object(validator::sanitize(v)); },
                            a.length());
            fill_list<Value>(out, a, [&](const Value& v) {
                if (MadeDates::holds(v)) return texts.object(v);
                PyObject* o = original(v, places);
                return o && sanitize_keeps(o) ? Py_NewRef(o) : plain_object(validator::sanitize(v));
            });
            break;
        }
    }
    return list;
}

// ---- faithful conversions --------------------------------------------------------------------

py::object checked(PyObject* o) {
    return py::reinterpret_steal<py::object>(built(o, "a Python value"));
}

// A scalar in its Python kind: NumPy's scalar type for an array-library scalar.
py::object scalar_object(const Value& v, py::object Numpy::*type) {
    py::object plain = checked(plain_object(v));
    const Numpy* np = v.is_np() ? numpy_importable() : nullptr;
    return np ? (np->*type)(plain) : plain;
}

template <class T>
py::array typed_numpy(const Array& a, const std::vector<py::ssize_t>& shape) {
    using Out = std::conditional_t<std::is_same_v<T, std::uint8_t>, bool, T>;
    static_assert(sizeof(Out) == sizeof(T));
    // A view of a caller's block is read-only where the caller's array is.
    const auto as_callers = [&a](py::array_t<Out> out) {
        if (a.buffer()->foreign && !a.buffer()->foreign_writeable)
            py::detail::array_proxy(out.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
        return out;
    };
    // No elements: a NumPy array of its own, never a view at an offset into no storage.
    if (a.size() == 0) return as_callers(py::array_t<Out>(shape));
    // No copy: the NumPy array views our buffer with the view's own strides (a slice with a
    // step, a reversed view) and keeps the buffer alive through a capsule (the evaluation that
    // made it is over, so nothing else writes to it). A view of a caller's block shares it as
    // NumPy's own view would: the block itself, not the normalised copy a caller's boolean
    // block may be read through.
    std::vector<py::ssize_t> strides(a.strides().size());
    for (std::size_t d = 0; d < strides.size(); ++d)
        strides[d] = py::ssize_t(a.strides()[d]) * py::ssize_t(sizeof(T));
    auto* keep = new std::shared_ptr<Buffer>(a.buffer());
    py::capsule owner(keep, [](void* p) { delete static_cast<std::shared_ptr<Buffer>*>(p); });
    T* first = a.buffer()->template block_elements<T>() + a.offset();
    return as_callers(py::array_t<Out>(shape, strides, reinterpret_cast<Out*>(first), owner));
}

py::tuple shape_tuple(const std::vector<py::ssize_t>& shape) {
    py::tuple t(shape.size());
    for (std::size_t i = 0; i < shape.size(); ++i) t[i] = py::int_(shape[i]);
    return t;
}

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

py::object object_of(const Value& v, PlaceLookup& places);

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

py::object array_object(const Array& a, PlaceLookup& places) {
    const Numpy* np = numpy_importable();
    if (!np) {  // without NumPy: nested lists
        if (a.ndim() == 0) return object_of(a.get_flat(0), places);
        check_size(size_mul(std::uint64_t(a.size()), kObjectsPerElement),
                   "an array converted to Python objects (4 per element)");
        auto out = py::reinterpret_steal<py::object>(
            built(PyList_New(Py_ssize_t(a.length())), "an array converted to Python"));
        for (std::int64_t i = 0; i < a.length(); ++i)
            PyList_SET_ITEM(out.ptr(), i, object_of(a.item(i), places).release().ptr());
        return out;
    }
    std::vector<py::ssize_t> shape(a.shape().begin(), a.shape().end());
    switch (a.dtype()) {
        case DType::Bool:
            return typed_numpy<std::uint8_t>(a, shape);
        case DType::Int64:
            return typed_numpy<std::int64_t>(a, shape);
        case DType::Float64:
            return typed_numpy<double>(a, shape);
        case DType::Text:
            return text_numpy(*np, a, shape);
        default: {
            check_size(size_mul(std::uint64_t(a.size()), kObjectsPerElement),
                       "an array converted to Python objects (4 per element)");
            auto out = py::reinterpret_borrow<py::array>(
                np->empty(shape_tuple(shape), py::arg("dtype") = "O"));
            auto** slots = static_cast<PyObject**>(out.mutable_data());
            MadeDates dates(
                [](const Value& v) {
                    PlaceLookup none;
                    return object_of(v, none).release().ptr();
                },
                a.size());
            for (std::int64_t i = 0, n = a.size(); i < n; ++i) {
                const Value v = a.get_flat(i);
                PyObject* item = MadeDates::holds(v)
                                     ? built(dates.object(v), "an array converted to Python")
                                     : object_of(v, places).release().ptr();
                Py_XDECREF(slots[i]);
                slots[i] = item;
            }
            return out;
        }
    }
}

bool is_python_tree(PyObject* o) {
    static PyObject* cls = py::object(py::module_::import("_core").attr("Tree")).release().ptr();
    return PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(cls));
}

// The value of `o` itself, the items of a container converted by ContainerItems.
Value faithful_contents(PyObject* o) {
    DepthGuard guard;  // caller objects may nest without bound
    if (auto v = scalar_value(o)) return std::move(*v);
    if (PyList_Check(o) || PyTuple_Check(o)) {
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
        check_caller_size(std::uint64_t(n));
        const bool list = PyList_Check(o);
        if (n == 0) return list ? Value::list({}) : Value::tuple({});
        PyObject** objects = PySequence_Fast_ITEMS(o);
        // Exact floats alone, or ints alone within 64 bits, are read in one pass as numbers;
        // their items are made from those numbers only if asked for.
        if (PyTypeObject* t = Py_TYPE(objects[0]); t == &PyFloat_Type || t == &PyLong_Type)
            if (auto numbers = one_kind_array(objects, n)) {
                ContainerItems items(o);
                return Value::numbers_list(list ? Kind::List : Kind::Tuple, std::move(*numbers),
                                           items.container())
                    .with_origin(items.held());
            }
        // The container is the object the value carries, and what its items' places refer to.
        ContainerItems items(o);
        ValueList values;
        items.convert(objects, std::size_t(n), values, faithful_value);
        return (list ? Value::list(std::move(values)) : Value::tuple(std::move(values)))
            .with_origin(items.held());
    }
    if (PyDict_Check(o)) {
        MappingItems items;
        items.reserve(std::size_t(PyDict_GET_SIZE(o)));
        PyObject *k, *v;
        Py_ssize_t pos = 0;
        while (PyDict_Next(o, &pos, &k, &v))
            items.emplace_back(faithful_value(k), faithful_value(v));
        return Value::mapping(std::move(items));
    }
    if (const Numpy* np = numpy_loaded(); np && is_type(o, np->ndarray)) {
        // Held by reference: writes reach the caller's array when the engine reads it in
        // place; any other array is converted once.
        auto a = py::reinterpret_borrow<py::array>(o);
        if (auto view = shared_numpy_array(a, true)) return Value::array(std::move(*view));
        if (a.dtype().kind() == 'O') {
            // Made C-ordered once, for the deferred form or else the conversion.
            check_caller_size(std::uint64_t(a.size()));
            const Shape shape(a.shape(), a.shape() + a.ndim());
            auto native = c_contiguous(a, nullptr);
            if (auto deferred = deferred_objects(native, shape)) return std::move(*deferred);
            return Value::array(object_array(native, shape, Elements::Faithful));
        }
        if (a.dtype().kind() == 'U') {
            check_caller_size(std::uint64_t(a.size()));
            if (auto deferred = deferred_texts(*np, a)) return std::move(*deferred);
        }
        return Value::array(numpy_array(*np, a, Elements::Faithful));
    }
    if (auto d = date_value(o)) return std::move(*d);
    if (is_python_tree(o)) return Value::node(tree_from_python(o));
    // Anything else is carried as it came.
    return Value::host(held_object(o));
}

Value faithful_value(PyObject* o) { return carried(faithful_contents(o), o); }

}  // namespace

// ---- the boundary ----------------------------------------------------------------------------

std::optional<Value> check_argument(py::handle value, py::handle key) {
    using validator::Refusal;
    PyObject* o = value.ptr();
    Refusal r = Refusal::None;
    if (PyList_Check(o) || PyTuple_Check(o)) {
        try {
            if (auto a = list_array(o)) return Value::array(std::move(*a));
            r = Refusal::Vectorial;
        } catch (const OverflowError&) {
            return std::nullopt;  // raised again by argument_value, once every check has passed
        } catch (py::error_already_set&) {
            return std::nullopt;
        }
    } else if (const Numpy* np = numpy_loaded(); np && is_type(o, np->ndarray)) {
        auto a = py::reinterpret_borrow<py::array>(o);
        r = numpy_refusal(a);
        // A view converts nothing, so no conversion error can come before a later check.
        if (r == Refusal::None) {
            if (auto view = shared_numpy_array(a)) return Value::array(std::move(*view));
            check_caller_size(std::uint64_t(a.size()));  // before any argument is copied
        }
    } else if (!is_external_scalar(o)) {
        r = Refusal::Scalar;
    }
    if (r != Refusal::None)
        throw ValueError(validator::invalid_type_message(
            r, std::string(py::str(key)), python_text(o, PyObject_Str, true),
            python_text(py::type::of(value).ptr(), PyObject_Str, true)));
    return std::nullopt;
}

Value argument_value(py::handle value, std::size_t position) {
    PyObject* o = value.ptr();
    if (PyList_Check(o) || PyTuple_Check(o)) {
        if (auto a = list_array(o)) return Value::array(std::move(*a));
        raise_no_value(o);
    }
    if (const Numpy* np = numpy_loaded(); np && is_type(o, np->ndarray)) {
        auto a = py::reinterpret_borrow<py::array>(o);
        if (auto view = shared_numpy_array(a)) return Value::array(std::move(*view));
        return Value::array(numpy_array(*np, a, Elements::Caller));
    }
    Value v = admitted_value(o);
    // A subclass carries its own object already, and an exact str or small int needs nothing
    // (result_object finds the str among the arguments; Python shares its small ints); any
    // other exact number carries its place among the arguments.
    if (!v.has_origin() &&
        (PyFloat_CheckExact(o) || (PyLong_CheckExact(o) && !small_int(v.as_int()))))
        return placed_argument(std::move(v), position);
    return v;
}

namespace {

// Whether a date or date-time value stands for a caller's object that is neither the SDK's
// Date nor its DateTime (a datetime.date, a pandas Timestamp), which no result may hold.
bool foreign_date(const Value& v, PlaceLookup& places) {
    if (v.kind() != Kind::Date && v.kind() != Kind::DateTime) return false;
    PyObject* o = original(v, places);
    if (!o) return false;  // one of the engine's own
    static PyObject* classes =
        py::make_tuple(datetime_class("Date"), datetime_class("DateTime")).release().ptr();
    const int is = PyObject_IsInstance(o, classes);
    if (is < 0) throw py::error_already_set();
    return is == 0;
}

// The result's check beyond the engine's own: the dates it holds must be the SDK's.
void check_result_dates(const Value& result) {
    using validator::Refusal;
    PlaceLookup places;
    Refusal r = foreign_date(result, places) ? Refusal::Scalar : Refusal::None;
    if (result.is_array() && result.as_array().dtype() == DType::Object) {
        const Array& a = result.as_array();  // one dimension: the engine's check refused rows
        for (std::int64_t i = 0, n = a.length(); i < n && r == Refusal::None; ++i)
            if (foreign_date(a.get_flat(i), places)) r = Refusal::Vectorial;
    }
    if (r != Refusal::None)
        throw ValueError(
            validator::invalid_type_message(r, "None", message_str(result), message_type(result)));
}

}  // namespace

py::object result_object(const Value& result, std::span<PyObject* const> sources) {
    validator::validate_internal_values(result);
    check_result_dates(result);
    if (PyObject* o = original(result); o && sanitize_keeps(o))
        return py::reinterpret_borrow<py::object>(o);
    if (result.is_text())
        return checked(text_result(result.as_text(), nullptr, SourceTexts(sources)));
    if (!result.is_array()) return checked(plain_object(validator::sanitize(result)));
    return result_list(result.as_array(), sources);
}

Value to_value(py::handle obj) { return faithful_value(obj.ptr()); }

TreePtr tree_from_python(py::handle root) {
    // Depth-first without recursion, so a hand-built tree of any depth converts.
    struct Frame {
        py::object node;
        py::list children;
        std::size_t next = 0;
        std::vector<Child> built{};
    };
    auto frame_of = [](py::handle node) {
        return Frame{py::reinterpret_borrow<py::object>(node), py::list(node.attr("children"))};
    };
    std::vector<Frame> stack;
    stack.push_back(frame_of(root));
    while (true) {
        Frame& top = stack.back();
        if (top.next < top.children.size()) {
            py::handle child = top.children[top.next++];
            if (py::hasattr(child, "children")) {
                stack.push_back(frame_of(child));
            } else {
                top.built.emplace_back(Token(std::string(py::str(child.attr("type"))),
                                             std::string(py::str(child.attr("value")))));
            }
            continue;
        }
        TreePtr tree =
            Tree::make(std::string(py::str(top.node.attr("data"))), std::move(top.built));
        stack.pop_back();
        if (stack.empty()) return tree;
        stack.back().built.emplace_back(std::move(tree));
    }
}

py::object to_object(const Value& v) {
    PlaceLookup places;
    return object_of(v, places);
}

namespace {

py::object object_of(const Value& v, PlaceLookup& places) {
    if (PyObject* o = original(v, places)) return py::reinterpret_borrow<py::object>(o);
    DepthGuard guard;
    switch (v.kind()) {
        case Kind::Null:
            return py::none();
        case Kind::Bool:
            return scalar_object(v, &Numpy::bool_type);
        case Kind::Int:
            return scalar_object(v, &Numpy::int64_type);
        case Kind::Float:
            return scalar_object(v, &Numpy::float64_type);
        case Kind::Text:
            return scalar_object(v, &Numpy::str_type);
        case Kind::Date:
            return date_object(v.as_date());
        case Kind::DateTime:
            return date_time_object(v.as_date_time());
        case Kind::Time:
            return time_object(v.as_time().micros);
        case Kind::Node:
            return tree_to_python(v.node_ptr());
        case Kind::Array:
            if (const DeferredArray* d = v.unmade_array(); d && d->fixed_texts())
                if (const Numpy* np = numpy_importable()) return fixed_numpy(*np, *d);
            return array_object(v.as_array(), places);
        case Kind::List:
        case Kind::Tuple: {
            py::list out;
            for (const Value& e : v.as_list()) out.append(object_of(e, places));
            if (v.kind() == Kind::Tuple) return py::tuple(out);
            return out;
        }
        case Kind::Host: {
            PyObject* o = held_python_object(v.as_host());
            return o ? py::reinterpret_borrow<py::object>(o) : py::none();
        }
        case Kind::Mapping: {
            if (v.identity() == functions::engines_empty_cell().identity()) {
                // The filters' empty cell is one object, so `is` finds it.
                static PyObject* cell = nullptr;
                if (!cell) cell = to_object(Value::mapping(v.as_mapping())).release().ptr();
                return py::reinterpret_borrow<py::object>(cell);
            }
            py::dict out;
            for (const auto& [k, e] : v.as_mapping())
                out[object_of(k, places)] = object_of(e, places);
            return out;
        }
    }
    return py::none();
}

}  // namespace

py::object gathered(py::handle results) {
    PyObject* list = results.ptr();
    if (PyList_CheckExact(list) && PyList_GET_SIZE(list) > 0)
        if (auto a = one_kind_array(PySequence_Fast_ITEMS(list), PyList_GET_SIZE(list)))
            return to_object(Value::array(std::move(*a)));
    const Numpy* np = numpy_importable();
    if (!np) throw py::import_error("numpy");
    return np->module.attr("array")(results);
}

void bind_values(py::module_& m) {
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw py::error_already_set();
}

}  // namespace expression::python
