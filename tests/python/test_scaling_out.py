"""A book split over processes: the interpreter's entries are module functions of the
interpreter and pickle by reference, so a process pool and Dask's distributed scheduler carry
them to their workers. Each run is a fresh interpreter under a time limit, so nothing can hang
the suite."""
import functools
import os
import pickle
import subprocess
import sys

import _core
import numpy as np
import pytest

from orvanta.sdk.engines.expression import base, interpreter
from orvanta.sdk.engines.expression.functions.base import get_functions, vectorize

INTERPRETER = "orvanta.sdk.engines.expression.interpreter"
ENTRIES = ["evaluate_expression", "parse_expression", "tokenize_expression"]


# Where each entry is bound: the interpreter, the facade's module and the compiled module.
BINDINGS = [(m, name) for m in (interpreter, base, _core) for name in ENTRIES if hasattr(m, name)]


@pytest.mark.parametrize("where,name", BINDINGS, ids=[f"{m.__name__}.{n}" for m, n in BINDINGS])
def test_an_entry_is_a_module_function_of_the_interpreter(where, name):
    entry = getattr(where, name)
    assert entry is getattr(interpreter, name)
    assert (entry.__module__, entry.__qualname__, entry.__name__) == (INTERPRETER, name, name)
    assert pickle.loads(pickle.dumps(entry)) is entry


def test_a_partial_of_evaluate_expression_pickles_and_evaluates():
    task = pickle.loads(pickle.dumps(functools.partial(interpreter.evaluate_expression, "X * 2")))
    assert task.func is interpreter.evaluate_expression
    assert list(task({"X": np.array([1.5, 2.0])})) == [3.0, 4.0]


def test_element_wise_wrappers_are_local_functions_as_in_python():
    for wrapper in (get_functions()["exists"], vectorize(abs)):
        assert wrapper.__qualname__ == "vectorize.<locals>.wrapper"
        with pytest.raises(AttributeError, match=r"Can't pickle local object 'vectorize\.<locals>"):
            pickle.dumps(wrapper)


TEXT = "where_np(A > 0, A * B + C, C - 1)"

FRAME = f"TEXT = {TEXT!r}" + """
import numpy as np
import pandas as pd
from orvanta.sdk.engines.expression.interpreter import evaluate_expression

rng = np.random.default_rng(7)
df = pd.DataFrame({c: rng.standard_normal(100_000) for c in "ABC"})
expected = np.where(df.A > 0, df.A * df.B + df.C, df.C - 1)
"""

POOL = FRAME + """
import functools, multiprocessing
from concurrent.futures import ProcessPoolExecutor

chunks = [{c: part[c].to_numpy() for c in part.columns} for part in np.array_split(df, 4)]
pool = ProcessPoolExecutor(2, mp_context=multiprocessing.get_context("spawn"))
try:
    parts = pool.map(functools.partial(evaluate_expression, TEXT), chunks, timeout=60)
    got = np.concatenate(list(parts))
finally:
    pool.shutdown(wait=False, cancel_futures=True)
print(len(got), np.array_equal(got, expected))
"""

DASK = FRAME + """
import tempfile
import dask.dataframe as dd
import distributed

def formula(p):
    return pd.Series(evaluate_expression(TEXT, {c: p[c].to_numpy() for c in p.columns}),
                     index=p.index)

with tempfile.TemporaryDirectory() as space, \\
        distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                 dashboard_address=None, silence_logs=40,
                                 local_directory=space) as cluster, \\
        distributed.Client(cluster, timeout=60) as client:
    assert len(client.scheduler_info()["workers"]) == 2
    parts = dd.from_pandas(df, npartitions=4).map_partitions(formula, meta=(None, "f8"))
    got = client.compute(parts).result(timeout=60).to_numpy()
print(len(got), np.array_equal(got, expected))
"""


@pytest.mark.parametrize("script", [POOL, DASK], ids=["process pool", "dask LocalCluster"])
def test_workers_evaluate_a_frame_as_numpy_computes_it_whole(script):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", script], capture_output=True,
                          text=True, env=env, timeout=240)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.split() == ["100000", "True"]
