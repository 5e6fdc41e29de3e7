"""The period-boundary date functions through the engine: the tables of week, month, quarter and
year boundaries (with further holidays of "BR" and the invented "BRT" from a replaced holiday
look-up), their kinds of result, arrays, and the look-up replaced and restored from Python."""
import datetime
import subprocess
import sys
import threading
import time
from unittest import mock

import numpy as np
import pytest

from orvanta.core.datetime import Date, DateTime, calendar
from orvanta.sdk.engines.expression.functions.base import get_functions
from orvanta.sdk.engines.expression.interpreter import evaluate_expression

LOOK_UP = "orvanta.core.datetime.calendar.get_holidays"
BUILT_IN = calendar.get_holidays


def day(text):
    return datetime.datetime.strptime(text, "%Y%m%d").date()


def with_further_holidays(extra):
    """A look-up answering "BR" and "BRT" as the built-in "BR" plus the `extra` date texts."""

    def get_holidays(code, years):
        if code not in ("BR", "BRT"):
            return BUILT_IN(code, years=years)
        holidays = BUILT_IN("BR", years=years)
        holidays.update({day(e): "Further" for e in extra if day(e).year in years})
        return holidays

    return mock.patch(LOOK_UP, get_holidays)


def solve_call(engine, function, date, bdays, code):
    """`function` through `solve`, the arguments left out from the right as the tables say."""
    args = ["d"]
    if bdays is not None or code is not None:
        args.append("b")
    if code is not None:
        args.append("c")
    expression = f"{function}({', '.join(args)})"
    return engine.solve(expression, {"d": date, "b": bool(bdays), "c": code})


# (function, dates, bdays (None: left out; a tuple: each), calendar, further holidays, result)
WEEKS = [
    ("get_first_day_of_week", ["20230614", "20230616", "20230617", "20230616 23:59:50"], False,
     None, [], "20230611"),
    ("get_first_day_of_week", ["20230618"], None, None, [], "20230618"),
    ("get_first_day_of_week", ["20230614", "20230616", "20230617"], True, None, [], "20230612"),
    ("get_first_day_of_week", ["20230618"], True, None, [], "20230619"),
    ("get_first_day_of_week", ["20230614", "20230616", "20230617"], (False, True), "BR",
     ["20230611"], "20230612"),
    ("get_first_day_of_week", ["20230618"], False, "BR", ["20230619"], "20230618"),
    ("get_first_day_of_week", ["20230618"], True, "BR", ["20230619"], "20230620"),
    ("get_last_day_of_week", ["20230702", "20230703", "20230707", "20230708", "20230703 23:59:50",
                              "20230707 23:59:50", "20230708 23:59:50"], False, None, [],
     "20230708"),
    ("get_last_day_of_week", ["20230703", "20230708"], False, None, ["20230707"], "20230708"),
    ("get_last_day_of_week", ["20230702", "20230707"], None, None, ["20230708"], "20230708"),
    ("get_last_day_of_week", ["20230702", "20230703", "20230707", "20230708 23:59:50"], False,
     "BR", ["20230707"], "20230708"),
    ("get_last_day_of_week", ["20230702", "20230703", "20230707", "20230708 23:59:50"], True,
     "BR", ["20230707"], "20230706"),
    ("get_last_day_of_week", ["20230702", "20230703", "20230707", "20230708 23:59:50"],
     (False, True), "BR", ["20230708"], "20230707"),
    ("is_first_day_of_week", ["20230611", "20230611 23:59:50"], False, None, [], True),
    ("is_first_day_of_week", ["20230612"], False, None, [], False),
    ("is_first_day_of_week", ["20230611"], True, None, [], False),
    ("is_first_day_of_week", ["20230612"], True, None, [], True),
    ("is_first_day_of_week", ["20230611"], False, "BR", ["20230611"], False),
    ("is_first_day_of_week", ["20230612"], False, "BR", ["20230611"], True),
    ("is_first_day_of_week", ["20230611", "20230613"], True, "BR", ["20230611"], False),
    ("is_first_day_of_week", ["20230612"], True, "BR", ["20230611"], True),
    ("is_first_day_of_week", ["20230611"], False, "BR", ["20230612"], True),
    ("is_first_day_of_week", ["20230612", "20230613", "20230614"], False, "BR", ["20230612"],
     False),
    ("is_first_day_of_week", ["20230611", "20230612", "20230614"], True, "BR", ["20230612"],
     False),
    ("is_first_day_of_week", ["20230613"], True, "BR", ["20230612"], True),
    ("is_last_day_of_week", ["20230609", "20230611 23:59:50"], False, None, [], False),
    ("is_last_day_of_week", ["20230610"], False, None, [], True),
    ("is_last_day_of_week", ["20230608", "20230609"], False, None, ["20230609"], False),
    ("is_last_day_of_week", ["20230610"], False, None, ["20230609"], True),
    ("is_last_day_of_week", ["20230608", "20230610"], True, None, ["20230609"], False),
    ("is_last_day_of_week", ["20230609"], True, None, ["20230609"], True),
    ("is_last_day_of_week", ["20230608", "20230609"], False, "BR", ["20230609"], False),
    ("is_last_day_of_week", ["20230610"], False, "BR", ["20230609"], True),
    # 2023-06-08 is Corpus Christi: neither it nor the further holiday ends the week.
    ("is_last_day_of_week", ["20230608", "20230609", "20230610", "20230610 23:59:50"], True,
     "BR", ["20230609"], False),
]

