"""Text columns a caller hands to evaluate_expression, compared where they lie: NumPy <U
columns under the six comparisons (against a text or another <U column, NumPy's answer the
oracle) and in and not in texts (np.isin and the general path the oracles), and object columns
of str (as df[col].to_numpy() gives them) under == and != and in and not in a list of texts
(pandas' answer the oracle). Layouts the in-place loops do not take (broadcasting of two
dimensions against one, byte-swapped and transposed columns) answer the same through the
general path."""
import numpy as np
import pandas as pd
import pytest

from expression import Expression
from orvanta.config import settings
from orvanta.sdk.engines.expression.interpreter import evaluate_expression

OPS = ["==", "!=", "<", "<=", ">", ">="]
ENGINE = Expression()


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


# (expression, variables, NumPy's result): results built only from <U columns and texts,
# which keep the columns' rows as they stand; the rest go through the general path. Where the
# engine's rule is not NumPy's (inserted texts are kept whole, a number appended is a text of
# its own width), NumPy's result on the texts the engine keeps is the oracle.
LONG_TEXTS = np.array(["Itaú Unibanco S.A.", "𝄞", "a\x00b"])
OBJECT_NAMES = objects("Itaú", "ñ", "", "a\x00", "CP0007")
BUILT_CASES = [
    ("append(X, Y)", {"X": CODES, "Y": NAMES}, np.append(CODES, NAMES)),
    ("append(Y, X)", {"X": CODES, "Y": NAMES}, np.append(NAMES, CODES)),
    ('append(X, "ñandú\x00")', {"X": CODES}, np.append(CODES, "ñandú\x00")),
    ('append(X, "")', {"X": CODES}, np.append(CODES, "")),
    ('append("", X)', {"X": CODES}, np.append("", CODES)),
    ("append(X, X)", {"X": MATRIX}, np.append(MATRIX, MATRIX)),
    ("append(X, Y)", {"X": NAMES[::-2], "Y": LONG_TEXTS}, np.append(NAMES[::-2], LONG_TEXTS)),
    ("append(X, 5)", {"X": CODES}, np.append(CODES, "5")),
    ("append(X, Y)", {"X": CODES, "Y": objects("a", "b")}, np.append(CODES, objects("a", "b"))),
    ("concatenate(X, Y, X)", {"X": CODES, "Y": LONG_TEXTS}, np.concatenate([CODES, LONG_TEXTS, CODES])),
    ("concatenate(X, Y)", {"X": MATRIX, "Y": MATRIX}, np.concatenate([MATRIX, MATRIX])),
    ("concatenate(X)", {"X": NAMES[1::3]}, np.concatenate([NAMES[1::3]])),
    ('concatenate(X, "a")', {"X": CODES}, np.append(CODES, "a")),
    ("insert(X, 2, Y)", {"X": CODES, "Y": LONG_TEXTS}, np.insert(CODES.astype("U18"), 2, LONG_TEXTS)),
    ("insert(X, -1, Y)", {"X": CODES, "Y": LONG_TEXTS[::-1]},
     np.insert(CODES.astype("U18"), -1, LONG_TEXTS[::-1])),
    ("insert(X, 0, Y)", {"X": CODES, "Y": LONG_TEXTS}, np.insert(CODES.astype("U18"), 0, LONG_TEXTS)),
    ('insert(X, 6, "€€")', {"X": CODES}, np.insert(CODES, 6, "€€")),
    ("insert(X, 1, Y)", {"X": MATRIX, "Y": CODES}, np.insert(MATRIX.astype("U6"), 1, CODES)),
    ("delete(X, 1)", {"X": NAMES}, np.delete(NAMES, 1)),
    ("delete(X, Y)", {"X": NAMES, "Y": np.array([0, -1, 3, 3])}, np.delete(NAMES, [0, -1, 3, 3])),
    ("delete(X, Y)", {"X": NAMES, "Y": NAMES == "ñ"}, np.delete(NAMES, NAMES == "ñ")),
    ("delete(X, Y)", {"X": NAMES[::-1], "Y": np.arange(7)}, np.delete(NAMES[::-1], np.arange(7))),
    ("delete(X, 0)", {"X": MATRIX}, np.delete(MATRIX, 0)),
    # Built columns used further: compared in place, or made into the engine's texts.
    ('append(X, Y) == "Itaú"', {"X": CODES, "Y": NAMES}, np.append(CODES, NAMES) == "Itaú"),
    ("upper(insert(X, 1, Y))", {"X": CODES, "Y": LONG_TEXTS},
     np.char.upper(np.insert(CODES.astype("U18"), 1, LONG_TEXTS))),
    ("delete(append(X, Y), 0)", {"X": CODES, "Y": LONG_TEXTS}, np.delete(np.append(CODES, LONG_TEXTS), 0)),
    ("str_len(append(X, Y))", {"X": CODES, "Y": LONG_TEXTS}, np.char.str_len(np.append(CODES, LONG_TEXTS))),
    # Object columns of str (as pandas hands them over) keep their very objects.
    ("append(X, Y)", {"X": OBJECT_NAMES, "Y": OBJECT_NAMES[::-1]},
     np.append(OBJECT_NAMES, OBJECT_NAMES[::-1])),
    ("concatenate(X, Y, X)", {"X": OBJECT_NAMES, "Y": objects("z", None, 2.5)},
     np.concatenate([OBJECT_NAMES, objects("z", None, 2.5), OBJECT_NAMES])),
    ("insert(X, 1, Y)", {"X": OBJECT_NAMES, "Y": objects("z", True)},
     np.insert(OBJECT_NAMES, 1, objects("z", True))),
    ("delete(X, Y)", {"X": OBJECT_NAMES, "Y": np.array([0, 2])}, np.delete(OBJECT_NAMES, [0, 2])),
    ("append(X, Y)", {"X": OBJECT_NAMES, "Y": CODES}, np.append(OBJECT_NAMES, CODES)),
    ('append(X, "z")', {"X": OBJECT_NAMES}, np.append(OBJECT_NAMES, "z")),
]


