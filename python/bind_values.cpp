// Python objects <-> engine values (see values.hpp): scalars and lists in, results out, and the
// faithful conversions of direct calls. NumPy is optional: an object can only be a NumPy one
// when NumPy is loaded, so its types are looked up once it is; results become NumPy arrays and
// scalars when NumPy is importable. The readers of each kind of caller column have files of
// their own (see caller_values.hpp).
#include <sys/mman.h>

#include <algorithm>
#include <boost/container/small_vector.hpp>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "caller_values.hpp"
#include "expression/errors.hpp"
#include "functions/miscellaneous.hpp"
#include "held_objects.hpp"
#include "host/host_lock.hpp"
#include "host/utf8_points.hpp"
#include "trees.hpp"
#include "value/allocator.hpp"
#include "value/depth_guard.hpp"
#include "value/fixed_texts.hpp"
#include "value/text_form.hpp"

namespace expression::python {

// ---- NumPy, when the process has it -------------------------------------------------------

namespace {

PyTypeObject* type_attr(const py::module_& m, const char* name) {
    return reinterpret_cast<PyTypeObject*>(m.attr(name).ptr());
}

}  // namespace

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

// ---- scalars -------------------------------------------------------------------------------

std::int64_t int64_of(PyObject* o) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow) raise_int_overflow();
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

namespace {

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

}  // namespace

// Whether a caller may pass `o` as a single value: null, bool, int, float, text (subclasses
// included, so NumPy's float64 and str_), or a NumPy scalar of those kinds.
bool is_external_scalar(PyObject* o) {
    if (o == Py_None || PyLong_Check(o) || PyFloat_Check(o) || PyUnicode_Check(o)) return true;
    const Numpy* np = numpy_loaded();
    return np && (is_type(o, np->bool_) || is_type(o, np->floating) ||
                  (is_type(o, np->integer) && !is_type(o, np->timedelta64)));
}

namespace {

// An int Python keeps one object for (from -5 to 256), which every conversion hands out.
bool small_int(std::int64_t i) { return i >= -5 && i <= 256; }

}  // namespace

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

namespace {

[[noreturn]] void raise_no_value(PyObject* o) {
    throw TypeError("the engine has no value for an object of type " +
                    std::string(py::str(py::type::of(py::handle(o)))));
}

}  // namespace

// The value of a scalar the boundary has admitted.
Value admitted_value(PyObject* o) {
    if (auto v = scalar_value(o)) return std::move(*v);
    raise_no_value(o);
}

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

