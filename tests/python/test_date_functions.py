"""The date cast, clock, calendar-field and conversion functions from Python: the result
tables through `solve` (text inputs) and through the function-table callables (date values,
arrays and their element types), Python's `datetime` as the oracle over a corpus of dates,
formats and texts, the host date classes (`orvanta.core.datetime`) and the fixed clock."""
import datetime as dt
import logging
import os
import subprocess
import sys
import time

import numpy as np
import pandas as pd
import pytest

import _core
from orvanta.core.datetime import Date, DateTime
from expression import Expression
from orvanta.sdk.engines.expression.functions.base import get_functions
from orvanta.sdk.engines.expression.interpreter import evaluate_expression

UTC = dt.timezone.utc
BASE_LOGGER = "orvanta.sdk.engines.expression.functions.base"
F = get_functions()


def call(name, *args, **kwargs):
    return F[name](*args, **kwargs)


def described(value):
    """A result with its kind: arrays as (dtype, elements), scalars as (type name, value)."""
    if isinstance(value, np.ndarray):
        return (str(value.dtype), [described(e) for e in value.tolist()])
    return (type(value).__name__, value)


# ---- through solve: text inputs ------------------------------------------------------------

SOLVE_CASES = [
    ('to_date_format("20230630")', "20230630"),
    ('to_date_format("20230630", "%Y/%m/%d")', "2023/06/30"),
    ('to_date_format(["20230630", "invalid"], "%Y-%m-%d")', ["2023-06-30", None]),
    ('from_date_format("2023-06-30", "%Y-%m-%d")', "20230630"),
    ('from_date_format("2023/06/30", "%Y/%m/%d", True)', "20230630 00:00:00"),
    ('from_date_format("01/01/2031", "%d/%m/%Y")', "20310101"),
    ('from_date_format([None, "2023-06-30", "2023/06/30"], "%Y-%m-%d")', [None, "20230630", None]),
    ('to_ordinal_days("20230701")', 738702),
    ('to_ordinal_days([None, "00010101", "00011231"])', [None, 1, 365]),
    ("from_ordinal_days(1)", "00010101"),
    ("from_ordinal_days([1, 365, 737792])", ["00010101", "00011231", "20210102"]),
    ("from_ordinal_days(0)", None),
    ('to_timestamp("20230630 00:00:15")', 1688083215.0),
    ('to_timestamp([None, "20230630"])', [None, 1688083200.0]),
    ("from_timestamp(1677776000)", "20230302"),
    ("from_timestamp(1677776015, True)", "20230302 16:53:35"),
    ('from_timestamp([None, 1677776000, "Invalid"])', [None, "20230302", None]),
    ('to_iso_format("20230630 12:30:45")', "2023-06-30T12:30:45+00:00"),
    ('to_iso_format([None, "20230630"])', [None, "2023-06-30"]),
    ('from_iso_format("2023-06-30T12:30:45", True)', "20230630 12:30:45"),
    ('from_iso_format([None, "2023-06-30T00:00:00", "2023-06-30T12:30:45"])',
     [None, "20230630", "20230630"]),
    ('get_year([None, "20230626", "20241231 23:59:59"])', [None, 2023, 2024]),
    ('get_month_name("20231215 08:45:00")', "December"),
    ('get_week_of_year("20231231 08:45:00")', 53),
    ('get_day_of_week("20240521")', 1),
    ('get_hour([None, "20230101", "20231231 23:59:59"])', [None, None, 23]),
    ('cast_date("20230704 01:02:03", None, True)', "20230704"),
    ('cast_date(["20230704", "invalid", 141212], 1)', ["20230704", 1, 1]),
    ("cast_date(141212, 1)", 1),
]


@pytest.mark.parametrize("expression, expected", SOLVE_CASES)
def test_solve_writes_dates_in_their_default_forms(engine, expression, expected):
    result = engine.solve(expression, {})
    assert result == expected
    kinds = lambda v: [type(e) for e in v] if isinstance(v, list) else type(v)  # noqa: E731
    assert kinds(result) == kinds(expected)


def test_failures_that_reach_the_caller(engine):
    with pytest.raises(ValueError, match=r"^The truth value of an array with more than one"):
        engine.solve('from_iso_format("2023-06-30T12:30:45", [1, 2])', {})
    assert engine.solve('from_iso_format("Invalid", [1, 2])', {}) is None
    with pytest.raises(TypeError, match=r"^strftime\(\) argument 1 must be str, not int$"):
        engine.solve('to_date_format("20230630", 1)', {})
    with pytest.raises(MemoryError):
        engine.solve('to_date_format("20230630", "%1000000000d")', {})
    with pytest.raises(KeyError, match="No time zone found with key Mars/Base"):
        engine.solve('now("Mars/Base")', {})
    with pytest.raises(TypeError, match=r"^func_from_date_format takes 3 arguments but 1 was given\.$"):
        engine.solve('from_date_format("2023-06-30")', {})


