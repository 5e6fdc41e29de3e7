"""Caller values read as Python and NumPy read them: the text of a host object is its str()
(what that raises reaches the caller), any nonzero byte of a boolean array is True, integer text
is read as int() reads it (by the lenient integer cast too), and the date cast falls back when
its only_date has no truth."""
import logging

import numpy as np
import pytest

from orvanta.core.datetime import DateTime
from orvanta.sdk.engines.expression.functions import base
from orvanta.sdk.engines.expression.interpreter import evaluate_expression

F = base.get_functions()
BASE_LOGGER = "orvanta.sdk.engines.expression.functions.base"


def raised_by(call):
    try:
        call()
    except BaseException as e:  # noqa: B902 - the oracle's own failure, whatever it is
        return type(e), str(e)
    return None


# ---- the text of a host object ---------------------------------------------------------------


class Boom:
    def __str__(self):
        raise RuntimeError("no text")

    __repr__ = __str__


class Five:
    def __str__(self):
        return 5

    __repr__ = __str__


class Interrupting:
    def __str__(self):
        raise KeyboardInterrupt

    __repr__ = __str__


def objects(*items):
    a = np.empty(len(items), dtype=object)
    a[:] = items
    return a


# Every route that writes a value as text, each given the object where its text is read.
TEXT_ROUTES = {
    "cast_string": lambda o: F["cast_string"](o),
    "cast_string of an array": lambda o: F["cast_string"](objects("a", o)),
    "upper": lambda o: F["upper"](o),
    "strip": lambda o: F["strip"](o),
    "expand_tabs": lambda o: F["expand_tabs"](o),
    "is_alpha": lambda o: F["is_alpha"](o),
    "is_space": lambda o: F["is_space"](objects(None, o)),
    "str_len": lambda o: F["str_len"](o),
    "zfill": lambda o: F["zfill"](o, 5),
    "join element": lambda o: F["join"](objects("a", o)),
    "join delimiter": lambda o: F["join"](np.array(["a", "b"]), o),
    "ljust fill": lambda o: F["ljust"]("a", 3, o),
    "rjust fill": lambda o: F["rjust"]("a", 3, o),
    "to_lower": lambda o: F["to_lower"](o),
    "to_upper": lambda o: F["to_upper"](o),
    "base.cast_string": lambda o: base.cast_string(o),
    "string_vectorize": lambda o: base.string_vectorize(np.char.upper, None, o),
    "expression": lambda o: evaluate_expression("upper(x)", {"x": o}),
}


@pytest.mark.parametrize("make", [Boom, Five, Interrupting], ids=lambda c: c.__name__)
@pytest.mark.parametrize("route", list(TEXT_ROUTES))
def test_what_str_raises_reaches_the_caller(route, make):
    o = make()
    expected = raised_by(lambda: str(o))
    with pytest.raises(expected[0]) as raised:
        TEXT_ROUTES[route](o)
    assert str(raised.value) == expected[1]


def test_the_deprecated_conversions_log_before_the_text_fails(caplog):
    caplog.set_level(logging.WARNING)
    with pytest.raises(RuntimeError):
        F["to_upper"](Boom())
    assert [r.getMessage() for r in caplog.records] == [
        "Expression Engine 'to_upper' is deprecated use 'upper' instead."]


def test_a_message_about_the_value_names_it_by_its_default_form(caplog, engine):
    caplog.set_level(logging.WARNING)
    for o in (Boom(), Five()):
        assert base.cast_date(o) is None
    assert [r.getMessage() for r in caplog.records if r.name == BASE_LOGGER] == [
        f"Datetime to_date forced to default: <{n} object>, {c} -> None, <class 'NoneType'>"
        for n, c in (("Boom", Boom), ("Five", Five))]
    # solve's refusal is Python's own text of the value: what str() raises reaches the caller.
    with pytest.raises(RuntimeError, match="^no text$"):
        engine.solve("x", {"x": Boom()})
    with pytest.raises(ValueError, match=r"^errors must be 'raise' or 'coerce', not <Boom object>$"):
        F["format_cnpj"]("11222333000181", Boom())
    # An interrupt is never taken for a failing text.
    with pytest.raises(KeyboardInterrupt):
        base.cast_date(Interrupting())


# ---- the date cast and an only_date whose truth test raises ----------------------------------


def truth_raising(error):
    class Truthless:
        def __bool__(self):
            raise error

    return Truthless()


DATE_CASTS = {
    "date-time": lambda flag: base.cast_date(DateTime(2023, 7, 4, 1, 2, 3), only_date=flag),
    "date-time text": lambda flag: base.cast_date("20230704 01:02:03", only_date=flag),
    "expression": lambda flag: evaluate_expression(
        "cast_date(x, None, y)", {"x": "20230704 01:02:03", "y": flag}),
}


