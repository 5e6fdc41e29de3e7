// The interpreter's entries (`parse_expression`, `tokenize_expression`, `evaluate_expression`)
// as module functions of orvanta.sdk.engines.expression.interpreter, which binds them: plain
// CPython functions whose `__self__` is a module report that module and their own name, and
// pickle finds them there by name, so a process pool or a Dask task can carry them (a
// pybind11 function is a method of a capsule, which does not pickle). A binding's function that
// is already a plain CPython function of the module is made again from its own definition, so
// a call reaches it directly; any other hands its call on, as it came, to the binding's function.
#include <pybind11/pybind11.h>

#include <array>
#include <string>
#include <utility>

namespace expression::python {

namespace py = pybind11;

namespace {

constexpr const char* kInterpreter = "orvanta.sdk.engines.expression.interpreter";

struct Entry {
    const char* name;
    const char* parameters;  // for the text signature
};

constexpr std::array<Entry, 3> kEntries = {{
    {"parse_expression", "expr_str"},
    {"tokenize_expression", "expr_str"},
    {"evaluate_expression", "expr_str, variables"},
}};

// Kept for the process, as the functions made over them are.
std::array<PyObject*, kEntries.size()> targets{};
std::array<PyMethodDef, kEntries.size()> methods{};
std::array<std::string, kEntries.size()> docs{};

template <std::size_t N>
PyObject* forward(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return PyObject_Vectorcall(targets[N], args, std::size_t(nargs), kwnames);
}

// "name($module, parameters)\n--\n\n" and the binding's own text after its signature line.
std::string doc_of(const Entry& entry, py::handle target) {
    std::string doc = py::str(target.attr("__doc__"));
    const auto body = doc.find("\n\n");
    doc = body == std::string::npos ? std::string() : doc.substr(body + 2);
    while (!doc.empty() && doc.back() == '\n') doc.pop_back();
    return std::string(entry.name) + "($module, " + entry.parameters + ")\n--\n\n" + doc;
}

template <std::size_t... I>
void define(py::module_& m, std::index_sequence<I...>) {
    const py::str module_name(kInterpreter);
    (
        [&] {
            py::object target = m.attr(kEntries[I].name);
            PyMethodDef* definition = &methods[I];
            if (PyCFunction_Check(target.ptr()) && PyCFunction_GET_SELF(target.ptr()) == m.ptr()) {
                definition = reinterpret_cast<PyCFunctionObject*>(target.ptr())->m_ml;
            } else {
                docs[I] = doc_of(kEntries[I], target);
                targets[I] = target.release().ptr();
                methods[I] = PyMethodDef{
                    kEntries[I].name,
                    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&forward<I>)),
                    METH_FASTCALL | METH_KEYWORDS, docs[I].c_str()};
            }
            PyObject* f = PyCFunction_NewEx(definition, m.ptr(), module_name.ptr());
            if (!f) throw py::error_already_set();
            m.attr(kEntries[I].name) = py::reinterpret_steal<py::object>(f);
        }(),
        ...);
}

}  // namespace

void bind_interpreter(py::module_& m) { define(m, std::make_index_sequence<kEntries.size()>()); }

}  // namespace expression::python
