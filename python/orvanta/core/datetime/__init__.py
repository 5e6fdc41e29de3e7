"""Dates and date-times of the host SDK, formatted by the engine's own date library.

`str()` and `strftime()` without a format give the default text forms, as the engine writes
dates everywhere (its results, `cast_string`, its log lines); a date-time leaving the engine is
aware (UTC, or the fixed offset of the zone `now` was given). A `Date` and a `DateTime` compare
and hash as the engine compares them: the date stands for 00:00:00 UTC of its day, so it equals
the date-time of that instant and no other, in either order (a naive date-time is read as UTC,
as the engine reads it); a `DateTime` meets any other plain date as it meets a `Date`. Against
any other `datetime` a `Date` is Python's `date`, in either order: never equal, and never
ordered. The classes add nothing else to Python's `date` and `datetime`.

    >>> str(Date(2025, 7, 4)), Date(2025, 7, 4).strftime("%d/%m/%Y")
    ('20250704', '04/07/2025')
    >>> str(DateTime(2025, 7, 4, 12, 30))
    '20250704 12:30:00'
    >>> Date(2025, 7, 4) == DateTime(2025, 7, 4, tzinfo=timezone.utc)
    True
"""
import datetime as _datetime
import operator as _operator
from datetime import timezone

import _core
from orvanta.core.datetime import date_mixin, date_settings

__all__ = ["Date", "DateTime", "date_mixin", "date_settings"]

_DAY = _datetime.timedelta(days=1)
_EPOCH = _datetime.datetime(1970, 1, 1, tzinfo=timezone.utc)


class _DefaultForms:
    """strftime() without a format, and str(), give the class's default text form."""

    __slots__ = ()

    def strftime(self, format=None):
        return _core._date_strftime(self, format)

    def __str__(self):
        return _core._date_strftime(self, None)

    def __format__(self, format_spec):
        return self.strftime(format_spec) if format_spec else str(self)


def _instant(value):
    """The UTC instant a date (its midnight UTC) or a date-time (naive as UTC) stands for, as
    the time since the epoch: exact, so that comparisons never round."""
    if isinstance(value, _datetime.datetime):
        if value.utcoffset() is None:
            value = value.replace(tzinfo=timezone.utc)
        return value - _EPOCH
    return _datetime.datetime(value.year, value.month, value.day, tzinfo=timezone.utc) - _EPOCH


def _date_comparison(name):
    """Date's comparison `name`: with the engine's DateTime by instant, with any other
    datetime NotImplemented, with any other value date's own."""
    by_instant, own = getattr(_operator, name), getattr(_datetime.date, name)

    def compare(self, other):
        if isinstance(other, DateTime):
            return by_instant(_instant(self), _instant(other))
        if isinstance(other, _datetime.datetime):
            return NotImplemented
        return own(self, other)

    compare.__name__, compare.__qualname__ = name, "Date." + name
    return compare


class Date(_DefaultForms, _datetime.date):
    """A calendar day; its default text form is "YYYYMMDD"."""

    __slots__ = ()

    # Met with the engine's DateTime, the date is its midnight UTC. Any other datetime gets
    # Python's answer, in either order: it is told no date equals it, and orders against none
    # ("can't compare datetime.datetime to Date").
    __eq__ = _date_comparison("__eq__")
    __lt__ = _date_comparison("__lt__")
    __le__ = _date_comparison("__le__")
    __gt__ = _date_comparison("__gt__")
    __ge__ = _date_comparison("__ge__")

    def __ne__(self, other):
        equal = self.__eq__(other)
        return equal if equal is NotImplemented else not equal

    __hash__ = _datetime.date.__hash__


class DateTime(_DefaultForms, _datetime.datetime):
    """A day and time of day; its default text form is "YYYYMMDD HH:MM:SS"."""

    __slots__ = ()

    @staticmethod
    def _with_date(other):
        # Any date that is no date-time (the engine reads a plain date as a Date).
        return isinstance(other, _datetime.date) and not isinstance(other, _datetime.datetime)

    def __eq__(self, other):
        if self._with_date(other):
            return _instant(self) == _instant(other)
        return _datetime.datetime.__eq__(self, other)

    def __ne__(self, other):
        equal = self.__eq__(other)
        return equal if equal is NotImplemented else not equal

    def __lt__(self, other):
        if self._with_date(other):
            return _instant(self) < _instant(other)
        return _datetime.datetime.__lt__(self, other)

    def __le__(self, other):
        if self._with_date(other):
            return _instant(self) <= _instant(other)
        return _datetime.datetime.__le__(self, other)

    def __gt__(self, other):
        if self._with_date(other):
            return _instant(self) > _instant(other)
        return _datetime.datetime.__gt__(self, other)

    def __ge__(self, other):
        if self._with_date(other):
            return _instant(self) >= _instant(other)
        return _datetime.datetime.__ge__(self, other)

    def __hash__(self):
        # At midnight UTC it equals that day's Date, so it hashes as that date does.
        since_epoch = _instant(self)
        if since_epoch % _DAY == _datetime.timedelta(0):
            return hash(_datetime.date(1970, 1, 1) + since_epoch)
        return _datetime.datetime.__hash__(self)