SAME_FOUR = ["20230614", "20230629", "20230630", "20230614 23:59:50"]
MONTHS = [
    ("get_first_day_of_month", ["20230114"], None, None, [], "20230101"),
    ("get_first_day_of_month", ["20230414"], None, None, [], "20230401"),
    ("get_first_day_of_month", ["20230601"], None, None, [], "20230601"),
    ("get_first_day_of_month", ["20230114"], True, None, [], "20230102"),
    ("get_first_day_of_month", ["20230414"], True, None, [], "20230403"),
    ("get_first_day_of_month", ["20230601"], True, None, [], "20230601"),
    ("get_first_day_of_month", ["20230414"], False, "BR", ["20230403"], "20230401"),
    ("get_first_day_of_month", ["20230414"], True, "BR", ["20230403"], "20230404"),
    ("get_first_day_of_month", ["20230114"], (False, True), "BR", ["20230102"], "20230103"),
    ("get_first_day_of_month", ["20230601"], (False, True), "BR", ["20230601"], "20230602"),
    ("get_first_day_of_month", ["20230501"], (False, True), "BR", ["20230501"], "20230502"),
    ("get_last_day_of_month", ["20230614"], (None, False), None, [], "20230630"),
    ("get_last_day_of_month", ["20230914"], (None, False), None, [], "20230930"),
    ("get_last_day_of_month", ["20230414 23:59:50"], (None, False), None, [], "20230430"),
    ("get_last_day_of_month", ["20240214"], None, None, [], "20240229"),
    ("get_last_day_of_month", ["20200214"], False, None, [], "20200229"),
    ("get_last_day_of_month", ["20200214"], True, None, [], "20200228"),
    ("get_last_day_of_month", SAME_FOUR, (False, True), "BR", ["20230630"], "20230629"),
    ("get_last_day_of_month", SAME_FOUR, (False, True), "BR", ["20230629"], "20230630"),
    ("get_last_day_of_month", SAME_FOUR, False, None, ["20230630", "20230629"], "20230630"),
    ("get_last_day_of_month", ["20240214"], (False, True), "BR", ["20240229"], "20240228"),
    ("get_last_day_of_month", ["20240214"], (False, True), None, ["20240229"], "20240229"),
    ("is_first_day_of_month", ["20230601"], (None, True), None, [], True),
    ("is_first_day_of_month", ["20230602"], (None, True), None, [], False),
    ("is_first_day_of_month", ["20230401"], False, "BR", ["20230401"], False),
    ("is_first_day_of_month", ["20230402"], False, "BR", ["20230401"], True),
    ("is_first_day_of_month", ["20230401", "20230402"], True, "BR", ["20230401"], False),
    ("is_first_day_of_month", ["20230403"], True, "BR", ["20230401"], True),
    ("is_first_day_of_month", ["20230401"], False, "BR", ["20230403"], True),
    ("is_first_day_of_month", ["20230402", "20230403", "20230404"], False, "BR", ["20230403"],
     False),
    ("is_first_day_of_month", ["20230401", "20230402", "20230403"], True, "BR", ["20230403"],
     False),
    ("is_first_day_of_month", ["20230404"], True, "BR", ["20230403"], True),
    ("is_last_day_of_month", ["20230929"], None, None, [], False),
    ("is_last_day_of_month", ["20230930 23:59:50"], None, None, [], True),
    ("is_last_day_of_month", ["20230930"], False, None, [], True),
    ("is_last_day_of_month", ["20230929 23:59:50"], False, None, [], False),
    ("is_last_day_of_month", ["20230928"], True, "BR", ["20230929"], True),
    ("is_last_day_of_month", ["20230929 23:59:50"], True, "BR", ["20230929"], False),
    ("is_last_day_of_month", ["20230930"], False, "BR", ["20230929"], True),
    ("is_last_day_of_month", ["20230929 23:59:50"], False, "BR", ["20230929"], False),
]

