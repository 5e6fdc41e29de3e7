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
