"""is_empty and exists of whole columns, against NumPy and Python's per-element answers: a
float is empty when it is not finite, a text when it is "", nothing else; nothing in a number
or text column is null. Columns of one dimension of every number kind and of texts, views
with strides, empty and single-element columns; an object column and a matrix keep their
element-by-element answers."""
import importlib
import re
from unittest import mock

import numpy as np
import pytest

from expression import Expression
from orvanta.sdk.engines.expression.functions.base import get_functions
from orvanta.sdk.engines.expression.interpreter import evaluate_expression

I64 = np.iinfo(np.int64)
FLOATS = np.array([1.0, np.nan, np.inf, -np.inf, 0.0, -0.0, 1e-308, 5e-324, -1.5, 1.7e308])


def O(*values):
    out = np.empty(len(values), dtype=object)
    for i, v in enumerate(values):
        out[i] = v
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
    "objects strided": O(None, "", 0, 1.0, np.nan, [], {}, (), "x")[::-2],
    # str, None, numbers and booleans alone: a column read where it lies
    "str and numbers": O("", "a", None, 1.0, np.nan, -np.inf, True, 0, "ção", ""),
    "str and numbers reversed": O("", "a", None, 1.0, np.nan, -np.inf, True, 0, "ção")[::-1],
    "one None": O(None),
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
    objects = np.array([[None], ["a"], [""]], dtype=object)
    assert evaluate_expression("is_empty(x)", {"x": objects}).tolist() == [True, False, True]
    assert evaluate_expression("exists(x)", {"x": objects}).tolist() == [True, True, True]


# ---- is_in and contains of a column: the `in` operator's answers --------------------------

CODES = np.array(["A", "B", "C", "", "a", "Ç", "AB", "ção"])
PROBES = {
    "<U": CODES,
    "<U reversed": CODES[::-1],
    "<U strided": CODES[1::3],
    "<U one": np.array(["B"]),
    "object of str": np.array(CODES.tolist(), dtype=object),
    "object mixed": O("A", None, 1, 2.0, True, np.nan, "B", ""),
    "float64": np.array([1.0, 2.0, np.nan, np.inf, -np.inf, 0.0, -0.0, 1.5]),
    "float64 reversed": np.array([1.0, 2.0, np.nan, 3.0])[::-1],
    "float64 all NaN": np.full(4, np.nan),
    "int64": np.array([I64.min, 0, 1, 2, I64.max, -1]),
    "int64 strided": np.arange(12)[::5],
    "bool": np.array([True, False]),
}
SOUGHT = ['["A", "B"]', "[1, 2]", '["", "ção"]', "[0, True]", "[]", '"ABção"']


def python_in(x, sought):
    """Python's `v in c` for each element; NaN is never a member of a collection."""
    return [(v == v or isinstance(sought, str)) and v in sought for v in x.tolist()]


@pytest.mark.parametrize("name", PROBES)
@pytest.mark.parametrize("sought", SOUGHT)
def test_is_in_and_contains_answer_as_the_operator(name, sought):
    x = PROBES[name]
    collection = eval(sought)
    if isinstance(collection, str) and x.dtype.kind != "U" and name != "object of str":
        with pytest.raises(TypeError):
            evaluate_expression(f"is_in(x, {sought})", {"x": x})
        return
    want = evaluate_expression(f"x in {sought}", {"x": x})
    assert want.tolist() == python_in(x, collection)
    for text in (f"is_in(x, {sought})", f"contains({sought}, x)"):
        got = evaluate_expression(text, {"x": x})
        assert got.dtype == want.dtype and got.tolist() == want.tolist(), text


def test_empty_matrix_and_nested_probes_keep_the_element_walk():
    for x in (np.array([], dtype="<U1"), np.array([], dtype=object), np.array([])):
        out = evaluate_expression('is_in(x, ["A"])', {"x": x})
        assert out.dtype == np.float64 and out.shape == (0,)
    matrix = np.array([["A", "x"], ["B", "A"]])
    out = evaluate_expression('is_in(x, ["A"])', {"x": matrix})
    assert out.dtype == bool and out.tolist() == [[True, False], [False, True]]
    # an object column of arrays: each answered element by element, where `in` refuses them
    nested = O(np.array(["A", "B"]), np.array(["C", "A"]))
    out = evaluate_expression('is_in(x, ["A"])', {"x": nested})
    assert out.dtype == bool and out.tolist() == [[True, False], [False, True]]
    with pytest.raises(TypeError):
        evaluate_expression('x in ["A"]', {"x": nested})
    with pytest.raises(ValueError):  # answers of unequal shapes do not make one array
        evaluate_expression('is_in(x, ["A"])', {"x": O("A", np.array(["A", "B"]))})


