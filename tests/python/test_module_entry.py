"""The packages: the `Expression` entries, what importing loads, the names each module holds,
and the host-SDK layer (settings, logging, dates) over the compiled core."""
import builtins
import json
import logging
import os
import subprocess
import sys
from unittest import mock

import numpy as np
import pytest

PACKAGE = "orvanta.sdk.engines.expression"
FUNCTION_MODULES = ["date", "list", "logic", "math", "miscellaneous", "string"]


def run_python(code):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env,
                         check=True)
    return json.loads(out.stdout)


def test_importing_loads_the_engine_but_no_function_module():
    loaded = run_python(
        "import sys, json, expression; "
        "print(json.dumps([m for m in sys.modules if m.startswith(('orvanta', '_core'))]))")
    for module in ["base", "validator", "interpreter", "grammar", "functions.base"]:
        assert f"{PACKAGE}.{module}" in loaded
    assert not [m for m in loaded if m.split(".")[-1] in FUNCTION_MODULES]
    assert "_core" in loaded and "expression._core" not in loaded


def test_the_first_table_build_loads_the_function_modules():
    loaded = run_python(
        "import sys, json, expression\n"
        f"from {PACKAGE}.functions.base import get_functions\n"
        "table = get_functions()\n"
        f"print(json.dumps([m for m in sys.modules if m.startswith('{PACKAGE}.functions.')]))")
    assert sorted(loaded) == sorted(f"{PACKAGE}.functions.{m}" for m in FUNCTION_MODULES + ["base"])


def test_the_first_evaluation_loads_the_function_modules():
    loaded = run_python(
        "import sys, json\nfrom expression import Expression\n"
        "Expression().solve('1 + 1', {})\n"
        f"print(json.dumps([m for m in sys.modules if m.startswith('{PACKAGE}.functions.')]))")
    assert sorted(loaded) == sorted(f"{PACKAGE}.functions.{m}" for m in FUNCTION_MODULES + ["base"])


def test_expression_names_one_class():
    import expression
    import orvanta.sdk.engines.expression as package
    from orvanta.sdk.engines.expression import exceptions
    from orvanta.sdk.engines.expression.base import ExpressionEngine

    assert expression.Expression is package.Expression is ExpressionEngine
    assert expression.__doc__ is None and package.__doc__ is None
    assert {name for name in vars(expression) if not name.startswith("__")} == {"Expression"}
    package_own = {name for name, value in vars(package).items()
                   if not name.startswith("__") and not isinstance(value, type(package))}
    assert package_own == {"Expression"}
    with pytest.raises(AttributeError):
        expression.ExpressionEngine
    with pytest.raises(ImportError):
        exec("from expression import ExpressionEngine", {})
    assert not hasattr(expression, "__all__") and not hasattr(package, "__all__")
    # The error classes live in their own module; the engine's help names every kind.
    doc = ExpressionEngine.__doc__
    for kind in ["UnexpectedToken", "UnexpectedCharacters", "UnexpectedInput", "KeyError",
                 "TypeError", "ValueError", "IndexError", "AttributeError", "ZeroDivisionError",
                 "OverflowError", "MemoryError", "RecursionError", "PatternError", "RuntimeError"]:
        assert kind in doc, kind
        assert hasattr(builtins, kind) or hasattr(exceptions, kind)


def test_interpreter_and_registry_names():
    from orvanta.sdk.engines.expression import functions, grammar, interpreter
    from orvanta.sdk.engines.expression.functions import base

    for name in ["parser", "parse_expression", "tokenize_expression", "evaluate_expression", "Eval",
                 "ExpressionVisitor", "REMOVE_QUOTE_TYPES", "DEFAULT_DATA_TYPES", "within_in",
                 "within_not_in", "logical_or", "logical_and", "atom_not"]:
        assert hasattr(interpreter, name), name
    assert interpreter.REMOVE_QUOTE_TYPES == {"str_var", "string"}
    assert interpreter.DEFAULT_DATA_TYPES == ("cpp_var", "str_var")
    assert "conditional" in grammar.EXPRESSION_GRAMMAR
    assert base.get_functions() is base.get_functions()
    assert base.get_names() == list(base.get_functions())
    assert functions.base is base
    assert base.log.name == f"{PACKAGE}.functions.base"


