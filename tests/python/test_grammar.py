"""The grammar's Python surface: read-only Tree and Token objects that compare with
Lark's, the same objects on every cache hit, the syntax errors, and the module constants."""

import copy
import gc
import pickle
import weakref

import pytest

import _core
from _core import Token, Tree

REFERENCE = "X + Y + 1 + (-X) + cast_float(X, 0) + [1,2]"


def test_cache_hit_returns_the_same_tree_object():
    assert _core.parse_expression("gp_same + 1") is _core.parse_expression("gp_same + 1")
    assert _core.parser_parse("gp_same + 1") is not _core.parser_parse("gp_same + 1")
    assert _core.parser_parse("gp_same + 1") == _core.parse_expression("gp_same + 1")


def test_an_evicted_text_gives_a_new_equal_tree():
    first = _core.parse_expression("gp_evict + 1")
    for i in range(31):
        _core.parse_expression(f"gp_evict_a{i} + 1")
    assert _core.parse_expression("gp_evict + 1") is first
    for i in range(32):
        _core.parse_expression(f"gp_evict_b{i} + 1")
    again = _core.parse_expression("gp_evict + 1")
    assert again is not first and again == first


def test_tokenize_lists_the_cached_tree_nodes_in_pre_order():
    root = _core.parse_expression(REFERENCE)
    nodes = _core.tokenize_expression(REFERENCE)
    assert [n.data for n in nodes] == [
        "add", "add", "add", "add", "add", "cpp_var", "cpp_var", "number", "atom_neg", "cpp_var",
        "function", "arguments_list", "cpp_var", "number", "array", "arguments_list", "number",
        "number"]
    assert nodes[0] is root
    assert nodes[14] is root.children[1]
    again = _core.tokenize_expression(REFERENCE)
    assert again is not nodes and all(a is b for a, b in zip(again, nodes))
    assert [n.data for n in _core.tokenize_expression("f()")] == ["function", "arguments"]


def test_a_cycle_through_a_cached_tree_is_collected_once_the_tree_leaves_the_cache():
    class Marker:
        pass

    root = _core.parse_expression("gp_cycle + 1")
    marker = Marker()
    marker.tree = root
    root.children[0].children.append(marker)  # root -> list -> ... -> marker -> root
    alive = weakref.ref(marker)
    del marker
    gc.collect()
    assert alive() is not None and _core.parse_expression("gp_cycle + 1") is root
    assert _core.tokenize_expression("gp_cycle + 1")[0] is root
    del root
    for i in range(2 * 32):
        _core.parse_expression(f"gp_cycle_other{i} + 1")
    gc.collect()
    assert alive() is None


def test_parsing_keeps_the_collector_state_and_only_defers_its_collections():
    assert gc.isenabled()
    _core.parser_parse("x + 1")
    _core.tokenize_expression("gp_collector + 1")
    with pytest.raises(_core.UnexpectedToken):
        _core.parser_parse("x +")
    assert gc.isenabled()
    gc.disable()
    try:
        _core.parser_parse("x + 1")
        _core.tokenize_expression("gp_collector_off + 1")
        assert not gc.isenabled()
    finally:
        gc.enable()
    # A collection that fell due during the builds runs at the next allocation after them.
    class Fresh:  # instances are not kept on a free list: each one is a counted allocation
        pass

    gc.collect()
    trees = [_core.parser_parse("f(x, 1)") for _ in range(300)]
    assert gc.get_count()[0] > gc.get_threshold()[0]
    trees.append(Fresh())
    assert gc.get_count()[0] < gc.get_threshold()[0]


def test_tree_and_token_shapes():
    tree = _core.parser_parse("f(x, 'a b', 1.5)")
    assert tree.data == "function" and type(tree.children) is list
    name, args = tree.children
    assert isinstance(name, str) and isinstance(name, Token)
    assert (name.type, name.value, name) == ("NAME", "f", "f")
    assert (name.line, name.column, name.start_pos, name.end_pos) == (1, 1, 0, 1)
    quoted = args.children[1].children[0]
    assert (quoted.type, quoted.value) == ("ESCAPED_STRING_SINGLE", "'a b'")
    assert repr(quoted) == "Token('ESCAPED_STRING_SINGLE', \"'a b'\")"
    assert repr(_core.parser_parse("[]")) == "Tree('array', [Tree('arguments', [])])"
    assert Token("NAME", "x") == "x" and Token("NAME", "x") != Token("NUMBER", "x")
    assert hash(Token("NAME", "x")) == hash("x")


