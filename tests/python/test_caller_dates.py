"""A caller's dates, date-times and times as they meet other values: Python's own operators,
`hash` and `dict` on the same objects are the oracle (a date-time never equals a plain date,
naive and aware never meet, a time keeps its zone), the date library's Date and DateTime
included, in either order. pandas' NaT, a date-time whose fields cannot be read, is carried as
the object it is (pandas and the date cast's warning are the oracle)."""
import datetime as dt
import logging
import operator
import zoneinfo

import numpy as np
import pandas as pd
import pytest

from expression import Expression
from orvanta.core.datetime import Date, DateTime
from orvanta.sdk.engines.expression.functions.base import get_functions
from orvanta.sdk.engines.expression.interpreter import evaluate_expression

# pandas warns that it compares a Timestamp with a date, here on both sides of each oracle.
pytestmark = pytest.mark.filterwarnings(
    "ignore:Comparison of Timestamp with datetime.date:FutureWarning")

F = get_functions()
UTC = dt.timezone.utc
BASE_LOGGER = "orvanta.sdk.engines.expression.functions.base"

d, d2 = dt.date(2023, 1, 1), dt.date(2023, 1, 2)
m, u = dt.datetime(2023, 1, 1), dt.datetime(2023, 1, 1, tzinfo=UTC)
t1, t1u = dt.time(1), dt.time(1, tzinfo=UTC)
D, DT = Date(2023, 1, 1), DateTime(2023, 1, 1, tzinfo=UTC)
T, TU = pd.Timestamp("2023-01-01"), pd.Timestamp("2023-01-01", tz="UTC")


def O(*values):
    out = np.empty(len(values), dtype=object)
    out[:] = values
    return out


def outcome(f):
    """What f() gives, or the kind and text of what it raises."""
    try:
        return ("value", f())
    except Exception as e:  # noqa: BLE001 - the oracle's own failure is the expected outcome
        return (type(e).__name__, str(e))


# ---- scalars: the six operators, Python's operator on the same objects beside -------------

OPERATORS = {"==": operator.eq, "!=": operator.ne, "<": operator.lt, "<=": operator.le,
             ">": operator.gt, ">=": operator.ge}
PAIRS = [
    (m, d), (d, m), (m, d2), (d2, m), (u, m), (m, u), (u, DT), (t1u, t1), (t1, dt.time(2)),
    (D, m), (m, D), (D, d), (d, D), (DT, D), (D, DT), (d, DT), (DT, d), (DT, m), (T, m),
    (TU, u), (T, u), (d, 1), (m, "a"), (t1, None),
]


@pytest.mark.parametrize("x, y", PAIRS, ids=lambda v: repr(v))
def test_scalars_compare_as_python_compares_them(x, y):
    for symbol, op in OPERATORS.items():
        want = outcome(lambda: op(x, y))
        got = outcome(lambda: evaluate_expression(f"X {symbol} Y", {"X": x, "Y": y}))
        assert (got[0], got[1] if got[0] != "value" else bool(got[1])) == want, symbol


@pytest.mark.parametrize("x, y", [(m, d), (d, m), (u, m), (DT, D), (T, d2), (d, DT)],
                         ids=repr)
def test_object_columns_compare_element_by_element_as_python(x, y):
    # NumPy's object loops are Python's operator on each element.
    column = O(x, y, None)
    for symbol, op in OPERATORS.items():
        want = outcome(lambda: [op(e, y) for e in column[:2]])
        got = outcome(lambda: evaluate_expression(f"X {symbol} y", {"X": column[:2], "y": y}))
        assert (got[0], got[1] if got[0] != "value" else got[1].tolist()) == want, symbol


def test_values_the_engine_made_meet_callers_dates_as_their_objects_do():
    made = {"cast_date(\"20230101\")": D, "cast_date(\"20230101 00:00:00\")": DT}
    for text, obj in made.items():
        for x in (d, m, u, T, TU, D, DT):
            for symbol, op in OPERATORS.items():
                want = outcome(lambda: bool(op(x, obj)))
                got = outcome(lambda: bool(evaluate_expression(f"X {symbol} {text}", {"X": x})))
                assert got == want, (x, symbol, text)
    # Among themselves they compare as before: a Date is the DateTime of its midnight.
    assert evaluate_expression('cast_date("20230101") == cast_date("20230101 00:00:00")', {})
    assert evaluate_expression('cast_date("20230101") < cast_date("20230101 00:00:01")', {})


