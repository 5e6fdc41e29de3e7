// What the readers of caller values share (bind_values.cpp, which reads scalars and lists and
// hands results back, and one file per kind of caller column: caller_numbers.cpp for NumPy's
// numeric arrays, caller_texts.cpp for `<U` columns, caller_objects.cpp for object columns,
// caller_dates.cpp for dates and times). Every function here runs with the GIL held.
#pragma once

#include <pybind11/numpy.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <boost/container/small_vector.hpp>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "expression/settings.hpp"
#include "held_objects.hpp"
#include "host/utf8_points.hpp"
#include "validator.hpp"
#include "value/checked.hpp"
#include "value/hashing.hpp"
#include "values.hpp"

namespace expression::python {

// ---- NumPy, when the process has it (bind_values.cpp) ----------------------------------------

struct Numpy {
    py::module_ module;
    PyTypeObject *ndarray, *generic, *bool_, *integer, *timedelta64, *floating, *str_;
    py::object bool_type, int64_type, float64_type, str_type, empty;
};

// NumPy's types once NumPy is loaded in this process, else nullptr. A blocked import
// (`sys.modules["numpy"] = None`) or a NumPy still being imported counts as not loaded.
const Numpy* numpy_loaded();
// NumPy for building results: imported when importable (tried once; without it results are
// plain Python values).
const Numpy* numpy_importable();

inline bool is_type(PyObject* o, PyTypeObject* t) { return PyObject_TypeCheck(o, t); }

// ---- scalars and results (bind_values.cpp) ---------------------------------------------------

// A Python int within 64 bits (OverflowError beyond).
std::int64_t int64_of(PyObject* o);
// Whether a caller may pass `o` as a single value: null, bool, int, float, text (subclasses
// included), or a NumPy scalar of those kinds.
bool is_external_scalar(PyObject* o);
// The value of an object `is_external_scalar` admits (nothing: not a scalar).
std::optional<Value> scalar_value(PyObject* o);
// The value of a scalar the boundary has admitted.
Value admitted_value(PyObject* o);
// The faithful value of any Python object, carrying it (see `carried`).
Value faithful_value(PyObject* o);
// A new Python object, or the MemoryError of a failed allocation named after what was being
// built (any other Python error as it is).
PyObject* built(PyObject* o, const char* what);
py::object checked(PyObject* o);
py::tuple shape_tuple(const std::vector<py::ssize_t>& shape);

// ---- items of caller containers ------------------------------------------------------------

// A str's UTF-8 where it is at hand, read without a call: an ASCII one's characters are its
// own, any other's once made and kept in it; nothing before then.
inline std::optional<std::string_view> kept_utf8(PyObject* o) noexcept {
    if (PyUnicode_IS_COMPACT_ASCII(o))
        return std::string_view(static_cast<const char*>(PyUnicode_DATA(o)),
                                std::size_t(PyUnicode_GET_LENGTH(o)));
    const auto* u = reinterpret_cast<const PyCompactUnicodeObject*>(o);
    if (!u->utf8) return std::nullopt;
    return std::string_view(u->utf8, std::size_t(u->utf8_length));
}

inline bool has_utf8(PyObject* o) noexcept { return kept_utf8(o).has_value(); }

// `f` over the code units of a ready str `o`, as a pointer to its units (one, two or four
// bytes each): the one place that dispatches on a str's kind.
template <class F>
decltype(auto) with_units(PyObject* o, F&& f) {
    switch (PyUnicode_KIND(o)) {
        case PyUnicode_1BYTE_KIND:
            return f(PyUnicode_1BYTE_DATA(o));
        case PyUnicode_2BYTE_KIND:
            return f(PyUnicode_2BYTE_DATA(o));
        default:
            return f(reinterpret_cast<std::uint32_t*>(PyUnicode_4BYTE_DATA(o)));
    }
}

// Whether an exact str has a UTF-8 form, told from its code units without making it (which
// costs an allocation and a copy under the GIL): one of a byte a unit always has one, a wider
// one unless it holds a lone surrogate.
inline bool encodable_str(PyObject* o) noexcept {
    if (has_utf8(o)) return true;
    if (!PyUnicode_IS_READY(o)) return false;
    return with_units(o, [n = std::size_t(PyUnicode_GET_LENGTH(o))](const auto* units) {
        if constexpr (sizeof(*units) == 1) {
            return true;
        } else {
            return std::none_of(units, units + n,
                                [](auto u) { return (std::uint32_t(u) & 0xFFFFF800u) == 0xD800u; });
        }
    });
}

// The UTF-8 of an exact str `encodable_str` admits: at hand, or made now and kept in it (GIL
// held); nothing when it cannot be made, the error cleared.
inline std::optional<std::string_view> made_utf8(PyObject* o) noexcept {
    if (const auto kept = kept_utf8(o)) return kept;
    if (!encodable_str(o)) return std::nullopt;
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(o, &n);
    if (!s) {
        PyErr_Clear();
        return std::nullopt;
    }
    return std::string_view(s, std::size_t(n));
}

// The UTF-8 of an exact str into `bytes`, its view into `out`: its UTF-8 where it is at hand,
// else written from its code units (nothing is made or kept in the str, which costs an
// allocation and a copy under the GIL, and the units are read where the str's header already
// brought them); false for a str that holds a lone surrogate (the one unit pass that sizes the
// text finds it) or is not ready. Trailing NULs (U+0000) are dropped, as np.array drops them,
// with `nul_ended` told whether there were any. The view is written where it is kept, not
// handed back through memory: a pass over a column's items stores one per item.
inline bool store_utf8(PyObject* o, TextBytes& bytes, TextView& out, bool& nul_ended) {
    if (const auto kept = kept_utf8(o)) {
        nul_ended = has_trailing_nul(*kept);
        out = bytes.store(without_trailing_nuls(*kept));
        return true;
    }
    if (!PyUnicode_IS_READY(o)) return false;
    return with_units(o, [&](const auto* units) {
        std::size_t n = std::size_t(PyUnicode_GET_LENGTH(o));
        nul_ended = n > 0 && units[n - 1] == 0;
        while (n > 0 && units[n - 1] == 0) --n;
        const std::size_t size = utf8::points_size(units, n);
        if (size == SIZE_MAX) return false;
        out = bytes.make(size, [&](char* d) { utf8::write_points(units, n, size, d); });
        return true;
    });
}

// Whether `test(item)` holds for each of `n` items (a null item is None), tried in order with
// the one well ahead fetched meanwhile (see prefetch_object); stops at the first that fails.
template <class Test>
bool all_items(PyObject* const* items, std::size_t n, Test test) {
    for (std::size_t i = 0; i < n; ++i) {
        if (i + kObjectsAhead < n) prefetch_object(items[i + kObjectsAhead]);
        if (!test(items[i] ? items[i] : Py_None)) return false;
    }
    return true;
}

// ---- arrays in -------------------------------------------------------------------------------

// A new array (through the engine's array storage, under the size limit) whose every element
// the caller then writes: the one place the boundary's incoming buffers are made.
inline Array written_array(DType dtype, Shape shape) { return Array(dtype, std::move(shape)); }

// Caller arrays and sequences are held to the size limit before anything of them is
// converted or copied (a broadcast view of 8 bytes can stand for gigabytes).
inline void check_caller_size(std::uint64_t count) { check_size(count, "a caller array"); }

// Whether a NumPy array's elements are in this machine's byte order.
inline bool native_order(const py::detail::PyArrayDescr_Proxy& d) noexcept {
    constexpr char kNative = std::endian::native == std::endian::little ? '<' : '>';
    return d.byteorder == '=' || d.byteorder == '|' || d.byteorder == kNative;
}

// NumPy's C-contiguous form of `a` (the array itself when it already is one), with elements
// of `dtype` (null: its own). NumPy's own error leaves as it is (caller_numbers.cpp).
py::array c_contiguous(const py::array& a, PyObject* dtype);

// How many elements a NumPy array holds as it now lies (the product of its shape). GIL held.
inline std::size_t elements_now(PyObject* a) noexcept {
    const auto* p = py::detail::array_proxy(a);
    std::size_t count = 1;
    for (int d = 0; d < p->nd; ++d) count *= std::size_t(p->dimensions[d]);
    return count;
}

// How a NumPy array lies: its data, element type, layout flags, shape and strides. Host code
// may change any of them while the engine holds the array (`resize`, or assigning `shape`,
// `strides` or `dtype`), so what the engine read in place remembers how the array lay then.
// Read with the GIL held.
struct ArrayLayout {
    explicit ArrayLayout(PyObject* a) noexcept;
    bool operator==(const ArrayLayout&) const = default;

