"""The function modules as Python sees them: logging through each module's `log`, the names
each module binds, the table built from their `func_` members, and `Eval`'s rule methods."""
import concurrent.futures
import importlib
import inspect
import multiprocessing
import pickle
from unittest import mock

import numpy as np
import pytest
from conftest import run_python

from expression import Expression
from orvanta.sdk.engines.expression import interpreter
from orvanta.sdk.engines.expression.functions import base
from orvanta.sdk.engines.expression.functions.base import get_functions

PACKAGE = "orvanta.sdk.engines.expression.functions"


def functions_module(name):
    get_functions()
    return importlib.import_module(f"{PACKAGE}.{name}")


# ---- logging -------------------------------------------------------------------------------

class OnlyTwoMethods:
    """A logger with nothing but the two methods the engine may call."""

    def __init__(self):
        self.calls = []

    def warning(self, *args, **kwargs):
        self.calls.append(("warning", args, kwargs))

    def deprecated(self, *args, **kwargs):
        self.calls.append(("deprecated", args, kwargs))


LOGGED = [
    ("math", "round_up(1.5)", "deprecated",
     "Expression Engine 'round_up' is deprecated use 'ceil' instead."),
    ("string", 'to_upper("x")', "deprecated",
     "Expression Engine 'to_upper' is deprecated use 'upper' instead."),
    ("miscellaneous", "display(1)", "deprecated",
     "Expression Engine 'display' is deprecated, just remove the function."),
    ("date", 'days_range("20230101", "20230105")', "deprecated",
     "Expression Engine 'days_range' is deprecated use 'dates_diff' instead."),
    ("base", 'cast_date("x")', "warning",
     "Datetime to_date forced to default: x, <class 'str'> -> None, <class 'NoneType'>"),
]


@pytest.mark.parametrize("module, expression, method, text", LOGGED)
def test_each_notice_is_one_call_on_the_modules_log(module, expression, method, text):
    target = functions_module(module)
    with mock.patch.object(target, "log") as log:
        Expression().solve(expression, {})
    assert log.mock_calls == [getattr(mock.call, method)(text)]
    plain = OnlyTwoMethods()
    with mock.patch.object(target, "log", plain):
        Expression().solve(expression, {})
    assert plain.calls == [(method, (text,), {})]


def test_what_the_logger_raises_reaches_the_caller():
    class Refusing(OnlyTwoMethods):
        def deprecated(self, text):
            raise RuntimeError(f"refused: {text}")

    string = functions_module("string")
    with mock.patch.object(string, "log", Refusing()):
        with pytest.raises(RuntimeError, match="refused: Expression Engine 'to_upper'"):
            get_functions()["to_upper"]("x")
        # Also from an evaluation that runs without the GIL.
        with pytest.raises(RuntimeError, match="refused"):
            Expression().solve("to_upper(X)", {"X": ["a"] * 20000})


# ---- module names --------------------------------------------------------------------------

NAMES = {
    "base": ["np", "log", "get_functions", "get_names", "vectorize", "float_vectorize",
             "string_vectorize", "cast_np_array", "cast_date", "cast_int", "cast_string",
             "_check_arguments"],
    "math": ["Any", "np", "Logger", "log", "float_vectorize", "cast_int", "func_shift_",
             "annualize", "float_equals", "scale", "vol_to_var", "vol_to_cvar", "var_to_vol"],
    "string": ["re", "unicodedata", "Any", "np", "settings", "Logger", "log", "ALPHANUMERIC",
               "generate_random_id", "cast_int", "cast_np_array", "cast_string",
               "string_vectorize", "vectorize"],
    "logic": ["np", "vectorize", "within_in"],
    "miscellaneous": ["np", "vectorize", "OrderedDict", "CNPJ", "is_valid_isin", "np_unique",
                      "format_property", "math", "string", "Logger", "log", "ENGINES_OPERATORS",
                      "ENGINES_EMPTY_CELL"],
}


