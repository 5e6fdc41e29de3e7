// Python objects <-> engine values (see values.hpp). NumPy is optional: an object can only be
// a NumPy one when NumPy is loaded, so its types are looked up once it is; results become
// NumPy arrays and scalars when NumPy is importable.
#include <pybind11/numpy.h>

#include "values.hpp"
// After pybind11, which brings in Python.h:
#include <datetime.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "expression/errors.hpp"
#include "trees.hpp"
#include "validator.hpp"
#include "value/checked.hpp"
#include "value/depth_guard.hpp"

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

// NumPy's types once NumPy is loaded in this process, else nullptr. Kept for the life of the
// interpreter (never released, so nothing runs at exit).
const Numpy* numpy_loaded() {
    static Numpy* np = nullptr;
    if (np) return np;
    PyObject* mod = PyDict_GetItemString(PyImport_GetModuleDict(), "numpy");  // borrowed
    if (!mod) return nullptr;
    auto m = py::reinterpret_borrow<py::module_>(mod);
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

// NumPy for building results: imported when importable.
const Numpy* numpy_importable() {
    static bool tried = false;
    if (!numpy_loaded() && !tried) {
        tried = true;
        try {
            py::module_::import("numpy");
        } catch (py::error_already_set&) {
        }
    }
    return numpy_loaded();
}

bool is_type(PyObject* o, PyTypeObject* t) { return PyObject_TypeCheck(o, t); }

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

std::string text_of(PyObject* o) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(o, &n);
    if (!s) throw py::error_already_set();
    return std::string(s, std::size_t(n));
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
    if (is_type(o, np.str_)) return Value::text(text_of(o), true);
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

// The value of an object `is_external_scalar` admits (also used for faithful conversion,
// where nothing means "not a scalar").
std::optional<Value> scalar_value(PyObject* o) {
    PyTypeObject* t = Py_TYPE(o);
    if (o == Py_None) return Value();
    if (t == &PyBool_Type) return Value::boolean(o == Py_True);
    if (t == &PyFloat_Type) return Value::floating(PyFloat_AS_DOUBLE(o));
    if (t == &PyLong_Type) return Value::integer(int64_of(o));
    if (t == &PyUnicode_Type) return Value::text(text_of(o));
    if (const Numpy* np = numpy_loaded(); np && is_type(o, np->generic))
        return numpy_scalar(*np, o);
    if (PyLong_Check(o)) return Value::integer(int64_of(o));
    if (PyFloat_Check(o)) return Value::floating(double_of(o));
    if (PyUnicode_Check(o)) return Value::text(text_of(o));
    return std::nullopt;
}

// ---- arrays in -------------------------------------------------------------------------------

template <class T>
Array array_of(Storage<T> data, Shape shape) {
    Array flat = Array::from_vector(std::move(data));
    return shape.size() == 1 ? flat : flat.reshaped(std::move(shape));
}

// A C-contiguous, native-order copy (or the array itself when it already is one) of `a`
// with elements of type T.
template <class T>
py::array_t<T> as_native(const py::array& a) {
    auto r = py::array_t<T, py::array::c_style | py::array::forcecast>::ensure(a);
    if (!r) throw py::error_already_set();
    return r;
}

template <class T, class Src>
Storage<T> copy_elements(const py::array& a) {
    auto native = as_native<Src>(a);
    const Src* p = native.data();
    return Storage<T>(p, p + native.size());
}

void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

// NumPy's fixed-width UCS4 texts; trailing NULs are padding, as NumPy reads them.
Array text_array(const Numpy& np, const py::array& a, Shape shape) {
    py::object dt = a.dtype().attr("newbyteorder")("=");
    auto native = py::reinterpret_borrow<py::array>(
        np.module.attr("ascontiguousarray")(a, py::arg("dtype") = dt));
    std::size_t width = std::size_t(native.itemsize() / 4);
    auto* units = static_cast<const std::uint32_t*>(native.data());
    Storage<std::string> texts(std::size_t(native.size()));
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::uint32_t* u = units + i * width;
        std::size_t len = width;
        while (len > 0 && u[len - 1] == 0) --len;
        for (std::size_t k = 0; k < len; ++k) append_utf8(texts[i], u[k]);
    }
    Array out = array_of(std::move(texts), std::move(shape));
    // The nominal width is NumPy's, which may exceed the longest text.
    out.buffer()->text_width = std::max(out.text_width(), width);
    return out;
}

