// The function table as a Python host sees it: the `func_` members of the function modules.
// The registry module builds the table in Python and installs it here; each member is either
// one of the engine's own rows (entered as that row, at C++ speed) or a Python function
// (entered as a host row that takes the GIL for its call alone). The member look-up lets
// functions that reach another through its module call what is bound there now.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "expression/errors.hpp"
#include "functions/base.hpp"
#include "held_objects.hpp"
#include "registry.hpp"
#include "values.hpp"

namespace expression::python {
namespace {

constexpr const char* kPackage = "orvanta.sdk.engines.expression.functions";

std::atomic<bool> table_installed{false};
// The registry module's map of the engine's own row callables, taken at the first install
// (a reference kept for the process: the module never rebinds it).
PyObject* engine_rows = nullptr;

// A Python callable as a row: Python values in and out, the GIL held for the call only.
class PythonFunction : public functions::HostFunction {
public:
    explicit PythonFunction(py::handle callable) : callable_(Py_NewRef(callable.ptr())) {}
    ~PythonFunction() override {
        // Rows of the installed table outlive the interpreter: past its end nothing is freed.
        if (!Py_IsInitialized() || _Py_IsFinalizing()) return;
        py::gil_scoped_acquire gil;
        Py_DECREF(callable_);
    }
    PythonFunction(const PythonFunction&) = delete;
    PythonFunction& operator=(const PythonFunction&) = delete;