QUARTERS = [
    ("get_first_day_of_quarter", ["20230214"], None, None, [], "20230101"),
    ("get_first_day_of_quarter", ["20230514"], None, None, [], "20230401"),
    ("get_first_day_of_quarter", ["20230824"], None, None, [], "20230701"),
    ("get_first_day_of_quarter", ["20231114"], None, None, [], "20231001"),
    ("get_first_day_of_quarter", ["20230214"], True, None, [], "20230102"),
    ("get_first_day_of_quarter", ["20230514"], True, None, [], "20230403"),
    ("get_first_day_of_quarter", ["20230824"], True, None, [], "20230703"),
    ("get_first_day_of_quarter", ["20231114"], True, None, [], "20231002"),
    ("get_first_day_of_quarter", ["20230214"], False, "BR", ["20230101"], "20230102"),
    ("get_first_day_of_quarter", ["20230514"], False, "BR", ["20230401"], "20230402"),
    ("get_first_day_of_quarter", ["20230824"], False, "BR", ["20230801"], "20230701"),
    ("get_first_day_of_quarter", ["20231114"], False, "BR", ["20231001"], "20231002"),
    ("get_first_day_of_quarter", ["20230214"], True, "BR", ["20230102"], "20230103"),
    ("get_first_day_of_quarter", ["20230514"], True, "BR", ["20230403"], "20230404"),
    ("get_first_day_of_quarter", ["20230824"], True, "BR", ["20230703"], "20230704"),
    ("get_first_day_of_quarter", ["20231114"], True, "BR", ["20231002"], "20231003"),
    ("get_last_day_of_quarter", ["20230202"], (None, False), None, [], "20230331"),
    ("get_last_day_of_quarter", ["20230502"], (None, False), None, [], "20230630"),
    ("get_last_day_of_quarter", ["20230802"], (None, False), None, [], "20230930"),
    ("get_last_day_of_quarter", ["20231102 23:59:50"], (None, False), None, [], "20231231"),
    ("get_last_day_of_quarter", ["20230202"], True, "BR", ["20230331"], "20230330"),
    ("get_last_day_of_quarter", ["20230202"], True, "BR", ["20230330"], "20230331"),
    ("get_last_day_of_quarter", ["20230202", "20230202 23:59:50"], True, "BR", ["20230329"],
     "20230331"),
    ("get_last_day_of_quarter", ["20230202"], False, "BR", ["20230331"], "20230330"),
    ("get_last_day_of_quarter", ["20230302"], False, "BR", ["20230330"], "20230331"),
    ("get_last_day_of_quarter", ["20230302", "20230302 23:59:50"], False, "BR", ["20230329"],
     "20230331"),
    ("is_first_day_of_quarter", ["20230401"], None, None, [], True),
    ("is_first_day_of_quarter", ["20230403"], None, None, [], False),
    ("is_first_day_of_quarter", ["20230403"], True, None, [], True),
    ("is_first_day_of_quarter", ["20230401", "20230402"], True, None, [], False),
    ("is_first_day_of_quarter", ["20230401"], False, "BR", ["20230401"], False),
    ("is_first_day_of_quarter", ["20230402"], False, "BR", ["20230401"], True),
    ("is_first_day_of_quarter", ["20230401", "20230402"], True, "BR", ["20230401"], False),
    ("is_first_day_of_quarter", ["20230403"], True, "BR", ["20230401"], True),
    ("is_first_day_of_quarter", ["20230401"], False, "BR", ["20230403"], True),
    ("is_first_day_of_quarter", ["20230402", "20230403", "20230404"], False, "BR", ["20230403"],
     False),
    ("is_first_day_of_quarter", ["20230401", "20230402", "20230403"], True, "BR", ["20230403"],
     False),
    ("is_first_day_of_quarter", ["20230404"], True, "BR", ["20230403"], True),
    ("is_last_day_of_quarter", ["20210331", "20210630", "20211231"], None, None, [], True),
    ("is_last_day_of_quarter", ["20210330", "20210615"], None, None, [], False),
    ("is_last_day_of_quarter", ["20231231"], None, None, [], True),
    ("is_last_day_of_quarter", ["20230930", "20231231", "20230331"], False, None, [], True),
    ("is_last_day_of_quarter", ["20230330", "20230629", "20231230"], False, "BR",
     ["20230331", "20230630", "20231231"], True),
    ("is_last_day_of_quarter", ["20230331", "20230630", "20231231"], False, "BR",
     ["20230331", "20230630", "20231231"], False),
]

