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

// A caller's object array whose elements are all exact str (with a UTF-8 form), exact float,
// None or a boolean, made into the engine's object array only when the engine needs its
// elements: handed back to the host (to a Python function of the table, as the result) it
// never does, and comparisons with texts read its str where they are (HostTexts). The items
// are taken as they stand at the read, each held, so the array made later is the one the read
// would have made, whatever the caller does to theirs meanwhile; none of them can fail to
// convert, so no error is put off either. A column gathered from such columns (append,
// insert, delete, concatenate) holds them instead of its items, and may also hold objects
// made of the engine's single values (an int among them, which fits 64 bits).
class DeferredObjects final : public DeferredColumn,
                              public std::enable_shared_from_this<DeferredObjects> {
public:
    // What a gathered column holds in place of a reference to each item: the columns its
    // items come from, and a reference to each object made for it.
    struct Sources {
        std::vector<std::shared_ptr<const DeferredObjects>> columns;
        std::vector<py::object> made;
    };

    DeferredObjects(py::array native, Storage<PyObject*> items, Shape shape,
                    std::optional<Sources> sources = std::nullopt)
        : DeferredColumn(std::move(native)),
          items_(std::move(items)),
          shape_(std::move(shape)),
          sources_(std::move(sources)) {}
    ~DeferredObjects() override {
        if (!host_alive()) {
            if (sources_)
                for (py::object& o : sources_->made) o.release();  // past the host's end
            return;
        }
        py::gil_scoped_acquire gil;
        if (sources_) {
            sources_->made.clear();
            sources_->columns.clear();
        } else {
            for (PyObject* o : items_) Py_DECREF(o);
        }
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

    // Python's hash of each exact str, kept in it once made (0 for any other item).
    static void item_hashes(const void* const* items, std::size_t n, std::uint64_t* out) noexcept {
        for (std::size_t k = 0; k < n; ++k) {
            PyObject* o = static_cast<PyObject*>(const_cast<void*>(items[k]));
            out[k] = PyUnicode_CheckExact(o) ? std::uint64_t(PyObject_Hash(o)) : 0;  // never fails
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

    // An item that is no str (None, an exact float, a boolean or an int within 64 bits,
    // which read without fail), as the array made of the column holds it.
    static Value item_value(const void* item) noexcept {
        return *scalar_value(static_cast<PyObject*>(const_cast<void*>(item)));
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
    // when handing it back would pass the size limit, which the general path then raises.
    // The new column holds the columns its items come from rather than each item again.
    static std::optional<Value> gather_items(std::span<const HostRun> runs, std::size_t total) {
        if (size_mul(total, kObjectsPerElement) > settings::max_elements()) return std::nullopt;
        Sources sources;
        std::vector<PyObject*> singles;  // each run's object of its single value, or null
        singles.reserve(runs.size());
        for (const HostRun& r : runs) {
            PyObject* single = nullptr;
            if (!r.column) {
                single = sources.made.emplace_back(single_object(*r.value)).ptr();
            } else if (std::none_of(sources.columns.begin(), sources.columns.end(),
                                    [&](const auto& c) { return &c->texts_ == r.column; })) {
                sources.columns.push_back(
                    static_cast<const DeferredObjects*>(r.column->owner)->shared_from_this());
            }
            singles.push_back(single);
        }
        py::array out(py::dtype("O"), std::vector<py::ssize_t>{py::ssize_t(total)});
        auto** slots = static_cast<PyObject**>(out.mutable_data());  // NULL until written
        Storage<PyObject*> items(total);
        PyObject** next = items.data();
        for (std::size_t k = 0; k < runs.size(); ++k) {
            const HostRun& r = runs[k];
            const void* const* from = r.column ? r.column->items + r.first : nullptr;
            for (std::size_t i = 0; i < r.count; ++i) {
                PyObject* o =
                    from ? static_cast<PyObject*>(const_cast<void*>(from[i])) : singles[k];
                *slots++ = Py_NewRef(o);
                *next++ = o;
            }
        }
        auto column = std::make_shared<const DeferredObjects>(
            out, std::move(items), Shape{std::int64_t(total)}, std::move(sources));
        return carried(Value::deferred_array(std::move(column)), out);
    }

    // A reference each (but in a gathered column), in array storage (its blocks are reused).
    Storage<PyObject*> items_;
    Shape shape_;
    std::optional<Sources> sources_;  // for a gathered column, what holds its items
    HostTexts texts_{reinterpret_cast<const void* const*>(items_.data()),
                     items_.size(),
                     shape_,
                     &read_texts,
                     &item_value,
                     &gather_items,
                     this,
                     keyed_str_hash() ? &item_hashes : nullptr,
                     keyed_str_hash() ? &utf8_hash : nullptr};
};

}  // namespace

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

}  // namespace expression::python