def test_the_date_library_compares_alike_in_either_order():
    # Against a datetime that is not its DateTime, a Date is Python's date: never equal, and
    # ordered by neither side (the oracle: Python's date beside the same datetime).
    for other in (m, u, dt.datetime(2022, 12, 31, 23)):
        for op in OPERATORS.values():
            for pair in ((D, other), (other, D)):
                plain = tuple(d if v is D else v for v in pair)
                want, got = outcome(lambda: op(*plain)), outcome(lambda: op(*pair))
                assert got[0] == want[0] and (got[0] != "value" or got[1] == want[1]), (pair, op)
    # With its DateTime, the instant; equal values hash alike.
    for a, b in ((D, DT), (D, DateTime(2023, 1, 1)), (d, DT), (D, d)):
        assert a == b and b == a and hash(a) == hash(b)
        assert not (a < b) and a <= b and not (b > a)
    assert D < DateTime(2023, 1, 1, 0, 0, 1, tzinfo=UTC) and DateTime(2022, 12, 31) < D
    with pytest.raises(TypeError, match="^can't compare datetime.datetime to Date$"):
        D < m  # noqa: B015


# ---- membership and de-duplication ---------------------------------------------------------

@pytest.mark.parametrize("x", [m, d, u, D, DT, T, t1u, None], ids=repr)
@pytest.mark.parametrize("container", ["list", "tuple", "object array"])
def test_membership_is_pythons(x, container):
    items = [d, 0, t1]
    right = {"list": items, "tuple": tuple(items), "object array": O(*items)}[container]
    want = x in set(items) if container == "object array" else x in right
    assert bool(evaluate_expression("x in Y", {"x": x, "Y": right})) is want
    assert bool(evaluate_expression("x not in Y", {"x": x, "Y": right})) is not want
    assert bool(F["is_in"](x, right)) is want
    column = O(x, d)
    assert evaluate_expression("X in Y", {"X": column, "Y": right}).tolist() == [want, True]


def test_a_column_of_callers_date_times_is_searched_by_their_hash():
    days = O(*(dt.datetime(2023, 1, k) for k in range(1, 29)))
    probes = O(dt.date(2023, 1, 1), dt.datetime(2023, 1, 1), dt.datetime(2023, 1, 1, tzinfo=UTC),
               pd.Timestamp("2023-01-05"), Date(2023, 1, 2), None)
    want = [p in set(days) for p in probes]
    assert want == [False, True, False, True, False, False]
    assert evaluate_expression("X in Y", {"X": probes, "Y": days}).tolist() == want


VALUES = [d, m, None, D, DT, u, T, TU, t1, t1u, dt.time(1), d, m, DateTime(2023, 1, 1)]


def test_de_duplication_keeps_what_a_dict_keeps():
    keys = list(dict.fromkeys(VALUES))
    got = F["unique"](O(*VALUES)).tolist()
    assert len(got) == len(keys) and all(a is b for a, b in zip(got, keys))
    assert F["multiple_text"](O(*VALUES)) == F["multiple_text"](O(*keys))
    assert F["single_value"](O(d, D, d)) is d
    assert F["single_value"](O(m, d), "none") == "none"
    assert F["single_value"](O(u, TU)) is u
    # The `issue` example: the date-time is not lost beside its date.
    assert F["unique"](O(d, m, None)).tolist() == [d, m, None]


# ---- ordering: np.sort of the present values (None and NaN set apart) is the oracle --------

nano = pd.Timestamp("2023-01-01 00:00:00.000000001")  # after T by less than a microsecond
east = dt.datetime(2023, 1, 1, 2, tzinfo=dt.timezone(dt.timedelta(hours=3)))  # before u
same = dt.datetime(2023, 1, 1, 3, tzinfo=dt.timezone(dt.timedelta(hours=3)))  # u's instant
# One zone: Python orders by the clock, so the earlier instant (summer time) comes last.
NY = zoneinfo.ZoneInfo("America/New_York")
summer, winter = (dt.datetime(2023, 11, 5, 1, 30, tzinfo=NY),
                  dt.datetime(2023, 11, 5, 1, 10, fold=1, tzinfo=NY))

