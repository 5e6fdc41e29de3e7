// The grammar's Python surface: C++ trees become the package's read-only `Tree` and `Token`
// objects (module `tree`), the syntax errors become its `UnexpectedToken` and
// `UnexpectedCharacters` (module `exceptions`), and the interpreter's parse entries.
//
// The Python tree of a cached C++ tree is built once and memoised while that tree stays in the
// parse cache, so `parse_expression` gives the same object on every hit and
// `tokenize_expression` lists that object's own nodes.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <structmember.h>

#include <array>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "grammar.hpp"
#include "interpreter.hpp"
#include "trees.hpp"
#include "values.hpp"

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

// Trees and tokens are built from C, without running their classes' Python code: each object
// is allocated bare by its type and its slots are stored directly at the offsets their member
// descriptors give (the slots of a fresh object are empty, so this is all `object.__setattr__`
// would do). A Token's text is filled in as str's own subclass constructor fills it.
struct Builder {
    PyTypeObject *token_type, *tree_type;
    // Slot offsets: Token's type, value, start_pos, line, column, end_line, end_column,
    // end_pos; Tree's _data, _children.
    Py_ssize_t token_slots[8];
    Py_ssize_t tree_data, tree_children;
    bool direct_text;  // the Token layout is the one fill_ascii_text writes
    // Rule names, one Python str each, kept for the process: the grammar's by kind, others by
    // text. Terminal names by text, and by the address of their process-long text.
    std::array<PyObject*, kGrammarNodeKinds> kind_names{};
    std::unordered_map<std::string, PyObject*> names;
    std::vector<std::pair<const char*, PyObject*>> terminal_names;
};
Builder* builder = nullptr;

Py_ssize_t slot_offset(PyTypeObject* type, const char* name) {
    PyObject* d = PyDict_GetItemString(type->tp_dict, name);  // borrowed
    if (!d || Py_TYPE(d) != &PyMemberDescr_Type)
        throw std::logic_error(std::string("no slot ") + name + " on " + type->tp_name);
    PyMemberDef* member = reinterpret_cast<PyMemberDescrObject*>(d)->d_member;
    if (member->type != T_OBJECT_EX)
        throw std::logic_error(std::string("slot ") + name + " holds no object");
    return member->offset;
}

void init_builder() {
    builder = new Builder{};
    builder->token_type = reinterpret_cast<PyTypeObject*>(classes->token.ptr());
    builder->tree_type = reinterpret_cast<PyTypeObject*>(classes->tree.ptr());
    const char* token_slots[] = {"type",   "value",    "start_pos",  "line",
                                 "column", "end_line", "end_column", "end_pos"};
    for (int i = 0; i < 8; ++i)
        builder->token_slots[i] = slot_offset(builder->token_type, token_slots[i]);
    builder->tree_data = slot_offset(builder->tree_type, "_data");
    builder->tree_children = slot_offset(builder->tree_type, "_children");
#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000
    builder->direct_text = builder->token_type->tp_base == &PyUnicode_Type &&
                           builder->token_type->tp_itemsize == 0 &&
                           builder->token_type->tp_alloc == PyType_GenericAlloc;
#endif
}

// A new reference to a process-long str of `name`.
PyObject* interned(std::string_view name) {
    auto it = builder->names.find(std::string(name));
    if (it == builder->names.end()) {
        PyObject* o = PyUnicode_FromStringAndSize(name.data(), Py_ssize_t(name.size()));
        if (!o) throw py::error_already_set();
        PyUnicode_InternInPlace(&o);
        it = builder->names.emplace(std::string(name), o).first;
    }
    return Py_NewRef(it->second);
}

PyObject* rule_object(const Tree& node) {
    auto k = static_cast<std::size_t>(node.kind());
    if (k >= kGrammarNodeKinds) return interned(node.data());
    PyObject*& name = builder->kind_names[k];
    if (!name) name = interned(node.data());  // kept: the reference `interned` gave
    return Py_NewRef(name);
}

