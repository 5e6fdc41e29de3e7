"""The business-day and date-arithmetic functions through the engine: the tables of each
function with result kinds, further holidays from a replaced look-up, the three counting
conventions side by side, NumPy's business-day functions as an oracle, and the deprecated
days_range with its notice."""
import datetime
import json
import subprocess
import sys
from decimal import Decimal
from unittest import mock

import numpy as np
import pytest

from orvanta.core.datetime import Date, DateTime, calendar
from orvanta.sdk.engines.expression.functions.base import get_functions
from orvanta.sdk.engines.expression.interpreter import evaluate_expression

LOOK_UP = "orvanta.core.datetime.calendar.get_holidays"
BUILT_IN = calendar.get_holidays
F = get_functions()


def day(text):
    return datetime.datetime.strptime(text, "%Y%m%d").date()


def with_further_holidays(*extra):
    def get_holidays(code, years):
        holidays = BUILT_IN(code, years=years)
        if code == "BR":
            holidays.update({day(e): "Further" for e in extra if day(e).year in years})
        return holidays

    return mock.patch(LOOK_UP, get_holidays)


def warnings_of(caplog):
    return [r.getMessage() for r in caplog.records
            if r.name == "orvanta.sdk.engines.expression.functions.base"]


NULL_WARNING = ("Datetime to_date forced to default: None, <class 'NoneType'> -> None, "
                "<class 'NoneType'>")


# ---- is_bday ------------------------------------------------------------------------------------

def test_is_bday(engine, caplog):
    caplog.set_level("WARNING")
    assert engine.solve("is_bday(d)", {"d": "20240612"}) is True
    assert engine.solve("is_bday(d)", {"d": "20240615"}) is False
    assert engine.solve('is_bday(d, "BR")', {"d": "20260501"}) is False
    assert engine.solve('is_bday(d, "BR")', {"d": "20260102"}) is True
    assert F["is_bday"]("20260102", calendar="BR") is True
    assert F["is_bday"]("20260102 23:00:00") is True
    assert warnings_of(caplog) == []
    assert F["is_bday"]("invalid") is None
    assert F["is_bday"](None) is None
    assert F["is_bday"](12345678) is None
    assert F["is_bday"](True) is None
    assert warnings_of(caplog) == [
        "Datetime to_date forced to default: invalid, <class 'str'> -> None, <class 'NoneType'>",
        NULL_WARNING,
        "Datetime to_date forced to default: 12345678, <class 'int'> -> None, <class 'NoneType'>",
        "Datetime to_date forced to default: True, <class 'bool'> -> None, <class 'NoneType'>",
    ]
    assert engine.solve("is_bday(date, calendar)",
                        {"date": ["20260110", "20260111", "20260112", "20260501"],
                         "calendar": "BR"}) == [False, False, True, False]


def test_is_bday_arrays(caplog):
    caplog.set_level("WARNING")
    got = F["is_bday"](np.array(["20240612", "20240615", "20240613"]))
    assert got.dtype == bool and got.tolist() == [True, False, True]
    got = F["is_bday"](np.array(["20240612", None, "20240615"], dtype=object))
    assert got.dtype == object and got.tolist() == [True, None, False]
    assert warnings_of(caplog) == [NULL_WARNING]
    empty = F["is_bday"](np.array([]))
    assert empty.dtype == np.float64 and empty.size == 0
    rows = F["is_bday"](np.array([["20240612", "20240613"], ["20240614", "20240615"]]))
    assert rows.tolist() == [None, None]
    with pytest.raises(ValueError, match="^Input value must be a a NumPy array.$"):
        F["is_bday"](["20240612"])
    with pytest.raises(TypeError, match="^func_is_bday takes 2 arguments but 3 was given.$"):
        F["is_bday"]("20240612", None, None)


# ---- previous and next business day ----------------------------------------------------------