namespace {

// Reads the UTF-8 `s` of `points` code points into the new str `o` made for them, in its
// kind; false for ill-formed UTF-8.
bool read_into(PyObject* o, std::string_view s, std::size_t points) {
    return with_units(o, [&](auto* units) {
        if constexpr (sizeof(*units) == 1) {
            if (PyUnicode_IS_ASCII(o)) {  // every byte below 0x80, one a code point
                std::memcpy(units, s.data(), s.size());
                return true;
            }
        }
        return utf8::read_points(s, units, points) == points;
    });
}

// A new str of the UTF-8 `s`. One pass measures its code points and the widest of them, so
// the str is made in its kind at once and the text decoded straight into it: Python's own
// decoder takes a slow path at each non-ASCII byte. The empty text and one character keep
// Python's shared objects; ill-formed UTF-8 goes to Python's decoder, which raises its error.
PyObject* text_object(std::string_view s) {
    // A short text whose code points all fit one byte (ASCII, or Latin-1 as accented names
    // are) is decoded once onto the stack, which tells its length and whether it is ASCII,
    // then copied into its str: no pass to measure it first.
    constexpr std::size_t kShort = 256;
    if (s.size() > 1 && s.size() <= kShort) {
        std::uint8_t units[kShort];
        const std::size_t n = utf8::read_points(s, units, kShort);
        if (n > 1 && n <= kShort) {
            PyObject* o = PyUnicode_New(Py_ssize_t(n), n == s.size() ? 0x7F : 0xFF);
            if (o) std::memcpy(PyUnicode_1BYTE_DATA(o), units, n);
            return o;
        }
    }
    if (s.size() > 1) {
        const utf8::PointsKind text = utf8::measure_points(s);
        if (text.points > 1) {
            PyObject* o = PyUnicode_New(Py_ssize_t(text.points), text.widest);
            if (!o || read_into(o, s, text.points)) return o;
            Py_DECREF(o);
        } else if (std::uint32_t c; text.points == 1 && utf8::read_points(s, &c, 1) == 1) {
            return PyUnicode_FromOrdinal(int(c));
        }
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

// The booleans of a 1-D array into `list`. Python's True and False are each one object: their
// references are counted once for the whole array, as one increment per element would make
// every element wait on the one before.
void fill_bools(PyObject* list, const Array& a) {
    const std::uint8_t* p = a.data<std::uint8_t>();
    const std::int64_t step = a.strides()[0], n = a.length();
    Py_ssize_t trues = 0;
    for (std::int64_t i = 0; i < n; ++i) {
        const bool b = p[i * step] != 0;
        trues += b;
        PyList_SET_ITEM(list, i, b ? Py_True : Py_False);
    }
    Py_SET_REFCNT(Py_True, Py_REFCNT(Py_True) + trues);
    Py_SET_REFCNT(Py_False, Py_REFCNT(Py_False) + (n - trues));
}

// The caller's list or tuple of `n` items among `sources`, if any: where a text result equals
// the str at its place there, that str is handed back itself.
PyObject* same_length_sequence(std::span<PyObject* const> sources, std::int64_t n) {
    for (PyObject* o : sources)
        if ((PyList_CheckExact(o) || PyTuple_CheckExact(o)) && PySequence_Fast_GET_SIZE(o) == n)
            return o;
    return nullptr;
}

// Whether the code units of the str `o` (ready, of `Unit`s) are the UTF-8 text `s` decoded:
// told at once for a text of another size than `o`'s characters can take in UTF-8 (a
// concatenation's), else decoded into room for exactly as many units and compared.
template <class Unit>
bool same_units(PyObject* o, const Unit* units, std::string_view s) {
    const auto n = std::size_t(PyUnicode_GET_LENGTH(o));
    constexpr std::size_t kMostBytes = sizeof(Unit) == 1 ? 2 : sizeof(Unit) == 2 ? 3 : 4;
    if (s.size() < n || s.size() > n * kMostBytes) return false;
    boost::container::small_vector<Unit, 64> decoded(n);
    return utf8::read_points(s, decoded.data(), n) == n &&
           std::memcmp(decoded.data(), units, n * sizeof(Unit)) == 0;
}

// `candidate` when it is a plain str holding exactly `s`, else nullptr: compared with its
// UTF-8 where that is at hand (an ASCII one's characters), else with its code units, so that
// no UTF-8 is made in it (reading a list in does not make it either).
PyObject* same_str(PyObject* candidate, std::string_view s) {
    if (Py_TYPE(candidate) != &PyUnicode_Type) return nullptr;
    if (const auto kept = kept_utf8(candidate)) return *kept == s ? candidate : nullptr;
    if (!PyUnicode_IS_READY(candidate)) return nullptr;
    const bool same =
        with_units(candidate, [&](const auto* units) { return same_units(candidate, units, s); });
    return same ? candidate : nullptr;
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
    const std::int64_t n = a.length();
    for (std::int64_t i = 0; i < n; ++i) {
        // The caller's item at each place is compared: fetched well ahead, the misses overlap.
        if (items && i + std::int64_t(kObjectsAhead) < n) prefetch_object(items[i + kObjectsAhead]);
        PyList_SET_ITEM(list, i,
                        built(text_result(p[i * step], items ? items[i] : nullptr, texts),
                              "a result converted to Python"));
    }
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
            fill_bools(out, a);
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

}  // namespace

py::object checked(PyObject* o) {
    return py::reinterpret_steal<py::object>(built(o, "a Python value"));
}

namespace {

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
    // step, a reversed view). A view of a caller's block shares it as NumPy's own view would:
    // the block itself, where it lies now (not the normalised copy a caller's boolean block
    // may be read through), with the caller's array as its base. Any other keeps the buffer
    // alive through a capsule (the evaluation that made it is over, so nothing else writes to
    // it).
    std::vector<py::ssize_t> strides(a.strides().size());
    for (std::size_t d = 0; d < strides.size(); ++d)
        strides[d] = py::ssize_t(a.strides()[d]) * py::ssize_t(sizeof(T));
    const std::shared_ptr<Buffer>& buffer = a.buffer();
    T* first = buffer->template block_elements<T>() + a.offset();
    a.check_standing();
    py::object owner;
    if (const auto* block = dynamic_cast<const CallerBlock*>(buffer->host_block.get());
        block && buffer->foreign) {
        owner = py::reinterpret_borrow<py::object>(block->array());
    } else {
        auto* keep = new std::shared_ptr<Buffer>(buffer);
        owner = py::capsule(keep, [](void* p) { delete static_cast<std::shared_ptr<Buffer>*>(p); });
    }
    py::array_t<Out> out(shape, strides, reinterpret_cast<Out*>(first), owner);
    // Memory the caller's array may move or free while the call lasts: coming back, it is
    // this view again.
    if (buffer->watched()) note_handed_view(out, Value::array(a));
    return as_callers(std::move(out));
}

}  // namespace

py::tuple shape_tuple(const std::vector<py::ssize_t>& shape) {
    py::tuple t(shape.size());
    for (std::size_t i = 0; i < shape.size(); ++i) t[i] = py::int_(shape[i]);
    return t;
}

namespace {

py::object object_of(const Value& v, PlaceLookup& places);

// Gives the pages of an object array's elements already converted back to the system while
// the rest are converted, when nothing can read the array again: an export of a large result
// then never holds both the engine's elements and all their Python objects. Each converted
// element is reset to null first (releasing what it holds); a released page reads as zeros
// again, which is a null Value too, and the allocator's cache never assumes what a block
// holds.
class ReleasedPages {
public:
    // Releases nothing unless `sole` (the caller holds the only reference to the array and
    // the array the only one to its buffer) and the view covers every element of a large
    // block mapped by the engine's allocator (the sanitizer's own blocks are left to it).
    ReleasedPages(const Array& a, bool sole) {
        if (!sole || memory::kBlocksFromSanitizer || a.buffer()->foreign || !a.is_contiguous())
            return;
        auto& storage = std::get<Storage<Value>>(a.buffer()->data);
        if (a.offset() != 0 || std::size_t(a.size()) != storage.size() ||
            storage.capacity() * sizeof(Value) < memory::kLargeBlockBytes)
            return;
        storage_ = &storage;
        released_ = reinterpret_cast<std::uintptr_t>(storage.data());
    }
    ReleasedPages(const ReleasedPages&) = delete;
    ReleasedPages& operator=(const ReleasedPages&) = delete;

    // Called after element `i` (a flat index) is converted.
    void converted(std::int64_t i) noexcept {
        if (!storage_) return;
        Value* element = storage_->data() + i;
        *element = Value();
        // A huge page of elements at a time: few calls, and no huge page split.
        const std::uintptr_t to = reinterpret_cast<std::uintptr_t>(element + 1) / kPage * kPage;
        if (to < released_ + kPage) return;
        madvise(reinterpret_cast<void*>(released_), to - released_, MADV_DONTNEED);
        released_ = to;
    }
    // Called once every element is converted: frees the block without running the elements'
    // destructors. Each is null, owning nothing, and running them would read every released
    // page back in (a page of zeros read counts in the resident size as any other).
    void finish() noexcept {
        if (!storage_) return;
        union Unrun {
            Unrun() {}
            ~Unrun() {}
            Storage<Value> elements;
        } unrun;
        new (&unrun.elements) Storage<Value>(std::move(*storage_));  // leaves *storage_ empty
        ArrayAllocator<Value>().deallocate(unrun.elements.data(), unrun.elements.capacity());
        storage_ = nullptr;
    }

private:
    // The block starts on a huge-page boundary, so released ranges stay on whole huge pages.
    static constexpr std::uintptr_t kPage = memory::kHugePage;
    Storage<Value>* storage_ = nullptr;
    std::uintptr_t released_ = 0;
};

// The distinct values `a` was gathered from (see gathered_rows), when each may leave as one
// Python object for every element holding it: None, a number, a text, a date or a time of
// the engine's own, immutable and no caller's object (which each element would hand back as
// its own). Such elements hold no host object either.
const GatheredRows* shared_gather(const Array& a) {
    const GatheredRows* g = gathered_rows(a);
    if (!g) return nullptr;
    const Value* values = g->values.data<Value>();
    const bool plain = std::all_of(values, values + g->values.size(), [](const Value& v) {
        return v.kind() <= Kind::Time && !v.has_origin();
    });
    return plain ? g : nullptr;
}

// The Python objects of an object array's elements, made one by one: a date or date-time of
// the engine's own through the array's table of those made (equal ones leave as one object).
class ElementObjects {
public:
    explicit ElementObjects(std::int64_t elements)
        : dates_(
              [](const Value& v) {
                  PlaceLookup none;
                  return object_of(v, none).release().ptr();
              },
              elements) {}
    // A new reference.
    PyObject* object(const Value& v, PlaceLookup& places) {
        return MadeDates::holds(v) ? built(dates_.object(v), "an array converted to Python")
                                   : object_of(v, places).release().ptr();
    }

private:
    MadeDates dates_;
};

// The slots of a new object array of `g`'s rows: each distinct value made into its object
// once, as the elements are made one by one, and handed to every element holding it.
void fill_gathered(PyObject** slots, const GatheredRows& g, PlaceLookup& places) {
    const Value* values = g.values.data<Value>();
    const auto count = std::size_t(g.values.size());
    ElementObjects objects{std::int64_t(count)};
    std::vector<py::object> made(count);
    for (std::size_t k = 0; k < count; ++k)
        made[k] = py::reinterpret_steal<py::object>(objects.object(values[k], places));
    const std::int64_t* codes = g.codes.data();
    for (std::size_t i = 0, n = g.codes.size(); i < n; ++i)
        slots[i] = Py_NewRef(made[std::size_t(codes[i])].ptr());
}

py::object new_array_object(const Array& a, PlaceLookup& places, bool sole) {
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
            if (const GatheredRows* g = shared_gather(a)) {
                // NumPy's own array of null slots (np.empty fills them with None first), each
                // written below.
                py::array out(py::dtype("O"), shape);
                fill_gathered(static_cast<PyObject**>(out.mutable_data()), *g, places);
                return out;
            }
            auto out = py::reinterpret_borrow<py::array>(
                np->empty(shape_tuple(shape), py::arg("dtype") = "O"));
            auto** slots = static_cast<PyObject**>(out.mutable_data());
            ElementObjects objects(a.size());
            ReleasedPages released(a, sole);
            for (std::int64_t i = 0, n = a.size(); i < n; ++i) {
                PyObject* item = objects.object(a.get_flat(i), places);
                Py_XDECREF(slots[i]);
                slots[i] = item;
                released.converted(i);
            }
            released.finish();
            return out;
        }
    }
}

// The caller's array that the storage of an object or `<U` array was converted from and still
// stands for (nothing has written it since), or null.
PyObject* converted_from(const Array& a) {
    const Buffer& b = *a.buffer();
    if ((a.dtype() != DType::Object && a.dtype() != DType::Text) || b.foreign || !b.watched())
        return nullptr;
    const auto* copy = dynamic_cast<const CallerCopy*>(b.host_block.get());
    return copy ? copy->array() : nullptr;
}

// A NumPy view of the caller's array `x` itself, of elements of `kind` (an object or `<U`
// column, which the engine reads where it lies), at the places `place` takes (its offset and
// strides count x's elements in C order), with x as its base, as NumPy's own views of x are.
// Nothing where x no longer lays them out so (of more than one dimension and not C-contiguous; a
// `<U` one unaligned or byte-swapped), no longer holds every one of them, or the view has none.
std::optional<py::array> caller_view(PyObject* x, char kind, const Array& place) {
    const auto* p = py::detail::array_proxy(x);
    const auto& d = *py::detail::array_descriptor_proxy(p->descr);
    if (place.size() == 0 || d.kind != kind || !owner_holds(x)) return std::nullopt;
    if (kind == 'U' &&
        !(native_order(d) && py::detail::check_flags(x, py::detail::npy_api::NPY_ARRAY_ALIGNED_)))
        return std::nullopt;
    py::ssize_t step = d.elsize;  // the bytes from one element in C order to the next
    if (!py::detail::check_flags(x, py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_)) {
        if (p->nd != 1) return std::nullopt;
        step = p->strides[0];
    }
    const auto [first, last] = place.extent();
    if (first < 0 || std::size_t(last) >= elements_now(x)) return std::nullopt;
    std::vector<py::ssize_t> shape(place.shape().begin(), place.shape().end());
    std::vector<py::ssize_t> strides(place.strides().begin(), place.strides().end());
    for (py::ssize_t& s : strides) s *= step;
    return py::array(py::reinterpret_borrow<py::dtype>(reinterpret_cast<PyObject*>(p->descr)),
                     std::move(shape), std::move(strides), p->data + place.offset() * step,
                     py::handle(x));
}

// `made`, a NumPy array made for the engine's view `view` of the caller's array (see
// note_handed_view), or the view of the caller's array itself at `place` where there is one.
template <class Make>
py::object handed_over(PyObject* x, char kind, const Array& place, const Value& view, Make&& made) {
    std::optional<py::array> own = caller_view(x, kind, place);
    py::object out = own ? std::move(*own) : made();
    note_handed_view(out, view);
    return out;
}

// An array as a NumPy array: handed to Python code, a view of the caller's object or `<U`
// column where it views one (see caller_view); else a new one.
py::object array_object(const Array& a, PlaceLookup& places, bool sole = false) {
    PyObject* x = PythonCall::under_way > 0 && numpy_importable() ? converted_from(a) : nullptr;
    if (!x) return new_array_object(a, places, sole);
    const char kind = a.dtype() == DType::Text ? 'U' : 'O';
    return handed_over(x, kind, a, Value::array(a),
                       [&] { return new_array_object(a, places, sole); });
}

// A column of `<U` rows not made yet as a NumPy array: handed to Python code, a view of the
// caller's `<U` column it views, where there is one (see caller_view); else a new one of its
// rows as they stand.
py::object fixed_object(const Numpy& np, const Value& v, const DeferredArray& d) {
    d.check();
    const auto* column =
        PythonCall::under_way > 0 ? dynamic_cast<const FixedTextColumn*>(&d) : nullptr;
    const Value* source = column ? column->source() : nullptr;
    const auto* caller =
        source ? dynamic_cast<const DeferredColumn*>(source->unmade_array()) : nullptr;
    if (!caller) return fixed_numpy(np, d);
    return handed_over(caller->caller(), 'U', column->place(), v,
                       [&] { return fixed_numpy(np, d); });
}

bool is_python_tree(PyObject* o) {
    static PyObject* cls = py::object(py::module_::import("_core").attr("Tree")).release().ptr();
    return PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(cls));
}

