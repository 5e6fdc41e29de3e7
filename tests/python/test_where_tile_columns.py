"""where_np and tile over columns a caller hands to evaluate_expression, NumPy the oracle
(values element by element and element type): where_np of a condition and x and y that are
columns of the result's shape or single values, and of <U columns, whose rows are picked as
code points; tile of numeric, text and object columns, copied a block at a time. Each
where_np result is also checked against the same call with the condition given as an object
array, which picks element by element through the broadcast general path: the column loops
must give exactly what it gives."""
import numpy as np
import pytest

from orvanta.sdk.engines.expression.interpreter import evaluate_expression

rng = np.random.default_rng(11)
N = 1000
MASK = rng.random(N) < 0.5
FLOATS = np.concatenate([[np.nan, np.inf, -np.inf, -0.0, 0.0, 5e-324, -1.5],
                         rng.standard_normal(N - 7)])
INTS = np.concatenate([[np.iinfo(np.int64).min, np.iinfo(np.int64).max, 0, -1],
                       rng.integers(-50, 50, N - 4)])
BOOLS = rng.random(N) < 0.3
TEXTS = np.array(["Itaú", "a\x00b", "𝄞x", "", "abcdefghijklm", "ñ", "CP0007"])[rng.integers(0, 7, N)]
NARROW = np.array(["a", "", "é", "zz"])[rng.integers(0, 4, N)]


def where(m, x, y):
    return evaluate_expression("where_np(m, x, y)", {"m": m, "x": x, "y": y})


def same(got, want):
    assert got.dtype == want.dtype and got.shape == want.shape
    assert np.array_equal(got, want, equal_nan=got.dtype.kind == "f")
    if got.dtype.kind == "f":  # -0.0 and 0.0 are equal: their signs are compared too
        assert (np.signbit(got) == np.signbit(want)).all()


def as_operand(v):
    # The engine takes a single value as a one-element array.
    return v if isinstance(v, np.ndarray) else np.array([v])


def by_general_path(m, x, y):
    return where(np.array(as_operand(m), dtype=object), x, y)