    Value call(std::span<const Value> positional,
               const functions::Keywords& keywords) const override {
        const PythonCall call;
        py::tuple args(positional.size());
        for (std::size_t i = 0; i < positional.size(); ++i) args[i] = to_object(positional[i]);
        py::dict kwargs;
        for (const auto& [name, value] : keywords) kwargs[py::str(name)] = to_object(value);
        PyObject* out = PyObject_Call(callable_, args.ptr(), kwargs.ptr());
        if (!out) throw py::error_already_set();
        return to_value(py::reinterpret_steal<py::object>(out));
    }

private:
    PyObject* callable_;
};

functions::Function python_row(std::string defining_name, py::handle callable) {
    functions::Function f;
    f.defining_name = std::move(defining_name);
    f.host = std::make_shared<PythonFunction>(callable);
    return f;
}

// The table in the order the registry module built it: (name, the engine row's built-in
// name or None, the member).
void install(py::list entries, py::dict rows) {
    if (!engine_rows) engine_rows = Py_NewRef(rows.ptr());
    const functions::FunctionTable& builtin = functions::builtin_functions();
    auto table = std::make_unique<functions::FunctionTable>();
    for (py::handle item : entries) {
        auto entry = py::reinterpret_borrow<py::tuple>(item);
        std::string name = py::str(entry[0]);
        const functions::Function* row = nullptr;
        if (!entry[1].is_none()) row = builtin.find(std::string(py::str(entry[1])));
        if (!row) row = table->keep(python_row("func_" + name, entry[2]));
        table->enter(std::move(name), row);
    }
    functions::install_functions(std::move(table));
    table_installed.store(true, std::memory_order_release);
}

// One member that a function reaches through its module: the interned names, and what the
// object bound last time resolved to (so an unchanged binding costs one attribute read).
struct MemberSlot {
    std::string module, attribute;
    PyObject* module_name;
    PyObject* attribute_name;
    PyObject* last_bound = nullptr;  // a borrowed identity, compared only
    std::shared_ptr<const functions::Function> last_row{};
};

// What a function of `mod` finds under `name` as Python's global look-up does: the module's
// own dict, then the builtins; where neither holds it, NameError "name '...' is not defined".
py::object global_of(const py::object& mod, PyObject* name) {
    if (!PyModule_Check(mod.ptr())) return mod.attr(name);  // a stand-in placed in sys.modules
    for (PyObject* scope : {PyModule_GetDict(mod.ptr()), PyEval_GetBuiltins()}) {
        if (!scope) continue;
        if (PyObject* found = PyDict_GetItemWithError(scope, name))
            return py::reinterpret_borrow<py::object>(found);
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    // Python's own NameError names the missing global in `name` too.
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value && PyObject_SetAttrString(value, "name", name) < 0) PyErr_Clear();
    PyErr_Restore(type, value, traceback);
    throw py::error_already_set();
}

// The member bound as `attribute` on a function module now: null while the module is not
// loaded or for the engine's own row of that name, else a row over whatever object is bound.
// Runs with the GIL, which guards the slots.
std::shared_ptr<const functions::Function> member(std::string_view module,
                                                  std::string_view attribute) {
    if (!Py_IsInitialized() || _Py_IsFinalizing()) return nullptr;
    py::gil_scoped_acquire gil;
    if (!engine_rows) return nullptr;  // the modules are not loaded yet
    static std::vector<MemberSlot>* slots = new std::vector<MemberSlot>;  // lives past exit
    MemberSlot* slot = nullptr;
    for (MemberSlot& s : *slots)
        if (s.module == module && s.attribute == attribute) slot = &s;
    if (!slot) {
        std::string full = std::string(kPackage) + "." + std::string(module);
        slots->push_back(MemberSlot{std::string(module), std::string(attribute),
                                    PyUnicode_InternFromString(full.c_str()),
                                    PyUnicode_InternFromString(std::string(attribute).c_str())});
        slot = &slots->back();
        if (!slot->module_name || !slot->attribute_name) throw py::error_already_set();
    }
    PyObject* found = PyImport_GetModule(slot->module_name);
    if (!found) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return nullptr;
    }
    py::object mod = py::reinterpret_steal<py::object>(found);
    py::object bound = global_of(mod, slot->attribute_name);
    if (bound.ptr() == slot->last_bound) return slot->last_row;
    std::shared_ptr<const functions::Function> row;
    PyObject* engine_row = PyDict_GetItemWithError(engine_rows, bound.ptr());
    if (!engine_row && PyErr_Occurred()) PyErr_Clear();  // unhashable: not an engine row
    if (engine_row) {
        // One of the engine's own rows: null for the module's own member, else that row.
        const functions::Function* own = functions::builtin_functions().find(
            std::string(py::str(PyTuple_GET_ITEM(engine_row, 0))));
        if (own && own->defining_name != attribute)
            row = std::shared_ptr<const functions::Function>(std::shared_ptr<void>(), own);
        // Engine callables live for the process, so their identity stays theirs.
        slot->last_bound = bound.ptr();
        slot->last_row = row;
        return row;
    }
    return std::make_shared<functions::Function>(python_row(std::string(attribute), bound));
}

// A Python operation for the coercing helpers: the coerced value in, its result back. With
// `reads_ndim` (float_vectorize) a result other than a float must have a dimension count,
// which the helper reads: an int, a text or None fails with Python's AttributeError for it.
functions::ArrayOperation python_operation(py::handle func, bool reads_ndim = false) {
    return [func, reads_ndim](const Value& coerced) {
        const PythonCall call;
        py::object out = py::reinterpret_borrow<py::object>(func)(to_object(coerced));
        if (reads_ndim && !PyFloat_Check(out.ptr())) py::getattr(out, "ndim");
        return to_value(out);
    };
}

// The walk of vectorize over a NumPy array: `func(item, *args, **kwargs)` for each item along
// the first axis, in order, as `for item in value` gives them, the results gathered as
// np.array(results). The items of a one-dimensional object array are read from its storage at
// each step (its own iterator hands out the same objects, slower), and the results go into a
// list sized once.
py::object walk_first_axis(py::handle func, py::handle value, py::tuple args, py::dict kwargs) {
    if (!py::isinstance<py::array>(value))
        throw TypeError("walk_first_axis() needs a NumPy array, not " +
                        std::string(Py_TYPE(value.ptr())->tp_name));
    PyObject* a = value.ptr();
    const Py_ssize_t n = PyObject_Length(a);  // the length of the first axis
    if (n < 0) {
        PyErr_Clear();
        // A 0-d array: its iteration raises NumPy's TypeError.
        py::iter(py::reinterpret_borrow<py::object>(value));
        throw py::type_error("iteration over a 0-d array");
    }
    if (n == 0) {
        py::module_ np = py::module_::import("numpy");
        return np.attr("array")(py::list(), py::arg("dtype") = "float");
    }
    // One vectorcall per item: the item, the positional arguments, the named ones' values.
    const Py_ssize_t nargs = 1 + Py_ssize_t(args.size());
    std::vector<PyObject*> argv(std::size_t(nargs) + kwargs.size());
    py::tuple kwnames(kwargs.size());
    {
        std::size_t i = std::size_t(nargs), k = 0;
        for (auto [key, v] : kwargs) {
            argv[i++] = v.ptr();
            kwnames[k++] = key;
        }
        for (std::size_t j = 1; j < std::size_t(nargs); ++j) argv[j] = args[j - 1].ptr();
    }
    PyObject* names = kwargs.empty() ? nullptr : kwnames.ptr();
    auto objects = [&]() -> PyObject** {
        // A one-dimensional object array in C order, as it stands now.
        const auto* p = py::detail::array_proxy(a);
        if (p->nd != 1 || p->dimensions[0] != n ||
            py::detail::array_descriptor_proxy(p->descr)->type_num !=
                py::detail::npy_api::NPY_OBJECT_ ||
            !py::detail::check_flags(a, py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_))
            return nullptr;
        return reinterpret_cast<PyObject**>(p->data);
    };
    auto results = py::reinterpret_steal<py::list>(PyList_New(n));
    if (!results) throw py::error_already_set();
    // As ndarray's own iterator walks: item i of the array as it stands when i is reached,
    // until there is none.
    Py_ssize_t i = 0;
    for (;; ++i) {
        py::object item;
        if (PyObject** data = i < n ? objects() : nullptr) {
            item = py::reinterpret_borrow<py::object>(data[i] ? data[i] : Py_None);
        } else {
            PyObject* got = PySequence_GetItem(a, i);
            if (!got) {
                if (!PyErr_ExceptionMatches(PyExc_IndexError)) throw py::error_already_set();
                PyErr_Clear();
                break;
            }
            item = py::reinterpret_steal<py::object>(got);
        }
        argv[0] = item.ptr();
        PyObject* out = PyObject_Vectorcall(func.ptr(), argv.data(), std::size_t(nargs), names);
        if (!out) throw py::error_already_set();
        if (i < n) {
            PyList_SET_ITEM(results.ptr(), i, out);
        } else {
            const int appended = PyList_Append(results.ptr(), out);
            Py_DECREF(out);
            if (appended < 0) throw py::error_already_set();
        }
    }
    if (i < n && PyList_SetSlice(results.ptr(), i, n, nullptr) < 0) throw py::error_already_set();
    return gathered(results);
}

}  // namespace