Storage<std::int64_t> unsigned_elements(const py::array& a) {
    if (a.itemsize() < 8) return copy_elements<std::int64_t, std::int64_t>(a);
    auto native = as_native<std::uint64_t>(a);
    const std::uint64_t* p = native.data();
    Storage<std::int64_t> out(std::size_t(native.size()));
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (p[i] > std::uint64_t(INT64_MAX)) raise_int_overflow();
        out[i] = std::int64_t(p[i]);
    }
    return out;
}

enum class Elements { Caller, Faithful };

Value faithful_value(PyObject* o);

// A new engine array from a NumPy array of any layout and byte order; integer and float
// widths become int64 and float64. Object elements are converted as `elements` says.
Array numpy_array(const Numpy& np, const py::array& a, Elements elements) {
    Shape shape(a.shape(), a.shape() + a.ndim());
    switch (a.dtype().kind()) {
        case 'b':
            return array_of(copy_elements<std::uint8_t, bool>(a), std::move(shape));
        case 'i':
            return array_of(copy_elements<std::int64_t, std::int64_t>(a), std::move(shape));
        case 'u':
            return array_of(unsigned_elements(a), std::move(shape));
        case 'f':
            return array_of(copy_elements<double, double>(a), std::move(shape));
        case 'U':
            return text_array(np, a, std::move(shape));
        case 'O': {
            auto native = py::array::ensure(a, py::array::c_style);
            auto* objects = static_cast<PyObject* const*>(native.data());
            Storage<Value> values(std::size_t(native.size()));
            for (std::size_t i = 0; i < values.size(); ++i) {
                PyObject* o = objects[i] ? objects[i] : Py_None;
                values[i] = elements == Elements::Caller ? *scalar_value(o) : faithful_value(o);
            }
            return array_of(std::move(values), std::move(shape));
        }
        default:
            throw TypeError("unsupported array element type " + std::string(py::str(a.dtype())));
    }
}

bool refused_kind(char kind) { return std::strchr("biufUO", kind) == nullptr; }

validator::Refusal numpy_refusal(const py::array& a) {
    using validator::Refusal;
    if (a.ndim() == 0) throw TypeError("iteration over a 0-d array");
    if (refused_kind(a.dtype().kind())) return Refusal::Vectorial;
    if (a.ndim() > 1) return a.shape(0) == 0 ? Refusal::None : Refusal::Vectorial;
    if (a.dtype().kind() != 'O') return Refusal::None;
    auto native = py::array::ensure(a, py::array::c_style);
    auto* objects = static_cast<PyObject* const*>(native.data());
    for (py::ssize_t i = 0; i < native.size(); ++i)
        if (!is_external_scalar(objects[i] ? objects[i] : Py_None)) return Refusal::Vectorial;
    return Refusal::None;
}

// A list of floats alone, or of ints alone (all within 64 bits), checked and converted in one
// pass over its elements: each element is a separate object, so every pass costs a cache miss
// per element. Nothing for any other list (the two-pass path handles it).
std::optional<Array> homogeneous_array(PyObject* seq) {
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
    PyObject** items = PySequence_Fast_ITEMS(seq);
    if (n == 0) return std::nullopt;
    PyTypeObject* type = Py_TYPE(items[0]);
    Shape shape{std::int64_t(n)};
    if (type == &PyFloat_Type) {
        Storage<double> data;  // reserved, not zeroed: each element is written once
        data.reserve(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (Py_TYPE(items[i]) != type) return std::nullopt;
            data.push_back(PyFloat_AS_DOUBLE(items[i]));
        }
        return array_of(std::move(data), shape);
    }
    if (type == &PyLong_Type) {
        Storage<std::int64_t> data;
        data.reserve(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            int overflow = 0;
            if (Py_TYPE(items[i]) != type) return std::nullopt;
            data.push_back(PyLong_AsLongLongAndOverflow(items[i], &overflow));
            if (overflow) return std::nullopt;  // raised later, after every check
        }
        return array_of(std::move(data), shape);
    }
    return std::nullopt;
}

