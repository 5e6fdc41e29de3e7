"""Text columns a caller hands to evaluate_expression whose rows are only moved: slice, flip,
roll, tile and sort of a NumPy <U column (NumPy's own copy the oracle, dtype and values element
by element), and append, insert and delete of a single value into or from an object column of
str (NumPy's append, insert and delete the oracle, the caller's very objects kept). The results
are new arrays: nothing of the caller's memory, writeable, and a slice or flip of a column is
still a view of it inside the evaluation, as the general path makes it."""
import numpy as np
import pytest

from expression import Expression
from orvanta.config import settings
from orvanta.sdk.engines.expression.interpreter import evaluate_expression

ENGINE = Expression()

CODES = np.array(["CP0007", "CP0100", "CP0007", "CP00", "cp0007", ""])
NAMES = np.array(["Itaú Unibanco", "Itau Unibanco", "Itaú", "ñ", "€", "𝄞x", "", "Itaú Unibancos"])
# UTF-8 of 11, 12 and 13 bytes: a text array's view holds up to 12 bytes inline.
INLINE = np.array(["abcdefghijk", "abcdefghijkl", "abcdefghijklm", "ééééééé", "éééééé", "€€€€", "€€€€a"])
NULS = np.array(["a", "a\x00b", "a\x00", "ab", "\x00a", "b\x00\x00"])
MATRIX = np.array([["ab", "b", ""], ["ñ", "ab", "a\x00b"]])
rng = np.random.default_rng(7)
# Past 256 rows the sort takes its radix path: rows of four units or more sort through the
# result's own rows, narrower ones through a spare; short texts are whole in their keys, long
# ones share first bytes and are ordered by their rows.
MANY_NAMES = rng.permutation(np.tile(np.concatenate([NAMES, INLINE, NULS]), 40))
MANY_NARROW = np.array(["ab", "a", "ñ", "", "b\x00", "𝄞"])[rng.integers(0, 6, 700)]
MANY_SHARED = np.array([f"prefix-shared-{i % 97:03d}é{'z' * (i % 5)}" for i in range(1000)])

COLUMNS = {
    "ASCII codes": CODES,
    "accented and astral": NAMES,
    "around the inline boundary": INLINE,
    "interior and trailing NULs": NULS,
    "empty": np.array([], dtype="U3"),
    "one element": np.array(["Itaú"]),
    "a strided view": NAMES[::3],
    "a reversed view": NAMES[::-1],
    "a column of a matrix": MATRIX[:, 1],
    "byte-swapped": NAMES.astype(">U14"),
    "wider than its texts": CODES.astype("U9"),
    "many names": MANY_NAMES,
    "many narrow": MANY_NARROW,
    "many sharing first bytes": MANY_SHARED,
    "many, reversed": MANY_SHARED[::-1],
}

# (expression, NumPy's own way) for a column of one dimension.
MOVES = [
    ("slice(x, 1, 4)", lambda x: x[1:4]),
    ("slice(x, 1)", lambda x: x[1:]),
    ("slice(x, None, -1)", lambda x: x[:-1]),
    ("slice(x, -3)", lambda x: x[-3:]),
    ("slice(x, -100, 100)", lambda x: x[-100:100]),
    ("slice(x, 4, 1)", lambda x: x[4:1]),
    ("slice(x, 100)", lambda x: x[100:]),
    ("slice(x, None, None, 2)", lambda x: x[::2]),
    ("slice(x, None, None, -1)", lambda x: x[::-1]),
    ("slice(x, -2, None, -3)", lambda x: x[-2::-3]),
    ("slice(x, 5, 0, -2)", lambda x: x[5:0:-2]),
    ("flip(x)", lambda x: np.flip(x)),
    ("flip(flip(x))", lambda x: x),
    ("roll(x, 2)", lambda x: np.roll(x, 2)),
    ("roll(x, -2)", lambda x: np.roll(x, -2)),
    ("roll(x, 0)", lambda x: np.roll(x, 0)),
    ("roll(x, 1000003)", lambda x: np.roll(x, 1000003)),
    ("roll(x, -1000003)", lambda x: np.roll(x, -1000003)),
    ("roll(x, 2.9)", lambda x: np.roll(x, 2)),
    ("tile(x, 3)", lambda x: np.tile(x, 3)),
    ("tile(x, 1)", lambda x: np.tile(x, 1)),
    ("tile(x, 0)", lambda x: np.tile(x, 0)),
    ('tile(x, "2")', lambda x: np.tile(x, 2)),
    ("sort(x)", lambda x: np.sort(x)),
    ('sort(x, "desc")', lambda x: np.sort(x)[::-1]),
    ("sort(flip(x))", lambda x: np.sort(x)),
    ("roll(slice(tile(x, 2), 1), 3)", lambda x: np.roll(np.tile(x, 2)[1:], 3)),
    # Moved rows used further: compared in place, or made into the engine's texts.
    ('flip(x) == "Itaú"', lambda x: np.flip(x) == "Itaú"),
    # (upper's width is its longest text's, as for the column itself)
    ("upper(roll(x, 1))", lambda x: np.roll(evaluate_expression("upper(x)", {"x": x}), 1)),
    ("str_len(sort(x))", lambda x: np.char.str_len(np.sort(x))),
    ("concatenate(slice(x, 1), tile(x, 2))", lambda x: np.concatenate([x[1:], np.tile(x, 2)])),
]