NEXT = [
    ("20240101", "ANBIMA", "20240102"), ("20240118", "ANBIMA", "20240119"),
    ("20240215", "ANBIMA", "20240216"), ("20240227", "ANBIMA", "20240228"),
    ("20240307", "ANBIMA", "20240308"), ("20240314", "ANBIMA", "20240315"),
    ("20240419", "ANBIMA", "20240422"), ("20240522", "ANBIMA", "20240523"),
    ("20240530", "ANBIMA", "20240531"), ("20240608", "ANBIMA", "20240610"),
    ("20240623", "ANBIMA", "20240624"), ("20240730", "ANBIMA", "20240731"),
    ("20240821", "ANBIMA", "20240822"), ("20240905", "ANBIMA", "20240906"),
    ("20241025", "ANBIMA", "20241028"), ("20241104", "ANBIMA", "20241105"),
    ("20241119", "ANBIMA", "20241121"), ("20240105", "BR", "20240108"),
    ("20240712", "BR", "20240715"), ("20240928", "BR", "20240930"),
    ("20241010", "BR", "20241011"), ("20241116", "BR", "20241118"),
]
PREVIOUS = [
    ("20240101", "BR", "20231229"), ("20240103", "BR", "20240102"),
    ("20240104", "ANBIMA", "20240103"), ("20240105", "ANBIMA", "20240104"),
    ("20240106", "ANBIMA", "20240105"), ("20240107", "ANBIMA", "20240105"),
    ("20240215", "BR", "20240214"), ("20240419", "BR", "20240418"),
    ("20240501", "BR", "20240430"), ("20240508", "ANBIMA", "20240507"),
    ("20240623", "BR", "20240621"), ("20240928", "BR", "20240927"),
    ("20241010", "BR", "20241009"), ("20241116", "ANBIMA", "20241114"),
    ("20241117", "BR", "20241114"), ("20241118", "BR", "20241114"),
    ("20241121", "ANBIMA", "20241119"), ("20241111", None, "20241108"),
]


@pytest.mark.parametrize("function, date, code, result",
                         [("next_bizday", *row) for row in NEXT] +
                         [("previous_bizday", *row) for row in PREVIOUS])
def test_previous_and_next_bizday(engine, function, date, code, result):
    assert engine.solve(f"{function}(d, c)", {"d": date, "c": code}) == result
    assert F[function](date, calendar=code) == day(result)


def test_previous_and_next_bizday_frame(caplog):
    caplog.set_level("WARNING")
    assert F["next_bizday"]("20240712 08:45:00", "BR") == Date(2024, 7, 15)
    got = F["next_bizday"](DateTime(2024, 7, 12, 8, 45, tzinfo=datetime.timezone.utc), "BR")
    assert type(got) is Date and got == Date(2024, 7, 15)
    for value in [None, 141212, "2023-07-04", "invalid", "20231515"]:
        assert F["previous_bizday"](value, "BR") is None
    assert len(warnings_of(caplog)) == 5
    got = F["next_bizday"](np.array(["20240712", None, "20240105"], dtype=object), "BR")
    assert got.dtype == object and got.tolist() == [Date(2024, 7, 15), None, Date(2024, 1, 8)]
    with pytest.raises(TypeError, match="^func_next_bizday takes 2 arguments but 3 was given.$"):
        F["next_bizday"]("20240712", "BR", None)


# ---- nth business day, nth calendar day ------------------------------------------------------

NTH_BIZDAY = [
    ("1st", 1, 2023, "20230102"), ("6th", 1, 2023, "20230109"), ("12th", 6, 2023, "20230619"),
    ("10th", 10, 2023, "20231016"), ("2nd", 2, 2024, "20240202"), ("7th", 2, 2024, "20240209"),
    ("13th", 7, 2024, "20240717"), ("20th", 8, 2024, "20240828"),
    ("first", 11, 2024, "20241101"), ("second", 11, 2024, "20241104"),
    ("third", 11, 2024, "20241105"), ("15th", 11, 2024, "20241125"),
    ("3rd", 3, 2025, "20250307"), ("8th", 3, 2025, "20250314"), ("14th", 8, 2025, "20250820"),
    ("21st", 9, 2025, "20250929"), ("4th", 4, 2026, "20260407"), ("9th", 4, 2026, "20260414"),
    ("16th", 9, 2026, "20260923"), ("5th", 5, 2027, "20270507"), ("11th", 5, 2027, "20270517"),
    ("18th", 10, 2027, "20271027"),
]
NTH_NORMAL_DAY = [
    ("15th", 11, 2024, "ANBIMA", "20241115"), ("1st", 2, 2025, "ANBIMA", "20250201"),
    ("3rd", 1, 2027, "BR", "20270103"), ("7th", 4, 2024, "BR", "20240407"),
    ("29th", 7, 2023, "ANBIMA", "20230729"), ("18th", 11, 2023, "ANBIMA", "20231118"),
    ("23rd", 8, 2025, "ANBIMA", "20250823"), ("25th", 10, 2025, "ANBIMA", "20251025"),
    ("30th", 6, 2023, "ANBIMA", "20230630"), ("28th", 2, 2024, "ANBIMA", "20240228"),
    ("3rd", 1, 2027, None, "20270103"),
]


@pytest.mark.parametrize("position, month, year, result", NTH_BIZDAY)
def test_nth_bizday(engine, position, month, year, result):
    assert engine.solve('nth_bizday(p, m, y, "ANBIMA")',
                        {"p": position, "m": month, "y": year}) == result


