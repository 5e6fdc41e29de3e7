"""Identifier checks of the host SDK, over the engine's own routines."""
import _core


def is_valid_isin(value, check_digit=True):
    """Whether `value` is an ISIN (two letters, nine letters or digits, one digit) and, with
    `check_digit`, ends in its Luhn check digit. Never raises."""
    return _core.is_valid_isin(value, bool(check_digit))
