// The engine's operations seen from Python: `solve` as one call (parse, keep the arguments the
// expression names, check and convert them, evaluate, check and convert the result), the
// inspecting operations, and `evaluate_expression` over a Python mapping.
#include <pybind11/pybind11.h>

#include <algorithm>

#include "evaluator.hpp"
#include "expression/engine.hpp"
#include "functions/base.hpp"
#include "operators.hpp"
#include "value/memory.hpp"
#include "values.hpp"

namespace expression::python {
namespace {

const ExpressionEngine engine;

// Evaluations over fewer elements than this keep the GIL: handing it over and taking it back
// costs more than a short evaluation gains (8 threads solving small formulas, each releasing
// it, ran at a tenth of one thread's throughput), so only sizeable work releases it, as NumPy
// releases it only for loops past a threshold.
constexpr std::int64_t kReleaseElements = 8192;

std::int64_t elements_of(const Value& v) { return v.is_array() ? v.as_array().size() : 0; }

// Runs `evaluate`, with the GIL released when `elements` is sizeable. The evaluation reads no
// Python object (callbacks take the GIL back), so other threads may run meanwhile.
template <class F>
Value run_evaluation(std::int64_t elements, F&& evaluate) {
    if (elements < kReleaseElements) return evaluate();
    py::gil_scoped_release release;
    return evaluate();
}

// The few variables of one `solve` call, looked up by a linear scan (cheaper than hashing
// for a handful of names).
class FewVariables : public Variables {
public:
    void set(std::string_view name, Value v) {
        elements_ += elements_of(v);
        for (auto& [k, old] : entries_)
            if (k == name) {
                old = std::move(v);
                return;
            }
        entries_.emplace_back(std::string(name), std::move(v));
    }
    std::optional<Value> get(std::string_view name) const override {
        for (const auto& [k, v] : entries_)
            if (k == name) return v;
        return std::nullopt;
    }

    /// Elements of the array variables, summed.
    std::int64_t elements() const noexcept { return elements_; }

private:
    std::vector<std::pair<std::string, Value>> entries_;
    std::int64_t elements_ = 0;
};

// A caller's mapping read item by item while the evaluation runs, each look-up converting
// the value it finds. The evaluation runs without the GIL, so each look-up takes it back.
class MappingVariables : public Variables {
public:
    explicit MappingVariables(py::handle mapping) : mapping_(mapping) {}
    std::optional<Value> get(std::string_view name) const override {
        py::gil_scoped_acquire gil;
        py::str key(name.data(), name.size());
        PyObject* found = PyObject_GetItem(mapping_.ptr(), key.ptr());
        if (!found) {
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
            PyErr_Clear();
            return std::nullopt;
        }
        return to_value(py::reinterpret_steal<py::object>(found));
    }

private:
    py::handle mapping_;
};

// The UTF-8 text of a Python str, without copying (Python caches it in the object).
std::string_view utf8_view(py::handle text) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (!s) throw py::error_already_set();
    return {s, std::size_t(n)};
}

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
    for (py::handle item : args.attr("items")()) {
        auto pair = py::reinterpret_borrow<py::sequence>(item);
        if (pair.size() != 2) throw py::value_error("items() must yield (key, value) pairs");
        f(pair[0], pair[1]);
    }
}

py::object solve(std::string_view expression, py::handle args) {
    // The parse goes through the cache and calls nothing back, so it runs with the GIL held.
    ExpressionEngine::Prepared prepared = engine.prepare(expression);
    const std::vector<std::string>& names = prepared.names;
    std::vector<std::pair<py::object, py::object>> kept;
    for_each_item(args, [&](py::handle key, py::handle value) {
        if (!PyUnicode_Check(key.ptr())) return;
        if (std::find(names.begin(), names.end(), utf8_view(key)) == names.end()) return;
        auto same = std::find_if(kept.begin(), kept.end(),
                                 [&](const auto& e) { return e.first.equal(key); });
        if (same != kept.end())
            same->second = py::reinterpret_borrow<py::object>(value);
        else
            kept.emplace_back(py::reinterpret_borrow<py::object>(key),
                              py::reinterpret_borrow<py::object>(value));
    });
    // Every kept argument is checked before any is converted.
    std::vector<std::optional<Value>> converted;
    converted.reserve(kept.size());
    for (const auto& [key, value] : kept) converted.push_back(check_argument(value, key));
    FewVariables variables;
    for (std::size_t i = 0; i < kept.size(); ++i)
        variables.set(utf8_view(kept[i].first),
                      converted[i] ? std::move(*converted[i]) : argument_value(kept[i].second));
    Value out =
        run_evaluation(variables.elements(), [&] { return engine.evaluate(prepared, variables); });
    return result_object(out);
}

