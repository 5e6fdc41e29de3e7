"""A caller's plain list (or tuple) of str through evaluate_expression and the table's direct
calls: read in one pass, it answers as np.array of it answers (NumPy the oracle), stays the
caller's own list where it is handed back or its items are, and stays a host list where lists
and arrays differ (vectorize refuses it, `len` is the list's); solve is unchanged."""
import numpy as np
import pytest

from expression import Expression
from orvanta.sdk.engines.expression.functions.base import get_functions
from orvanta.sdk.engines.expression.interpreter import evaluate_expression

from conftest import run_python

ASCII = ["CP0007", "CP0100", "CP0007", "", "cp0007"]
MIXED = ["Itaú", " pad ", "𝄞x", "a" * 13, "a\x00b", "é" * 7, "CP0007"]  # around 12 bytes inline
LISTS = {
    "ASCII": ASCII,
    "accented, astral, long and interior NULs": MIXED,
    "one text": ["é"],
    "a tuple": tuple(MIXED),
    "trailing NULs (read item by item)": ["x\x00", "CP0007", "\x00", "é\x00\x00"],
    "a str subclass among them": [type("Code", (str,), {})("CP0007"), "é"],
}
# (expression, NumPy's way on A = np.array(x))
CASES = [
    ("str_len(x)", lambda A: np.char.str_len(A)),
    ("strip(x)", lambda A: np.char.strip(A)),
    ("upper(x)", lambda A: np.char.upper(A)),
    ("concatenate(x, x)", lambda A: np.concatenate([A, A])),
    ('append(x, "zz")', lambda A: np.append(A, "zz")),
    ("sort(x)", lambda A: np.sort(A)),
    ('has_substring(x, "CP0")', lambda A: np.char.find(A, "CP0") >= 0),
    ("flip(x)", lambda A: A[::-1]),
    ("tile(x, 2)", lambda A: np.tile(A, 2)),
    ("len(x)", lambda A: np.array(len(A))),
    ('"CP0007" in x', lambda A: np.array("CP0007" in A.tolist())),
]


def same(got, want):
    want = np.asarray(want)
    got = np.asarray(got)
    assert got.shape == want.shape and got.dtype.kind == want.dtype.kind, (got, want)
    assert (got == want).all(), (got, want)


@pytest.mark.parametrize("name", LISTS)
def test_lists_of_str_answer_as_numpy_arrays_of_them(name):
    x = LISTS[name]
    A = np.array(x)
    F = get_functions()
    for text, numpy_way in CASES:
        same(evaluate_expression(text, {"x": x}), numpy_way(A))
    same(F["concatenate"](x, x), np.concatenate([A, A]))
    # Handed back untouched, the caller's own list; an item read out, the caller's own str.
    assert evaluate_expression("x", {"x": x}) is x
    assert evaluate_expression("at(x, 0)", {"x": x}) is x[0]
    assert evaluate_expression("x if x else 0", {"x": x}) is x
    # solve converts it into a new array as before.
    assert Expression().solve("str_len(X)", {"X": x}) == np.char.str_len(A).tolist()
    assert Expression().solve("X", {"X": x}) == A.tolist()


def test_a_list_of_str_stays_a_host_list():
    # Where Python, NumPy and the Parts tell lists from arrays, as Python's own list.
    x = ["20230626", "20230627"]
    for text in ("get_year(x)", "is_empty(x)"):  # vectorize refuses a plain list
        with pytest.raises(ValueError, match=r"^Input value must be a a NumPy array\.$"):
            evaluate_expression(text, {"x": x})
    assert evaluate_expression("get_year(x)", {"x": np.array(x)}).tolist() == [2023, 2023]
    for text, want in (('x == "20230626"', False), ("x == x", True), ('x != "a"', True),
                       ("x + x", x + x), ("x * 2", x * 2), ("slice(x, 1)", x[1:]),
                       ('str_concat(x, "a")', str(x) + "a")):
        got = evaluate_expression(text, {"x": x})
        assert got == want and type(got) is type(want), text
    with pytest.raises(TypeError, match="'<' not supported between instances of 'list' and 'str'"):
        evaluate_expression('x < "b"', {"x": x})
    with pytest.raises(TypeError, match="unhashable type: 'list'"):
        evaluate_expression('x in ["a"]', {"x": x})


def test_a_python_function_of_the_table_receives_the_very_list_and_its_items():
    got = run_python(r"""
import json
import orvanta.sdk.engines.expression.functions.list as functions_list
seen = []
functions_list.func_touch = lambda v: (seen.append(v), v)[1]
from orvanta.sdk.engines.expression.interpreter import evaluate_expression
L = ["CP0007", "Itaú", "a" * 40]
out = evaluate_expression("touch(x)", {"x": L})
item = evaluate_expression("touch(at(x, 2))", {"x": L})
T = tuple(L)
print(json.dumps([out is L, seen[0] is L, item is L[2], seen[1] is L[2],
                  evaluate_expression("touch(x)", {"x": T}) is T]))
""")
    assert got == [True] * 5