// np.array of a caller's flat list or tuple: homogeneous numbers and texts fill typed storage
// directly; anything else goes through the engine's own element-type inference.
Array sequence_array(PyObject* seq) {
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
    PyObject** items = PySequence_Fast_ITEMS(seq);
    enum : unsigned { Bool = 1, Int = 2, Float = 4, Text = 8, Other = 16 };
    unsigned seen = 0;
    for (Py_ssize_t i = 0; i < n && !(seen & Other); ++i) {
        PyTypeObject* t = Py_TYPE(items[i]);
        seen |= t == &PyFloat_Type     ? Float
                : t == &PyLong_Type    ? Int
                : t == &PyBool_Type    ? Bool
                : t == &PyUnicode_Type ? Text
                                       : Other;
    }
    Shape shape{std::int64_t(n)};
    if (!(seen & (Text | Other))) {  // numbers: the widest kind seen, as NumPy promotes
        if (seen & Float || seen == 0) {
            Storage<double> data(static_cast<std::size_t>(n));
            for (Py_ssize_t i = 0; i < n; ++i) {
                PyObject* o = items[i];
                data[i] = Py_TYPE(o) == &PyFloat_Type ? PyFloat_AS_DOUBLE(o) : double(int64_of(o));
            }
            return array_of(std::move(data), shape);
        }
        if (seen & Int) {
            Storage<std::int64_t> data(static_cast<std::size_t>(n));
            for (Py_ssize_t i = 0; i < n; ++i) data[i] = int64_of(items[i]);
            return array_of(std::move(data), shape);
        }
        Storage<std::uint8_t> data(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) data[i] = items[i] == Py_True;
        return array_of(std::move(data), shape);
    }
    if (seen == Text) {
        Storage<std::string> data(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) data[i] = text_of(items[i]);
        return Array::from_vector(std::move(data));
    }
    std::vector<Value> values(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) values[i] = *scalar_value(items[i]);
    return Array::from_values(values);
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
        std::int32_t offset = 0;
        py::object delta = py::reinterpret_borrow<py::object>(o).attr("utcoffset")();
        if (!delta.is_none())
            offset = std::int32_t(PyDateTime_DELTA_GET_DAYS(delta.ptr()) * 86400 +
                                  PyDateTime_DELTA_GET_SECONDS(delta.ptr()));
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

py::object date_object(Date d) {
    static py::object* cls = new py::object(datetime_class("Date"));
    return (*cls)(d.year(), d.month(), d.day());
}

py::object date_time_object(DateTime t) {
    static py::object* cls = new py::object(datetime_class("DateTime"));
    std::int64_t local = t.local_micros();
    std::int64_t days = local >= 0 ? local / micros_per_day : -((-local - 1) / micros_per_day) - 1;
    std::int64_t in_day = local - days * micros_per_day;
    Date d{std::int32_t(days)};
    std::int64_t s = in_day / 1000000;
    py::object tz = py::none();
    if (t.offset_seconds != 0) {
        auto delta = py::reinterpret_steal<py::object>(PyDelta_FromDSU(0, t.offset_seconds, 0));
        tz = py::reinterpret_steal<py::object>(PyTimeZone_FromOffset(delta.ptr()));
    }
    return (*cls)(d.year(), d.month(), d.day(), s / 3600, s / 60 % 60, s % 60, in_day % 1000000,
                  tz);
}

// ---- results out ---------------------------------------------------------------------------

// A sanitised value (null, bool, int, float or text) as a plain Python object.
PyObject* plain_object(const Value& v) {
    switch (v.kind()) {
        case Kind::Bool:
            return Py_NewRef(v.as_bool() ? Py_True : Py_False);
        case Kind::Int:
            return PyLong_FromLongLong(v.as_int());
        case Kind::Float:
            return PyFloat_FromDouble(v.as_float());
        case Kind::Text: {
            const std::string& s = v.as_text();
            return PyUnicode_DecodeUTF8(s.data(), Py_ssize_t(s.size()), nullptr);
        }
        default:
            return Py_NewRef(Py_None);
    }
}

// The plain list of a 1-D array, filled straight from typed storage where it can be.
template <class T>
bool fill_typed(PyObject* list, const Array& a) {
    if (a.dtype() != dtype_of<T>::value || a.ndim() != 1 || !a.is_contiguous()) return false;
    const T* p = a.data<T>();
    for (std::int64_t i = 0, n = a.length(); i < n; ++i) {
        PyObject* item;
        if constexpr (std::is_same_v<T, double>)
            item = std::isfinite(p[i]) ? PyFloat_FromDouble(p[i]) : Py_NewRef(Py_None);
        else if constexpr (std::is_same_v<T, std::int64_t>)
            item = PyLong_FromLongLong(p[i]);
        else
            item = Py_NewRef(p[i] ? Py_True : Py_False);
        if (!item) throw py::error_already_set();
        PyList_SET_ITEM(list, i, item);
    }
    return true;
}

// ---- faithful conversions --------------------------------------------------------------------

py::object checked(PyObject* o) {
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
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
    if (a.is_contiguous()) {
        // No copy: the NumPy array views our buffer and keeps it alive through a capsule
        // (the evaluation that made it is over, so nothing else writes to it).
        auto* keep = new std::shared_ptr<Buffer>(a.buffer());
        py::capsule owner(keep, [](void* p) { delete static_cast<std::shared_ptr<Buffer>*>(p); });
        return py::array_t<Out>(shape, reinterpret_cast<Out*>(a.data<T>()), owner);
    }
    py::array_t<Out> out(shape);
    Out* dst = out.mutable_data();
    {
        const T* src = std::get<Storage<T>>(a.buffer()->data).data();
        for (std::int64_t i = 0, n = a.size(); i < n; ++i) dst[i] = Out(src[a.storage_index(i)]);
    }
    return std::move(out);
}

py::tuple shape_tuple(const std::vector<py::ssize_t>& shape) {
    py::tuple t(shape.size());
    for (std::size_t i = 0; i < shape.size(); ++i) t[i] = py::int_(shape[i]);
    return t;
}

std::size_t decode_utf8(std::string_view s, std::uint32_t* out) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        std::uint32_t cp = len == 1 ? c : len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
        for (int k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
        if (out) out[n] = cp;
        ++n;
        i += std::size_t(len);
    }
    return n;
}