@pytest.mark.parametrize("module", sorted(NAMES))
def test_each_module_binds_its_names(module):
    target = functions_module(module)
    missing = [name for name in NAMES[module] if not hasattr(target, name)]
    assert not missing
    assert target.np is np
    if module == "string":
        assert target.__doc__ is None
    else:
        assert "does not change an evaluation" in target.__doc__


def test_the_named_helpers_run_the_engines_code():
    math, string, misc = (functions_module(m) for m in ("math", "string", "miscellaneous"))
    assert math.vol_to_var(0.2, "0.99") == pytest.approx(-0.46526957)
    assert math.var_to_vol(math.vol_to_var(0.2, "0.99"), "0.99") == pytest.approx(0.2)
    assert math.annualize(10.0, 5, 252) == pytest.approx(70.99295739)
    assert math.scale(np.array([-2, -1, 3, 4, 5]), -1, 1).tolist() == [-1.0, 0.0, 0.0, 0.5, 1.0]
    assert math.float_equals(0.1 + 0.2, 0.3) and not math.float_equals(1, 2)
    assert len(string.ALPHANUMERIC) == 62
    random_id = string.generate_random_id(12, "ab")
    assert len(random_id) == 12 and set(random_id) <= {"a", "b"}
    assert misc.CNPJ.format("98765432000100") == "98.765.432/0001-00"
    assert misc.CNPJ.is_valid(misc.CNPJ.generate(True), True)
    assert misc.is_valid_isin("BRQXZWACNOR4") and not misc.is_valid_isin("BRQXZWACNOR5")
    assert misc.np_unique(np.array([1, 1, 3, 2, 3])).tolist() == [1, 3, 2]
    assert misc.format_property(1.5, "N2") == get_functions()["to_format"](1.5, "N2")
    assert math.float_vectorize(np.sqrt, False, -1.0, ["4", "x"]).tolist() == [2.0, -1.0]
    assert math.float_vectorize(lambda v: v * np.inf, True, 0.0, np.array([1.0])).tolist() == [0.0]
    upper = string.string_vectorize(np.char.upper, "-", np.array(["a", None], dtype=object))
    assert upper.tolist() == ["A", "-"]


def test_np_is_none_without_numpy():
    assert run_python(
        "import sys, json\nsys.modules['numpy'] = None\n"
        f"from {PACKAGE} import base, math, string, logic, miscellaneous\n"
        "print(json.dumps([m.np is None for m in (base, math, string, logic, miscellaneous)]))"
    ) == [True] * 5


def test_interpreter_functions_match_their_rule_methods():
    for name, parameters in [("logical_or", ["left", "right"]), ("logical_and", ["left", "right"]),
                             ("within_in", ["left", "right"]),
                             ("within_not_in", ["left", "right"]), ("atom_not", ["value"])]:
        function = getattr(interpreter, name)
        assert list(inspect.signature(function).parameters) == parameters
        assert function.__doc__ == getattr(interpreter.Eval, name).__doc__
    assert interpreter.logical_or.__doc__ == "Evaluates a logical OR expression."
    assert interpreter.logical_or(left=0, right=2) == 2


# ---- the table of `func_` members ----------------------------------------------------------