ORDERED = [
    [m, u], [u, m], [m, d], [d, m], [D, m], [T, d],
    ["a", m], [m, "a"], [1, m, "a"], [m, 1.5, None], [t1, t1u], [t1, m],
    [u, east, TU, None, float("nan")], [nano, T, m], [d2, None, d, D], [t1, dt.time(0, 30)],
    [same, u, east], [u, same], [summer, winter], [winter, summer, u],
]


def present(values):
    return [v for v in values if v is not None and not (isinstance(v, float) and v != v)]


def missing(values):
    return [v for v in values if v not in present(values)]


@pytest.mark.parametrize("values", ORDERED, ids=repr)
def test_sort_top_and_bottom_order_callers_dates_as_python_does(values):
    X, kept = O(*values), present(values)
    expected = outcome(lambda: np.sort(O(*kept)))
    for formula, descending, count in [("sort(X)", False, None), ('sort(X, "desc")', True, None),
                                        ("top(X, 2)", True, 2), ("bottom(X, 1)", False, 1)]:
        got = outcome(lambda: evaluate_expression(formula, {"X": X}).tolist())
        if expected[0] != "value":
            assert got == expected, formula
            continue
        ordered = sorted(kept, reverse=descending) + missing(values)  # stable both ways
        assert got[0] == "value" and all(a is b for a, b in zip(got[1], ordered[:count])), formula


def test_the_first_pair_numpy_cannot_order_names_the_error():
    # Long arrays go through NumPy's partitions: the pair it meets first, in its operand order.
    rng = np.random.default_rng(7)
    makers = [lambda i: f"s{i}", lambda i: int(i), lambda i: dt.datetime(2023, 1, 1 + i % 28),
              lambda i: dt.date(2023, 1, 1 + i % 28), lambda i: dt.datetime(2023, 1, 1, tzinfo=UTC)]
    seen = set()
    for n in [3, 17, 40, 200] * 12:
        first = int(rng.integers(2, 5))  # a caller's date of some kind, beside any other kind
        kinds = [first, int(rng.choice([k for k in range(5) if k != first]))]
        rng.shuffle(kinds)
        picks = rng.choice(kinds, size=n, p=[0.9, 0.1])
        X = O(*[makers[k](int(i)) for i, k in zip(rng.integers(0, 99, n), picks)])
        expected = outcome(lambda: np.sort(X).tolist())
        if expected[0] == "value":
            continue
        seen.add(expected[1])
        assert outcome(lambda: evaluate_expression("sort(X)", {"X": X}).tolist()) == expected
    assert len(seen) >= 6  # both operand orders of several pairs


def test_the_engines_own_dates_sort_together_by_their_instant():
    got = evaluate_expression('sort([now(), cast_date("20230102"), cast_date("20230101")])', {})
    assert [type(v) for v in got] == [Date, Date, DateTime] and got[0] < got[1]
    top = evaluate_expression('top([cast_date("20230102"), now()], 1)', {})
    assert type(top[0]) is DateTime


def test_count_where_counts_what_pythons_equality_finds(caplog):
    column = O(d, m, D, u, DT)
    for probe in (d, m, u, DT):
        want = sum(bool(outcome(lambda: e == probe)[1]) for e in column)
        with caplog.at_level(logging.ERROR):
            assert evaluate_expression('count_where(X, "=", p)', {"X": column, "p": probe}) == want


def test_group_by_groups_by_the_labels_string_vectorize_writes():
    # The labels are texts: a date and its Date write alike, as do a naive and a UTC date-time
    # of the same time of day.
    labels = O(d, m, D, u, T)
    got = evaluate_expression('group_by(L, V, "sum")', {"L": labels, "V": np.arange(5.0)})
    assert got.tolist() == [0.0 + 2.0, 1.0 + 3.0 + 4.0]


# ---- pandas' NaT: carried as the object it is ----------------------------------------------

NAT_WARNING = ("Datetime to_date forced to default: NaT, "
               "<class 'pandas._libs.tslibs.nattype.NaTType'> -> None, <class 'NoneType'>")