    const void* data;
    char kind, byteorder;
    int itemsize, flags;
    boost::container::small_vector<py::ssize_t, 4> dims;  // the shape, then the strides
};

// A caller's NumPy array whose block of numbers the engine reads in place (see HostBlock): it
// holds the array, remembers how it lay when read, and tells where its block lies now.
class CallerBlock final : public HostBlock {
public:
    explicit CallerBlock(py::handle a);
    ~CallerBlock() override;
    CallerBlock(const CallerBlock&) = delete;
    CallerBlock& operator=(const CallerBlock&) = delete;

    // Whether the array still lies as when the engine read it. GIL held.
    bool stands_as_read() const noexcept { return ArrayLayout(array_) == read_; }
    std::optional<Extent> now(std::size_t element_size) const override;
    // The caller's array (borrowed).
    PyObject* array() const noexcept { return array_; }

private:
    PyObject* array_;  // a reference of its own
    ArrayLayout read_;
};

// A caller's NumPy array whose elements the engine converted into storage of its own (an object
// or `<U` column, numbers of another width or layout): it holds the array and, after Python
// code ran, converts it again as it now stands into that storage (see HostBlock::refill).
class CallerCopy final : public HostBlock {
public:
    explicit CallerCopy(py::handle a) : array_(Py_NewRef(a.ptr())) {}
    ~CallerCopy() override;
    CallerCopy(const CallerCopy&) = delete;
    CallerCopy& operator=(const CallerCopy&) = delete;

