"""Day offsets of the host date library: `timedelta` is Python's own."""
from datetime import timedelta

__all__ = ["timedelta"]
