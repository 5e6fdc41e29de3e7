// The caller's Python objects the engine holds (see held_objects.hpp). A host object is
// compared, hashed and measured by Python: each question takes the GIL (the engine asks while
// evaluating without it); the other side of a comparison goes in as `to_object` makes it, and
// what Python raises leaves as it is.
#include "held_objects.hpp"

#include "caller_values.hpp"
#include "values.hpp"

namespace expression::python {

std::string python_text(PyObject* o, PyObject* (*form)(PyObject*), bool lenient) {
    auto text = py::reinterpret_steal<py::object>(form(o));
    Py_ssize_t n = 0;
    const char* s = text ? PyUnicode_AsUTF8AndSize(text.ptr(), &n) : nullptr;
    if (s) return {s, std::size_t(n)};
    if (!lenient || !PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
    return "<" + std::string(Py_TYPE(o)->tp_name) + " object>";
}

// The last holder may drop a reference on a thread evaluating without the GIL, so the release
// takes the GIL; once the interpreter is finalising, a thread without it lets the reference go
// (it could not take the GIL), and after that there is nothing left to release.
void release_reference(PyObject* o) noexcept {
    if (!Py_IsInitialized()) return;
    if (PyGILState_Check()) {
        Py_DECREF(o);
        return;
    }
    if (_Py_IsFinalizing()) return;
    // A thread whose Python state is gone is running its thread-local destructors on its way
    // out, while the main thread may already be finalising: waiting for the GIL there ends the
    // thread inside this destructor, which aborts the process. Such a thread lets the
    // reference go; what its caches hold (the loggers of its last call) lives as long as the
    // interpreter anyway.
    if (!PyGILState_GetThisThreadState()) return;
    py::gil_scoped_acquire gil;
    Py_DECREF(o);
}

namespace {

// The Python object behind a host value of this module, else null.
PyObject* python_object_of(const Value& v) {
    return v.kind() == Kind::Host ? held_python_object(v.as_host()) : nullptr;
}

std::int64_t python_hash(PyObject* o) {
    const Py_hash_t h = PyObject_Hash(o);
    if (h == -1 && PyErr_Occurred()) throw py::error_already_set();
    return h;
}

}  // namespace

void before_python_code() { SolveBlocks::copy_all(); }

std::optional<Value> PythonObject::as_it_stands(const Value& held) const {
    const Numpy* np = numpy_loaded();
    const bool array = np && is_type(object_, np->ndarray);
    if (!(array ? held.is_array() : held.kind() == Kind::List && PyList_Check(object_)))
        return std::nullopt;
    py::gil_scoped_acquire gil;
    if (stands_as_read(held, object_)) return std::nullopt;
    return faithful_value(object_);
}

bool PythonObject::item_as_it_stands(const Value& held, std::int64_t i,
                                     std::optional<Value>& item) const {
    // An exact ndarray, whose items NumPy gives without running Python code.
    const Numpy* np = numpy_loaded();
    if (!np || !held.is_array() || Py_TYPE(object_) != np->ndarray) return false;
    py::gil_scoped_acquire gil;
    auto now = py::reinterpret_steal<py::object>(PySequence_GetItem(object_, Py_ssize_t(i)));
    if (now) {
        item = faithful_value(now.ptr());
        return true;
    }
    // Past the end (or a 0-d array now): NumPy's iteration stops there.
    if (!PyErr_ExceptionMatches(PyExc_IndexError)) throw py::error_already_set();
    PyErr_Clear();
    item.reset();
    return true;
}

std::string PythonObject::text_of(PyObject* (*form)(PyObject*), bool lenient) const {
    const PythonCall call;
    return python_text(object_, form, lenient);
}

std::string PythonObject::type_name() const {
    py::gil_scoped_acquire gil;  // a class's name may be rebound
    return Py_TYPE(object_)->tp_name;
}

std::string PythonObject::type_text_of(bool lenient) const {
    py::gil_scoped_acquire gil;
    return python_text(py::type::of(py::handle(object_)).ptr(), PyObject_Str, lenient);
}

bool PythonObject::truth() const {
    const PythonCall call;
    int t = PyObject_IsTrue(object_);
    if (t < 0) throw py::error_already_set();
    return t == 1;
}

bool PythonObject::equals(const Value& other, bool o_first) const {
    if (python_object_of(other) == object_) return true;  // identity, without the GIL
    const PythonCall call;
    py::object that = to_object(other);
    if (that.ptr() == object_) return true;  // a value carrying this very object
    const int eq = o_first ? PyObject_RichCompareBool(object_, that.ptr(), Py_EQ)
                           : PyObject_RichCompareBool(that.ptr(), object_, Py_EQ);
    if (eq < 0) throw py::error_already_set();
    return eq == 1;
}

bool PythonObject::not_equals(const Value& other, bool o_first) const {
    const PythonCall call;
    py::object that = to_object(other);
    auto answer = py::reinterpret_steal<py::object>(
        o_first ? PyObject_RichCompare(object_, that.ptr(), Py_NE)
                : PyObject_RichCompare(that.ptr(), object_, Py_NE));
    if (!answer) throw py::error_already_set();
    const int truth = PyObject_IsTrue(answer.ptr());
    if (truth < 0) throw py::error_already_set();
    return truth == 1;
}

std::int64_t PythonObject::hash() const {
    const PythonCall call;
    return python_hash(object_);
}

std::int64_t PythonObject::hash_of(const Value& v) const {
    const PythonCall call;
    return python_hash(to_object(v).ptr());
}

bool PythonObject::contains(const Value& item) const {
    const PythonCall call;
    py::object that = to_object(item);
    const int found = PySequence_Contains(object_, that.ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

bool PythonObject::orders(Ordering op, const Value& other, bool o_first) const {
    int python_op = Py_GE;
    switch (op) {
        case Ordering::Less:
            python_op = Py_LT;
            break;
        case Ordering::LessEqual:
            python_op = Py_LE;
            break;
        case Ordering::Greater:
            python_op = Py_GT;
            break;
        case Ordering::GreaterEqual:
            break;
        default:
            ordering_symbol(op);  // raises for a value outside the enumeration
    }
    const PythonCall call;
    py::object that = to_object(other);
    auto answer = py::reinterpret_steal<py::object>(
        o_first ? PyObject_RichCompare(object_, that.ptr(), python_op)
                : PyObject_RichCompare(that.ptr(), object_, python_op));
    if (!answer) throw py::error_already_set();
    const int truth = PyObject_IsTrue(answer.ptr());
    if (truth < 0) throw py::error_already_set();
    return truth == 1;
}

std::int64_t PythonObject::length() const {
    const PythonCall call;
    const Py_ssize_t n = PyObject_Length(object_);
    if (n < 0) throw py::error_already_set();
    return n;
}

std::optional<std::int64_t> PythonObject::own_length() const {
    // The plain types' lengths are what the engine read of them; a subclass may say otherwise.
    const PyTypeObject* t = Py_TYPE(object_);
    if (t == &PyList_Type || t == &PyTuple_Type || t == &PyUnicode_Type) return std::nullopt;
    if (const Numpy* np = numpy_loaded(); np && t == np->ndarray) return std::nullopt;
    return length();
}

std::shared_ptr<const HostObject> held_object(py::handle o) {
    return std::make_shared<const PythonObject>(o, plain_date_object(o.ptr()));
}

PyObject* held_python_object(const HostObject& h) {
    auto* o = dynamic_cast<const PythonObject*>(&h);
    return o ? o->object() : nullptr;
}

}  // namespace expression::python