@pytest.mark.parametrize("route", list(DATE_CASTS))
def test_a_failing_truth_test_of_only_date_falls_back(route, caplog):
    caplog.set_level(logging.WARNING)
    assert DATE_CASTS[route](truth_raising(RuntimeError("no truth"))) is None
    kind = "<class 'orvanta.core.datetime.DateTime'>" if route == "date-time" else "<class 'str'>"
    assert [r.getMessage() for r in caplog.records if r.name == BASE_LOGGER] == [
        f"Datetime to_date forced to default: 20230704 01:02:03, {kind} -> None, <class 'NoneType'>"]


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit])
@pytest.mark.parametrize("route", list(DATE_CASTS))
def test_an_interrupt_or_exit_in_the_truth_test_passes(route, error, caplog):
    caplog.set_level(logging.WARNING)
    with pytest.raises(error):
        DATE_CASTS[route](truth_raising(error))
    assert [r for r in caplog.records if r.name == BASE_LOGGER] == []


# ---- integer text read as int() reads it -----------------------------------------------------


INT_TEXTS = [
    "2", " 2 ", "2\n", "\r2", "\x0b2\x0c", "\xa02", "\u20032", "\x852", "\u3000-7\u2029", "+3",
    "\u0662", "\uff12", "\u0661\u0660", "12\u0663", "\U0001d7d92", "1_000", "1_0_0", "007", "-0",
    "9223372036854775807", "-9223372036854775808",
    # refused by int()
    "\x1c2", "2\x1f", "\u2028", "1\u200b", "_1", "1_", "1__0", "-_1", "1.0", "1e3", "0x10", "",
    " ", "+", "- 1", "2 3",
]


@pytest.mark.parametrize("text", INT_TEXTS)
def test_integer_text_written_into_an_integer_array_reads_as_int(text):
    A = np.zeros(1, dtype=np.int64)
    expected = raised_by(lambda: int(text))
    if expected:
        with pytest.raises(expected[0]) as raised:
            evaluate_expression("map(A, [True], n)", {"A": A, "n": text})
        assert str(raised.value) == expected[1]
    else:
        evaluate_expression("map(A, [True], n)", {"A": A, "n": text})
        assert A[0] == int(text)


def test_integer_text_beyond_64_bits_overflows():
    with pytest.raises(OverflowError):
        evaluate_expression("map(A, [True], n)", {"A": np.zeros(1, dtype=np.int64),
                                                     "n": "9_223_372_036_854_775_808"})


# Each route that reads a count, position, width or size, given 2 (or the text n of 2).
COUNT_ROUTES = [
    "slice(A, n)", "shift(A, n, 0)", "roll(A, n)", "top(A, n)", "bottom(A, n)", "tile([7], n)",
    "repeat(A, n)", "resize(A, n)", "insert(A, n, 0)", "at(A, n)", "zfill(t, n)", "center(t, n)",
    "expand_tabs(t, n)",
]


@pytest.mark.parametrize("text", ["2\n", "\r2", "\x0b2\x0c", "\xa02", "\u20032", "\u0662",
                                  "\uff12", "0_2"])
def test_counts_positions_and_widths_read_integer_text(text):
    for route in COUNT_ROUTES:
        want = evaluate_expression(route, {"A": np.arange(5), "t": "\ta", "n": int(text)})
        got = evaluate_expression(route, {"A": np.arange(5), "t": "\ta", "n": text})
        assert np.array_equal(got, want), route


# What the lenient integer cast reads beyond int(): ASCII numbers in decimal or exponent form,
# cut toward zero; texts of neither kind give the default.
BEYOND_INT = {"1.0": 1, "1e3": 1000, " 2.5 ": 2, "-7.9": -7, "1e30": "D", "inf": "D",
              "nan": "D", "1_000.5": "D", "\uff11.5": "D", "99_999_999_999_999_999_999": "D"}


@pytest.mark.parametrize("text", INT_TEXTS + list(BEYOND_INT))
def test_the_lenient_integer_cast_reads_integer_text_as_int(text):
    if text in BEYOND_INT:
        want = BEYOND_INT[text]
    else:
        want = "D" if raised_by(lambda: int(text)) else int(text)
    assert base.cast_int(text, default="D") == want


# Each route that reads a count through the lenient integer cast, given 2 (or the text n of 2).
LENIENT_ROUTES = ['round(1.23456, n)', 'str_slice("abcdef", n)', 'power(3, n)',
                  'regex("a1", "(a)(1)", "extract", n)', 'split("a b c d", " ", n)']


