// The engine's operations seen from Python: `solve` as one call (parse, keep the arguments the
// expression names, check and convert them, evaluate, check and convert the result), the
// inspecting operations, and `evaluate_expression` over a Python mapping.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <array>
#include <boost/container/small_vector.hpp>
#include <optional>
#include <tuple>
#include <unordered_map>

#include "caller_values.hpp"
#include "evaluator.hpp"
#include "expression/engine.hpp"
#include "functions/base.hpp"
#include "functions/date.hpp"
#include "gil_handover.hpp"
#include "host/call_scope.hpp"
#include "interpreter.hpp"
#include "operators.hpp"
#include "registry.hpp"
#include "solve_steps.hpp"
#include "value/host_arrays.hpp"
#include "value/memory.hpp"
#include "values.hpp"

namespace expression::python {
namespace {

const ExpressionEngine engine;

// A solve's arguments are the engine's own values (an object array of theirs holds no Python
// object), so the elements of every array count towards giving the GIL up.
std::int64_t elements_of(const Value& v) { return v.is_array() ? v.as_array().size() : 0; }

// A caller's mapping read while the evaluation runs: once per evaluation of a variable node,
// as the evaluator reads its mapping, so a mapping that answers differently from read to read
// is seen to. The value converted from an object is kept for the evaluation and reused when
// the mapping hands back that same object (as a dict does), so an array is one array
// throughout (writes through `map` show in later uses) and is converted once. The kept
// objects are held, so none is freed and its address taken by another meanwhile. The walk
// over the tree holds the GIL (only a node's work over large columns gives it up), so a
// read never waits to take it back. The KeyError the mapping raised for a name is kept too:
// it becomes the cause of the engine's "Variable not found".
class MappingVariables : public Variables {
public:
    explicit MappingVariables(py::handle mapping) : mapping_(mapping) {}
    std::optional<Value> get(std::string_view name) const override {
        Value v;
        if (!read(name, 0, v)) return std::nullopt;
        return v;
    }
    bool read(std::string_view name, std::size_t, Value& out) const override {
        py::str key(name.data(), name.size());
        PyObject* found = PyObject_GetItem(mapping_.ptr(), key.ptr());
        // A mapping of the caller's own class runs Python code to answer.
        if (!PyDict_CheckExact(mapping_.ptr())) note_host_code_run();
        if (!found) {
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
            keep_missing(name);
            return false;
        }
        auto object = py::reinterpret_steal<py::object>(found);
        if (Value* seen = converted(found)) {
            // Read again as it now stands, if Python code has changed it since.
            as_it_stands(*seen);
            out = *seen;
            return true;
        }
        out = to_value(object);
        keep(std::move(object), out);
        return true;
    }

    /// Raises the engine's KeyError `e` as Python's, caused by the mapping's own KeyError
    /// when it is a variable the mapping refused; returns for any other.
    void raise_with_cause(const KeyError& e) const {
        const std::string& message = e.message();
        for (const auto& [name, error] : missing_) {
            if (message != "Variable not found: '" + name + "'") continue;
            py::object raised =
                py::reinterpret_borrow<py::object>(PyExc_KeyError)(py::str(message));
            PyException_SetCause(raised.ptr(), error.inc_ref().ptr());
            PyErr_SetObject(PyExc_KeyError, raised.ptr());
            throw py::error_already_set();
        }
    }

private:
    // Takes the pending KeyError (an instance of the mapping's own class) for `name`.
    void keep_missing(std::string_view name) const {
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        PyErr_NormalizeException(&type, &value, &traceback);
        if (traceback) PyException_SetTraceback(value, traceback);
        auto error = py::reinterpret_steal<py::object>(value);
        Py_XDECREF(type);
        Py_XDECREF(traceback);
        missing_.emplace_back(std::string(name), std::move(error));
    }

    // The value kept for `object`, or null. An evaluation reads few objects, found by a scan;
    // past a few, through an index.
    Value* converted(PyObject* object) const {
        if (index_.empty()) {
            for (Converted& c : converted_)
                if (c.object.ptr() == object) return &c.value;
            return nullptr;
        }
        auto at = index_.find(object);
        return at == index_.end() ? nullptr : &converted_[at->second].value;
    }
    void keep(py::object object, const Value& v) const {
        converted_.push_back({std::move(object), v});
        if (converted_.size() == kScanned)
            for (std::size_t i = 0; i < converted_.size(); ++i)
                index_.emplace(converted_[i].object.ptr(), i);
        else if (converted_.size() > kScanned)
            index_.emplace(converted_.back().object.ptr(), converted_.size() - 1);
    }