# "BRT" is "BR" plus the added holiday, through the replaced look-up.
YEARS = [
    ("get_first_day_of_year", ["20230214"], None, None, [], "20230101"),
    ("get_first_day_of_year", ["20220214"], None, None, [], "20220101"),
    ("get_first_day_of_year", ["20210214"], None, None, [], "20210101"),
    ("get_first_day_of_year", ["20230214"], True, None, [], "20230102"),
    ("get_first_day_of_year", ["20220214"], True, None, [], "20220103"),
    ("get_first_day_of_year", ["20210214"], True, None, [], "20210101"),
    ("get_first_day_of_year", ["20230214"], (False, True), "BRT", ["20230101"], "20230102"),
    ("get_first_day_of_year", ["20230214"], (False, True), "BRT", ["20230102"], "20230103"),
    ("get_first_day_of_year", ["20230214"], (False, True), "BRT", ["20230103"], "20230102"),
    ("get_last_day_of_year", ["20230202"], (None, False), None, [], "20231231"),
    ("get_last_day_of_year", ["20230202"], True, "BR", ["20231229"], "20231228"),
    ("get_last_day_of_year", ["20230202", "20230202 23:59:50"], False, "BR", ["20231229"],
     "20231231"),
    ("is_first_day_of_year", ["20230101"], None, None, [], True),
    ("is_first_day_of_year", ["20230102"], None, None, [], False),
    ("is_first_day_of_year", ["20230101"], True, None, [], False),
    ("is_first_day_of_year", ["20230102"], True, None, [], True),
    ("is_first_day_of_year", ["20230101"], (False, True), "BR", ["20230101"], False),
    ("is_first_day_of_year", ["20230102"], (False, True), "BR", ["20230101"], True),
    ("is_first_day_of_year", ["20230101", "20230102"], (False, True), "BR", ["20230102"], False),
    ("is_first_day_of_year", ["20230103"], (False, True), "BR", ["20230102"], True),
    ("is_last_day_of_year", ["20211231", "20221231"], None, None, [], True),
    ("is_last_day_of_year", ["20231231"], (None, False), None, [], True),
    ("is_last_day_of_year", ["20211230"], None, None, [], False),
    ("is_last_day_of_year", ["20231230"], (None, False), None, [], False),
    ("is_last_day_of_year", ["20231229"], False, None, [], False),
    ("is_last_day_of_year", ["20231231", "20231230"], True, None, [], False),
    ("is_last_day_of_year", ["20231229"], True, None, [], True),
    ("is_last_day_of_year", ["20211231", "20221231", "20231229"], False, "BR",
     ["20211231", "20221231", "20231231"], False),
    ("is_last_day_of_year", ["20211230", "20221230", "20231230"], False, "BR",
     ["20211231", "20221231", "20231231"], True),
]


