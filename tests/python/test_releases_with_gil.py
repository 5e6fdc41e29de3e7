"""References the engine lets go of while it works without the GIL: a caller's column that a
Python function of the table retypes or resizes is read again as it then stands, and the
engine's last reference to it is dropped with the GIL held. Each case runs in a fresh
interpreter under Python's debug allocator hooks (`PYTHONMALLOC=debug`, or the sanitizer run's
`malloc_debug`), which end the process on any allocation or free without the GIL; the
expected value is NumPy's doing the same steps."""
import json
import os
import subprocess
import sys

import pytest

CHILD = """
import json, sys, threading
import numpy as np
import orvanta.sdk.engines.expression.functions.list as module
from orvanta.sdk.engines.expression.interpreter import evaluate_expression

CASE, THREADS, ROUNDS = json.loads(sys.argv[1])
columns = threading.local()


def texts():
    return np.array(["ab%d" % i for i in range(20000)], dtype="<U6")


def retype(v):
    columns.U.dtype = "<U3"
    return "ab1"


def shrink(v):
    columns.O.resize(100, refcheck=False)
    return "q"


module.func_retype = retype
module.func_shrink = shrink
CASES = {
    "retype": ("U == retype(1)", lambda: columns.U == retype(1)),
    "shrink": ("concatenate(O, U2, [shrink(1)])",
               lambda: np.concatenate([columns.O, columns.U2, [shrink(1)]])),
}
text, oracle = CASES[CASE]


def fresh():
    columns.U = texts()
    columns.O = np.array(["a%d" % i for i in range(20000)], dtype=object)
    columns.U2 = np.array(["x%d" % i for i in range(20000)], dtype="<U6")
    return {"U": columns.U, "O": columns.O, "U2": columns.U2}


def answer(run):
    return np.asarray(run()).tolist()


wrong = []


def evaluate():
    for _ in range(ROUNDS):
        got = answer(lambda: evaluate_expression(text, fresh()))
        fresh()
        if got != answer(oracle):
            wrong.append(CASE)


stop = threading.Event()


def allocate():
    while not stop.is_set():
        [str(i) * 3 for i in range(2000)]


workers = [threading.Thread(target=evaluate) for _ in range(THREADS)]
others = [threading.Thread(target=allocate) for _ in range(2 if THREADS > 1 else 0)]
for t in workers + others:
    t.start()
for t in workers:
    t.join()
stop.set()
for t in others:
    t.join()
print(json.dumps(wrong))
"""


def run_child(case, threads, rounds):
    # The sanitizer run sets malloc_debug for its whole run; any other keeps pymalloc's hooks.
    allocator = os.environ.get("PYTHONMALLOC", "")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path),
               PYTHONMALLOC=allocator if allocator.endswith("debug") else "debug")
    out = subprocess.run([sys.executable, "-c", CHILD, json.dumps([case, threads, rounds])],
                         capture_output=True, text=True, env=env, timeout=300)
    assert out.returncode == 0, out.stderr[-3000:]
    return json.loads(out.stdout)


# (case, threads, rounds): one evaluation each, then the eight-thread stress beside two
# threads allocating, bounded in rounds.
@pytest.mark.parametrize("case,threads,rounds", [
    ("retype", 1, 1),
    ("shrink", 1, 1),
    ("retype", 8, 6),
    ("shrink", 8, 6),
], ids=["retype", "shrink", "retype, 8 threads", "shrink, 8 threads"])
def test_a_column_python_code_changed_is_let_go_with_the_gil(case, threads, rounds):
    assert run_child(case, threads, rounds) == []