// The caller's lists, tuples, dicts and object arrays whose items this thread is reading,
// innermost first, each linked to the one it is read inside, each under the depth guard.
// Reading a variable walks nothing: a container met again inside itself (as Python's repr
// writes "[...]"), or nested past the depth guard, is `carried` as the caller's object, its
// items read only when a function needs them.
struct BeingRead {
    BeingRead(PyObject* o, bool array) : object(o), outer(innermost), array(array) {
        carried = DepthGuard::full();
        for (const BeingRead* r = outer; r && !carried; r = r->outer) carried = r->object == o;
        if (carried) return;
        guard.emplace();
        innermost = this;
    }
    ~BeingRead() {
        if (!carried) innermost = outer;
    }
    BeingRead(const BeingRead&) = delete;
    BeingRead& operator=(const BeingRead&) = delete;

    // Whether this is read inside a list, tuple or dict, which is read again as a whole.
    bool inside_container() const noexcept { return outer && !outer->array; }

    PyObject* object;
    const BeingRead* outer;
    bool array;
    bool carried;
    std::optional<DepthGuard> guard;
    static inline thread_local const BeingRead* innermost = nullptr;
};

// A caller's dict as a mapping of its keys' and values' values.
[[gnu::noinline]] Value dict_contents(PyObject* o) {
    const BeingRead reading(o, false);
    if (reading.carried) return Value::host(held_object(o));
    MappingItems items;
    items.reserve(std::size_t(PyDict_GET_SIZE(o)));
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (PyDict_Next(o, &pos, &k, &v)) items.emplace_back(faithful_value(k), faithful_value(v));
    return Value::mapping(std::move(items));
}