# Where the rules leave the choice: every holiday of a run is passed over, weekends are kept
# when bdays is false, and a period without an eligible day is left for the next eligible day.
CHOICES = [
    ("get_first_day_of_year", ["20210614"], False, "BR", [], "20210102"),
    ("get_first_day_of_week", ["20230614"], False, "BR", ["20230611", "20230612"], "20230613"),
    ("get_last_day_of_week", ["20230614"], False, "BR", ["20230617", "20230616"], "20230615"),
    ("get_last_day_of_month", ["20230914"], False, "BR", ["20230930", "20230929"], "20230928"),
    ("get_last_day_of_month", ["20231214"], False, "BR", ["20231231"], "20231230"),
    ("get_first_day_of_week", ["20230614"], True, "BR",
     ["20230612", "20230613", "20230614", "20230615", "20230616"], "20230619"),
    ("get_last_day_of_week", ["20230614"], True, "BR",
     ["20230612", "20230613", "20230614", "20230615", "20230616"], "20230609"),
]

# The last month, quarter and week of the calendar have the boundaries that exist; only the
# Saturday after 9999-12-31 (the last day of its week without bdays) lies out of range.
EDGES = [
    ("get_first_day_of_month", ["99991201", "99991231"], (None, True), None, [], "99991201"),
    ("get_last_day_of_month", ["99991201", "99991231"], (None, True), "BR", [], "99991231"),
    ("is_last_day_of_month", ["99991231"], (None, True), None, [], True),
    ("get_first_day_of_quarter", ["99991001", "99991231"], (None, True), "BR", [], "99991001"),
    ("get_last_day_of_quarter", ["99991001"], (None, True), None, [], "99991231"),
    ("is_last_day_of_quarter", ["99991231"], None, None, [], True),
    ("get_first_day_of_week", ["99991231"], None, None, [], "99991226"),
    ("get_last_day_of_week", ["99991231"], True, None, [], "99991231"),
    ("get_last_day_of_week", ["99991231"], False, None, [], OverflowError),
]


def expand(rows):
    for function, dates, bdays, code, extra, result in rows:
        for b in bdays if isinstance(bdays, tuple) else (bdays,):
            for date in dates:
                yield function, date, b, code, tuple(extra), result


@pytest.mark.parametrize("function, date, bdays, code, extra, result",
                         list(expand(WEEKS + MONTHS + QUARTERS + YEARS + CHOICES + EDGES)))
def test_boundary_tables(engine, function, date, bdays, code, extra, result):
    with with_further_holidays(extra):
        if result is OverflowError:
            with pytest.raises(OverflowError, match="^date value out of range$"):
                solve_call(engine, function, date, bdays, code)
        else:
            assert solve_call(engine, function, date, bdays, code) == result


