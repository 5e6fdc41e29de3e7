// NumPy's object columns: their items converted in place (each carrying its place in the
// column), or a column of exact str, floats, None and booleans held as it lies (DeferredObjects)
// until the engine needs its elements.
#include "caller_values.hpp"

namespace expression::python {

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

namespace {

// Whether Python keys its str hash per process (not with PYTHONHASHSEED=0), so that no chosen
// texts share one: only then do tables of texts take it for their own.
bool keyed_str_hash() {
    static const bool keyed = [] {
        PyObject* flags = PySys_GetObject("flags");  // borrowed
        return flags && py::handle(flags).attr("hash_randomization").cast<int>() != 0;
    }();
    return keyed;
}

// Whether an item reads in place (HostTexts): an exact str with a UTF-8 form (made only when
// its text is read: a column worked once per distinct value reads most items' code units
// alone), None (or a slot not yet written), an exact float, a boolean, or an exact int
// within 64 bits (a gathered column holds the objects made of the engine's integers). Asks
// nothing that could run Python code.
bool readable(PyObject* o) noexcept {
    if (!o || o == Py_None) return true;
    PyTypeObject* t = Py_TYPE(o);
    if (t == &PyUnicode_Type) return encodable_str(o);
    if (t == &PyFloat_Type || t == &PyBool_Type) return true;
    if (t != &PyLong_Type) return false;
    int overflow = 0;
    PyLong_AsLongLongAndOverflow(o, &overflow);  // an exact int raises nothing
    return overflow == 0;
}

// A reference to each of `n` items (a null item is None) for as long as this lives. GIL held.
class HeldItems {
public:
    HeldItems(PyObject* const* items, std::size_t n) : items_(n) {
        for (std::size_t i = 0; i < n; ++i) items_[i] = Py_NewRef(items[i] ? items[i] : Py_None);
    }
    ~HeldItems() {
        for (PyObject* o : items_) Py_DECREF(o);
    }
    HeldItems(const HeldItems&) = delete;
    HeldItems& operator=(const HeldItems&) = delete;
    PyObject* const* items() const noexcept { return items_.data(); }

private:
    Storage<PyObject*> items_;
};

// A caller's object array whose items were all exact str (with a UTF-8 form), exact floats,
// None or booleans when it was read, made into the engine's object array only when the
// engine needs its elements: handed back to the host (to a Python function of the table, as
// the result) it never is, and comparisons with texts, the string functions' rules and
// gathering (append, insert, delete, concatenate) read its items where they lie
// (HostTexts), each use with the GIL held from start to end and no Python code run in it.
// The column holds the array, not each item, as NumPy's own operations do: what keeps an
// item takes its reference (a gathered column's new array, a made array's value). Python code
// may replace items or resize the array between two uses (a Python function of the table,
// another thread): each use reads it as it then stands, as NumPy would, and an item no longer
// of those kinds, or an array of another size, sends the use to the general path, which
// converts the array as it then stands. Once made, the array is what this column gives, and
// a use after Python code ran converts the caller's array again into it, in place, so views
// of it follow (see CallerCopy). A gathered column is read the same way over its new array. A
// column of any other items is only held (`carried_objects`): made when first needed, never
// read in place.
class DeferredObjects final : public DeferredColumn {
public:
    // `in_place`: whether its items were all of the kinds read in place (see `readable`).
    DeferredObjects(py::array native, Shape shape, bool in_place = true)
        : DeferredColumn(std::move(native)),
          in_place_(in_place),
          shape_(std::move(shape)),
          texts_{nullptr,
                 std::size_t(shape_size(shape_)),
                 shape_,
                 &read_texts,
                 &item_value,
                 &gather_items,
                 this,
                 &current,
                 keyed_str_hash() ? &item_hashes : nullptr,
                 keyed_str_hash() ? &utf8_hash : nullptr,
                 &item_units,
                 &hold_items,
                 &let_go_of_items} {}
    const HostTexts* host_texts() const noexcept override { return in_place_ ? &texts_ : nullptr; }

private:
    // The items to read now: the array's own while it still holds as many in C order where
    // its owner still holds them, else null. GIL held.
    const void* const* items_now() const noexcept {
        PyObject* a = native_.ptr();
        const auto* proxy = py::detail::array_proxy(a);
        if (py::detail::array_descriptor_proxy(proxy->descr)->kind != 'O' ||
            !py::detail::check_flags(a, py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_) ||
            !owner_holds(a))
            return nullptr;
        return elements_now(a) == texts_.count ? reinterpret_cast<const void* const*>(proxy->data)
                                               : nullptr;
    }
    static PyObject* const* as_objects(const void* const* items) noexcept {
        return static_cast<PyObject* const*>(static_cast<const void*>(items));
    }
    static const void* const* current(const HostTexts& t) noexcept {
        return static_cast<const DeferredObjects*>(t.owner)->items_now();
    }