    void refill(Buffer& b) const override;
    // The caller's array (borrowed).
    PyObject* array() const noexcept { return array_; }

private:
    PyObject* array_;  // a reference of its own
};

// `made`, an array just converted from the caller's array `source` holds, as storage that is
// converted again from it once Python code has run (nothing for a view of the caller's block,
// which follows the block itself).
Array watched(Array made, std::shared_ptr<const CallerCopy> source);

// Whether a value converted from the caller's array or list `caller` (see as_it_stands) still
// stands for it as it now stands: what it reads in place still lies as when read; storage
// converted from an array that still has the shape and the element type it was converted to
// (converted again in place: see CallerCopy); true for a value that reads nothing of it.
// False for a list made into the engine's elements, which the caller may have changed since.
// GIL held.
bool stands_as_read(const Value& held, PyObject* caller);

// The blocks of this thread's running `solve` that its arguments read where the caller holds
// them (copy-on-write views of their arrays): `solve` works on the caller's values as they
// stood at the call, so they are copied into memory of the engine's own before any Python
// code runs during it, which could move or free them. One lives for each `solve`; a nested
// one keeps the outer one's blocks aside until it ends.
class SolveBlocks {
public:
    SolveBlocks() noexcept;
    ~SolveBlocks();
    SolveBlocks(const SolveBlocks&) = delete;
    SolveBlocks& operator=(const SolveBlocks&) = delete;

