"""== and != of NumPy <U columns read where they lie, against a text and against another <U
column: a row is read only up to its first unit that differs, so the rows here differ at
every place that decides (the first unit, the last, each side of a block of units, only past
the shorter width, only in what NumPy counts as padding). NumPy's comparison of the same arrays
is the oracle, values and result dtype."""
import numpy as np
import pytest

from orvanta.sdk.engines.expression.interpreter import evaluate_expression

W = 40  # wider than every width whose rows are compared whole
BASE = "abcdefghijklmnopqrstuvwxyz0123456789ABCD"  # 40 units: blocks end after 1, 9, 17, ...


def differing_at(*places):
    return [BASE[:k] + "#" + BASE[k + 1:] for k in places]


# Rows of a wide column: equal to BASE, differing at one unit each, shorter (a prefix),
# followed by NULs and more text (NumPy counts the units past an interior NUL), and
# non-ASCII units of two, three and four UTF-8 bytes.
WIDE_ROWS = [BASE, BASE[:-1], BASE[:1], BASE[:8], BASE[:9], BASE[:17], "", "\x00" + BASE[1:],
             BASE[:3] + "\x00" + "z", BASE[:3] + "\x00" * 20 + "z", "é" + BASE[1:],
             BASE[:20] + "€" + BASE[21:], BASE[:39] + "𝄞",
             *differing_at(0, 1, 7, 8, 9, 15, 16, 17, 24, 31, 32, 38, 39)]
WIDE = np.array(WIDE_ROWS, dtype=f"<U{W}")
SHORTER = np.array([t[:20] for t in WIDE_ROWS], dtype="<U20")
CODES = np.array(["CP0007", "CP0100", "CP0007", "CP00", "cp0007", "", "CP000\x00", "ÇP0007"])
SENTENCES = np.array(["the quick brown fox jumps over the lazy dog", "the quick brown fox",
                      "the quick", "a" * 184 + "b", "a" * 184 + "c", "a" * 185, "",
                      "Itaú Unibanco é o maior banco privado do país"], dtype="<U185")
# Widths on each side of the last width compared whole, and texts around the 12 bytes a text
# of the engine holds inline.
EDGES = {w: np.array(["x" * w, "x" * (w - 1), "x" * (w - 1) + "y", "é" * w, "", "x" * 11,
                      "x" * 12, "x" * 13, "é" * 6, "é" * 7], dtype=f"<U{w}")
         for w in (15, 16, 17)}

# (name, column, the other side: a text or a column)
CASES = [
    ("wide, the whole base", WIDE, BASE),
    ("wide, a prefix of the base", WIDE, BASE[:9]),
    ("wide, one unit", WIDE, BASE[:1]),
    ("wide, the empty text", WIDE, ""),
    ("wide, trailing NULs in the text", WIDE, BASE[:17] + "\x00\x00"),
    ("wide, an interior NUL in the text", WIDE, BASE[:3] + "\x00" + "z"),
    ("wide, NULs alone", WIDE, "\x00"),
    ("wide, a text past the width", WIDE, BASE + "x"),
    ("wide, differing at the last unit", WIDE, BASE[:39] + "#"),
    ("wide, non-ASCII", WIDE, BASE[:39] + "𝄞"),
    ("wide against itself", WIDE, WIDE.copy()),
    ("wide against its reverse", WIDE, WIDE[::-1].copy()),
    ("wide against a shorter width", WIDE, SHORTER),
    ("a shorter width against wide", SHORTER, WIDE),
    ("wide against one element", WIDE, WIDE[:1].copy()),
    ("a strided view", WIDE[::3], BASE[:9]),
    ("a reversed view", WIDE[::-1], WIDE.copy()),
    ("strided against reversed", WIDE[::2], WIDE[::-2].copy()),
    ("two dimensions", WIDE[:24].reshape(4, 6), BASE),
    ("two dimensions against two", WIDE[:24].reshape(4, 6), WIDE[::-1][:24].reshape(4, 6).copy()),
    ("one element", WIDE[:1], BASE),
    ("one element against one", WIDE[:1], SHORTER[:1]),
    ("empty", WIDE[:0], BASE),
    ("empty against empty", WIDE[:0], SHORTER[:0]),
    ("sentences, a short text", SENTENCES, "abc"),
    ("sentences, all but the last unit", SENTENCES, "a" * 184 + "c"),
    ("sentences against their reverse", SENTENCES, SENTENCES[::-1].copy()),
    ("codes, a code", CODES, "CP0007"),
    ("codes, a shorter code", CODES, "CP000"),
    ("codes against their reverse", CODES, CODES[::-1].copy()),
    ("codes against a wider column", CODES, CODES.astype("<U17")),
    *[(f"width {w}, {t!r}", EDGES[w], t) for w in EDGES for t in ("x" * w, "x" * 12, "é" * 7)],
    *[(f"width {w} against its reverse", EDGES[w], EDGES[w][::-1].copy()) for w in EDGES],
]


@pytest.mark.parametrize("name, x, y", CASES, ids=[c[0] for c in CASES])
def test_equality_of_fixed_width_columns_is_numpys(name, x, y):
    for op in ("==", "!="):
        for text, want in ((f"X {op} Y", eval(f"x {op} y")), (f"Y {op} X", eval(f"y {op} x"))):
            got = evaluate_expression(text, {"X": x, "Y": y})
            assert isinstance(got, np.ndarray) and got.dtype == want.dtype == bool, (text, got)
            assert got.shape == want.shape and (got == want).all(), (text, got, want)


def test_equality_of_a_wide_column_against_a_literal():
    got = evaluate_expression(f'X == "{BASE[:9]}"', {"X": WIDE})
    assert (got == (WIDE == BASE[:9])).all()
    got = evaluate_expression('"é" != X', {"X": WIDE})
    assert (got == (WIDE != "é")).all()
