"""Many threads solving different expressions at once get what one thread gets."""
import threading
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest
from conftest import run_python

from orvanta.sdk.engines.expression.interpreter import evaluate_expression

CASES = [
    ("X * 2 + Y", {"X": list(range(1000)), "Y": 1}),
    ("X / 3 - Y if Y > 0 else X", {"X": np.linspace(0, 1, 500), "Y": 2}),
    ("[a, b, 5 if c > 0 else -1]", {"a": 1, "b": 2, "c": -1}),
    ("'x y' + \"!\"", {"x y": "hi"}),
    ("x in [1, 2, 3] and not (y > 2)", {"x": 2, "y": 1}),
    ("map(x, x > 2, 0)", {"x": [1, 5, 3]}),
] + [(f"x * {i} + {i}", {"x": [i, i + 1]}) for i in range(40)]

# Columns this long are evaluated with the GIL released, so threads hand it over around
# every evaluation.
COLUMN = np.linspace(0, 1, 20_000)
RELEASING = [(f"sum(X * {i} + 1)", {"X": COLUMN}) for i in range(6)] + [
    ("max(X - Y)", {"X": COLUMN, "Y": list(range(20_000))}),
    ("X / 2", {"X": COLUMN[:9000]}),
]


def solved_by_eight_threads_as_by_one(engine, cases, rounds):
    expected = [engine.solve(text, args) for text, args in cases]
    with ThreadPoolExecutor(8) as pool:
        results = list(pool.map(lambda case: engine.solve(*case), cases * rounds))
    assert results == expected * rounds


def test_threads_agree_with_one_thread(engine):
    solved_by_eight_threads_as_by_one(engine, CASES, 25)


def test_threads_releasing_the_gil_agree_with_one_thread(engine):
    solved_by_eight_threads_as_by_one(engine, RELEASING, 30)


class SolvingMapping(dict):
    """Each variable read solves a column: a solve nested in an evaluation without the GIL."""

    def __init__(self, engine):
        super().__init__()
        self.engine = engine

    def __getitem__(self, key):
        return self.engine.solve(f"sum(X * {len(key)})", {"X": COLUMN})


def test_solves_nested_in_evaluations_from_many_threads(engine):
    expected = evaluate_expression("a + bb", SolvingMapping(engine))
    assert expected == float(np.sum(COLUMN * 1) + np.sum(COLUMN * 2))
    with ThreadPoolExecutor(8) as pool:
        results = list(
            pool.map(lambda _: evaluate_expression("a + bb", SolvingMapping(engine)), range(64))
        )
    assert results == [expected] * 64


def test_a_python_thread_gets_the_gil_beside_threads_handing_it_over(engine):
    # The solvers run until the counter is done: were the GIL passed among them alone, the
    # counter would never finish.
    done = threading.Event()

    def solve_until_done():
        while not done.is_set():
            engine.solve("sum(X)", {"X": COLUMN})

    def count():
        total = 0
        for i in range(300_000):
            total += i
        done.set()

    solvers = [threading.Thread(target=solve_until_done) for _ in range(8)]
    for t in solvers:
        t.start()
    counter = threading.Thread(target=count)
    counter.start()
    counter.join(timeout=120)
    done.set()
    for t in solvers:
        t.join()
    assert not counter.is_alive()


# ---- the GIL around large work: Python code reached from inside an evaluation ---------------

# Each case is evaluated by 8 threads at once beside a busy Python thread, in a fresh
# interpreter (a Python row is bound before the table is built): the large nodes run without
# the GIL and take it back for every call into Python, which must neither deadlock nor mix up
# answers. Each case's answer and the Python calls it made are checked against one thread's.
GIL_CHILD = r"""
import json, logging, threading
from concurrent.futures import ThreadPoolExecutor
import numpy as np
from conftest import run_python
import orvanta.sdk.engines.expression.functions.miscellaneous as miscellaneous
from orvanta.sdk.engines.expression.interpreter import evaluate_expression

calls = []
def func_py_scaled(x, k):
    calls.append(np.size(x))
    return np.multiply(x, k)
miscellaneous.func_py_scaled = func_py_scaled

class Reads(dict):
    def __getitem__(self, key):
        calls.append(key)
        return super().__getitem__(key)

class Count(logging.Handler):
    def emit(self, record):
        calls.append(record.getMessage()[:30])

logger = logging.getLogger("orvanta.sdk.engines.expression.functions.base")
logger.addHandler(Count())
logger.propagate = False

n = 20_000
X, Y = np.linspace(0, 1, n), np.arange(n) % 7
D = np.array(["20230704"] * n)  # a date text, but for a few that are none, each logged
D[::4000] = "2023130x"
CASES = {
    "python function": ('sum(py_scaled(X, 2) + Y) + sum(apply(X, "py_scaled", 2))',
                        lambda: {"X": X, "Y": Y}),
    "python mapping": ("sum(X * 2 + Y) + len(Y if at(X, 0) == 0 else X)", lambda: Reads(X=X, Y=Y)),
    "logging": ("sum(get_day(D) == 4)", lambda: {"D": D}),
}

def run(text, variables):
    out = evaluate_expression(text, variables())
    return float(out)

stop = False
def busy():
    while not stop:
        pass

out = {}
for name, (text, variables) in CASES.items():
    calls.clear()
    alone = run(text, variables), sorted(calls)
    busy_thread = threading.Thread(target=busy)
    busy_thread.start()
    calls.clear()
    with ThreadPoolExecutor(8) as pool:
        results = list(pool.map(lambda _: run(text, variables), range(16)))
    stop = True
    busy_thread.join()
    stop = False
    out[name] = [results == [alone[0]] * 16, sorted(calls) == sorted(alone[1] * 16),
                 alone[0]]
print(json.dumps(out))
"""


