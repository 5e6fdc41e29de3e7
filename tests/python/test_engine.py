"""The engine facade: its inspecting operations, the settings it reads, the steps a derived class
may replace, and its docstrings."""
import re
import subprocess
import sys
import types
from decimal import Decimal

import numpy as np
import pytest

from _core import Tree, UnexpectedToken
from orvanta.config import settings
from orvanta.sdk.engines.expression import base
from orvanta.sdk.engines.expression.base import ExpressionEngine
from orvanta.sdk.engines.expression.interpreter import evaluate_expression

KEY = "ENGINES_EXPRESSION_DEFAULT_DATA_TYPES"


@pytest.fixture
def restore_setting():
    saved = getattr(settings, KEY)
    yield
    setattr(settings, KEY, saved)


def test_tokenize_lists_the_cached_nodes_in_preorder(engine):
    nodes = engine.tokenize("x + y")
    assert [n.data for n in nodes] == ["add", "cpp_var", "cpp_var"]
    assert nodes[0].children == [nodes[1], nodes[2]]
    assert [(t.type, t.value) for n in nodes[1:] for t in n.children] == [("NAME", "x"), ("NAME", "y")]
    assert engine.tokenize("x + y")[1] is nodes[1]
    with pytest.raises(UnexpectedToken, match="Unexpected token Token"):
        engine.tokenize("x + y +")


def test_get_tokens(engine):
    assert engine.get_tokens("x + y + x") == frozenset({"x", "y"})
    assert engine.get_tokens('x + y + "hello" + z', ("string",)) == frozenset({"hello"})
    assert engine.get_tokens("'a b' + `c`", ["str_var"]) == frozenset({"a b", "c"})
    with pytest.raises(AttributeError):
        engine.get_tokens("x + y", ("add",))
    with pytest.raises(IndexError):
        engine.get_tokens("True", ("true",))


class Pairs:
    """A mapping that is no dict, whose items() may give a name twice."""

    def __init__(self, pairs):
        self.pairs = pairs

    def items(self):
        return iter(self.pairs)


def test_many_names_are_kept_as_few_are(engine):
    # Past the few names that are scanned, names are found through a table: solve gives what
    # evaluate_expression gives, and get_tokens lists each name once.
    names = [f"a{i}" for i in range(3000)] + [f"my var {i}" for i in range(10)]
    text = "concatenate(" + ", ".join(f"`{n}`" if " " in n else n for n in names) + ", a7)"
    args = {n: i for i, n in enumerate(names)}
    args["unused"] = {"never": "checked"}
    assert engine.solve(text, args) == evaluate_expression(text, args).tolist()
    assert engine.get_tokens(text) == frozenset(names)
    # A name given again by a mapping that is no dict takes its last value.
    given = [(n, -1) for n in names] + list(args.items())
    assert engine.solve(text, Pairs(given)) == engine.solve(text, args)
    assert engine.solve("x + y", Pairs([("x", 1), ("y", 2), ("x", 10)])) == 12


# The peak is the process's own VmHWM: ru_maxrss would carry the parent's high-water mark
# over fork and exec, hiding the child's.
RETENTION = """
import sys
from expression import Expression
engine = Expression()
for i in range(int(sys.argv[1])):
    engine.solve("[" + ", ".join(map(str, range(10**5))) + "]" + " " * i, {})
with open("/proc/self/status") as status:
    print(next(line.split()[1] for line in status if line.startswith("VmHWM:")))
"""


@pytest.mark.not_under_sanitizer("compares the peak memory of two children")
def test_solve_keeps_no_tree_of_a_long_text_between_calls():
    # Texts over the parse cache's bound (each 0.69 MB here, some 50 MB of tree) are parsed on
    # every call; nothing solve remembers keeps their trees.
    def peak(texts):
        done = subprocess.run([sys.executable, "-c", RETENTION, str(texts)],
                              capture_output=True, text=True, check=True)
        return int(done.stdout)

    assert peak(16) < 2 * peak(1)


def test_is_valid_expression_judges_syntax_only(engine):
    assert engine.is_valid_expression("x + y")
    assert engine.is_valid_expression("no_such_function(1, 2)")
    assert engine.is_valid_expression("[[]]")
    assert not engine.is_valid_expression("x + y +")
    assert not engine.is_valid_expression("[-not 3]")
    assert not engine.is_valid_expression("(" * 1001 + "1" + ")" * 1001)


class Traced(ExpressionEngine):
    """Replaces tokenize, so the facade's steps run in Python rather than in the core."""

    def tokenize(self, expression):
        return super().tokenize(expression)


@pytest.fixture(params=["core", "python"])
def either_engine(request, engine):
    return engine if request.param == "core" else Traced()