@pytest.mark.parametrize("position, month, year, code, result", NTH_NORMAL_DAY)
def test_nth_normal_day(engine, position, month, year, code, result):
    assert engine.solve("nth_normal_day(p, m, y, c)",
                        {"p": position, "m": month, "y": year, "c": code}) == result


def test_nth_day_conversions_and_nulls(caplog):
    caplog.set_level("WARNING")
    for f in (F["nth_bizday"], F["nth_normal_day"]):
        assert f(None, None, None) is None
        assert f(None, 11, 2024) is None
        assert f("15th", None, 2024) is None
        assert f("15th", 11, "invalid") is None
    assert caplog.records == []
    assert F["nth_bizday"](3, "11", 2024.9, calendar="ANBIMA") == Date(2024, 11, 5)
    assert F["nth_bizday"]("15th", 11, 2024, calendar="ANBIMA") == Date(2024, 11, 25)
    assert F["nth_normal_day"]("15th", 11, 2024, calendar="ANBIMA") == Date(2024, 11, 15)
    got = F["nth_bizday"](np.array(["first", None, "third"], dtype=object), 11, 2024, "ANBIMA")
    assert got.tolist() == [Date(2024, 11, 1), None, Date(2024, 11, 5)]
    with pytest.raises(TypeError,
                       match="^func_nth_normal_day takes 4 arguments but 2 was given.$"):
        F["nth_normal_day"]("1st", 1)
    with pytest.raises(ValueError, match="There is no 23rd business day in 2024-02"):
        F["nth_bizday"]("23rd", 2, 2024)


# ---- business day counted from a day or a weekday ---------------------------------------------

FROM_DAY = [
    ("first", "20241119", "20241121", "20241118"), ("second", "20231225", "20231227", "20231221"),
    ("third", "20250101", "20250106", "20241227"), ("first", "20240515", "20240516", "20240514"),
    ("second", "20240930", "20241002", "20240926"), ("third", "20241231", "20250106", "20241226"),
    ("first", "20241111", "20241112", "20241108"), ("second", "20240801", "20240805", "20240730"),
    ("third", "20240229", "20240305", "20240226"), ("first", "20240704", "20240705", "20240703"),
    ("second", "20240315", "20240319", "20240313"), ("third", "20241224", "20241230", "20241219"),
    ("first", "20240501", "20240502", "20240430"), ("second", "20240915", "20240917", "20240912"),
    ("third", "20241212", "20241217", "20241209"), ("first", "20241105", "20241106", "20241104"),
    ("second", "20240620", "20240624", "20240618"), ("third", "20241010", "20241015", "20241007"),
    ("first", "20241210", "20241211", "20241209"), ("second", "20240815", "20240819", "20240813"),
    ("first", "20241121", "20241122", "20241119"),
]
FROM_WEEKDAY = [
    ("first", "Fri", "20240503", "20240503", "20240426"),
    ("second", "Fri", "20240517", "20240524", "20240503"),
    ("first", "Wed", "20240710", "20240710", "20240703"),
    ("first", "Thu", "20240725", "20240725", "20240718"),
    ("third", "Wed", "20240814", "20240828", "20240724"),
    ("second", "Thu", "20240822", "20240829", "20240808"),
    ("second", "Mon", "20240909", "20240916", "20240826"),
    ("third", "Fri", "20240913", "20240927", "20240823"),
    ("second", "Tue", "20241008", "20241015", "20240924"),
    ("second", "Thu", "20241010", "20241017", "20240926"),
    ("second", "Wed", "20241023", "20241030", "20241009"),
    ("third", "Mon", "20241104", "20241118", "20241014"),
    ("third", "Tue", "20241112", "20241126", "20241022"),
    ("first", "Wed", "20241114", "20241127", "20241113"),
    ("second", "Wed", "20241114", "20241204", "20241106"),
    ("third", "Wed", "20241114", "20241211", "20241030"),
    ("first", "Wed", "20241119", "20241127", "20241113"),
    ("third", "Tue", "20241119", "20241203", "20241029"),
    ("third", "Thu", "20241121", "20241205", "20241031"),
    ("first", "Mon", "20241202", "20241202", "20241125"),
    ("third", "Mon", "20241202", "20241216", "20241111"),
    ("third", "Tue", "20241219", "20250107", "20241203"),
    ("first", "Wed", "20241115", "20241127", "20241113"),
    ("first", "wed", "20241125", "20241127", "20241113"),
    ("third", "Wed", "20250102", "20250122", "20241204"),
]