def same(got, want, text=""):
    want = np.asarray(want)
    assert isinstance(got, np.ndarray), (text, got)
    # Results are in native byte order, whatever the caller's column was in.
    assert got.dtype == want.dtype.newbyteorder("=") and got.shape == want.shape, (text, got, want)
    assert (got == want).all(), (text, got, want)


@pytest.mark.parametrize("name", list(COLUMNS))
@pytest.mark.parametrize("text, way", MOVES, ids=[m[0] for m in MOVES])
def test_rows_moved_are_numpys(name, text, way):
    x = COLUMNS[name]
    before = x.copy()
    got = evaluate_expression(text, {"x": x})
    same(got, way(x), text)
    if got.dtype.kind == "U":
        assert not np.shares_memory(got, x) and got.flags.writeable
    assert (x == before).all()


# (expression, NumPy's own way) for columns of two dimensions (C- and Fortran-ordered).
MATRIX_MOVES = [
    ("slice(m, 1)", lambda m: m[1:]),
    ("slice(m, None, None, -1)", lambda m: m[::-1]),
    ("slice(m, 2, None, -2)", lambda m: m[2::-2]),
    ("slice(m, 5)", lambda m: m[5:]),
    ("flip(m)", lambda m: np.flip(m)),
    ("roll(m, 1)", lambda m: np.roll(m, 1)),
    ("roll(m, -4)", lambda m: np.roll(m, -4)),
    ("tile(m, 2)", lambda m: np.tile(m, 2)),
    ("tile(m, 0)", lambda m: np.tile(m, 0)),
    ("sort(m)", lambda m: np.sort(m.ravel())),
    ("at(flip(m), 1)", lambda m: np.flip(m)[1]),
    ("slice(tile(m, 0), 1)", lambda m: np.tile(m, 0)[1:]),
]
MATRICES = {
    "2x3": MATRIX,
    "3x2 Fortran-ordered": np.asfortranarray(MATRIX.T),
    "3x1x2": np.array([[["a", "ñ"]], [["b\x00", ""]], [["𝄞", "abcdefghijklm"]]]),
}


@pytest.mark.parametrize("name", list(MATRICES))
@pytest.mark.parametrize("text, way", MATRIX_MOVES, ids=[m[0] for m in MATRIX_MOVES])
def test_rows_of_many_dimensions_moved_are_numpys(name, text, way):
    m = MATRICES[name]
    same(evaluate_expression(text, {"m": m}), way(m), text)


def test_rows_moved_fail_as_before():
    x = CODES
    with pytest.raises(ValueError, match="negative dimensions are not allowed"):
        evaluate_expression("tile(x, -1)", {"x": x})
    with pytest.raises(ValueError, match="slice step cannot be zero"):
        evaluate_expression("slice(x, None, None, 0)", {"x": x})
    with pytest.raises(ValueError, match="invalid literal for int"):
        evaluate_expression('roll(x, "a")', {"x": x})
    with pytest.raises(ValueError, match="order must be 'asc' or 'desc'"):
        evaluate_expression('sort(x, "up")', {"x": x})
    with pytest.raises(ValueError, match="na_position must be 'first' or 'last'"):
        evaluate_expression('sort(x, "asc", "middle")', {"x": x})
    # A code point without a UTF-8 form is refused as the column's conversion refuses it.
    units = np.array([0x61, 0, 0xD800, 0x61], dtype="<u4")
    bad = np.frombuffer(units.tobytes(), dtype="<U2")
    for text in ("slice(x, 0, 1)", "flip(x)", "roll(x, 1)", "tile(x, 2)", "sort(x)"):
        with pytest.raises(UnicodeEncodeError):
            evaluate_expression(text, {"x": bad})
    # An empty column and a count of zero give an empty column of the input's width.
    for text in ("tile(x, 0)", "slice(x, 3, 3)", 'sort(slice(x, 9))'):
        got = evaluate_expression(text, {"x": CODES})
        assert got.dtype == np.dtype("<U6") and got.shape == (0,), text
    same(evaluate_expression("tile(x, -2)", {"x": np.array([], dtype="U3")}), np.array([], dtype="U3"))


