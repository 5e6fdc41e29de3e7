"""Values stored as they are, and solve's refusal written as Python writes it.

`map` and `shift` store a caller's object array that holds itself, or a chain of 3000 object
arrays, as NumPy's `X[mask] = V` and a fill's block assignment store it: the items the value
broadcasts, the caller's objects themselves, walked by nothing. `solve` refuses an argument
or a result by Python's own `str(value)` and `str(type(value))`, so what they raise (a
RecursionError for a list nested 100,000 deep, a `__str__`'s own error, a metaclass's) reaches
the caller.
"""
import numpy as np
import pytest

from conftest import OBJECTS_CHAIN, run_python
from expression import Expression
from orvanta.sdk.engines.expression.functions.base import get_functions
from orvanta.sdk.engines.expression.interpreter import evaluate_expression

F = get_functions()

_chain = {}
exec(OBJECTS_CHAIN, _chain)
objects_chain = _chain["objects_chain"]  # 3000 object arrays [1.0, previous]


def holding_itself():
    o = np.empty(1, dtype=object)
    o[0] = o
    return o


def single_chain():
    """3000 one-item object arrays, each holding the one before."""
    x = np.array([1], dtype=object)
    for _ in range(3000):
        y = np.empty(1, dtype=object)
        y[0] = x
        x = y
    return x


def deep_list():
    x = [1]
    for _ in range(100_000):
        x = [1, x]
    return x


def objects(*items, n=None):
    out = np.empty(len(items) if n is None else n, dtype=object)
    out[:] = list(items) if n is None else items[0]
    return out


def numpy_map(x, *pairs):
    out = x.copy()
    for mask, value in zip(pairs[::2], pairs[1::2]):
        out[mask] = value
    return out


def numpy_shift(x, w, fill):
    """The shift of the function's description, in NumPy's own steps."""
    dtype = x.dtype if np.can_cast(type(fill), x.dtype) else object
    out = np.empty_like(x, dtype=dtype)
    n = len(x)
    w = max(-n, min(n, w))
    if w > 0:
        out[:w] = fill
        out[w:] = x[:n - w]
    elif w < 0:
        out[n + w:] = fill
        out[:n + w] = x[-w:]
    else:
        out[:] = x
    return out


def assert_same_items(got, expected):
    assert isinstance(got, np.ndarray) and got.dtype == expected.dtype
    assert got.shape == expected.shape
    for g, e in zip(got.tolist(), expected.tolist()):
        if isinstance(e, (np.ndarray, list)):
            assert g is e  # the caller's object itself
        else:
            assert type(g) is type(e) and g == e


# (label, the array written into, the value stored, the function, its arguments after the
# array, given the value)
BIG = 20_000
CASES = [
    ("map, one position", lambda: objects(1, 2), holding_itself,
     "map", lambda v: [np.array([False, True]), v]),
    ("map, every position", lambda: objects(1, 2), holding_itself,
     "map", lambda v: [np.array([True, True]), v]),
    ("map, an integer position", lambda: objects(1, 2), holding_itself, "map", lambda v: [1, v]),
    ("map, the second pair's value", lambda: objects(1, 2), holding_itself,
     "map", lambda v: [np.array([True, True]), 5, np.array([True, False]), v]),
    ("map, a one-item chain", lambda: objects(1, 2), single_chain,
     "map", lambda v: [np.array([False, True]), v]),
    ("map, a two-item chain into two", lambda: objects(1, 2, 3), objects_chain,
     "map", lambda v: [np.array([True, False, True]), v]),
    ("map, a list 100,000 deep", lambda: objects(5, 6), deep_list,
     "map", lambda v: [np.array([True, True]), v]),
    ("map, 20,000 positions", lambda: objects(1, n=BIG), holding_itself,
     "map", lambda v: [np.ones(BIG, dtype=bool), v]),
    ("shift forward", lambda: objects(1, 2), holding_itself, "shift", lambda v: [1, v]),
    ("shift backward", lambda: objects(1, 2, 3), holding_itself, "shift", lambda v: [-1, v]),
    ("shift past the end", lambda: objects(1, 2), holding_itself, "shift", lambda v: [5, v]),
    ("shift of integers", lambda: np.array([1, 2, 3]), holding_itself, "shift", lambda v: [1, v]),
    ("shift_ of floats", lambda: np.array([1.5, 2.5, 3.5]), holding_itself,
     "shift_", lambda v: [2, v]),
    ("shift, a one-item chain", lambda: objects(1, 2), single_chain, "shift", lambda v: [1, v]),
    ("shift, a two-item chain", lambda: objects(1, 2, 3), objects_chain,
     "shift", lambda v: [2, v]),
    ("shift, a list 100,000 deep", lambda: objects(5, 6, 7), deep_list,
     "shift", lambda v: [2, v]),
    ("shift, 20,000 items", lambda: objects(1, n=BIG), holding_itself,
     "shift", lambda v: [BIG - 1, v]),
]


