"""The host date classes `Date` and `DateTime` as Python objects: untracked by the cyclic
collector (as Python's own date and datetime), named, pickled, copied, printed and compared as
subclasses of Python's classes, with Python's date and datetime as the oracle."""
import copy
import datetime as dt
import gc
import os
import pickle
import subprocess
import sys

import numpy as np
import pytest

from orvanta.core.datetime import Date, DateTime
from orvanta.sdk.engines.expression.functions.base import get_functions
from orvanta.sdk.engines.expression.interpreter import evaluate_expression

UTC = dt.timezone.utc
MINUS_3 = dt.timezone(dt.timedelta(hours=-3))
F = get_functions()


def made_values():
    """Dates and date-times of every way they are made: by the classes, by Python's own
    methods on them, and by the engine."""
    moved = evaluate_expression('date_delta(X, 30, "D")', {"X": [dt.date(2024, 1, 2)] * 3})
    return [
        Date(2024, 1, 2), DateTime(2024, 1, 2, 3, 4, 5), DateTime(2024, 1, 2, tzinfo=MINUS_3),
        Date.today(), Date.fromordinal(1), Date(2024, 1, 2) + dt.timedelta(days=1),
        DateTime.now(), DateTime.strptime("2024", "%Y"), DateTime(2024, 1, 2).replace(hour=5),
        pickle.loads(pickle.dumps(DateTime(2024, 1, 2, tzinfo=UTC))),
        F["cast_date"]("20240102"), F["cast_date"]("20240102 01:02:03"),
        F["from_date_format"]("02/01/2024", "%d/%m/%Y"), *list(moved),
        *F["next_bizday"](np.array(["20240102", "20240105"], dtype=object), "BR"),
    ]


def test_no_date_is_tracked_by_the_collector():
    values = made_values()
    assert {type(v) for v in values} == {Date, DateTime}
    assert [v for v in values if gc.is_tracked(v)] == []
    assert not gc.is_tracked(dt.date(2024, 1, 2))  # as Python's own


def test_names_relations_and_text_forms():
    assert [(c.__module__, c.__name__, c.__qualname__) for c in (Date, DateTime)] == [
        ("orvanta.core.datetime", "Date", "Date"),
        ("orvanta.core.datetime", "DateTime", "DateTime")]
    assert issubclass(Date, dt.date) and not issubclass(Date, dt.datetime)
    assert issubclass(DateTime, dt.datetime) and not issubclass(DateTime, Date)
    assert Date.__mro__ == (Date, dt.date, object)
    assert DateTime.__mro__ == (DateTime, dt.datetime, dt.date, object)
    day, moment = Date(2025, 7, 4), DateTime(2025, 7, 4, 12, 30, tzinfo=UTC)
    assert (repr(day), repr(moment)) == (
        "Date(2025, 7, 4)", "DateTime(2025, 7, 4, 12, 30, tzinfo=datetime.timezone.utc)")
    assert (str(day), str(moment), day.strftime(format="%d/%m"), f"{moment:%H}") == (
        "20250704", "20250704 12:30:00", "04/07", "12")
    assert repr([day]) == "[Date(2025, 7, 4)]" and str(type(day)) == \
        "<class 'orvanta.core.datetime.Date'>"
    # No instance dict: nothing a date holds can reach back to it.
    assert Date.__slots__ == () and not hasattr(day, "__dict__")
    with pytest.raises(AttributeError):
        day.note = 1
    with pytest.raises(TypeError, match=r"^can't compare datetime\.datetime to Date$"):
        day < dt.datetime(2025, 7, 4)


