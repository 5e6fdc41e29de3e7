// The caller's Python objects the engine holds by reference: opaque host values, the objects
// values carry (see originals.cpp) and the blocks it reads in place. The engine may drop a
// reference on any thread; the release takes the GIL (after the interpreter has finalised it
// does nothing).
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <optional>
#include <string>

#include "expression/value.hpp"

namespace expression::python {

namespace py = pybind11;

/// What must happen before Python code runs during an evaluation (any Python code: while it
/// runs, other threads may run too): the blocks a `solve` reads where its caller holds them are
/// copied (see SolveBlocks). GIL held.
void before_python_code();

/// The GIL taken for a call into Python code, noted as a run of host code when it ends
/// (`note_host_code_run`): the code may have written into a caller's array the engine reads in
/// place, or moved or freed it. A thread that holds the GIL already (an object column's
/// comparisons, one call per element) takes nothing.
class PythonCall {
public:
    PythonCall() {
        if (!PyGILState_Check()) gil_.emplace();
        before_python_code();
        ++under_way;
    }
    ~PythonCall() {
        --under_way;
        note_host_code_run();
    }
    PythonCall(const PythonCall&) = delete;
    PythonCall& operator=(const PythonCall&) = delete;

    /// How many calls into Python code are under way on this thread within the innermost
    /// call of the binding, which sets the outer ones' count aside (KeptContainers): a value
    /// converted meanwhile is handed to that code, not a result leaving the call.
    static inline thread_local int under_way = 0;

private:
    std::optional<py::gil_scoped_acquire> gil_;
};

/// Python's str(o) or repr(o) (`form`), which Python checks is a str ("__str__ returned
/// non-string (type int)"); what it raises reaches the caller. A lenient form, for a message
/// about `o`, answers "<T object>" for an Exception instead, never for an interrupt or an exit
/// request. GIL held.
std::string python_text(PyObject* o, PyObject* (*form)(PyObject*), bool lenient);

/// Drops a reference the engine held, on any thread (see the top of this file).
void release_reference(PyObject* o) noexcept;

/// A caller's object held by reference (see HostObject): an opaque host value, or the object
/// a value carries. Its questions take the GIL, since the engine asks them while evaluating
/// without it. Only the messages naming it fall back on a failing str() or repr().
class PythonObject : public HostObject {
public:
    /// `plain_date`: whether `o` is a plain date (see HostObject::plain_date).
    explicit PythonObject(py::handle o, bool plain_date = false)
        : object_(Py_NewRef(o.ptr())), plain_date_(plain_date), plain_(plain_date || exact(o)) {}
    ~PythonObject() override { release_reference(object_); }
    PythonObject(const PythonObject&) = delete;
    PythonObject& operator=(const PythonObject&) = delete;
    PyObject* object() const noexcept { return object_; }

    std::string str() const override { return text_of(PyObject_Str, false); }
    std::string repr() const override { return text_of(PyObject_Repr, false); }
    std::string message_text(bool repr_form) const override {
        return text_of(repr_form ? PyObject_Repr : PyObject_Str, true);
    }
    std::string type_name() const override;
    std::string type_text() const override { return type_text_of(false); }
    std::string message_type_text() const override { return type_text_of(true); }
    std::optional<Value> as_it_stands(const Value& held) const override;
    bool item_as_it_stands(const Value& held, std::int64_t i,
                           std::optional<Value>& item) const override;
    bool truth() const override;
    bool equals(const Value& other, bool o_first) const override;
    bool not_equals(const Value& other, bool o_first) const override;
    std::int64_t hash() const override;
    std::int64_t hash_of(const Value& v) const override;
    bool contains(const Value& item) const override;
    std::int64_t length() const override;
    std::optional<std::int64_t> own_length() const override;
    bool orders(Ordering op, const Value& other, bool o_first) const override;
    bool plain_date() const noexcept override { return plain_date_; }
    bool plain() const noexcept override { return plain_; }
    const void* host_identity() const noexcept override { return object_; }

private:
    std::string text_of(PyObject* (*form)(PyObject*), bool lenient) const;
    std::string type_text_of(bool lenient) const;
    // An exact str, int, float or bool, whose str(), repr() and type run no Python code.
    static bool exact(py::handle o) noexcept {
        PyTypeObject* t = Py_TYPE(o.ptr());
        return t == &PyUnicode_Type || t == &PyLong_Type || t == &PyFloat_Type || t == &PyBool_Type;
    }

    PyObject* object_;  // a reference of its own
    bool plain_date_;
    bool plain_;
};

}  // namespace expression::python
