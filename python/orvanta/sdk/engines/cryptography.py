"""Random identifiers from the operating system's secure source.

    >>> len(generate_random_id(8))
    8
"""
import _core

ALPHANUMERIC = _core.ALPHANUMERIC


def generate_random_id(length, characters=ALPHANUMERIC):
    """`length` characters drawn uniformly from `characters`."""
    return _core.generate_random_id(length, characters)
