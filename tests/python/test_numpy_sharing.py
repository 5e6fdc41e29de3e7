"""NumPy arrays read in place: float64, int64 and bool arrays in native order and C layout are
evaluated without a copy, solve never writes the caller's buffer (a write during the evaluation
goes to a copy), and the engine holds its own reference for as long as it reads the buffer.
Other layouts, byte orders and widths are converted once, as before."""
import gc
import sys
import threading
import weakref
from collections.abc import Mapping

import numpy as np
import pytest

from orvanta.sdk.engines.expression.interpreter import evaluate_expression

NATIVE = [
    np.array([1.5, -2.0, 3.25, 4.0]),
    np.array([1, -2, 3, 4], dtype=np.int64),
    np.array([True, False, True, True]),
    np.arange(6.0).reshape(2, 3),
]


def address(a):
    return a.__array_interface__["data"][0]


@pytest.mark.parametrize("x", NATIVE, ids=lambda a: f"{a.dtype}{a.shape}")
def test_a_native_array_is_read_in_place(x):
    out = evaluate_expression("X", {"X": x})
    assert address(out) == address(x)
    assert out.dtype == x.dtype and out.tolist() == x.tolist()
    # A view the expression takes starts inside the caller's buffer.
    if x.ndim == 1:
        part = evaluate_expression("slice(X, 1, 3)", {"X": x})
        assert address(part) == address(x) + x.itemsize
        assert part.tolist() == x[1:3].tolist()


@pytest.mark.parametrize(
    "x",
    [
        np.arange(10.0)[::3],
        np.arange(6.0).reshape(2, 3).T,
        np.array([1.0, 2.0, 3.0]).astype(">f8"),
        np.array([1, 2, 3], dtype=np.int32),
        np.array([1.5, 2.5], dtype=np.float32),
        np.frombuffer(b"\0" + np.arange(3.0).tobytes(), dtype=np.float64, offset=1),  # unaligned
    ],
    ids=["strided", "fortran", "byte-swapped", "int32", "float32", "unaligned"],
)
def test_other_layouts_are_copied_and_still_right(x):
    before = x.copy()
    out = evaluate_expression("X * 2 + X", {"X": x})
    assert not np.shares_memory(out, x)
    assert np.array_equal(out, before * 2 + before)
    assert evaluate_expression("X", {"X": x}).tolist() == before.tolist()


WRITES = [
    # map writes into the variable's array; later uses of the variable see the write.
    ("map(X, X > 2, 0) + X", lambda x: np.where(x > 2, 0, x) * 2),
    ("first(map(slice(X, 0, 2), True, 0)) + X", lambda x: np.concatenate([[0, 0], x[2:]])),
    ("map(X, True, 9)", lambda x: np.full_like(x, 9)),
    ("map(flip(X), X > 2, 0)", lambda x: np.where(x[::-1] > 2, 0, x[::-1])),
]


@pytest.mark.parametrize("writeable", [True, False], ids=["writeable", "read-only"])
@pytest.mark.parametrize("text,numpy_way", WRITES, ids=[w[0] for w in WRITES])
def test_solve_writes_never_reach_the_callers_array(engine, text, numpy_way, writeable):
    x = np.array([1.0, 5.0, 3.0, 2.0])
    x.flags.writeable = writeable
    expected = numpy_way(x.copy())
    assert engine.solve(text, {"X": x}) == expected.tolist()
    # evaluate_expression writes into the caller's array itself.
    mine = x.copy()
    np.testing.assert_array_equal(evaluate_expression(text, {"X": mine}), expected)
    assert x.tolist() == [1.0, 5.0, 3.0, 2.0]
    assert x.flags.writeable == writeable


def test_a_handed_back_view_keeps_the_callers_writeable_flag():
    x = np.array([1.0, 2.0, 3.0])
    out = evaluate_expression("X", {"X": x})
    assert out.flags.writeable
    out[0] = 7.0  # the same buffer, as NumPy hands back the same array
    assert x[0] == 7.0
    x.flags.writeable = False
    out = evaluate_expression("X", {"X": x})
    assert not out.flags.writeable
    with pytest.raises(ValueError):
        out[0] = 8.0
    assert x[0] == 7.0


class FreshArrays(Mapping):
    """Hands out a new array at each read, referenced only by whoever reads it."""

    def __init__(self):
        self.made = []

    def __getitem__(self, key):
        a = np.arange(1_000, dtype=np.float64)
        self.made.append(weakref.ref(a))
        return a

    def __iter__(self):
        return iter(["X"])

    def __len__(self):
        return 1


def test_the_engine_holds_its_own_reference():
    variables = FreshArrays()
    # The only reference to each X read during the evaluation is the engine's; each use of X
    # reads a new array, so the write through map shows in the first one alone.
    out = evaluate_expression("map(X, X > 500, 0) + X * 2", variables)
    x = np.arange(1000.0)
    assert out.tolist() == np.where(x > 500, 2 * x, 3 * x).tolist()
    assert len(variables.made) == 3
    gc.collect()
    assert all(r() is None for r in variables.made)  # released once the evaluation is over

    # A result that views X keeps X alive, and lets it go with the result.
    out = evaluate_expression("slice(X, 10, 20)", variables)
    gc.collect()
    kept = variables.made[-1]
    assert kept() is not None and out.tolist() == list(range(10, 20))
    del out
    gc.collect()
    assert kept() is None


def test_no_reference_is_leaked(engine):
    x = np.arange(100.0)
    count = sys.getrefcount(x)
    for text in ("X * 2", "map(X, X > 5, 0)", "slice(X, 1, 3)"):
        evaluate_expression(text, {"X": x})
        engine.solve(text, {"X": x})
    assert sys.getrefcount(x) == count


def test_threads_copy_on_write_without_the_gil(engine):
    # Each write copies the block and lets the caller's array go while the GIL is released.
    x = np.arange(10_000.0)
    errors = []

    def work():
        try:
            for _ in range(50):
                assert engine.solve("map(X, X > 5, 0)", {"X": x})[:7] == [0, 1, 2, 3, 4, 5, 0]
                mine = x.copy()  # evaluate_expression writes into its variable's array
                assert evaluate_expression("map(X, True, 1) + X", {"X": mine})[3] == 2.0
                assert mine[3] == 1.0
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    assert x.tolist() == np.arange(10_000.0).tolist()


def test_text_results_are_numpy_text_arrays_of_their_own():
    x = np.array(["a", "bcd", "ß", "日本", ""])
    out = evaluate_expression("upper(X)", {"X": x})
    expected = np.char.upper(x)
    # The same dtype and bytes as NumPy's, padding included.
    assert out.dtype == expected.dtype and out.tobytes() == expected.tobytes()
    assert out.flags.writeable and out.flags.c_contiguous
    out[0] = "z"
    assert x[0] == "a"
    copy = out.copy()
    del out
    gc.collect()
    assert copy.tolist() == ["z", "BCD", "SS", "日本", ""]
    assert evaluate_expression("X", {"X": np.array([], dtype="<U3")}).dtype == np.dtype("<U3")
