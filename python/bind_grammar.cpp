// The grammar's Python surface: C++ trees become the package's read-only `Tree` and `Token`
// objects (module `tree`), the syntax errors become its `UnexpectedToken` and
// `UnexpectedCharacters` (module `exceptions`), and the interpreter's parse entries.
//
// The Python tree of a cached C++ tree is built once and memoised while that tree stays in the
// parse cache, so `parse_expression` gives the same object on every hit and
// `tokenize_expression` lists that object's own nodes.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <unordered_map>

#include "grammar.hpp"
#include "interpreter.hpp"
#include "trees.hpp"

namespace py = pybind11;

namespace expression::python {

namespace {

constexpr const char* kTreeModule = "orvanta.sdk.engines.expression.tree";
constexpr const char* kExceptionsModule = "orvanta.sdk.engines.expression.exceptions";

// Python objects the module needs for its whole life (never released: they must outlive any
// C++ static destructor that might otherwise run after the interpreter is gone).
struct Classes {
    py::object token, tree, new_tree, unexpected_token, unexpected_characters;
};
Classes* classes = nullptr;

void init_builder();

// The classes live in the package's `tree` and `exceptions` modules. They are imported at first
// use, not at import of `_core`: the package itself imports `_core`. Only called with the GIL.
void load_classes() {
    if (classes) return;
    py::module_ tree = py::module_::import(kTreeModule);
    py::module_ errors = py::module_::import(kExceptionsModule);
    if (classes) return;  // the imports may have released the GIL
    classes = new Classes{tree.attr("Token"), tree.attr("Tree"), tree.attr("_new_tree"),
                          errors.attr("UnexpectedToken"), errors.attr("UnexpectedCharacters")};
    init_builder();
}

// Trees and tokens are built from C, without running their classes' Python code: a Token is
// made by str's own constructor and a Tree allocated bare, then each slot is set through its
// member descriptor (as `object.__setattr__` does). A tree of a few dozen nodes then costs
// about what Lark's parser spends on one token.
struct Builder {
    PyTypeObject *token_type, *tree_type;
    // Slot descriptors: Token's type, value, start_pos, line, column, end_line, end_column,
    // end_pos; Tree's _data, _children.
    PyObject* token_slots[8];
    PyObject *tree_data, *tree_children;
    // Rule names and terminal names, one Python str each, kept for the process.
    std::unordered_map<std::string_view, PyObject*> names;
    std::vector<std::unique_ptr<std::string>> name_texts;
};
Builder* builder = nullptr;

PyObject* descriptor(PyTypeObject* type, const char* name) {
    PyObject* d = PyDict_GetItemString(type->tp_dict, name);  // borrowed
    if (!d || !Py_TYPE(d)->tp_descr_set)
        throw std::logic_error(std::string("no slot ") + name + " on " + type->tp_name);
    return Py_NewRef(d);
}

void init_builder() {
    builder = new Builder{};
    builder->token_type = reinterpret_cast<PyTypeObject*>(classes->token.ptr());
    builder->tree_type = reinterpret_cast<PyTypeObject*>(classes->tree.ptr());
    const char* token_slots[] = {"type",   "value",    "start_pos",  "line",
                                 "column", "end_line", "end_column", "end_pos"};
    for (int i = 0; i < 8; ++i)
        builder->token_slots[i] = descriptor(builder->token_type, token_slots[i]);
    builder->tree_data = descriptor(builder->tree_type, "_data");
    builder->tree_children = descriptor(builder->tree_type, "_children");
}

// A new reference to the one Python str of a rule or terminal name.
PyObject* name_object(std::string_view name) {
    auto it = builder->names.find(name);
    if (it != builder->names.end()) return Py_NewRef(it->second);
    auto text = std::make_unique<std::string>(name);
    PyObject* o = PyUnicode_FromStringAndSize(text->data(), Py_ssize_t(text->size()));
    if (!o) throw py::error_already_set();
    PyUnicode_InternInPlace(&o);
    builder->names.emplace(std::string_view(*text), o);
    builder->name_texts.push_back(std::move(text));
    return Py_NewRef(o);
}

// Sets a slot through its descriptor, taking over the reference to `value`.
void set_slot(PyObject* descr, PyObject* object, PyObject* value) {
    if (!value) throw py::error_already_set();
    int failed = Py_TYPE(descr)->tp_descr_set(descr, object, value);
    Py_DECREF(value);
    if (failed) throw py::error_already_set();
}

PyObject* int_object(std::uint32_t v) { return PyLong_FromUnsignedLong(v); }

py::object token_to_python(const Token& t) {
    auto value = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeUTF8(t.value.data(), Py_ssize_t(t.value.size()), nullptr));
    if (!value) throw py::error_already_set();
    auto args = py::reinterpret_steal<py::object>(PyTuple_Pack(1, value.ptr()));
    if (!args) throw py::error_already_set();
    auto token = py::reinterpret_steal<py::object>(
        PyUnicode_Type.tp_new(builder->token_type, args.ptr(), nullptr));
    if (!token) throw py::error_already_set();
    PyObject* const* slot = builder->token_slots;
    PyObject* o = token.ptr();
    set_slot(slot[0], o, name_object(t.type.view()));
    set_slot(slot[1], o, value.release().ptr());
    set_slot(slot[2], o, int_object(t.pos));
    set_slot(slot[3], o, int_object(t.line));
    set_slot(slot[4], o, int_object(t.column));
    set_slot(slot[5], o, int_object(t.end_line()));
    set_slot(slot[6], o, int_object(t.end_column()));
    set_slot(slot[7], o, int_object(t.end_pos));
    // A token holds only texts and integers, and its slots are read-only, so it can be in no
    // reference cycle: the cycle collector need not track it (as CPython does not track
    // tuples of atomic values). Parse trees are mostly tokens.
    if (PyObject_GC_IsTracked(o)) PyObject_GC_UnTrack(o);
    return token;
}

// A new Python node of rule `data` over `children` (a new list, taken over).
py::object tree_object(std::string_view data, PyObject* children) {
    auto kids = py::reinterpret_steal<py::object>(children);
    auto tree =
        py::reinterpret_steal<py::object>(builder->tree_type->tp_alloc(builder->tree_type, 0));
    if (!tree) throw py::error_already_set();
    set_slot(builder->tree_data, tree.ptr(), name_object(data));
    set_slot(builder->tree_children, tree.ptr(), kids.release().ptr());
    return tree;
}

// Builds the Python tree without recursion. In reverse pre-order every node comes after its
// whole sub-tree, and its tree children's Python nodes sit on top of the stack in child
// order. `preorder`, when given, receives the Python nodes in pre-order. (A sub-tree shared
// within a hand-built tree becomes one Python node per place it appears.)
py::object build_python_tree(const TreePtr& root, py::list* preorder) {
    std::vector<TreePtr> nodes = preorder_nodes(root);
    std::vector<py::object> stack, by_position(preorder ? nodes.size() : 0);
    for (std::size_t k = nodes.size(); k-- > 0;) {
        const Tree& node = *nodes[k];
        auto children = py::reinterpret_steal<py::object>(PyList_New(Py_ssize_t(node.size())));
        if (!children) throw py::error_already_set();
        for (std::size_t i = 0; i < node.size(); ++i) {
            const Child& c = node[i];
            py::object item;
            if (c.is_token()) {
                item = token_to_python(c.token());
            } else {
                item = std::move(stack.back());
                stack.pop_back();
            }
            PyList_SET_ITEM(children.ptr(), Py_ssize_t(i), item.release().ptr());
        }
        py::object tree = tree_object(node.data(), children.release().ptr());
        if (preorder) by_position[k] = tree;
        stack.push_back(std::move(tree));
    }
    if (preorder)
        for (py::object& n : by_position) preorder->append(n);
    return std::move(stack.back());
}

// The memo of Python trees for cached C++ trees, keyed by the C++ tree, which the entry keeps
// alive (so its address is never reused while the entry exists). Entries whose tree has left
// the parse cache are dropped. Only touched with the GIL held.
struct MemoEntry {
    TreePtr tree;
    py::object root;
    py::list nodes;
};
std::unordered_map<const Tree*, MemoEntry>* memo = nullptr;

const MemoEntry& memoised(const TreePtr& tree) {
    load_classes();
    auto it = memo->find(tree.get());
    if (it != memo->end()) return it->second;
    if (memo->size() >= kParseCacheSize)
        for (auto e = memo->begin(); e != memo->end();)
            e = parse_cache_holds(e->first) ? std::next(e) : memo->erase(e);
    MemoEntry entry{tree, py::none(), py::list()};
    entry.root = build_python_tree(tree, &entry.nodes);
    return memo->emplace(tree.get(), std::move(entry)).first->second;
}

py::object history_of(bool has_history, const std::optional<Token>& previous) {
    if (!has_history) return py::none();
    py::list history;
    history.append(previous ? token_to_python(*previous) : py::none());
    return history;
}

// The syntax errors leave as the classes of the `exceptions` module, with Lark's attributes.
void raise_syntax_error(std::exception_ptr p) {
    try {
        std::rethrow_exception(p);
    } catch (const grammar::UnexpectedTokenError& e) {
        py::object error =
            classes->unexpected_token(e.what(), token_to_python(e.token()), e.expected(),
                                      history_of(e.has_history(), e.previous()));
        PyErr_SetObject(classes->unexpected_token.ptr(), error.ptr());
    } catch (const grammar::UnexpectedCharactersError& e) {
        std::string message = e.what();
        // The context lines sit between the first blank line and "Expected one of".
        std::string context;
        if (auto a = message.find("\n\n"); a != std::string::npos) {
            auto b = message.find("Expected one of", a + 2);
            context = message.substr(a + 2, b == std::string::npos ? b : b - a - 2);
        }
        py::object error = classes->unexpected_characters(
            message, e.character(), e.line(), e.column(), e.pos_in_stream(), e.allowed(), context,
            history_of(e.previous().has_value(), e.previous()));
        PyErr_SetObject(classes->unexpected_characters.ptr(), error.ptr());
    } catch (const UnexpectedToken& e) {  // raised without details (not by the parser)
        py::object token = classes->token("", "", e.pos_in_stream(), e.line(), e.column());
        py::object error = classes->unexpected_token(e.what(), token, py::list());
        PyErr_SetObject(classes->unexpected_token.ptr(), error.ptr());
    } catch (const UnexpectedCharacters& e) {
        py::object error = classes->unexpected_characters(e.what(), "", e.line(), e.column(),
                                                          e.pos_in_stream(), py::list(), "");
        PyErr_SetObject(classes->unexpected_characters.ptr(), error.ptr());
    }
}

void translate_syntax_errors(std::exception_ptr p) {
    try {
        std::rethrow_exception(p);
    } catch (const UnexpectedInput&) {
        load_classes();
        raise_syntax_error(p);
    }
}

// `_core.Token`, `_core.Tree` and the syntax errors, for callers that still reach them there.
py::object core_attribute(const std::string& name) {
    if (!name.starts_with('_'))
        for (const char* module : {kTreeModule, kExceptionsModule}) {
            py::object found = py::module_::import(module).attr("__dict__").attr("get")(name);
            if (!found.is_none()) return found;
        }
    throw py::attribute_error("module '_core' has no attribute '" + name + "'");
}

}  // namespace