    struct Converted {
        py::object object;
        Value value;
    };
    static constexpr std::size_t kScanned = 16;

    py::handle mapping_;
    mutable boost::container::small_vector<Converted, 4> converted_;
    mutable std::unordered_map<PyObject*, std::size_t> index_;
    mutable std::vector<std::pair<std::string, py::object>> missing_;
};

// The `__name__` of an object's type, as Python's own messages name it.
std::string type_name(py::handle o) { return py::str(py::type::of(o).attr("__name__")); }

// Calls `f(key, value)` for each entry of `args` in its own order: a dict directly, any other
// object through its items(), as `args.items()` would.
template <class F>
void for_each_item(py::handle args, F&& f) {
    if (PyDict_CheckExact(args.ptr())) {
        PyObject *k, *v;
        Py_ssize_t pos = 0;
        while (PyDict_Next(args.ptr(), &pos, &k, &v)) f(py::handle(k), py::handle(v));
        return;
    }
    if (!py::hasattr(args, "items"))
        throw TypeError("solve() argument 'args' must be a mapping, not " + type_name(args));
    for (py::handle item : args.attr("items")()) {
        auto pair = py::reinterpret_borrow<py::sequence>(item);
        if (pair.size() != 2) throw py::value_error("items() must yield (key, value) pairs");
        f(pair[0], pair[1]);
    }
}

// One argument `solve` keeps: the caller's key and value, held for the call.
struct Kept {
    py::object key, value;
};

py::object solve(std::string_view expression, py::handle args) {
    // The parse comes first, so a syntax error is raised whatever `args` is. It goes through
    // the cache and calls nothing back, so it runs with the GIL held. The tree is this
    // thread's cached one, held without touching the reference count that every thread
    // solving the same text shares; the names are held, as reading a mapping other than a
    // dict runs Python code, which may solve again on this thread.
    const CachedTree tree = cached_tree(expression);
    const VariableNames names = variable_names(tree);
    if (!PyDict_Check(args.ptr()) && !PyObject_HasAttrString(args.ptr(), "items"))
        throw TypeError(std::string("solve() argument 'args' must be a mapping, not ") +
                        Py_TYPE(args.ptr())->tp_name);
    // The arguments the tree names, in order of first appearance; a name an `items()` gives
    // again takes its last value.
    SolveVariables variables(*names);
    boost::container::small_vector<Kept, 4> kept;
    for_each_item(args, [&](py::handle key, py::handle value) {
        if (!PyUnicode_Check(key.ptr())) return;
        // A key without a UTF-8 form (a lone surrogate) names nothing the text can hold.
        Py_ssize_t size = 0;
        const char* bytes = PyUnicode_AsUTF8AndSize(key.ptr(), &size);
        if (!bytes) {
            if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
            PyErr_Clear();
            return;
        }
        const std::string_view name(bytes, std::size_t(size));
        const std::size_t p = variables.position(name);
        if (p == NameList::npos) return;
        const std::size_t k = variables.keep(p);
        if (k < kept.size()) {
            kept[k].value = py::reinterpret_borrow<py::object>(value);
            return;
        }
        kept.push_back(
            {py::reinterpret_borrow<py::object>(key), py::reinterpret_borrow<py::object>(value)});
    });
    // The caller's blocks its arguments read in place are copied before any Python code runs.
    const SolveBlocks blocks;
    // The caller's objects the values stand for stay theirs until the result has left.
    boost::container::small_vector<PyObject*, 4> sources;
    for (const Kept& k : kept) sources.push_back(k.value.ptr());
    const KeptContainers containers({sources.data(), sources.size()});
    // Every kept argument is checked before any is converted.
    boost::container::small_vector<std::optional<Value>, 4> converted;
    for (const Kept& k : kept) converted.push_back(check_argument(k.value, k.key));
    std::int64_t elements = 0;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        Value v = converted[i] ? std::move(*converted[i]) : argument_value(kept[i].value, i);
        elements += elements_of(v);
        variables.set(i, std::move(v));
    }
    // The table is built (its modules loaded) only for an evaluation: a text that does not
    // parse or an argument the boundary refuses fails without it.
    ensure_function_table();
    Value out;
    {
        // The arguments are converted, so the whole evaluation may run without the GIL.
        const WithoutHostLock unlocked(elements);
        out = evaluate_prepared(*tree, variables);
    }
    return result_object(out, {sources.data(), sources.size()});
}

// ---- the plain engine's shortcut to `solve` ----------------------------------------------------

// A method descriptor for the facade class: on an instance of exactly the plain class whose
// own attributes replace none of the listed steps it gives the core's function itself, so the
// call runs without a Python frame in between (on a small formula that frame costs a third of
// the call); anywhere else it gives the Python method, bound as usual. Class access gives the
// Python function, with its signature and docstring.
struct Shortcut {
    PyObject_HEAD PyObject* method;
    PyObject* core;
    PyObject* plain;
    PyObject* steps;  // tuple of attribute names
};

PyObject* shortcut_get(PyObject* self, PyObject* obj, PyObject*) {
    auto* s = reinterpret_cast<Shortcut*>(self);
    if (!obj || obj == Py_None) return Py_NewRef(s->method);
    if (reinterpret_cast<PyObject*>(Py_TYPE(obj)) == s->plain) {
        PyObject* own = PyObject_GenericGetDict(obj, nullptr);
        if (!own) return nullptr;
        bool replaced = false;
        // An instance's own attributes are usually none at all.
        const Py_ssize_t n = PyDict_GET_SIZE(own) > 0 ? PyTuple_GET_SIZE(s->steps) : 0;
        for (Py_ssize_t i = 0; i < n && !replaced; ++i)
            replaced = PyDict_Contains(own, PyTuple_GET_ITEM(s->steps, i)) != 0;
        Py_DECREF(own);
        if (!replaced) return Py_NewRef(s->core);
    }
    return PyMethod_New(s->method, obj);
}

void shortcut_dealloc(PyObject* self) {
    auto* s = reinterpret_cast<Shortcut*>(self);
    Py_XDECREF(s->method);
    Py_XDECREF(s->core);
    Py_XDECREF(s->plain);
    Py_XDECREF(s->steps);
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* shortcut_type() {
    static PyType_Slot slots[] = {
        {Py_tp_descr_get, reinterpret_cast<void*>(&shortcut_get)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&shortcut_dealloc)},
        {Py_tp_doc, const_cast<char*>("The plain engine's shortcut to a core function.")},
        {0, nullptr}};
    static PyType_Spec spec = {"_core.Shortcut", sizeof(Shortcut), 0, Py_TPFLAGS_DEFAULT, slots};
    static PyObject* type = PyType_FromSpec(&spec);
    if (!type) throw py::error_already_set();
    return type;
}

py::object make_shortcut(py::handle method, py::handle core, py::handle plain, py::tuple steps) {
    auto* type = reinterpret_cast<PyTypeObject*>(shortcut_type());
    auto* s = reinterpret_cast<Shortcut*>(type->tp_alloc(type, 0));
    if (!s) throw py::error_already_set();
    s->method = Py_NewRef(method.ptr());
    s->core = Py_NewRef(core.ptr());
    s->plain = Py_NewRef(plain.ptr());
    s->steps = Py_NewRef(steps.ptr());
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(s));
}

