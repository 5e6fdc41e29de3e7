"""The engine's errors cross process boundaries intact: each kind survives a pickle round trip
with its type, text and fields, so a bad task in a process pool fails alone."""
import pickle
import re
from concurrent.futures import ProcessPoolExecutor

import pytest

from expression import Expression
from orvanta.sdk.engines.expression.exceptions import (
    PatternError,
    UnexpectedCharacters,
    UnexpectedToken,
)
from orvanta.sdk.engines.expression import exceptions, tree


def raised(text, args):
    with pytest.raises(Exception) as info:
        Expression().solve(text, args)
    return info.value


def fields(error):
    names = ("line", "column", "pos_in_stream", "char", "allowed", "expected", "token",
             "token_history", "msg", "pattern", "pos", "lineno", "colno")
    return {name: getattr(error, name) for name in names if hasattr(error, name)}


@pytest.mark.parametrize("text, args, kind", [
    ("x +", {}, UnexpectedToken),
    ("a not x", {}, UnexpectedToken),
    ("a.b", {}, UnexpectedCharacters),
    ("d", {}, KeyError),
    ("nope(1)", {}, KeyError),
    ("x + 1", {"x": "a"}, TypeError),
    ("x", {"x": {1}}, ValueError),
    ("x * 2", {"x": 2**62}, OverflowError),
    ("repeat([1], 1000000000000)", {}, MemoryError),
    ("(" * 1001 + "1" + ")" * 1001, {}, RecursionError),
])
def test_every_kind_survives_a_pickle_round_trip(text, args, kind):
    error = raised(text, args)
    assert type(error) is kind
    again = pickle.loads(pickle.dumps(error))
    assert type(again) is kind
    assert str(again) == str(error) and again.args == error.args
    assert fields(again) == fields(error)


NUL_NAME = "a\x00b"


@pytest.mark.parametrize("text, args, kind, message", [
    ("`a\x00b`", {}, KeyError, "Variable not found: 'a\x00b'"),
    ("apply(X, N)", {"X": [1], "N": NUL_NAME}, KeyError, "Function not found: 'a\x00b'"),
    ("count_where(X, N, 1)", {"X": [1], "N": NUL_NAME}, KeyError, NUL_NAME),
    ("now(N)", {"N": "Europe/Paris\x00b"}, KeyError,
     "No time zone found with key Europe/Paris\x00b"),
    ("x + 1", {"x": NUL_NAME}, TypeError, 'can only concatenate str (not "int") to str'),
], ids=["variable", "apply", "filter-operator", "zone", "no-name"])
def test_messages_keep_the_whole_name(text, args, kind, message):
    error = raised(text, args)
    assert type(error) is kind and error.args[0] == message
    assert pickle.loads(pickle.dumps(error)).args == error.args


def test_unknown_function_of_a_built_tree_keeps_the_whole_name():
    from orvanta.sdk.engines.expression.interpreter import Eval

    call = tree.Tree("function", [tree.Token("NAME", NUL_NAME), tree.Tree("arguments_list", [])])
    with pytest.raises(KeyError) as error:
        Eval({}).visit(call)
    assert error.value.args == (f"Function not found: '{NUL_NAME}'",)
    assert error.value.__cause__.args == (NUL_NAME,)


def test_syntax_error_fields_after_the_round_trip():
    again = pickle.loads(pickle.dumps(raised("x + y +", {})))
    assert (again.line, again.column, again.token.type, again.token) == (1, 7, "$END", "")
    assert "NAME" in again.expected and again.accepts == again.expected
    again = pickle.loads(pickle.dumps(raised("a.b", {})))
    assert (again.char, again.line, again.column, again.pos_in_stream) == (".", 1, 2, 1)
    assert again.get_context("a.b") == "a.b\n ^\n"


def test_pattern_error_is_a_re_error_that_keeps_its_fields():
    error = PatternError("missing ), unterminated subpattern", "a(b", 1)
    assert isinstance(error, re.error)
    assert str(error) == str(re.error("missing ), unterminated subpattern", "a(b", 1))
    again = pickle.loads(pickle.dumps(error))
    assert type(again) is PatternError
    assert (again.msg, again.pattern, again.pos, again.colno) == (error.msg, "a(b", 1, 2)


def test_trees_pickle():
    from orvanta.sdk.engines.expression.interpreter import parse_expression

    parsed = parse_expression("f(x, 'a b') + [1, 2]")
    again = pickle.loads(pickle.dumps(parsed))
    assert type(again) is tree.Tree and again == parsed
    assert again.children[0].children[0].type == parsed.children[0].children[0].type


def test_public_homes_of_the_classes():
    import _core

    assert exceptions.UnexpectedToken.__module__ == "orvanta.sdk.engines.expression.exceptions"
    assert tree.Token.__module__ == "orvanta.sdk.engines.expression.tree"
    # The compiled module still answers the old names, with the same classes.
    assert _core.Tree is tree.Tree and _core.UnexpectedToken is exceptions.UnexpectedToken
    with pytest.raises(AttributeError):
        _core.NoSuchName
    with pytest.raises(AttributeError):
        _core._new_tree


def solve(text):
    return Expression().solve(text, {"x": 2})


def test_a_bad_task_in_a_process_pool_fails_alone():
    with ProcessPoolExecutor(max_workers=2) as pool:
        futures = [pool.submit(solve, text) for text in ["x +", "x * 3", "x + 1", "d"]]
        with pytest.raises(UnexpectedToken) as info:
            futures[0].result()
        assert info.value.column == 3
        assert [futures[1].result(), futures[2].result()] == [6, 3]
        with pytest.raises(KeyError, match="Variable not found: 'd'"):
            futures[3].result()
        assert pool.submit(solve, "x // 2").result() == 1