    Array make() const override {
        const void* const* now = items_now();
        if (!now) {  // resized or given other strides since it was read: as it now stands
            check_owner_holds(native_.ptr());
            const Shape shape(native_.shape(), native_.shape() + native_.ndim());
            check_caller_size(std::uint64_t(native_.size()));
            return watched(object_array(c_contiguous(native_, nullptr), shape, Elements::Faithful));
        }
        // Converted where they lie when none of them can run Python code on the way (which
        // could replace the others or move the array); else from a reference to each taken
        // first.
        PyObject* const* objects = as_objects(now);
        std::optional<HeldItems> held;
        if (!std::all_of(objects, objects + texts_.count, readable))
            objects = held.emplace(objects, texts_.count).items();
        ContainerItems items(native_);
        Storage<Value> values;
        items.convert(objects, texts_.count, values, faithful_value);
        Array out = Array::from_vector(std::move(values)).reshaped(shape_);
        out.buffer()->source = items.container();
        return watched(std::move(out));
    }

    // The UTF-8 of each exact str (see `readable`; made and kept in it when first read), a
    // null view for any other item that reads in place; false at the first item that does not.
    static bool read_texts(const void* const* items, std::size_t n,
                           std::string_view* out) noexcept {
        for (std::size_t k = 0; k < n; ++k) {
            if (k + kObjectsAhead < n) prefetch_object(as_objects(items)[k + kObjectsAhead]);
            PyObject* o = static_cast<PyObject*>(const_cast<void*>(items[k]));
            if (o && Py_TYPE(o) == &PyUnicode_Type) {
                const std::optional<std::string_view> utf8 = made_utf8(o);
                if (!utf8) return false;
                out[k] = *utf8;
            } else if (readable(o)) {
                out[k] = std::string_view();
            } else {
                return false;
            }
        }
        return true;
    }

    // Each exact str's code units as Python stores them (its kind and canonical form make
    // equal texts equal units); none for any other item that reads in place. A held item was
    // checked when it was taken: its type, kind and units are all that is read, which no
    // other thread writes.
    static bool item_units(const void* const* items, std::size_t n, HostUnits* out,
                           bool held) noexcept {
        for (std::size_t k = 0; k < n; ++k) {
            if (k + kObjectsAhead < n) prefetch_object(as_objects(items)[k + kObjectsAhead]);
            PyObject* o = static_cast<PyObject*>(const_cast<void*>(items[k]));
            if (o && Py_TYPE(o) == &PyUnicode_Type) {
                if (!held && !encodable_str(o)) return false;
                const auto width = unsigned(PyUnicode_KIND(o));
                out[k] = {PyUnicode_DATA(o), std::size_t(PyUnicode_GET_LENGTH(o)) * width, width};
            } else if (held || readable(o)) {
                out[k] = {nullptr, 0, 0};
            } else {
                return false;
            }
        }
        return true;
    }

    // A reference to each item (None for a slot not yet written), or none at an item that
    // does not read in place.
    static const void* const* hold_items(const void* const* items, std::size_t n) {
        auto held = std::make_unique<PyObject*[]>(n);
        for (std::size_t k = 0; k < n; ++k) {
            if (k + kObjectsAhead < n) prefetch_object(as_objects(items)[k + kObjectsAhead]);
            PyObject* o = static_cast<PyObject*>(const_cast<void*>(items[k]));
            if (!readable(o)) {
                let_go_of_items(reinterpret_cast<const void* const*>(held.release()), k);
                return nullptr;
            }
            held[k] = Py_NewRef(o ? o : Py_None);
        }
        return reinterpret_cast<const void* const*>(held.release());
    }

    static void let_go_of_items(const void* const* held, std::size_t n) noexcept {
        PyObject* const* objects = as_objects(held);
        for (std::size_t k = 0; k < n; ++k) {
            if (k + kObjectsAhead < n) prefetch_object(objects[k + kObjectsAhead]);
            Py_DECREF(objects[k]);
        }
        delete[] objects;
    }

    // Python's hash of each exact str, kept in it once made (0 for any other item).
    static void item_hashes(const void* const* items, std::size_t n, std::uint64_t* out) noexcept {
        for (std::size_t k = 0; k < n; ++k) {
            PyObject* o = static_cast<PyObject*>(const_cast<void*>(items[k]));
            out[k] = o && PyUnicode_CheckExact(o) ? std::uint64_t(PyObject_Hash(o)) : 0;
        }
    }