py::object get_tokens(std::string_view expression, py::iterable data_types) {
    std::vector<std::string> rules;
    for (py::handle rule : data_types)
        if (PyUnicode_Check(rule.ptr())) rules.push_back(py::str(rule));
    // Filled while it is new and no other code holds it, as the C API allows for a frozenset.
    auto out = py::reinterpret_steal<py::object>(PyFrozenSet_New(nullptr));
    if (!out) throw py::error_already_set();
    for (const std::string& name : engine.get_tokens(expression, rules))
        if (PySet_Add(out.ptr(), py::str(name).ptr()) < 0) throw py::error_already_set();
    return out;
}

// Any failure of the parse answers False, also an argument that is no text or a text that has
// no UTF-8 form (a lone surrogate), which the parse could not read either.
bool is_valid_expression(py::handle expression) {
    if (!PyUnicode_Check(expression.ptr())) return false;
    std::string_view text;
    try {
        text = utf8_view(expression);
    } catch (py::error_already_set&) {
        return false;
    }
    return engine.is_valid_expression(text);
}

// `evaluate` over a caller's mapping, with the GIL held but around a node's work over large
// columns; the result in its Python kind.
template <class F>
py::object over_mapping(py::handle variables, F&& evaluate) {
    const KeptContainers containers;
    MappingVariables lookup(variables);
    Value out;
    try {
        out = evaluate(lookup);
    } catch (const KeyError& e) {
        lookup.raise_with_cause(e);
        throw;
    }
    return to_object(std::move(out));
}