def test_contains_calls_the_func_is_in_bound_now():
    get_functions()
    logic = importlib.import_module("orvanta.sdk.engines.expression.functions.logic")
    calls = []

    def func_is_in(source, target):
        calls.append((np.asarray(source).tolist(), target))
        return "mine"

    x = np.array(["A", "C"])
    with mock.patch.object(logic, "func_is_in", func_is_in):
        assert evaluate_expression('contains(["A"], x)', {"x": x}) == "mine"
    assert calls == [(["A", "C"], ["A"])]
    assert evaluate_expression('contains(["A"], x)', {"x": x}).tolist() == [True, False]


# ---- str_concat of columns: Python's str of each part, row by row --------------------------

NAMES = np.array(["José", "", "Conceição Gonçalves", "Zoë", "a\tb", "Ana Araújo de Assunção"])
CONCAT_COLUMNS = {
    "<U": NAMES,
    "<U reversed": NAMES[::-1],
    "<U strided": NAMES[1::2],
    "<U one": NAMES[:1],
    "object of str": np.array(NAMES.tolist(), dtype=object),
    "object reversed": np.array(NAMES.tolist(), dtype=object)[::-1],
    "object mixed": O("Zé", None, 1, -0.0, np.nan, True, "", 2**62),
    "float64": np.array([1.5, 2.0, np.nan, np.inf, -np.inf, -0.0, 1e16, 1e-5]),
    "int64": np.array([I64.min, 0, I64.max]),
    "bool": np.array([True, False]),
    # Accents before, on and after the 16th byte, texts of every length around it, three- and
    # four-byte characters, NULs inside texts (a <U column's trailing ones are its padding).
    "<U accents at every place": np.array(
        ["a" * k + "é" + "b" * (20 - k) for k in range(14, 19)]
        + ["é" * k for k in range(15, 19)] + ["ção" * 9, "中文字" * 3, "😀𝄞", "a😀" * 9]
        + ["é" * 20 + "中", "é" * 33 + "😀é"]),
    "<U NULs inside": np.array(["a\0b", "\0x", "ab\0\0", "\0", "é\0" * 9]),
    "object NULs kept": O("a\0", "\0", "é\0" * 9, "\0\0x"),
    "object non-BMP": np.array(["😀𝄞" * 5, "", "中文" * 7, "ç"], dtype=object),
}


def text_of(v):
    return "" if v is None else str(v)


@pytest.mark.parametrize("name", CONCAT_COLUMNS)
def test_str_concat_of_columns_joins_the_texts_of_each_row(name):
    x = CONCAT_COLUMNS[name]
    y = np.resize(NAMES, len(x))[::-1]
    rows = [text_of(a) + "-" + text_of(a) + b + "!" for a, b in zip(x.tolist(), y.tolist())]
    got = evaluate_expression('str_concat(x, "-", x, y, "!")', {"x": x, "y": y})
    want = np.array(rows)
    assert got.dtype == want.dtype and got.tolist() == rows


LONG_NAMES = np.array([n * k for n in NAMES.tolist() for k in (1, 2, 3)])
CONCAT_CALLS = [  # (expression, the row from Python's own texts a and b)
    ('str_concat(x, "-", x)', lambda a, b: a + "-" + a),
    ('str_concat("»", x)', lambda a, b: "»" + a),
    ('str_concat(x, None, "😀", y)', lambda a, b: a + "😀" + b),
    ("str_concat(x, n, y, n)", lambda a, b: a + b),
    ("str_concat(y, x)", lambda a, b: b + a),
    ('str_concat(upper(x), "-", lower(y))', lambda a, b: a.upper() + "-" + b.lower()),
    ('str_concat(str_slice(x, 1), "")', lambda a, b: a[1:]),
]


@pytest.mark.parametrize("form", ["<U", "object", "list"])
@pytest.mark.parametrize("text, row", CONCAT_CALLS, ids=[c[0] for c in CONCAT_CALLS])
def test_str_concat_broadcasts_scalars_nulls_and_the_engines_own_texts(text, row, form):
    # Every kind of str back through solve: one, two and four bytes a character.
    names = LONG_NAMES.tolist() + ["ÿ\u0100" * 5, "中文", "😀", "é"]
    x = np.array(names) if form == "<U" else np.array(names, dtype=object)
    y = x[::-1]
    rows = [row(a, b) for a, b in zip(x.tolist(), y.tolist())]
    if form == "list":  # solve takes lists and hands a list of str back
        assert Expression().solve(text, {"x": names, "y": names[::-1], "n": None}) == rows
        return
    got = evaluate_expression(text, {"x": x, "y": y, "n": None})
    want = np.array(rows)
    assert got.dtype == want.dtype and got.tolist() == rows