def test_interpreter_helpers_over_python_values():
    from orvanta.sdk.engines.expression import interpreter

    result = interpreter.evaluate_expression("X * 2", {"X": np.array([1, 2])})
    assert isinstance(result, np.ndarray) and result.tolist() == [2, 4]
    assert isinstance(interpreter.evaluate_expression("X + 0.5", {"X": np.float64(1)}), np.float64)
    assert interpreter.evaluate_expression('[1, "abc"]', {}).tolist() == ["1", "abc"]
    assert interpreter.evaluate_expression("[None, 2]", {}).tolist() == [None, 2]
    assert interpreter.within_in(2, [1, 2]) is True
    assert interpreter.atom_not(np.array([True, False])).tolist() == [False, True]
    tree = interpreter.parse_expression("x + 1")
    assert interpreter.Eval({"x": 2}).visit(tree) == 3
    visitor = interpreter.ExpressionVisitor()
    visitor.visit_topdown(tree)
    assert visitor.nodes == interpreter.tokenize_expression("x + 1")

    class Counting(dict):
        reads = []

        def __getitem__(self, key):
            self.reads.append(key)
            return super().__getitem__(key)

    variables = Counting(X=1.0, Y=2.0)
    assert interpreter.evaluate_expression("X if True else Y", variables) == 1.0
    assert variables.reads == ["X"]


def test_settings_object_reaches_the_core():
    from orvanta.config import settings

    from expression import Expression

    assert settings.ENGINES_EXPRESSION_DEFAULT_DATA_TYPES == ("cpp_var", "str_var")
    saved = settings.ENGINES_EXPRESSION_MAX_ELEMENTS
    try:
        settings.ENGINES_EXPRESSION_MAX_ELEMENTS = 5
        with pytest.raises(MemoryError):
            Expression().solve("x * 2", {"x": list(range(10))})
    finally:
        settings.ENGINES_EXPRESSION_MAX_ELEMENTS = saved
    with pytest.raises(AttributeError):
        settings.NO_SUCH_SETTING
    settings.MY_HOST_SETTING = [1, "a"]
    assert settings.MY_HOST_SETTING == [1, "a"]
    del settings.MY_HOST_SETTING


def test_core_log_records_reach_python_logging(caplog):
    from expression import Expression
    from orvanta.sdk.engines.expression.functions.base import get_functions

    get_functions()
    from orvanta.sdk.engines.expression.functions import math as math_functions

    name = f"{PACKAGE}.functions.math"
    with caplog.at_level(logging.WARNING, logger=name):
        Expression().solve("round_up(1.5)", {})
    assert [(r.name, r.getMessage()) for r in caplog.records] == [
        (name, "Expression Engine 'round_up' is deprecated use 'ceil' instead.")]
    # A host or a test may replace the module's logger.
    with mock.patch.object(math_functions, "log") as log:
        Expression().solve("round_up(1.5)", {})
    assert log.mock_calls == [
        mock.call.deprecated("Expression Engine 'round_up' is deprecated use 'ceil' instead.")]


def test_dates_of_the_host_layer():
    from orvanta.core.datetime import Date, DateTime, date_settings

    assert Date(2025, 7, 4).strftime() == "20250704"
    assert DateTime(2025, 7, 4, 12, 30).strftime() == "20250704 12:30:00"
    assert Date(2025, 7, 4).strftime("%d/%m/%Y") == "04/07/2025"
    assert date_settings.DEFAULT_TIME_FORMAT == "%H:%M:%S"


def test_table_callables_take_python_values():
    from orvanta.sdk.engines.expression.functions.base import get_functions

    at = get_functions()["at"]
    assert at.__name__ == "func_at"
    result = at(np.array([1, 2, 3]), 1)
    assert result == 2 and isinstance(result, np.int64)
    assert get_functions()["shift_"] is not None