def test_trees_and_tokens_are_read_only():
    tree = _core.parser_parse("x")
    with pytest.raises(AttributeError):
        tree.data = "y"
    with pytest.raises(AttributeError):
        tree.children = []
    with pytest.raises(AttributeError):
        tree.children[0].type = "NUMBER"
    token = tree.children[0]
    assert copy.deepcopy(token) is token
    assert pickle.loads(pickle.dumps(token)) == token


def test_equality_with_lark_objects_both_ways():
    lark = pytest.importorskip("lark")
    parser = lark.Lark(_core.EXPRESSION_GRAMMAR, parser="lalr")
    for text in [REFERENCE, "[]", "f()", "'a' if not b else `c d`", "[None, True, \"x\"]"]:
        ours, theirs = _core.parser_parse(text), parser.parse(text)
        assert ours == theirs and theirs == ours and not (ours != theirs)
    assert _core.parser_parse("'a'") != parser.parse("`a`")
    assert Token("NAME", "x") == lark.Token("NAME", "x")
    assert Token("NAME", "x") != lark.Token("NUMBER", "x")


def test_deep_trees_compare_without_recursion_error():
    text = "-" * 999 + "1"
    assert _core.parser_parse(text) == _core.parser_parse(text)
    assert len(_core.tokenize_expression(text)) == 1000


def test_unexpected_token():
    with pytest.raises(_core.UnexpectedToken) as info:
        _core.parse_expression("x + y +")
    e = info.value
    assert isinstance(e, _core.UnexpectedInput)
    assert str(e).startswith("Unexpected token Token('$END', '') at line 1, column 7.\n")
    assert (e.token.type, e.token, e.line, e.column) == ("$END", "", 1, 7)
    assert "NAME" in e.expected and "NOT" not in e.expected
    with pytest.raises(_core.UnexpectedToken) as info:
        _core.parse_expression("a not x")
    assert info.value.token_history == [Token("NOT", "not")]
    assert str(info.value).endswith("Previous tokens: [Token('NOT', 'not')]\n")


def test_unexpected_characters():
    with pytest.raises(_core.UnexpectedCharacters) as info:
        _core.parse_expression("a.b")
    e = info.value
    assert (e.char, e.line, e.column, e.pos_in_stream) == (".", 1, 2, 1)
    assert str(e).startswith("No terminal matches '.' in the current parser context, at line 1 "
                             "col 2\n\na.b\n ^\n")
    assert e.get_context("a.b") == "a.b\n ^\n"
    assert "LPAR" in e.allowed


def test_syntax_errors_subclass_larks_when_lark_is_there():
    lark = pytest.importorskip("lark")
    assert issubclass(_core.UnexpectedToken, lark.exceptions.UnexpectedToken)
    assert issubclass(_core.UnexpectedCharacters, lark.exceptions.UnexpectedCharacters)
    assert issubclass(_core.UnexpectedInput, lark.exceptions.UnexpectedInput)
    with pytest.raises(lark.exceptions.UnexpectedInput):
        _core.parse_expression("x = 1")


def test_failures_are_not_cached():
    for _ in range(3):
        with pytest.raises(_core.UnexpectedToken):
            _core.parse_expression("gp_fail +")


def test_deep_nesting_raises_recursion_error():
    for text in ["(" * 100000 + "1" + ")" * 100000, "not " * 100000 + "x",
                 "+".join(["1"] * 100000), "[" * 100000 + "]" * 100000]:
        with pytest.raises(RecursionError, match="^maximum recursion depth exceeded$"):
            _core.parse_expression(text)


def test_constants():
    assert _core.REMOVE_QUOTE_TYPES == frozenset({"str_var", "string"})
    assert _core.DEFAULT_DATA_TYPES == ("cpp_var", "str_var")
    assert _core.EXPRESSION_GRAMMAR.startswith("?start: expression\n")