py::array text_numpy(const Numpy& np, const Array& a, const std::vector<py::ssize_t>& shape) {
    std::int64_t n = a.size();
    std::size_t width = std::max<std::size_t>(a.text_width(), 1);
    const auto& texts = std::get<Storage<std::string>>(a.buffer()->data);
    for (std::int64_t i = 0; i < n; ++i)
        width = std::max(width, utf8_length(texts[a.storage_index(i)]));
    check_size(size_mul(std::uint64_t(n), width), "a text array exported to NumPy");
    auto out = py::reinterpret_borrow<py::array>(
        np.empty(shape_tuple(shape), py::arg("dtype") = "<U" + std::to_string(width)));
    auto* units = static_cast<std::uint32_t*>(out.mutable_data());
    for (std::int64_t i = 0; i < n; ++i)
        decode_utf8(texts[a.storage_index(i)], units + std::size_t(i) * width);
    return out;
}

py::object array_object(const Array& a) {
    const Numpy* np = numpy_importable();
    if (!np) {  // without NumPy: nested lists
        if (a.ndim() == 0) return to_object(a.get_flat(0));
        py::list out;
        for (std::int64_t i = 0; i < a.length(); ++i) out.append(to_object(a.item(i)));
        return std::move(out);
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
            auto out = py::reinterpret_borrow<py::array>(
                np->empty(shape_tuple(shape), py::arg("dtype") = "O"));
            auto** slots = static_cast<PyObject**>(out.mutable_data());
            for (std::int64_t i = 0, n = a.size(); i < n; ++i) {
                PyObject* item = to_object(a.get_flat(i)).release().ptr();
                Py_XDECREF(slots[i]);
                slots[i] = item;
            }
            return std::move(out);
        }
    }
}

bool is_python_tree(PyObject* o) {
    static PyObject* cls = py::object(py::module_::import("_core").attr("Tree")).release().ptr();
    return PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(cls));
}

