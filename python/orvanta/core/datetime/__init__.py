"""Dates and date-times of the host SDK, formatted by the engine's own date library.

    >>> Date(2025, 7, 4).strftime()
    '20250704'
    >>> DateTime(2025, 7, 4, 12, 30).strftime()
    '20250704 12:30:00'
"""
import datetime as _datetime

import _core


class _DefaultForms:
    """strftime() without a format gives the class's default text form."""

    __slots__ = ()

    def strftime(self, format=None):
        return _core._date_strftime(self, format)

    def __format__(self, format_spec):
        return self.strftime(format_spec) if format_spec else str(self)


class Date(_DefaultForms, _datetime.date):
    """A calendar day; its default text form is "YYYYMMDD"."""

    __slots__ = ()


class DateTime(_DefaultForms, _datetime.datetime):
    """A day and time of day; its default text form is "YYYYMMDD HH:MM:SS"."""

    __slots__ = ()
