// The compiled module `_core`: a table of contents. Each area of the engine binds itself in
// its own bind_<area> function; the Python packages re-export what they need.
#include <pybind11/pybind11.h>

#include <new>
#include <string_view>

#include "expression/errors.hpp"
#include "gil_handover.hpp"
#include "value/host_failure.hpp"
#include "value/memory.hpp"
#include "values.hpp"

namespace py = pybind11;

namespace expression::python {

void bind_values(py::module_& m);
void bind_host(py::module_& m);
void bind_sdk_dates(py::module_& m);
void bind_engine(py::module_& m);
void bind_grammar(py::module_& m);
void bind_miscellaneous(py::module_& m);
void bind_registry(py::module_& m);
void bind_helpers(py::module_& m);
void bind_interpreter(py::module_& m);

namespace {

PyObject* python_class(std::string_view kind) {
    static const std::pair<std::string_view, PyObject*> classes[] = {
        {"KeyError", PyExc_KeyError},
        {"ValueError", PyExc_ValueError},
        {"TypeError", PyExc_TypeError},
        {"IndexError", PyExc_IndexError},
        {"AttributeError", PyExc_AttributeError},
        {"OverflowError", PyExc_OverflowError},
        {"ZeroDivisionError", PyExc_ZeroDivisionError},
        {"MemoryError", PyExc_MemoryError},
        {"RecursionError", PyExc_RecursionError},
    };
    for (const auto& [name, cls] : classes)
        if (name == kind) return cls;
    return PyExc_RuntimeError;
}

// The engine's look-ups raise their own KeyError from the failed one, as
// `raise KeyError(f"Variable not found: '{name}'") from error`: the cause holds the name.
void raise_key_error(std::string_view message) {
    std::string_view key = message;
    auto open = message.find(": '");
    if (open != std::string_view::npos && message.size() > open + 3 && message.back() == '\'')
        key = message.substr(open + 3, message.size() - open - 4);
    py::object error = py::reinterpret_borrow<py::object>(PyExc_KeyError)(py::str(message));
    py::object cause = py::reinterpret_borrow<py::object>(PyExc_KeyError)(py::str(key));
    PyException_SetCause(error.ptr(), cause.release().ptr());
    PyErr_SetObject(PyExc_KeyError, error.ptr());
}

// A `re.error` whose fields survive a pickle round trip (the package's `PatternError`).
void raise_pattern_error(const PatternError& e) {
    py::object cls =
        py::module_::import("orvanta.sdk.engines.expression.exceptions").attr("PatternError");
    // An error without a position (a compiler check) has no pattern either, as in Python.
    py::object error = e.pos() < 0 ? cls(e.msg()) : cls(e.msg(), e.pattern(), e.pos());
    PyErr_SetObject(cls.ptr(), error.ptr());
}

// The one exception mapping: each engine error becomes the Python exception of its kind.
void translate(std::exception_ptr p) {
    try {
        std::rethrow_exception(p);
    } catch (const PatternError& e) {
        raise_pattern_error(e);
    } catch (const KeyError& e) {
        raise_key_error(e.message());
    } catch (const Error& e) {
        // The whole message: a name in it may hold a NUL character.
        PyErr_SetObject(python_class(e.kind()), py::str(e.message()).ptr());
    } catch (const std::bad_alloc&) {
        // Named after what was being built; the failed block is gone, so the text fits.
        try {
            raise_out_of_memory();
        } catch (const MemoryError& e) {
            PyErr_SetString(PyExc_MemoryError, e.what());
        }
    }
}

// A Python exception is ordinary when it is an Exception: KeyboardInterrupt and SystemExit
// are not, and no fallback takes them.
bool ordinary_python_failure(const std::exception_ptr& p) noexcept {
    try {
        std::rethrow_exception(p);
    } catch (py::error_already_set& e) {
        py::gil_scoped_acquire gil;
        return e.matches(PyExc_Exception);
    } catch (...) {
        return false;
    }
}

}  // namespace

PyObject* raise_in_python() noexcept {
    if (!py::detail::apply_exception_translators(
            py::detail::get_local_internals().registered_exception_translators) &&
        !py::detail::apply_exception_translators(
            py::detail::get_internals().registered_exception_translators))
        PyErr_SetString(PyExc_SystemError, "an exception escaped the exception translators");
    return nullptr;
}

}  // namespace expression::python

PYBIND11_MODULE(_core, m) {
    using namespace expression::python;
    m.doc() = "Compiled core of the expression engine (private; import `expression` instead).";
    m.attr("__version__") = EXPRESSION_VERSION;
    expression::prepare_thread();  // the importing thread; others are readied as they enter the
                                   // engine
    py::register_exception_translator(&translate);
    expression::set_host_failure_test(&ordinary_python_failure);
    expression::set_host_lock(gil_handover());
    bind_grammar(m);
    bind_values(m);
    bind_host(m);
    bind_sdk_dates(m);
    bind_engine(m);
    bind_miscellaneous(m);
    bind_registry(m);
    bind_helpers(m);
    bind_interpreter(m);  // over the entries bind_grammar and bind_engine made
}