def test_rows_moved_are_held_to_the_size_limit_as_before(monkeypatch):
    monkeypatch.setattr(settings, "ENGINES_EXPRESSION_MAX_ELEMENTS", 50)
    with pytest.raises(MemoryError, match="a tiled array"):
        evaluate_expression("tile(x, 9)", {"x": CODES})
    # Rows past the limit take the general path, which hands back what it may.
    x = np.array(["abcdefghij"] * 4)
    with pytest.raises(MemoryError, match="exported to NumPy"):
        evaluate_expression("tile(x, 2)", {"x": x})
    assert evaluate_expression("len(tile(x, 2))", {"x": x}) == 8


def test_a_result_is_its_own_array():
    x = NAMES.copy()
    for text in ("slice(x, 1)", "flip(x)", "roll(x, 1)", "tile(x, 2)", "sort(x)", "append(x, x)"):
        first = evaluate_expression(text, {"x": x})
        first[:] = "Q"
        again = evaluate_expression(text, {"x": x})
        assert (x == NAMES).all() and "Q" not in again.tolist(), text
        del first  # its rows live as long as the array does
        same(again, evaluate_expression(text, {"x": NAMES}))


# A write into a slice or flip of a column shows in the column for the rest of the
# evaluation, as in a view of the engine's own texts (the caller's array is never written);
# a roll or tile is a new array.
VIEW_CASES = [
    ('concatenate(map(slice(x, 0, 2), True, "z"), x)', ["z", "z", "z", "z", "CP0007"]),
    ('concatenate(slice(x, 0, 2), map(x, True, "q"))', ["q"] * 5),
    ('concatenate(flip(x), map(x, True, "q"))', ["q"] * 6),
    ('concatenate(map(flip(x), [True, False, False], "z"), x)',
     ["z", "CP0100", "CP0007", "CP0007", "CP0100", "z"]),
    ('concatenate(slice(slice(x, 1), 1), map(x, True, "q"))', ["q"] * 4),
    ('concatenate(roll(x, 1), map(x, True, "q"))', ["CP0007", "CP0007", "CP0100", "q", "q", "q"]),
    ('concatenate(tile(x, 1), map(x, True, "q"))', ["CP0007", "CP0100", "CP0007", "q", "q", "q"]),
]


@pytest.mark.parametrize("text, want", VIEW_CASES, ids=[c[0] for c in VIEW_CASES])
def test_a_slice_or_flip_is_a_view_of_the_column(text, want):
    x = CODES[:3].copy()
    got = evaluate_expression(text, {"x": x})
    assert got.tolist() == want
    assert ENGINE.solve(text, {"x": x.tolist()}) == want  # the general path's own arrays
    assert x.tolist() == ["CP0007", "CP0100", "CP0007"]


# ---- object columns and single values -----------------------------------------------------

def objects(*values):
    out = np.empty(len(values), dtype=object)
    out[:] = [*values]
    return out