@pytest.mark.parametrize("function, argument, result", [
    ("get_first_day_of_week", np.array([None, "20230614", "20230618", "20230616 23:59:50"],
                                       dtype=object),
     [None, Date(2023, 6, 11), Date(2023, 6, 18), Date(2023, 6, 11)]),
    ("get_last_day_of_week", np.array([None, "20230702", "20230703 23:59:50", "20230708"],
                                      dtype=object),
     [None] + [Date(2023, 7, 8)] * 3),
    ("is_first_day_of_week", np.array([None, "20230612", "20230611 23:59:50"], dtype=object),
     [False, False, True]),
    ("is_last_day_of_week", np.array([None, "20230609", "20230610", "20230611 23:59:50"],
                                     dtype=object),
     [False, False, True, False]),
    ("get_first_day_of_month", np.array(["20230414", "20230114", "20230601 23:59:50"]),
     [Date(2023, 4, 1), Date(2023, 1, 1), Date(2023, 6, 1)]),
    ("is_last_day_of_month", np.array([None, "20230929", "20230930 23:59:50"], dtype=object),
     [False, False, True]),
    ("get_last_day_of_quarter", np.array([None, "20230202", "20231102 23:59:50"], dtype=object),
     [None, Date(2023, 3, 31), Date(2023, 12, 31)]),
    ("is_first_day_of_quarter", np.array([None, "20230403", "20230401 23:59:50"], dtype=object),
     [False, False, True]),
    ("get_first_day_of_year", np.array([None, "20230214", "20220214", "20210214 23:59:50"],
                                       dtype=object),
     [None, Date(2023, 1, 1), Date(2022, 1, 1), Date(2021, 1, 1)]),
    ("is_last_day_of_year", np.array([None, "20211231", "20231230 23:59:50"], dtype=object),
     [False, True, False]),
])
def test_arrays_keep_their_element_types(function, argument, result):
    got = get_functions()[function](argument)
    assert isinstance(got, np.ndarray)
    assert got.dtype == (bool if function.startswith("is_") else object)
    assert got.tolist() == result
    if got.dtype == object:
        assert all(type(g) is Date for g in got if g is not None)


@pytest.mark.parametrize("function", ["get_first_day_of_week", "get_last_day_of_month",
                                      "is_first_day_of_quarter", "is_last_day_of_year"])
def test_empty_arrays_lists_and_argument_count(function):
    f = get_functions()[function]
    empty = f(np.array([]))
    assert empty.dtype == np.float64 and empty.size == 0
    with pytest.raises(ValueError, match="^Input value must be a a NumPy array.$"):
        f([None, "20230614"])
    with pytest.raises(TypeError,
                       match=f"^func_{function} takes 3 arguments but 4 was given.$"):
        f("20230614", False, None, None)


def test_dates_and_date_times_count_by_their_day():
    f = get_functions()["get_first_day_of_week"]
    for value in ["20230614", "20230616 23:59:50", Date(2023, 6, 17),
                  DateTime(2023, 6, 16, 23, 59, 50, tzinfo=datetime.timezone.utc)]:
        got = f(value)
        assert type(got) is Date and got == datetime.date(2023, 6, 11)
    assert f("20230614", bdays=True, calendar="BR") == Date(2023, 6, 12)
    assert evaluate_expression("get_last_day_of_month(d, True)",
                               {"d": Date(2020, 2, 14)}) == Date(2020, 2, 28)


def test_no_date_gives_null_or_false_with_one_warning(caplog):
    caplog.set_level("WARNING")
    functions = get_functions()
    assert functions["get_first_day_of_week"](None) is None
    assert functions["get_first_day_of_week"]("Invalid") is None
    assert functions["is_first_day_of_year"](None) is False
    assert functions["is_first_day_of_year"]("Invalid") is False
    assert [r.getMessage() for r in caplog.records] == [
        "Datetime to_date forced to default: None, <class 'NoneType'> -> None, <class 'NoneType'>",
        "Datetime to_date forced to default: Invalid, <class 'str'> -> None, <class 'NoneType'>",
    ] * 2
    assert {r.name for r in caplog.records} == {"orvanta.sdk.engines.expression.functions.base"}


def test_through_solve(engine):
    assert engine.solve("get_first_day_of_year('current_date', False)",
                        {"current_date": "20250527"}) == "20250101"
    assert engine.solve("get_last_day_of_month(d)", {"d": ["20230614", None]}) == ["20230630",
                                                                                  None]
    assert engine.solve("is_first_day_of_month(d)", {"d": ["20230601", "x"]}) == [True, False]


