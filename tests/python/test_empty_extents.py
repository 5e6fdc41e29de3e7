"""Arrays with a zero-length dimension leave the engine as NumPy makes them: through
`evaluate_expression` (variables and literals) and the function-table callables, each case
compared with NumPy's own result of the same work. Each case runs in a child process of its
own (started together, awaited by its test), so a crash fails that case alone."""
import json
import os
import subprocess
import sys

import numpy as np
import pytest

SHAPES = [(2, 0), (5, 0), (0, 0), (3, 0, 0), (2, 3, 0), (2, 0, 3)]

# id: (code run in the child, giving `out`; NumPy's result of the same work)
CASES = {}
for shape in SHAPES:
    for dtype in ("bool", "int64", "float64"):
        CASES[f"variable-{dtype}-{shape}"] = (
            f'evaluate_expression("X", {{"X": np.zeros({shape}, {dtype!r})}})',
            np.zeros(shape, dtype))
    CASES[f"flip-{shape}"] = (f"F['flip'](np.zeros({shape}))", np.flip(np.zeros(shape), 0))
    CASES[f"roll-{shape}"] = (f"F['roll'](np.zeros({shape}, int), 1)",
                              np.roll(np.zeros(shape, int), 1))
CASES["literal-[[], []]"] = ('evaluate_expression("[[], []]", {})', np.array([[], []]))
CASES["tile-0"] = ('evaluate_expression("tile([[1, 2], [3, 4]], 0)", {})',
                   np.tile(np.array([[1, 2], [3, 4]]), 0))
CASES["filter-(3, 0)"] = ("F['filter'](np.arange(3), np.zeros((3, 0), int))",
                          np.arange(3)[np.zeros((3, 0), int)])

CHILD = """
import json, sys
import numpy as np
from orvanta.sdk.engines.expression.interpreter import evaluate_expression
from orvanta.sdk.engines.expression.functions.base import get_functions
F = get_functions()
out = {code}
print(json.dumps([type(out).__name__, list(out.shape), str(out.dtype), out.flags.c_contiguous]))
"""


@pytest.fixture(scope="module")
def children():
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    started = {case: subprocess.Popen([sys.executable, "-c", CHILD.format(code=code)],
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                      env=env)
               for case, (code, _) in CASES.items()}
    yield started
    for child in started.values():
        if child.poll() is None:
            child.kill()
            child.wait()


@pytest.mark.parametrize("case", sorted(CASES))
def test_zero_length_dimension_leaves_as_numpy_makes_it(children, case):
    expected = CASES[case][1]
    out, err = children[case].communicate(timeout=120)
    assert children[case].returncode == 0, err
    assert json.loads(out) == ["ndarray", list(expected.shape), str(expected.dtype), True]