py::object evaluate(std::string_view expression, py::handle variables) {
    // The table is built after the parse, so a syntax error leaves before any function module
    // loads. The tree is this thread's cached one, as for `solve`.
    const CachedTree tree = cached_tree(expression);
    ensure_function_table();
    return over_mapping(variables,
                        [&](const Variables& lookup) { return evaluate_prepared(*tree, lookup); });
}

py::object evaluate_tree(py::handle tree, py::handle variables) {
    TreePtr root = tree_from_python(tree);
    ensure_function_table();
    return over_mapping(variables,
                        [&](const Variables& lookup) { return Eval(lookup).visit(*root); });
}

// ---- entries called by vectorcall -------------------------------------------------------------

// A module function of a text and an object, both required, as a plain CPython function
// (vectorcall, no binding layer in between): on a small formula the binding's generic argument
// handling costs as much as the evaluation. The arguments are bound as Python binds them, with
// its TypeError texts; errors leave through the module's exception translators, as from any
// bound function.
struct TextEntry {
    const char* name;
    const char* params[2];
    py::object (*run)(std::string_view text, py::handle object);
};

template <const TextEntry& entry>
PyObject* text_entry(PyObject*, PyObject* const* argv, Py_ssize_t nargs, PyObject* kwnames) {
    try {
        // The name as Python's messages write it, made only for a message.
        auto function = [] { return std::string(entry.name) + "()"; };
        PyObject* given[2] = {nullptr, nullptr};
        if (nargs > 2)
            throw TypeError(function() + " takes 2 positional arguments but " +
                            std::to_string(nargs) + " were given");
        for (Py_ssize_t i = 0; i < nargs; ++i) given[i] = argv[i];
        Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
        for (Py_ssize_t i = 0; i < nkw; ++i) {
            std::string_view name = utf8_view(PyTuple_GET_ITEM(kwnames, i));
            int at = name == entry.params[0] ? 0 : name == entry.params[1] ? 1 : -1;
            if (at < 0)
                throw TypeError(function() + " got an unexpected keyword argument '" +
                                std::string(name) + "'");
            if (given[at])
                throw TypeError(function() + " got multiple values for argument '" +
                                std::string(name) + "'");
            given[at] = argv[nargs + i];
        }
        for (int i = 0; i < 2; ++i)
            if (!given[i])
                throw TypeError(function() + " missing required argument '" + entry.params[i] +
                                "'");
        if (!PyUnicode_Check(given[0]))
            throw TypeError(function() + " argument '" + entry.params[0] + "' must be str, not " +
                            type_name(given[0]));
        return entry.run(utf8_view(given[0]), given[1]).release().ptr();
    } catch (...) {
        return raise_in_python();
    }
}

constexpr TextEntry solve_entry{"solve", {"expression", "args"}, &solve};
constexpr TextEntry evaluate_entry{"evaluate_expression", {"expr_str", "variables"}, &evaluate};

PyMethodDef solve_method = {
    "solve", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&text_entry<solve_entry>)),
    METH_FASTCALL | METH_KEYWORDS,
    "solve($module, expression, args)\n--\n\nSolves the expression with the arguments it names; "
    "the result as plain values."};

PyMethodDef evaluate_method = {
    "evaluate_expression",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&text_entry<evaluate_entry>)),
    METH_FASTCALL | METH_KEYWORDS,
    "evaluate_expression($module, expr_str, variables)\n--\n\nEvaluates the text with the "
    "mapping of variables; the value in its own kind."};