# ---- through the table's callables: date values, arrays, element types -----------------------

def test_results_with_their_kinds():
    d, t = Date(2023, 6, 30), DateTime(2023, 6, 30, 12, 30, 45, tzinfo=UTC)
    assert described(call("to_iso_format", d)) == ("str", "2023-06-30")
    assert described(call("to_iso_format", t)) == ("str", "2023-06-30T12:30:45+00:00")
    assert described(call("to_timestamp", d)) == ("float", 1688083200.0)
    assert described(call("to_ordinal_days", t)) == ("int", 738701)
    assert described(call("get_hour", d)) == ("NoneType", None)
    assert described(call("get_hour", t)) == ("int", 12)
    assert described(call("cast_date", t, only_date=True)) == ("Date", d)
    # A plain date and a naive date-time of the caller are read as the engine's (UTC).
    assert call("to_timestamp", dt.date(2023, 6, 30)) == 1688083200.0
    assert call("to_timestamp", dt.datetime(2023, 6, 30, 0, 0, 15)) == 1688083215.0
    assert call("to_iso_format", dt.datetime(2023, 6, 30, 9, tzinfo=dt.timezone(dt.timedelta(hours=-3)))) \
        == "2023-06-30T09:00:00-03:00"
    assert described(call("get_day", np.array([d, t, None], dtype=object))) == \
        ("object", [("int", 30), ("int", 30), ("NoneType", None)])
    assert described(call("get_month_name", np.array(["20230101", "20231215 08:45:00"]))) == \
        ("<U8", [("str", "January"), ("str", "December")])
    assert described(call("from_iso_format", np.array([], dtype=float))) == ("float64", [])
    # Integers of an array count as day numbers.
    assert call("from_ordinal_days", np.array([1, 365])).tolist() == ["00010101", "00011231"]
    assert call("from_ordinal_days", np.int64(738702)) == "20230701"
    with pytest.raises(ValueError, match=r"^Input value must be a a NumPy array\.$"):
        call("get_year", ["20230626"])
    with pytest.raises(TypeError, match=r"^func_get_day takes 1 arguments but 2 was given\.$"):
        call("get_day", "20230101", 1)


def test_readers_give_dates_and_aware_date_times():
    day = call("from_iso_format", "2023-06-30T12:30:45")
    assert type(day) is Date and day == dt.date(2023, 6, 30)
    moment = call("from_timestamp", 1677776015, True)
    assert type(moment) is DateTime and moment.tzinfo is UTC
    assert moment == dt.datetime(2023, 3, 2, 16, 53, 35, tzinfo=UTC)
    shifted = call("from_iso_format", "2023-06-30T23:00:00-03:00", with_time=True)
    assert shifted.utcoffset() == dt.timedelta(hours=-3) and str(shifted) == "20230630 23:00:00"


def test_cast_warnings_reach_python_logging(caplog):
    with caplog.at_level(logging.WARNING, logger=BASE_LOGGER):
        call("cast_date", np.array(["20230704", "invalid", "141212"]), 1)
        call("get_year", None)
        call("from_iso_format", "Invalid")  # readers log nothing
    assert [(r.name, r.getMessage()) for r in caplog.records] == [
        (BASE_LOGGER, "Datetime to_date forced to default: invalid, <class 'numpy.str_'> -> 1, <class 'int'>"),
        (BASE_LOGGER, "Datetime to_date forced to default: 141212, <class 'numpy.str_'> -> 1, <class 'int'>"),
        (BASE_LOGGER, "Datetime to_date forced to default: None, <class 'NoneType'> -> None, <class 'NoneType'>"),
    ]


class MyDate(Date):
    pass


# (value, default): the caller's objects, each named as Python writes it and its type
FALL_BACKS = [("x", np.float32(1.5)), ("x", np.int32(3)), ("x", dt.date(2023, 1, 2)),
              ("x", MyDate(2023, 1, 2)), (np.float32(2.5), None), (np.int32(7), 1)]


@pytest.mark.parametrize("value,default", FALL_BACKS,
                         ids=[f"{type(v).__name__}-{type(d).__name__}" for v, d in FALL_BACKS])
def test_the_fall_back_warning_names_the_callers_own_objects(caplog, value, default):
    expected = (f"Datetime to_date forced to default: {value}, {type(value)} -> {default}, "
                f"{type(default)}")
    items = np.empty(1, dtype=object)
    items[0] = value
    with caplog.at_level(logging.WARNING, logger=BASE_LOGGER):
        call("cast_date", value, default)
        call("cast_date", items, default)  # an element of the caller's object array
    assert [r.getMessage() for r in caplog.records] == [expected, expected]


