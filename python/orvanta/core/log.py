"""Named loggers of the host SDK, over Python's ``logging``.

Each engine module holds one in its global ``log``. The compiled core looks the module's
``log`` up at each record (so a host or a test can replace it) and makes one call on it:
``warning(text)`` for a warning, ``deprecated(text)`` for a deprecation notice, with the
finished text (no ``%`` arguments); levels are the logger's own business.

Only where that call would do nothing at all does the core leave it out: while the module's
``log`` is still the `Logger` it made when it loaded, of exactly this class, with no method of
its own in place of ``warning`` or ``deprecated``, this class and ``logging.Logger`` still have
the methods they had when this module loaded, and ``log.logger`` is exactly a
``logging.Logger`` that does not take warnings (`_takes_no_warnings`). The core makes these
tests at each record (a logger replaced in the middle of a call receives what follows); only
``log.logger.isEnabledFor(logging.WARNING)`` is asked once per call of the engine. A replaced
or patched logger, a subclass or a mock receives every call.

    >>> log = Logger(__name__)
    >>> log.deprecated("Expression Engine 'round_up' is deprecated use 'ceil' instead.")
"""
import logging
import sys

# The first Logger made under each name: the one a module makes for its `log` as it loads.
_OWN = {}


class Logger:
    def __init__(self, name):
        self.name = name
        self.logger = logging.getLogger(name)
        _OWN.setdefault(name, self)

    def debug(self, msg, *args, **kwargs):
        self.logger.debug(msg, *args, **kwargs)

    def info(self, msg, *args, **kwargs):
        self.logger.info(msg, *args, **kwargs)

    def warning(self, msg, *args, **kwargs):
        self.logger.warning(msg, *args, **kwargs)

    def error(self, msg, *args, **kwargs):
        self.logger.error(msg, *args, **kwargs)

    def deprecated(self, msg, *args, **kwargs):
        """Logs a deprecation notice (at warning level)."""
        self.logger.warning(msg, *args, **kwargs)


_METHODS = ((Logger, "warning"), (Logger, "deprecated"), (logging.Logger, "warning"),
            (logging.Logger, "isEnabledFor"))
_SEEN = tuple(vars(cls)[name] for cls, name in _METHODS)


def _takes_no_warnings(name):
    """True when a warning or notice handed to the `log` of module `name` would reach no one,
    so that leaving the call out changes nothing (see the module's text)."""
    log = getattr(sys.modules.get(name), "log", None)
    if log is None or log is not _OWN.get(name) or type(log) is not Logger:
        return False
    if any(vars(cls).get(method) is not seen for (cls, method), seen in zip(_METHODS, _SEEN)):
        return False
    own = vars(log)
    inner = own.get("logger")
    if "warning" in own or "deprecated" in own or type(inner) is not logging.Logger:
        return False
    if "warning" in vars(inner) or "isEnabledFor" in vars(inner):
        return False
    return not inner.isEnabledFor(logging.WARNING)