OBJECTS = {
    "str": objects("CP0007", "Itaú", "ñ", "", "𝄞x", "a\x00", "CP0100"),
    # (a float of its own: NumPy's insert holds the very object it is given, here a literal)
    "str with None, floats and booleans": objects("Itaú", None, float("2.5"), True, "b",
                                                  float("nan")),
    "one element": objects("é"),
    "a strided view": objects(*(f"t{i}" for i in range(9)))[::2],
    "a reversed view": objects("a", "b", "ñ", "d")[::-1],
    "with an int (the general path)": objects("a", 7, "b"),
}
# (expression, NumPy's own way)
SINGLES = [
    ('append(x, "zz")', lambda x: np.append(x, "zz")),
    ('append(x, "ñandú")', lambda x: np.append(x, "ñandú")),
    ("append(x, 5)", lambda x: np.append(x, 5)),
    ("append(x, 2.5)", lambda x: np.append(x, 2.5)),
    ("append(x, None)", lambda x: np.append(x, None)),
    ("append(x, True)", lambda x: np.append(x, True)),
    ("append(x, at(x, 0))", lambda x: np.append(x, x[0])),
    ('append("zz", x)', lambda x: np.append("zz", x)),
    ("append(5, x)", lambda x: np.append(5, x)),
    ('insert(x, 0, "zz")', lambda x: np.insert(x, 0, "zz")),
    ('insert(x, 1, "€")', lambda x: np.insert(x, 1, "€")),
    ("insert(x, -1, 5)", lambda x: np.insert(x, -1, 5)),
    ("insert(x, len(x), None)", lambda x: np.insert(x, len(x), None)),
    ('insert(x, "1", 2.5)', lambda x: np.insert(x, 1, 2.5)),
    ("delete(x, 0)", lambda x: np.delete(x, 0)),
    ("delete(x, -1)", lambda x: np.delete(x, -1)),
    ("delete(x, [0, 0, -1])", lambda x: np.delete(x, [0, 0, -1])),
    ("delete(x, x == x)", lambda x: np.delete(x, x == x)),
    ('delete(append(x, "zz"), 0)', lambda x: np.delete(np.append(x, "zz"), 0)),
    ('insert(delete(x, 0), 0, "zz")', lambda x: np.insert(np.delete(x, 0), 0, "zz")),
    ('append(x, "zz") == "zz"', lambda x: np.append(x, "zz") == "zz"),
]


def same_objects(got, want, x, text):
    assert isinstance(got, np.ndarray) and got.dtype == want.dtype == object, (text, got)
    assert got.shape == want.shape, (text, got, want)
    for g, w in zip(got, want):
        if any(w is o for o in x):
            assert g is w, (text, g, w)  # the caller's very object
        else:
            assert type(g) is type(w) and (g == w or g != g and w != w), (text, g, w)


@pytest.mark.parametrize("name", list(OBJECTS))
@pytest.mark.parametrize("text, way", SINGLES, ids=[s[0] for s in SINGLES])
def test_object_columns_with_single_values_are_numpys(name, text, way):
    x = OBJECTS[name]
    got = evaluate_expression(text, {"x": x})
    want = way(x)
    if want.dtype == bool:
        same(got, want, text)
    else:
        same_objects(got, want, x, text)


def test_object_columns_with_single_values_keep_their_element_type():
    x = OBJECTS["str"]
    # insert keeps the element type of its array: into a text, a text array of the texts.
    got = evaluate_expression('insert("zz", 0, x)', {"x": objects("Itaú", "ñ")})
    assert got.dtype == np.dtype("<U4") and got.tolist() == ["Itaú", "ñ", "zz"]
    with pytest.raises(ValueError):
        evaluate_expression("insert(5, 0, x)", {"x": x})
    # A column of two dimensions is taken in row order.
    m = np.empty((2, 2), dtype=object)
    m[:] = [["a", "ñ"], [None, float("2.5")]]
    for text, way in (('append(x, "zz")', lambda m: np.append(m, "zz")),
                      ("insert(x, 3, 5)", lambda m: np.insert(m, 3, 5)),
                      ("delete(x, 1)", lambda m: np.delete(m, 1))):
        same_objects(evaluate_expression(text, {"x": m}), way(m), m.ravel(), text)
    # Read in place as the general path reads it.
    got = evaluate_expression('str_len(insert(x, 0, "ñandú"))', {"x": x})
    assert got.tolist() == [5, *(len(s.rstrip("\x00")) for s in x)]
    with pytest.raises(IndexError, match="index 8 is out of bounds for axis 0 with size 7"):
        evaluate_expression('insert(x, 8, "zz")', {"x": x})
    # An empty object column takes the general path.
    same(evaluate_expression('append(x, "zz")', {"x": objects()}), np.append(objects(), "zz"))
    # The single value is a new object, never the caller's.
    s = "a caller's text"
    got = evaluate_expression("append(x, s)", {"x": x, "s": s})
    assert got[-1] == s and got[-1] is not s and got[0] is x[0]


def test_object_columns_gathered_are_held_to_the_size_limit_as_before(monkeypatch):
    x = objects(*(f"t{i}" for i in range(10)))
    monkeypatch.setattr(settings, "ENGINES_EXPRESSION_MAX_ELEMENTS", 40)
    with pytest.raises(MemoryError, match="converted to Python objects"):
        evaluate_expression('append(x, "zz")', {"x": x})
    assert evaluate_expression('append(x, "t1") == "t1"', {"x": x}).sum() == 2