def test_a_callers_class_name_forges_no_log_line(caplog):
    value = type("A\nB", (), {"__str__": lambda self: "v"})()
    with caplog.at_level(logging.WARNING, logger=BASE_LOGGER):
        call("cast_date", value, None)
    named = str(type(value)).replace("\n", "\\n")
    assert [r.getMessage() for r in caplog.records] == [
        f"Datetime to_date forced to default: v, {named} -> None, <class 'NoneType'>"]


def test_only_date_without_a_truth_value_falls_back_for_dates_too(caplog):
    two = np.array([1, 2])
    cases = [(Date(2023, 7, 4), "20230704, <class 'orvanta.core.datetime.Date'>"),
             (DateTime(2023, 7, 4, 1, 2, 3, tzinfo=UTC),
              "20230704 01:02:03, <class 'orvanta.core.datetime.DateTime'>")]
    for value, named in cases:
        caplog.clear()
        with caplog.at_level(logging.WARNING, logger=BASE_LOGGER):
            assert call("cast_date", value, only_date=two) is None
        assert [r.getMessage() for r in caplog.records] == [
            f"Datetime to_date forced to default: {named} -> None, <class 'NoneType'>"]
    assert described(call("cast_date", Date(2023, 7, 4), only_date=True)) == ("Date", Date(2023, 7, 4))