def test_functions_bound_before_the_first_build_are_evaluated():
    out = run_python(f"""
import json, sys
import numpy as np
from {PACKAGE} import list as lists, math

def func_double(x):
    return x * 2

def defined_name(arr, extra=None):
    return -1

class func_klass:
    pass

math.func_double = func_double
lists.func_len = defined_name
math.func_constant = 3
math.func_builtin = len
from expression import Expression
from orvanta.sdk.engines.expression.interpreter import evaluate_expression
from {PACKAGE}.base import get_functions, _check_arguments
e = Expression()
table = get_functions()
try:
    _check_arguments(lists.func_len, 1, 2, 3)
except TypeError as error:
    message = str(error)
print(json.dumps({{
    "double": e.solve("double(X)", {{"X": 21}}),
    "array": e.solve("double(X) + 1", {{"X": [1, 2]}}),
    "len": e.solve("len(X)", {{"X": [1, 2]}}),
    "apply": e.solve('apply(X, "double")', {{"X": [1.5, 2]}}),
    "evaluate": evaluate_expression("double(X)", {{"X": np.array([1, 2])}}).tolist(),
    "skipped": [n for n in ("klass", "constant", "builtin") if n in table],
    "same": table["double"] is func_double and table["len"] is defined_name,
    "count": len(table),
    "message": message,
}}))
""")
    assert out == {"double": 42, "array": [3, 5], "len": -1, "apply": [3.0, 4.0],
                   "evaluate": [2, 4], "skipped": [], "same": True, "count": 197,
                   "message": "defined_name takes 2 arguments but 3 was given."}


def test_a_duplicate_name_fails_every_first_build():
    out = run_python(f"""
import json
from {PACKAGE} import list as lists
lists.func_sum = lambda value: 0
from expression import Expression
from {PACKAGE}.base import get_functions
messages = []
for attempt in (lambda: Expression().solve("1", {{}}), get_functions, get_functions):
    try:
        attempt()
    except ValueError as error:
        messages.append(str(error))
print(json.dumps(messages))
""")
    assert out == ["Duplicate function name: sum."] * 3


def test_aliases_are_one_object():
    math, lists = functions_module("math"), functions_module("list")
    assert get_functions()["shift"] is get_functions()["shift_"]
    assert math.func_shift_ is lists.func_shift


def test_first_and_last_call_the_func_at_bound_now():
    lists = functions_module("list")
    calls = []

    def func_at(arr, index_row, index_col=None):
        calls.append(index_row)
        return "mine"

    with mock.patch.object(lists, "func_at", func_at):
        assert Expression().solve("[first(X), last(X)]", {"X": [1, 2]}) == ["mine", "mine"]
        assert get_functions()["first"](np.array([5])) == "mine"
    assert calls == [0, -1, 0]
    assert Expression().solve("[first(X), last(X)]", {"X": [1, 2]}) == [1, 2]


def python_global_lookup_after_del(name):
    """What a module function meets when the module global it refers to was deleted."""
    import types

    module = types.ModuleType("gone")
    exec(f"{name} = None\ndef uses():\n    return {name}\n", module.__dict__)
    delattr(module, name)
    with pytest.raises(Exception) as python:
        module.uses()
    return python.value


# (module, binding, formula, callable and its arguments)
REMOVED_BINDINGS = [
    ("logic", "func_is_in", 'contains(X, "a")', "contains", (["a", "b"], "a")),
    ("list", "func_at", "first(X)", "first", ([1, 2],)),
    ("list", "func_at", "last(X)", "last", ([1, 2],)),
]


@pytest.fixture
def restores_bindings():
    """Puts back every `func_` binding a test deletes from a function module."""
    modules = {name: functions_module(name) for name in ("logic", "list")}
    saved = {(name, attr): value for name, m in modules.items()
             for attr, value in vars(m).items() if attr.startswith("func_")}
    yield modules
    for (name, attr), value in saved.items():
        setattr(modules[name], attr, value)


@pytest.mark.parametrize("module,binding,formula,name,args", REMOVED_BINDINGS,
                         ids=[c[2] for c in REMOVED_BINDINGS])
def test_a_removed_binding_raises_pythons_name_error(restores_bindings, module, binding,
                                                     formula, name, args):
    expected = python_global_lookup_after_del(binding)
    delattr(restores_bindings[module], binding)
    calls = [lambda: interpreter.evaluate_expression(formula, {"X": args[0]}),
             lambda: Expression().solve(formula, {"X": args[0]}),
             lambda: get_functions()[name](*args)]
    for call in calls:
        with pytest.raises(type(expected)) as raised:
            call()
        assert type(raised.value) is type(expected)
        assert (str(raised.value), raised.value.name) == (str(expected), expected.name)


