"""`in` and `not in` a collection of texts passed as a variable (a list, a tuple, a <U array,
an object array of str), with a <U column, an object column of str or a column the engine
made on the left: few texts sought are compared with each row, more are looked up in a set.
pandas' isin on a Series of the same items is the oracle, values and result dtype. A
collection holding anything but texts keeps Python's equality (1 == 1.0 == True, a text never
a number, NaN never found), which the list's own items, compared one by one, give."""
import os
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

from orvanta.sdk.engines.expression.interpreter import evaluate_expression


def objects(*values):
    out = np.empty(len(values), dtype=object)
    out[:] = [*values]
    return out


FORMS = {
    "list": list,
    "tuple": tuple,
    "<U array": np.array,
    "object array": lambda items: objects(*items),
}

# Texts around the 12 bytes a text of the engine holds inline, Latin-1 and wider units,
# interior and trailing NULs, the empty text.
INLINE = ["x" * 11, "x" * 12, "x" * 13, "é" * 6, "é" * 7, "€" * 4, "€" * 5]
NAMES = np.array(["Itaú Unibanco", "Itau Unibanco", "Itaú", "ñ", "€", "𝄞x", "", "a\x00b",
                  "Zuñiga", "Ōno", *INLINE])
CODES = np.array(["CP0007", "CP0100", "CP0007", "CP00", "cp0007", "", "CP000"])
PREFIXED = np.array(["Fundo de Investimento em Cotas %03d" % i for i in range(40)])

# (name, column, texts sought); more than four sought texts take the set.
CASES = [
    ("codes, a few", CODES, ["CP0007", "CP0100"]),
    ("codes, many", CODES, ["CP0007", "CP0100", "x", "CP00", "CP00077", "cp"]),
    ("codes, many repeated", CODES, ["CP0007"] * 6),
    ("names, a few", NAMES, ["Itaú", "𝄞x", "Ōno"]),
    ("names, many", NAMES, ["Itaú Unibanco", "ñ", "€", "𝄞x", "Zuñiga", "Ōno", "zz"]),
    # Texts whose units' low bytes are those of a row's wider units.
    ("names, low bytes alike", NAMES, ["Lno", "\xac", "\x1ex", "Itau Unibanco", "a", "b"]),
    ("names, the empty text", NAMES, ["", "a", "b", "c", "d"]),
    ("names, interior NULs", NAMES, ["a\x00b", "a", "b", "c", "d"]),
    ("names, trailing NULs", NAMES, ["ñ\x00", "Itaú\x00\x00", "€", "x", "y"]),
    ("names, past the width", NAMES, ["Itaú Unibanco S.A.", "x" * 40, "ñ", "Ōno", "Itaú"]),
    ("inline boundary", NAMES, INLINE),
    ("inline boundary, shorter", NAMES, [t[:-1] for t in INLINE]),
    ("prefixed, but the last unit", PREFIXED, [t[:-1] + "x" for t in PREFIXED[::2]]),
    ("prefixed, every other", PREFIXED, list(PREFIXED[::2])),
    ("one sought text", NAMES, ["Itaú"]),
    ("a strided view", NAMES[::2], ["Itaú", "ñ", "€", "a", "b"]),
    ("a reversed view", NAMES[::-1], ["Itaú Unibanco", "", "x" * 12, "é" * 7, "q"]),
    ("a column of a matrix", np.array([["ab", "b"], ["ñ", "é" * 7]])[:, 1], ["b", "é" * 7] * 3),
    ("one element", NAMES[:1], ["Itaú Unibanco", "x", "y", "z", "w"]),
    ("a large column", np.tile(NAMES, 500), ["Itaú", "𝄞x", "", "x" * 12, "é" * 6, "Ōno"]),
]
COLUMNS = {
    "<U": lambda x: x,
    "object": lambda x: objects(*x.tolist()),
    "object with None and floats": lambda x: objects(*x.tolist(), None, 1.5, float("nan"), True),
    "made": None,  # the engine's own text array of the column
}


def answer(text, variables, made):
    if made:  # filter(X, X == X) makes the <U column into the engine's text array
        text = text.replace("X", "filter(X, X == X)", 1)
    return evaluate_expression(text, variables)


@pytest.mark.parametrize("name, x, items", CASES, ids=[c[0] for c in CASES])
def test_column_in_texts_passed_as_a_variable_is_isin(name, x, items):
    for column, make in COLUMNS.items():
        left = x if make is None else make(x)
        s = pd.Series(left)
        for form, build in FORMS.items():
            sought = build(items)
            held = list(sought)  # a <U array holds its texts without trailing NULs
            for op, want in (("in", s.isin(held)), ("not in", ~s.isin(held))):
                want = want.to_numpy()
                got = answer(f"X {op} L", {"X": left, "L": sought}, make is None)
                assert isinstance(got, np.ndarray) and got.dtype == want.dtype, (column, form)
                assert got.shape == want.shape and (got == want).all(), (column, form, op, got)


