"""Caller values held by reference outside solve: evaluate_expression and the function table
hand back the caller's own objects, write into the caller's NumPy arrays where they read them
in place, and solve keeps converting its arguments into new arrays it never writes back."""
import os
import subprocess
import sys
from decimal import Decimal

import numpy as np
import pytest

from orvanta.core.datetime import Date, DateTime
from orvanta.sdk.engines.expression.functions.base import (
    cast_date, cast_int, cast_np_array, cast_string, get_functions)
from orvanta.sdk.engines.expression.functions.miscellaneous import ENGINES_EMPTY_CELL
from orvanta.sdk.engines.expression.interpreter import Eval, evaluate_expression, parse_expression

F = get_functions()


def read_only(a):
    a.flags.writeable = False
    return a


def identity_inputs():
    return {
        "float64": np.array([1.0, 2.0, 3.0]),
        "int32": np.array([1, 2, 3], dtype=np.int32),
        "read-only": read_only(np.array([1, 2, 3])),
        "strided": np.arange(6.0)[::2],
        "list": [1, "a", None],
        "date text": "20230704",
        "big int": 10**15 + 1,
        "float": 2.5,
        "dict": {"a": 1},
        "naive DateTime": DateTime(2023, 7, 4, 12, 30),
        "Date": Date(2023, 7, 4),
    }


@pytest.mark.parametrize("name", list(identity_inputs()))
def test_a_value_handed_back_untouched_is_the_callers_object(name):
    v = identity_inputs()[name]
    assert evaluate_expression("X", {"X": v}) is v
    for f in ("global", "first_day", "display"):
        assert F[f](v) is v, f
    assert F["conditional"](False, 0, v) is v
    assert F["conditional"](True, v, 0) is v
    assert cast_date(None, default=v) is v


def test_dates_come_back_as_given():
    naive = DateTime(2023, 7, 4, 12, 30)
    for d in (Date(2023, 7, 4), naive, DateTime(2023, 7, 4, 1, 2)):
        assert cast_date(d) is d
    assert cast_date(naive) == naive
    # A conversion makes a new value.
    assert cast_date(naive, only_date=True) == Date(2023, 7, 4)
    assert cast_date("20230704") == Date(2023, 7, 4)


def test_a_new_value_is_not_mistaken_for_the_callers():
    a = np.array([1, 2, 3], dtype=np.int32)  # converted, then written: not the caller's any more
    out = F["map"](a, a > 1, 0)
    assert out is not a and out.tolist() == [1, 0, 0] and a.tolist() == [1, 2, 3]
    x = np.float32(1.5)  # handed back untouched it is the caller's; computed, NumPy's float64
    assert F["global"](x) is x
    assert type(evaluate_expression("x * 1", {"x": x})) is np.float64
    assert str(F["global"](-0.0)) == "-0.0"
    x = np.arange(3.0)
    view = evaluate_expression("slice(X, None, None)", {"X": x})  # a view, as NumPy's x[:]
    assert view is not x and np.shares_memory(view, x)


def test_conditional_display_answers_the_empty_cell_itself():
    assert F["conditional_display"](5, ">", 2) is ENGINES_EMPTY_CELL
    assert evaluate_expression('conditional_display(X, ">", 2)', {"X": 5}) is ENGINES_EMPTY_CELL
    assert F["conditional_display"](1, ">", 2) == 1


# (expression, caller array, what the caller's array holds afterwards, result)
WRITES = [
    ("map(X, X > 1, 0)", np.array([1.0, 2.0, 3.0]), [1.0, 0.0, 0.0], [1.0, 0.0, 0.0]),
    ("map(X, X > 1, 0)", np.array([1, 2, 3]), [1, 0, 0], [1, 0, 0]),
    ("map(X, X, False)", np.array([True, False, True]), [False] * 3, [False] * 3),
    ("map(slice(X, 1, 3), True, 9)", np.array([1.0, 2.0, 3.0, 4.0]), [1, 9, 9, 4], [9, 9]),
    ("map(flip(X), X > 2, 0)", np.array([1.0, 2.0, 3.0]), [0, 2, 3], [3, 2, 0]),
    ('map(trim(X, "fb", 0), True, 5)', np.array([0.0, 1.0, 2.0, 0.0]), [0, 5, 5, 0], [5, 5]),
    ("first(map(X, True, 5))", np.arange(6).reshape(2, 3), [[5] * 3] * 2, [5] * 3),
    ('conditional_display(X, ">", 2, 10)', np.array([1.0, 3.0]), [1, 10], [1, 10]),
    ("map(X, X > 1, 0) + X", np.array([1.0, 2.0]), [1, 0], [2, 0]),  # later reads see the write
]


@pytest.mark.parametrize("text,x,after,result", WRITES, ids=[w[0] for w in WRITES])
def test_writes_reach_the_callers_array(text, x, after, result):
    out = evaluate_expression(text, {"X": x})
    np.testing.assert_array_equal(x, after)
    np.testing.assert_array_equal(out, result)
    if text.startswith("map(X") and "+" not in text:
        assert out is x


