"""Default text forms of dates, date-times and times of day.

The date functions take DEFAULT_DATE_FORMAT as it stands when their table is built (the
default output format of `to_date_format`); each assignment is reported to the engine.
"""
import sys
import types

import _core

DEFAULT_DATE_FORMAT = "%Y%m%d"
DEFAULT_DATE_TIME_FORMAT = "%Y%m%d %H:%M:%S"
DEFAULT_TIME_FORMAT = "%H:%M:%S"
DEFAULT_DATE_FORMAT_LEN = 8
DEFAULT_DATE_TIME_FORMAT_LEN = 17


class _DateSettings(types.ModuleType):
    def __setattr__(self, name, value):
        if name == "DEFAULT_DATE_FORMAT":
            _core._set_default_date_format(value)
        super().__setattr__(name, value)


sys.modules[__name__].__class__ = _DateSettings
