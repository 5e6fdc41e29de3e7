"""Array algorithms."""
import _core


def np_unique(values):
    """Each distinct element once, in order of first appearance (Python's equality)."""
    return _core.np_unique(values)
