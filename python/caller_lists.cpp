// A caller's list or tuple read in: for `solve` as the array np.array makes of it
// (`list_array`), for the faithful forms as a host list (`faithful_sequence`) whose items of
// one kind are held as one array, read in one pass; a list of str is read only at the first
// need of its texts (DeferredList), as it then stands.
#include "caller_values.hpp"
#include "held_objects.hpp"

namespace expression::python {

namespace {

// Fills `out` with the elements of a list all of Python type `type`, each read by
// `read(item, slot)` (false: the element needs the general path). Checking and converting
// share the one pass: each element is a separate object, so every pass over them costs a
// cache miss per element, or two (a small object straddles two cache lines, its type in the
// first): both lines of the one well ahead are fetched meanwhile, so the misses overlap.
template <class T, class Read>
bool fill_one_kind(PyObject** items, Py_ssize_t n, PyTypeObject* type, Array& out, Read read) {
    out = written_array(dtype_of<T>::value, Shape{std::int64_t(n)});
    T* slot = out.data<T>();
    return all_items(items, std::size_t(n),
                     [&](PyObject* o) { return Py_TYPE(o) == type && read(o, *slot++); });
}

}  // namespace

std::optional<Array> one_kind_array(PyObject** items, Py_ssize_t n, bool whole_texts) {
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
            // A lone surrogate gives nothing: the general path raises Python's error for it.
            bool nul_ended = false;
            if (!store_utf8(o, *bytes, t, nul_ended) || (whole_texts && nul_ended)) return false;
            width = std::max(width, std::size_t(PyUnicode_GET_LENGTH(o)));  // as np.array's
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

namespace {

// The items of a list of one kind as the array `one_kind_list` holds: exact floats alone, ints
// alone within 64 bits, or exact str alone, none ending in U+0000; nothing for any other.
std::optional<Array> one_kind_elements(PyObject** objects, Py_ssize_t n) {
    PyTypeObject* t = Py_TYPE(objects[0]);
    if (t != &PyFloat_Type && t != &PyLong_Type && t != &PyUnicode_Type) return std::nullopt;
    return one_kind_array(objects, n, true);
}

// The object array of a list's items converted one by one, as a list of them is read.
Array item_objects(ContainerItems& items, PyObject** objects, Py_ssize_t n) {
    ValueList values;
    items.convert(objects, std::size_t(n), values, faithful_value);
    Array out = Array::from_vector(std::move(values));
    out.buffer()->source = items.container();
    return out;
}

// A caller's list or tuple whose first item was an exact str when it was read, held as it is
// until its elements are first needed: a list handed back, passed to a Python function or
// measured by `len` costs no text column. The elements are then made from the items as they
// stand (the caller may have replaced or appended items since), with the GIL held, the texts
// copied into the engine's storage: the text array of exact str alone, else the object array
// of the items converted one by one, as a list of them is read (a lone surrogate raising
// Python's error). The container holds the list. A list met again inside itself, of any items,
// is held so too. A caller's list of other items is one read already (its elements given): its
// host may replace them, so a use after Python code ran reads the list afresh, as one of str
// made is read (see `stands_as_read`).
class DeferredList final : public DeferredUnderGil {
public:
    explicit DeferredList(std::shared_ptr<const HostObject> container)
        : container_(std::move(container)), sequence_(held_python_object(*container_)) {
        read_where_host_holds_it();
    }
    DeferredList(std::shared_ptr<const HostObject> container, Array elements)
        : DeferredList(std::move(container)) {
        keep(std::move(elements));
    }

    std::optional<std::int64_t> length_now() const override {
        py::gil_scoped_acquire gil;
        return PySequence_Fast_GET_SIZE(sequence_);
    }
    // Handed back before its elements are made, it still fails as making them would: items
    // all exact str with a UTF-8 form (told by their code units) make them without an error,
    // any others are made.
    void check() const override {
        if (made()) return;
        py::gil_scoped_acquire gil;
        if (!all_items(
                PySequence_Fast_ITEMS(sequence_), std::size_t(PySequence_Fast_GET_SIZE(sequence_)),
                [](PyObject* o) { return Py_TYPE(o) == &PyUnicode_Type && encodable_str(o); }))
            array();
    }

private:
    Array make() const override {
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(sequence_);
        check_caller_size(std::uint64_t(n));
        PyObject** objects = PySequence_Fast_ITEMS(sequence_);
        if (n > 0)
            if (auto elements = one_kind_elements(objects, n)) return std::move(*elements);
        ContainerItems items(sequence_);
        return item_objects(items, objects, n);
    }

    std::shared_ptr<const HostObject> container_;
    PyObject* sequence_;  // held by the container
};

}  // namespace

Value faithful_sequence(PyObject* o, bool met_again, bool inside) {
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
    check_caller_size(std::uint64_t(n));
    const Kind kind = PyList_Check(o) ? Kind::List : Kind::Tuple;
    // An empty tuple stays empty; an empty list is read again too (something may be appended).
    if (n == 0 && !met_again && (kind == Kind::Tuple || inside))
        return kind == Kind::List ? Value::list({}) : Value::tuple({});
    // The container is the object the value carries, and what its items' places refer to.
    ContainerItems items(o);
    PyObject** objects = PySequence_Fast_ITEMS(o);
    // A list met again inside itself, or nested past the depth guard, is carried as the
    // caller's, its items read only if asked.
    if (met_again || (n > 0 && Py_TYPE(objects[0]) == &PyUnicode_Type))
        return Value::one_kind_list(kind, std::make_shared<const DeferredList>(items.held()),
                                    items.container())
            .with_origin(items.held());
    // Exact floats alone or ints alone within 64 bits are read in one pass as one array; their
    // items are made from it only if asked for.
    std::optional<Array> elements = n > 0 ? one_kind_elements(objects, n) : std::optional<Array>();
    // A caller's list keeps what it read as a DeferredList made, so a use after Python code ran
    // reads the list afresh. One read inside another is read afresh with it, as a whole.
    if (kind == Kind::List && !inside) {
        Array read = elements ? std::move(*elements) : item_objects(items, objects, n);
        return Value::one_kind_list(
                   kind, std::make_shared<const DeferredList>(items.held(), std::move(read)),
                   items.container())
            .with_origin(items.held());
    }
    if (elements)
        return Value::one_kind_list(kind, std::move(*elements), items.container())
            .with_origin(items.held());
    ValueList values;
    items.convert(objects, std::size_t(n), values, faithful_value);
    return (kind == Kind::List ? Value::list(std::move(values)) : Value::tuple(std::move(values)))
        .with_origin(items.held());
}

}  // namespace expression::python
