// The grammar's Python surface: read-only `Tree` and `Token` objects shaped like Lark's (so they
// compare equal to Lark's in both directions), the syntax errors (subclasses of Lark's when Lark
// is importable), and the interpreter's parse entries.
//
// The Python tree of a cached C++ tree is built once and memoised while that tree stays in the
// parse cache, so `parse_expression` gives the same object on every hit and
// `tokenize_expression` lists that object's own nodes.
#include <pybind11/eval.h>
#include <pybind11/stl.h>

#include <unordered_map>

#include "grammar.hpp"
#include "interpreter.hpp"
#include "trees.hpp"

namespace py = pybind11;

namespace expression::python {

namespace {

// The Python classes, defined once at import (module `_core`).
constexpr const char* kPythonSource = R"py(
_MISSING = object()


class Token(str):
    """A parse-tree leaf: the text a terminal matched, with its `type` (the terminal's name)
    and `value` (the text). A `str`, so it equals its text; two tokens are equal when their
    types and texts are. Read-only."""

    __slots__ = ('type', 'value', 'start_pos', 'line', 'column', 'end_line', 'end_column',
                 'end_pos')

    def __new__(cls, type, value, start_pos=None, line=None, column=None, end_line=None,
                end_column=None, end_pos=None):
        self = str.__new__(cls, value)
        _set = object.__setattr__
        _set(self, 'type', type)
        _set(self, 'value', str(value))
        _set(self, 'start_pos', start_pos)
        _set(self, 'line', line)
        _set(self, 'column', column)
        _set(self, 'end_line', end_line)
        _set(self, 'end_column', end_column)
        _set(self, 'end_pos', end_pos)
        return self

    def __setattr__(self, name, value):
        raise AttributeError("Token objects are read-only")

    def __delattr__(self, name):
        raise AttributeError("Token objects are read-only")

    def __eq__(self, other):
        if isinstance(other, str):
            other_type = getattr(other, 'type', _MISSING)
            if other_type is not _MISSING and other_type != self.type:
                return False
        return str.__eq__(self, other)

    def __ne__(self, other):
        equal = self.__eq__(other)
        return equal if equal is NotImplemented else not equal

    __hash__ = str.__hash__

    def __repr__(self):
        return 'Token(%r, %r)' % (self.type, self.value)

    def __reduce__(self):
        return (self.__class__, (self.type, self.value, self.start_pos, self.line, self.column,
                                 self.end_line, self.end_column, self.end_pos))

    def __copy__(self):
        return self

    def __deepcopy__(self, memo):
        return self

    def update(self, type=None, value=None):
        return Token(self.type if type is None else type, self.value if value is None else value,
                     self.start_pos, self.line, self.column, self.end_line, self.end_column,
                     self.end_pos)


class Tree:
    """A parse-tree node: `data`, the rule name, and `children`, the list of its sub-trees and
    tokens in source order. Two nodes are equal when their `data` and `children` are, also
    against Lark's own trees. Read-only."""

    __slots__ = ('_data', '_children')

    def __init__(self, data, children):
        object.__setattr__(self, '_data', data)
        object.__setattr__(self, '_children', children)

    @property
    def data(self):
        return self._data

    @property
    def children(self):
        return self._children

    def __setattr__(self, name, value):
        raise AttributeError("Tree objects are read-only")

    def __delattr__(self, name):
        raise AttributeError("Tree objects are read-only")

    def __eq__(self, other):
        # Without recursion, so trees of any depth compare.
        stack = [(self, other)]
        while stack:
            a, b = stack.pop()
            if a is b:
                continue
            if isinstance(a, Tree):
                try:
                    b_data, b_children = b.data, b.children
                except AttributeError:
                    return False
                if a._data != b_data or len(a._children) != len(b_children):
                    return False
                stack.extend(zip(a._children, b_children))
            elif a != b:
                return False
        return True

    def __ne__(self, other):
        return not self.__eq__(other)

    def __hash__(self):
        return hash((self._data, tuple(self._children)))

    def __repr__(self):
        return 'Tree(%r, %r)' % (self._data, self._children)

    def _pretty(self, level, indent_str):
        if len(self._children) == 1 and not isinstance(self._children[0], Tree):
            return [indent_str * level, self._data, '\t', '%s' % (self._children[0],), '\n']
        lines = [indent_str * level, self._data, '\n']
        for n in self._children:
            if isinstance(n, Tree):
                lines += n._pretty(level + 1, indent_str)
            else:
                lines += [indent_str * (level + 1), '%s' % (n,), '\n']
        return lines