# What tokenize refuses, with the kind it raises: is_valid_expression answers False for each.
NOT_TOKENIZED = [
    (None, TypeError),
    (123, TypeError),
    (b"x + y", TypeError),
    (["x"], TypeError),
    ("x + y +", UnexpectedToken),
    ("\ud800", Exception),  # no UTF-8 form
]


@pytest.mark.parametrize("expression, kind", NOT_TOKENIZED, ids=repr)
def test_is_valid_expression_is_false_for_whatever_tokenize_refuses(either_engine, expression,
                                                                    kind):
    with pytest.raises(kind):
        either_engine.tokenize(expression)
    assert either_engine.is_valid_expression(expression) is False


@pytest.mark.parametrize("args", [None, [("x", 1)], 5, {"x": Decimal(1)}], ids=repr)
def test_solve_parses_before_it_looks_at_args(either_engine, args):
    with pytest.raises(UnexpectedToken):
        either_engine.solve("x + y +", args)
    # Once the text parses, the same arguments are refused.
    with pytest.raises((TypeError, ValueError)):
        either_engine.solve("x + y", args)


class Derived(ExpressionEngine):
    """A derived class that replaces no step, so solve runs in the core."""


@pytest.mark.parametrize("wrap", [dict, types.MappingProxyType], ids=["dict", "proxy"])
def test_keys_that_name_nothing_are_never_looked_at(either_engine, wrap):
    # A key without a UTF-8 form, one that is no text, a value the boundary refuses: none is
    # named, so none is looked at.
    args = wrap({"\udcff": 2, "x": 1, "y\ud800": Decimal(1), 3: object()})
    for solver in (either_engine, Derived()):
        assert solver.solve("x", args) == 1
        assert solver.solve("x + 1", args) == 2
    with pytest.raises(KeyError, match="Variable not found: 'z'"):
        either_engine.solve("z", args)


def test_parser_parses_anew(engine):
    first = engine.parser("1 + 1 * 2")
    assert first == Tree("add", [Tree("number", ["1"]), Tree("mul", [Tree("number", ["1"]),
                                                                      Tree("number", ["2"])])])
    assert engine.parser("1 + 1 * 2") is not first
    assert engine.solve("1 + 1 * 2", {}) == 3


def test_get_data(engine):
    class Node:
        def __init__(self, data, value):
            self.data, self.children = data, [type("T", (), {"value": value})()]

    assert engine._get_data(Node("str_var", "'Hello'")) == "Hello"
    assert engine._get_data(Node("cpp_var", "'Hello'")) == "'Hello'"
    with pytest.raises(IndexError):
        engine._get_data(type("N", (), {"data": "true", "children": []})())


def test_solve_reads_the_setting_on_every_call_and_get_tokens_once(engine, restore_setting):
    settings.ENGINES_EXPRESSION_DEFAULT_DATA_TYPES = ("str_var",)
    with pytest.raises(KeyError, match="Variable not found: 'x'"):
        engine.solve("x", {"x": Decimal(1)})  # not a variable now, so not checked either
    assert engine.solve("'x'", {"x": 2}) == 2
    assert engine.get_tokens("x + 'y'") == frozenset({"x", "y"})
    del settings.ENGINES_EXPRESSION_DEFAULT_DATA_TYPES
    with pytest.raises(AttributeError, match=KEY):
        settings.ENGINES_EXPRESSION_DEFAULT_DATA_TYPES
    with pytest.raises(AttributeError, match=KEY):
        engine.solve("1", {})
    with pytest.raises(UnexpectedToken):  # the parse still comes first
        engine.solve("1 +", {})


class Recording(ExpressionEngine):
    """Replaces every step, recording the calls, so solve walks them in Python."""

    def __init__(self):
        super().__init__()
        self.calls = []

    def tokenize(self, expression):
        self.calls.append("tokenize")
        return super().tokenize(expression)

    def _get_data(self, x):
        self.calls.append("_get_data")
        return super()._get_data(x).lower()

    def _sanitize_input(self, args):
        self.calls.append(("_sanitize_input", dict(args)))
        return super()._sanitize_input(args)

    def _sanitize_output(self, result):
        self.calls.append(("_sanitize_output", type(result)))
        return super()._sanitize_output(result)


def test_derived_steps_are_used_by_solve_and_get_tokens():
    engine = Recording()
    assert engine.solve("x + 1", {"x": [1, 2], "y": Decimal(1)}) == [2, 3]
    assert engine.calls == ["tokenize", "_get_data", ("_sanitize_input", {"x": [1, 2]}),
                            ("_sanitize_output", np.ndarray)]
    # The derived _get_data decides which arguments are kept: X is not, so it is missing.
    with pytest.raises(KeyError, match="Variable not found: 'X'"):
        engine.solve("X + 1", {"X": 1, "x": 2})
    assert engine.get_tokens("A + b") == frozenset({"a", "b"})