// A caller's NumPy array. Held by reference: writes reach the caller's array when the engine
// reads it in place. Any other array is converted into storage of the engine's own, converted
// again from the caller's array after Python code ran (see CallerCopy).
[[gnu::noinline]] Value array_contents(const Numpy& np, PyObject* o) {
    auto a = py::reinterpret_borrow<py::array>(o);
    check_owner_holds(o);
    if (auto view = shared_numpy_array(a, true)) return Value::array(std::move(*view));
    // Elements the engine has no kind for (complex, bytes, datetime64 ...): the array is
    // carried as it came, and `solve` refuses it as a result as it refuses it going in.
    if (refused_kind(a.dtype().kind())) return refused_column(a);
    if (a.dtype().kind() == 'O') {
        // Made C-ordered once, for the deferred form or else the conversion; read in place
        // only where that is the caller's own array.
        check_caller_size(std::uint64_t(a.size()));
        const Shape shape(a.shape(), a.shape() + a.ndim());
        auto native = c_contiguous(a, nullptr);
        const BeingRead reading(o, true);
        if (reading.carried) return carried_objects(native, shape);
        if (native.ptr() == o)
            if (auto deferred = deferred_objects(native, shape)) return std::move(*deferred);
        return Value::array(watched(object_array(native, shape, Elements::Faithful),
                                    std::make_shared<const CallerCopy>(a)));
    }
    if (a.dtype().kind() == 'U') {
        check_caller_size(std::uint64_t(a.size()));
        if (auto deferred = deferred_texts(a)) return std::move(*deferred);
    }
    return Value::array(
        watched(numpy_array(np, a, Elements::Faithful), std::make_shared<const CallerCopy>(a)));
}