    // Python's hash of the str of a UTF-8 text, or nothing for bytes no str has.
    static std::optional<std::uint64_t> utf8_hash(std::string_view utf8) {
        auto text = py::reinterpret_steal<py::object>(
            PyUnicode_DecodeUTF8(utf8.data(), Py_ssize_t(utf8.size()), nullptr));
        if (!text) {
            if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) throw py::error_already_set();
            PyErr_Clear();
            return std::nullopt;
        }
        return std::uint64_t(PyObject_Hash(text.ptr()));
    }

    // An item that is no str but reads in place, as the array made of the column holds it.
    static Value item_value(const void* item) noexcept {
        PyObject* o = static_cast<PyObject*>(const_cast<void*>(item));
        return *scalar_value(o ? o : Py_None);
    }

    // The object of a single value of the engine, as NumPy's cast of it to an object makes it
    // (a new object, never the caller's), its UTF-8 kept in it when it is a str.
    static py::object single_object(const Value& v) {
        py::object o = to_object(v.without_origin().with_np(false));
        if (PyUnicode_Check(o.ptr()) && !PyUnicode_AsUTF8AndSize(o.ptr(), nullptr))
            throw py::error_already_set();
        return o;
    }

    // A new object array of the runs' items, a reference each as NumPy's copy holds them,
    // read as a caller's column is (deferred, and the array itself when handed back); nothing
    // when handing it back would pass the size limit, which the general path then raises, or
    // when a column's items are not as read (the general path then reads them as they stand).
    // The Python objects it needs are made first, then the items copied with no Python code
    // run in between.
    static std::optional<Value> gather_items(std::span<const HostRun> runs, std::size_t total) {
        if (size_mul(total, kObjectsPerElement) > settings::max_elements()) return std::nullopt;
        std::vector<py::object> singles(runs.size());  // each run's object of its single value
        for (std::size_t k = 0; k < runs.size(); ++k)
            if (!runs[k].column) singles[k] = single_object(*runs[k].value);
        py::array out(py::dtype("O"), std::vector<py::ssize_t>{py::ssize_t(total)});
        auto** slots = static_cast<PyObject**>(out.mutable_data());  // NULL until written
        for (std::size_t k = 0; k < runs.size(); ++k) {
            const HostRun& r = runs[k];
            if (!r.column) {
                for (std::size_t i = 0; i < r.count; ++i) *slots++ = Py_NewRef(singles[k].ptr());
                continue;
            }
            const void* const* items = r.column->items_now();
            if (!items) return std::nullopt;  // `out` lets go of the items it took
            for (std::size_t i = 0; i < r.count; ++i) {
                if (i + kObjectsAhead < r.count)
                    prefetch_object(as_objects(items)[r.first + i + kObjectsAhead]);
                PyObject* o = static_cast<PyObject*>(const_cast<void*>(items[r.first + i]));
                if (!readable(o)) return std::nullopt;
                *slots++ = Py_NewRef(o ? o : Py_None);
            }
        }
        auto column = std::make_shared<const DeferredObjects>(out, Shape{std::int64_t(total)});
        return carried(Value::deferred_array(std::move(column)), out);
    }

    bool in_place_;
    Shape shape_;
    HostTexts texts_;
};

}  // namespace

// The deferred form of a caller's C-ordered object array (see DeferredObjects), or nothing
// when an element could fail to convert or there are none.
std::optional<Value> deferred_objects(py::array native, const Shape& shape) {
    auto* objects = static_cast<PyObject* const*>(native.data());
    const std::size_t n = std::size_t(native.size());
    if (n == 0) return std::nullopt;
    // Checked in one pass, each str by its code units, its UTF-8 made only when read (a lone
    // surrogate is raised by the conversion itself); nothing is held (see DeferredObjects).
    if (!all_items(objects, n, [](PyObject* o) {
            return o == Py_None || PyFloat_CheckExact(o) || PyBool_Check(o) ||
                   (Py_TYPE(o) == &PyUnicode_Type && encodable_str(o));
        }))
        return std::nullopt;
    return Value::deferred_array(std::make_shared<const DeferredObjects>(std::move(native), shape));
}

Value carried_objects(py::array native, const Shape& shape) {
    return Value::deferred_array(
        std::make_shared<const DeferredObjects>(std::move(native), shape, false));
}

}  // namespace expression::python