def test_the_classes_load_without_a_warning():
    code = "import orvanta.core.datetime as d; print(d.Date.__module__)"
    out = subprocess.run([sys.executable, "-W", "error", "-c", code], capture_output=True,
                         text=True, env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert (out.returncode, out.stdout, out.stderr) == (0, "orvanta.core.datetime\n", "")


@pytest.mark.parametrize("value", [
    Date(2024, 2, 29), Date(1, 1, 1), DateTime(2024, 2, 29, 23, 59, 59, 999999),
    DateTime(2024, 2, 29, 1, 2, 3, tzinfo=UTC), DateTime(9999, 12, 31, tzinfo=MINUS_3)])
def test_pickles_and_copies_keep_the_class(value):
    again = [pickle.loads(pickle.dumps(value, protocol))
             for protocol in range(pickle.HIGHEST_PROTOCOL + 1)]
    again += [copy.copy(value), copy.deepcopy(value)]
    for other in again:
        assert type(other) is type(value) and other == value and repr(other) == repr(value)
    assert pickle.loads(pickle.dumps(type(value))) is type(value)


# (ours, Python's, equal): equal pairs hash alike and find each other in a dict.
PYTHON_PAIRS = [
    (Date(2023, 6, 30), dt.date(2023, 6, 30), True),
    (Date(2023, 6, 30), dt.date(2023, 7, 1), False),
    (DateTime(2023, 6, 30, 12, tzinfo=UTC), dt.datetime(2023, 6, 30, 9, tzinfo=MINUS_3), True),
    (DateTime(2023, 6, 30, 12), dt.datetime(2023, 6, 30, 12), True),
    (DateTime(2023, 6, 30, 12, tzinfo=UTC), dt.datetime(2023, 6, 30, 12), False),
    # A DateTime meets a plain date as the engine's Date: its midnight UTC.
    (DateTime(2023, 6, 29, 21, tzinfo=MINUS_3), dt.date(2023, 6, 30), True),
    (DateTime(1969, 12, 31), dt.date(1969, 12, 31), True),
    (DateTime(1, 1, 1), dt.date(1, 1, 1), True),
    (DateTime(2023, 6, 30, 0, 0, 0, 1, tzinfo=dt.timezone(dt.timedelta(microseconds=1))),
     dt.date(2023, 6, 30), True),
    (DateTime(2023, 6, 30, 0, 0, 0, 1), dt.date(2023, 6, 30), False),
    # Against any other datetime a Date is Python's date: never equal.
    (Date(2023, 6, 30), dt.datetime(2023, 6, 30, tzinfo=UTC), False),
]


@pytest.mark.parametrize("ours, theirs, equal", PYTHON_PAIRS)
def test_equality_and_hash_with_python_dates(ours, theirs, equal):
    assert (ours == theirs, theirs == ours, ours != theirs, theirs != ours) == (
        equal, equal, not equal, not equal)
    if equal:
        assert hash(ours) == hash(theirs) and {theirs: 1}[ours] == 1 and {ours: 1}[theirs] == 1


def test_a_midnight_hashes_as_its_day_and_others_as_python_does():
    for moment in (DateTime(2023, 6, 30, 5, tzinfo=UTC), DateTime(1969, 12, 31, 23, 59),
                   DateTime(2023, 6, 30, tzinfo=MINUS_3)):
        assert hash(moment) == hash(dt.datetime(*moment.timetuple()[:6], tzinfo=moment.tzinfo))
    assert hash(DateTime(1969, 12, 31, 21, tzinfo=MINUS_3)) == hash(dt.date(1970, 1, 1))


class Failing(dt.tzinfo):
    def utcoffset(self, moment):
        raise ValueError("no offset here")


def test_what_utcoffset_raises_reaches_the_caller():
    moment = DateTime(2023, 6, 30, tzinfo=Failing())
    for way in (lambda: Date(2023, 6, 30) == moment, lambda: moment < dt.date(2023, 6, 30),
                lambda: hash(moment)):
        with pytest.raises(ValueError, match="^no offset here$"):
            way()


def test_subclasses_keep_the_behaviour_and_the_classes_their_counts():
    class Day(Date):
        pass

    class Odd(Date):
        def __eq__(self, other):
            return NotImplemented if isinstance(other, str) else True

        __hash__ = Date.__hash__

    day = Day(2024, 1, 2)
    assert (repr(day), str(day), day == Date(2024, 1, 2), day == DateTime(2024, 1, 2)) == (
        "Day(2024, 1, 2)", "20240102", True, True)
    assert type(pickle.loads(pickle.dumps(Date(2024, 1, 2)))) is Date
    # `!=` follows a subclass's own `==`, NotImplemented included.
    assert (Odd(2024, 1, 2) != Date(1999, 1, 1)) is False and (Odd(2024, 1, 2) != "x") is True
    # Every instance made and dropped gives its class reference back.
    for cls in (Date, DateTime, Day):
        before = sys.getrefcount(cls)
        made = [cls(2024, 1, 2) for _ in range(1000)]
        made += [cls.fromordinal(738000), copy.copy(made[0]), made[0] + dt.timedelta(1)]
        del made
        assert sys.getrefcount(cls) == before, cls
