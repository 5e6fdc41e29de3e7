"""A caller's <U column is held to the size limit by the code points its rows hold (each row up
to its trailing NULs), not by NumPy's padded width: read or compared where it lies it is not
refused at all; what the engine converts from it is counted first, and over the limit the
MemoryError names that count. The limit is lowered through its setting; NumPy is the oracle."""
import numpy as np
import pytest

from expression import Expression
from orvanta.config import settings
from orvanta.sdk.engines.expression.functions.base import get_functions
from orvanta.sdk.engines.expression.interpreter import evaluate_expression

OPS = ["==", "!=", "<", "<=", ">", ">="]
OVER = "over the limit of {} (ENGINES_EXPRESSION_MAX_ELEMENTS)"


@pytest.fixture
def limit():
    saved = settings.ENGINES_EXPRESSION_MAX_ELEMENTS

    def set_limit(n):
        settings.ENGINES_EXPRESSION_MAX_ELEMENTS = n

    yield set_limit
    settings.ENGINES_EXPRESSION_MAX_ELEMENTS = saved


def refused(count, limit):
    return f"Unable to allocate {count} elements for a caller text array: {OVER.format(limit)}"


def same(got, want):
    want = np.asarray(want)
    assert isinstance(got, np.ndarray) and got.dtype.kind == want.dtype.kind, (got, want)
    assert got.shape == want.shape and (got == want).all(), (got, want)


# Columns whose padded size (rows x NumPy's width) passes a limit of 1000 while the code points
# they hold do not: (name, column, code points held).
SHORT = ["short"] * 9 + ["x" * 101]
PADDED = [
    ("one long text", np.array(["a" * 600, "b"]), 601),
    ("many short texts and one long", np.array(SHORT), 146),
    ("trailing NULs are padding", np.array(["a\x00\x00", "b" * 600 + "\x00"]), 601),
    ("a strided view", np.repeat(np.array(SHORT), 2)[::2], 146),
    ("two dimensions", np.array(SHORT).reshape(2, 5), 146),
    ("byte-swapped", np.array(SHORT).astype(">U101"), 146),
    ("transposed", np.array(SHORT).reshape(2, 5).T, 146),
]


@pytest.mark.parametrize("name, x, points", PADDED, ids=[c[0] for c in PADDED])
def test_padding_beyond_the_limit_is_no_refusal(limit, name, x, points):
    assert x.size * (x.itemsize // 4) > 1000 >= points
    limit(1000)
    assert evaluate_expression("X", {"X": x}) is x  # the caller's own array
    for op in OPS:
        same(evaluate_expression(f'X {op} "b"', {"X": x}), eval(f'x {op} "b"'))
    same(evaluate_expression("str_len(X)", {"X": x}), np.char.str_len(x))
    same(get_functions()["str_len"](x), np.char.str_len(x))
    if x.ndim == 1:
        assert evaluate_expression('sum(X == "short")', {"X": x}) == (x == "short").sum()
        assert Expression().solve("str_len(X)", {"X": x}) == np.char.str_len(x).tolist()
    # One code point under the count refuses the conversion, naming the count.
    limit(points - 1)
    with pytest.raises(MemoryError) as e:
        evaluate_expression("upper(X)", {"X": x})
    assert str(e.value) == refused(points, points - 1)


def test_a_broadcast_view_is_compared_where_it_lies_and_refused_when_converted(limit):
    # 20 rows of one text of 101 code points: 2020 held, 101 bytes in memory.
    x = np.broadcast_to(np.array(["x" * 101]), (20,))
    limit(1000)
    assert evaluate_expression("X", {"X": x}) is x
    for op in OPS:
        same(evaluate_expression(f'X {op} "x"', {"X": x}), eval(f'x {op} "x"'))
        same(evaluate_expression(f"X {op} Y", {"X": x, "Y": x[::-1]}), eval(f"x {op} x[::-1]"))
    same(evaluate_expression('X in ["a", "x"]', {"X": x}), np.isin(x, ["a", "x"]))
    # A rule over each text reads the rows where they lie too.
    same(evaluate_expression("str_len(X)", {"X": x}), np.char.str_len(x))
    same(evaluate_expression('has_substring(X, "x")', {"X": x}), np.ones(20, bool))
    for run in (lambda: evaluate_expression("upper(X)", {"X": x}),
                lambda: get_functions()["upper"](x),
                lambda: Expression().solve("X", {"X": x})):  # solve copies it
        with pytest.raises(MemoryError) as e:
            run()
        assert str(e.value) == refused(2020, 1000)
    limit(2020)
    same(evaluate_expression("upper(X)", {"X": x}), np.char.upper(x))
    assert Expression().solve("X", {"X": x}) == x.tolist()


def test_a_layout_converted_when_read_is_held_to_its_code_points(limit):
    # A byte-swapped column is converted when it is read, counted as its conversion is.
    x = np.array(["ab"] * 600).astype(">U700")
    limit(1199)
    with pytest.raises(MemoryError) as e:
        evaluate_expression('X == "ab"', {"X": x})
    assert str(e.value) == refused(1200, 1199)
    limit(1200)
    assert evaluate_expression('sum(X == "ab")', {"X": x}) == 600
