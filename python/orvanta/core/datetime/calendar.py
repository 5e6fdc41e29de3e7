"""Holiday calendars of the host SDK: the holiday look-up behind every business day.

`get_holidays(code, years=...)` answers the holidays of a calendar code as ``{Date: name}``.
"BR" and "ANBIMA" are built in; any other code, and None, have no holidays.

While `get_holidays` is this module's own function, the engine answers from its built-in rules
(and never takes the GIL for them). Assign another function to it, or patch it with
``unittest.mock.patch``, and the engine asks that function instead: by keyword,
``get_holidays(code, years=[year])``, afresh in every top-level call (one `solve`, one
`evaluate_expression`, one call of a table function), at most once per calendar code and year
within it, so a look-up whose answers change is seen to from the next call on; its exceptions
reach the caller unchanged. Restoring the attribute brings the built-in rules back on the next
call. An answer is a mapping whose keys are dates (``datetime.date`` values or
subclasses; a ``datetime`` counts as its day; ISO date text such as "2023-01-02" or "20230102"
is read as a date), or an iterable of such dates; entries of other years are ignored.

    >>> get_holidays("BR", years=[2023])[datetime.date(2023, 1, 1)]
    'Confraternização Universal'
"""
import sys
import types

import _core


def get_holidays(code, years):
    """The holidays of calendar `code` in `years` (an int or an iterable of ints), as
    ``{Date: name}``; a code without built-in rules, and None, give ``{}``."""
    return _core._builtin_holidays(code, years)


_BUILT_IN = get_holidays


class _CalendarModule(types.ModuleType):
    """Tells the engine whenever `get_holidays` changes, so the next evaluation asks the
    function in force (and only then takes the GIL for holidays)."""

    def __setattr__(self, name, value):
        super().__setattr__(name, value)
        if name == "get_holidays":
            _core._use_python_holidays(value is not _BUILT_IN)

    def __delattr__(self, name):
        super().__delattr__(name)
        if name == "get_holidays":
            # Asking a missing attribute raises its AttributeError in the evaluation.
            _core._use_python_holidays(True)


sys.modules[__name__].__class__ = _CalendarModule
_core._use_python_holidays(False)