// Terminal names live for the whole process (see TokenType), so their address identifies
// them; the parser's few are found by it without hashing.
PyObject* terminal_object(TokenType type) {
    const char* key = type.view().data();
    for (const auto& [address, name] : builder->terminal_names)
        if (address == key) return Py_NewRef(name);
    PyObject* name = interned(type.view());
    if (builder->terminal_names.size() < 16)
        builder->terminal_names.emplace_back(key, Py_NewRef(name));
    return name;
}

void store(PyObject* object, Py_ssize_t offset, PyObject* value) {
    *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(object) + offset) = value;
}

// Token positions: the integers of the first few thousand positions are made once and
// shared (ints are immutable), as CPython shares those below 257.
constexpr std::uint32_t kSharedInts = 4096;
PyObject* shared_ints[kSharedInts];

PyObject* int_object(std::uint32_t v) {
    if (v < kSharedInts && shared_ints[v]) return Py_NewRef(shared_ints[v]);
    PyObject* o = PyLong_FromUnsignedLong(v);
    if (!o) throw py::error_already_set();
    if (v < kSharedInts) shared_ints[v] = Py_NewRef(o);
    return o;
}

// A bare Token of the ASCII text `value`, laid out as str's subclass constructor lays out
// its instances: the characters in their own block, shared as the UTF-8 form.
PyObject* ascii_token(PyObject* value) {
#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000
    Py_ssize_t n = PyUnicode_GET_LENGTH(value);
    void* data = PyObject_Malloc(std::size_t(n) + 1);
    if (!data) return PyErr_NoMemory();
    PyObject* o = builder->token_type->tp_alloc(builder->token_type, 0);
    if (!o) {
        PyObject_Free(data);
        return nullptr;
    }
    std::memcpy(data, PyUnicode_DATA(value), std::size_t(n) + 1);
    auto* u = reinterpret_cast<PyUnicodeObject*>(o);
    u->_base._base.length = n;
    u->_base._base.hash = -1;
    u->_base._base.state.interned = SSTATE_NOT_INTERNED;
    u->_base._base.state.kind = PyUnicode_1BYTE_KIND;
    u->_base._base.state.compact = 0;
    u->_base._base.state.ascii = 1;
    u->_base._base.state.ready = 1;
    u->_base.utf8 = static_cast<char*>(data);
    u->_base.utf8_length = n;
    u->data.any = data;
    return o;
#else
    (void)value;
    return nullptr;
#endif
}

PyObject* new_token(const Token& t) {
    PyObject* value = PyUnicode_DecodeUTF8(t.value.data(), Py_ssize_t(t.value.size()), nullptr);
    if (!value) throw py::error_already_set();
    PyObject* o;
    if (builder->direct_text && PyUnicode_IS_ASCII(value)) {
        o = ascii_token(value);
    } else {
        PyObject* args = PyTuple_Pack(1, value);
        o = args ? PyUnicode_Type.tp_new(builder->token_type, args, nullptr) : nullptr;
        Py_XDECREF(args);
    }
    if (!o) {
        Py_DECREF(value);
        throw py::error_already_set();
    }
    auto token = py::reinterpret_steal<py::object>(o);
    const Py_ssize_t* slot = builder->token_slots;
    store(o, slot[1], value);
    store(o, slot[0], terminal_object(t.type));
    store(o, slot[2], int_object(t.pos));
    store(o, slot[3], int_object(t.line));
    store(o, slot[4], int_object(t.column));
    store(o, slot[5], int_object(t.end_line()));
    store(o, slot[6], int_object(t.end_column()));
    store(o, slot[7], int_object(t.end_pos));
    // A token holds only texts and integers, and its slots are read-only, so it can be in no
    // reference cycle: the cycle collector need not track it (as CPython does not track
    // tuples of atomic values). Parse trees are mostly tokens.
    PyObject_GC_UnTrack(o);
    return token.release().ptr();
}

py::object token_to_python(const Token& t) {
    return py::reinterpret_steal<py::object>(new_token(t));
}