    // Notes a block of the running solve's arguments (nothing outside a solve).
    static void add(const std::shared_ptr<Buffer>& block);
    // Copies every block noted so far, before Python code runs.
    static void copy_all();

private:
    std::vector<std::weak_ptr<Buffer>> blocks_;
    SolveBlocks* outer_;
};

enum class Elements { Caller, Faithful };

// Each element of a result leaving as a list becomes a Python object and a list slot, about
// four times an element's 8 bytes: the size limit counts them so.
constexpr std::uint64_t kObjectsPerElement = 4;

// An array the Python layer makes only at the first need of its elements (see
// DeferredArray), under the GIL, which also orders two threads that both ask.
class DeferredUnderGil : public DeferredArray {
public:
    const Array& array() const override {
        if (const Array* a = made_array()) return *a;
        py::gil_scoped_acquire gil;
        if (!made_.load(std::memory_order_relaxed)) keep(make());
        return *array_;
    }
    bool made() const noexcept final { return made_.load(std::memory_order_acquire); }

protected:
    /// The engine's array, with the GIL held (unless an override of `array` calls it
    /// otherwise).
    virtual Array make() const = 0;
    /// The array once made, else null.
    const Array* made_array() const noexcept {
        return made_.load(std::memory_order_acquire) ? &*array_ : nullptr;
    }
    /// Keeps `a` as the array, once: the caller orders the threads that make it.
    const Array& keep(Array a) const {
        array_.emplace(std::move(a));
        made_.store(true, std::memory_order_release);
        return *array_;
    }

private:
    mutable std::atomic<bool> made_{false};
    mutable std::optional<Array> array_;
};

// A caller's NumPy column made into the engine's array only at the first need of its
// elements. It holds the column's NumPy array (let go as `release_reference` lets go).
class DeferredColumn : public DeferredUnderGil {
public:
    explicit DeferredColumn(py::array native)
        : native_(std::move(native)),
          read_(native_.ptr()),
          source_(std::make_shared<const CallerCopy>(native_)) {
        read_where_host_holds_it();
    }
    ~DeferredColumn() override { release_reference(native_.release().ptr()); }
    DeferredColumn(const DeferredColumn&) = delete;
    DeferredColumn& operator=(const DeferredColumn&) = delete;

    // Whether the column's array still lies as when it was read. GIL held.
    bool stands_as_read() const noexcept { return ArrayLayout(native_.ptr()) == read_; }
    // Whether the column reads the caller's array `a` itself (not a copy made of it).
    bool reads(PyObject* a) const noexcept { return native_.ptr() == a; }
    // The array the column reads (borrowed).
    PyObject* caller() const noexcept { return native_.ptr(); }

protected:
    // The array made of the column, converted again from it after Python code ran.
    Array watched(Array made) const { return python::watched(std::move(made), source_); }