def test_registry_helpers():
    from orvanta.sdk.engines.expression.functions import base

    assert base.cast_np_array(None).tolist() == [] and base.cast_np_array(None).dtype == np.float64
    assert base.cast_np_array([1, 2]).tolist() == [1, 2]
    array = np.array([1])
    assert base.cast_np_array(array) is array
    assert base.cast_int("12") == 12 and base.cast_int("x", -1) == -1
    assert base.cast_string(None, "d") == "d" and base.cast_string(1.5) == "1.5"
    assert base.cast_date("20250704").strftime() == "20250704"

    def f2(a):
        return f"f2: {a}"

    def scale(x, factor=2):
        return x * factor

    wrapped = base.vectorize(f2)
    assert wrapped.__name__ == "wrapper" and wrapped(1) == "f2: 1"
    with pytest.raises(TypeError, match=r"^f2 takes 1 arguments but 2 was given\.$"):
        wrapped(1, b=2)
    with pytest.raises(ValueError, match="Input value must be a a NumPy array."):
        wrapped([1])
    assert base.vectorize(scale)(np.array([1, 2, 3]), factor=3).tolist() == [3, 6, 9]
    assert base.vectorize(scale)(np.array([])).dtype == np.float64
    with pytest.raises(TypeError, match="got an unexpected keyword argument."):
        base.vectorize(lambda a, *rest: a)(1, b=1)


# vectorize over arrays gives what its loop in Python gives:
# np.array([func(element, *args, **kwargs) for element in value]).
def _growing(arr):
    def f(x):
        arr[2] = "z"  # the walk reads each item when it reaches it
        return x
    return f


WALKS = {
    "int64": (np.array([1, 2, 3]), lambda x: x * 2, (), {}),
    "float64, named": (np.array([1.5, 2.0]), lambda x, k=1: x * k, (), {"k": 3}),
    "rows": (np.array([[1, 2], [3, 4]]), lambda row: row.sum(), (), {}),
    "object texts": (np.array(["usd", "eur", "x"], dtype=object), str.upper, (), {}),
    "object mixed, identity": (np.array([None, 1.5, "a", True], dtype=object), lambda x: x,
                               (), {}),
    "<U texts": (np.array(["a", "bc"]), lambda s: type(s).__name__, (), {}),
    "positional": (np.array([True, False]), lambda b, t, f: t if b else f, ("yes", "no"), {}),
    "ints and floats": (np.arange(4), lambda i: i if i % 2 else i / 2, (), {}),
    "ints past 64 bits": (np.arange(2), lambda i: 2**70 + int(i), (), {}),
    "numpy scalars": (np.arange(3.0), lambda x: np.float64(x) + 1, (), {}),
    "assigned meanwhile": None,
    "ragged": (np.arange(3), lambda i: [0] * int(i), (), {}),
    "raises": (np.arange(3), lambda i: 1 // (int(i) - 1), (), {}),
}


def _walk_outcome(call):
    try:
        out = call()
    except Exception as error:
        return type(error).__name__, str(error)
    return out.dtype, out.shape, out.tolist()


@pytest.mark.parametrize("name", WALKS)
def test_vectorize_walks_an_array_as_its_python_loop(name):
    from orvanta.sdk.engines.expression.functions import base

    def case():
        if name != "assigned meanwhile":
            return WALKS[name]
        arr = np.array(["a", "b", "c"], dtype=object)
        return arr, _growing(arr), (), {}

    value, func, args, kwargs = case()
    got = _walk_outcome(lambda: base.vectorize(func)(value, *args, **kwargs))
    value, func, args, kwargs = case()
    want = _walk_outcome(lambda: np.array([func(e, *args, **kwargs) for e in value]))
    assert got == want
    if name == "object mixed, identity":
        out = base.vectorize(func)(value)
        assert all(a is b for a, b in zip(out, value))


@pytest.mark.parametrize("name, signature", [
    ("round", "(value, precision=0)"),
    ("percentile", "(value, percentile, interpolation='linear')"),
    ("concatenate", "(*args)"),
    ("apply", "(arr, func_name, *args)"),
    ("where_np", "(condition, x, y)"),
])
def test_function_signatures_come_from_their_rows(name, signature):
    import inspect

    from orvanta.sdk.engines.expression.functions.base import get_functions

    function = get_functions()[name]
    assert str(inspect.signature(function)) == signature
    # A call the signature refuses is refused by the function too.
    with pytest.raises(TypeError):
        inspect.signature(function).bind(*range(5), unknown=1)
    with pytest.raises(TypeError):
        function(*range(5), unknown=1)
