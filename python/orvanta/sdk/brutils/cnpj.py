"""The Brazilian company registration number (CNPJ), over the engine's own routines.

    >>> CNPJ.format("98765432000100")
    '98.765.432/0001-00'
"""
import _core


class CNPJ:
    """Plain form: 14 characters, 12 digits or capital letters then 2 check digits;
    formatted form: "98.765.432/0001-00"."""

    @staticmethod
    def is_valid(value, check_dv=False):
        """Whether `value` is text in the plain form (with `check_dv`, with right digits)."""
        return _core.cnpj_is_valid(value, bool(check_dv))

    @staticmethod
    def sanitize(value, zfill=True):
        """The text without separators and white space, in capitals, zero-filled to 14."""
        return _core.cnpj_sanitize(value, bool(zfill))

    @staticmethod
    def normalize(value, zfill=False, errors="raise"):
        """The plain form; a value that makes none raises ValueError ("coerce": None)."""
        return _core.cnpj_normalize(value, bool(zfill), errors)

    @staticmethod
    def format(value, errors="raise"):
        """The formatted form; a value that makes none as `normalize` treats it."""
        return _core.cnpj_format(value, errors)

    @staticmethod
    def generate(valid_dv=False):
        """A new random plain form (with right check digits when `valid_dv`)."""
        return _core.cnpj_generate(bool(valid_dv))