def timestamps_with_a_gap():
    ts = pd.Series(pd.to_datetime(["2024-01-02", None, "2024-03-04"])).astype(object).to_numpy()
    assert ts[1] is pd.NaT
    return ts


def test_a_column_with_nat_answers_as_pandas_objects_do(caplog):
    ts = timestamps_with_a_gap()
    with caplog.at_level(logging.WARNING, logger=BASE_LOGGER):
        assert evaluate_expression("x", {"x": ts}) is ts
        assert evaluate_expression("at(x, 1)", {"x": ts}) is pd.NaT
        cast = evaluate_expression("cast_date(x)", {"x": ts})
        assert [type(v) for v in cast] == [pd.Timestamp, type(None), pd.Timestamp]
        assert cast[0] is ts[0] and cast[2] is ts[2]
    assert [r.getMessage() for r in caplog.records] == [NAT_WARNING]
    days = evaluate_expression("get_day(x)", {"x": ts})
    assert days.dtype == object and days.tolist() == [2, None, 4]
    assert evaluate_expression("get_hour(x)", {"x": ts}).tolist() == [0, None, 0]
    assert evaluate_expression("is_empty(x)", {"x": ts}).tolist() == [False, False, False]
    assert evaluate_expression("exists(x)", {"x": ts}).tolist() == [True, True, True]
    assert evaluate_expression("x == y", {"x": ts, "y": ts[0]}).tolist() == [True, False, False]


def test_the_scalar_nat_is_any_other_value(caplog):
    with caplog.at_level(logging.WARNING, logger=BASE_LOGGER):
        assert evaluate_expression("x", {"x": pd.NaT}) is pd.NaT
        assert evaluate_expression("get_year(x)", {"x": pd.NaT}) is None
        assert evaluate_expression("cast_date(x, 1)", {"x": pd.NaT}) == 1
    assert [r.getMessage() for r in caplog.records][0] == NAT_WARNING
    assert evaluate_expression("is_empty(x)", {"x": pd.NaT}) is False
    with pytest.raises(TypeError, match="^unsupported operand type\\(s\\) for \\+: 'NaTType' and "
                                        "'int'$"):
        evaluate_expression("x + 1", {"x": pd.NaT})


class Unreadable(dt.tzinfo):
    def utcoffset(self, when):
        raise RuntimeError("no offset")


@pytest.mark.parametrize("value, message", [
    (timestamps_with_a_gap(), "Invalid type for vectorial argument x, [Timestamp('2024-01-02 "
                              "00:00:00') NaT Timestamp('2024-03-04 00:00:00')], "
                              "<class 'numpy.ndarray'>"),
    (pd.NaT, "Invalid type for scalar argument x, NaT, "
             "<class 'pandas._libs.tslibs.nattype.NaTType'>"),
    ([pd.NaT], "Invalid type for vectorial argument x, [NaT], <class 'list'>"),
])
def test_solve_refuses_nat_as_every_callers_date(value, message):
    with pytest.raises(ValueError) as e:
        Expression().solve("x", {"x": value})
    assert str(e.value) == message


class OwnOffset(dt.datetime):
    def utcoffset(self):
        return "three hours"


def test_a_date_time_whose_offset_cannot_be_read_is_carried_as_it_is(caplog):
    # The warning names a value whose str() fails by its default form.
    for odd, named in ((dt.datetime(2023, 1, 1, tzinfo=Unreadable()), "<datetime.datetime object>"),
                       (OwnOffset(2023, 1, 1), "2023-01-01 00:00:00")):
        with caplog.at_level(logging.WARNING, logger=BASE_LOGGER):
            assert evaluate_expression("x", {"x": odd}) is odd
            assert evaluate_expression("get_day(x)", {"x": O(odd, d)}).tolist() == [None, 1]
        assert caplog.records[-1].getMessage() == (
            f"Datetime to_date forced to default: {named}, {type(odd)} -> None, <class 'NoneType'>")
    # What its own methods raise when asked reaches the caller.
    with pytest.raises(RuntimeError, match="^no offset$"):
        evaluate_expression("x == y", {"x": dt.datetime(2023, 1, 1, tzinfo=Unreadable()), "y": u})