def test_empty_columns_and_empty_collections():
    for form, build in FORMS.items():
        for x in (np.array([], dtype="<U3"), np.array([], dtype=object)):
            got = evaluate_expression("X in L", {"X": x, "L": build(["a", "b", "c", "d", "e"])})
            assert got.dtype == np.float64 and got.shape == (0,)
        for x in (CODES, objects(*CODES.tolist(), None)):
            got = evaluate_expression("X in L", {"X": x, "L": build([])})
            assert got.dtype == bool and not got.any() and got.shape == x.shape


def python_in(x, items):
    # Python's `in` of each item; a NaN is a different object from any in the list.
    return np.array([v in items for v in x.tolist()])


# Collections that hold more than texts are compared item by item, as Python's list is.
MIXED = [["CP0007", 1], ["CP0007", None, "CP0100", "x", "y"], [1.0, True, "CP00", "a", "b"],
         ["CP0007", float("nan"), "a", "b", "c"], [0, 1, 2, 3, 4, 5]]


@pytest.mark.parametrize("items", MIXED, ids=[repr(m) for m in MIXED])
def test_collections_holding_more_than_texts_keep_pythons_equality(items):
    for x in (CODES, objects(*CODES.tolist(), None, 1, 1.0, True, float("nan"), 0.5)):
        for form in ("list", "tuple", "object array"):
            got = evaluate_expression("X in L", {"X": x, "L": FORMS[form](items)})
            assert got.dtype == bool and (got == python_in(x, items)).all(), (form, got)


def test_a_single_probe_and_two_dimensions_keep_their_rules():
    lst = ["CP0007", "CP0100", "a", "b", "c"]
    assert evaluate_expression("X in L", {"X": "CP0100", "L": lst}) is True
    assert evaluate_expression("X in L", {"X": 1, "L": lst}) is False
    assert evaluate_expression("X not in L", {"X": None, "L": tuple(lst)}) is True
    # The rows of a two-dimensional column are arrays: no row equals a text of a list, and an
    # array of texts cannot hash them.
    m = np.array([["CP0007", "a"], ["b", "c"]])
    assert evaluate_expression("X in L", {"X": m, "L": lst}).tolist() == [False, False]
    with pytest.raises(TypeError, match="unhashable"):
        evaluate_expression("X in L", {"X": m, "L": np.array(lst)})


def test_a_column_without_a_utf8_form_equals_no_text():
    # A surrogate or a unit beyond U+10FFFF equals no sought text; nothing converts the column.
    units = np.array([0x61, 0, 0xD800, 0x61, 0x110000, 0x62, 0x62, 0], dtype="<u4")
    x = np.frombuffer(units.tobytes(), dtype="<U2")
    for items in (["a", "b"], ["a", "b", "c", "d", "e"]):
        for build in FORMS.values():
            got = evaluate_expression("X in L", {"X": x, "L": build(items)})
            assert got.tolist() == [True, False, False, True]


WIDTH = 1_000_000
VERY_WIDE = np.array(["CP0007", "CP0100" + "x" * (WIDTH - 6), "", "y" * WIDTH, "é€𝄞",
                      "a\x00b", "y" * (WIDTH - 1)], dtype=f"<U{WIDTH}")


@pytest.mark.parametrize("items", [
    ["CP%04d" % i for i in range(1000)] + ["", "y" * WIDTH],
    ["CP0100", "é€𝄞", "a\x00b", "a", "y" * (WIDTH - 1), "x" * (WIDTH + 1)],
], ids=["codes and one text of the full width", "texts of every form"])
def test_a_very_wide_column_needs_no_room_per_text_sought_at_its_width(items):
    # Rows of a million units against sought texts of which one is as long: each sought text is
    # kept at its own length, not padded to the longest (gigabytes).
    want = pd.Series(VERY_WIDE).isin(items).to_numpy()
    for build in (list, tuple):  # (a <U array of them would itself be padded so)
        got = evaluate_expression("X in L", {"X": VERY_WIDE, "L": build(items)})
        assert got.dtype == bool and (got == want).all(), got


UNKEYED_CHILD = """
import sys
import numpy as np, pandas as pd
from orvanta.sdk.engines.expression.interpreter import evaluate_expression
assert sys.flags.hash_randomization == 0
x = np.empty(9, dtype=object)
x[:] = ["Itaú", "CP0007", "", None, 1.5, "é" * 7, "x" * 12, "Ōno", "zz"]
lst = ["Itaú", "", "é" * 7, "x" * 12, "Lno", "CP0100"]
for op, want in (("in", pd.Series(x).isin(lst)), ("not in", ~pd.Series(x).isin(lst))):
    got = evaluate_expression(f"X {op} L", {"X": x, "L": lst})
    assert got.tolist() == want.tolist(), got
"""


def test_object_columns_without_pythons_keyed_hash_are_looked_up_by_the_engines():
    # With PYTHONHASHSEED=0 Python's str hash is the same in every process, so texts could be
    # chosen to share it: the engine's own keyed hash looks an object column's str up instead.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), PYTHONHASHSEED="0")
    out = subprocess.run([sys.executable, "-c", UNKEYED_CHILD], capture_output=True, text=True,
                         env=env, timeout=120)
    assert out.returncode == 0, out.stderr