@pytest.mark.parametrize("position, date, after, before", FROM_DAY)
def test_bizday_from_a_day(engine, position, date, after, before):
    args = {"p": position, "d": date}
    assert engine.solve('bizday_after_specific_day(p, d, "ANBIMA")', args) == after
    assert engine.solve('bizday_before_specific_day(p, d, "ANBIMA")', args) == before


@pytest.mark.parametrize("position, weekday, date, after, before", FROM_WEEKDAY)
def test_bizday_from_a_weekday(engine, position, weekday, date, after, before):
    args = {"p": position, "w": weekday, "d": date}
    assert engine.solve('bizday_after_specific_weekday(p, w, d, "ANBIMA")', args) == after
    assert engine.solve('bizday_before_specific_weekday(p, w, d, "ANBIMA")', args) == before


def test_bizday_from_a_day_or_weekday_frame(caplog):
    caplog.set_level("WARNING")
    for name in ("bizday_after_specific_day", "bizday_before_specific_day"):
        assert F[name](None, None, "ANBIMA") is None
        assert F[name](None, "20240501", "ANBIMA") is None
    for name in ("bizday_after_specific_weekday", "bizday_before_specific_weekday"):
        assert F[name](None, None, None, "ANBIMA") is None
        assert F[name]("first", None, "20241114", "ANBIMA") is None
    assert warnings_of(caplog) == [NULL_WARNING] * 4
    got = F["bizday_after_specific_weekday"](np.array(["first", "second", None, "third"],
                                                      dtype=object), "Wed", "20241114", "ANBIMA")
    assert got.tolist() == [Date(2024, 11, 27), Date(2024, 12, 4), None, Date(2024, 12, 11)]
    # Only the position is spread: an array of dates is no date.
    caplog.clear()
    got = F["bizday_after_specific_day"](np.array(["first", "second"]),
                                         np.array(["20241119"]), "ANBIMA")
    assert got.tolist() == [None, None] and len(warnings_of(caplog)) == 2
    moment = DateTime(2024, 11, 19, 23, 0, tzinfo=datetime.timezone.utc)
    assert F["bizday_after_specific_day"]("first", moment, calendar="ANBIMA") == \
        Date(2024, 11, 21)
    with pytest.raises(ValueError, match=r"^Invalid day expression: '1\.5 bizday after 19th day'$"):
        F["bizday_after_specific_day"](1.5, "20241119")


# ---- date_delta ---------------------------------------------------------------------------------

JUNE_SUNDAYS = ("20230604", "20230611", "20230618", "20230625")
DELTA = [
    # (date, period, periodicity, calendar, result)
    ("20230630", 1, "D", None, "20230701"), ("20230630", "1", "D", None, "20230701"),
    ("20230630", 1.0, "D", None, "20230701"), ("20230630", 5, "D", None, "20230705"),
    ("20230630", 10, "D", None, "20230710"), ("20230630", 10.5, "D", None, "20230710"),
    ("20230630", -10, "D", None, "20230620"), ("20230630", -10.5, "D", None, "20230620"),
    ("20230630", 1, "D", "BR", "20230701"), ("20230630", "1", "D", "BR", "20230701"),
    ("20230630", 5, "D", "BR", "20230705"), ("20230630", -10.5, "D", "BR", "20230620"),
    ("20230630", 10.5, "D", "BR", "20230710"),
    ("20230630", 1, "B", None, "20230703"), ("20230630", 5, "B", None, "20230707"),
    ("20230630", -10, "B", None, "20230616"), ("20230630", -10.5, "B", None, "20230616"),
    ("20230630", 10, "B", None, "20230714"), ("20230630", 10.5, "B", None, "20230714"),
    ("20230614", 1, "B", "BR", "20230615"), ("20230614", 5, "B", "BR", "20230621"),
    ("20230614", -10, "B", "BR", "20230530"), ("20230614", -10.5, "B", "BR", "20230530"),
    ("20230614", 10, "B", "BR", "20230628"), ("20230614", 10.5, "B", "BR", "20230628"),
    ("20230630", 1, "W", None, "20230707"), ("20230630", 2.5, "W", None, "20230714"),
    ("20230630", -2.5, "W", None, "20230616"),
    ("20230630", 1, "M", None, "20230730"), ("20230630", 3.5, "M", None, "20230930"),
    ("20230630", -2.5, "M", None, "20230430"),
    ("20230630", 1, "Y", None, "20240630"), ("20230630", 2.5, "Y", None, "20250630"),
    ("20230630", -1.5, "Y", None, "20220630"),
    (None, 1, "D", None, None), ("invalid", 1, "B", "BR", None), ("Invalid", 1, "M", None, None),
    ("20230630", None, "D", None, None), ("20230630", "invalid", "D", None, None),
]