def test_a_restored_binding_is_called_again(restores_bindings):
    at = restores_bindings["list"].func_at
    del restores_bindings["list"].func_at
    with pytest.raises(NameError):
        get_functions()["first"]([1, 2])
    restores_bindings["list"].func_at = at
    assert get_functions()["first"]([1, 2]) == 1


def test_vectorized_rows_introspect_as_their_wrapper():
    cast_date, round_ = get_functions()["cast_date"], get_functions()["round"]
    assert (cast_date.__name__, cast_date.__qualname__) == ("wrapper", "vectorize.<locals>.wrapper")
    assert str(inspect.signature(cast_date)) == "(value, *args, **kwargs)"
    assert cast_date.__doc__ is None
    assert (round_.__name__, str(inspect.signature(round_))) == ("func_round",
                                                                 "(value, precision=0)")
    with pytest.raises(TypeError, match=r"^func_cast_date takes 3 arguments but 4 was given\.$"):
        cast_date(1, 2, 3, 4)
    wrapped = base.vectorize(lambda value: value)
    assert wrapped.__qualname__ == "vectorize.<locals>.wrapper"
    assert str(inspect.signature(wrapped)) == "(value, *args, **kwargs)"



def _is_wrapper(function):
    return function.__qualname__ == "vectorize.<locals>.wrapper"


@pytest.mark.parametrize("name, module", [
    ("len", "list"), ("shift_", "list"), ("sum", "math"), ("upper", "string"),
    ("date_delta", "date"), ("dates_diff", "date"), ("days_range", "date"), ("now", "date"),
    ("today", "date"), ("time", "date"), ("contains", "logic"), ("where", "miscellaneous"),
])
def test_table_functions_are_defined_in_their_modules(name, module):
    assert get_functions()[name].__module__ == f"{PACKAGE}.{module}"


def test_table_functions_pickle_by_reference_but_the_wrappers_do_not():
    functions = get_functions()
    wrappers = [name for name, function in functions.items() if _is_wrapper(function)]
    others = [name for name in functions if name not in wrappers]
    assert (len(wrappers), len(others)) == (63, 133)
    assert all(pickle.loads(pickle.dumps(functions[name])) is functions[name] for name in others)
    for name in wrappers:
        with pytest.raises((pickle.PicklingError, AttributeError), match="local object"):
            pickle.dumps(functions[name])


def test_table_functions_run_in_a_process_pool():
    functions = get_functions()
    context = multiprocessing.get_context("spawn")  # a fresh interpreter imports them by name
    with concurrent.futures.ProcessPoolExecutor(1, mp_context=context) as pool:
        assert pool.submit(functions["len"], [1, 2, 3]).result(timeout=120) == 3
        assert pool.submit(functions["upper"], "ab").result(timeout=120) == "AB"
        with pytest.raises((pickle.PicklingError, AttributeError)):
            pool.submit(functions["cast_date"], "20240101").result(timeout=120)


# Calls that need no function table: each fails before the table is built, also when a
# function module cannot be loaded; an evaluation then raises the build's failure.
BEFORE_THE_TABLE = f"""
import json, sys
from expression import Expression
from orvanta.sdk.engines.expression.interpreter import evaluate_expression

class Stepwise(Expression):
    def tokenize(self, expression):
        return super().tokenize(expression)

def outcome(call):
    try:
        call()
    except Exception as error:
        return [type(error).__name__, str(error) if isinstance(error, ValueError) else ""]
    return "no error"

def loaded():
    return sorted(name for name, module in sys.modules.items()
                  if name.startswith("{PACKAGE}.") and module is not None
                  and name != "{PACKAGE}.base")

out = {{}}
for broken in (None, "string"):
    if broken:
        sys.modules["{PACKAGE}." + broken] = None
    out[str(broken)] = [
        outcome(lambda: evaluate_expression("1 +", {{}})),
        outcome(lambda: Expression().solve("1 +", {{}})),
        outcome(lambda: Expression().solve("x", {{"x": {{"a": 1}}}})),
        outcome(lambda: Stepwise().solve("x", {{"x": {{"a": 1}}}})),
        loaded(),
    ]
out["evaluation"] = outcome(lambda: Expression().solve("x", {{"x": 1}}))
print(json.dumps(out))
"""