def test_eval_holds_its_variables_by_reference():
    a = np.array([1.0, 2.0, 3.0])
    assert Eval({"X": a}).visit(parse_expression("X")) is a
    assert Eval({"X": a}).visit(parse_expression("map(X, X > 1, 0)")) is a
    assert a.tolist() == [1.0, 0.0, 0.0]


@pytest.mark.parametrize("value", ["False", "[False, False, False]"])
def test_a_mask_over_the_same_memory_selects_as_it_was(value):
    # Two overlapping views of one caller array, so writes through X change M's elements;
    # NumPy's X[M] = value reads M as it was before the first write.
    b = np.array([True, True, True, False])
    evaluate_expression(f"map(X, M, {value})", {"X": b[1:], "M": b[:3]})
    assert b.tolist() == [True, False, False, False]


def test_the_function_table_writes_into_its_arguments():
    a = np.array([1.0, 2.0, 3.0])
    assert F["map"](a, a > 1, 0) is a
    assert a.tolist() == [1.0, 0.0, 0.0]
    x = np.array([1.0, 3.0, 5.0])
    assert F["conditional_display"](x, ">", 2, 10) is x
    assert x.tolist() == [1.0, 10.0, 10.0]


@pytest.mark.parametrize(
    "text",
    ["map(X, X > 1, 0)", "map(X, X > 9, 0)", 'conditional_display(X, ">", 9, 0)',
     "map(slice(X, 0, 1), True, 0)"],
)
def test_a_read_only_array_refuses_writes_as_numpy_does(text):
    x = read_only(np.array([1.0, 2.0, 3.0]))
    with pytest.raises(ValueError, match="^assignment destination is read-only$"):
        evaluate_expression(text, {"X": x})
    with pytest.raises(ValueError, match="^assignment destination is read-only$"):
        x[x > 9] = 0  # NumPy's own text, even with nothing selected
    assert x.tolist() == [1.0, 2.0, 3.0]
    assert evaluate_expression("X + 1", {"X": x}).tolist() == [2.0, 3.0, 4.0]



@pytest.mark.parametrize("mask, value", [
    (np.array([True]), 0), ("a", 0), (True, "x"), (np.array([True, False, True]), "x"),
    (np.array([], dtype=bool), 0), (5, 0),
])
def test_map_refuses_a_read_only_array_before_reading_mask_or_value(mask, value):
    x = read_only(np.arange(3.0))
    with pytest.raises(ValueError, match="^assignment destination is read-only$"):
        x[mask] = value  # NumPy's own order
    with pytest.raises(ValueError, match="^assignment destination is read-only$"):
        F["map"](x, mask, value)
    assert x.tolist() == [0.0, 1.0, 2.0]


def test_map_on_a_writeable_array_still_checks_the_mask_length():
    with pytest.raises(IndexError, match="^boolean index did not match"):
        F["map"](np.arange(3.0), np.array([True]), 0)

@pytest.mark.parametrize(
    "x",
    [
        np.array([1, 2, 3], dtype=np.int32),
        np.array([1.0, 2.0, 3.0], dtype=np.float32),
        np.array([1.0, 2.0, 3.0]).astype(">f8"),
        np.arange(1.0, 7.0)[::2],
    ],
    ids=["int32", "float32", "byte-swapped", "strided"],
)
def test_other_layouts_are_converted_and_never_written(x):
    before = x.copy()
    out = evaluate_expression("map(X, X > 1, 0)", {"X": x})
    assert out.tolist() == [1, 0, 0]
    np.testing.assert_array_equal(x, before)
    assert evaluate_expression("X", {"X": x}) is x


@pytest.mark.parametrize("make", [lambda: np.array([1.0, 2.0, 3.0]), lambda: [1.0, 2.0, 3.0]])
def test_solve_never_writes_the_callers_values(engine, make):
    x = make()
    assert engine.solve("map(X, X > 1, 0)", {"X": x}) == [1.0, 0.0, 0.0]
    assert engine.solve('conditional_display(X, ">", 1, 0)', {"X": x}) == [1.0, 0.0, 0.0]
    assert list(x) == [1.0, 2.0, 3.0]
    ro = read_only(np.array([1.0, 2.0]))
    assert engine.solve("map(X, True, 0)", {"X": ro}) == [0.0, 0.0]


# ---- values the engine has no kind for ------------------------------------------------------

BASE_LOGGER = "orvanta.sdk.engines.expression.functions.base"


class Thing:
    def __str__(self):
        return "a thing"


OPAQUE = {
    "Decimal": Decimal("20230704"),
    "bytes": b"20230704",
    "set": {1, 2},
    "object": Thing(),
}

# Date readers of one value: each gives null for a value of no date kind.
DATE_READERS = [
    "get_year", "get_month", "get_day", "get_hour", "get_minute", "get_second", "get_quarter",
    "get_day_of_week", "get_day_of_year", "get_week_of_month", "get_week_of_year",
    "get_day_name", "get_month_name", "to_ordinal_days", "to_timestamp", "to_iso_format",
    "from_ordinal_days", "from_iso_format", "from_timestamp", "to_date_format",
]