@pytest.mark.parametrize("date, period, periodicity, code, result", DELTA)
def test_date_delta(engine, date, period, periodicity, code, result):
    with with_further_holidays(*JUNE_SUNDAYS):
        assert engine.solve("date_delta(d, p, f, c)",
                            {"d": date, "p": period, "f": periodicity, "c": code}) == result


def test_date_delta_values_and_sequences():
    f = F["date_delta"]
    assert f(Date(2023, 6, 30), 1, "B") == Date(2023, 7, 3)
    got = f(DateTime(2023, 6, 30, 12, 0, tzinfo=datetime.timezone.utc), -5, periodicity="B")
    assert type(got) is Date and got == Date(2023, 6, 23)
    got = f("20230630", np.array([1, 2, 3]))
    assert got.dtype == object and got.tolist() == [Date(2023, 7, 1), Date(2023, 7, 2),
                                                    Date(2023, 7, 3)]
    assert f("20230630", [1, None, 3], "M", "BR").tolist() == [Date(2023, 7, 30), None,
                                                               Date(2023, 9, 30)]
    dates = np.array([Date(2023, 6, 30), Date(2023, 7, 1), Date(2023, 7, 2)], dtype=object)
    assert f(dates, 1).tolist() == [Date(2023, 7, 1), Date(2023, 7, 2), Date(2023, 7, 3)]
    mixed = [Date(2023, 6, 30), "20230701", None, "date",
             DateTime(2023, 7, 2, 12, 0, tzinfo=datetime.timezone.utc), "20230701"]
    assert f(mixed, [1, 2, 3, 1, 0, None]).tolist() == [
        Date(2023, 7, 1), Date(2023, 7, 3), None, None, Date(2023, 7, 2), None]
    for periodicity, expected in [("D", Date(2023, 7, 1)), ("W", Date(2023, 7, 7)),
                                  ("M", Date(2023, 7, 30)), ("Y", Date(2024, 6, 30))]:
        got = f(np.array([None, "20230630", "invalid"], dtype=object), 1, periodicity)
        assert got.dtype == object and got.tolist() == [None, expected, None]
    with pytest.raises(ValueError, match="^`period` array cannot have string type$"):
        f(dates, [1, 2.0, "3"], "Y")
    with pytest.raises(ValueError, match="^`date` and `period` must have the same length$"):
        f(["20230630", "20230701"], [1])
    with pytest.raises(ValueError, match="^`date` and `period` must have the same length$"):
        f([], [1])
    for empty in (f([], []), f(np.array([]), 1), f(np.array([]), "20230630"),
                  f("20230630", np.array([]))):
        assert empty.dtype == np.float64 and empty.size == 0
    assert f(np.array(["20230630"]), "x") is None
    assert f("invalid", [1, 2]) is None
    assert f(20230630, 1) is None
    with pytest.raises(TypeError):
        f("20230630")
    with pytest.raises(ValueError, match="^Invalid periodicity"):
        f("20230630", 1, "INVALID")
    assert f(None, 1, "INVALID") is None


def test_date_delta_with_further_holidays_in_arrays():
    with with_further_holidays(*JUNE_SUNDAYS):
        for first in ("20230614", Date(2023, 6, 14)):
            got = F["date_delta"](np.array([None, first, "invalid"], dtype=object), 1, "B", "BR")
            assert got.tolist() == [None, Date(2023, 6, 15), None]


# ---- dates_diff ---------------------------------------------------------------------------------

DIFF = [
    ("20230614", "20230618", "D", None, 4), ("20230618", "20230614", "D", None, -4),
    ("20230614", "20230614", "D", None, 0), ("20230614", "20230618", "D", "BR", 4),
    ("20230430", "20230502", "B", "ANBIMA", 1), ("20230610", "20230619", "B", None, 6),
    ("20230614", "20230704", "W", None, 2), ("20230614", "20230614", "W", None, 0),
    ("20230614", "20240101", "M", None, 6), ("20230101", "20230401", "M", None, 3),
    ("20230401", "20230101", "M", None, -3), ("20230614", "20230614", "M", None, 0),
    ("20230614", "20320614", "Y", None, 9), ("20200101", "20230101", "Y", None, 3),
    ("20230101", "20200101", "Y", None, -3), ("20230614", "20230614", "Y", None, 0),
    (None, "20230618", "D", None, None), ("20230614", None, "B", None, None),
    ("Invalid", "20230618", "W", None, None), ("20230614", "Invalid", "Y", None, None),
    (None, "20230618", "INVALID", None, None),
    # Remainders are dropped toward zero, in both directions, as dateutil's relativedelta
    # counts them (2025-02-28 back to 2024-02-29 is 11 months and 28 days).
    ("20230614", "20230601", "W", None, -1), ("20230131", "20230228", "M", None, 1),
    ("20230228", "20230131", "M", None, 0), ("20230315", "20230114", "M", None, -2),
    ("20240229", "20250228", "Y", None, 1), ("20250228", "20240229", "Y", None, 0),
    # "B": the start never counts, the end does when it is a business day (either way).
    ("20230701", "20230703", "B", None, 1), ("20230703", "20230701", "B", None, 0),
    ("20230703", "20230630", "B", None, -1),
]


