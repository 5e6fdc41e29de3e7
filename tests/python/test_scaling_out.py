"""A book split over processes: the interpreter's entries are module functions of the
interpreter and pickle by reference, so a process pool and Dask's distributed scheduler carry
them to their workers. Each run is a fresh interpreter under a time limit, so nothing can hang
the suite; the README's Dask recipe runs here as written."""
import functools
import json
import os
import pickle
import signal
import subprocess
import sys

import _core
import numpy as np
import pandas as pd
import pytest
from doc_examples import DOCS, blocks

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

def test_a_process_pool_evaluates_a_frame_as_numpy_computes_it_whole():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", POOL], capture_output=True,
                          text=True, env=env, timeout=240)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.split() == ["100000", "True"]


# The README's Dask recipe, run as written (as its own `__main__`) on a LocalCluster of two
# worker processes. Client.get, which `compute` hands each graph to, is wrapped to record the
# size of the graph's tasks as the client pickles them; the same measure of a from_pandas
# graph over the same rows shows what carrying the data would weigh.
RECIPE_RUN = """
import json, runpy, sys
import cloudpickle, dask.dataframe as dd, distributed, pandas as pd

def graph_bytes(graph):
    return len(cloudpickle.dumps(dict(graph)))

graphs = []
get = distributed.Client.get
def measured_get(self, dsk, *args, **kwargs):
    graphs.append(graph_bytes(dsk))
    return get(self, dsk, *args, **kwargs)
distributed.Client.get = measured_get

recipe = runpy.run_path(sys.argv[1], run_name="__main__")
frame = pd.concat([pd.read_csv(f) for f in sys.argv[3:]], ignore_index=True)
in_graph = dd.from_pandas(frame, npartitions=len(sys.argv[3:])).map_partitions(
    recipe["exposure"], meta=("exposure", "f8")).__dask_graph__()
with open(sys.argv[2], "w") as out:
    json.dump({"graphs": graphs, "from_pandas": graph_bytes(in_graph),
               "exposures": recipe["exposures"].tolist()}, out)
"""


def run_group(args, cwd, timeout, **env):
    """Runs a child in its own process group, ended with everything it started."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), **env)
    child = subprocess.Popen(args, cwd=cwd, env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        out, err = child.communicate(timeout=timeout)
    finally:
        try:
            os.killpg(child.pid, signal.SIGKILL)  # workers a failed run left behind
        except ProcessLookupError:
            pass
        child.wait()
    return child.returncode, out, err


def positions(rng, rows):
    """A positions table as a book keeps it: texts, date texts, numbers, prices with gaps."""
    px = rng.uniform(1, 100, rows).round(4)
    px[rng.random(rows) < 0.05] = np.nan
    return pd.DataFrame({
        "book": rng.choice(["RATES", "FX", "CREDIT"], rows),
        "trade_date": rng.choice(pd.date_range("2024-01-01", periods=300).strftime("%Y-%m-%d"),
                                 rows),
        "side": rng.choice(["B", "S"], rows),
        "qty": rng.integers(1, 10_000, rows),
        "px": px,
        "fx": rng.uniform(0.1, 6, rows).round(6),
    })


def test_the_dask_recipe_reads_the_data_where_it_runs_and_ships_none_in_its_graph(tmp_path):
    (recipe,) = [b for p in DOCS for b in blocks(p) if b.program_name == "exposure_on_dask.py"]
    (tmp_path / "exposure_on_dask.py").write_text(recipe.text)
    rng = np.random.default_rng(11)
    files = []
    for i in range(4):
        files.append(f"positions-{i}.csv")
        positions(rng, 25_000).to_csv(tmp_path / files[-1], index=False)
    # Workers slow to start on a loaded machine (two cores, a sanitizer build) get time to
    # connect; the run as a whole is bounded by the timeout.
    code, out, err = run_group([sys.executable, "-c", RECIPE_RUN, "exposure_on_dask.py",
                                "measured.json", *files], tmp_path, timeout=240,
                               DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT="120s")
    assert code == 0, err[-3000:]
    measured = json.loads((tmp_path / "measured.json").read_text())

    frame = pd.concat([pd.read_csv(tmp_path / f) for f in files], ignore_index=True)
    sign = np.where(frame.side == "S", -1, 1)
    expected = sign * np.where(frame.px > 0, frame.qty * frame.px * frame.fx, 0.0)
    assert np.array_equal(measured["exposures"], expected)
    assert out.startswith(f"{len(frame)} exposures")

    # The recipe's graph holds file names and the formula: a few KiB, whatever the rows;
    # from_pandas of the same rows carries them all, as the frame pickles.
    (graph,) = measured["graphs"]
    assert graph < 20_000
    assert measured["from_pandas"] > 0.9 * len(pickle.dumps(frame))