def test_the_table_is_built_after_the_parse_and_the_argument_checks():
    refused = ["ValueError", "Invalid type for scalar argument x, {'a': 1}, <class 'dict'>"]
    early = [["UnexpectedToken", ""], ["UnexpectedToken", ""], refused, refused]
    assert run_python(BEFORE_THE_TABLE) == {
        "None": early + [[]], "string": early + [[]],
        "evaluation": ["ModuleNotFoundError", ""]}


# ---- Eval ----------------------------------------------------------------------------------

RULES = ["conditional", "add", "sub", "mul", "div", "floor_div", "mod", "logical_or",
         "logical_and", "comparison_equal", "comparison_not_equal", "comparison_less_equal",
         "comparison_less_than", "comparison_greater_equal", "comparison_greater_than",
         "within_not_in", "within_in", "atom_not", "atom_neg", "atom_pos", "function", "array",
         "arguments_list", "number", "cpp_var", "str_var", "string", "null", "true", "false"]


def test_eval_has_every_rule_method_and_its_fields():
    assert len(RULES) == 30
    missing = [name for name in RULES + ["_unary_op_visit", "_binary_op_visit", "_cpp_var",
                                         "_str", "_number", "_fix_div_by_zero", "visit"]
               if not callable(getattr(interpreter.Eval, name, None))]
    assert not missing
    assert interpreter.Eval.functions is None and interpreter.Eval.variables is None
    evaluator = interpreter.Eval({"x": 1})
    assert evaluator.functions is get_functions() and evaluator.variables == {"x": 1}
    assert interpreter.Eval.add.__doc__ == "Evaluates an addition operation."


@pytest.mark.parametrize("text, rule, expected", [
    ("sum([1, 2, 3])", "function", 6),
    ("1 if x > 0 else 2", "conditional", 1),
    ("True", "true", True),
    ("False", "false", False),
    ("None", "null", None),
    ("x + 2", "add", 3),
    ("x / 0", "div", 0.0),
    ("12", "number", 12),
    ("1.5", "number", 1.5),
    ('"abc"', "string", "abc"),
    ("'x'", "str_var", 1),
    ("not x", "atom_not", False),
    ("x in [1, 2]", "within_in", True),
    ("x or 0", "logical_or", 1),
])
def test_each_rule_method_evaluates_its_node(text, rule, expected):
    tree = interpreter.parse_expression(text)
    assert tree.data == rule
    assert getattr(interpreter.Eval({"x": 1}), rule)(tree) == expected


def test_eval_shared_steps():
    evaluator = interpreter.Eval({"a b": 3})
    assert evaluator._cpp_var("a b") == 3
    with pytest.raises(KeyError, match="Variable not found: 'c'"):
        evaluator._cpp_var("c")
    assert evaluator._str("'a b'") == "a b"
    assert (evaluator._number("12"), evaluator._number("-.123")) == (12, -0.123)
    with pytest.warns(RuntimeWarning, match="invalid value"):  # 0 / 0
        fixed = evaluator._fix_div_by_zero(np.true_divide, np.array([1.0, 0.0, 2.0]), 0.0)
    assert fixed.tolist() == [0.0, 0.0, 0.0]
    assert evaluator._fix_div_by_zero(np.true_divide, 3.0, 2.0) == 1.5
    assert evaluator._binary_op_visit(interpreter.parse_expression("1 + 2")) == (1, 2)
    args = interpreter.parse_expression("round(1.234, 2)").children[1]
    assert interpreter.Eval({}).arguments_list(args) == [1.234, 2]