@pytest.mark.parametrize("start, end, periodicity, code, result", DIFF)
def test_dates_diff(engine, start, end, periodicity, code, result):
    with with_further_holidays("20230615", "20230616"):
        assert engine.solve("dates_diff(s, e, f, c)",
                            {"s": start, "e": end, "f": periodicity, "c": code}) == result


def test_dates_diff_arrays_and_errors(engine):
    f = F["dates_diff"]
    got = f(np.array(["20230614", "20230615", "20230616"]), ["20230618"] * 3)
    assert got.dtype == np.int64 and got.tolist() == [4, 3, 2]
    assert f(["20230614", "20230615", Date(2023, 6, 16)], "20230618").tolist() == [4, 3, 2]
    assert f(["20230614", "20230615", Date(2023, 6, 16)], Date(2023, 6, 18)).tolist() == [4, 3, 2]
    assert f(Date(2023, 6, 14), ["20230618", "20230619", Date(2023, 6, 20)]).tolist() == [4, 5, 6]
    for starts, end, periodicity, result in [
        ([None, "20230614", "invalid"], "20230618", "D", [None, 4, None]),
        ([None, "20230610", "invalid"], "20230619", "B", [None, 6, None]),
        (["20230704", "20230614", "invalid"], "20230704", "W", [0, 2, None]),
        (["20240101", "20230614", "invalid"], "20240101", "M", [0, 6, None]),
        (["20320614", "20230614", "invalid"], "20320614", "Y", [0, 9, None]),
    ]:
        got = f(np.array(starts, dtype=object), end, periodicity)
        assert got.dtype == object and got.tolist() == result
    for empty in (f([], "20230618"), f(np.array([]), np.array([]), "INVALID"),
                  f("20230618", [])):
        assert empty.dtype == np.float64 and empty.size == 0
    with pytest.raises(ValueError, match="^`start_date` and `end_date` must have the same length$"):
        f(["20230614", "20230615"], ["20230618"])
    with pytest.raises(ValueError, match="^`start_date` and `end_date` must have the same length$"):
        f(["20230614"], [])
    with pytest.raises(ValueError, match=r"^Invalid periodicity. Please choose one of the "
                                         r"following: D, B, W, M, Y.$"):
        f("20230731", "20230805", "INVALID")
    assert f(["20230614"], "x") is None and f(["20230614"], 3) is None and f(None, []) is None
    assert f(20230614, "20230618") is None
    assert f("20230430", "20230502", calendar="ANBIMA", periodicity="B") == 1
    assert engine.solve('dates_diff(s, e, "B", "ANBIMA")', {"s": "20230430", "e": "20230502"}) == 1
    with pytest.raises(TypeError):
        f("20230614")
    with pytest.raises(TypeError):
        f("20230614", "20230618", "D", None, None)


def test_dates_diff_docstring():
    doc = F["dates_diff"].__doc__
    assert F["dates_diff"].__name__ == "func_dates_diff"
    assert doc.startswith("Calculates the difference between a range of dates.")
    assert ("The unit of time to measure the difference ('D' for days, 'M' for months, "
            "'Y' for years, etc.). Defaults to 'D'.") in doc
    assert "Returns None if either date is None or if input types are unsupported." in doc
    assert '>>> func_dates_diff("20230614", "20230618", "D")\n    4' in doc
    assert F["dates_diff"]("20230614", "20230618", "D") == 4


def test_dates_diff_number_dates_log_nothing(caplog):
    caplog.set_level("WARNING")
    assert F["dates_diff"](20230614, "20230618") is None
    assert warnings_of(caplog) == []
    assert F["dates_diff"]("Invalid", "20230618") is None
    assert len(warnings_of(caplog)) == 1


# ---- the three counting conventions, and NumPy as an oracle -------------------------------------