// A new Python node of `node`'s rule over a new list of its size, not filled in yet.
PyObject* new_node(const Tree& node) {
    PyObject* children = PyList_New(Py_ssize_t(node.size()));
    if (!children) throw py::error_already_set();
    PyObject* o = builder->tree_type->tp_alloc(builder->tree_type, 0);
    if (!o) {
        Py_DECREF(children);
        throw py::error_already_set();
    }
    store(o, builder->tree_children, children);
    try {
        store(o, builder->tree_data, rule_object(node));
    } catch (...) {
        Py_DECREF(o);
        throw;
    }
    return o;
}

PyObject* children_of(PyObject* node) {
    return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(node) + builder->tree_children);
}

// No automatic collection starts while a tree is built. A build makes many objects at once,
// none of them garbage, so a collection set off midway would only walk them (and move them
// into older generations, whose growth sets off full passes over the whole heap). They still
// count as allocations: a collection that fell due runs at the next allocation after the
// build. Restores the collector's state on any exit.
class CollectionsDeferred {
public:
    CollectionsDeferred() : was_enabled_(PyGC_Disable()) {}
    CollectionsDeferred(const CollectionsDeferred&) = delete;
    CollectionsDeferred& operator=(const CollectionsDeferred&) = delete;
    ~CollectionsDeferred() {
        if (was_enabled_) PyGC_Enable();
    }

private:
    int was_enabled_;
};

// Builds the Python tree top-down without recursion: each node is made, with its list of
// children, before its children are, so the nodes come in pre-order. `preorder`, when given,
// receives them (borrowed: the root holds them). A list not yet filled holds NULLs, which
// the collector and the list's own release skip; no Python code sees it before it is full.
// (A sub-tree shared within a hand-built tree becomes one Python node per place it appears.)
py::object build_python_tree(const Tree& root, std::vector<PyObject*>* preorder) {
    CollectionsDeferred deferred;
    struct Frame {
        const Tree* node;
        PyObject* children;
        std::size_t next;
    };
    auto result = py::reinterpret_steal<py::object>(new_node(root));
    if (preorder) preorder->push_back(result.ptr());
    std::vector<Frame> stack{{&root, children_of(result.ptr()), 0}};
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next == top.node->size()) {
            stack.pop_back();
            continue;
        }
        const Child& c = (*top.node)[top.next];
        PyObject* list = top.children;
        auto i = Py_ssize_t(top.next++);
        if (c.is_token()) {
            PyList_SET_ITEM(list, i, new_token(c.token()));
            continue;
        }
        PyObject* node = new_node(c.tree());
        PyList_SET_ITEM(list, i, node);
        if (preorder) preorder->push_back(node);
        stack.push_back({&c.tree(), children_of(node), 0});
    }
    return result;
}

// The memo of Python trees for cached C++ trees, keyed by the C++ tree, which the entry keeps
// alive (so its address is never reused while the entry exists). Entries whose tree has left
// the parse cache are dropped: at once when the memo holds the last reference to it (nobody
// else can reach the tree then), and by asking the cache once the memo holds twice its size
// (a tree may stay referenced elsewhere for a while). Only touched with the GIL held.
//
// While an entry holds them, its nodes and their lists of children are not tracked by the
// cycle collector: the entry owns a reference to every one of them, so none can become
// garbage, whatever a caller does to the lists, and the collector need not visit them on
// every pass (nor move them to its oldest generation, whose growth sets off full passes over
// the whole heap). They are tracked again before the entry lets them go.
class MemoEntry {
public:
    MemoEntry(TreePtr tree, py::object root, py::list nodes, std::vector<PyObject*> lists)
        : tree(std::move(tree)),
          root(std::move(root)),
          nodes(std::move(nodes)),
          lists_(std::move(lists)) {
        for (PyObject* o : lists_) PyObject_GC_UnTrack(o);
        for (py::handle n : this->nodes) PyObject_GC_UnTrack(n.ptr());
        PyObject_GC_UnTrack(this->nodes.ptr());  // never seen by callers
    }
    MemoEntry(MemoEntry&& other) noexcept
        : tree(std::move(other.tree)),
          root(std::move(other.root)),
          nodes(std::move(other.nodes)),
          lists_(std::move(other.lists_)) {
        other.lists_.clear();
    }
    MemoEntry(const MemoEntry&) = delete;
    MemoEntry& operator=(const MemoEntry&) = delete;
    ~MemoEntry() {
        if (nodes)
            for (py::handle n : nodes)
                if (!PyObject_GC_IsTracked(n.ptr())) PyObject_GC_Track(n.ptr());
        for (PyObject* o : lists_) {
            if (!PyObject_GC_IsTracked(o)) PyObject_GC_Track(o);
            Py_DECREF(o);
        }
    }