py::object get_tokens(std::string_view expression, py::iterable data_types) {
    std::vector<std::string> rules;
    for (py::handle rule : data_types)
        if (PyUnicode_Check(rule.ptr())) rules.push_back(py::str(rule));
    py::set out;
    for (const std::string& name : engine.get_tokens(expression, rules)) out.add(py::str(name));
    return py::frozenset(out);
}

py::object evaluate(std::string_view expression, py::handle variables) {
    MappingVariables lookup(variables);
    Value out;
    {
        // Released while evaluating; each variable look-up takes the GIL back.
        py::gil_scoped_release release;
        out = evaluate_expression(expression, lookup);
    }
    return to_object(out);
}

py::object evaluate_tree(py::handle tree, py::handle variables) {
    TreePtr root = tree_from_python(tree);
    MappingVariables lookup(variables);
    Value out;
    {
        py::gil_scoped_release release;
        out = Eval(lookup).visit(*root);
    }
    return to_object(out);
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
    functions::FunctionTable table;
    for (const auto& [name, reg] : modules) {
        std::size_t first = table.size(), mark = table.begin_module();
        reg(table);
        table.end_module(mark);
        if (name != module) continue;
        py::list rows;
        for (std::size_t i = first; i < table.size(); ++i) {
            const functions::Function* f = table.find(table.names()[i]);
            rows.append(py::make_tuple(table.names()[i], f->defining_name, f->vectorized,
                                       f->doc.empty() ? py::object(py::none()) : py::str(f->doc),
                                       parameters_of(*f)));
        }
        return rows;
    }
    throw py::key_error(std::string(module));
}

py::object call_function(std::string_view name, py::tuple args, py::dict kwargs) {
    prepare_thread();
    const functions::Function* f = functions::get_functions().find(name);
    if (!f) throw KeyError("Function not found: '" + std::string(name) + "'");
    ValueList positional;
    positional.reserve(args.size());
    for (py::handle a : args) positional.push_back(to_value(a));
    functions::Keywords keywords;
    for (auto [k, v] : kwargs) keywords.emplace_back(py::str(k), to_value(v));
    std::int64_t elements = 0;
    for (const Value& v : positional) elements += elements_of(v);
    for (const auto& kv : keywords) elements += elements_of(kv.second);
    Value out = run_evaluation(elements, [&] { return functions::call(*f, positional, keywords); });
    return to_object(out);
}

// An operator helper over Python values.
template <class Op>
auto on_objects(Op op) {
    return [op](py::handle a, py::handle b) { return to_object(op(to_value(a), to_value(b))); };
}

}  // namespace

void bind_engine(py::module_& m) {
    m.def("solve", &solve, py::arg("expression"), py::arg("args"),
          "Solves the expression with the arguments it names; the result as plain values.");
    m.def("get_tokens", &get_tokens, py::arg("expression"), py::arg("data_types"),
          "The frozenset of the texts of the nodes of the given rules.");
    m.def(
        "is_valid_expression",
        [](std::string_view expression) { return engine.is_valid_expression(expression); },
        py::arg("expression"), "Whether the text parses.");
    m.def("evaluate_expression", &evaluate, py::arg("expr_str"), py::arg("variables"),
          "Evaluates the text with the mapping of variables; the value in its own kind.");
    m.def("evaluate_tree", &evaluate_tree, py::arg("tree"), py::arg("variables"),
          "Evaluates a parse tree with the mapping of variables.");
    m.def("within_in", on_objects(&within_in), py::arg("a"), py::arg("b"));
    m.def("within_not_in", on_objects(&within_not_in), py::arg("a"), py::arg("b"));
    m.def("logical_or", on_objects(&logical_or), py::arg("a"), py::arg("b"));
    m.def("logical_and", on_objects(&logical_and), py::arg("a"), py::arg("b"));
    m.def(
        "atom_not", [](py::handle a) { return to_object(atom_not(to_value(a))); }, py::arg("a"));
    m.def("function_rows", &function_rows, py::arg("module"));
    m.def(
        "cast_np_array",
        [](py::handle v) { return to_object(functions::cast_np_array(to_value(v))); },
        py::arg("value"));
    m.def(
        "cast_date",
        [](py::handle v, py::handle d, py::handle only) {
            return to_object(functions::cast_date(to_value(v), to_value(d), to_value(only)));
        },
        py::arg("value"), py::arg("default"), py::arg("only_date"));
    m.def(
        "cast_int",
        [](py::handle v, py::handle d) {
            return to_object(functions::cast_int(to_value(v), to_value(d)));
        },
        py::arg("value"), py::arg("default"));
    m.def(
        "cast_string",
        [](py::handle v, py::handle d) {
            return to_object(functions::cast_string(to_value(v), to_value(d)));
        },
        py::arg("value"), py::arg("default"));
    m.def("call_function", &call_function, py::arg("name"), py::arg("args"), py::arg("kwargs"));
}

}  // namespace expression::python