@pytest.mark.parametrize("text, variables, want", BUILT_CASES,
                         ids=[f"{c[0]} {i}" for i, c in enumerate(BUILT_CASES)])
def test_columns_built_from_fixed_width_texts_are_numpys(text, variables, want):
    got = evaluate_expression(text, variables)
    assert got.dtype == want.dtype and got.shape == want.shape, (got, want)
    assert (got == want).all(), (got, want)
    # solve converts the columns first (of one dimension): the general path's texts.
    if all(np.ndim(v) == 1 for v in variables.values()):
        assert ENGINE.solve(text, variables) == want.tolist()


def test_columns_built_from_fixed_width_texts_fail_as_before():
    with pytest.raises(IndexError, match="index 7 is out of bounds for axis 0 with size 6"):
        evaluate_expression("insert(X, 7, Y)", {"X": CODES, "Y": NAMES})
    # A code point without a UTF-8 form is refused as the column's conversion refuses it.
    units = np.array([0x61, 0, 0xD800, 0x61], dtype="<u4")
    x = np.frombuffer(units.tobytes(), dtype="<U2")
    for text in ("append(X, Y)", "insert(Y, 0, X)", "delete(X, 0)", "concatenate(Y, X)"):
        with pytest.raises(UnicodeEncodeError):
            evaluate_expression(text, {"X": x, "Y": CODES})
    # Deleting every element leaves an empty column of the input's width.
    got = evaluate_expression("delete(X, Y)", {"X": CODES, "Y": np.arange(6)})
    assert got.dtype == np.dtype("<U6") and got.shape == (0,)
    assert len(evaluate_expression("append(X, Y)", {"X": CODES, "Y": NAMES})) == 14
    assert evaluate_expression("len(append(X, Y))", {"X": CODES, "Y": NAMES}) == 14
    assert CODES.tolist() == ["CP0007", "CP0100", "CP0007", "CP00", "cp0007", ""]