def test_python_reached_from_large_work_on_many_threads():
    n = 20_000
    x, y = np.linspace(0, 1, n), np.arange(n) % 7
    assert run_python(GIL_CHILD) == {
        "python function": [True, True, float(np.sum(x * 2 + y)) + float(np.sum(x * 2))],
        "python mapping": [True, True, float(np.sum(x * 2 + y)) + n],
        "logging": [True, True, n - 5],
    }


# ---- text work over large columns, without the GIL --------------------------------------------

# Columns long enough that their conversion, the text loops and the export of a text result
# run without the GIL: accented and astral texts, texts either side of a view's 12 inline
# bytes, a case change that grows, padding and a trailing NUL (padding in a <U column, dropped
# by the frame from a str); the object column also holds None, a float and a boolean, which
# the text functions read through their Python texts.
TEXTS = ["XP Investimentos", "Itaú Unibanco", "ñandú", "twelve bytes", "thirteen byte", "𝄞 clef",
         "straße", "  padded ", "", "a\x00"]
PICKS = np.random.default_rng(7).integers(0, len(TEXTS) + 3, 3 * 8192)
U = np.array(TEXTS)[PICKS % len(TEXTS)]
O = np.array([(TEXTS + [None, 1.5, True])[i] for i in PICKS], dtype=object)
RULES = {
    "str_len(X)": len,
    "upper(X)": str.upper,
    "strip(X)": str.strip,
    'X == "XP Investimentos"': lambda s: s == "XP Investimentos",
    'replace(X, "a", "ß")': lambda s: s.replace("a", "ß"),
}
COLUMNS = {"<U": U, "<U reversed": U[::-1], "<U 2-d": U.reshape(64, -1), "object": O,
           "object of str": O[PICKS < len(TEXTS)], "list of str": U.tolist()}
# (a list is one value to ==, not a column)
TEXT_WORK = [(text, name, column) for text in RULES for name, column in COLUMNS.items()
             if not ("==" in text and name.startswith("list"))]


def python_answer(text, column):
    # None stays None in the text functions and equals no text.
    missing = False if "==" in text else None
    return [missing if s is None else RULES[text](s.rstrip("\x00") if type(s) is str else str(s))
            for s in np.asarray(column, dtype=object).ravel().tolist()]


def same_result(got, want):
    assert isinstance(got, np.ndarray) and isinstance(want, np.ndarray)
    assert (got.dtype, got.shape) == (want.dtype, want.shape)
    assert got.tolist() == want.tolist()


def test_text_work_over_large_columns_from_many_threads_as_from_one():
    alone = [evaluate_expression(text, {"X": column}) for text, _, column in TEXT_WORK]
    for (text, name, column), got in zip(TEXT_WORK, alone):
        assert got.ravel().tolist() == python_answer(text, column), (text, name)
    with ThreadPoolExecutor(8) as pool:
        results = list(pool.map(lambda case: evaluate_expression(case[0], {"X": case[2]}),
                                TEXT_WORK * 6))
    for got, want in zip(results, alone * 6):
        same_result(got, want)


def test_a_large_text_column_without_a_utf8_form_raises_on_every_thread():
    # A surrogate in the last row: found by the conversion made without the GIL, raised as
    # Python raises it once the GIL is held again.
    units = np.full((3 * 8192, 2), 0x61, dtype="<u4")
    units[-1, 1] = 0xD800
    x = np.frombuffer(units.tobytes(), dtype="<U2")

    def upper():
        try:
            evaluate_expression("upper(X)", {"X": x})
        except UnicodeEncodeError as e:
            return e.reason
        return None

    with ThreadPoolExecutor(8) as pool:
        assert list(pool.map(lambda _: upper(), range(32))) == ["surrogates not allowed"] * 32


# (the caller's column of str as it is made, formulas each reading it before giving the GIL up)
REPLACED_COLUMNS = {
    "object column": (lambda s: np.array(s, dtype=object),
                      ['append(X, sum(F) + 1)', 'X == at(["b7", sum(F)], 0)']),
    "list": (list, ['append(X, sum(F) + 1)', 'str_len(concatenate(X, [sum(F)]))']),
}


@pytest.mark.parametrize("form", REPLACED_COLUMNS)
def test_a_column_of_str_another_thread_replaces_is_read_as_it_stands_at_each_use(form):
    # Each formula reads X, gives the GIL up over F, then works on X: the thread replacing
    # X's items (with new texts, so those read are freed) may run in between. Each result is
    # the one for the column as it stood at that use, whole: as read, or as replaced.
    n = 20_000

    def state(k):  # new objects at each call
        return [f"a{i}é" for i in range(n)] if k % 2 == 0 else [f"b{i}" for i in range(n)]

    states = [state(0), state(1)]
    make, texts = REPLACED_COLUMNS[form]
    x = make(state(0))
    F = np.zeros(200_000)
    wants = {text: [evaluate_expression(text, {"X": make(s), "F": F}).tolist() for s in states]
             for text in texts}
    done = threading.Event()

    def replace():
        k = 0
        while not done.is_set():
            k += 1
            x[:] = state(k)

    def formulas(text):
        return [evaluate_expression(text, {"X": x, "F": F}).tolist() for _ in range(40)]

    writer = threading.Thread(target=replace)
    writer.start()
    try:
        with ThreadPoolExecutor(4) as pool:
            results = list(pool.map(formulas, texts * 2))
    finally:
        done.set()
        writer.join()
    for text, got in zip(texts * 2, results):
        assert all(r in wants[text] for r in got), text