@pytest.mark.parametrize("text", ["\u0662", "\uff12", "  +0_2 ", "\u20072", "\u0662\n"])
def test_counts_read_by_the_lenient_cast_read_integer_text(text):
    for route in LENIENT_ROUTES:
        want = evaluate_expression(route, {"n": int(text)})
        got = evaluate_expression(route, {"n": text})
        assert np.array_equal(got, want), route


def test_text_into_float_arrays_and_the_lenient_float_cast():
    A = np.zeros(2)
    evaluate_expression("map(A, [True, False], x)", {"A": A, "x": "\u0663"})
    evaluate_expression("map(A, [False, True], x)", {"A": A, "x": " 1_5\n"})
    assert A.tolist() == [float("\u0663"), float(" 1_5\n")]
    # cast_float keeps pandas' reading, which refuses what int() and float() alone accept.
    pandas = pytest.importorskip("pandas")
    for text in ["2\n", "\xa02", "\u0662", "1_000"]:
        coerced = pandas.to_numeric(pandas.Series([text], dtype=object), errors="coerce")[0]
        got = F["cast_float"](text)
        assert (got is None) if np.isnan(coerced) else (got == coerced), text


# ---- boolean bytes above 1 -------------------------------------------------------------------


def raw_bools():
    """Boolean arrays holding bytes above 1, as the caller's own, with the bytes they hold."""
    data = np.array([2, 1, 0, 7], dtype=np.uint8)
    return {
        "frombuffer": np.frombuffer(bytes([2, 1, 0, 7]), bool),
        "view": data.view(bool),
        "strided view": np.frombuffer(bytes([2, 9, 1, 9, 0, 9, 7, 9]), bool)[::2],
    }


BOOL_EXPRESSIONS = [
    "sum(X)", "X + 0", "X * 3", "X + X", "X * X", "unique(X)", "where_np(True, X, 7)",
    "X == True", "X != 1", "X > 0", "not X", "X in [1]", "sqrt(X)", "abs(X)", "square(X)",
    "power(X, 2)", "exp(X)", "clip(X, 0, 5)", "mean(X)", "max(X)", "cumsum(X)", "sort(X)",
    "filter(X, X)", "count(X)", "slice(X, 1)", "flip(X)", "shift(X, 1, False)",
    'group_by(["a", "a", "b", "b"], X, "sum")',
]


@pytest.mark.parametrize("name", list(raw_bools()))
def test_any_nonzero_boolean_byte_is_true(name):
    clean = np.array([True, True, False, True])
    for text in BOOL_EXPRESSIONS:
        X = raw_bools()[name]
        before = X.view(np.uint8).copy()
        want = evaluate_expression(text, {"X": clean.copy()})
        got = evaluate_expression(text, {"X": X})
        assert np.asarray(got).tolist() == np.asarray(want).tolist(), text
        assert np.asarray(got).dtype == np.asarray(want).dtype, text
        assert (X.view(np.uint8) == before).all(), text
    # NumPy reads them so too.
    X = raw_bools()[name]
    assert evaluate_expression("sum(X)", {"X": X}) == X.sum() == 3
    assert evaluate_expression("X + 0", {"X": X}).tolist() == (X + 0).tolist()
    assert evaluate_expression("X == True", {"X": X}).tolist() == (X == True).tolist()  # noqa: E712
    assert F["group_by"](["a", "a"], np.frombuffer(bytes([2, 3]), bool), "sum").tolist() == [2]


@pytest.mark.parametrize("name", list(raw_bools()))
def test_solve_reads_boolean_bytes_above_one_as_true(engine, name):
    X = raw_bools()[name]
    before = X.view(np.uint8).copy()
    assert engine.solve("sum(X)", {"X": X}) == 3
    assert engine.solve("X + 0", {"X": X}) == [1, 1, 0, 1]
    assert engine.solve("unique(X)", {"X": X}) == [True, False]
    assert engine.solve("map(X, X, False)", {"X": X}) == [False] * 4
    assert (X.view(np.uint8) == before).all()


def test_a_boolean_block_held_by_reference_stays_the_callers():
    data = np.array([2, 1, 0, 7], dtype=np.uint8)
    X = data.view(bool)
    assert evaluate_expression("X", {"X": X}) is X
    part = evaluate_expression("slice(X, 1)", {"X": X})
    assert np.shares_memory(part, data) and part.tolist() == [True, False, True]
    # A write reaches the caller's bytes where it writes, and the reads after it see it.
    assert evaluate_expression("sum(map(X, [True, False, False, False], False))", {"X": X}) == 2
    assert data.tolist() == [0, 1, 0, 7]
    with pytest.raises(ValueError, match="assignment destination is read-only"):
        evaluate_expression("map(X, X, False)", {"X": np.frombuffer(bytes([2, 0]), bool)})
