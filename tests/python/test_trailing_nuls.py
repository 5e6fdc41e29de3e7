"""Texts ending in U+0000: a text array holds them as NumPy's `<U` arrays do, without the
trailing NULs, whatever stores the text there; object arrays and two scalar texts keep them, as
NumPy's objects and Python's str do. NumPy computes every expected value."""
import numpy as np
import pytest

from orvanta.sdk.engines.expression.functions.base import get_functions
from orvanta.sdk.engines.expression.interpreter import evaluate_expression

F = get_functions()
X = ["a", "c"]


def numpy_shift(values, fill):
    return np.concatenate([np.full(1, fill), np.array(values)[:-1]]).tolist()


def numpy_map(values, match, fill):
    a = np.array(values)
    a[a == match] = fill
    return a.tolist()


CASES = [
    # conversion in: lists, tuples and NumPy text arrays
    ("x", {"x": ["a\0", "a"]}, np.array(["a\0", "a"]).tolist()),
    ("x", {"x": ("\0", "b\0\0")}, np.array(("\0", "b\0\0")).tolist()),
    ("x", {"x": np.array(["a\0", "bb"])}, np.array(["a\0", "bb"]).tolist()),
    ('x == "a"', {"x": ["a\0"]}, (np.array(["a\0"]) == "a").tolist()),
    ('x == "a\0"', {"x": X}, (np.array(X) == "a\0").tolist()),
    ('x < "a\0"', {"x": X}, (np.array(X) < "a\0").tolist()),
    ("unique(x)", {"x": ["a\0", "a"]}, np.unique(np.array(["a\0", "a"])).tolist()),
    # literals
    ('["a\0", "b"] == "a"', {}, (np.array(["a\0", "b"]) == "a").tolist()),
    ('["a\0", 1]', {}, np.array(["a\0", 1]).tolist()),
    # the frame's scalar path: NumPy's text operations read a 0-d text array
    ('str_len("a\0")', {}, int(np.char.str_len("a\0"))),
    ('upper("a\0")', {}, str(np.char.upper("a\0"))),
    ('cast_string("a\0")', {}, str(np.array("a\0").astype(str))),
    # split's pieces: np.array of the pieces of the frame's text
    ('split("\0ab\0", "a")', {}, np.array(np.array("\0ab\0").item().split("a")).tolist()),
    ('at(split(x, ","), 1)', {"x": ["b,a\0", "c,\0"]},
     [np.array(t.split(","))[1] for t in ["b,a\0", "c,\0"]]),
    # writes and fills
    ('map(x, x == "a", "b\0")', {"x": X}, numpy_map(X, "a", "b\0")),
    ('insert(x, 0, "b\0")', {"x": X}, np.insert(np.array(X), 0, "b\0").tolist()),
    ('shift(x, 1, "b\0")', {"x": X}, numpy_shift(X, "b\0")),
    ('append(x, "z\0")', {"x": X}, np.append(np.array(X), "z\0").tolist()),
    ('where_np(x == "a", "q\0", x)', {"x": X},
     np.where(np.array(X) == "a", "q\0", np.array(X)).tolist()),
    # element-wise text results
    ('replace(x, "c", "\0")', {"x": ["ab", "c"]},
     np.char.replace(np.array(["ab", "c"]), "c", "\0").tolist()),
    ('str_concat(x, "\0")', {"x": X}, np.char.add(np.array(X), "\0").tolist()),
    # object arrays keep their texts whole
    ("x", {"x": ["a\0", None]}, np.array(["a\0", None]).tolist()),
]


@pytest.mark.parametrize("text, variables, expected", CASES,
                         ids=[c[0].replace("\0", "\\0") for c in CASES])
def test_text_arrays_hold_texts_as_numpy_does(engine, text, variables, expected):
    assert engine.solve(text, variables) == expected


def test_the_callables_and_scalar_operators():
    assert F["str_len"]("a\0") == np.char.str_len("a\0")
    assert F["upper"]("a\0") == np.char.upper("a\0")
    assert F["split"]("\0ab\0", "a").tolist() == ["", "b"]
    # Two scalar texts compare as Python's str.
    assert evaluate_expression('x == "a"', {"x": "a\0"}) is ("a\0" == "a")
    assert evaluate_expression('x + "b"', {"x": "a\0"}) == "a\0b"