py::object tree_to_python(const TreePtr& tree) {
    load_classes();
    return build_python_tree(tree, nullptr);
}

void bind_grammar(py::module_& m) {
    memo = new std::unordered_map<const Tree*, MemoEntry>();
    m.def("__getattr__", &core_attribute);
    py::register_exception_translator(&translate_syntax_errors);

    m.attr("EXPRESSION_GRAMMAR") = py::str(std::string(grammar::EXPRESSION_GRAMMAR));
    py::list remove_quote, data_types;
    for (auto k : REMOVE_QUOTE_TYPES) remove_quote.append(py::str(std::string(k)));
    for (auto k : DEFAULT_DATA_TYPES) data_types.append(py::str(std::string(k)));
    m.attr("REMOVE_QUOTE_TYPES") =
        py::reinterpret_steal<py::object>(PyFrozenSet_New(remove_quote.ptr()));
    m.attr("DEFAULT_DATA_TYPES") = py::tuple(data_types);

    m.def(
        "parse_expression",
        [](std::string_view expr_str) { return memoised(parse_expression(expr_str)).root; },
        py::arg("expr_str"),
        "The tree of the text through the cache of the 32 most recently used texts; the same "
        "object on every hit.");
    m.def(
        "parser_parse", [](std::string_view text) { return tree_to_python(parser_parse(text)); },
        py::arg("text"), "The tree of the text, parsed anew (the cache is not used).");
    m.def(
        "tokenize_expression",
        [](std::string_view expr_str) {
            const py::list& nodes = memoised(parse_expression(expr_str)).nodes;
            return py::reinterpret_steal<py::list>(PyList_GetSlice(nodes.ptr(), 0, PY_SSIZE_T_MAX));
        },
        py::arg("expr_str"),
        "A new list of every node of the text's cached tree, in pre-order (no tokens).");
}

}  // namespace expression::python