// The value of `o` itself, the items of a container converted by ContainerItems. Nested
// containers are read through here, a thousand levels deep: what is not on that path stays
// out of its frame.
Value faithful_contents(PyObject* o) {
    if (auto v = scalar_value(o)) return std::move(*v);
    if (PyList_Check(o) || PyTuple_Check(o)) {
        const BeingRead reading(o, false);
        return faithful_sequence(o, reading.carried, reading.inside_container());
    }
    if (PyDict_Check(o)) return dict_contents(o);
    if (const Numpy* np = numpy_loaded(); np && is_type(o, np->ndarray))
        return array_contents(*np, o);
    if (auto d = date_value(o)) return std::move(*d);
    if (is_python_tree(o)) return Value::node(tree_from_python(o));
    // Anything else is carried as it came.
    return Value::host(held_object(o));
}

}  // namespace

Value faithful_value(PyObject* o) {
    // A view the engine handed to Python code comes back as that view, which reads the
    // caller's array as it now stands, not as the memory its NumPy array was made over; left
    // as it is, it is still the object Python code returned.
    if (std::optional<Value> view = handed_view(o)) return carried(std::move(*view), o);
    return carried(faithful_contents(o), o);
}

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
        r = numpy_refusal(a, is_external_scalar);
        // A view converts nothing, so no conversion error can come before a later check.
        if (r == Refusal::None) {
            if (auto view = shared_numpy_array(a)) return Value::array(std::move(*view));
            check_caller_size(std::uint64_t(a.size()));  // before any argument is copied
        }
    } else if (!is_external_scalar(o)) {
        r = Refusal::Scalar;
    }
    // Written as Python writes it, the key's text first, by the routine that refuses results.
    if (r != Refusal::None)
        validator::raise_refused(r, std::string(py::str(key)), Value::host(held_object(value)));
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
    // A subclass carries its own object already, and a small int needs nothing (Python shares
    // them); an exact str, float or other int carries its place among the arguments, so a
    // Python function of the table is handed the caller's very object, and so is the result.
    if (!v.has_origin() && (PyUnicode_CheckExact(o) || PyFloat_CheckExact(o) ||
                            (PyLong_CheckExact(o) && !small_int(v.as_int()))))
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