def warnings_of(caplog):
    return [r.getMessage() for r in caplog.records if r.name == BASE_LOGGER]


@pytest.mark.parametrize("name", list(OPAQUE))
def test_an_opaque_value_is_carried_and_handed_back(name):
    v = OPAQUE[name]
    assert evaluate_expression("X", {"X": v}) is v
    assert evaluate_expression("conditional(exists(X) == False, 0, X)", {"X": v}) is v
    assert F["global"](v) is v and F["first_day"](v) is v and F["display"](v) is v
    out = cast_np_array(v)
    assert out.dtype == object and out.shape == (1,) and out[0] is v
    both = evaluate_expression("[X, 1]", {"X": v})
    assert both.dtype == object and both[0] is v
    assert cast_string(v) == str(v)
    assert cast_int(v, default=7) == 7
    # Tests against null, the empty text and NaN answer as for any other value.
    assert F["exists"](v) is True and F["is_empty"](v) is False


@pytest.mark.parametrize("name", list(OPAQUE))
def test_casts_and_date_functions_fall_back_for_an_opaque_value(name, caplog):
    v = OPAQUE[name]
    caplog.set_level("WARNING")
    assert cast_date(v) is None
    marker = [1]
    assert cast_date(v, default=marker) is marker
    assert warnings_of(caplog) == [
        f"Datetime to_date forced to default: {v}, {type(v)} -> None, <class 'NoneType'>",
        f"Datetime to_date forced to default: {v}, {type(v)} -> [1], <class 'list'>",
    ]
    for reader in DATE_READERS:
        assert F[reader](v) is None, reader
    caplog.clear()
    assert F["from_ordinal_days"](v) is None
    assert warnings_of(caplog) == []  # it reads no date, so it logs nothing


@pytest.mark.parametrize("name", list(OPAQUE))
@pytest.mark.parametrize(
    "text,message",
    [
        ("X + 1", "unsupported operand type(s) for +: '{t}' and 'int'"),
        ("2 * X", "unsupported operand type(s) for *: 'int' and '{t}'"),
        ("X > 1", "'>' not supported between instances of '{t}' and 'int'"),
        ("-X", "bad operand type for unary -: '{t}'"),
    ],
)
def test_operators_refuse_an_opaque_value(name, text, message):
    v = OPAQUE[name]
    with pytest.raises(TypeError) as raised:
        evaluate_expression(text, {"X": v})
    assert str(raised.value) == message.format(t=type(v).__name__ if name != "Decimal" else "decimal.Decimal")


def test_solve_still_refuses_an_opaque_value(engine):
    with pytest.raises(ValueError, match="Decimal"):
        engine.solve("X", {"X": Decimal("1")})


def test_a_host_value_outliving_the_interpreter_is_let_go_quietly():
    # Settings live for the process, so the engine drops this reference after Python has
    # finalised: without calling into it.
    code = (
        "from decimal import Decimal\n"
        "from orvanta.config import settings\n"
        "settings.KEPT_PAST_EXIT = Decimal('3')\n"
        "assert settings.KEPT_PAST_EXIT == Decimal('3')\n"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=120, env={**os.environ})
    assert done.returncode == 0, done.stderr


# ---- host lists of numbers ----------------------------------------------------------------

# Exact floats alone and ints alone are read as numbers, their items made only when a function
# asks for them; anything mixed goes item by item. The reductions give what solve gives (which
# reads the list as a new array; a result that is not finite leaves it as None), and the items
# are the caller's.
NUMBER_LISTS = {
    "floats": [0.5, float("nan"), -2.25, 1e300, 3.0],
    "ints": [3, -7, 2**40, 0, 5],
    "tuple of floats": (1.5, 2.5, float("inf")),
    "floats then an int": [1.5, 2.5, 3],
    "ints then a bool": [1, 2, True],
    "ints past 64 bits": [1, 2**64],
    "float texts": ["1.5", 2.5],
}
REDUCTIONS = ["sum(X)", "prod(X)", "mean(X)", "std(X)", "var(X)", "average(X)", "max(X)",
              "min(X)", "absmax(X)", "median(X)", "percentile(X, 90)", "quantile(X, 0.5)",
              "cumsum(X)", "len(X)"]


def outcome(call):
    try:
        out = call()
    except Exception as error:
        return type(error).__name__, str(error)
    return [v if not isinstance(v, float) or np.isfinite(v) else None
            for v in np.ravel(np.asarray(out, dtype=object)).tolist()]


@pytest.mark.parametrize("name", NUMBER_LISTS)
def test_host_lists_of_numbers_agree_with_solve(engine, name):
    x = NUMBER_LISTS[name]
    for text in REDUCTIONS:
        assert outcome(lambda: evaluate_expression(text, {"X": x})) == outcome(
            lambda: engine.solve(text, {"X": x})), text
    if name != "ints past 64 bits":
        assert evaluate_expression("X", {"X": x}) is x
        assert evaluate_expression("at(X, 1)", {"X": x}) is x[1]