def test_columns_built_are_held_to_the_size_limit_as_before():
    # An object column built is counted as one leaving as Python objects; a <U one's rows as
    # its export counts them.
    x = objects(*(f"t{i}" for i in range(10)))
    saved = settings.ENGINES_EXPRESSION_MAX_ELEMENTS
    try:
        settings.ENGINES_EXPRESSION_MAX_ELEMENTS = 50
        with pytest.raises(MemoryError, match="converted to Python objects"):
            evaluate_expression("append(X, X)", {"X": x})
        assert evaluate_expression('append(X, X) == "t1"', {"X": x}).sum() == 2
        with pytest.raises(MemoryError, match="exported to NumPy"):
            evaluate_expression("append(X, X)", {"X": np.array(["abc"] * 10)})
        assert evaluate_expression("len(append(X, X))", {"X": np.array(["abc"] * 10)}) == 20
    finally:
        settings.ENGINES_EXPRESSION_MAX_ELEMENTS = saved


def test_object_columns_built_hold_the_callers_objects():
    x = objects("Itaú", "ñ", None, "CP0007", Text("sub"))
    y = objects("é".encode().decode(), "é".encode("latin-1").decode("latin-1"))
    z = x[:4]  # without the subclass: read in place
    for text, want in (("append(X, Y)", [*x, *y]), ("insert(Y, 1, X)", [y[0], *x, y[1]]),
                       ("delete(X, 1)", [x[0], *x[2:]]), ("concatenate(Y, Y)", [*y, *y]),
                       ("append(Z, Y)", [*z, *y]), ("insert(Z, 4, Y)", [*z, *y]),
                       ("delete(Z, 0)", [*z[1:]])):
        got = evaluate_expression(text, {"X": x, "Y": y, "Z": z})
        assert got.dtype == object and all(a is b for a, b in zip(got, want, strict=True))
    # A Latin-1 é and a UTF-8 é built into one column are one key.
    assert evaluate_expression('unique(append(Y, Y)) == "é"', {"Y": y}).tolist() == [True]
    assert evaluate_expression('append(Y, X) in ["é"]', {"X": x[:2], "Y": y}).tolist() == [
        True, True, False, False]


def general(expression, variables):
    # filter(X, X == X) is X made into the engine's own text array, which takes the general
    # path (a flip of a <U column moves its rows and is read in place as the column is).
    return evaluate_expression(expression.replace("X", "filter(X, X == X)"), variables)


def literal(items):
    return "[" + ", ".join(f'"{v}"' for v in items) + "]"


WIDE = np.array(["CP0007", "CP01", "CP0007", "cp0007", "CP000", ""])
# (name, column, texts sought): a few sought texts are compared directly, more through a set.
MEMBERSHIP_CASES = [
    ("ASCII, a few", CODES, ["CP0007", "CP0100"]),
    ("accented, a few", NAMES, ["Itaú Unibanco", "€", "𝄞x"]),
    ("the empty text", NAMES, [""]),
    ("texts at full width and past it", WIDE, ["CP0007", "CP00070"]),
    ("interior NULs", np.array(["a", "a\x00b", "a\x00", "ab", "\x00a"]), ["a\x00b", "a"]),
    ("a strided view", NAMES[::2], ["Itaú", "ñ"]),
    ("a reversed view", NAMES[::-1], ["Itaú Unibanco", ""]),
    ("a column of a matrix", MATRIX[:, 1], ["ab", "a\x00b"]),
    ("byte-swapped", NAMES.astype(">U14"), ["Itaú", "€"]),
    ("four, repeated", CODES, ["CP0007"] * 4),
    ("ASCII, many", CODES, ["CP0007", "CP0100", "x", "CP00", "CP00077", "cp"]),
    ("accented, many", NAMES, ["Itaú", "ñ", "€", "𝄞x", "", "Itau Unibanco", "zz"]),
    ("many, past the width", WIDE, ["CP0007", "CP00070", "CP01", "a", "b", "c"]),
    ("many, interior NULs", np.array(["a", "a\x00b", "ab"]), ["a\x00b", "b", "c", "d", "e"]),
    ("many, repeated", CODES, ["CP0007"] * 5),
    ("a large column", np.tile(NAMES, 2000), ["Itaú Unibanco", "𝄞x", ""]),
    ("a large column, many", np.tile(CODES, 2000), ["CP0007", "", "a", "b", "c"]),
]