def test_three_counting_conventions_side_by_side(engine):
    # Saturday 2023-07-01 to Wednesday 2023-07-05, 4 July a business day.
    args = {"s": "20230701", "e": "20230705"}
    assert engine.solve('dates_diff(s, e, "B")', args) == 3       # start out, end in
    assert engine.solve('days_range(s, e, "B")', args) == 2.0     # start in, end out
    assert engine.solve('date_delta(s, 3, "B")', args) == "20230705"  # start not counted
    assert engine.solve("dates_diff(s, e)", args) == 4
    assert engine.solve("days_range(s, e)", args) == 4.0
    assert engine.solve("date_delta(s, 4)", args) == "20230705"


def br_holidays(first, last):
    years = range(first, last + 1)
    return np.array(sorted(BUILT_IN("BR", years=list(years))), dtype="datetime64[D]")


def test_business_days_agree_with_numpy():
    holidays = br_holidays(2022, 2026)
    starts = np.arange(np.datetime64("2023-01-01"), np.datetime64("2024-01-01"), 11)
    periods = [1, 2, 5, 9, 30, 250, -1, -4, -30, -251]
    for start in starts:
        text = str(start).replace("-", "")
        for n in periods:
            got = F["date_delta"](text, n, "B", "BR")
            if np.is_busday(start, holidays=holidays):
                expected = np.busday_offset(start, n, holidays=holidays)
            else:  # from a day off: the first step lands on the next (previous) business day
                roll = "forward" if n > 0 else "backward"
                expected = np.busday_offset(start, n - 1 if n > 0 else n + 1, roll=roll,
                                            holidays=holidays)
            assert np.datetime64(got) == expected, (text, n)
            # dates_diff leaves the start out and counts the end, in both directions; NumPy
            # counts [a, b).
            end = np.datetime64(got)
            a, b = sorted([start, end])
            count = (np.busday_count(start + 1, end + 1, holidays=holidays) if n > 0
                     else -np.busday_count(end, start, holidays=holidays))
            assert F["dates_diff"](text, got, "B", "BR") == count
            assert F["days_range"](text, str(np.datetime64(got)).replace("-", ""), "B", "BR") \
                == (1.0 if n > 0 else -1.0) * np.busday_count(a, b, holidays=holidays)


SPANS_TO_THE_LAST_DAY = """
import json
from expression import Expression
starts = [f"{y:04d}{m:02d}{d:02d}" for y, m, d in
          zip(range(1, 10000, 3), [1, 3, 5, 7, 11, 12] * 600, [1, 5, 17, 28, 30, 31] * 600)]
print(json.dumps([starts, Expression().solve('dates_diff(X, "99991231", "B", "BR")',
                                             {"X": starts})]))
"""