# ---- the holiday look-up replaced from Python --------------------------------------------------

QUERY = 'get_first_day_of_year(d, False, "BRT")'


def brt(extra_day, calls=None):
    def get_holidays(code, years):
        if calls is not None:
            calls.append((code, years))
        holidays = BUILT_IN("BR" if code == "BRT" else code, years=years)
        if code == "BRT":
            holidays[extra_day] = "Invented"
        return holidays

    return get_holidays


def test_replace_call_restore_call(engine):
    # Unknown to the built-in rules, "BRT" has no holidays.
    assert engine.solve(QUERY, {"d": "20230214"}) == "20230101"
    calls = []
    calendar.get_holidays = brt(Date(2023, 1, 2), calls)
    try:
        assert engine.solve(QUERY, {"d": "20230214"}) == "20230103"
        assert engine.solve(QUERY, {"d": "20230501"}) == "20230103"
        assert calls == [("BRT", [2023])] * 2  # once per (code, year) in each call
        calendar.get_holidays = brt(Date(2023, 1, 3))  # another replacement is asked afresh
        assert engine.solve(QUERY, {"d": "20230214"}) == "20230102"
    finally:
        calendar.get_holidays = BUILT_IN
    assert engine.solve(QUERY, {"d": "20230214"}) == "20230101"
    assert calendar.get_holidays("BR", years=[2023])[Date(2023, 1, 1)]


def test_mock_patch_is_asked_by_keyword_and_restored(engine):
    with mock.patch(LOOK_UP, side_effect=brt(Date(2023, 1, 2))) as patched:
        assert engine.solve(QUERY, {"d": "20230214"}) == "20230103"
        patched.assert_called_once_with("BRT", years=[2023])
        # A scan that crosses into the next year asks for that year too.
        assert engine.solve('get_last_day_of_week(d, True, "BRT")', {"d": "20221231"}) == \
            "20221230"
        assert ("BRT",) in [c.args for c in patched.call_args_list]
        assert sorted(c.kwargs["years"][0] for c in patched.call_args_list) == [2022, 2023]
    assert engine.solve(QUERY, {"d": "20230214"}) == "20230101"


def test_look_up_errors_pass_through_unchanged(engine):
    error = LookupError("no calendar BRT")
    with mock.patch(LOOK_UP, side_effect=error):
        with pytest.raises(LookupError) as raised:
            engine.solve(QUERY, {"d": "20230214"})
        assert raised.value is error
        # Nothing was kept: the next call asks again.
        with pytest.raises(LookupError):
            get_functions()["is_first_day_of_year"]("20230101", False, "BRT")
        # A null calendar asks no one.
        assert engine.solve("get_first_day_of_year(d, True)", {"d": "20230214"}) == "20230102"
    assert engine.solve(QUERY, {"d": "20230214"}) == "20230101"


@pytest.mark.parametrize("answer, first_day", [
    ({datetime.date(2023, 1, 1): "a", datetime.date(2023, 1, 2): "b"}, "20230103"),
    ({datetime.datetime(2023, 1, 1, 23, 0): "a"}, "20230102"),
    ({"2023-01-01": "a", "20230102": "b"}, "20230103"),
    ([Date(2023, 1, 1), Date(2023, 1, 2)], "20230103"),
    ({Date(2022, 1, 1): "another year"}, "20230101"),
    ({}, "20230101"),
])
def test_accepted_answers(engine, answer, first_day):
    with mock.patch(LOOK_UP, return_value=answer):
        assert engine.solve(QUERY, {"d": "20230214"}) == first_day