Value faithful_value(PyObject* o) {
    DepthGuard guard;  // caller objects may nest without bound
    if (auto v = scalar_value(o)) return *v;
    if (PyList_Check(o) || PyTuple_Check(o)) {
        Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
        ValueList items(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i)
            items[i] = faithful_value(PySequence_Fast_GET_ITEM(o, i));
        return PyList_Check(o) ? Value::list(std::move(items)) : Value::tuple(std::move(items));
    }
    if (PyDict_Check(o)) {
        MappingItems items;
        PyObject *k, *v;
        Py_ssize_t pos = 0;
        while (PyDict_Next(o, &pos, &k, &v))
            items.emplace_back(faithful_value(k), faithful_value(v));
        return Value::mapping(std::move(items));
    }
    if (const Numpy* np = numpy_loaded(); np && is_type(o, np->ndarray))
        return Value::array(
            numpy_array(*np, py::reinterpret_borrow<py::array>(o), Elements::Faithful));
    if (auto d = date_value(o)) return *d;
    if (is_python_tree(o)) return Value::node(tree_from_python(o));
    throw TypeError("the engine has no value for an object of type " +
                    std::string(py::str(py::type::of(py::handle(o)))));
}

}  // namespace

// ---- the boundary ----------------------------------------------------------------------------

std::optional<Value> check_argument(py::handle value, py::handle key) {
    using validator::Refusal;
    PyObject* o = value.ptr();
    Refusal r = Refusal::None;
    const Numpy* np = numpy_loaded();
    if (PyList_Check(o) || PyTuple_Check(o)) {
        if (auto a = homogeneous_array(o)) return Value::array(std::move(*a));
        Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
        for (Py_ssize_t i = 0; i < n && r == Refusal::None; ++i)
            if (!is_external_scalar(PySequence_Fast_GET_ITEM(o, i))) r = Refusal::Vectorial;
    } else if (np && is_type(o, np->ndarray)) {
        r = numpy_refusal(py::reinterpret_borrow<py::array>(o));
    } else if (!is_external_scalar(o)) {
        r = Refusal::Scalar;
    }
    if (r != Refusal::None)
        throw ValueError(validator::invalid_type_message(
            r, std::string(py::str(key)), std::string(py::str(value)),
            std::string(py::str(py::type::of(value)))));
    return std::nullopt;
}

Value argument_value(py::handle value) {
    PyObject* o = value.ptr();
    if (PyList_Check(o) || PyTuple_Check(o)) return Value::array(sequence_array(o));
    if (const Numpy* np = numpy_loaded(); np && is_type(o, np->ndarray))
        return Value::array(
            numpy_array(*np, py::reinterpret_borrow<py::array>(o), Elements::Caller));
    return *scalar_value(o);
}

py::object result_object(const Value& result) {
    validator::validate_internal_values(result);
    if (!result.is_array()) return checked(plain_object(validator::sanitize(result)));
    const Array& a = result.as_array();
    auto list = py::reinterpret_steal<py::object>(PyList_New(Py_ssize_t(a.length())));
    if (!list) throw py::error_already_set();
    if (fill_typed<double>(list.ptr(), a) || fill_typed<std::int64_t>(list.ptr(), a) ||
        fill_typed<std::uint8_t>(list.ptr(), a))
        return list;
    for (std::int64_t i = 0, n = a.length(); i < n; ++i) {
        PyObject* item = plain_object(validator::sanitize(a.item(i)));
        if (!item) throw py::error_already_set();
        PyList_SET_ITEM(list.ptr(), i, item);
    }
    return list;
}

Value to_value(py::handle obj) { return faithful_value(obj.ptr()); }

TreePtr tree_from_python(py::handle root) {
    // Depth-first without recursion, so a hand-built tree of any depth converts.
    struct Frame {
        py::object node;
        py::list children;
        std::size_t next = 0;
        std::vector<Child> built;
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
            return array_object(v.as_array());
        case Kind::List:
        case Kind::Tuple: {
            py::list out;
            for (const Value& e : v.as_list()) out.append(to_object(e));
            if (v.kind() == Kind::Tuple) return py::tuple(out);
            return std::move(out);
        }
        case Kind::Mapping: {
            py::dict out;
            for (const auto& [k, e] : v.as_mapping()) out[to_object(k)] = to_object(e);
            return std::move(out);
        }
    }
    return py::none();
}

void bind_values(py::module_& m) {
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw py::error_already_set();
}

}  // namespace expression::python