# Lists of texts through solve, with Python as the oracle: what leaves is a list of exact str
# of each kind (one, two and four bytes a character), the empty text and NULs inside kept, and
# a text the formula leaves as it was is the caller's own str, as str methods hand it back.
SOLVE_LISTS = {
    "ASCII": ["CP0007", "a", "", "a" * 40],
    "one byte a character": ["João Araújo", "é", "ÿÿ", "Conceição Brandão Simões 17"],
    "two bytes a character": ["Ā", "中文", "ÿ\u0100" * 5, "Ωmega ω"],
    "four bytes a character": ["😀", "a😀é", "𝄞" * 9],
    "NUL inside": ["a\x00b", "\x00é", "中\x00文"],
    "every kind": ["x", "é", "中", "😀", "", "a\x00b", "Straße" * 3],
}
SOLVE_CALLS = [  # (expression, each text's result in Python)
    ("X", lambda s: s),
    ('str_concat(X, "-", X)', lambda s: s + "-" + s),
    ("upper(X)", str.upper),
    ("str_slice(X, 1)", lambda s: s[1:]),
]


@pytest.mark.parametrize("name", SOLVE_LISTS)
def test_solve_hands_lists_of_texts_back_as_python_makes_them(name):
    texts = SOLVE_LISTS[name]
    for x in (texts, tuple(texts)):
        for text, row in SOLVE_CALLS:
            got = Expression().solve(text, {"X": x})
            want = [row(s) for s in texts]
            assert type(got) is list and got == want, text
            assert all(type(g) is str for g in got), text
            # An unchanged text is the caller's own str, whatever its kind.
            for g, s in zip(got, texts):
                assert g is s or g != s or len(s) <= 1, text
        assert all(g is s for g, s in zip(Expression().solve("X", {"X": x}), texts))


def test_solve_hands_a_list_mixing_texts_and_other_values_back_as_its_items():
    x = ["é", 1, None, 2.5, "中文", True, "😀", ""]
    got = Expression().solve("X", {"X": x})
    assert got == x and [type(g) for g in got] == [type(v) for v in x]
    assert all(g is v for g, v in zip(got, x))
    assert Expression().solve('str_concat(X, "-")', {"X": x}) == [
        ("" if v is None else str(v)) + "-" for v in x]


# Runs of the delimiter become one copy wherever they are (inside a text too), and an array's
# rows lose one at each end: Python's re the oracle.
DELIMITERS = ["-", "--", "ab", "é", "😀"]


@pytest.mark.parametrize("d", DELIMITERS)
def test_str_concat_collapses_runs_of_its_delimiter(d):
    parts = ["", d, d * 3 + "x", "x" + d * 2, "a" + d + d + "b" + d, "中" + d * 5 + "文",
             d[:1] + d * 2, "plain"]
    a = np.array(parts, dtype=object)
    b = np.array(parts[::-1], dtype=object)
    F = get_functions()
    run = re.compile("(?:" + re.escape(d) + ")+")

    def row(*texts, trim):
        out = run.sub(lambda m: d, d.join(texts))
        if trim:
            out = out[len(d):] if out.startswith(d) else out
            out = out[:-len(d)] if out.endswith(d) else out
        return out

    got = F["str_concat"](a, b, delimiter=d)
    assert got.tolist() == [row(p, q, trim=True) for p, q in zip(parts, parts[::-1])]
    for p in parts:
        assert F["str_concat"](p, p, delimiter=d) == row(p, p, trim=False), p


def test_str_concat_of_empty_and_unequal_columns():
    out = evaluate_expression('str_concat(x, "-", x)', {"x": np.array([], dtype="<U3")})
    assert out.dtype == np.float64 and out.shape == (0,)
    with pytest.raises(ValueError, match="^All array arguments must have the same length"):
        evaluate_expression("str_concat(x, y)", {"x": NAMES, "y": NAMES[:2]})
    rows = np.array([["a", "b"], ["c", "d"]])  # a row of a matrix is one part of its row
    want = [str(r) + "-" for r in evaluate_expression("str_concat(x)", {"x": rows}).tolist()]
    assert evaluate_expression('str_concat(x, "-")', {"x": rows}).tolist() == want
