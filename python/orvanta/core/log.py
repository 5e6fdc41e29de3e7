"""Named loggers of the host SDK, over Python's ``logging``.

Each engine module holds one in its global ``log``. The compiled core looks the module's
``log`` up at each record (so a host or a test can replace it) and makes one call on it:
``warning(text)`` for a warning, ``deprecated(text)`` for a deprecation notice, with the
finished text (no ``%`` arguments); levels are the logger's own business.

    >>> log = Logger(__name__)
    >>> log.deprecated("Expression Engine 'round_up' is deprecated use 'ceil' instead.")
"""
import logging


class Logger:
    def __init__(self, name):
        self.name = name
        self.logger = logging.getLogger(name)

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
