"""Text columns a caller hands to evaluate_expression, compared where they lie: NumPy <U
columns under the six comparisons (against a text or another <U column, NumPy's answer the
oracle), and object columns of str (as df[col].to_numpy() gives them) under == and != and in
and not in a list of texts (pandas' answer the oracle). Layouts the in-place loops do not take
(broadcasting of two dimensions against one, byte-swapped and transposed columns) answer the
same through the general path."""
import numpy as np
import pandas as pd
import pytest

from orvanta.sdk.engines.expression.interpreter import evaluate_expression

OPS = ["==", "!=", "<", "<=", ">", ">="]


def objects(*values):
    out = np.empty(len(values), dtype=object)
    out[:] = [*values]
    return out


def check(expression, variables, want):
    got = evaluate_expression(expression, variables)
    want = np.asarray(want)
    assert isinstance(got, np.ndarray) and got.dtype == bool, (expression, got)
    assert got.shape == want.shape and (got == want).all(), (expression, got, want)


CODES = np.array(["CP0007", "CP0100", "CP0007", "CP00", "cp0007", ""])
NAMES = np.array(["Itaú Unibanco", "Itau Unibanco", "Itaú", "ñ", "€", "𝄞x", "", "Itaú Unibancos"])
MATRIX = np.array([["ab", "b", ""], ["ñ", "ab", "a\x00b"]])
# (name, column, the other side: a text or a column)
FIXED_CASES = [
    ("ASCII against a text", CODES, "CP0007"),
    ("ASCII against a longer text", CODES, "CP00077"),
    ("accented against a text", NAMES, "Itaú Unibanco"),
    ("accented against an astral text", NAMES, "𝄞x"),
    ("against the empty text", NAMES, ""),
    ("trailing NULs in the text", CODES, "CP0007\x00\x00"),
    ("a text of NULs alone", NAMES, "\x00"),
    ("an interior NUL", np.array(["a", "a\x00b", "a\x00", "ab"]), "a\x00b"),
    ("two columns of different widths", NAMES, NAMES[::-1].astype("U4")),
    ("two columns, interior NULs", np.array(["a", "a\x00b", "a\x00b", "b"]),
     np.array(["a\x00b", "a", "a\x00b", "a\x00"])),
    ("a column of one element against a column", NAMES, np.array(["Itaú"])),
    ("a strided view", NAMES[::2], "Itaú"),
    ("a reversed view", NAMES[::-1], NAMES[::-1].copy()),
    ("a column of a matrix", MATRIX[:, 1], "b"),
    ("two dimensions against a text", MATRIX, "ab"),
    ("two dimensions against two", MATRIX, MATRIX[::-1].copy()),
    ("two dimensions against one", MATRIX, np.array(["ab", "ab", "a\x00b"])),
    ("a transposed matrix", MATRIX.T, "ab"),
    ("byte-swapped", NAMES.astype(">U14"), "Itaú"),
    ("one element against a column of one", np.array(["b"]), np.array(["bc"])),
]


@pytest.mark.parametrize("name, x, y", FIXED_CASES, ids=[c[0] for c in FIXED_CASES])
def test_fixed_width_columns_compare_as_numpy(name, x, y):
    for op in OPS:
        want = eval(f"x {op} y")
        check(f"X {op} Y", {"X": x, "Y": y}, want)
        # The other side on the left: NumPy's mirrored comparison.
        check(f"Y {op} X", {"X": x, "Y": y}, eval(f"y {op} x"))


def test_fixed_width_column_against_a_literal_and_through_the_general_path():
    x = NAMES
    check('X == "Itaú"', {"X": x}, x == "Itaú")
    check('"Itaú" < X', {"X": x}, "Itaú" < x)
    # Lengths that cannot broadcast fail as NumPy's do.
    with pytest.raises(ValueError, match="could not be broadcast"):
        evaluate_expression("X == Y", {"X": x, "Y": x[:3]})
    # Beside anything but a text or a <U column, the column is converted as before.
    check("X == upper(X)", {"X": x}, x == np.char.upper(x))
    check("X in Y", {"X": x, "Y": x[:2]}, np.isin(x, x[:2]))
    assert (evaluate_expression('filter(X, X != "")', {"X": x}) == x[x != ""]).all()
    with pytest.raises(TypeError):
        evaluate_expression("X < 1", {"X": x})


def test_fixed_width_column_without_a_utf8_form_is_compared_but_never_converted():
    # A surrogate and a unit beyond U+10FFFF: compared as NumPy compares code points, refused
    # (with Python's errors) wherever their UTF-8 is needed or the column is handed back.
    units = np.array([0x61, 0, 0xD800, 0x61, 0x110000, 0x62], dtype="<u4")
    x = np.frombuffer(units.tobytes(), dtype="<U2")
    for op in OPS:
        check(f"X {op} Y", {"X": x, "Y": "a"}, eval(f"x {op} 'a'"))
    for text, kind in (("upper(X)", UnicodeEncodeError), ("X", UnicodeEncodeError)):
        with pytest.raises(kind):
            evaluate_expression(text, {"X": x})
    with pytest.raises(ValueError):
        evaluate_expression("X", {"X": x[2:]})


