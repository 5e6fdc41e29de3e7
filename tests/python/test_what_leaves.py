"""What leaves the engine. `solve` converts every result as `convert_to_external_value` converts
it, whatever it came from (a Python function of the table, a caller's container, a view, an
array the engine gathered), and what that conversion keeps as it is is the caller's object;
the items of containers that come back from Python keep their identity; operators' TypeErrors
name the caller's types as Python's own do; a Python write into a caller's boolean array is
seen by what follows. The oracle for every conversion is the package's own
`convert_to_external_value` applied to what NumPy builds from the same input."""
import datetime
import itertools
import json
import operator
import os
import subprocess
import sys
import warnings

import numpy as np
import pytest

from orvanta.sdk.engines.expression import validator
from orvanta.sdk.engines.expression.interpreter import evaluate_expression


class S(str):
    pass


class I(int):  # noqa: E742
    pass


class Fl(float):
    pass


def O(*values):  # noqa: E743 (an object array of the values given, each stored as it is)
    out = np.empty(len(values), dtype=object)
    for i, v in enumerate(values):
        out[i] = v
    return out


def leaves_as(got, expected, originals):
    """`got` is `expected` item by item, in type and value, and is the very object wherever
    `expected` is one of the caller's `originals`."""
    pairs = list(zip(got, expected)) if isinstance(expected, list) else [(got, expected)]
    assert type(got) is type(expected) and len(pairs) == (len(got) if isinstance(got, list) else 1)
    for g, e in pairs:
        assert (type(g), g) == (type(e), e)
        if any(e is o for o in originals):
            assert g is e, f"{e!r} is not the caller's object"


# ---- a caller's values and views of them, through solve ------------------------------------

CONTAINERS = {
    "subclass and None": [S("a"), None],
    "tuple": (S("a"), None),
    "object array": O(S("a"), None),
    "object array of subclasses": O(I(3), Fl(2.5), S("b"), None),
    "big numbers": [10**12, None, 2.5e300, "t" * 40],
    "subclasses": [I(3), Fl(2.5), S("b"), None],
    "texts": [S("a"), "b"],  # a text array: plain values
    "numbers": [I(3), 2.5],  # a float64 array: plain values
    "NaN among objects": [Fl("nan"), None, 1.5],
}

# (expression, NumPy's own selection of the same items)
VIEWS = {
    "X": lambda a: a,
    "flip(X)": lambda a: a[::-1],
    "slice(X, 1)": lambda a: a[1:],
    "filter(X, M)": lambda a: a[np.arange(len(a)) % 2 == 0],
    "at(X, 0)": lambda a: a[0],
    "X if True else 0": lambda a: a,
}


@pytest.mark.parametrize("name", list(CONTAINERS))
@pytest.mark.parametrize("text", list(VIEWS))
def test_solve_converts_a_callers_container_as_numpy_holds_it(engine, text, name):
    x = CONTAINERS[name]
    mask = [i % 2 == 0 for i in range(len(x))]
    expected = validator.convert_to_external_value(VIEWS[text](np.array(x)))
    leaves_as(engine.solve(text, {"X": x, "M": mask}), expected, list(x))


SCALARS = [10**12 + 9, 2.5e300, -0.0, S("x"), I(7), Fl(2.5), "t" * 40, True, None,
           float("nan"), Fl("inf"), np.float32(1.5), np.int32(3), np.str_("s")]


@pytest.mark.parametrize("text", ["X", "X if True else 0", "at(flip(Y), 1)"])
@pytest.mark.parametrize("x", SCALARS, ids=repr)
def test_solve_hands_a_scalar_back_as_sanitize_keeps_it(engine, text, x):
    leaves_as(engine.solve(text, {"X": x, "Y": [x, None]}), validator.sanitize(x), [x])


def test_a_computed_value_is_new(engine):
    big = 10**12 + 9
    assert engine.solve("X + 0", {"X": big}) == big
    assert engine.solve("X + 0", {"X": big}) is not big
    assert engine.solve("at(X + 0, 0)", {"X": [big, 2]}) is not big


# ---- Python functions of the table and containers they return, in a fresh interpreter ------