// Binds `method` on `m` as a function of that module.
void add_entry(py::module_& m, PyMethodDef& method) {
    PyObject* function = PyCFunction_NewEx(&method, m.ptr(), m.attr("__name__").ptr());
    if (!function) throw py::error_already_set();
    m.attr(method.ml_name) = py::reinterpret_steal<py::object>(function);
}

// ---- the function table ---------------------------------------------------------------------

// The rows a function module registers, as (table name, defining name, vectorised, doc): the
// Python module binds each under "func_" + its table name. The modules before it are
// registered too, since a module may alias a row of an earlier one (math's `shift_`).
// A row's parameters for Python's inspect.Parameter: (name, kind, has_default, default), the
// kind as the name of inspect's constant.
py::list parameters_of(const functions::Function& f) {
    static constexpr const char* kinds[] = {"POSITIONAL_OR_KEYWORD", "KEYWORD_ONLY",
                                            "VAR_POSITIONAL", "VAR_KEYWORD"};
    py::list out;
    for (const functions::Param& p : f.params)
        out.append(py::make_tuple(p.name, kinds[static_cast<int>(p.kind)],
                                  p.default_value.has_value(),
                                  p.default_value ? to_object(*p.default_value) : py::none()));
    return out;
}

py::list function_rows(std::string_view module) {
    static const std::pair<std::string_view, functions::Registrar> modules[] = {
        {"date", functions::register_date},
        {"list", functions::register_list},
        {"logic", functions::register_logic},
        {"math", functions::register_math},
        {"miscellaneous", functions::register_miscellaneous},
        {"string", functions::register_string},
    };
    // The rows are the engine's own table's, built now if not yet: the defaults read from the
    // settings at its build (str_random's length, to_date_format's format) are fixed when the
    // modules load.
    const functions::FunctionTable& engine_table = functions::builtin_functions();
    // A scratch build tells which names each module registers, in table order.
    functions::FunctionTable table;
    for (const auto& [name, reg] : modules) {
        std::size_t first = table.size(), mark = table.begin_module();
        reg(table);
        table.end_module(mark);
        if (name != module) continue;
        py::list rows;
        for (std::size_t i = first; i < table.size(); ++i) {
            const functions::Function* f = engine_table.find(table.names()[i]);
            rows.append(py::make_tuple(table.names()[i], f->defining_name, f->vectorized,
                                       f->doc.empty() ? py::object(py::none()) : py::str(f->doc),
                                       parameters_of(*f)));
        }
        return rows;
    }
    throw py::key_error(std::string(module));
}

py::object call_function(std::string_view name, py::tuple args, py::dict kwargs) {
    const KeptContainers containers;
    prepare_thread();
    ensure_function_table();  // `apply` looks names up in the table
    // The engine's own row of that name, whatever the table holds under it.
    const functions::Function* f = functions::builtin_functions().find(name);
    if (!f) throw KeyError("Function not found: '" + std::string(name) + "'");
    ValueList positional;
    positional.reserve(args.size());
    for (py::handle a : args) positional.push_back(to_value(a));
    functions::Keywords keywords;
    for (auto [k, v] : kwargs) keywords.emplace_back(py::str(k), to_value(v));
    // A conversion may run Python code (a time zone's utcoffset) that changes an array read
    // before it.
    for (Value& v : positional) as_it_stands(v);
    for (auto& kv : keywords) as_it_stands(kv.second);
    std::int64_t elements = unlocked_elements(positional);
    for (const auto& kv : keywords) elements += unlocked_elements(kv.second);
    Value out;
    {
        const WithoutHostLock unlocked(elements);
        out = functions::call(*f, positional, keywords);
    }
    return to_object(std::move(out));
}

// `f` over the values of Python objects (converted in order): the result handed back as the
// caller's own object when it is one of them.
template <class F, class... Objects>
py::object on_objects(F f, Objects... objects) {
    const KeptContainers containers;
    const CallScope scope;
    std::array<Value, sizeof...(Objects)> values{to_value(objects)...};
    for (Value& v : values) as_it_stands(v);
    return to_object(std::apply(f, values));
}

// An operator helper of two values over Python objects.
template <Value (*op)(const Value&, const Value&)>
py::object binary_on_objects(py::handle a, py::handle b) {
    return on_objects(op, a, b);
}

