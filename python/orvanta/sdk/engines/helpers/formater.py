"""Display formats."""
import _core


def format_property(value, code):
    """The display text of a number for a format code (ValueError for an unknown code)."""
    return _core.format_property(value, code)