CHILD = r"""
import datetime, json, traceback
from decimal import Decimal
import numpy as np
from expression import Expression
from orvanta.core.datetime import Date, DateTime
import orvanta.sdk.engines.expression.functions.list as functions_list
import orvanta.sdk.engines.expression.functions.math as functions_math
from orvanta.sdk.engines.expression.functions.base import vectorize
from orvanta.sdk.engines.expression import validator
from orvanta.sdk.engines.expression.interpreter import Eval, evaluate_expression, parse_expression

class S(str): pass
class I(int): pass
class Fl(float): pass
def O(*values):
    out = np.empty(len(values), dtype=object)
    for i, v in enumerate(values):
        out[i] = v
    return out

# What a Python function of the table returns, by key.
GIVEN = {
    "float array with NaN": np.array([1.0, np.nan]),
    "strided view": np.arange(6.0)[::2],
    "text array": np.array(["a", "bc"]),
    "bool array": np.array([True, False]),
    "object array": O(S("a"), 10**12, 2.5e300, "t" * 40, None, Date(2025, 7, 4), Fl("nan")),
    "empty array": np.array([]),
    "float32": np.float32(2.5), "int32": np.int32(3), "NaN float64": np.float64("nan"),
    "bool_": np.True_, "str_": np.str_("s"),
    "Date": Date(2025, 7, 4), "DateTime": DateTime(2025, 7, 4, 12, 30), "date": datetime.date(2025, 7, 4),
    "datetime": datetime.datetime(2025, 7, 4, 12, 30), "array holding a date":
        O(Date(2025, 7, 4), datetime.date(2025, 7, 4)),
    "node": parse_expression("1+2"),
    "str subclass": S("a"), "int subclass": I(3), "float subclass": Fl(2.5), "NaN subclass": Fl("nan"),
    "big int": 10**12 + 9, "float": 2.5e300, "long str": "t" * 40, "None": None, "True": True,
    # refused by the result's check, with its message
    "list": [1, 2], "tuple": (1, 2), "time": datetime.time(12, 30), "Decimal": Decimal("1.5"),
    "2-D array": np.ones((2, 2)), "dict": {"a": 1}, "array of dates and a time":
        O(Date(2025, 7, 4), datetime.time(12, 30)),
}
functions_math.func_give = lambda key: GIVEN[key]
functions_math.func_same = lambda x: x
functions_math.func_vd = vectorize(lambda v: v * 2)
functions_list.func_touch = lambda x: x
functions_list.func_vel = vectorize(lambda v: v)
functions_list.func_setitem = lambda x, i, v: (x.__setitem__(int(i), v), 0)[1]
engine = Expression()

def leaves_as(got, expected, originals):
    pairs = list(zip(got, expected)) if isinstance(expected, list) else [(got, expected)]
    assert type(got) is type(expected), (got, expected)
    assert len(pairs) == (len(got) if isinstance(got, list) else 1)
    for g, e in pairs:
        assert (type(g), g) == (type(e), e), (g, e)
        if any(e is o for o in originals):
            assert g is e, f"{e!r} is not the caller's object"

def expected_of(made):
    validator.validate_internal_values(made)
    return validator.convert_to_external_value(made)

def given(key):
    made = GIVEN[key]
    try:
        expected = expected_of(made)
    except ValueError as refused:
        try:
            engine.solve(f'give("{key}")', {})
        except ValueError as error:
            assert str(error) == str(refused), (str(error), str(refused))
            return
        raise AssertionError("not refused")
    items = list(made) if isinstance(made, np.ndarray) else []
    leaves_as(engine.solve(f'give("{key}")', {}), expected, [made, *items])

cases = {f"solve of a returned {key}": (lambda key=key: given(key)) for key in GIVEN}
cases["solve of an argument handed through"] = lambda: leaves_as(
    engine.solve("same(X)", {"X": [1.5, float("nan")]}), [1.5, None], [])
cases["solve of a vectorize result"] = lambda: leaves_as(
    engine.solve("vd(X)", {"X": [1, 2]}), [2, 4], [])
X = ["t" * 40, 10**12, 2.5, Decimal("1.5"), None]
A = np.array(X, dtype=object)
def items_kept(evaluate, container):
    for i in range(4):
        assert evaluate(f"at(touch(X), {i})", container) is X[i], i
for name, container in {"list": X, "tuple": tuple(X), "object array": A}.items():
    cases[f"items of a returned {name}"] = lambda c=container: items_kept(
        lambda text, c: evaluate_expression(text, {"X": c}), c)
    cases[f"items of a returned {name} (Eval)"] = lambda c=container: items_kept(
        lambda text, c: Eval({"X": c}).visit(parse_expression(text)), c)
def gathered():
    assert evaluate_expression("at(vel(X), 0)", {"X": A}) is A[0]
    out = evaluate_expression("filter(vel(X), M)", {"X": A, "M": [True] * 5})
    assert [o is a for o, a in zip(out, np.array(list(A)))] == [True] * 5
cases["items of an array vectorize gathered"] = gathered
def through_solve():
    x = ["t" * 40, S("a"), None]
    out = engine.solve("touch(X)", {"X": x})
    assert out[0] is x[0] and out[1] is x[1] and engine.solve("at(touch(X), 1)", {"X": x}) is x[1]
cases["items of a returned array through solve"] = through_solve

# A Python write into a caller's boolean block, read through a normalised copy when it holds
# bytes above 1, is seen as NumPy sees it.
def written(raw, text, numpy):
    x = np.frombuffer(bytearray(raw), bool)
    y = np.frombuffer(bytearray(raw), bool)
    got = evaluate_expression(text, {"X": x})
    assert got == numpy(y) and (x == y).all(), (got, numpy(y))
WRITES = {
    "setitem(X, 0, 0.0) + sum(X)": lambda y: (y.__setitem__(0, 0), y.sum())[1],
    "sum(X) + setitem(X, 1, 0.0) + sum(X * 1)": lambda y: y.sum() + (y.__setitem__(1, 0), (y * 1).sum())[1],
    "setitem(X, 2, 1.0) + sum(flip(X))": lambda y: (y.__setitem__(2, 1), y[::-1].sum())[1],
    "setitem(X, 0, 0.0) + len(filter(X, X))": lambda y: (y.__setitem__(0, 0), len(y[y]))[1],
}
for raw in ([2, 1, 0], [1, 1, 0], [7, 3, 0]):
    for text, numpy in WRITES.items():
        cases[f"{text} over {raw}"] = lambda raw=raw, text=text, numpy=numpy: written(raw, text, numpy)


# The same write made by a host object's __ne__, which the engine asks for `!=`.
class ClearsFirst:
    def __init__(self, block):
        self.block = block

    def __ne__(self, other):
        self.block[0] = False
        return True


def written_by_ne(raw):
    x = np.frombuffer(bytearray(raw), bool)
    got = evaluate_expression("sum(X) + (N != 1) + sum(X * 1)", {"X": x, "N": ClearsFirst(x)})
    assert got == np.frombuffer(bytearray(raw), bool).sum() + 1 + x.sum(), got
cases["a write by __ne__ over [2, 1, 0]"] = lambda: written_by_ne([2, 1, 0])

failures = {}
for name, check in cases.items():
    try:
        check()
    except Exception:
        failures[name] = traceback.format_exc(limit=2)
print(json.dumps(failures))
"""