// Whether `o` may be a result or one of its elements: the caller's scalars, the SDK's Date and
// DateTime, or a parse-tree node.
bool is_internal_scalar(PyObject* o) {
    if (is_external_scalar(o) || is_python_tree(o)) return true;
    static PyObject* classes =
        py::make_tuple(datetime_class("Date"), datetime_class("DateTime")).release().ptr();
    const int is = PyObject_IsInstance(o, classes);
    if (is < 0) throw py::error_already_set();
    return is == 1;
}

[[noreturn]] void refuse_result(validator::Refusal r, const Value& result) {
    validator::raise_refused(r, "None", result);
}

// The result's check before the engine's own: a NumPy array it stands for as it came (one the
// engine has no kind for, or a subclass, whose items are what iterating it gives) is checked
// as the boundary checks a NumPy array.
void check_result_numpy(const Value& result) {
    const Numpy* np = numpy_loaded();
    if (!np || !(result.kind() == Kind::Host || result.is_array())) return;
    PyObject* o =
        result.kind() == Kind::Host ? held_python_object(result.as_host()) : original(result);
    if (!o || !is_type(o, np->ndarray)) return;
    // A plain array the engine read is checked as its elements, by the engine's own check.
    const char kind = py::detail::array_descriptor_proxy(py::detail::array_proxy(o)->descr)->kind;
    if (result.is_array() && Py_TYPE(o) == np->ndarray && !refused_kind(kind)) return;
    const auto r = numpy_refusal(py::reinterpret_borrow<py::array>(o), is_internal_scalar);
    if (r != validator::Refusal::None) refuse_result(r, result);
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
    if (r != Refusal::None) refuse_result(r, result);
}

}  // namespace

py::object result_object(const Value& result, std::span<PyObject* const> sources) {
    check_result_numpy(result);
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

py::object to_object(Value&& v) {
    PlaceLookup places;
    if (v.kind() != Kind::Array || v.unmade_array()) return object_of(v, places);
    if (PyObject* o = original(v, places)) return py::reinterpret_borrow<py::object>(o);
    DepthGuard guard;  // as `object_of` counts an array
    std::shared_ptr<const Array> a = v.array_ptr();
    v = Value();
    // Only this reference reaches the array, and only the array its buffer: nothing else can
    // read the elements again once they are converted.
    const bool sole = a.use_count() == 1 && a->buffer().use_count() == 1;
    py::object out = array_object(*a, places, sole);
    // Elements that hold no host object are freed without the GIL, as long work.
    if (sole && shared_gather(*a)) {
        const WithoutHostLock unlocked(a->size());
        a.reset();
    }
    return out;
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
                if (const Numpy* np = numpy_importable()) return fixed_object(*np, v, *d);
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

void bind_values(py::module_& m) { import_datetime_api(); }

}  // namespace expression::python