def test_business_days_to_the_last_day_agree_with_numpy():
    # 9999-12-31 is a common open-ended sentinel: 3,333 spans from every age of the calendar.
    # Run in a child whose timeout only guards against a walk over the years of every row
    # (tens of milliseconds a row).
    done = subprocess.run([sys.executable, "-c", SPANS_TO_THE_LAST_DAY], capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr[-800:]
    starts, counts = json.loads(done.stdout)
    holidays = br_holidays(1, 9999)
    begin = np.array([f"{s[:4]}-{s[4:6]}-{s[6:]}" for s in starts], dtype="datetime64[D]")
    assert counts == np.busday_count(begin + 1, np.datetime64("10000-01-01"),
                                     holidays=holidays).tolist()


# ---- days_range ---------------------------------------------------------------------------------

NOTICE = "Expression Engine 'days_range' is deprecated use 'dates_diff' instead."


@pytest.mark.parametrize("start, end, periodicity, code, result", [
    ("20230701", "20230701", "D", None, 0.0), ("20230701", "20230705", "D", None, 4.0),
    ("20230705", "20230701", "D", None, -4.0), ("20240101", "20241231", "D", "BR", 365.0),
    ("20230705", "20230705", "B", None, 0.0), ("20230701", "20230705", "B", None, 2.0),
    ("20230705", "20230701", "B", None, -2.0), ("20240101", "20241231", "B", "BR", 252.0),
    ("20230705", "20230701.0", "D", None, -4.0), ("20240101", "20241231.0", "D", "BR", 365.0),
    (20230705.0, "20230701", "D", None, -4.0), ("Any", "Any", "D", None, 0),
    ("20230705", None, "D", None, 0), ("20230705", "2023070.01", "D", None, 0),
])
def test_days_range(engine, caplog, start, end, periodicity, code, result):
    caplog.set_level("WARNING")
    got = engine.solve("days_range(s, e, f, c)", {"s": start, "e": end, "f": periodicity,
                                                  "c": code})
    assert got == result and type(got) is type(result)
    assert [(r.name, r.getMessage()) for r in caplog.records] == [
        ("orvanta.sdk.engines.expression.functions.date", NOTICE)]


def test_days_range_arrays_signs_and_errors(caplog):
    caplog.set_level("WARNING")
    f = F["days_range"]
    assert f("20230705", np.array([20230704])) == -1.0
    assert f("20230705", np.array([20230701])) == -4.0
    assert f("20230705", np.array([20230710]), "B") == 3.0
    assert f("20230705", np.array([20230710]), "D") == 5.0
    assert f("20230705", np.array([20230701, 20230710])) == -4.0
    assert f("20230705", np.array([20230701.0])) == -4.0
    got = f("20230705", np.array([20230701, 0]))
    assert got == 0 and type(got) is int
    assert f("20230705") == 0
    backward_empty = f("20230709", "20230708", "B")
    assert backward_empty == 0 and np.signbit(backward_empty)
    with pytest.raises(TypeError, match="^argument of type 'int' is not iterable$"):
        f(20230701, "20230705")
    with pytest.raises(TypeError, match="^argument of type 'bool' is not iterable$"):
        f("20230705", True)
    with pytest.raises(ValueError, match="^Invalid periodicity"):
        f("20230705", "20230701", "W")
    assert f("20230705", None, "W") == 0
    assert f("20230705", "20230701.0.0") == -4.0
    # Texts the cast reads but ISO text does not are no dates here.
    for loose in ("202312 4", "２０２３0704", "20230704\t01:02:03"):
        got = f(loose, "20231210")
        assert got == 0 and type(got) is int
    # A host's own object is no date once `".0" in value` has answered, which refuses a
    # Decimal as it refuses an int.
    for opaque in ({20230701}, frozenset(["20230701"]), {".0"}):
        got = f("20230705", opaque)
        assert got == 0 and type(got) is int
    for refused in (Decimal("20230701"), Decimal("20230701.0")):
        with pytest.raises(TypeError) as raised:
            f("20230705", refused)
        with pytest.raises(TypeError) as python:
            ".0" in refused
        assert str(raised.value) == str(python.value)
    assert caplog.records and all(r.getMessage() == NOTICE for r in caplog.records)
    assert len(caplog.records) == 22
    with pytest.raises(TypeError):
        f()


def removing_trailing_zeros(text):
    """The cleaning's steps in Python: one trailing ".0" off at a time until a date shows
    (the text kept whole, its end moved, so that a long tail costs one walk here too)."""
    end = len(text)
    while text.endswith(".0", 0, end):
        end -= 2
        if end == 8 and text[:8].isdigit():
            return datetime.date(int(text[:4]), int(text[4:6]), int(text[6:8]))
    return None


@pytest.mark.parametrize("start", ["20230701" + ".0" * 1000, "20230701" + ".0" * 300_000,
                                   "2023070" + ".0" * 300_000, "20230701.01" + ".0" * 300_000])
def test_days_range_removes_a_long_tail_of_zeros_in_one_walk(start):
    got = F["days_range"](start, "20230705")
    begin = removing_trailing_zeros(start)
    expected = 0 if begin is None else float((datetime.date(2023, 7, 5) - begin).days)
    assert got == expected and type(got) is type(expected)


# ---- a replaced look-up is read when the functions run ----------------------------------------

def test_replaced_holidays_are_read_at_each_call(engine):
    """A look-up answering one mutable dict: a date added to it shows from the next call on,
    through solve, evaluate_expression and a direct call of a table function alike; within one
    call each (code, year) is asked once."""
    holidays, asked = {}, []

    def lookup(code, years):
        asked.append((code, tuple(years)))
        return holidays

    calls = [
        (lambda: engine.solve('is_bday("20240612", "XX")', {}), True, False),
        (lambda: F["next_bizday"]("20240611", "XX").strftime(), "20240612", "20240613"),
        (lambda: F["date_delta"]("20240611", 1, "B", "XX").strftime(), "20240612", "20240613"),
        (lambda: evaluate_expression('days_range("20240611", "20240614", "B", "XX")', {}),
         3.0, 2.0),
        (lambda: F["is_last_day_of_month"]("20240628", True, "XX"), True, False),
    ]
    calendar.get_holidays = lookup
    try:
        for run, before, after in calls:
            holidays.clear()
            assert run() == before
            holidays.update(dict.fromkeys([day("20240612"), day("20240628")], "Added"))
            assert run() == after
        asked.clear()
        dates = np.array(["20240612", "20240613", "20250101"] * 1000)
        assert F["is_bday"](dates, "XX").tolist() == [False, True, True] * 1000
        assert sorted(asked) == [("XX", (2024,)), ("XX", (2025,))]
    finally:
        calendar.get_holidays = BUILT_IN
    assert engine.solve('is_bday("20240612", "XX")', {}) is True
