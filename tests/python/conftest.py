import ctypes
import json
import os
import subprocess
import sys

import pytest

from orvanta.sdk.engines.expression.functions.base import get_functions

# AddressSanitizer's runtime in this process (scripts/sanitize preloads it for the sanitizer
# build). It reserves terabytes of address space for its shadow memory, so no address-space
# cap can be set under it, and it keeps freed blocks in quarantine and adds red zones, so peak
# and resident memory are not the engine's own.
UNDER_SANITIZER = hasattr(ctypes.CDLL(None), "__asan_init")


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "not_under_sanitizer(reason): skipped under AddressSanitizer, because the "
        "test caps the address space (RLIMIT_AS) or compares peak or resident memory")


def pytest_collection_modifyitems(config, items):
    if not UNDER_SANITIZER:
        return
    for item in items:
        marker = item.get_closest_marker("not_under_sanitizer")
        if marker:
            reason = marker.args[0] if marker.args else "cannot run under AddressSanitizer"
            item.add_marker(pytest.mark.skip(reason=f"under AddressSanitizer: {reason}"))


def needs(*names):
    """Marks a case that calls functions not in the table yet (it joins when they land)."""
    missing = [name for name in names if name not in get_functions()]
    return pytest.mark.skipif(bool(missing), reason=f"functions not built yet: {missing}")


@pytest.fixture
def engine():
    from expression import Expression

    return Expression()


# Prefixed to a child's script: `answer(run)` gives run()'s result as a list, or what it
# raised as [kind, message], for the child to print as JSON.
CHILD_ANSWER = """
import numpy as np


def answer(run):
    try:
        r = run()
    except Exception as e:
        return [type(e).__name__, str(e)]
    return np.asarray(r).tolist()
"""

# Part of a child's script: `objects_chain()` gives a chain of 3000 distinct object arrays,
# each holding the one before. NumPy frees nested object arrays by recursion, so a far deeper
# chain ends the process at exit.
OBJECTS_CHAIN = """
def objects_chain():
    import numpy as np
    x = np.array([1.0, None], dtype=object)
    for _ in range(3000):
        y = np.array([1.0, None], dtype=object)
        y[1] = x
        x = y
    return x
"""


def run_python(code):
    """Runs `code` in a fresh interpreter (which prints its answer as JSON); the answer."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)
