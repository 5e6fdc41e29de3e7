"""The host settings, read and written by attribute.

The module itself is the settings object: ``settings.KEY`` reads the process-wide value the
engine reads, and ``settings.KEY = value`` (or ``del settings.KEY``) changes it for every
caller, C++ included.

    >>> from orvanta.config import settings
    >>> settings.ENGINES_EXPRESSION_DEFAULT_DATA_TYPES
    ('cpp_var', 'str_var')
"""
import sys
import types

import _core


class _Settings(types.ModuleType):
    def __getattr__(self, name):
        if name.isupper():
            try:
                return _core._settings_get(name)
            except KeyError:
                pass
        raise AttributeError(f"module {self.__name__!r} has no attribute {name!r}")

    def __setattr__(self, name, value):
        if name.isupper():
            _core._settings_set(name, value)
        else:
            super().__setattr__(name, value)

    def __delattr__(self, name):
        if not name.isupper():
            return super().__delattr__(name)
        try:
            _core._settings_erase(name)
        except KeyError:
            raise AttributeError(f"module {self.__name__!r} has no attribute {name!r}") from None


sys.modules[__name__].__class__ = _Settings
