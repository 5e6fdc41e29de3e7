"""Many threads solving different expressions at once get what one thread gets."""
from concurrent.futures import ThreadPoolExecutor

import numpy as np

CASES = [
    ("X * 2 + Y", {"X": list(range(1000)), "Y": 1}),
    ("X / 3 - Y if Y > 0 else X", {"X": np.linspace(0, 1, 500), "Y": 2}),
    ("[a, b, 5 if c > 0 else -1]", {"a": 1, "b": 2, "c": -1}),
    ("'x y' + \"!\"", {"x y": "hi"}),
    ("x in [1, 2, 3] and not (y > 2)", {"x": 2, "y": 1}),
    ("map(x, x > 2, 0)", {"x": [1, 5, 3]}),
] + [(f"x * {i} + {i}", {"x": [i, i + 1]}) for i in range(40)]


def test_threads_agree_with_one_thread(engine):
    expected = [engine.solve(text, args) for text, args in CASES]
    jobs = CASES * 25
    with ThreadPoolExecutor(8) as pool:
        results = list(pool.map(lambda case: engine.solve(*case), jobs))
    assert results == expected * 25