    def pretty(self, indent_str='  '):
        """The tree as indented text, as Lark's `Tree.pretty` writes it."""
        return ''.join(self._pretty(0, indent_str))

    def iter_subtrees_topdown(self):
        """Every node in pre-order: a node before its children, children left to right."""
        stack = [self]
        while stack:
            node = stack.pop()
            yield node
            stack.extend(c for c in reversed(node._children) if isinstance(c, Tree))

    def find_pred(self, pred):
        return filter(pred, self.iter_subtrees_topdown())

    def find_data(self, data):
        return self.find_pred(lambda t: t._data == data)

    def scan_values(self, pred):
        for node in self.iter_subtrees_topdown():
            for c in node._children:
                if not isinstance(c, Tree) and pred(c):
                    yield c


def _new_tree(data, children):
    tree = object.__new__(Tree)
    object.__setattr__(tree, '_data', data)
    object.__setattr__(tree, '_children', children)
    return tree


try:
    from lark.exceptions import UnexpectedInput as _LarkInput
    from lark.exceptions import UnexpectedToken as _LarkToken
    from lark.exceptions import UnexpectedCharacters as _LarkCharacters
    _INPUT_BASES, _TOKEN_BASES, _CHARACTERS_BASES = (_LarkInput,), (_LarkToken,), (_LarkCharacters,)
except ImportError:
    _INPUT_BASES, _TOKEN_BASES, _CHARACTERS_BASES = (Exception,), (), ()


class UnexpectedInput(*_INPUT_BASES):
    """A text that is no expression (the common base of the two syntax errors)."""

    line = None
    column = None
    pos_in_stream = None
    state = None
    interactive_parser = None
    considered_rules = None
    token_history = None
    _terminals_by_name = None

    def __str__(self):
        return self.args[0] if self.args else ''

    def get_context(self, text, span=40):
        """The text around the fault, with a caret under it (as Lark's `get_context`)."""
        pos = self.pos_in_stream
        start = max(pos - span, 0)
        before = text[start:pos].rsplit('\n', 1)[-1]
        after = text[pos:pos + span].split('\n', 1)[0]
        return before + after + '\n' + ' ' * len(before.expandtabs()) + '^\n'


class UnexpectedToken(*_TOKEN_BASES, UnexpectedInput):
    """A token of the language where the parser cannot take it, or the end of the text
    (`token.type` is '$END') where it needs more."""

    def __init__(self, message, token, expected, token_history=None):
        Exception.__init__(self, message)
        self.token = token
        self.expected = set(expected)
        self._accepts = self.expected
        self.token_history = token_history
        self.line = getattr(token, 'line', None)
        self.column = getattr(token, 'column', None)
        self.pos_in_stream = getattr(token, 'start_pos', None)

    @property
    def accepts(self):
        return self._accepts

    __str__ = UnexpectedInput.__str__


class UnexpectedCharacters(*_CHARACTERS_BASES, UnexpectedInput):
    """A character that no terminal of the language matches."""

    def __init__(self, message, char, line, column, pos_in_stream, allowed, context,
                 token_history=None):
        Exception.__init__(self, message)
        self.char = char
        self.line = line
        self.column = column
        self.pos_in_stream = pos_in_stream
        self.allowed = set(allowed)
        self.considered_tokens = None
        self.token_history = token_history
        self._context = context

    __str__ = UnexpectedInput.__str__
)py";

// Python objects the module needs for its whole life (never released: they must outlive any
// C++ static destructor that might otherwise run after the interpreter is gone).
struct Classes {
    py::object token, tree, new_tree, unexpected_token, unexpected_characters;
};
Classes* classes = nullptr;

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

// The syntax errors leave as the Python classes above, with Lark's attributes.
void translate_syntax_errors(std::exception_ptr p) {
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

}  // namespace

py::object tree_to_python(const TreePtr& tree) { return build_python_tree(tree, nullptr); }

void bind_grammar(py::module_& m) {
    py::dict scope;
    scope["__name__"] = m.attr("__name__");
    scope["__builtins__"] = py::module_::import("builtins");
    py::exec(kPythonSource, scope);
    classes = new Classes{scope["Token"], scope["Tree"], scope["_new_tree"],
                          scope["UnexpectedToken"], scope["UnexpectedCharacters"]};
    init_builder();
    memo = new std::unordered_map<const Tree*, MemoEntry>();
    for (const char* name :
         {"Token", "Tree", "UnexpectedInput", "UnexpectedToken", "UnexpectedCharacters"})
        m.attr(name) = scope[name];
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
