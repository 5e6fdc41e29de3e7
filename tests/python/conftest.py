import pytest

from orvanta.sdk.engines.expression.functions.base import get_functions


def needs(*names):
    """Marks a case that calls functions not in the table yet (it joins when they land)."""
    missing = [name for name in names if name not in get_functions()]
    return pytest.mark.skipif(bool(missing), reason=f"functions not built yet: {missing}")


@pytest.fixture
def engine():
    from expression import Expression

    return Expression()