def test_what_python_functions_give_and_the_items_of_what_they_return():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", CHILD], capture_output=True, text=True, env=env,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == {}


# ---- operators' messages name the caller's types --------------------------------------------

BINARY = {"X + Y": operator.add, "X - Y": operator.sub, "X * Y": operator.mul,
          "X < Y": operator.lt, "X <= Y": operator.le, "X > Y": operator.gt, "X >= Y": operator.ge,
          "X in Y": lambda x, y: x in y, "X not in Y": lambda x, y: x not in y}
UNARY = {"-X": operator.neg, "+X": operator.pos}
OPERANDS = [S("a"), I(3), Fl(1.5), 1, "b", None, 2.5, datetime.date(2020, 1, 1)]


def python_type_error(f, *operands):
    """The message of the TypeError Python (or NumPy) raises for `f(*operands)`, or None."""
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)  # NumPy's `+` of object arrays
            f(*operands)
    except TypeError as error:
        return str(error)
    return None


def message_cases():
    for (text, f), x, y in itertools.product(BINARY.items(), OPERANDS, OPERANDS):
        yield text, {"X": x, "Y": y}, python_type_error(f, x, y)
        if "in" not in text:  # an object array's elements against a scalar, either side
            yield text, {"X": O(x), "Y": y}, python_type_error(f, O(x), y)
            yield text, {"X": x, "Y": O(y)}, python_type_error(f, x, O(y))
    for (text, f), x in itertools.product(UNARY.items(), OPERANDS):
        yield text, {"X": x}, python_type_error(f, x)
        yield text, {"X": O(x)}, python_type_error(f, O(x))


MESSAGES = [case for case in message_cases() if case[2] is not None]


@pytest.mark.parametrize("text,variables,message", MESSAGES,
                         ids=[f"{t} {v}" for t, v, _ in MESSAGES])
def test_an_operators_type_error_is_pythons_own(text, variables, message):
    with pytest.raises(TypeError) as raised:
        evaluate_expression(text, variables)
    assert str(raised.value) == message


@pytest.mark.parametrize("text,variables,message", [
    case for case in MESSAGES
    if all(type(v) in (S, I, Fl, int, str, float, type(None)) for v in case[1].values())])
def test_solve_raises_the_same_type_errors(engine, text, variables, message):
    with pytest.raises(TypeError) as raised:
        engine.solve(text, variables)
    assert str(raised.value) == message