@pytest.mark.parametrize("answer, message", [
    (None, "get_holidays must answer a mapping of dates to names, not NoneType"),
    (5, "get_holidays must answer a mapping of dates to names, not int"),
    ({1: "a"}, "holiday dates must be dates, not int"),
    ({datetime.timedelta(1): "a"}, "holiday dates must be dates, not timedelta"),
    ([datetime.time(1)], "holiday dates must be dates, not time"),
])
def test_refused_answers(engine, answer, message):
    with mock.patch(LOOK_UP, return_value=answer):
        with pytest.raises(TypeError, match=f"^{message}$"):
            engine.solve(QUERY, {"d": "20230214"})


def test_concurrent_evaluations_each_ask_once_per_code_and_year(engine):
    calls = []

    def slow(code, years):
        calls.append((code, tuple(years)))
        time.sleep(0.05)  # widens the window in which the other threads ask too
        return brt(Date(2023, 1, 2))(code, years)

    dates = ["20230214"] * 10000  # large enough for the evaluation to release the GIL
    results = []
    with mock.patch(LOOK_UP, slow):
        threads = [threading.Thread(target=lambda: results.append(
            engine.solve('get_first_day_of_year(d, False, "BRT")', {"d": dates})))
            for _ in range(6)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    assert calls == [("BRT", (2023,))] * 6
    assert all(r == ["20230103"] * 10000 for r in results) and len(results) == 6


def test_a_look_up_may_evaluate_but_not_need_its_own_answer(engine):
    def nested(code, years):
        if code == "BRT":  # asks "BR" through the engine, from inside the look-up
            assert engine.solve('is_bday(d, "BR")', {"d": "20230102"}) is True
            return {**BUILT_IN("BR", years=years), Date(2023, 1, 2): "Invented"}
        return BUILT_IN(code, years=years)

    with mock.patch(LOOK_UP, nested):
        assert engine.solve(QUERY, {"d": "20230214"}) == "20230103"

    def selfish(code, years):
        return {} if engine.solve('is_bday(d, "BRT")', {"d": "20230102"}) else {}

    with mock.patch(LOOK_UP, selfish):
        with pytest.raises(RecursionError):
            engine.solve(QUERY, {"d": "20230214"})


@pytest.mark.parametrize("years", [2**63, [10**30], "abc", [2023, 1.5], 2**31])
def test_built_in_look_up_reads_years_as_python_does(years):
    # As datetime.date(year, 1, 1) reads a year: the same error kind and text.
    def python_error(y):
        try:
            datetime.date(y, 1, 1)
        except (TypeError, OverflowError) as e:
            return type(e), str(e)
        return None

    errors = [python_error(y) for y in ([years] if isinstance(years, int) else years)]
    kind, message = next(e for e in errors if e)
    with pytest.raises(kind) as raised:
        calendar.get_holidays("BR", years)
    assert str(raised.value) == message


CROSSED_LOOK_UPS = """
import threading
from orvanta.core.datetime import calendar
from expression import Expression

BUILT_IN = calendar.get_holidays
inside = threading.local()
both = threading.Barrier(2, timeout=30)

def get_holidays(code, years):
    if code == "X" and not getattr(inside, "depth", 0):
        inside.depth = 1
        both.wait()  # both pairs are being looked up before either needs the other's
        other = "20240102" if years[0] == 2023 else "20230102"
        Expression().solve('is_bday(d, "X")', {"d": [other] * 10000})
        inside.depth = 0
    return BUILT_IN("BR", years=years)

calendar.get_holidays = get_holidays
results = {}
def run(day):
    results[day] = Expression().solve('is_bday(d, "X")', {"d": [day] * 10000})[0]
threads = [threading.Thread(target=run, args=(d,)) for d in ("20230101", "20240101")]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(sorted(results.items()))
"""


def test_look_ups_that_need_each_others_pair_do_not_wait_on_each_other():
    # Each thread, inside its look-up, needs the pair the other is looking up: waiting for the
    # other would never end, so the child would hang (the timeout is only a guard).
    done = subprocess.run([sys.executable, "-c", CROSSED_LOOK_UPS], capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-800:]
    assert done.stdout.strip() == "[('20230101', False), ('20240101', False)]"
