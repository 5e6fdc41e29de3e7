"""The number view of the math functions (pandas' `to_numeric(errors="coerce")` as the oracle
where it is pandas' behaviour): values of two or more dimensions refused where the view is
taken, through `solve`, `evaluate_expression` and the callables; the integer view of empty text
and object input; and `abs` as the floating-point absolute value."""
import numpy as np
import pandas as pd
import pytest

from orvanta.sdk.engines.expression.functions.base import get_functions
from orvanta.sdk.engines.expression.interpreter import evaluate_expression

F = get_functions()
REFUSED = "^arg must be a list, tuple, 1-d array, or Series$"

# Each call with the value X in the place where the number view is taken.
VIEWED = ["cast_float(X)", "cast_float(X, 0.0)", "drop_nan(X)", "round(X)", "round(X, 2)",
          "floor(X)", "ceil(X, 1)", "fix(X, -1)", "rint(X)", "clip(X, 0, 1)", "clip(X)",
          "clip(X, None, 1)", "sqrt(X)", "cbrt(X)", "square(X)", "abs(X)", "sign(X)",
          "power(X, 2)", "exp(X)", "log(X)", "log2(X)", "log10(X)", "sum(X)", "prod(X)",
          "cumsum(X)", "cumprod(X)", "diff(X)"]

TWO_DIMENSIONAL = [np.array([[1, 2], [3, 4]]), np.array([[1.5], [np.nan]]),
                   np.array([["1", "2"], ["3", "x"]]), np.array([[None, 1]], dtype=object),
                   np.zeros((2, 2, 2), bool), np.zeros((2, 0))]


def test_the_oracle_refuses_two_dimensions():
    for value in TWO_DIMENSIONAL:
        with pytest.raises(TypeError, match=REFUSED):
            pd.to_numeric(value, errors="coerce")


@pytest.mark.parametrize("call", VIEWED)
def test_two_dimensions_are_refused_where_the_view_is_taken(engine, call):
    with pytest.raises(TypeError, match=REFUSED):
        engine.solve(call.replace("X", "[[1, 2], [3, 4]]"), {})
    for value in TWO_DIMENSIONAL:
        with pytest.raises(TypeError, match=REFUSED):
            evaluate_expression(call, {"X": value})
    name, rest = call.split("(", 1)
    extra = [eval(a) for a in rest[:-1].split(", ")[1:]]
    with pytest.raises(TypeError, match=REFUSED):
        F[name](np.ones((3, 1)), *extra)


def test_the_view_is_taken_where_the_function_takes_it(engine):
    # A null precision or exponent answers before the value is looked at.
    for call in ["round(X, None)", "floor(X, None)", "ceil(X, None)", "fix(X, None)",
                 "power(X, None)"]:
        assert engine.solve(call.replace("X", "[[1, 2], [3, 4]]"), {}) is None
    # group_by's values stay one flat column of any shape.
    labels = np.array(["a", "b", "a", "b"])
    flat = F["group_by"](labels, np.array([1, 2, 3, 4]), "sum")
    assert F["group_by"](labels, np.array([[1, 2], [3, 4]]), "sum").tolist() == flat.tolist()
    # A plain list of equal-length rows reads as a two-dimensional array of objects.
    for rows in ([[1, 2], [3, 4]], ([1], (2,)), [np.array([1, 2])]):
        with pytest.raises(TypeError, match=REFUSED):
            F["sum"](rows)
    # One dimension and lists are read as before.
    assert F["cast_float"](np.array(["1", "x"])).tolist() == [1.0, None]
    assert F["sum"]([1, "2", None]) == 3.0


def described(value):
    if isinstance(value, np.ndarray):
        return (str(value.dtype), value.tolist())
    return (type(value).__name__, value)


EMPTY_TEXT, EMPTY_OBJECTS = np.array([], dtype=str), np.array([], dtype=object)

# (function, value, result with its kind); the empty view is pandas' int64 array.
EMPTY_CASES = [
    ("sum", EMPTY_TEXT, ("int64", 0)),
    ("sum", EMPTY_OBJECTS, ("int64", 0)),
    ("sum", [], ("int64", 0)),
    ("sum", (), ("int64", 0)),
    ("prod", EMPTY_OBJECTS, ("int64", 1)),
    ("prod", [], ("int64", 1)),
    ("cumsum", EMPTY_OBJECTS, ("int64", [])),
    ("cumprod", EMPTY_TEXT, ("int64", [])),
    ("cast_float", EMPTY_OBJECTS, ("int64", [])),
    ("cast_float", [], ("int64", [])),
    ("sqrt", EMPTY_TEXT, ("float64", [])),
    ("square", EMPTY_OBJECTS, ("int64", [])),
    ("diff", EMPTY_TEXT, ("int64", [])),
    # drop_nan keeps an empty array's own element type.
    ("drop_nan", EMPTY_TEXT, ("<U1", [])),
    ("drop_nan", EMPTY_OBJECTS, ("object", [])),
    ("drop_nan", np.array([], dtype=bool), ("bool", [])),
    # A float array stays float, as the [] literal below.
    ("sum", np.array([]), ("float64", 0.0)),
    ("cumsum", np.array([]), ("float64", [])),
]


@pytest.mark.parametrize("name, value, expected", EMPTY_CASES)
def test_empty_text_and_object_input_reads_as_integers(name, value, expected):
    assert described(F[name](value)) == expected


def test_the_oracle_and_the_empty_literal():
    for value in (EMPTY_TEXT, EMPTY_OBJECTS, [], ()):
        assert pd.to_numeric(value, errors="coerce").dtype == np.int64
    assert described(evaluate_expression("sum([])", {})) == ("float64", 0.0)
    assert described(evaluate_expression("cast_float([])", {})) == ("float64", [])
    assert described(evaluate_expression("drop_nan([])", {})) == ("float64", [])


def test_abs_is_the_floating_point_absolute_value(engine):
    smallest = np.iinfo(np.int64).min
    assert described(F["abs"](np.array([smallest, -5, 3]))) == \
        ("float64", np.fabs(np.array([smallest, -5, 3])).tolist())
    assert F["abs"](np.int64(smallest)) == 9.223372036854776e18
    assert engine.solve("abs(X)", {"X": [-(2 ** 63), 7]}) == [9.223372036854776e18, 7.0]