    TreePtr tree;
    py::object root;
    py::list nodes;  // every node, in pre-order

private:
    std::vector<PyObject*> lists_;  // the nodes' lists of children, owned
};
std::unordered_map<const Tree*, MemoEntry>* memo = nullptr;

const MemoEntry& memoised(const TreePtr& tree) {
    load_classes();
    auto it = memo->find(tree.get());
    if (it != memo->end()) return it->second;
    if (memo->size() >= kParseCacheSize)
        for (auto e = memo->begin(); e != memo->end();)
            e = e->second.tree.use_count() > 1 ? std::next(e) : memo->erase(e);
    if (memo->size() >= 2 * kParseCacheSize)
        for (auto e = memo->begin(); e != memo->end();)
            e = parse_cache_holds(e->first) ? std::next(e) : memo->erase(e);
    CollectionsDeferred deferred;  // until the new nodes are untracked
    std::vector<PyObject*> preorder;
    py::object root = build_python_tree(*tree, &preorder);
    auto nodes = py::reinterpret_steal<py::list>(PyList_New(Py_ssize_t(preorder.size())));
    if (!nodes) throw py::error_already_set();
    std::vector<PyObject*> lists;
    lists.reserve(preorder.size());
    for (std::size_t i = 0; i < preorder.size(); ++i) {
        PyList_SET_ITEM(nodes.ptr(), Py_ssize_t(i), Py_NewRef(preorder[i]));
        lists.push_back(Py_NewRef(children_of(preorder[i])));
    }
    MemoEntry entry(tree, std::move(root), std::move(nodes), std::move(lists));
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
            classes->unexpected_token(e.message(), token_to_python(e.token()), e.expected(),
                                      history_of(e.has_history(), e.previous()));
        PyErr_SetObject(classes->unexpected_token.ptr(), error.ptr());
    } catch (const grammar::UnexpectedCharactersError& e) {
        std::string message = e.message();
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
        py::object error = classes->unexpected_token(e.message(), token, py::list());
        PyErr_SetObject(classes->unexpected_token.ptr(), error.ptr());
    } catch (const UnexpectedCharacters& e) {
        py::object error = classes->unexpected_characters(e.message(), "", e.line(), e.column(),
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
    return build_python_tree(*tree, nullptr);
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

    // The texts are str alone, as the parser reads no bytes.
    m.def(
        "parse_expression",
        [](const py::str& expr_str) {
            return memoised(parse_expression(utf8_view(expr_str))).root;
        },
        py::arg("expr_str"),
        "The tree of the text through the cache of the 32 most recently used texts; the same "
        "object on every hit.");
    m.def(
        "parser_parse",
        [](const py::str& text) { return tree_to_python(parser_parse(utf8_view(text))); },
        py::arg("text"), "The tree of the text, parsed anew (the cache is not used).");
    m.def(
        "tokenize_expression",
        [](const py::str& expr_str) {
            const py::list& nodes = memoised(parse_expression(utf8_view(expr_str))).nodes;
            CollectionsDeferred deferred;  // the copy is the last allocation of the build
            return py::reinterpret_steal<py::list>(PyList_GetSlice(nodes.ptr(), 0, PY_SSIZE_T_MAX));
        },
        py::arg("expr_str"),
        "A new list of every node of the text's cached tree, in pre-order (no tokens).");
}

}  // namespace expression::python