def test_fixed_width_column_written_by_map_is_compared_as_written():
    x = np.array(["a", "b", "a"])
    # map writes into the evaluation's copy of X, and a later read of X sees the write; the
    # caller's column stays as it was.
    got = evaluate_expression('sum(map(X, X == "a", "zz") == "zz") + sum(X == "zz")', {"X": x})
    assert got == 4
    assert x.tolist() == ["a", "b", "a"]
    assert evaluate_expression("X", {"X": x}) is x


class Text(str):
    pass


OBJECT_COLUMNS = {
    "ASCII codes": objects("CP0007", "CP0100", "CP0007", "", "CP00"),
    "accented, Latin-1 and wider": objects("é", "e", "Itaú", "€", "𝄞", "", "ée"),
    "with None and floats": objects("é", None, 1.5, float("nan"), True, "CP0007", ""),
    "with a str subclass": objects(Text("é"), "é", None, "CP0007"),
    "with integers": objects(1, "1", "CP0007", None),
}
TEXTS = ["é", "CP0007", "", "1", "Itaú"]
LISTS = [["CP0007", "CP0100"], ["é", "€", "𝄞"], [""], ["1", "None"]]


@pytest.mark.parametrize("name", OBJECT_COLUMNS)
def test_object_columns_of_str_compare_as_pandas(name):
    x = OBJECT_COLUMNS[name]
    s = pd.Series(x)
    for t in TEXTS:
        check("X == T", {"X": x, "T": t}, s == t)
        check("X != T", {"X": x, "T": t}, s != t)
        check("T == X", {"X": x, "T": t}, s == t)
    for items in LISTS:
        literal = "[" + ", ".join(f'"{v}"' for v in items) + "]"
        check(f"X in {literal}", {"X": x}, s.isin(items))
        check(f"X not in {literal}", {"X": x}, ~s.isin(items))
    # A text the expression writes (UTF-8) meets the caller's Latin-1 str.
    check('X == "é"', {"X": x}, s == "é")
    check('X in ["é", "Itaú"]', {"X": x}, s.isin(["é", "Itaú"]))


def test_object_column_of_str_keeps_its_objects():
    x = OBJECT_COLUMNS["with a str subclass"]
    assert evaluate_expression("X", {"X": x}) is x
    assert evaluate_expression("at(X, 0)", {"X": x}) is x[0]
    plain = OBJECT_COLUMNS["accented, Latin-1 and wider"]
    assert evaluate_expression("X", {"X": plain}) is plain
    # Two dimensions compare element by element; membership walks rows, which are no texts.
    m = plain[:6].reshape(2, 3)
    check('X == "é"', {"X": m}, m == "é")
    with pytest.raises(TypeError, match="unhashable"):
        evaluate_expression('X in ["é"]', {"X": m})


# str_len of an object column reads each str where it lies; every other item counts through
# its text as the frame writes it. The same items as a list take the general path, and each
# item's Python text, as a <U array holds it (trailing NULs dropped), is the oracle.
STR_LEN_COLUMNS = {
    "ASCII": objects("CP0007", "CP0100", "ab"),
    "Latin-1": objects("é", "Itaú Unibanco", "ñandú"),
    "BMP and astral": objects("€", "日本語", "𝄞", "😀x", "a𝄞é€"),
    "empty texts": objects("", "", "x"),
    "None, floats and booleans": objects("é", None, 1.5, float("nan"), float("inf"), -0.0, 1e16,
                                         1e-7, True, False, "CP0007"),
    "None alone": objects(None, None),
    "trailing and interior NULs": objects("a\x00\x00", "\x00", "é\x00", "a\x00b", "\x00a"),
    "a str subclass": objects(Text("Itaú"), "é", None),
    "two dimensions": np.array([["é", None, "CP0007"], [1.5, "𝄞", ""]], dtype=object),
}


def frame_lengths(x):
    flat = [None if v is None else len(str(v).rstrip("\x00")) for v in x.ravel()]
    return np.array(flat, dtype=object if None in flat else np.int64).reshape(x.shape)


def same_array(got, want):
    assert isinstance(got, np.ndarray), got
    assert got.dtype == want.dtype and got.shape == want.shape, (got, want)
    assert got.tolist() == want.tolist(), (got, want)
    assert [type(v) for v in got.ravel()] == [type(v) for v in want.ravel()], (got, want)


@pytest.mark.parametrize("name", STR_LEN_COLUMNS)
def test_str_len_of_object_columns_as_the_general_path(name):
    x = STR_LEN_COLUMNS[name]
    kept = x.copy()
    got = evaluate_expression("str_len(X)", {"X": x})
    same_array(got, frame_lengths(x))
    same_array(got, evaluate_expression("str_len(X)", {"X": x.tolist()}))
    if all(type(v) is str and "\x00" not in v for v in x.ravel()):
        same_array(got, pd.Series(x).str.len().to_numpy())
    assert x.tolist() == kept.tolist() and all(a is b for a, b in zip(x.ravel(), kept.ravel()))


def test_str_len_of_zero_dimensional_and_empty_object_columns():
    got = evaluate_expression("str_len(X)", {"X": np.array("Itaú", dtype=object)})
    assert type(got) is np.int64 and got == 4
    assert evaluate_expression("str_len(X)", {"X": np.array(None, dtype=object)}) is None
    got = evaluate_expression("str_len(X)", {"X": np.array([], dtype=object)})
    assert got.dtype == np.int64 and got.shape == (0,)