# (condition, x, y) whose result NumPy's where gives, values and element type.
CASES = {
    "floats, 0.0": (MASK, FLOATS, 0.0),
    "floats, NaN": (MASK, FLOATS, np.nan),
    "floats, floats reversed": (MASK, FLOATS, FLOATS[::-1]),
    "0.0, floats": (MASK, 0.0, FLOATS),
    "ints, 0.0": (MASK, INTS, 0.0),
    "ints, 0": (MASK, INTS, 0),
    "ints, floats": (MASK, INTS, FLOATS),
    "bools, 2": (MASK, BOOLS, 2),
    "bools, False": (MASK, BOOLS, False),
    "strided floats, strided ints": (MASK[::2], FLOATS[::2], INTS[1::2]),
    "reversed condition": (MASK[::-1], FLOATS, 0.0),
    "float condition (NaN and -0.0)": (FLOATS, INTS, -7),
    "int condition": (INTS, FLOATS, 1),
    "condition True": (True, FLOATS, 0.0),
    "condition False": (False, INTS, 0.0),
    "one-element condition": (np.array([True]), INTS, INTS[::-1]),
    "every operand single": (True, 1, 2.5),
    "empty": (np.array([], dtype=bool), np.array([]), 0.0),
    "empty ints, single condition": (True, np.array([], dtype=np.int64), 3),
    "one element": (MASK[:1], FLOATS[:1], 9.0),
    "2-d": (MASK[:12].reshape(3, 4), FLOATS[:12].reshape(3, 4), INTS[:12].reshape(3, 4)),
    "2-d, a row condition broadcast": (MASK[:4], FLOATS[:12].reshape(3, 4), 0.0),
    "2-d, a column of x broadcast": (MASK[:12].reshape(3, 4), FLOATS[:3].reshape(3, 1), 0.0),
    "text column, text": (MASK, TEXTS, "-"),
    "text column, wider text": (MASK, NARROW, "wider é text"),
    "text column, empty text": (MASK, TEXTS, ""),
    "text, text column": (MASK, "zz", TEXTS),
    "text columns of two widths": (MASK, NARROW, TEXTS),
    "text columns, reversed and strided": (MASK[:N // 2], TEXTS[::-2], NARROW[N // 2:]),
    "text column, condition False": (False, TEXTS, "-"),
    "empty text column": (np.array([], dtype=bool), np.array([], dtype="U3"), "a"),
    "one-element text column": (np.array([False]), np.array(["Itaú"]), "𝄞"),
    "2-d text columns": (MASK[:6].reshape(2, 3), TEXTS[:6].reshape(2, 3), NARROW[:6].reshape(2, 3)),
    "float condition, text column": (FLOATS, TEXTS, "-"),
    "objects, 0": (MASK[:5], np.array([None, 2, "a", 4.5, None], dtype=object), 0),
}


@pytest.mark.parametrize("case", list(CASES))
def test_where_np_is_numpys_where(case):
    m, x, y = CASES[case]
    got = where(m, x, y)
    same(got, np.where(as_operand(m), x, as_operand(y)))
    same(got, by_general_path(m, x, y))


# A number beside texts: each number's text (Python's str of it), the result as wide as its
# widest text, where NumPy's where sizes a number's text otherwise (32 for a float).
@pytest.mark.parametrize("fill, width", [(0.0, 13), (-12345678901234567, 18), (True, 13),
                                         (np.nan, 13)])
def test_where_np_of_a_text_column_and_a_number(fill, width):
    got = where(MASK, TEXTS, fill)
    assert got.dtype == f"<U{width}"
    assert (got == np.where(MASK, TEXTS, str(fill))).all()
    same(got, by_general_path(MASK, TEXTS, fill))


def test_where_np_shapes_that_do_not_broadcast_fail_as_numpy():
    for m, x, y in ((MASK[:2], TEXTS[:3], "a"), (MASK[:2], FLOATS[:3], 0.0),
                    (MASK[:3], TEXTS[:3], TEXTS[:2]), (MASK[:2], np.array([]), 1.0)):
        with pytest.raises(ValueError, match="operands could not be broadcast together with shapes"):
            where(m, x, y)


def test_where_np_text_result_is_new_and_feeds_other_functions():
    x = TEXTS.copy()
    got = where(MASK, x, "-")
    assert not np.shares_memory(got, x) and got.flags.writeable
    lengths = evaluate_expression('str_len(where_np(m, x, "-"))', {"m": MASK, "x": x})
    assert list(lengths) == [len(t) for t in np.where(MASK, x, "-")]


# tile: (column, counts); NumPy's tile is the oracle for each count.
TILE_COLUMNS = {
    "floats": FLOATS,
    "ints": INTS,
    "bools": BOOLS,
    "a reversed view": FLOATS[::-1],
    "a strided view": INTS[::3],
    "one element": FLOATS[:1],
    "empty": np.array([]),
    "2-d": INTS[:12].reshape(3, 4),
    "2-d Fortran-ordered": np.asfortranarray(FLOATS[:12].reshape(4, 3)),
    "2-d with empty rows": np.zeros((3, 0)),
    "objects": np.array([None, 1, "a", 2.5], dtype=object),
    # Rows of hundreds of kilobytes are copied a stretch at a time into every repeat.
    "a long column": rng.random(70_001),
    "2-d with long rows": rng.integers(-9, 9, (2, 40_001)),
    "long objects": np.array([None, 1, "a", 2.5] * 9000, dtype=object)[:-1],
    "texts made by the engine": None,
}


@pytest.mark.parametrize("count", [0, 1, 3])
@pytest.mark.parametrize("name", list(TILE_COLUMNS))
def test_tile_is_numpys_tile(name, count):
    x = TILE_COLUMNS[name]
    if x is None:  # a text array of the engine's own, not a caller's <U column
        got = evaluate_expression(f"tile(upper(x), {count})", {"x": TEXTS})
        same(got, np.tile(np.char.upper(TEXTS), count))
        return
    same(evaluate_expression(f"tile(x, {count})", {"x": x}), np.tile(x, count))


def test_tile_of_a_negative_count():
    assert evaluate_expression("tile(x, -2)", {"x": np.array([])}).size == 0
    with pytest.raises(ValueError):
        evaluate_expression("tile(x, -2)", {"x": FLOATS})