@pytest.mark.parametrize("label,make_x,make_value,name,rest", CASES, ids=[c[0] for c in CASES])
def test_map_and_shift_store_the_value_as_numpy_does(label, make_x, make_value, name, rest):
    x, value = make_x(), make_value()
    args = rest(value)
    expected = numpy_map(x, *args) if name == "map" else numpy_shift(x, *args)
    assert_same_items(F[name](x.copy(), *args), expected)
    variables = {"X": x.copy(), **{f"a{i}": a for i, a in enumerate(args)}}
    formula = f"{name}({', '.join(variables)})"
    assert_same_items(evaluate_expression(formula, variables), expected)


# The formula's own object array is never stored inside itself, directly or through another
# of its own (NumPy would hold the cycle; the engine's storage could never free it).
@pytest.mark.parametrize("formula", ["map(X, 0, X)", "map(X, 0, map(Y, 0, X))"])
def test_the_formulas_own_array_is_not_stored_inside_itself(formula):
    X, Y = objects(None), objects(None)
    with pytest.raises(ValueError, match="^cannot store an array inside itself$"):
        evaluate_expression(formula, {"X": X, "Y": Y})


def nested(make, depth=100_000):
    d = make(1)
    for _ in range(depth):
        d = make(d)
    return d


class Unwritable:
    def __str__(self):
        raise ValueError("boom")


class NotText:
    def __str__(self):
        return 5


class Meta(type):
    def __str__(cls):
        raise LookupError("no type text")


class OfMeta(metaclass=Meta):
    pass


REFUSED = [
    ("a list 100,000 deep", lambda: nested(lambda d: [d])),
    ("a tuple 100,000 deep", lambda: nested(lambda d: (d,))),
    ("a dict 100,000 deep", lambda: nested(lambda d: {"a": d})),
    ("a list holding a deep dict", lambda: [nested(lambda d: {"a": d})]),
    ("a __str__ that raises", Unwritable),
    ("a __str__ that gives no text", NotText),
    ("a type whose str() raises", OfMeta),
]


@pytest.mark.parametrize("label,make", REFUSED, ids=[r[0] for r in REFUSED])
def test_solve_refuses_a_value_as_python_writes_it(label, make):
    value = make()
    with pytest.raises(Exception) as python:
        f"{value}, {type(value)}"
    with pytest.raises(type(python.value)) as engine:
        Expression().solve("len(D)", {"D": value})
    assert str(engine.value) == str(python.value)


# A result is refused by the same message: a Python function of the table hands back a value
# solve cannot carry, whose text or whose type's text fails.
CHILD_RESULT = """
import json
import orvanta.sdk.engines.expression.functions.list as module
from expression import Expression

class Unwritable:
    def __str__(self):
        raise ValueError("boom")

class Unnamed:
    def __repr__(self):
        raise KeyError("no repr")

class Meta(type):
    def __str__(cls):
        raise LookupError("no type text")

class OfMeta(metaclass=Meta):
    pass

RESULTS = {"func_unwritable": Unwritable(), "func_unnamed_in_list": [Unnamed()],
           "func_of_meta": OfMeta()}
for name, value in RESULTS.items():
    setattr(module, name, lambda value=value: value)  # bound before the table is built

def outcome(run):
    try:
        run()
    except Exception as e:
        return [type(e).__name__, str(e)]

print(json.dumps([[outcome(lambda: Expression().solve(name[5:] + "()", {})),
                   outcome(lambda: f"{value}, {type(value)}")] for name, value in RESULTS.items()]))
"""


def test_solve_refuses_a_result_as_python_writes_it():
    for engine, python in run_python(CHILD_RESULT):
        assert engine == python and python is not None