// The operation of a binary operator rule (`add`, `comparison_less_than`, ...) on two values
// already evaluated, as the evaluator applies it to a node's operands.
py::object binary_rule(std::string_view rule, py::handle a, py::handle b) {
    const std::optional<BinaryOp> op = binary_op_of(node_kind(rule));
    if (!op) throw ValueError("no binary operator rule " + std::string(rule));
    return on_objects([&](Value x, Value y) { return binary_op(*op, std::move(x), std::move(y)); },
                      a, b);
}

// The same for the two sign rules, `atom_neg` and `atom_pos`.
py::object unary_rule(std::string_view rule, py::handle a) {
    const NodeKind kind = node_kind(rule);
    if (kind != NodeKind::AtomNeg && kind != NodeKind::AtomPos)
        throw ValueError("no sign rule " + std::string(rule));
    const UnaryOp op = kind == NodeKind::AtomNeg ? UnaryOp::Neg : UnaryOp::Plus;
    return on_objects([op](Value x) { return unary_op(op, std::move(x)); }, a);
}

}  // namespace

void bind_engine(py::module_& m) {
    add_entry(m, solve_method);
    add_entry(m, evaluate_method);
    m.def("shortcut", &make_shortcut, py::arg("method"), py::arg("core"), py::arg("plain"),
          py::arg("steps"),
          "A method that is `core` itself on an instance of exactly `plain` keeping its steps.");
    m.def("get_tokens", &get_tokens, py::arg("expression"), py::arg("data_types"),
          "The frozenset of the texts of the nodes of the given rules.");
    m.def("is_valid_expression", &is_valid_expression, py::arg("expression"),
          "Whether the text parses; False for anything that is no text.");
    m.def("evaluate_tree", &evaluate_tree, py::arg("tree"), py::arg("variables"),
          "Evaluates a parse tree with the mapping of variables.");
    m.def("binary_rule", &binary_rule, py::arg("rule"), py::arg("a"), py::arg("b"),
          "The operation of a binary operator rule on two values.");
    m.def("unary_rule", &unary_rule, py::arg("rule"), py::arg("a"),
          "The operation of a sign rule on a value.");
    m.def(
        "truth", [](py::handle a) { return truth(to_value(a)); }, py::arg("a"),
        "The truth of a value as a condition.");
    m.def(
        "array_literal", [](py::handle items) { return on_objects(&array_literal, items); },
        py::arg("items"), "The array an array literal makes of its items' value.");
    m.def("within_in", &binary_on_objects<&within_in>, py::arg("a"), py::arg("b"));
    m.def("within_not_in", &binary_on_objects<&within_not_in>, py::arg("a"), py::arg("b"));
    m.def(
        "logical_or",
        [](py::handle a, py::handle b) {
            return on_objects([](Value x, Value y) { return logical_or(x, y); }, a, b);
        },
        py::arg("a"), py::arg("b"));
    m.def(
        "logical_and",
        [](py::handle a, py::handle b) {
            return on_objects([](Value x, Value y) { return logical_and(x, y); }, a, b);
        },
        py::arg("a"), py::arg("b"));
    m.def(
        "atom_not", [](py::handle a) { return on_objects(&atom_not, a); }, py::arg("a"));
    m.def("function_rows", &function_rows, py::arg("module"));
    m.def(
        "cast_np_array", [](py::handle v) { return on_objects(&functions::cast_np_array, v); },
        py::arg("value"));
    m.def(
        "cast_date",
        [](py::handle v, py::handle d, py::handle only) {
            return on_objects([](const Value& x, const Value& y,
                                 const Value& z) { return functions::cast_date(x, y, z); },
                              v, d, only);
        },
        py::arg("value"), py::arg("default"), py::arg("only_date"));
    m.def(
        "cast_int",
        [](py::handle v, py::handle d) { return on_objects(&functions::cast_int, v, d); },
        py::arg("value"), py::arg("default"));
    m.def(
        "cast_string",
        [](py::handle v, py::handle d) { return on_objects(&functions::cast_string, v, d); },
        py::arg("value"), py::arg("default"));
    m.def("call_function", &call_function, py::arg("name"), py::arg("args"), py::arg("kwargs"));
    m.def(
        "_set_default_date_format",
        [](py::handle format) { functions::set_host_date_format(to_value(format)); },
        py::arg("format"), "Reports the date library's DEFAULT_DATE_FORMAT as it now stands.");
}

}  // namespace expression::python