@pytest.mark.parametrize("name, x, items", MEMBERSHIP_CASES, ids=[c[0] for c in MEMBERSHIP_CASES])
def test_fixed_width_column_in_texts_as_the_general_path(name, x, items):
    for op, want in (("in", np.isin(x, items)), ("not in", ~np.isin(x, items))):
        text = f"X {op} {literal(items)}"
        check(text, {"X": x}, want)
        check(text, {"X": x}, general(text, {"X": x}))
        # The sought texts as a column of the caller's.
        check(f"X {op} T", {"X": x, "T": np.array(items)}, want)


def test_fixed_width_column_in_anything_else_takes_the_general_path():
    x = NAMES
    for right in ("[1, 2]", '[None, "Itaú"]', "[1.5]", "[]", '"Itaú Unibanco"', "L", "T"):
        for op in ("in", "not in"):
            text = f"X {op} {right}"
            variables = {"X": x, "L": ["Itaú", None, 1], "T": objects("Itaú", None)}
            check(text, variables, general(text, variables))
    check('X in [None, "Itaú"]', {"X": x}, np.isin(x, ["Itaú"]))
    # An empty column answers nothing, in float; two dimensions have unhashable rows.
    got = evaluate_expression('X in ["a"]', {"X": np.array([], dtype="<U3")})
    assert got.dtype == np.float64 and got.shape == (0,)
    with pytest.raises(TypeError, match="unhashable"):
        evaluate_expression('X in ["ab"]', {"X": MATRIX})
    with pytest.raises(TypeError):
        evaluate_expression("X in 1", {"X": x})


def test_fixed_width_column_without_a_utf8_form_in_texts():
    # A surrogate or a unit beyond U+10FFFF equals no text; only making the column refuses it.
    units = np.array([0x61, 0, 0xD800, 0x61, 0x110000, 0x62, 0x62, 0], dtype="<u4")
    x = np.frombuffer(units.tobytes(), dtype="<U2")
    for items in (["a", "b"], ["a", "b", "c", "d", "e"]):
        check(f"X in {literal(items)}", {"X": x}, [True, False, False, True])
        check(f"X not in {literal(items)}", {"X": x}, [False, True, True, False])
    with pytest.raises(UnicodeEncodeError):
        general('X in ["a"]', {"X": x})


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


TEXT_FUNCTIONS = ["upper(X)", "strip(X)", "center(X, 12, \"*\")", 'replace(X, "a", "b")',
                  "cast_string(X)", "is_digit(X)", 'find(X, "a")', "title(X)", "zfill(X, 6)"]


@pytest.mark.parametrize("name", STR_LEN_COLUMNS)
def test_text_functions_read_object_columns_as_the_general_path(name):
    # The frame reads a column's items where they lie; the same items as a list are made
    # into values first.
    x = STR_LEN_COLUMNS[name]
    for text in TEXT_FUNCTIONS:
        got = evaluate_expression(text, {"X": x})
        same_array(got, np.asarray(evaluate_expression(text, {"X": x.tolist()})))


def test_str_len_of_zero_dimensional_and_empty_object_columns():
    got = evaluate_expression("str_len(X)", {"X": np.array("Itaú", dtype=object)})
    assert type(got) is np.int64 and got == 4
    assert evaluate_expression("str_len(X)", {"X": np.array(None, dtype=object)}) is None
    got = evaluate_expression("str_len(X)", {"X": np.array([], dtype=object)})
    assert got.dtype == np.int64 and got.shape == (0,)
