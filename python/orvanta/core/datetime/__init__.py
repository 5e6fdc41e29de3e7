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
from datetime import timezone

import _core
from orvanta.core.datetime import date_mixin, date_settings

__all__ = ["Date", "DateTime", "date_mixin", "date_settings"]

# Subclasses of date and datetime made by the engine's compiled module: unlike a class
# statement's, they are not tracked by the cyclic collector, so columns of them cost it nothing.
Date = _core.Date
DateTime = _core.DateTime