def test_default_output_format_is_the_date_setting_when_the_date_module_loads():
    # A fresh process: the setting changed before the first table build, then after it.
    code = ("from orvanta.core.datetime import Date, date_settings\n"
            "date_settings.DEFAULT_DATE_FORMAT = '%d/%m/%Y'\n"
            "from orvanta.sdk.engines.expression.functions.base import get_functions\n"
            "from expression import Expression\n"
            "F = get_functions()\n"
            "date_settings.DEFAULT_DATE_FORMAT = '%Y'\n"
            "print(F['to_date_format'](Date(2023, 6, 30)))\n"
            "print(Expression().solve('to_date_format(\"20230630\")', {}))\n"
            "print(Date(2023, 6, 30))\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}, check=True)
    assert out.stdout.split() == ["30/06/2023", "30/06/2023", "20230630"]


# ---- Python's datetime as the oracle ------------------------------------------------------

rng = np.random.default_rng(20240521)
# Days from year 1 to 9999: both ends, years below 1000, leap days, and random ones.
ORDINALS = sorted({1, 2, 365, 366, 3652059, 3652058, dt.date(2000, 2, 29).toordinal(),
                   dt.date(999, 12, 31).toordinal(), dt.date(1900, 3, 1).toordinal(),
                   *rng.integers(1, 3652060, 300).tolist()})
MOMENTS = [dt.datetime.combine(dt.date.fromordinal(n), dt.time(), UTC)
           + dt.timedelta(microseconds=int(us))
           for n, us in zip(ORDINALS, rng.integers(0, 86400 * 10**6, len(ORDINALS)))]
FORMATS = ["%Y%m%d", "%Y-%m-%d %H:%M:%S.%f", "%d/%m/%y %I:%M %p", "%A %d %B %Y", "%a %b %j",
           "%U %W %V %G %u %w", "%c|%x|%X", "%z %Z", "%C %g %e %k %l %n%t %%", "%-d %_m %^a %#b",
           "%10Y %-j %03d", "day %d of %B"]


def engine_date_time(moment):
    return DateTime(moment.year, moment.month, moment.day, moment.hour, moment.minute,
                    moment.second, moment.microsecond, tzinfo=UTC)


def test_writers_against_python():
    for moment in MOMENTS:
        ours = engine_date_time(moment)
        day = Date(moment.year, moment.month, moment.day)
        assert call("to_iso_format", ours) == moment.isoformat()
        assert call("to_iso_format", day) == day.isoformat()
        assert call("to_timestamp", ours) == moment.timestamp()
        assert call("to_ordinal_days", ours) == moment.toordinal()
        assert call("from_ordinal_days", moment.toordinal()) == f"{moment:%Y}".zfill(4) + f"{moment:%m%d}"
        for fmt in FORMATS:
            assert call("to_date_format", ours, fmt) == moment.strftime(fmt), fmt
            assert call("to_date_format", day, fmt) == dt.date(day.year, day.month, day.day).strftime(fmt)


def test_readers_against_python():
    parse_formats = ["%Y-%m-%d %H:%M:%S.%f", "%d/%m/%y %I:%M %p", "%A %d %B %Y", "%Y %j",
                     "%G %V %u", "%Y %U %w", "%z %Y%m%d", "%c"]
    for moment in MOMENTS[::3]:
        for fmt in parse_formats:
            text = moment.strftime(fmt)
            try:
                expected = dt.datetime.strptime(text, fmt)
            except ValueError:
                expected = None
            got = call("from_date_format", text, fmt, True)
            if expected is None:
                assert got is None, (text, fmt)
                continue
            if expected.tzinfo is None:
                expected = expected.replace(tzinfo=UTC)  # a naive parse is UTC
            assert got == expected and got.utcoffset() == expected.utcoffset(), (text, fmt)
        for text in (moment.isoformat(), moment.isoformat(" ", "seconds"), moment.date().isoformat(),
                     f"{moment.year:04d}{moment:%m%dT%H%M%S}", moment.replace(tzinfo=None).isoformat()):
            expected = dt.datetime.fromisoformat(text)
            expected = expected if expected.tzinfo else expected.replace(tzinfo=UTC)
            assert call("from_iso_format", text, True) == expected, text
            assert call("from_iso_format", text) == expected.date(), text
        stamp = moment.timestamp()
        assert call("from_timestamp", stamp, True) == dt.datetime.fromtimestamp(stamp, UTC)
        assert call("from_timestamp", int(stamp)) == dt.datetime.fromtimestamp(int(stamp), UTC).date()


def test_fractional_ordinals_and_timestamps_against_python():
    base = dt.datetime.fromisoformat("0001-01-01")
    for days in [1.0, 1.5, 2.999999, 365.25, 737792.75, 3652059.99, *rng.uniform(1, 3652060, 50)]:
        assert call("from_ordinal_days", float(days)) == (base + dt.timedelta(days=days - 1)).strftime("%Y%m%d").zfill(8)
    for seconds in [-1.5, -62135596800.0, -62135596801.0, 0.0000005, 0.0000015, 1e-7,
                    253402300799.999999, 253402300799.9999, *rng.uniform(-6.2e10, 2.5e11, 50)]:
        try:
            expected = dt.datetime.fromtimestamp(seconds, UTC)
        except (ValueError, OverflowError):
            expected = None
        assert call("from_timestamp", float(seconds), True) == expected, seconds


def test_fields_against_python():
    for moment in MOMENTS:
        ours = engine_date_time(moment)
        expected = {
            "get_year": moment.year, "get_quarter": (moment.month - 1) // 3 + 1,
            "get_month": moment.month, "get_month_name": moment.strftime("%B"),
            "get_week_of_year": (moment.timetuple().tm_yday - 1) // 7 + 1,
            "get_week_of_month": (moment.day - 1) // 7 + 1, "get_day": moment.day,
            "get_day_name": moment.strftime("%A"), "get_day_of_week": moment.weekday(),
            "get_day_of_year": moment.timetuple().tm_yday, "get_hour": moment.hour,
            "get_minute": moment.minute, "get_second": moment.second,
        }
        for getter, value in expected.items():
            assert call(getter, ours) == value, (getter, moment)
            assert call(getter, ours.strftime()) == value, (getter, moment)


UNICODE_DIGIT_CASES = [
    ("２０２３/06/1０", "%Y/%m/%d"),
    ("٢٠٢٣-06-30 1٢:3٠:4٥", "%Y-%m-%d %H:%M:%S"),
    ("2023-０6-30", "%Y-%m-%d"),  # the month takes ASCII digits only
    ("30/06/٢٣", "%d/%m/%y"),
    ("2023 ३६५", "%Y %j"),
    ("2023-06-30 +0３:00", "%Y-%m-%d %z"),
    ("12.٥", "%H.%f"),
]


@pytest.mark.parametrize("text, fmt", UNICODE_DIGIT_CASES)
def test_strptime_reads_unicode_digits_as_python(text, fmt):
    try:
        expected = dt.datetime.strptime(text, fmt)
    except ValueError:
        expected = None
    got = call("from_date_format", text, fmt, True)
    if expected is None:
        assert got is None
    else:
        assert got == (expected if expected.tzinfo else expected.replace(tzinfo=UTC))


def python_default_parse(text):
    """datetime.strptime in the default form of the text's length, or None where it refuses."""
    fmt = "%Y%m%d" if len(text) == 8 else "%Y%m%d %H:%M:%S"
    try:
        parsed = dt.datetime.strptime(text, fmt)
    except ValueError:
        return None
    return parsed.date() if len(text) == 8 else parsed.replace(tzinfo=UTC)


def default_form_texts():
    """The texts of the default forms' edge cases, then each listed form with every place
    changed to a character Python reads differently (blanks, tabs, other digits, letters)."""
    listed = ["202312 4", "２０２３0704", "20230704\t01:02:03", "20230704  1:02:03",
              "20230704 01:02:0３", "2023０７04", "00000101", "20230229", "20230704T01:02:03",
              "2023074 ", "20230704 1:02:03 ", "2023130x", "20231515", "20230704 23:00:60"]
    others = [" ", "\t", "x", ":", "０", "٣", "\u3000", "9", "3", "1"]
    changed = [form[:i] + c + form[i + 1:] for form in ("20230704", "20231231 23:59:59")
               for i in range(len(form)) for c in others]
    return listed + changed


def test_default_form_parse_is_pythons_strptime(caplog):
    caplog.set_level(logging.WARNING, logger=BASE_LOGGER)
    texts = default_form_texts()
    expected = [python_default_parse(t) for t in texts]
    kinds = [Date if len(t) == 8 else DateTime for t in texts]
    for got in (call("cast_date", np.array(texts, dtype=object)).tolist(),
                [call("cast_date", t) for t in texts]):
        wrong = [(t, g, e) for t, g, e, kind in zip(texts, got, expected, kinds)
                 if not (g is None if e is None else type(g) is kind and g == e)]
        assert not wrong
    assert call("get_hour", "20230704  1:02:03") == 1
    assert call("get_second", "20230704 01:02:0３") == 3
    assert call("get_day", "202312 4") == 4


def test_cast_warnings_escape_line_breaks_and_controls(caplog):
    # Each caller text stays on one line of the log, whatever str.splitlines breaks at.
    cases = [("a\nb", "a\\nb"), ("a\x85b", "a\\x85b"), ("\x80\x9f\xa0", "\\x80\\x9f\xa0"),
             ("a\u2028b", "a\\u2028b"), ("\x1cx\x7f", "\\x1cx\\x7f"), ("back\\slash", "back\\slash")]
    with caplog.at_level(logging.WARNING, logger=BASE_LOGGER):
        for text, _ in cases:
            assert call("cast_date", text) is None
    messages = [r.getMessage() for r in caplog.records]
    assert messages == [f"Datetime to_date forced to default: {shown}, <class 'str'> -> None, "
                        "<class 'NoneType'>" for _, shown in cases]
    assert all(len(m.splitlines()) == 1 for m in messages)


# ---- a column read by one format: Python's strptime and pandas as the oracles ----------------

# (format, texts): texts that match, that do not, and the edge cases of each directive.
COLUMN_CASES = [
    ("%d/%m/%Y", ["04/01/2021", "31/12/2023", "4/1/2021", " 4/01/2021", "04/01/2021 ",
                  " 04/01/2021", "2021-01-04", "29/02/2024", "29/02/2023", "00/01/2021",
                  "32/01/2021", "", "04/13/2021", "04/01/21", "\uff104/01/2021",
                  "04/01/\u0662\u0660\u0662\u0661", "04/01/0000", "04/01/9999", "04/1/2021x"]),
    ("%Y-%m-%d", ["2023-06-30", "2023-6-3", "2023-06-30T00:00", "Invalid", "20230630",
                  "0001-01-01", "2300-12-31"]),
    ("%d %b %Y", ["30 Jun 2023", "30 jun 2023", "30 JUNE 2023", "30 June 2023", "1 Jan 1999",
                  "30  Jun 2023", "30\tJun 2023", "30Jun2023", "30 Jun\u30002023"]),
    ("%d %B %Y", ["30 June 2023", "30 Jun 2023", "1 september 2023"]),
    ("%d/%m/%y", ["01/01/68", "01/01/69", "31/12/99", "31/12/00", "1/1/1"]),
    ("%Y %j", ["2023 001", "2023 365", "2023 366", "2024 366", "2023 1", "2023 000", "2023 367"]),
    # Every token's first alternative, then the others: "2023111" is 1 November, "12023" a
    # day 1 of 2023, "312023" the 31st.
    ("%Y%m%d", ["2023715", "20230715", "2023111", "20231", "202311", "2023 7 5"]),
    ("%d%Y", ["12023", "312023", "3202"]),
    # White space takes its longest run first: "2023  112" is 11 February, not 1 December.
    ("%Y %d%m", ["2023  112", "2023 112", "2023\t 112"]),
    ("%Y-%m-%d %H:%M:%S", ["2023-06-30 12:30:45", "2023-06-30 24:00:00", "2023-06-30 12:30:60",
                           "2023-06-30 1:2:3", "2023-06-30  12:30:45", "2023-06-30\n12:30:45"]),
    ("%H:%M", ["9:05", "09:05", "23:59", "24:00"]),
    ("%m/%d", ["02/29", "02/28"]),
    ("%B %d, %Y %I:%M %p", ["June 5, 2023 1:05 PM", "june 5, 2023 12:05 am",
                            "June 5, 2023 13:05 PM"]),
    ("%Y-%m-%dT%H:%M:%S.%f", ["2023-06-30T12:30:45.5", "2023-06-30T12:30:45.123456",
                              "2023-06-30T12:30:45.1234567"]),
    ("%a %d %b %Y", ["Fri 30 Jun 2023", "Mon 30 Jun 2023"]),
    ("%Y %U %w", ["2023 00 0", "2023 52 6", "0000 01 1"]),
    ("%Y-%m-%dT%H:%M:%S%z", ["2023-06-30T12:30:45+0530", "2023-06-30T12:30:45-03:00",
                             "2023-06-30T12:30:45Z", "2023-06-30T12:30:45+2400",
                             "2023-06-30T07:00:45+00:00"]),
    ("%q %Y", ["x 2023"]),  # a bad directive: every element null
    ("", ["", "x"]),
]


def python_strptime(text, fmt):
    """datetime.strptime placed in UTC when naive, or None where it raises."""
    try:
        parsed = dt.datetime.strptime(text, fmt)
    except ValueError:
        return None
    return parsed if parsed.tzinfo else parsed.replace(tzinfo=UTC)


def default_form(parsed, with_time):
    """The engine's default text form of a parse, as solve hands it back."""
    if parsed is None:
        return None
    day = f"{parsed.year:04d}{parsed:%m%d}"
    return f"{day} {parsed:%H:%M:%S}" if with_time else day


@pytest.mark.parametrize("fmt, texts", COLUMN_CASES, ids=[f for f, _ in COLUMN_CASES])
@pytest.mark.parametrize("with_time", [False, True, "", "no", 0, 1.5, None])
def test_a_column_parses_as_pythons_strptime(engine, fmt, texts, with_time):
    # Each text twice, apart, and a null: the column path reads each distinct text once.
    column = texts + texts[::-1]
    expected = [python_strptime(t, fmt) for t in column]
    kind = DateTime if with_time else Date
    want = [None if e is None else e if with_time else e.date() for e in expected]
    objects = np.array(column + [None], dtype=object)
    for got in (call("from_date_format", objects, fmt, with_time).tolist()[:-1],
                evaluate_expression("from_date_format(X, F, W)",
                                    {"X": objects, "F": fmt, "W": with_time}).tolist()[:-1],
                call("from_date_format", np.array(column), fmt, with_time).tolist(),
                [call("from_date_format", t, fmt, with_time) for t in column]):
        assert [type(g) for g in got] == [kind if w is not None else type(None) for w in want]
        assert got == want
        if with_time:  # the offset read by %z stays the date-time's own
            assert [g and g.utcoffset() for g in got] == [w and w.utcoffset() for w in want]
    assert engine.solve("from_date_format(X, F, W)", {"X": column, "F": fmt, "W": with_time}) \
        == [default_form(e, with_time) for e in expected]


def test_a_column_of_trade_dates_parses_as_pandas(engine):
    # Three years of business days in order, each day many times, some texts of other shapes.
    days = pd.bdate_range("2021-01-01", periods=750)
    texts = np.repeat(days.strftime("%d/%m/%Y").to_numpy(dtype=object), 7)
    texts[::97] = "2021-01-04"
    texts[5::113] = None
    got = evaluate_expression('from_date_format(X, "%d/%m/%Y")', {"X": texts})
    pandas = pd.to_datetime(pd.Series(texts), format="%d/%m/%Y", errors="coerce")
    assert got.dtype == object
    assert [None if pd.isna(p) else p.date() for p in pandas] == got.tolist()
    mixed = texts.copy()
    mixed[1::2] = days.strftime("%Y-%m-%d").to_numpy(dtype=object).repeat(7)[1::2]
    formula = (r'to_iso_format(where_np(match(X, "\d{2}/\d{2}/\d{4}$"), '
               r'from_date_format(X, "%d/%m/%Y"), from_date_format(X, "%Y-%m-%d")))')
    series = pd.Series(mixed)
    peer = pd.to_datetime(series, format="%d/%m/%Y", errors="coerce").fillna(
        pd.to_datetime(series, format="%Y-%m-%d", errors="coerce")).dt.strftime("%Y-%m-%d")
    assert engine.solve(formula, {"X": mixed.tolist()}) == \
        [None if pd.isna(p) else p for p in peer]


def test_a_column_with_time_asks_a_python_truth_at_each_date():
    class Flag:
        asked = 0

        def __bool__(self):
            Flag.asked += 1
            return True

    column = np.array(["2023", "x", "2023", "2024"], dtype=object)
    got = call("from_date_format", column, "%Y", Flag())
    assert got.tolist() == [DateTime(2023, 1, 1, tzinfo=UTC), None, DateTime(2023, 1, 1, tzinfo=UTC),
                            DateTime(2024, 1, 1, tzinfo=UTC)]
    assert Flag.asked == 3
    both = np.array([1, 2])
    assert call("from_date_format", np.array(["x", "y"]), "%Y", both).tolist() == [None, None]
    with pytest.raises(ValueError, match=r"^The truth value of an array with more than one"):
        call("from_date_format", np.array(["x", "2023"]), "%Y", both)


def test_dates_of_one_result_keep_their_kinds_and_offsets():
    # Equal days, the same day as a date and as a date-time, one instant at two offsets.
    texts = np.array(["2023-06-30T12:30:45+0530", "2023-06-30T07:00:45Z", "2023-06-30T12:30:45+0530",
                      "2023-06-30T00:00:00Z"] * 3, dtype=object)
    fmt = "%Y-%m-%dT%H:%M:%S%z"
    condition = np.array([True, False] * 6)
    got = evaluate_expression("where_np(C, from_date_format(X, F), from_date_format(X, F, True))",
                              {"C": condition, "X": texts, "F": fmt})
    want = [python_strptime(t, fmt) for t in texts]
    want = [w.date() if c else w for w, c in zip(want, condition)]
    assert [type(g) for g in got] == [Date if c else DateTime for c in condition]
    assert got.tolist() == want
    assert [g.utcoffset() if isinstance(g, DateTime) else None for g in got] == \
        [w.utcoffset() if isinstance(w, dt.datetime) else None for w in want]
    assert Expression().solve("from_date_format(X, F, True)", {"X": texts.tolist(), "F": fmt}) == \
        ["20230630 12:30:45", "20230630 07:00:45", "20230630 12:30:45", "20230630 00:00:00"] * 3


@pytest.mark.parametrize("cls, with_time", [(Date, False), (DateTime, True)])
def test_dates_leave_through_their_class_when_it_runs_code_of_its_own(monkeypatch, cls, with_time):
    made = []
    monkeypatch.setattr(cls, "__init__", lambda self, *args, **kwargs: made.append(args[:3]),
                        raising=False)
    got = call("from_date_format", np.array(["2023-06-30", "2023-07-01"]), "%Y-%m-%d", with_time)
    assert made == [(2023, 6, 30), (2023, 7, 1)]
    assert [type(g) for g in got] == [cls, cls]
    assert [(g.year, g.month, g.day) for g in got] == made


def test_to_iso_format_of_a_column_of_dates(caplog):
    days = [Date(2023, 6, 30), DateTime(2023, 6, 30, 9, tzinfo=dt.timezone(dt.timedelta(hours=-3))),
            Date(1, 1, 1), DateTime(9999, 12, 31, 23, 59, 59, 999999, tzinfo=UTC)]
    made = evaluate_expression('to_iso_format(from_date_format(X, "%Y%m%d"))',
                               {"X": np.array(["20230630", "00010101"])})
    assert made.dtype == np.dtype("<U10") and made.tolist() == ["2023-06-30", "0001-01-01"]
    with caplog.at_level(logging.WARNING, logger=BASE_LOGGER):
        got = call("to_iso_format", np.array(days, dtype=object))
        assert got.dtype.kind == "U" and got.tolist() == [d.isoformat() for d in days]
        # A value that is no date takes the cast, with its warning.
        assert call("to_iso_format", np.array(days + [None], dtype=object)).tolist() == \
            [d.isoformat() for d in days] + [None]
    assert [r.getMessage() for r in caplog.records] == [
        "Datetime to_date forced to default: None, <class 'NoneType'> -> None, <class 'NoneType'>"]


# ---- the host date classes ------------------------------------------------------------------

@pytest.fixture
def sao_paulo():
    old = os.environ.get("TZ")
    os.environ["TZ"] = "America/Sao_Paulo"
    time.tzset()
    yield
    if old is None:
        del os.environ["TZ"]
    else:
        os.environ["TZ"] = old
    time.tzset()


def test_engine_date_times_are_right_under_any_zone(sao_paulo):
    moment = call("cast_date", "20230630 12:30:45")
    assert moment.isoformat() == "2023-06-30T12:30:45+00:00"
    assert moment.timestamp() == 1688128245.0
    assert call("to_timestamp", "20230630 12:30:45") == 1688128245.0
    assert call("from_timestamp", 1688128245, True).timestamp() == 1688128245.0


def test_date_and_date_time_compare_and_hash_as_the_engine_does():
    day = Date(2023, 6, 30)
    midnight = DateTime(2023, 6, 30, tzinfo=UTC)
    same_instant = DateTime(2023, 6, 29, 21, tzinfo=dt.timezone(dt.timedelta(hours=-3)))
    noon = DateTime(2023, 6, 30, 12, tzinfo=UTC)
    naive_midnight = DateTime(2023, 6, 30)
    for a, b, equal in [(day, midnight, True), (day, same_instant, True),
                        (day, naive_midnight, True), (day, noon, False),
                        (day, DateTime(2023, 6, 30, tzinfo=dt.timezone(dt.timedelta(hours=2))), False),
                        (day, dt.date(2023, 6, 30), True), (midnight, dt.date(2023, 6, 30), True),
                        (noon, dt.date(2023, 6, 30), False), (midnight, same_instant, True),
                        (day, Date(2023, 7, 1), False)]:
        assert (a == b) is equal and (b == a) is equal, (a, b)
        assert (a != b) is (not equal) and (b != a) is (not equal), (a, b)
        if equal:
            assert hash(a) == hash(b), (a, b)
    assert len({day, midnight, same_instant, naive_midnight, dt.date(2023, 6, 30)}) == 1
    assert day < noon and noon > day and not (noon < day) and day <= midnight <= day
    assert sorted([noon, day, DateTime(2023, 6, 29, 23, tzinfo=UTC)]) == [
        DateTime(2023, 6, 29, 23, tzinfo=UTC), day, noon]
    # Within one kind the comparisons stay Python's.
    assert Date(2023, 6, 30) < Date(2023, 7, 1) and noon > midnight
    # Values out of the engine meet in the engine's way too.
    assert call("cast_date", "20230630") == call("from_iso_format", "2023-06-30T00:00:00", True)
    assert call("cast_date", "20230630") != call("from_iso_format", "2023-06-30T00:00:01", True)


def test_text_forms_of_the_classes(engine):
    day, moment = Date(1, 1, 1), DateTime(2025, 7, 4, 12, 30, tzinfo=UTC)
    assert (str(day), day.strftime(), day.strftime("%Y"), f"{day}", f"{day:%d/%m}") == \
        ("00010101", "00010101", "1", "00010101", "01/01")
    assert (str(moment), moment.strftime(), moment.isoformat()) == \
        ("20250704 12:30:00", "20250704 12:30:00", "2025-07-04T12:30:00+00:00")
    assert engine.solve("x", {"x": "00010101"}) == "00010101"
    assert engine.solve('cast_date("00010101")', {}) == "00010101"
    with pytest.raises(TypeError, match=r"^strftime\(\) argument 1 must be str, not int$"):
        day.strftime(1)
    with pytest.raises(ValueError) as refused:
        engine.solve("x", {"x": Date(2023, 7, 4)})
    assert str(refused.value) == \
        "Invalid type for scalar argument x, 20230704, <class 'orvanta.core.datetime.Date'>"


def test_module_names():
    from orvanta.core import datetime as host
    from orvanta.core.datetime import date_mixin, date_settings
    from orvanta.sdk.engines.expression.functions import base, date

    assert date_mixin.timedelta is dt.timedelta and host.date_settings is date_settings
    assert (date_settings.DEFAULT_DATE_FORMAT_LEN, date_settings.DEFAULT_DATE_TIME_FORMAT_LEN) == (8, 17)
    assert date.time is dt.time and date.np is np and date.timedelta is dt.timedelta
    assert (date.Date, date.DateTime, date.DEFAULT_DATE_FORMAT) == (Date, DateTime, "%Y%m%d")
    assert date.cast_date is base.cast_date and date.vectorize is base.vectorize
    assert date.log.name == "orvanta.sdk.engines.expression.functions.date"
    for name in ("Any", "Logger", "cast_int", "cast_np_array", "cast_string"):
        assert hasattr(date, name), name
    functions = sorted(name for name in vars(date) if name.startswith("func_"))
    assert "func_cast_date" in functions and "func_to_date_format" in functions
    assert date.func_get_year.__name__ == "wrapper" and date.func_now.__name__ == "func_now"


def test_module_np_is_none_without_numpy():
    code = ("import sys; sys.modules['numpy'] = None\n"
            "from orvanta.sdk.engines.expression.functions import date\n"
            "print(date.np, date.func_get_year('20230626'))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}, check=True)
    assert out.stdout.split() == ["None", "2023"]


# ---- the clock -------------------------------------------------------------------------------

@pytest.fixture
def fixed_clock():
    _core._set_clock_for_testing(dt.datetime(2023, 7, 4, 14, 5, 9, 123456, tzinfo=UTC))
    yield
    _core._set_clock_for_testing(None)


def test_now_today_and_time_read_the_fixed_clock(fixed_clock, engine, sao_paulo):
    now = call("now")
    assert type(now) is DateTime and now == dt.datetime(2023, 7, 4, 14, 5, 9, 123456, tzinfo=UTC)
    assert now.tzinfo is UTC
    new_york = call("now", "America/New_York")
    assert new_york == now and new_york.utcoffset() == dt.timedelta(hours=-4)
    assert str(new_york) == "20230704 10:05:09"
    assert call("time") == dt.time(14, 5, 9, 123456) and type(call("time")) is dt.time
    assert call("time", "America/New_York") == dt.time(10, 5, 9, 123456)
    today = call("today")
    assert type(today) is Date and today == dt.date(2023, 7, 4)
    assert (engine.solve("now()", {}), engine.solve("today()", {})) == ("20230704 14:05:09", "20230704")
    with pytest.raises(ValueError) as refused:
        engine.solve("time()", {})
    assert str(refused.value) == \
        "Invalid type for scalar argument None, 14:05:09.123456, <class 'datetime.time'>"
    with pytest.raises(TypeError, match=r"^tzinfo argument must be None or of a tzinfo subclass"):
        call("now", 5)


def test_today_is_the_local_date(sao_paulo):
    # 01:30 UTC is still the evening before in Sao Paulo.
    _core._set_clock_for_testing(dt.datetime(2023, 7, 4, 1, 30, tzinfo=UTC))
    try:
        assert call("today") == dt.date(2023, 7, 3)
        assert call("now").date() == dt.date(2023, 7, 4)
    finally:
        _core._set_clock_for_testing(None)
    assert abs(call("now") - dt.datetime.now(UTC)) < dt.timedelta(seconds=5)
