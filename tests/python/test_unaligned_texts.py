"""<U columns whose memory is not aligned for their 4-byte units (NumPy's frombuffer at an odd
offset: C-contiguous, `flags.aligned` False) through every place that reads a caller's texts:
comparisons, membership, the copy-through of concatenate and append, the text conversions,
the table's direct calls and solve, short columns and long ones (whose text work runs without
the GIL). Each answer is NumPy's on the same column. Under the sanitizer build a 4-byte load
from such memory is reported as a misaligned address."""
import numpy as np
import pytest

from expression import Expression
from orvanta.sdk.engines.expression.functions.base import get_functions
from orvanta.sdk.engines.expression.interpreter import evaluate_expression

TEXTS = ["a", "bé", "", "a", "𝄞x", "abc", "a\x00b", "Itaú"]
OTHER = ["a", "b", "", "b", "𝄞", "abc", "a", "Itau"]


def unaligned(texts, dtype="<U4", shape=None):
    """A copy of `texts` in memory one byte past an aligned address."""
    want = np.array(texts, dtype=dtype)
    raw = np.zeros(want.nbytes + 1, np.uint8)
    x = np.frombuffer(raw.data, dtype=want.dtype, count=want.size, offset=1)
    x[...] = want.ravel()
    x = x.reshape(shape or want.shape)
    assert not x.flags.aligned and (x == want.reshape(x.shape)).all()
    return x


COLUMNS = {
    "one dimension": unaligned(TEXTS),
    "two dimensions": unaligned(TEXTS, shape=(2, 4)),
    "byte-swapped": unaligned(TEXTS, dtype=">U4"),
    "strided": unaligned(TEXTS)[::3],
    "reversed": unaligned(TEXTS)[::-1],
    "one element": unaligned(["Itaú"]),
    "one unit a row": unaligned(["a", "", "b", "a"], dtype="<U1"),
    "long": unaligned(TEXTS * 5000),
}

# (expression, NumPy's way); X is the unaligned column, Y one of the same shape. Membership,
# the copy-through and the list functions take columns of one dimension.
CASES = [
    ('X == "a"', lambda X, Y: X == "a"),
    ('X != "a"', lambda X, Y: X != "a"),
    ('X >= "b"', lambda X, Y: X >= "b"),
    ("X == Y", lambda X, Y: X == Y),
    ("X < Y", lambda X, Y: X < Y),
    ("Y < X", lambda X, Y: Y < X),
    ("upper(X)", lambda X, Y: np.char.upper(X)),
    ("str_len(X)", lambda X, Y: np.char.str_len(X)),
    ("strip(X)", lambda X, Y: np.char.strip(X)),
]
ONE_DIMENSION = [
    ('X in ["a", "abc", "Itaú"]', lambda X, Y: np.isin(X, ["a", "abc", "Itaú"])),
    ('X not in ["a"]', lambda X, Y: ~np.isin(X, ["a"])),
    ("Y in X", lambda X, Y: np.isin(Y, X)),
    ("concatenate(X, Y)", lambda X, Y: np.concatenate([X, Y])),
    ("concatenate(X, X)", lambda X, Y: np.concatenate([X, X])),
    ('append(X, "zz")', lambda X, Y: np.append(X, "zz")),
    ("sort(X)", lambda X, Y: np.sort(X)),
    ("unique(X)", lambda X, Y: np.array(list(dict.fromkeys(X.tolist())))),
]


def same(got, want):
    want = np.asarray(want)
    assert isinstance(got, np.ndarray), got
    assert got.shape == want.shape and got.dtype.kind == want.dtype.kind, (got, want)
    assert (got == want).all(), (got, want)


@pytest.mark.parametrize("name", COLUMNS)
def test_unaligned_columns_read_as_numpy_reads_them(name):
    X = COLUMNS[name]
    Y = np.resize(np.array(OTHER, dtype="<U4"), X.shape)
    cases = CASES + (ONE_DIMENSION if X.ndim == 1 else [])
    for text, numpy_way in cases:
        same(evaluate_expression(text, {"X": X, "Y": Y}), numpy_way(X, Y))
    # Both sides unaligned.
    Z = unaligned(Y.ravel().tolist()).reshape(X.shape)
    same(evaluate_expression("X == Z", {"X": X, "Z": Z}), X == Z)
    same(evaluate_expression("X < Z", {"X": X, "Z": Z}), X < Z)
    # Handed back untouched, the caller's very column.
    assert evaluate_expression("X", {"X": X}) is X


# (function of the table, its arguments after X, NumPy's way).
DIRECT_CALLS = [
    ("upper", (), np.char.upper),
    ("str_len", (), np.char.str_len),
    ("sort", (), np.sort),
    ("concatenate", ("X",), lambda X: np.concatenate([X, X])),
    ("is_in", (["a", "Itaú"],), lambda X: np.isin(X, ["a", "Itaú"])),
]
# (expression, NumPy's way); solve answers lists.
SOLVED = [
    ("X", lambda X, Y: X),
    ('X == "a"', lambda X, Y: X == "a"),
    ("X < Y", lambda X, Y: X < Y),
    ('X in ["a", "Itaú"]', lambda X, Y: np.isin(X, ["a", "Itaú"])),
    ("upper(X)", lambda X, Y: np.char.upper(X)),
    ("str_len(X)", lambda X, Y: np.char.str_len(X)),
    ("sort(X)", lambda X, Y: np.sort(X)),
    ("concatenate(X, X)", lambda X, Y: np.concatenate([X, X])),
]


@pytest.mark.parametrize("name", ["one dimension", "byte-swapped", "strided", "one unit a row",
                                  "long"])
def test_unaligned_columns_through_direct_calls_and_solve(name):
    X = COLUMNS[name]
    Y = np.resize(np.array(OTHER, dtype="<U4"), X.shape)
    F = get_functions()
    for function, rest, numpy_way in DIRECT_CALLS:
        args = [X if a == "X" else a for a in rest]
        same(F[function](X, *args), numpy_way(X))
    engine = Expression()
    for text, numpy_way in SOLVED:
        assert engine.solve(text, {"X": X, "Y": Y}) == numpy_way(X, Y).tolist(), text