    py::array native_;
    mutable ArrayLayout read_;  // how native_ lay when read

private:
    std::shared_ptr<const CallerCopy> source_;
};

// ---- NumPy's numeric arrays (caller_numbers.cpp) ---------------------------------------------

// A new engine array from a NumPy array of any layout and byte order; integer and float
// widths become int64 and float64. Object elements are converted as `elements` says.
Array numpy_array(const Numpy& np, const py::array& a, Elements elements);
// A caller's NumPy array of elements the engine has no kind for (see refused_kind), held as
// it came: reading its elements raises what `numpy_array` raises for it.
Value refused_column(const py::array& a);
// A NumPy array as an evaluation's variable: a view of the caller's buffer where the element
// type allows one (float64, int64, bool), else nothing.
std::optional<Array> shared_numpy_array(const py::array& a, bool in_place = false);
// Whether a NumPy array's elements lie inside the memory the array owning them holds now:
// a view (the caller's own, or one Python code made or handed back) whose owner was resized
// with refcheck=False points into memory that may be freed, though its own data pointer,
// shape and strides are as they were. Every look at a caller's array asks it, the first and
// each one after Python code ran. GIL held.
bool owner_holds(PyObject* a) noexcept;
// Raises the ValueError of a caller's array that changed (raise_array_changed) where
// `owner_holds(a)` does not hold.
void check_owner_holds(PyObject* a);
// Whether a NumPy array's elements are of a type the engine has no kind for (complex, bytes,
// void, structured, datetime64, timedelta64).
bool refused_kind(char kind);
// What `solve`'s boundary refuses of a NumPy array (TypeError for a 0-d one), its items along
// the first axis tested by `scalar` (the caller's scalars going in, a result's coming out).
validator::Refusal numpy_refusal(const py::array& a, bool (*scalar)(PyObject*));

// ---- `<U` columns (caller_texts.cpp) ---------------------------------------------------------

// Raises the error Python raises encoding `n` UCS4 units of which one has no UTF-8 form.
[[noreturn]] void refuse_ucs4(const std::uint32_t* units, std::size_t n);
// The code points of a UTF-8 text into `out` (room for `utf8_length(s)` units), giving their
// count; ill-formed UTF-8 raises the error Python raises decoding it.
std::size_t to_ucs4(std::string_view s, std::uint32_t* out);
// NumPy's fixed-width UCS4 texts of any layout and byte order as the engine's text array,
// held to the size limit by the code points the rows hold.
Array text_array(const py::array& a);
// The deferred form of a caller's `<U` array, or nothing for a 0-d or an empty one and for a
// layout the engine does not read in place (which `text_array` converts).
std::optional<Value> deferred_texts(const py::array& a);
// The engine's text array as a new NumPy `<U` array of `shape`.
py::array text_numpy(const Numpy& np, const Array& a, const std::vector<py::ssize_t>& shape);
// A column of fixed-width texts not made into the engine's array as a new NumPy `<U` array
// of its rows as they stand.
py::array fixed_numpy(const Numpy& np, const DeferredArray& d);

// ---- lists and tuples (caller_lists.cpp) -----------------------------------------------------

// The items of a list (`n` of them, at least one) of one exact kind, float, int within 64
// bits, bool or str, as one array made in one pass; nothing for any other list. Texts are held
// as np.array holds them, their trailing NULs dropped; with `whole_texts` a text ending in
// U+0000 gives nothing instead, so that every text held is its item's whole text.
std::optional<Array> one_kind_array(PyObject** items, Py_ssize_t n, bool whole_texts = false);
// np.array of a caller's flat list or tuple for `solve`, or nothing when an item is no scalar
// the boundary admits. Integers beyond 64 bits raise OverflowError.
std::optional<Array> list_array(PyObject* seq);
// A caller's list or tuple as a host list of the engine, carrying the caller's object: items
// of one kind held as one array (a list of str made into it only at the first need of its
// elements, from its items as they then stand), any others converted one by one
// (`faithful_value`), each item carrying its place in the list. One `met_again` inside itself
// (while its own items are being read), or nested past the depth guard, is held as the list of
// str is, read only if asked. A list not read `inside` another container (an empty one too) is
// read afresh when used after Python code ran.
Value faithful_sequence(PyObject* o, bool met_again = false, bool inside = false);

// ---- object columns (caller_objects.cpp) -----------------------------------------------------

// The elements of a NumPy object array, each as an item of the array (see ContainerItems).
Array object_array(const py::array& a, const Shape& shape, Elements elements);
// The deferred form of a caller's C-ordered object array, or nothing when an element could
// fail to convert or there are none.
std::optional<Value> deferred_objects(py::array native, const Shape& shape);
// A caller's C-ordered object array of any items held as it is, its items converted only when
// its elements are first needed: one met again inside itself, or nested past the depth guard,
// which reading a variable does not walk.
Value carried_objects(py::array native, const Shape& shape);

// ---- dates and times (caller_dates.cpp) ------------------------------------------------------

// Loads Python's datetime C API for the date readers (once, when the module loads).
void import_datetime_api();
// A class of orvanta.core.datetime ("Date", "DateTime").
py::object datetime_class(const char* name);
// Python date, datetime and time objects (subclasses included) whose fields read, else
// nothing: a date-time whose `utcoffset()` raises (pandas' NaT) is no date to the engine.
std::optional<Value> date_value(PyObject* o);
// Whether `o` is a plain date (see HostObject::plain_date): of Python's `date` itself or
// exactly orvanta.core.datetime's Date, which compares with dates and date-times as the
// engine's own Date does.
bool plain_date_object(PyObject* o);
py::object time_object(std::int64_t micros);
py::object date_object(Date d);
py::object date_time_object(DateTime t);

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

}  // namespace expression::python
