import json
import os
import subprocess
import sys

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


def run_python(code):
    """Runs `code` in a fresh interpreter (which prints its answer as JSON); the answer."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)