void ensure_function_table() {
    if (table_installed.load(std::memory_order_acquire)) [[likely]]
        return;
    // The build imports the function modules, whose load-time code may call functions.
    thread_local bool building = false;
    if (building) return;
    building = true;
    struct Done {
        ~Done() { building = false; }
    } done;
    py::gil_scoped_acquire gil;
    py::module_::import("orvanta.sdk.engines.expression.functions.base").attr("get_functions")();
}

void bind_registry(py::module_& m) {
    m.def("install_functions", &install, py::arg("entries"), py::arg("engine_rows"),
          "Makes the table of (name, built-in row name or None, member) the one evaluations use; "
          "`engine_rows` maps the engine's own row callables to (name, defining name).");
    m.def(
        "float_vectorize",
        [](py::handle func, bool coerce_inf, py::handle default_value, py::handle value) {
            const KeptContainers containers;
            return to_object(functions::float_vectorize(python_operation(func, true), coerce_inf,
                                                        to_value(default_value), to_value(value)));
        },
        py::arg("func"), py::arg("coerce_inf"), py::arg("default"), py::arg("value"));
    m.def(
        "string_vectorize",
        [](py::handle func, py::handle default_value, py::handle value) {
            const KeptContainers containers;
            return to_object(functions::string_vectorize(python_operation(func),
                                                         to_value(default_value), to_value(value)));
        },
        py::arg("func"), py::arg("default"), py::arg("value"));
    m.def("walk_first_axis", &walk_first_axis, py::arg("func"), py::arg("value"), py::arg("args"),
          py::arg("kwargs"),
          "np.array([func(item, *args, **kwargs) for item in value]) of a NumPy array.");
    functions::set_member_lookup(&member);
    py::module_::import("atexit").attr("register")(
        py::cpp_function([] { functions::set_member_lookup(nullptr); }));
}

}  // namespace expression::python