def test_python_steps_give_what_the_core_gives(engine):
    class Plain(ExpressionEngine):
        def _sanitize_output(self, result):
            return super()._sanitize_output(result)

    for text, args in [("x * 2 + y", {"x": [1.5, float("nan")], "y": 1}), ("'a' + b", {"a": "x", "b": "y"}),
                       ("[1, None, True]", {}), ("x", {"x": (1, 2.5)})]:
        assert Plain().solve(text, args) == engine.solve(text, args)
    with pytest.raises(ValueError, match=r"^Invalid type for vectorial argument None, \[\[1\]\]"):
        Plain().solve("[[1]]", {})


def test_instance_level_step_replacement_is_honoured(engine):
    engine.tokenize = lambda expression: []
    with pytest.raises(KeyError):  # no names found, so x is dropped
        engine.solve("x", {"x": 1})
    assert engine.is_valid_expression("1 +")


def test_class_surface():
    methods = [name for name in vars(ExpressionEngine) if not name.startswith("__") or name == "__init__"]
    assert methods == ["__init__", "_get_data", "_sanitize_input", "_sanitize_output", "get_tokens",
                       "tokenize", "is_valid_expression", "solve"]
    first_lines = {name: getattr(ExpressionEngine, name).__doc__.splitlines()[0]
                   for name in ("get_tokens", "tokenize", "is_valid_expression", "solve")}
    assert first_lines == {
        "get_tokens": "Retrieves the values of tokens in the given expression that match the "
                      "specified data types.",
        "tokenize": "Tokenizes the given expression and returns a list of Tree objects.",
        "is_valid_expression": "Checks if the given expression is valid.",
        "solve": "Solves the given expression using the provided arguments.",
    }
    assert ExpressionEngine._get_data.__doc__ is None
    assert vars(ExpressionEngine()) .keys() == {"parser"}
    assert base.log.name == "orvanta.sdk.engines.expression.base"


def test_errors_keep_their_python_kinds(engine):
    import re

    with pytest.raises(KeyError) as error:
        engine.solve("no_such(1)", {})
    assert error.value.args == ("Function not found: 'no_such'",)
    assert error.value.__cause__.args == ("no_such",)
    with pytest.raises(RecursionError):
        engine.solve("-" * 2000 + "1", {})
    with pytest.raises(ValueError, match="truth value of an array"):
        engine.solve("1 if x else 2", {"x": [1, 2]})
    assert issubclass(re.error, Exception)


@pytest.mark.parametrize("value", ["10", 0, -1, 1.5, None, True])
def test_an_element_limit_that_cannot_be_used_is_refused(value):
    saved = settings.ENGINES_EXPRESSION_MAX_ELEMENTS
    with pytest.raises(ValueError, match="^ENGINES_EXPRESSION_MAX_ELEMENTS must be a positive "
                                         f"integer, got {re.escape(repr(value))}$"):
        settings.ENGINES_EXPRESSION_MAX_ELEMENTS = value
    assert settings.ENGINES_EXPRESSION_MAX_ELEMENTS == saved
    settings.ENGINES_EXPRESSION_MAX_ELEMENTS = np.int64(saved)  # any integer kind is a count
    assert settings.ENGINES_EXPRESSION_MAX_ELEMENTS == saved


INT64_MIN = -2**63


@pytest.mark.parametrize("text", ["X // -1", "-X"])
@pytest.mark.parametrize("x", [INT64_MIN, np.int64(INT64_MIN), [INT64_MIN, 1],
                               np.array([1, INT64_MIN])], ids=["int", "np.int64", "list", "array"])
def test_int64_min_results_beyond_64_bits_overflow(engine, text, x):
    from orvanta.sdk.engines.expression.interpreter import evaluate_expression

    with pytest.raises(OverflowError, match="Python int too large to convert to C long"):
        engine.solve(text, {"X": x})
    if not isinstance(x, list):  # evaluate_expression takes a host list as a list
        with pytest.raises(OverflowError, match="Python int too large to convert to C long"):
            evaluate_expression(text, {"X": x})


@pytest.mark.parametrize("expression, args, message", [
    (123, {}, "solve() argument 'expression' must be str, not int"),
    (b"X", {}, "solve() argument 'expression' must be str, not bytes"),
    ("X", None, "solve() argument 'args' must be a mapping, not NoneType"),
    ("X", [("X", 1)], "solve() argument 'args' must be a mapping, not list"),
])
def test_solve_refuses_what_is_no_text_or_mapping(engine, expression, args, message):
    with pytest.raises(TypeError) as info:
        engine.solve(expression, args)
    assert str(info.value) == message


def test_docstrings_say_what_solve_raises_and_where_the_functions_are():
    doc = ExpressionEngine.__doc__
    assert "solve" in doc and "UnexpectedToken" in doc and "get_names" in doc
    assert "TypeError" in ExpressionEngine.solve.__doc__
