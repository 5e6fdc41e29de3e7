"""is_empty and exists of whole columns, against NumPy and Python's per-element answers: a
float is empty when it is not finite, a text when it is "", nothing else; nothing in a number
or text column is null. Columns of one dimension of every number kind and of texts, views
with strides, empty and single-element columns; an object column and a matrix keep their
element-by-element answers."""
import numpy as np
import pytest

from orvanta.sdk.engines.expression.interpreter import evaluate_expression

I64 = np.iinfo(np.int64)
FLOATS = np.array([1.0, np.nan, np.inf, -np.inf, 0.0, -0.0, 1e-308, 5e-324, -1.5, 1.7e308])


def O(*values):
    out = np.empty(len(values), dtype=object)
    out[:] = [*values]
    return out


def empty_of(v):
    """Python's judgement of one element: equal to None, "", {} or [], or a float not finite."""
    if any(v == e for e in (None, "", {}, [])):
        return True
    return isinstance(v, float) and not np.isfinite(v)


COLUMNS = {
    "floats": FLOATS,
    "all NaN": np.full(7, np.nan),
    "one NaN": np.array([np.nan]),
    "one finite": np.array([2.5]),
    "floats reversed": FLOATS[::-1],
    "floats strided": FLOATS[1::3],
    "floats long": np.where(np.arange(1000) % 7 == 0, np.nan, np.arange(1000) / 3),
    "int64 extremes": np.array([I64.min, -1, 0, 1, I64.max]),
    "int64 reversed": np.arange(10)[::-2],
    "bool": np.array([True, False, True]),
    "bool strided": np.array([True, False, True, False])[::3],
    "texts": np.array(["", "a", "", "ção", " ", "\x00b"]),
    "texts reversed": np.array(["", "a", "", "ção"])[::-1],
    "one empty text": np.array([""]),
    "objects": O(None, "", 0, 1.0, np.nan, [], {}, (), "x"),
}


@pytest.mark.parametrize("name", COLUMNS)
def test_is_empty_and_exists_of_a_column(name):
    x = COLUMNS[name]
    empty = evaluate_expression("is_empty(x)", {"x": x})
    assert empty.dtype == bool
    assert empty.tolist() == [empty_of(v) for v in x.tolist()]
    if x.dtype == np.float64:
        assert (empty == ~np.isfinite(x)).all()
    exists = evaluate_expression("exists(x)", {"x": x})
    assert exists.dtype == bool and exists.tolist() == [v is not None for v in x.tolist()]


@pytest.mark.parametrize("x", [np.array([]), np.array([], dtype=np.int64), np.array([], dtype="<U3"),
                               np.array([], dtype=bool)], ids=["float", "int", "text", "bool"])
def test_an_empty_column_gives_an_empty_float_column(x):
    for function in ("is_empty", "exists"):
        out = evaluate_expression(f"{function}(x)", {"x": x})
        assert out.dtype == np.float64 and out.shape == (0,)


def test_a_matrix_is_answered_row_by_row():
    rows = np.array([[1.0, np.nan], [np.inf, 2.0], [0.0, 0.0]])
    assert evaluate_expression("exists(x)", {"x": rows}).tolist() == [True, True, True]
    # one element a row answers for itself; more have no single truth value
    column = np.array([[np.nan], [1.0]])
    assert evaluate_expression("is_empty(x)", {"x": column}).tolist() == [False, False]
    assert evaluate_expression("is_empty(x)", {"x": np.array([[""], ["a"]])}).tolist() == [True, False]
    with pytest.raises(ValueError):
        evaluate_expression("is_empty(x)", {"x": rows})
