"""Side-by-side timings against peers, in one process, on the same texts and data.

    PYTHONPATH=build/python /usr/bin/python3 bench/compare.py [--quick] [bench_name ...]

Each row prints the engine's time per call, the peer's, and the ratio peer / engine (how many
times faster the engine is), with the goal where there is one. Rows whose engine functions are
not built yet are skipped.
"""
import inspect
import os
import resource
import statistics
import subprocess
import sys
import threading
import time

import numpy as np

import _core
from expression import Expression
from orvanta.core.datetime import calendar
from orvanta.sdk.engines.expression.functions.base import get_functions
from orvanta.sdk.engines.expression.interpreter import (
    evaluate_expression,
    parser,
    tokenize_expression,
)

QUICK = "--quick" in sys.argv
# Names of bench_ functions to run (all when none is given).
ONLY = {arg for arg in sys.argv[1:] if not arg.startswith("--")}
ENGINE = Expression()


def per_call(fn, min_time=0.2 if QUICK else 0.5, repeats=3 if QUICK else 5):
    """Seconds per call of fn(): the best of `repeats` runs of about `min_time` each."""
    fn()
    n = 1
    while True:
        start = time.perf_counter()
        for _ in range(n):
            fn()
        elapsed = time.perf_counter() - start
        if elapsed >= min_time / 10:
            break
        n *= 4
    n = max(1, int(n * (min_time / 10) / max(elapsed, 1e-9)) * 10)
    best = []
    for _ in range(repeats):
        start = time.perf_counter()
        for _ in range(n):
            fn()
        best.append((time.perf_counter() - start) / n)
    return min(best)


def fmt(seconds):
    for unit, scale in (("s", 1), ("ms", 1e-3), ("us", 1e-6), ("ns", 1e-9)):
        if seconds >= scale:
            return f"{seconds / scale:8.2f} {unit}"
    return f"{seconds / 1e-9:8.2f} ns"


ROWS = []


def row(case, engine_time, peer, peer_time, goal=None, note="", form=fmt):
    """One printed row: the engine's figure and the peer's, each written by `form` (times by
    default), and their ratio peer / engine against the goal."""
    ratio = peer_time / engine_time
    verdict = "" if goal is None else ("  ok" if ratio >= goal else "  BELOW GOAL")
    goal_text = "" if goal is None else f"(goal >= {goal:g})"
    ROWS.append((case, peer, ratio, goal))
    print(f"{case:<44} {form(engine_time)}  {peer:<22} {form(peer_time)}  x{ratio:8.2f} "
          f"{goal_text}{verdict}{note}", flush=True)


def has(*names):
    return all(name in get_functions() for name in names)


def best_in_turns(ways, rounds=15):
    """The best seconds of each of `ways` (name: function), called in turns so the machine's
    load falls on every way alike."""
    best = {way: float("inf") for way in ways}
    for _ in range(rounds):
        for way, fn in ways.items():
            start = time.perf_counter()
            fn()
            best[way] = min(best[way], time.perf_counter() - start)
    return best


# Prefixed to a child's script: the median of its calls and its page faults per call.
CHILD_TIMING = """
import resource, statistics, time


def median_call(way, calls):
    \"\"\"The median seconds of `calls` calls of way() after a first one that loads what every
    later call uses, and the page faults per call.\"\"\"
    way()
    times = []
    before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    for _ in range(calls):
        start = time.perf_counter()
        way()
        times.append(time.perf_counter() - start)
    faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before
    return statistics.median(times), faults / calls

"""
# The children time their ways in turns with the parent's own function.
CHILD_TIMING += inspect.getsource(best_in_turns)


FAULTS_CHILD = """
import resource, sys
import numpy as np
from orvanta.sdk.engines.expression.interpreter import evaluate_expression
text, calls = sys.argv[1], int(sys.argv[2])
rng = np.random.default_rng(4)
variables = {"X": rng.random(1_000_000), "Y": rng.random(1_000_000)}
x, y = variables["X"], variables["Y"]
numpy_way = {"X * 2 + Y": lambda: x * 2 + y,
             "X * 2 + Y * X - X / 3": lambda: x * 2 + y * x - x / 3}[text]
engine_way = lambda: evaluate_expression(text, variables)
for way in (engine_way, numpy_way):
    way()  # the first call loads what every later call uses
    before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    for _ in range(calls):
        way()
    print((resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before) / calls)
"""


def faults_per_call(text, calls=50):
    """Minor page faults per call (engine, NumPy) of evaluating `text` on fresh 1e6-element
    float64 arrays in a fresh process, as a user's program meets them (each 4 KiB fault costs
    about 11 us on these machines)."""
    out = subprocess.run([sys.executable, "-c", FAULTS_CHILD, text, str(calls)],
                         capture_output=True, text=True, check=True)
    engine, numpy = (float(v) for v in out.stdout.split())
    return engine, numpy


def formulas():
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "parse_formulas.txt")
    with open(path) as f:
        return [line.strip() for line in f if line.strip()]


def bench_parse():
    import lark

    lark_parser = lark.Lark(_core.EXPRESSION_GRAMMAR, parser="lalr")
    text = ("(X + Y * 2 - 1) / (Z if Z > 0 else 1) + at([1, 2, 3], 0) * 'my var' "
            "- (A and not B or C in [1, 2, 3])")
    assert lark_parser.parse(text) == _core.parser_parse(text)
    lark_time = per_call(lambda: lark_parser.parse(text))
    # The engine's own parse: 40 distinct texts in turn always miss the 32-entry cache.
    texts = [f"{text} + {i}" for i in range(40)]
    cycle = iter(range(10**12))
    row("parse in C++ (cache missed)",
        per_call(lambda: ENGINE.is_valid_expression(texts[next(cycle) % 40])), "lark LALR",
        lark_time, goal=100)
    row("parser.parse to a Python tree (one text)", per_call(lambda: parser.parse(text)),
        "lark LALR", lark_time, goal=30)
    # The realistic formulas, all of them per call, to a Python tree and to the node list.
    texts = formulas()
    for t in texts:
        assert lark_parser.parse(t) == _core.parser_parse(t), t
    lark_all = per_call(lambda: [lark_parser.parse(t) for t in texts])
    row("parser.parse to a Python tree (17 formulas)",
        per_call(lambda: [parser.parse(t) for t in texts]), "lark LALR", lark_all, goal=30)
    # tokenize as a caller meets it: texts beyond the cache's 32, so every call parses.
    many = [f"{t} + {i}" for i in range(3) for t in texts]
    assert len(many) > 32
    rounds = iter(range(10**12))

    def lark_tokenize():
        return [list(lark_parser.parse(t).iter_subtrees_topdown()) for t in many]

    def engine_tokenize():
        next(rounds)
        return [tokenize_expression(t) for t in many]

    assert [[n.data for n in ns] for ns in lark_tokenize()] == [
        [n.data for n in ns] for ns in engine_tokenize()]
    row("tokenize, cache missed (51 formulas)", per_call(engine_tokenize),
        "lark parse + subtrees", per_call(lark_tokenize), goal=30)


def bench_scalar():
    import asteval
    import numexpr
    import simpleeval

    numexpr.set_num_threads(1)
    text = "X + Y * 2 - 1"
    args = {"X": 3.5, "Y": 2.0}
    expected = ENGINE.solve(text, args)
    assert numexpr.evaluate(text, local_dict=args) == expected
    engine_time = per_call(lambda: ENGINE.solve(text, args))
    row("solve scalar 'X + Y * 2 - 1' (cached)", engine_time, "numexpr.evaluate",
        per_call(lambda: numexpr.evaluate(text, local_dict=args)), goal=5)
    evaluator = simpleeval.SimpleEval(names=args)
    assert evaluator.eval(text) == expected
    row("", engine_time, "simpleeval", per_call(lambda: evaluator.eval(text)), goal=12)
    interpreter = asteval.Interpreter(symtable=dict(args), minimal=True)
    assert interpreter(text) == expected
    row("", engine_time, "asteval", per_call(lambda: interpreter(text)))


def bench_columns():
    n = 1_000_000
    rng = np.random.default_rng(1)
    xs, ys = rng.random(n).tolist(), rng.random(n).tolist()
    args = {"X": xs, "Y": ys}
    assert ENGINE.solve("X * 2 + Y", args) == (np.array(xs) * 2 + np.array(ys)).tolist()
    numpy_time = per_call(lambda: (np.array(xs) * 2 + np.array(ys)).tolist())
    row("solve 'X * 2 + Y', 1e6-element lists", per_call(lambda: ENGINE.solve("X * 2 + Y", args)),
        "NumPy, lists in and out", numpy_time, goal=2)
    # Creating the result's Python objects alone, which neither side can avoid.
    out = np.array(xs) * 2 + np.array(ys)
    floor = per_call(out.tolist)
    if floor > numpy_time / 2:
        print(f"{'':<44} {'':>11}  {'tolist() alone':<22} {fmt(floor)}  "
              f"(floor: {floor / numpy_time:.0%} of NumPy's round trip)", flush=True)
    texts, flags = [f"t{i % 1000}" for i in range(n)], [i % 3 == 0 for i in range(n)]
    for name, data in (("texts", texts), ("bools", flags)):
        args = {"X": data}
        assert ENGINE.solve("X", args) == np.array(data).tolist()
        row(f"solve 'X', 1e6-element list of {name}", per_call(lambda: ENGINE.solve("X", args)),
            "NumPy, list in and out", per_call(lambda: np.array(data).tolist()))
    if has("sum", "where_np", "len"):
        text = "sum(where_np(X > 0.5, X, 0)) / len(X)"
        args = {"X": xs, "Y": ys}

        def numpy_way():
            x = np.array(xs)
            return float(np.where(x > 0.5, x, 0).sum() / len(x))

        assert abs(ENGINE.solve(text, args) - numpy_way()) < 1e-9
        row("solve 'sum(where_np(...)) / len(X)', 1e6", per_call(lambda: ENGINE.solve(text, args)),
            "NumPy, list in", per_call(numpy_way))
    else:
        print("solve 'sum(where_np(...)) / len(X)': skipped (sum/len not built yet)")


def bench_numpy_arrays():
    import numexpr

    n = 1_000_000
    rng = np.random.default_rng(2)
    variables = {"X": rng.random(n), "Y": rng.random(n)}
    x, y = variables["X"], variables["Y"]
    for text, numpy_way, goal in (
        ("X * 2 + Y", lambda: x * 2 + y, 1),
        ("X * 2 + Y * X - X / 3", lambda: x * 2 + y * x - x / 3, 1),
    ):
        assert np.allclose(evaluate_expression(text, variables), numpy_way())
        engine_time = per_call(lambda: evaluate_expression(text, variables))
        row(f"evaluate_expression '{text}', 1e6 NumPy", engine_time, "NumPy",
            per_call(numpy_way), goal=goal)
        row("", engine_time, "numexpr (1 thread)",
            per_call(lambda: numexpr.evaluate(text, local_dict=variables)))
        engine_faults, numpy_faults = faults_per_call(text)
        ROWS.append((f"page faults per call '{text}'", "", 100 / max(engine_faults, 1e-9), 1))
        verdict = "  ok" if engine_faults < 100 else "  ABOVE GOAL"
        print(f"{'':<44} page faults per call: engine {engine_faults:8.1f}, NumPy "
              f"{numpy_faults:8.1f} (goal < 100){verdict}", flush=True)


# ---- large columns: page faults and the list and statistics functions on 1e6 elements ----

def faults_in_process(fn, calls=50):
    """Minor page faults per call of fn() in this process, over `calls` calls after a warm-up call."""
    fn()
    before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    for _ in range(calls):
        fn()
    return (resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before) / calls


def column_row(case, engine_fn, peer, peer_fn, goal=1):
    """A row of engine against NumPy on the same arrays, with both page-fault counts."""
    engine_faults, peer_faults = faults_in_process(engine_fn), faults_in_process(peer_fn)
    row(case, per_call(engine_fn), peer, per_call(peer_fn), goal=goal,
        note=f"  faults/call {engine_faults:.0f} (NumPy {peer_faults:.0f})")


def bench_large_columns():
    n = 1_000_000
    rng = np.random.default_rng(4)
    x, y = rng.random(n), rng.random(n)
    k = rng.integers(0, 10_000, n)
    variables = {"X": x, "Y": y, "K": k}

    def run(text):
        return lambda: evaluate_expression(text, variables)

    cases = [
        ("sort", "sort(X)", lambda: np.sort(x), "np.sort"),
        ("unique", "unique(K)", lambda: np.unique(k), "np.unique"),
        ("sum", "sum(X)", lambda: np.nansum(x), "np.nansum"),
        ("std", "std(X)", lambda: np.std(x), "np.std"),
        ("percentile", "percentile(X, 90)", lambda: np.percentile(x, 90), "np.percentile"),
        ("filter", "filter(X, X > 0.5)", lambda: x[x > 0.5], "boolean index"),
    ]
    for name, text, numpy_fn, peer in cases:
        if not has(name):
            print(f"{text}: skipped ({name} not built yet)")
            continue
        # unique keeps the order of first appearance, np.unique sorts: compare sorted.
        assert np.allclose(np.sort(run(text)(), axis=None), np.sort(numpy_fn(), axis=None)), text
        column_row(f"evaluate '{text}', 1e6", run(text), peer, numpy_fn)

    if has("map"):
        # map writes into its argument: both sides write into a fresh copy of the column.
        tens = x * 10
        text = "map(X, X > 5, 0)"

        def engine_map():
            return evaluate_expression(text, {"X": tens.copy()})

        def numpy_map():
            y = tens.copy()
            y[y > 5] = 0
            return y

        assert np.array_equal(engine_map(), numpy_map())
        column_row(f"evaluate '{text}', 1e6", engine_map, "copy; y[y > 5] = 0", numpy_map)

# ---- end of the large-column rows ----


# ---- caller boolean arrays and integer arguments --------------------------------------------


def bench_caller_bools_and_counts():
    """Caller NumPy boolean columns (each read is checked for bytes above 1 once) and count
    arguments given as integers and as integer text."""
    n = 1_000_000
    rng = np.random.default_rng(5)
    flags, y = rng.random(n) < 0.5, rng.random(n)
    variables = {"X": flags, "Y": y}
    assert evaluate_expression("sum(X)", variables) == flags.sum()
    column_row("evaluate 'sum(X)', 1e6 NumPy bools", lambda: evaluate_expression(
        "sum(X)", variables), "np.sum", lambda: np.sum(flags), goal=None)
    column_row("solve 'sum(X)', 1e6 NumPy bools", lambda: ENGINE.solve("sum(X)", variables),
               "np.sum", lambda: np.sum(flags), goal=None)
    assert np.array_equal(evaluate_expression("filter(Y, X)", variables), y[flags])
    column_row("evaluate 'filter(Y, X)', 1e6 NumPy bools", lambda: evaluate_expression(
        "filter(Y, X)", variables), "boolean index", lambda: y[flags], goal=None)
    for count in (2, "2"):
        args = {"Y": y, "n": count}
        assert np.array_equal(evaluate_expression("shift(Y, n, 0)", args)[2:], y[:-2])
        column_row(f"evaluate 'shift(Y, n, 0)', n={count!r}, 1e6",
                   lambda: evaluate_expression("shift(Y, n, 0)", args), "np.concatenate",
                   lambda: np.concatenate((np.zeros(2), y[:-2])), goal=None)
    small = {"Y": y[:10], "n": "3"}
    row("evaluate 'top(Y, n)', n='3', 10 elements",
        per_call(lambda: evaluate_expression("top(Y, n)", small)), "np.sort(...)[-3:]",
        per_call(lambda: np.sort(small["Y"])[-3:]))

# ---- end of caller boolean and count rows ----


# ---- a Python row through vectorize ---------------------------------------------------------

VECTORIZE_CHILD = """
import sys, time
import numpy as np
import orvanta.sdk.engines.expression.functions.miscellaneous as miscellaneous
from orvanta.sdk.engines.expression.functions.base import vectorize
FX = {"USD": 1.0, "EUR": 1.1, "BRL": 0.2, "JPY": 0.007}
fx = lambda c: FX.get(c)
miscellaneous.func_fx = vectorize(fx)  # bound before the table is built
from orvanta.sdk.engines.expression.interpreter import evaluate_expression

n, kind = 100_000, sys.argv[1]
rng = np.random.default_rng(8)
currency = np.array(list(FX))[rng.integers(0, len(FX), n)]
if kind == "object":
    currency = currency.astype(object)  # as df[col].to_numpy() gives a column of str
amount = rng.random(n)
variables = {"amount": amount, "currency": currency}
per_element = np.vectorize(fx)
ways = {"engine": lambda: evaluate_expression("amount * fx(currency)", variables),
        "np.vectorize": lambda: amount * per_element(currency),
        "loop": lambda: amount * np.array([fx(c) for c in currency])}
assert np.array_equal(ways["engine"](), ways["np.vectorize"]())
print(*best_in_turns(ways).values())
"""


def bench_python_rows():
    """`amount * fx(currency)` with `fx` a Python function wrapped by vectorize and bound on
    the miscellaneous module, over 1e5 rows, against np.vectorize of the same function and a
    Python loop, on an object column of str and on a <U3 column (each in a fresh process)."""
    for kind in ("object", "<U3"):
        out = subprocess.run([sys.executable, "-c", CHILD_TIMING + VECTORIZE_CHILD, kind],
                             capture_output=True, text=True, check=True)
        engine, vectorized, loop = (float(v) for v in out.stdout.split())
        row(f"'amount * fx(currency)', 1e5 {kind}", engine, "np.vectorize", vectorized,
            goal=1 / 1.3)
        row("", engine, "loop + np.array", loop)



def bench_host_list_reductions():
    """The float_vectorize functions with a scalar result of a host list of 1e6 floats through
    evaluate_expression, which holds the list by reference, against solve of the same list,
    which converts it into a new array."""
    rng = np.random.default_rng(7)
    floats = rng.random(1_000_000).tolist()
    for text in ("sum(X)", "prod(X)", "mean(X)", "std(X)", "var(X)", "average(X)", "max(X)",
                 "min(X)", "absmax(X)", "median(X)", "percentile(X, 90)", "quantile(X, 0.5)"):
        name = text.partition("(")[0]
        if not has(name):
            print(f"{text}: skipped ({name} not built yet)")
            continue
        args = {"X": floats}
        engine, peer = evaluate_expression(text, args), ENGINE.solve(text, args)
        assert engine == peer or (peer is None and not np.isfinite(engine)), text
        row(f"evaluate '{text}', list of 1e6 floats", best_of(lambda: evaluate_expression(
            text, args), 5), "solve, the same", best_of(lambda: ENGINE.solve(text, args), 5),
            goal=0.5)



def threads_throughput(count, call, calls):
    """Calls per second of `count` threads each making `calls` calls of `call()`. The threads
    are started, and each has called once (its own first-call setup), before the clock starts:
    the figure times calling at once, not starting threads."""
    ready = threading.Barrier(count + 1)

    def work():
        call()
        ready.wait()
        for _ in range(calls):
            call()

    pool = [threading.Thread(target=work) for _ in range(count)]
    for t in pool:
        t.start()
    ready.wait()
    start = time.perf_counter()
    for t in pool:
        t.join()
    return count * calls / (time.perf_counter() - start)


def scaling(count, calls, ways, rounds=3, pick=statistics.median):
    """Each of `ways` (callables) as (one thread's throughput, `count` threads'), the median
    (or what `pick` picks) of `rounds` of each; the ways take turns in every round, so a change
    in the machine's load falls on all of them alike."""
    figures = [([], []) for _ in ways]
    for _ in range(rounds):
        for call, (one, many) in zip(ways, figures):
            one.append(threads_throughput(1, call, calls))
            many.append(threads_throughput(count, call, calls))
    return [(pick(one), pick(many)) for one, many in figures]


def scaling_row(case, engine_ratio, peer, peer_ratio, goal):
    """A row of two thread-scaling figures (larger is better): the engine's within 1 / goal of
    the peer's."""
    row(case, 1 / engine_ratio, peer, 1 / peer_ratio, goal=goal, form=lambda v: f"x{1 / v:9.2f}")


def bench_threads():
    threads = 8
    # A column computed whole, one number handed back: evaluation dominates the call (smaller
    # inputs keep the GIL, as handing it over costs more than they take).
    text = "sum(X * 2 + X * X - X / 3 + 1)" if has("sum") else "at(X * 2 + X * X - X / 3 + 1, 0)"
    calls = 60 if QUICK else 1000
    cores = os.cpu_count() or 1
    goal = 0.6 * min(threads, cores)
    # 200,000 elements is the goal's case; at 50,000 the evaluation is short beside the GIL's
    # hand-overs, which shows what they cost (no goal of its own).
    for size, with_goal in ((200_000, True), (50_000, False)):
        args = {"X": np.random.default_rng(3).random(size)}
        ways = {"solving": lambda: ENGINE.solve(text, args),
                "evaluating": lambda: evaluate_expression(text, args)}
        ratios = {}
        for way, (one, many) in zip(ways, scaling(threads, calls, list(ways.values()))):
            ratio = ratios[way] = many / one
            label = f"{threads} threads {way} at once, {size:,}"
            if with_goal and way == "solving":
                ROWS.append((f"{threads} threads / 1 thread", "", ratio, goal))
                verdict = f" (goal >= {goal:g})" + ("  ok" if ratio >= goal else "  BELOW GOAL")
            else:
                verdict = ""
            print(f"{label:<44} {one:8.1f}/s 1 thread, {many:8.1f}/s {threads} threads  "
                  f"x{ratio:8.2f}{verdict}", flush=True)
        if with_goal:
            # Large work runs in parallel through evaluate_expression as through solve.
            scaling_row(f"evaluate_expression, {threads} threads, {size:,}", ratios["evaluating"],
                        "solve, the same", ratios["solving"], goal=1 / 1.2)


# Each row's case in a fresh process (bench/ on the path for `scaling`): one thread's throughput
# and `threads` threads' (the median of three rounds), each thread making `calls` calls.
THREAD_WORK_CHILD = """
import sys
import numpy as np
from compare import scaling
from orvanta.sdk.engines.expression.interpreter import evaluate_expression
case, threads, calls = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = np.random.default_rng(6)
names = np.array(["XP Investimentos", "Itaú Unibanco", "Banco do Brasil", "Petrobrás", "Vale",
                  "Magazine Luíza", "Ambev", "Bradesco", "Eletrobrás", "Açúcar Guarani"])
U = names[rng.integers(0, len(names), 200_000)]
O = U.astype(object)
F = rng.random(2_000_000)
way = {
    "sqrt floats": lambda: evaluate_expression("sqrt(x) * 2 + x", {"x": F}),
    "numpy sqrt floats": lambda: np.sqrt(F) * 2 + F,
    "str_len <U": lambda: evaluate_expression("str_len(x)", {"x": U}),
    "upper <U": lambda: evaluate_expression("upper(x)", {"x": U}),
    "== <U": lambda: evaluate_expression('x == "XP Investimentos"', {"x": U}),
    "numpy == <U": lambda: U == "XP Investimentos",
    "upper object": lambda: evaluate_expression("upper(x)", {"x": O}),
    "str_len object": lambda: evaluate_expression("str_len(x)", {"x": O}),
}[case]
[(one, many)] = scaling(threads, calls, [way])
print(one, many)
"""


def bench_text_threads():
    """k threads each making the same call, over one thread making it once (1 is perfect, k is
    serial): text work over 2e5 accented names as a <U column and as an object column of the
    same str, beside the numeric case and NumPy's own on the same data."""
    threads = 8
    bench = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([bench, *sys.path]))

    def slowdown(case, calls):
        out = subprocess.run([sys.executable, "-c", THREAD_WORK_CHILD, case, str(threads),
                              str(max(2, calls // 4) if QUICK else calls)],
                             capture_output=True, text=True, check=True, env=env)
        one, many = (float(v) for v in out.stdout.split())
        return threads * one / many

    label = f"{threads} threads"
    measure_row(f"{label} 'sqrt(x) * 2 + x', 2e6 floats", slowdown("sqrt floats", 20),
                "NumPy's own", slowdown("numpy sqrt floats", 20), unit="x")
    for case, text, goal, calls in (("str_len <U", "str_len(x)", 2, 20),
                                    ("upper <U", "upper(x)", 2, 10),
                                    ("== <U", 'x == "XP Investimentos"', 2, 100),
                                    ("upper object", "upper(x)", 4, 10),
                                    ("str_len object", "str_len(x)", 4, 20)):
        kind = "<U" if case.endswith("<U") else "object"
        engine = slowdown(case, calls)
        measure_row(f"{label} '{text}', {kind}", engine, f"within {goal}x", goal, goal=1,
                    unit="x")
        if case == "== <U":
            measure_row("", engine, "NumPy's own ==", slowdown("numpy == <U", calls), unit="x")


# One case in a fresh process: the throughput of one thread making `threads` calls in a row
# against that of `threads` threads making as many each at once, the best of `rounds` of each.
REPEATED_THREADS_CHILD = """
import sys
import numpy as np
from compare import scaling
from orvanta.sdk.engines.expression.interpreter import evaluate_expression
kind, text, threads, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
names = np.array([f" cliente {i:04d} ação " for i in range(2_000)])
rows = np.random.default_rng(7).integers(0, len(names), 400_000)
# The object column holds each name's one str again and again, as pandas' read_csv makes it.
X = names.astype(object)[rows] if kind == "object" else names[rows]
[(one, many)] = scaling(threads, threads, [lambda: evaluate_expression(text, {"X": X})],
                        rounds=rounds, pick=max)
print(one, many)
"""


def bench_text_threads_repeated():
    """Four threads calling at once against four calls in a row, over 400,000 rows of
    2,000 repeated names, as an object column and as a <U column: the gain (the threads'
    throughput over one thread's) of calls worked once per distinct value and of calls that
    only scan each text."""
    threads, rounds = 4, 3 if QUICK else 7
    bench = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([bench, *sys.path]))
    for text in ("upper(X)", "upper(strip(X))", "str_len(upper(X))", "str_len(X)",
                 "is_digit(X)"):
        gains = []
        for kind in ("object", "<U"):
            out = subprocess.run([sys.executable, "-c", REPEATED_THREADS_CHILD, kind, text,
                                  str(threads), str(rounds)],
                                 capture_output=True, text=True, check=True, env=env)
            one, many = (float(v) for v in out.stdout.split())
            gains.append(many / one)
        measure_row(f"{threads} threads '{text}', object, repeated", gains[0], "<U", gains[1],
                    unit="x")


def bench_small_evaluations():
    """A small formula through evaluate_expression: alone against solve, and beside other
    Python threads against Python's own eval of the text, which holds the GIL throughout."""
    text = "a * 2 + b / c - 1"
    variables = {"a": 1.5, "b": 2.0, "c": 4.0}
    assert evaluate_expression(text, variables) == eval(text, {}, variables)
    engine = lambda: evaluate_expression(text, variables)
    python = lambda: eval(text, {}, variables)
    row(f"evaluate_expression '{text}'", per_call(engine), "solve",
        per_call(lambda: ENGINE.solve(text, variables)), goal=1 / 1.5)

    # 200 calls beside a thread busy in Python (`while True: pass`), alternately, the median
    # of many rounds: a call that gives the GIL up waits for the busy thread to hand it back.
    busy = True

    def spin():
        while busy:
            pass

    spinner = threading.Thread(target=spin)
    spinner.start()
    try:
        times = {engine: [], python: []}
        for _ in range(10 if QUICK else 30):
            for way in times:
                start = time.perf_counter()
                for _ in range(200):
                    way()
                times[way].append(time.perf_counter() - start)
    finally:
        busy = False
        spinner.join()
    row("evaluate, 200 calls beside a busy thread", statistics.median(times[engine]),
        "eval, the same", statistics.median(times[python]), goal=0.5)

    # 8 threads of 2,000 calls each against one thread's, as Python's eval scales.
    calls = 200 if QUICK else 2000
    # Each thread's share is short, so its start and the GIL's hand-overs weigh: the best of
    # five rounds.
    (one, many), (python_one, python_many) = scaling(8, calls, [engine, python], rounds=5,
                                                     pick=max)
    scaling_row("evaluate_expression, 8 threads / 1 (small)", many / one, "eval, the same",
                python_many / python_one, goal=1 / 1.5)


# ---- string functions -------------------------------------------------------------------------

def bench_strings():
    """upper, strip, center and is_digit over 1e6 short texts: through solve on Python lists
    against a Python loop of the same str method, and through evaluate_expression on a NumPy
    text array against np.char."""
    n = 1_000_000
    rng = np.random.default_rng(4)
    letters = np.array(list("abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123456789"))
    lengths = rng.integers(3, 12, n)
    flat = "".join(letters[rng.integers(0, len(letters), int(lengths.sum()))])
    cuts = np.concatenate(([0], np.cumsum(lengths)))
    pads = [" " * int(k) for k in rng.integers(0, 3, n)]
    texts = [pads[i] + flat[cuts[i]:cuts[i + 1]] + pads[-i] for i in range(n)]
    digits = rng.random(n) < 0.3
    texts = [str(i) if digits[i] else t for i, t in enumerate(texts)]
    array = np.array(texts)
    cases = [
        ("upper", "upper(X)", lambda: [s.upper() for s in texts], lambda: np.char.upper(array)),
        ("strip", "strip(X)", lambda: [s.strip() for s in texts], lambda: np.char.strip(array)),
        ("center", "center(X, 16)", lambda: [s.center(16) for s in texts],
         lambda: np.char.center(array, 16)),
        ("is_digit", "is_digit(X)", lambda: [s.isdigit() for s in texts],
         lambda: np.char.isdigit(array)),
    ]
    for name, text, python_loop, numpy_char in cases:
        if not has(name):
            print(f"{name}: skipped (not built yet)")
            continue
        args = {"X": texts}
        assert ENGINE.solve(text, args) == python_loop()
        row(f"solve '{text}', 1e6 short texts (lists)", per_call(lambda: ENGINE.solve(text, args)),
            "Python loop of str", per_call(python_loop), goal=1)
        variables = {"X": array}
        assert (evaluate_expression(text, variables) == numpy_char()).all()
        row(f"evaluate '{text}', 1e6 NumPy texts", per_call(lambda: evaluate_expression(
            text, variables)), "np.char", per_call(numpy_char), goal=3)


# ---- patterns: match, regex, replace over 1e6 short texts --------------------------------


def bench_patterns():
    import re

    if not has("match", "regex", "replace"):
        print("match/regex/replace: skipped (not built yet)")
        return
    n = 1_000_000
    rng = np.random.default_rng(4)
    words = ["alpha", "beta", "gamma", "delta"]
    texts = [f"{words[k % 4]}-{v} id{k % 97}" for k, v in enumerate(rng.integers(0, 10_000, n))]
    args = {"S": texts}
    digits = re.compile(r"[a-z]+-\d+")
    assert ENGINE.solve(r'match(S, "[a-z]+-\d+")', {"S": texts[:5]}) == [
        digits.match(t) is not None for t in texts[:5]]
    row("solve 'match(S, ...)', 1e6 texts",
        per_call(lambda: ENGINE.solve(r'match(S, "[a-z]+-\d+")', args)),
        "re.match loop", per_call(lambda: [digits.match(t) is not None for t in texts]), goal=3)

    group = re.compile(r"-(\d+)")

    def py_extract():
        return [m.group(1) if (m := group.search(t)) else None for t in texts]

    assert ENGINE.solve(r'regex(S, "-(\d+)", "extract", 1)', {"S": texts[:5]}) == py_extract()[:5]
    row("solve 'regex(S, ..., \"extract\", 1)', 1e6",
        per_call(lambda: ENGINE.solve(r'regex(S, "-(\d+)", "extract", 1)', args)),
        "re.search().group loop", per_call(py_extract), goal=1)

    assert ENGINE.solve('replace(S, "a", "o")', {"S": texts[:5]}) == [
        t.replace("a", "o") for t in texts[:5]]
    row("solve 'replace(S, \"a\", \"o\")', 1e6",
        per_call(lambda: ENGINE.solve('replace(S, "a", "o")', args)),
        "str.replace loop", per_call(lambda: [t.replace("a", "o") for t in texts]), goal=1)

# ---- end of patterns ------------------------------------------------------------------------


# ---- hostile keys: NaN and colliding integers in membership, a large character class -----


def best_of(fn, repeats=3):
    """Seconds of the fastest of `repeats` single calls (for work of a tenth of a second up)."""
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def bench_hostile_keys():
    import re

    n = 100_000
    nan = np.full(n, np.nan)
    colliding = np.arange(n, dtype=np.int64) * 107897
    for name, x in (("1e5 NaN", nan), ("1e5 keys i*107897", colliding)):
        args = {"X": x, "Y": x}
        assert int(evaluate_expression("sum(Y in X)", args)) == int(np.isin(x, x).sum())
        row(f"evaluate 'sum(Y in X)', {name}",
            best_of(lambda: evaluate_expression("sum(Y in X)", args)),
            "np.isin(...).sum()", best_of(lambda: np.isin(x, x).sum()))
    if has("is_in", "multiple_text"):
        row("evaluate 'is_in(X, X)', 1e5 NaN",
            best_of(lambda: evaluate_expression("is_in(X, X)", {"X": nan})),
            "np.isin", best_of(lambda: np.isin(nan, nan)))
        values = nan.tolist()
        row("solve 'multiple_text(X)', 1e5 NaN",
            best_of(lambda: ENGINE.solve("multiple_text(X)", {"X": values})),
            "', '.join(dict.fromkeys)", best_of(lambda: ", ".join(map(str, dict.fromkeys(values)))))
    # 300,000 distinct code points, none adjacent: the class is too large for PCRE2.
    members = "".join(chr(c) for c in range(0x4E00, 0x4E00 + 2 * 330_000, 2)
                      if not 0xD800 <= c < 0xE000)
    pattern = "[" + members + "]"

    def engine_compile():
        try:
            ENGINE.solve("match(S, P)", {"S": "a", "P": pattern})
        except (re.error, RuntimeError):
            pass

    def python_compile():
        re.purge()
        try:
            re.compile(pattern)
        except re.error:
            pass

    if has("match"):
        row("match with a 300,000-member class", best_of(engine_compile), "re.compile (purged)",
            best_of(python_compile))

# ---- end of hostile keys ----------------------------------------------------------------------

# ---- hostile texts: a search that would be quadratic, a normalisation that grows 18x ----------

def bench_hostile_texts():
    """The substring searches on a pattern that matches a million characters before it fails at
    each of two million places, through solve, against the same str method; str_normalize of a
    text that grows 18x against unicodedata.normalize, within the limit and past it."""
    import unicodedata

    x, y = "a" * 2_000_000, "a" * 1_000_000 + "b"
    args = {"X": x, "Y": y}
    cases = [
        ("find(X, Y)", lambda: x.find(y), "str.find"),
        ("rfind(X, Y)", lambda: x.rfind(y), "str.rfind"),
        ('replace(X, Y, "c")', lambda: x.replace(y, "c"), "str.replace"),
        ("split(X, Y)", lambda: x.split(y), "str.split"),
        ("Y in X", lambda: y in x, "str in"),
    ]
    # Within 5x of Python's str: the texts are read in place and an unchanged text is the
    # caller's str, so what remains is the search, the pattern's preparation and one copy of
    # each argument's UTF-8 (no fresh pages per call).
    def faults(fn, calls=10):
        before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
        for _ in range(calls):
            fn()
        return (resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before) / calls

    for text, python, peer in cases:
        got = ENGINE.solve(text, args)
        assert got == python(), text
        engine = lambda: ENGINE.solve(text, args)  # noqa: E731
        row(f"solve '{text}', 2e6 'a', 1e6 'a' + 'b'", per_call(engine), peer, per_call(python),
            goal=0.2, note=f"  faults/call {faults(engine):.0f} vs {faults(python):.0f}")

    grows = {"X": "\ufdfa" * 100_000}
    assert len(ENGINE.solve("str_normalize(X)", grows)) == 1_800_000
    row("solve 'str_normalize(X)', 1e5 U+FDFA (18x)",
        per_call(lambda: ENGINE.solve("str_normalize(X)", grows)), "unicodedata.normalize",
        per_call(lambda: unicodedata.normalize("NFKD", grows["X"])))

    past = {"X": "\ufdfa" * 6_000_000}  # 1.08e8 code points: over the default limit

    def refused():
        try:
            ENGINE.solve("str_normalize(X)", past)
        except MemoryError:
            return
        raise AssertionError("no MemoryError")

    one = lambda fn: per_call(fn, min_time=0, repeats=1)  # noqa: E731 (a single timed call)
    row("refusing str_normalize, 6e6 U+FDFA (1.08e8)", one(refused),
        "unicodedata.normalize", one(lambda: unicodedata.normalize("NFKD", past["X"])))

# ---- end of hostile texts -----------------------------------------------------------------


# ---- hostile inputs: wide views and business days toward 9999 --------------------------------

def refusal_time(fn):
    def call():
        try:
            fn()
        except MemoryError:
            pass
    return per_call(call)


def bench_hostile_calendar_and_views():
    # 8 bytes of data standing for 3e8 elements: refused before any copy.
    wide = np.broadcast_to(1.5, (300_000_000,))
    row("solve 'sum(X)', 3e8 broadcast view (refused)",
        refusal_time(lambda: ENGINE.solve("sum(X)", {"X": wide})),
        "np.sum of the view", per_call(lambda: np.sum(wide), min_time=0.1, repeats=2))
    # Within the limit the view is copied once (NumPy sums it in place).
    view = np.broadcast_to(1.5, (10_000_000,))
    column_row("solve 'sum(X)', 1e7 broadcast view", lambda: ENGINE.solve("sum(X)", {"X": view}),
               "np.sum of the view", lambda: np.sum(view), goal=None)
    # 9999-12-31 as an open-ended sentinel: 1,000 spans from every age of the calendar.
    starts = [f"{y:04d}0101" for y in range(1, 10000, 10)]
    holidays = np.array(sorted(calendar.get_holidays("BR", years=list(range(1, 10000)))),
                        dtype="datetime64[D]")
    begin = np.array([f"{s[:4]}-01-01" for s in starts], dtype="datetime64[D]") + 1
    end = np.datetime64("10000-01-01")
    args = {"X": starts}
    text = 'dates_diff(X, "99991231", "B", "BR")'
    assert ENGINE.solve(text, args) == np.busday_count(begin, end, holidays=holidays).tolist()
    row("solve 'dates_diff(X, \"99991231\", \"B\", \"BR\")', 1e3",
        per_call(lambda: ENGINE.solve(text, args)), "np.busday_count",
        per_call(lambda: np.busday_count(begin, end, holidays=holidays)))

# ---- end of hostile calendar and view rows ----

# ---- membership on numeric and date columns -------------------------------------------------

MEMBERSHIP_CHILD = """
import datetime, sys
import numpy as np
from orvanta.core.datetime import Date
from orvanta.sdk.engines.expression.interpreter import evaluate_expression
case, text, calls, side = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
n = 1_000_000
rng = np.random.default_rng(5)
if case == "int64 range":
    x = y = np.arange(n)
elif case == "int64 sparse":
    x, y = rng.integers(0, 2**40, n), rng.integers(0, 2**40, n)
    y[: n // 2] = x[: n // 2]
elif case == "float64":
    x, y = rng.random(n).round(7), rng.random(n).round(7)
    x[::10], y[::7] = np.nan, np.nan
    y[: n // 2] = x[: n // 2]
elif case == "bool":
    x, y = rng.random(n) < 0.5, np.array([True])
else:  # dates: object arrays of Date, the peer their days as int64 ordinals
    first = datetime.date(2000, 1, 1).toordinal()
    xd, yd = first + rng.integers(0, 10_000, n), first + rng.integers(0, 10_000, n // 10)
    x = np.array([Date.fromordinal(int(d)) for d in xd], dtype=object)
    y = np.array([Date.fromordinal(int(d)) for d in yd], dtype=object)
invert = "not in" in text
px, py = (xd, yd) if case == "dates" else (x, y)
engine = lambda: evaluate_expression(text, {"X": x, "Y": y})
peer = lambda: np.isin(px, py, invert=invert)
# The floor of the engine's call: taking the arguments in (for object arrays, a conversion).
floor = lambda: evaluate_expression("len(X) + len(Y)", {"X": x, "Y": y})
assert side != "check" or np.array_equal(engine(), peer()), (case, text)
for way in {"engine": (engine, floor), "peer": (peer,), "check": ()}[side]:
    print(*median_call(way, calls))
"""


def bench_membership():
    """Membership of a 1e6 column in a column: the median call against np.isin on the same
    arrays (dates: np.isin of their days as int64 ordinals), each side in a fresh process (the
    page faults of one depend on what the other left in the heap)."""
    calls = 3 if QUICK else 7
    cases = [
        ("int64 range", "X in Y", "arange(1e6) in itself"),
        ("int64 sparse", "X in Y", "1e6 random int64 in 1e6"),
        ("int64 sparse", "X not in Y", "1e6 random int64 not in 1e6"),
        ("int64 sparse", "is_in(X, Y)", "is_in, 1e6 random int64"),
        ("int64 sparse", "contains(Y, X)", "contains, 1e6 random int64"),
        ("float64", "X in Y", "1e6 float64 (NaN, repeats) in 1e6"),
        ("bool", "X in Y", "1e6 bool in [True]"),
        ("dates", "X in Y", "1e6 Date in 1e5 Date (object arrays)"),
    ]

    def child(case, text, side):
        out = subprocess.run([sys.executable, "-c", CHILD_TIMING + MEMBERSHIP_CHILD, case, text,
                              str(calls), side], capture_output=True, text=True, check=True)
        return [[float(v) for v in line.split()] for line in out.stdout.splitlines()]

    for case, text, label in cases:
        child(case, text, "check")
        (engine, engine_faults), (floor, _) = child(case, text, "engine")
        [(peer, peer_faults)] = child(case, text, "peer")
        row(f"'{text}', {label}", engine, "np.isin", peer, goal=1 / 1.5,
            note=f"  faults/call {engine_faults:.0f} (NumPy {peer_faults:.0f}); taking the "
                 f"arguments in {fmt(floor).strip()}")

# ---- end of membership rows ----


# ---- a caller's dict on the right of `in` ------------------------------------------------------

def bench_host_containers():
    """Probes of an int64 column against a caller's dict, which Python's membership asks (one
    hash look-up per probe), beside the same keys in a set, asked the same way (goal: within
    twice the set's time)."""
    n = 20_000
    keys = list(range(0, 2 * n, 2))
    probes = np.arange(n, dtype=np.int64)  # half of them keys
    as_dict, as_set = dict.fromkeys(keys, 1), set(keys)

    def engine(container):
        return lambda: evaluate_expression("X in d", {"X": probes, "d": container})

    assert engine(as_dict)().tolist() == engine(as_set)().tolist() == [p in as_set for p in
                                                                       probes.tolist()]
    row("'X in d', 2e4 probes, dict of 2e4 keys", per_call(engine(as_dict)),
        "the same keys in a set", per_call(engine(as_set)), goal=0.5)

# ---- end of the host container rows ----


# ---- text columns: membership and de-duplication, texts chosen to collide ------------------

TEXTS_CHILD = """
import resource, statistics, sys, time
import numpy as np
from orvanta.sdk.engines.expression.interpreter import evaluate_expression
case, text, calls, side, n, tests = (sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4],
                                     int(sys.argv[5]), sys.argv[6])
if case == "random":  # 10 characters of 36, the second column sharing half of the first
    rng = np.random.default_rng(6)
    letters = np.frombuffer(b"abcdefghijklmnopqrstuvwxyz0123456789", dtype="S1")
    x, y = (rng.choice(letters, (n, 10)).view("S10").ravel().astype("U10") for _ in range(2))
    y[: n // 2] = x[: n // 2]
else:  # 2n texts of 32 characters sharing one std::hash; Y the second n
    sys.path.insert(0, tests)
    from colliding_texts import colliding_texts
    texts = colliding_texts(2 * n)
    x, y = np.array(texts[:n]), np.array(texts[n:])
lx, ly = x.tolist(), y.tolist()
if text == "X in Y":
    peers = {"np.isin": lambda: np.isin(x, y),
             "Python set": lambda: (lambda s: [v in s for v in lx])(set(ly))}
else:
    peers = {"np.unique": lambda: np.unique(x), "dict.fromkeys": lambda: list(dict.fromkeys(lx))}
ways = {"engine": lambda: evaluate_expression(text, {"X": x, "Y": y}),
        # The floor of the engine's call: taking the arguments in.
        "floor": lambda: evaluate_expression("len(X) + len(Y)", {"X": x, "Y": y}), **peers}
way = ways[side]


def timed():
    faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    start = time.perf_counter()
    got = way()
    seconds = time.perf_counter() - start
    return seconds, resource.getrusage(resource.RUSAGE_SELF).ru_minflt - faults, got


*first, got = timed()  # the call a user's fresh process makes
if side == "engine":
    want = np.isin(x, y) if text == "X in Y" else np.array(list(dict.fromkeys(lx)))
    assert np.array_equal(got, want), (case, text)
del got
later = [timed()[:2] for _ in range(calls)]
print(*first, statistics.median(t for t, _ in later), statistics.median(f for _, f in later))
"""


def bench_text_tables():
    """Text columns against np.isin, a Python set, np.unique and dict.fromkeys: 1e6 random
    texts of 10 characters, and texts that all share one std::hash (tests/python/
    colliding_texts.py), at two sizes so that the time per text shows the growth. Each side
    runs in a fresh process: the ratio is of median calls, beside the first call's time and
    page faults (the engine's answer to it checked against NumPy's or Python's)."""
    calls = 3 if QUICK else 7
    tests = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests",
                         "python")

    def child(case, text, side, n):
        out = subprocess.run([sys.executable, "-c", TEXTS_CHILD, case, text, str(calls), side,
                              str(n), tests], capture_output=True, text=True, check=True)
        return [float(v) for v in out.stdout.split()]

    cases = [("random", "X in Y", 1_000_000, "1e6 texts in 1e6", ["np.isin", "Python set"]),
             ("random", "unique(X)", 1_000_000, "1e6 texts", ["np.unique", "dict.fromkeys"])]
    for n, label in ((100_000, "1e5"), (1_000_000, "1e6")):
        cases += [("colliding", "X in Y", n, f"{label} colliding texts in {label}",
                   ["Python set"]),
                  ("colliding", "unique(X)", n, f"{label} colliding texts", ["dict.fromkeys"])]
    for case, text, n, label, peers in cases:
        engine_first, engine_first_faults, engine, engine_faults = child(case, text, "engine", n)
        floor = child(case, text, "floor", n)[2]
        for peer in peers:
            peer_first, peer_first_faults, peer_time, peer_faults = child(case, text, peer, n)
            row(f"'{text}', {label}", engine, peer, peer_time,
                note=f"  {engine / n * 1e9:.0f} ns/text; faults/call {engine_faults:.0f} "
                     f"({peer_faults:.0f}); first call {fmt(engine_first).strip()}, "
                     f"{engine_first_faults:.0f} faults ({fmt(peer_first).strip()}, "
                     f"{peer_first_faults:.0f}); taking the arguments in {fmt(floor).strip()}")

# ---- end of text columns ----


# ---- text columns compared in place: <U columns against NumPy, object columns of str -------
# ---- against pandas. Each input in a fresh process; best of five calls. -------------------

TEXT_COMPARE_CHILD = """
import resource, sys, time
import numpy as np
import pandas as pd
from orvanta.sdk.engines.expression.interpreter import evaluate_expression
case, side = sys.argv[1], sys.argv[2]
n = 1_000_000
rng = np.random.default_rng(11)
codes = np.array([f"CP{i:04d}" for i in range(10_000)])[rng.integers(0, 10_000, n)]
names = np.array(["Itau Unibanco", "Itaú Unibanco", "Banco do Brasil", "Petrobrás", "Vale",
                  "Magazine Luíza", "Ambev", "Bradesco", "Eletrobrás", "Açúcar Guarani"])
names13 = np.array([t for t in names if len(t) <= 13])  # <U13, accented
ascii10 = np.array(list("abcdefghijklmnopqrstuvwxyz"))
accents = np.array(list("áéíóúçãõñü"))


def accented(rows):
    # ASCII letters with an accented one at a random place in about half the texts
    x = ascii10[rng.integers(0, 26, (rows, 10))]
    at = rng.integers(0, 10, rows)
    hit = rng.random(rows) < 0.5
    x[hit, at[hit]] = accents[rng.integers(0, 10, int(hit.sum()))]
    return x.view("U10").ravel() if x.flags.c_contiguous else np.ascontiguousarray(x).view("U10").ravel()


if case == "codes":
    x = codes
    engine, peer = (lambda: evaluate_expression('x == "CP0007"', {"x": x})), (lambda: x == "CP0007")
elif case == "names":
    x = names[rng.integers(0, len(names), n)]
    engine = lambda: evaluate_expression('x == "Itaú Unibanco"', {"x": x})
    peer = lambda: x == "Itaú Unibanco"
elif case == "columns":
    X = accented(n)
    Y = X.copy()
    change = rng.random(n) < 0.5
    Y[change] = accented(int(change.sum()))
    engine, peer = (lambda: evaluate_expression("X == Y", {"X": X, "Y": Y})), (lambda: X == Y)
elif case == "two-byte":
    X = accents[rng.integers(0, 10, (n, 10))].view("U10").ravel()
    engine, peer = (lambda: evaluate_expression('X < "ñ"', {"X": X})), (lambda: X < "ñ")
elif case == "codes in":
    x = codes
    engine = lambda: evaluate_expression('x in ["CP0007", "CP0100"]', {"x": x})
    peer = lambda: np.isin(x, ["CP0007", "CP0100"])
elif case == "names in":
    x = names13[rng.integers(0, len(names13), n)]
    engine = lambda: evaluate_expression('x in ["Itaú Unibanco", "Petrobrás"]', {"x": x})
    peer = lambda: np.isin(x, ["Itaú Unibanco", "Petrobrás"])
elif case == "objects ==":
    x = pd.Series(codes).to_numpy(dtype=object)
    s = pd.Series(x)
    engine, peer = (lambda: evaluate_expression('x == "CP0007"', {"x": x})), (lambda: s == "CP0007")
elif case == "objects in":
    x = pd.Series(codes).to_numpy(dtype=object)
    s = pd.Series(x)
    engine = lambda: evaluate_expression('x in ["CP0007", "CP0100"]', {"x": x})
    peer = lambda: s.isin(["CP0007", "CP0100"])
elif case == "objects read":
    x = pd.Series(names[rng.integers(0, len(names), n)]).to_numpy(dtype=object)
    engine, peer = (lambda: evaluate_expression("x", {"x": x})), (lambda: x.copy())
elif case.startswith("objects ."):  # a string function: accented names and ASCII codes
    mixed = np.where(rng.random(n) < 0.5, names[rng.integers(0, len(names), n)], codes)
    if not case.endswith("clean"):  # most of them padded with spaces at one end or both
        pads = np.array(["", " ", "  "])
        mixed = np.char.add(np.char.add(pads[rng.integers(0, 3, n)], mixed),
                            pads[rng.integers(0, 3, n)])
    x = pd.Series(mixed).to_numpy(dtype=object)
    s = pd.Series(x)
    function, method = {"objects .len": ("str_len", s.str.len),
                        "objects .upper": ("upper", s.str.upper),
                        "objects .strip": ("strip", s.str.strip),
                        "objects .strip clean": ("strip", s.str.strip)}[case]
    engine, peer = (lambda: evaluate_expression(f"{function}(x)", {"x": x})), method
if side == "check":
    got, want = engine(), np.asarray(peer())
    assert got.shape == want.shape and (got == want).all(), case
    sys.exit()
way = engine if side == "engine" else peer


def peak():
    # VmHWM, not ru_maxrss: the latter keeps the parent's high-water mark across fork and exec.
    with open("/proc/self/status") as status:
        return next(int(l.split()[1]) for l in status if l.startswith("VmHWM:")) / 1024


before = peak()
times = []
for _ in range(5):
    start = time.perf_counter()
    way()
    times.append(time.perf_counter() - start)
print(min(times), peak() - before)
"""


def bench_text_compare():
    """Comparisons of 1e6-element text columns: NumPy <U columns against NumPy's own
    comparison, object columns of str (as df[col].to_numpy() hands them over) against pandas'
    Series == and Series.isin, an object column handed back against a.copy(), and str_len,
    upper and strip of an object column against pandas' .str. Each side runs in a fresh
    process (best of five calls), beside its peak RSS rise."""
    def child(case, side):
        out = subprocess.run([sys.executable, "-c", TEXT_COMPARE_CHILD, case, side],
                             capture_output=True, text=True, check=True)
        return [float(v) for v in out.stdout.split()]

    cases = [("codes", "'x == \"CP0007\"', <U6 ASCII", "NumPy ==", 1 / 1.5),
             ("names", "'x == \"Itaú Unibanco\"', names <U15", "NumPy ==", 1 / 1.5),
             ("columns", "'X == Y', <U10 accented", "NumPy ==", 1 / 1.5),
             ("two-byte", "'X < \"ñ\"', <U10 two-byte", "NumPy <", 1 / 1.5),
             ("codes in", "'x in [...]', <U6 ASCII", "np.isin", 1 / 1.5),
             ("names in", "'x in [...]', names <U13", "np.isin", 1 / 1.5),
             ("objects ==", "'x == \"CP0007\"', object str", "Series ==", 1),
             ("objects in", "'x in [...]', object str", "Series.isin", 1),
             ("objects read", "'x', object str accented", "a.copy()", 1 / 2),
             ("objects .len", "'str_len(x)', object str mixed", "Series.str.len()", 1),
             ("objects .upper", "'upper(x)', object str mixed", "Series.str.upper()", 1),
             ("objects .strip", "'strip(x)', object str mixed", "Series.str.strip()", 1),
             ("objects .strip clean", "'strip(x)', object str, none padded", "Series.str.strip()",
              1)]
    for case, label, peer, goal in cases:
        child(case, "check")
        engine, engine_rss = child(case, "engine")
        peer_time, peer_rss = child(case, "peer")
        row(f"{label}, 1e6", engine, peer, peer_time, goal=goal,
            note=f"  peak RSS rise {engine_rss:.0f} MB ({peer_rss:.0f} MB)")

# ---- end of text columns compared in place ----


# ---- wide <U columns under == and != ------------------------------------------------------

WIDE_EQUALITY_CHILD = """
import sys
import numpy as np
from orvanta.sdk.engines.expression.interpreter import evaluate_expression
case, n, side, calls = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
rng = np.random.default_rng(21)
if case.startswith("codes"):
    pool = np.array([f"CP{i:04d}" for i in range(10_000)])
else:
    # 20,000 sentences of words drawn from a vocabulary of 2,000, 40 to 185 characters long
    letters = np.array(list("abcdefghijklmnopqrstuvwxyz"))
    vocabulary = ["".join(rng.choice(letters, rng.integers(2, 11))) for _ in range(2_000)]
    sentences = []
    for target in rng.integers(40, 186, 20_000):
        words = []
        length = -1
        while True:
            word = vocabulary[rng.integers(0, 2_000)]
            if length + 1 + len(word) > target:
                break
            words.append(word)
            length += 1 + len(word)
        sentences.append(" ".join(words))
    pool = np.array(sentences, dtype="<U185")
if case == "worst":  # every row equal to the text sought but for its last unit
    x = np.full(n, "a" * 184 + "b", dtype="<U185")
    y = x
else:
    x, y = pool[rng.integers(0, len(pool), n)], pool[rng.integers(0, len(pool), n)]
text, numpy_way = {
    "eq": ('x == "abc"', lambda: x == "abc"),
    "ne": ('x != "abc"', lambda: x != "abc"),
    "ne columns": ("x != y", lambda: x != y),
    "eq columns": ("x == y", lambda: x == y),
    "lt": ('x < "m"', lambda: x < "m"),
    "worst": ('x == "' + "a" * 184 + 'c"', lambda: x == "a" * 184 + "c"),
    "codes eq": ('x == "CP0007"', lambda: x == "CP0007"),
    "codes ne": ('x != "CP0007"', lambda: x != "CP0007"),
    "codes ne columns": ("x != y", lambda: x != y),
}[case]
args = {"x": x, "y": y}
engine_way = lambda: evaluate_expression(text, args)
if side == "check":
    got, want = engine_way(), numpy_way()
    assert got.dtype == want.dtype and np.array_equal(got, want), case
    sys.exit()
print(*median_call(engine_way if side == "engine" else numpy_way, calls))
"""


def bench_wide_equality():
    """== and != of <U185 sentence columns (a text, and two columns drawn apart) and of <U6
    codes, against NumPy's comparison of the same arrays, with < beside them; each side in a
    fresh process (median of calls). The worst case has every row equal to the text but for
    its last unit, so every unit is read."""
    calls = 11 if QUICK else 31

    def child(case, n, side):
        out = subprocess.run([sys.executable, "-c", CHILD_TIMING + WIDE_EQUALITY_CHILD, case,
                              str(n), side, str(calls)], capture_output=True, text=True,
                             check=True)
        return [float(v) for v in out.stdout.split()]

    cases = [("eq", "'x == \"abc\"', <U185 sentences", 1 / 1.2),
             ("ne", "'x != \"abc\"', <U185 sentences", 1 / 1.2),
             ("ne columns", "'x != y', <U185 sentences", 1 / 1.2),
             ("eq columns", "'x == y', <U185 sentences", 1 / 1.2),
             ("lt", "'x < \"m\"', <U185 sentences", 1 / 1.2),
             ("worst", "'x == \"a...c\"', <U185 equal but the last", None),
             ("codes eq", "'x == \"CP0007\"', <U6 codes", 1),
             ("codes ne", "'x != \"CP0007\"', <U6 codes", 1),
             ("codes ne columns", "'x != y', <U6 codes", 1)]
    for case, label, goal in cases:
        for n, size in ((100_000, "1e5"), (400_000, "4e5")):
            child(case, n, "check")
            engine, engine_faults = child(case, n, "engine")
            peer, peer_faults = child(case, n, "peer")
            row(f"{label}, {size}", engine, "NumPy", peer, goal=goal,
                note=f"  faults/call {engine_faults:.0f} ({peer_faults:.0f})")

# ---- end of wide <U columns ----


# ---- `in` a long list of texts passed as a variable ------------------------------------------

IN_TEXT_LIST_CHILD = """
import sys
import numpy as np
import pandas as pd
from orvanta.sdk.engines.expression.interpreter import evaluate_expression
column, left, sought, right, text, n, side, calls = sys.argv[1:9]
sought, n, calls = int(sought), int(n), int(calls)
rng = np.random.default_rng(22)
if column == "codes":
    pool = np.array(["CP%04d" % i for i in range(10_000)])
elif column == "names":  # 3,600 accented names
    first = ["José", "João", "Antônio", "Márcia", "Lúcia", "Cláudia", "Sérgio", "Fábio", "Inês",
             "Estêvão", "Mônica", "Rúbia", "Flávio", "Vânia", "Cecília", "Otávio", "Letícia",
             "Simão", "Tânia", "Ângela", "Ana", "Pedro", "Maria", "Paulo", "Carla", "Rafael",
             "Bruna", "Diego", "Elisa", "Hugo", "Íris", "Júlio", "Lívia", "Mário", "Nádia",
             "Ênio", "Régis", "Sônia", "Túlio", "Zélia", "Álvaro", "Célia", "Dárcio", "Élcio",
             "Gláucia", "Hélio", "Ícaro", "Jônatas", "Kátia", "Lúcio", "Núbia", "Olívia",
             "Pérola", "Quitéria", "Rômulo", "Sílvia", "Tiago", "Úrsula", "Vítor", "Wálter"]
    last = ["Conceição", "Gonçalves", "Araújo", "Simões", "Magalhães", "Guimarães", "Falcão",
            "Brandão", "Assunção", "Nóbrega", "Patrício", "Ribeiro", "Sá", "Lima", "Pereira",
            "Brás", "Correia", "Damião", "Estevão", "Fontes", "Galvão", "Hipólito", "Inácio",
            "Jordão", "Leão", "Mourão", "Névoa", "Onofre", "Peixoto", "Quirino", "Romão",
            "Sebastião", "Teixeira", "Uchôa", "Valadão", "Xavier", "Zagallo", "Abreu",
            "Barbosa", "Câmara", "Dória", "Évora", "Freitas", "Gusmão", "Holanda", "Itaú",
            "Jácome", "Lacerda", "Macêdo", "Nascimento", "Orleães", "Paixão", "Queirós",
            "Rebouças", "Salomão", "Tavares", "Ubirajara", "Veloso", "Wanderley", "Zuñiga"]
    pool = np.array([f"{a} {b}" for a in first for b in last])
else:  # "prefixed": texts sharing a 60-character prefix, rows equal to one but for the last unit
    prefix = "Fundo de Investimento em Cotas Multimercado Crédito Privado "
    pool = np.array([prefix + "%04d" % i for i in range(2_000)])
if column == "prefixed":
    lst = pool[:sought].tolist()
    x = np.array([t[:-1] + "x" for t in pool])[rng.integers(0, len(pool), n)]
else:
    lst = pool[rng.choice(len(pool), sought, replace=False)].tolist()
    x = pool[rng.integers(0, len(pool), n)]
if left == "object":  # as df[col].to_numpy() hands a column of str over
    x = pd.Series(x.tolist()).to_numpy(dtype=object)
s = pd.Series(x)
value = {"list": lst, "tuple": tuple(lst), "U": np.array(lst),
         "object": np.array(lst, dtype=object)}[right]
args = {"x": x, "lst": value}
engine_way = lambda: evaluate_expression(text, args)
negate = text.startswith("x not in")
peer_way = (lambda: ~s.isin(lst)) if negate else (lambda: s.isin(lst))
if side == "check":
    got, want = engine_way(), peer_way().to_numpy()
    assert got.dtype == want.dtype and np.array_equal(got, want), sys.argv
    sys.exit()
print(*median_call(engine_way if side == "engine" else peer_way, calls))
"""


def bench_in_text_lists():
    """1e6 texts (codes "CP%04d" and accented names; <U columns and object columns of str) in a
    list of 20 and of 1,000 texts passed as a variable, against pandas' isin with the Series
    built beforehand (goal: within 1.5x); the list also as a tuple, a <U array and an object
    array; and a worst case of 1,000 texts sharing a 60-character prefix, every row equal to
    one but for its last unit (no goal: it stays linear, the time per row at 1e5 and 1e6 rows
    alike). Each side in a fresh process (median of calls)."""
    calls = 5 if QUICK else 11

    def child(*argv):
        out = subprocess.run([sys.executable, "-c", CHILD_TIMING + IN_TEXT_LIST_CHILD,
                              *map(str, argv), str(calls)], capture_output=True, text=True,
                             check=True)
        return [float(v) for v in out.stdout.split()]

    n = 1_000_000
    cases = [(column, left, sought, "list", "x in lst", n)
             for column in ("codes", "names") for left in ("U", "object") for sought in (20, 1000)]
    cases += [("codes", "U", 1000, right, "x in lst", n) for right in ("tuple", "U", "object")]
    cases += [("codes", "object", 1000, "object", "x in lst", n),
              ("codes", "U", 1000, "list", "x not in lst", n)]
    cases += [("prefixed", left, 1000, "list", "x in lst", rows)
              for left in ("U", "object") for rows in (100_000, n)]
    for column, left, sought, right, text, rows in cases:
        child(column, left, sought, right, text, rows, "check")
        engine, engine_faults = child(column, left, sought, right, text, rows, "engine")
        peer, peer_faults = child(column, left, sought, right, text, rows, "peer")
        kind = "<U" if left == "U" else "object"
        row(f"'{text}', {rows:.0e} {column} {kind}, {right} of {sought}".replace("e+0", "e"),
            engine, "Series.isin", peer, goal=None if column == "prefixed" else 1 / 1.5,
            note=f"  {engine / rows * 1e9:.0f} ns/row; faults/call {engine_faults:.0f} "
                 f"({peer_faults:.0f})")

# ---- end of `in` a list of texts ----


# ---- host lists of str: read in one pass as an object column of the same str is ------------

TEXT_LIST_CHILD = """
import sys, time
import numpy as np
from orvanta.sdk.engines.expression.interpreter import evaluate_expression
text, form = sys.argv[1], sys.argv[2]
L = ["CP%04d" % (i % 10_000) for i in range(1_000_000)]  # 1e6 short codes
x = {"list": L, "tuple": tuple(L), "object": np.array(L, dtype=object)}[form]
got, want = evaluate_expression(text, {"x": x}), evaluate_expression(text, {"x": np.array(L)})
if text == "x":
    assert got is x
else:
    assert got.shape == want.shape and (got == want).all(), text
times = []
for _ in range(5):
    start = time.perf_counter()
    evaluate_expression(text, {"x": x})
    times.append(time.perf_counter() - start)
print(min(times))
"""


def bench_text_lists():
    """A host list (and tuple) of 1e6 exact str through evaluate_expression against an object
    array of the same str, which is read in one pass (goal: within 1.5x of it). Each form in a
    fresh process, best of five calls; the answer checked against the <U column's."""
    def child(text, form):
        out = subprocess.run([sys.executable, "-c", TEXT_LIST_CHILD, text, form],
                             capture_output=True, text=True, check=True)
        return float(out.stdout)

    for text in ("str_len(x)", "x", "concatenate(x, x)", "strip(x)"):
        objects = child(text, "object")
        for form in ("list", "tuple"):
            row(f"'{text}', {form} of 1e6 str", child(text, form), "object array of them",
                objects, goal=1 / 1.5)

# ---- end of host lists of str ----


# ---- text columns built from <U columns: append, insert, delete, concatenate --------------

TEXT_BUILD_CHILD = """
import sys
import numpy as np
import pandas as pd
from orvanta.sdk.engines.expression.interpreter import evaluate_expression
text, kind, side, calls = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
n = 100_000
rng = np.random.default_rng(12)
codes = np.array([f"CP{i:04d}" for i in range(10_000)])
X, Y = codes[rng.integers(0, 10_000, n)], codes[rng.integers(0, 10_000, n)]
if kind == "object":  # as df[col].to_numpy() hands a column of str over
    X, Y = (pd.Series(c.tolist()).to_numpy(dtype=object) for c in (X, Y))
args = {"X": X, "Y": Y, "I": np.arange(0, n, 3)}
X, Y, I = args["X"], args["Y"], args["I"]
peer = {"append(X, Y)": lambda: np.append(X, Y),
        "concatenate(X, Y)": lambda: np.concatenate([X, Y]),
        "insert(X, 5000, Y)": lambda: np.insert(X, 5000, Y),
        "delete(X, I)": lambda: np.delete(X, I)}[text]
engine = lambda: evaluate_expression(text, args)
got, want = engine(), peer()
assert got.dtype == want.dtype and (got == want).all(), text
print(*median_call(engine if side == "engine" else peer, calls))
"""


def bench_text_building():
    """append, concatenate, insert and delete of 1e5-element text columns (<U6, and object
    columns of str) against NumPy's own, each side in a fresh process (median of calls): a
    result built only from <U columns keeps their rows as code points, with no text made on
    the way in or out; one built from object columns holds the very objects."""
    calls = 11 if QUICK else 31
    for kind in ("<U6", "object"):
        for text in ("append(X, Y)", "concatenate(X, Y)", "insert(X, 5000, Y)", "delete(X, I)"):
            def child(side):
                out = subprocess.run([sys.executable, "-c", CHILD_TIMING + TEXT_BUILD_CHILD, text,
                                      kind, side, str(calls)],
                                     capture_output=True, text=True, check=True)
                return [float(v) for v in out.stdout.split()]
            engine, engine_faults = child("engine")
            numpy_time, numpy_faults = child("numpy")
            row(f"'{text}', 1e5 {kind}", engine, f"np.{text.split('(')[0]}", numpy_time,
                goal=1 / 4, note=f"  faults/call {engine_faults:.0f} ({numpy_faults:.0f})")

# ---- end of text columns built from <U columns ----


# ---- rows moved: <U columns sliced, flipped, rolled, tiled; single values into object -------
# ---- columns; the peak memory of text results ----------------------------------------------

MOVES_CHILD = """
import sys
import numpy as np
import pandas as pd
from orvanta.sdk.engines.expression.interpreter import evaluate_expression
case, kind, n, side, calls = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], int(sys.argv[5])
rng = np.random.default_rng(13)
first = ["José", "Ana", "João", "Fátima", "Luíza", "André", "Márcio", "Conceição", "Antônio",
         "Inês", "Zoë", "Raúl"]
last = ["Gonçalves", "Araújo", "Simões", "Magalhães", "Brandão", "Conceição", "Ribeiro",
        "Assunção", "Estêvão", "Guimarães"]
names = np.array([f"{a} {b} {c}"[:25] for a in first for b in last for c in last])
if kind == "codes":
    X = np.array(["CP%04d" % (i % 10000) for i in range(n)])
else:  # accented names, <U25
    X = names[rng.integers(0, len(names), n)]
O = pd.Series(X.tolist()).to_numpy(dtype=object)  # as df[col].to_numpy() hands it over
engine_text, peer, x = {
    "slice": ("slice(x, 10, n - 10)", lambda: X[10:n - 10].copy(), X),
    "flip": ("flip(x)", lambda: X[::-1].copy(), X),
    "roll": ("roll(x, 5)", lambda: np.roll(X, 5), X),
    "tile": ("tile(x, 3)", lambda: np.tile(X, 3), X),
    "concatenate": ("concatenate(x, x)", lambda: np.concatenate([X, X]), X),
    "append": ('append(x, "Zé")', lambda: np.append(X, "Zé"), X),
    "sort": ("sort(x)", lambda: np.sort(X), X),
    "append object": ('append(x, "zz")', lambda: np.append(O, "zz"), O),
    "insert object": ('insert(x, 5, "zz")', lambda: np.insert(O, 5, "zz"), O),
    "delete object": ("delete(x, 5)", lambda: np.delete(O, 5), O),
}[case]
args = {"x": x, "n": n}
engine = lambda: evaluate_expression(engine_text, args)
way = engine if side == "engine" else peer


def peak():
    # VmHWM, not ru_maxrss: the latter keeps the parent's high-water mark across fork and exec.
    with open("/proc/self/status") as status:
        return next(int(l.split()[1]) for l in status if l.startswith("VmHWM:")) / 1024


if calls == 0:  # the peak RSS rise of one call above the input, in MB
    evaluate_expression("len(x)", args)  # loads what every call uses
    before = peak()
    got = way()
    print(peak() - before)
    sys.exit()
got, want = engine(), peer()
assert got.dtype == want.dtype and got.shape == want.shape and (got == want).all(), case
if x is O:
    assert all(g is w for g, w in zip(got, want) if any(w is o for o in O[:8])), case
del got, want
print(*median_call(way, calls))
"""


def bench_moves():
    """Rows moved, not read as text: slice, flip, roll and tile of a <U6 column of codes against
    NumPy's copy, and append, insert and delete of a text into and from an object column of str
    against NumPy's (the result holding the caller's very objects), each side in a fresh process
    (median of calls); and the peak RSS rise of concatenate, append and sort of 1e6 accented
    names (<U25) above the input, against NumPy's."""
    calls = 11 if QUICK else 31

    def child(case, kind, n, side, calls):
        out = subprocess.run([sys.executable, "-c", CHILD_TIMING + MOVES_CHILD, case, kind,
                              str(n), side, str(calls)], capture_output=True, text=True, check=True)
        return [float(v) for v in out.stdout.split()]

    cases = [("slice", "'slice(x, 10, n - 10)'", "X[10:n-10].copy()"),
             ("flip", "'flip(x)'", "X[::-1].copy()"),
             ("roll", "'roll(x, 5)'", "np.roll(X, 5)"),
             ("tile", "'tile(x, 3)'", "np.tile(X, 3)")]
    objects = [("append object", "'append(x, \"zz\")'", "np.append(O, 'zz')"),
               ("insert object", "'insert(x, 5, \"zz\")'", "np.insert(O, 5, 'zz')"),
               ("delete object", "'delete(x, 5)'", "np.delete(O, 5)")]
    for n, label in ((100_000, "1e5"), (1_000_000, "1e6")):
        for case, text, peer in cases:
            engine, engine_faults = child(case, "codes", n, "engine", calls)
            peer_time, peer_faults = child(case, "codes", n, "peer", calls)
            row(f"{text}, {label} <U6", engine, peer, peer_time, goal=1 / 2,
                note=f"  faults/call {engine_faults:.0f} ({peer_faults:.0f})")
        for case, text, peer in objects:
            engine, engine_faults = child(case, "codes", n, "engine", calls)
            peer_time, peer_faults = child(case, "codes", n, "peer", calls)
            row(f"{text}, {label} object codes", engine, peer, peer_time, goal=1 / 2,
                note=f"  faults/call {engine_faults:.0f} ({peer_faults:.0f})")
    for case, text, peer in objects[:2]:
        engine, _ = child(case, "names", 500_000, "engine", calls)
        peer_time, _ = child(case, "names", 500_000, "peer", calls)
        row(f"{text}, 5e5 object names", engine, peer, peer_time, goal=1 / 2)
    for case, text, peer in (("concatenate", "'concatenate(x, x)'", "np.concatenate"),
                             ("append", "'append(x, \"Zé\")'", "np.append"),
                             ("sort", "'sort(x)'", "np.sort")):
        engine = statistics.median(child(case, "names", 1_000_000, "engine", 0)[0]
                                   for _ in range(3))
        peer_rise = statistics.median(child(case, "names", 1_000_000, "peer", 0)[0]
                                      for _ in range(3))
        measure_row(f"{text}, 1e6 names <U25, peak rise", engine, peer, peer_rise,
                    goal=1 / 1.3, unit="MB")

# ---- end of rows moved ----


# ---- numbers chosen against a fixed hash; multiple_text beside join(unique) ------------------

CHOSEN_CHILD = """
import sys
import numpy as np
from orvanta.sdk.engines.expression.interpreter import evaluate_expression
keys, text, calls, n, tests = (sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]),
                               sys.argv[5])
if keys == "chosen":  # 2n int64 keys that shared one probe chain under the fixed finaliser
    sys.path.insert(0, tests)
    from chosen_numbers import chosen_int64
    pool = chosen_int64(2 * n)
else:
    pool = np.random.default_rng(8).integers(-2**63, 2**63 - 1, 2 * n)
x = pool[:n]
y = np.concatenate([x[::2], pool[n:n + n // 2]])  # half of them members
args = {"X": x, "Y": y, "F": x.view(np.float64), "G": y.view(np.float64), "V": np.ones(n)}
print(*median_call(lambda: evaluate_expression(text, args), calls))
"""


def bench_chosen_numbers():
    """64,000 int64 keys chosen so that the fixed MurmurHash3 finaliser once put them all in one
    probe chain (tests/python/chosen_numbers.py), against random keys of the same count, in the
    same operation: membership (half the probes members), de-duplication and grouping. The
    number hash is keyed per process, so the chosen keys cost what random ones do. Each side
    runs in a fresh process; the ratio is of median calls."""
    calls = 5 if QUICK else 11
    tests = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests",
                         "python")
    n = 64_000

    def child(keys, text):
        out = subprocess.run([sys.executable, "-c", CHILD_TIMING + CHOSEN_CHILD, keys, text,
                              str(calls), str(n), tests], capture_output=True, text=True, check=True)
        return [float(v) for v in out.stdout.split()]

    for text, label in (("Y in X", "int64"), ("Y not in X", "int64"), ("G in F", "float64"),
                        ("unique(X)", "int64"), ('group_by(X, V, "sum")', "int64")):
        # The two sides alternate, the best of each kept: the machine's noise falls on both.
        runs = {"chosen": [], "random": []}
        for _ in range(1 if QUICK else 5):
            for keys in runs:
                runs[keys].append(child(keys, text))
        (chosen, chosen_faults), (random, random_faults) = min(runs["chosen"]), min(runs["random"])
        row(f"'{text}', 64,000 chosen {label}", chosen, "the same, random keys", random,
            goal=0.5, note=f"  faults/call {chosen_faults:.0f} ({random_faults:.0f})")


PICKER_CHILD = """
import sys
import numpy as np
from orvanta.sdk.engines.expression.interpreter import evaluate_expression
text, calls, n = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = np.random.default_rng(9)
letters = np.frombuffer(b"abcdefghijklmnopqrstuvwxyz", dtype="S1")
distinct = rng.choice(letters, (n // 2, 8)).view("S8").ravel().astype("U8")
x = rng.permutation(np.concatenate([distinct, distinct]))  # half of them repeats
want = ", ".join(dict.fromkeys(x.tolist()))
assert evaluate_expression(text, {"X": x}) == want, text
print(median_call(lambda: evaluate_expression(text, {"X": x}), calls)[0])
"""


def bench_multiple_text():
    """multiple_text of ASCII texts of 8 letters, half of them repeats, against the engine's own
    join(unique(X), ", "), which gives the same text; each in a fresh process, median calls."""
    if not has("multiple_text", "join", "unique"):
        return
    for n, label in ((10_000, "1e4"), (100_000, "1e5"), (1_000_000, "1e6")):
        calls = 3 if QUICK or n >= 1_000_000 else 9
        times = {"multiple_text(X)": [], 'join(unique(X), ", ")': []}
        for _ in range(1 if QUICK else 5):  # alternating, the best of each side kept
            for text in times:
                out = subprocess.run([sys.executable, "-c", CHILD_TIMING + PICKER_CHILD, text,
                                      str(calls), str(n)], capture_output=True, text=True, check=True)
                times[text].append(float(out.stdout))
        times = {text: min(t) for text, t in times.items()}
        row(f"evaluate 'multiple_text(X)', {label} texts", times["multiple_text(X)"],
            "join(unique(X), ', ')", times['join(unique(X), ", ")'], goal=1 / 1.5)

# ---- end of chosen numbers and multiple_text ----


# ---- split of one long text ------------------------------------------------------------------

SPLIT_CHILD = """
import sys, time
import numpy as np
from expression import Expression
way, size, calls = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = np.random.default_rng(5)
letters = np.array(list("abcdefghijklmnopqrstuvwxyz"))
lengths = rng.integers(1, 4, size // 2)
flat = "".join(letters[rng.integers(0, 26, int(lengths.sum()))])
cuts = np.concatenate(([0], np.cumsum(lengths)))
T = ",".join(flat[cuts[i]:cuts[i + 1]] for i in range(len(lengths)))[:size]
sep = "," if way.startswith("comma") else None
T = T if sep else T.replace(",", " ")
text = 'len(split(T, ","))' if sep else "len(split(T))"
engine = Expression()
engine.solve(text, {"T": "a,b c"})  # loads what every later call uses
args = {"T": T}
fn = (lambda: engine.solve(text, args)) if way.endswith("engine") else (
    lambda: len(T.split(sep)))
times = []
for _ in range(calls):
    start = time.perf_counter()
    got = fn()
    times.append(time.perf_counter() - start)
assert got == len(T.split(sep))
print(times[0], min(times[1:]))
"""


def bench_split():
    """split of one text of 1-3-letter words joined by commas (or by spaces, split at white
    space) through solve, against str.split of the same text. Each way runs in fresh processes,
    as a user's program meets the text: the figure is the best first call of three processes,
    beside the best later call (memory already faulted in)."""
    if not has("split", "len"):
        return
    for size, label in ((10**6, "1e6"), (10**7, "1e7")):
        for sep, text in (("comma", 'len(split(T, ","))'), ("space", "len(split(T))")):
            figures = {"engine": [], "python": []}
            for _ in range(1 if QUICK else 5):  # alternating, the best of each side kept
                for way in figures:
                    out = subprocess.run([sys.executable, "-c", SPLIT_CHILD, f"{sep} {way}",
                                          str(size), "4"], capture_output=True, text=True,
                                         check=True)
                    figures[way].append([float(v) for v in out.stdout.split()])
            (engine, engine_later), (python, python_later) = (
                [min(f[k] for f in figures[way]) for k in (0, 1)] for way in figures)
            row(f"solve '{text}', {label} chars", engine, "str.split", python, goal=1,
                note=f"  later calls {fmt(engine_later).strip()} ({fmt(python_later).strip()})")

# ---- end of split ----


# ---- fall-backs while logging is off ---------------------------------------------------------

ENGINE_LOGGERS = [f"orvanta.sdk.engines.expression.functions.{m}" for m in ("base", "string")]


def bench_notices():
    """Per-element warnings and notices: with logging disabled the engine neither formats them
    nor calls Python (goals against pandas and Python slicing); with logging on, into a
    NullHandler, every record is made as before (no goal: these rows must not move)."""
    import logging

    import pandas as pd

    if not has("get_day", "substring"):
        print("get_day/substring: skipped (not built yet)")
        return
    n = 100_000
    missing = np.array([None] * n, dtype=object)
    invalid = np.array(["2023130x"] * n)
    texts = np.array([f"text{i:06d}" for i in range(n)])
    listed = texts.tolist()
    cases = [
        ("get_day, 1e5 missing dates", "get_day(X)", missing,
         lambda: pd.to_datetime(pd.Series(missing), errors="coerce").dt.day,
         "pandas to_datetime", 0.5),
        ("get_day, 1e5 '2023130x'", "get_day(X)", invalid,
         lambda: pd.to_datetime(pd.Series(invalid), errors="coerce").dt.day,
         "pandas to_datetime", 1 / 3),
        ("substring(X, 1, 3), 1e5 texts", "substring(X, 1, 3)", texts,
         lambda: [s[1:3] for s in listed], "Python slicing", 0.5),
    ]
    for case, text, data, peer_fn, peer, goal in cases:
        logging.disable(logging.CRITICAL)
        try:
            assert len(evaluate_expression(text, {"X": data})) == n
            row(f"{case}, logging off", per_call(lambda: evaluate_expression(text, {"X": data})),
                peer, per_call(peer_fn), goal=goal)
        finally:
            logging.disable(logging.NOTSET)
        loggers = [logging.getLogger(name) for name in ENGINE_LOGGERS]
        saved = [(lg.handlers[:], lg.propagate) for lg in loggers]
        for lg in loggers:
            lg.handlers, lg.propagate = [logging.NullHandler()], False
        try:
            row(f"{case}, logging on", per_call(lambda: evaluate_expression(text, {"X": data})),
                peer, per_call(peer_fn))
        finally:
            for lg, (handlers, propagate) in zip(loggers, saved):
                lg.handlers, lg.propagate = handlers, propagate

# ---- end of the notice rows ----


# ---- date texts: a book's trade dates read by one format -----------------------------------

DATES_CHILD = r"""
import resource, statistics, sys, time
import numpy as np
import pandas as pd
from expression import Expression
from orvanta.sdk.engines.expression.interpreter import evaluate_expression
column, way, calls = sys.argv[1], sys.argv[2], int(sys.argv[3])
n = 100_000
if column == "distinct":  # every text another day
    picked = pd.date_range("1800-01-01", periods=n)
else:  # three years of business days, in order, each day about 133 times
    days = pd.bdate_range("2021-01-01", periods=750)
    picked = days[np.sort(np.random.default_rng(7).integers(0, 750, n))]
texts = {"dmy": picked.strftime("%d/%m/%Y"), "iso": picked.strftime("%Y-%m-%d")}
objects = texts["iso" if way.startswith("failing") else "dmy"].to_numpy(dtype=object)
if way.startswith("mixed"):  # half "dd/mm/yyyy", half "yyyy-mm-dd"
    objects[1::2] = texts["iso"].to_numpy(dtype=object)[1::2]
listed, series = objects.tolist(), pd.Series(objects)
parse = 'from_date_format(X, "%d/%m/%Y")'
mixed = (r'to_iso_format(where_np(match(X, "\d{2}/\d{2}/\d{4}$"), '
         r'from_date_format(X, "%d/%m/%Y"), from_date_format(X, "%Y-%m-%d")))')
engine = Expression()
coerce = lambda s, f, **k: pd.to_datetime(s, format=f, errors="coerce", **k)
ways = {
    "evaluate": lambda: evaluate_expression(parse, {"X": objects}),
    "solve list": lambda: engine.solve(parse, {"X": listed}),
    "solve objects": lambda: engine.solve(parse, {"X": objects}),
    "failing evaluate": lambda: evaluate_expression(parse, {"X": objects}),
    "failing solve list": lambda: engine.solve(parse, {"X": listed}),
    "pandas": lambda: coerce(series, "%d/%m/%Y"),
    "pandas uncached": lambda: coerce(series, "%d/%m/%Y", cache=False),
    "mixed evaluate": lambda: evaluate_expression(mixed, {"X": objects}),
    "mixed solve list": lambda: engine.solve(mixed, {"X": listed}),
    "mixed pandas": lambda: coerce(series, "%d/%m/%Y").fillna(
        coerce(series, "%Y-%m-%d")).dt.strftime("%Y-%m-%d"),
}
fn = ways[way]
fn()  # the first call loads what every later call uses
times, faults = [], []
for _ in range(calls):
    before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    start = time.perf_counter()
    fn()
    times.append(time.perf_counter() - start)
    faults.append(resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before)
print(min(times), statistics.median(faults))
"""


def bench_dates():
    """from_date_format on 1e5 "dd/mm/yyyy" texts, as a host hands a book's trade dates over
    (an object array of str to evaluate_expression, a list or that array to solve): against
    pandas' to_datetime (its cache of repeated texts, or none on all-distinct dates), a column
    that does not match against one that does, and a book in two formats. Each way runs in a
    fresh process; the figure is its best call, beside its page faults per call."""
    if not has("from_date_format", "to_iso_format", "where_np", "match"):
        print("from_date_format: skipped (not built yet)")
        return
    calls = 5 if QUICK else 9

    def child(column, way):
        out = subprocess.run([sys.executable, "-c", DATES_CHILD, column, way, str(calls)],
                             capture_output=True, text=True, check=True)
        return [float(v) for v in out.stdout.split()]

    def faults(figures):
        return f"{figures[1]:.0f}"

    pandas, uncached = child("trades", "pandas"), child("distinct", "pandas uncached")
    for way in ("evaluate", "solve list", "solve objects"):
        engine = child("trades", way)
        row(f"from_date_format, 1e5 of 750 days, {way}", engine[0], "pandas (cached)",
            pandas[0], goal=0.5, note=f"  faults/call {faults(engine)} ({faults(pandas)})")
    for way in ("evaluate", "solve list"):
        engine = child("distinct", way)
        row(f"from_date_format, 1e5 distinct days, {way}", engine[0], "pandas cache=False",
            uncached[0], goal=1, note=f"  faults/call {faults(engine)} ({faults(uncached)})")
    for column, label in (("trades", "750 days"), ("distinct", "distinct days")):
        for way in ("evaluate", "solve list"):
            matching, failing = child(column, way), child(column, f"failing {way}")
            row(f"not matching, 1e5 {label}, {way}", failing[0], "the same, matching",
                matching[0], goal=1 / 1.2)
    peer = child("trades", "mixed pandas")
    for way in ("evaluate", "solve list"):
        engine = child("trades", f"mixed {way}")
        row(f"two formats, 1e5 of 750 days, {way}", engine[0], "pandas fillna", peer[0],
            goal=0.5, note=f"  faults/call {faults(engine)} ({faults(peer)})")

# ---- end of date texts ----


# ---- columns whose values repeat, worked once per distinct value ----------------------------

REPEATED_CHILD = r"""
import re, sys, time, unicodedata
import numpy as np
import pandas as pd
from orvanta.config import settings
from orvanta.core.datetime import calendar
from orvanta.sdk.engines.expression.interpreter import evaluate_expression
case, rows, distinct, way = sys.argv[1], int(float(sys.argv[2])), sys.argv[3], sys.argv[4]
rng = np.random.default_rng(13)
k = rows if distinct == "all" else max(1, rows // 500)  # every row its own value, or 0.2%
firms = ["Itaú Unibanco", "Banco do Brasil", "Petrobrás", "Magazine Luíza", "Açúcar Guarani",
         "Eletrobrás", "Crème Brûlée Ltda", "São João"]
if case in ("names", "spaces"):  # names as a file gives them: padded, runs of white space
    pool = [f"  {firms[i % 8]}  {i}\t hold ings " for i in range(k)]
elif case == "cnpj":  # written formatted or plain
    pool = [f"{i:08d}/0001-{i % 97:02d}" if i % 2 else f"{i:08d}0001{i % 97:02d}"
            for i in range(k)]
else:  # business days from 2019 on, or every day from the year 1200 on
    days = (pd.bdate_range("2019-01-01", periods=k).to_numpy().astype("datetime64[D]")
            if distinct != "all" else np.datetime64("1200-01-01") + np.arange(k))
    pool = [d.strftime("%Y%m%d") if case == "bday" else d for d in days.tolist()]
pool = np.array(pool, dtype=object)
picked = pool if distinct == "all" else pool[rng.integers(0, k, rows)]
formula = {"names": "upper(strip(str_normalize(X)))",
           "spaces": r'regex(X, "\s+", "replace", " ")',
           "cnpj": 'format_cnpj(sanitize_cnpj(X), "coerce")',
           "bday": 'is_bday(X, "BR")',
           "ym": "get_year(X) * 100 + get_month(X)"}[case]
holidays = np.array(sorted(calendar.get_holidays("BR", years=list(range(1790, 2100)))),
                    dtype="datetime64[D]")


def unmarked(t):
    return "".join(c for c in t if unicodedata.category(c) != "Mn")


def cnpj(t):
    t = re.sub(r"[^0-9A-Za-z]", "", t).upper().zfill(14)
    return f"{t[:2]}.{t[2:5]}.{t[5:8]}/{t[8:12]}-{t[12:]}" if len(t) == 14 else None


def per_distinct(x):
    # pandas' factorize, the steps over its uniques, and the rows gathered by its codes.
    codes, uniques = pd.factorize(x)
    u = pd.Series(uniques)
    if case == "names":
        done = u.str.normalize("NFKD").map(unmarked).str.strip().str.upper()
    elif case == "spaces":
        done = u.str.replace(r"\s+", " ", regex=True)
    elif case == "cnpj":
        done = u.map(cnpj)
    elif case == "bday":
        days = pd.to_datetime(u, format="%Y%m%d").to_numpy().astype("datetime64[D]")
        done = pd.Series(np.is_busday(days, holidays=holidays))
    else:
        days = pd.to_datetime(u)
        done = days.dt.year * 100 + days.dt.month
    return done.to_numpy()[codes]


if way == "off":
    settings.ENGINES_EXPRESSION_REPEATED_VALUES_ONCE = False
run = per_distinct if way == "pandas" else lambda x: evaluate_expression(formula, {"X": x})
if way == "check":
    got, want = run(picked), per_distinct(picked)
    assert got.tolist() == want.tolist(), case
    sys.exit()
run(picked.copy())  # the first call loads what every later call uses
times = []
for _ in range(5):
    x = picked.copy()  # fresh data each call: the same objects in a new column
    start = time.perf_counter()
    run(x)
    times.append(time.perf_counter() - start)
print(min(times))
"""


def bench_repeated_values():
    """Element-wise chains over object columns whose values repeat (names, CNPJs, date texts,
    datetime.date objects; 0.2% distinct values): against pandas' factorize, the same steps
    over its uniques and the rows gathered by its codes; over columns of distinct values,
    against the engine with ENGINES_EXPRESSION_REPEATED_VALUES_ONCE turned off (what a column
    that does not repeat costs). Each way runs in fresh processes (best of five calls), the
    two ways of a row in turns, five processes each: a process's figures on these machines
    land in one of two modes some 50% apart, whichever way it runs."""
    def child(case, rows, distinct, way):
        out = subprocess.run([sys.executable, "-c", REPEATED_CHILD, case, rows, distinct, way],
                             capture_output=True, text=True, check=True)
        return float(out.stdout) if out.stdout.strip() else None

    def in_turns(case, rows, distinct, ways):
        best = {way: float("inf") for way in ways}
        for _ in range(1 if QUICK else 5):
            for way in ways:
                best[way] = min(best[way], child(case, rows, distinct, way))
        return [best[way] for way in ways]

    cases = [("names", "upper(strip(str_normalize(X))), names"),
             ("spaces", 'regex(X, "\\s+", "replace", " "), names'),
             ("cnpj", 'format_cnpj(sanitize_cnpj(X), "coerce")'),
             ("bday", 'is_bday(X, "BR"), date texts'),
             ("ym", "get_year(X) * 100 + get_month(X), dates")]
    for case, label in cases:
        for rows in ("1e5", "1e6"):
            child(case, rows, "0.2%", "check")
            engine, peer = in_turns(case, rows, "0.2%", ("engine", "pandas"))
            row(f"{label}, {rows} 0.2% distinct", engine, "pandas factorize job", peer, goal=1)
            engine, off = in_turns(case, rows, "all", ("engine", "off"))
            row(f"{label}, {rows} distinct", engine, "path turned off", off, goal=1 / 1.05)


# Columns the path must never make dearer than working every row: each case in fresh processes,
# the path on and turned off in turns (best of five processes each), every figure one call's
# time (a small column: per call over many fresh columns), the eight-thread rows the time for
# eight threads each evaluating five columns.
REPEAT_COST_CHILD = r"""
import sys, time, threading
import numpy as np
from orvanta.config import settings
from expression import Expression
from orvanta.sdk.engines.expression.interpreter import evaluate_expression
case, way = sys.argv[1], sys.argv[2]
reps = int(sys.argv[3]) if len(sys.argv) > 3 else 7
if way == "off":
    settings.ENGINES_EXPRESSION_REPEATED_VALUES_ONCE = False
rng = np.random.default_rng(7)
NAMES = ["Ana", "Bia", "Caio", "Davi", "Enzo", "Fabi", "Gael", "Heitor", "Iris", "Joao"]


def names(k, long=False):
    if long:
        firms = ["Itaú Unibanco", "Banco do Brasil", "Petrobrás", "Magazine Luíza"]
        return [f"{firms[i % 4]} {i}" for i in range(k)]
    return [f"{NAMES[i % 10]} {NAMES[(i // 10) % 10]} {i}" for i in range(k)]


def accented_names(k):
    first = ["João", "Conceição", "José", "Antônio", "Lúcia", "Inês", "Sebastião", "Márcia",
             "Cláudio", "Tânia"]
    last = ["Araújo", "Brandão", "Simões", "Gonçalves", "Magalhães", "Assunção", "Estêvão",
            "Patrício", "Conceição", "Sá"]
    return np.array([f"{first[i % 10]} {last[(i // 10) % 10]} da Silva {last[(i // 100) % 10]}"
                     f"{f' Júnior {i // 1000}' if i >= 1000 else ''}" for i in range(k)])


def date_texts(k, start="2023-01-01"):  # "%Y%m%d", as the date functions read them
    return np.char.replace((np.datetime64(start) + np.arange(k)).astype(str), "-", "")


def stops_repeating(n, k):  # k accented names for 60% of n rows, every later row its own
    head = accented_names(k)[rng.integers(0, k, n * 6 // 10)]
    return np.concatenate([head, np.array([f"linha {i}" for i in range(n - len(head))])])


def distinct_objects(u):  # each row its own str, as astype(object) hands them over
    return lambda: u.astype(object)


def shared_objects(u):
    pool = np.array(sorted(set(u.tolist())), dtype=object)
    index = {s: i for i, s in enumerate(pool.tolist())}
    codes = np.array([index[s] for s in u.tolist()])
    return lambda: pool[codes]


def same(u):
    return lambda: u


formula = "upper(X)"
threads = 1
solve = False
split = 1
if case.startswith("t8:"):  # eight threads sharing the work: each a column of an eighth the rows
    case, threads, split = case[3:], 8, 8
if case == "obj1000_upper":
    make = distinct_objects(np.array(names(1000))[rng.integers(0, 1000, 10**6)])
elif case == "obj1000_replace":
    formula = 'replace(X, "a", "o")'
    make = distinct_objects(np.array(names(1000))[rng.integers(0, 1000, 10**6)])
elif case in ("dates365", "U365_chain"):  # the docs' chain over a year of date texts
    formula = "upper(strip(X))"
    days = (np.datetime64("2023-01-01") + np.arange(365)).astype(str)
    u = np.array([f" {d} " for d in days])[rng.integers(0, 365, 10**6)]
    make = distinct_objects(u) if case == "dates365" else same(u)
elif case in ("cap50k_obj", "cap50k_U"):
    formula = "capitalize(X)"
    u = np.array(names(50000))
    u = u[rng.permutation(np.repeat(np.arange(50000), 20))]
    make = distinct_objects(u) if case == "cap50k_obj" else same(u)
elif case == "runs8_U":
    formula = "capitalize(X)"
    make = same(np.repeat(np.array(names(125000)), 8))
elif case == "tail16000":  # 16 names in the first 1,024 rows, every later row its own
    head = np.array(names(16))[rng.integers(0, 16, 1024)]
    make = distinct_objects(np.concatenate([head, [f"tail {i}" for i in range(16000 - 1024)]]))
elif case.startswith("alld_"):  # alld_obj_100 / alld_U_9000
    _, kind, n = case.split("_")
    u = np.array(names(int(n)))
    make = distinct_objects(u) if kind == "obj" else same(u)
elif case == "solve1000":
    solve = True
    make = lambda: names(1000)
elif case == "obj8_chain3":
    formula = "upper(strip(str_normalize(X)))"
    make = distinct_objects(np.array(names(8, True))[rng.integers(0, 8, 200000)])
elif case == "t8_obj8":
    threads = 8
    make = distinct_objects(np.array(names(8))[rng.integers(0, 8, 200000)])
elif case == "t8_shared2000":
    threads = 8
    make = shared_objects(np.array(names(2000))[rng.integers(0, 2000, 200000)])
elif case.startswith(("acc_", "date_")):  # acc_U_upper / acc_obj_title / date_U_get_year
    kind, formula = case.split("_", 2)[1:]
    formula += "(X)"
    if case.startswith("acc_"):
        u = accented_names(1000)[rng.integers(0, 1000, 500000 // split)]
    else:
        u = date_texts(365)[rng.integers(0, 365, 10**6 // split)]
    make = distinct_objects(u) if kind == "obj" else same(u)
elif case == "tail_U_len":  # 1,000 values for 60% of the rows, distinct after
    formula = "str_len(upper(X))"
    make = same(stops_repeating(10**5, 1000))
elif case in ("tail_U", "tail_shared"):  # 10,000 values for 60% of 1e6 rows
    formula = "upper(strip(X))"
    u = stops_repeating(10**6, 10000)
    make = shared_objects(u) if case == "tail_shared" else same(u)
elif case == "pairs_U":  # half the rows of 1,000 values, then 24,000 values twice each
    formula = "upper(strip(X))"
    head = accented_names(1000)[rng.integers(0, 1000, 48000)]
    make = same(np.concatenate([head, np.repeat(np.array([f"par {i}" for i in range(24000)]), 2)]))
elif case == "first1024_U":  # 57-character texts repeating only in the first 1,024 of 9,000
    formula = "upper(strip(X))"
    long = [f"{'Conceição Brandão Simões Araújo':<40}{i:>17}" for i in range(9000)]
    head = np.array(long[:16])[rng.integers(0, 16, 1024)]
    make = same(np.concatenate([head, np.array(long[16:16 + 9000 - 1024])]))
elif case in ("shared50k_upper", "shared50k_capitalize"):
    formula = case.split("_")[1] + "(X)"
    make = shared_objects(np.array(names(50000))[rng.integers(0, 50000, 10**6)])
elif case == "shared20k":
    formula = "upper(X)"
    make = shared_objects(np.array(names(20000))[rng.integers(0, 20000, 400000)])
elif case in ("own_dates", "own_names"):  # strip hands back the caller's own objects
    formula = "title(lower(strip(X)))"
    pool = date_texts(365) if case == "own_dates" else accented_names(400)
    make = distinct_objects(pool[rng.integers(0, len(pool), 30000)])
elif case == "day_distinct":
    formula = "get_day(X)"
    make = distinct_objects(date_texts(10**6, "1000-01-01"))
elif case == "iso_obj1000":
    formula = "to_iso_format(X)"
    make = distinct_objects(date_texts(1000)[rng.integers(0, 1000, 10**6)])
else:
    raise SystemExit("no such case")

engine = Expression()
if solve:
    run = lambda x: engine.solve(formula, {"X": x})  # noqa: E731
else:
    run = lambda x: evaluate_expression(formula, {"X": x})  # noqa: E731
run(make())  # the first call loads what every later call uses
start = time.perf_counter()
run(make())
calls = max(1, min(2000, int(0.02 / max(time.perf_counter() - start, 1e-7))))  # ~20 ms a timing
best = float("inf")
if threads == 1:
    for _ in range(reps):
        cols = [make() for _ in range(calls)]  # fresh columns: no hash kept from a call before
        start = time.perf_counter()
        for c in cols:
            run(c)
        best = min(best, (time.perf_counter() - start) / calls)
else:
    for _ in range(reps):
        cols = [[make() for _ in range(5 if split > 1 else 2)] for _ in range(threads)]
        go = threading.Barrier(threads + 1)
        def work(mine):
            go.wait()
            for c in mine:
                run(c)
        ts = [threading.Thread(target=work, args=(cols[t],)) for t in range(threads)]
        for t in ts:
            t.start()
        go.wait()
        start = time.perf_counter()
        for t in ts:
            t.join()
        best = min(best, time.perf_counter() - start)
print(best)
"""


def bench_repeated_costs():
    """The path against itself turned off, on the columns where it once cost more: equal texts as
    distinct objects (as a file reader or astype(object) gives them), tables of distinct values
    too large for the cache, runs, a column repeating only in its first rows, short all-distinct
    columns, a list through `solve`, and eight threads sharing the work. Goal: at most 1.1x."""
    def child(case, way):
        out = subprocess.run([sys.executable, "-c", REPEAT_COST_CHILD, case, way],
                             capture_output=True, text=True, check=True)
        return float(out.stdout)

    cases = [("obj1000_upper", "upper, 1e6 of 1,000 names as distinct objects"),
             ("obj1000_replace", 'replace(X, "a", "o"), the same'),
             ("dates365", "upper(strip(X)), 1e6 of 365 date texts, objects"),
             ("cap50k_obj", "capitalize, 50,000 names x 20, objects"),
             ("cap50k_U", "capitalize, 50,000 names x 20, <U"),
             ("runs8_U", "capitalize, 1e6 <U in runs of 8"),
             ("tail16000", "upper, 16,000 repeating in 1,024 only"),
             ("alld_obj_100", "upper, 100 distinct objects"),
             ("alld_obj_1000", "upper, 1,000 distinct objects"),
             ("alld_obj_9000", "upper, 9,000 distinct objects"),
             ("alld_U_100", "upper, 100 distinct <U"),
             ("alld_U_1000", "upper, 1,000 distinct <U"),
             ("alld_U_9000", "upper, 9,000 distinct <U"),
             ("solve1000", "solve upper, a list of 1,000 texts"),
             ("U365_chain", "upper(strip(X)), 1e6 of 365 dates, <U"),
             ("obj8_chain3", "upper(strip(str_normalize(X))), objects"),
             ("t8_obj8", "8 threads, 2e5 of 8 names as objects"),
             ("t8_shared2000", "8 threads, 2e5 of 2,000 shared objects")]
    cases = [(case, label, 1 / 1.1) for case, label in cases]
    # Where the saving exists, the path takes it: single calls over 1,000 accented names (5e5
    # rows) and 365 date texts (1e6 rows), at most 0.5x; "t8:" splits the rows over 8 threads.
    for t8, share in (("", ""), ("t8:", ", 8 threads")):
        for kind, held in (("U", "<U"), ("obj", "objects")):
            for call in ("upper", "lower", "capitalize", "title", "str_normalize"):
                if t8 and call != "upper":
                    continue
                cases.append((f"{t8}acc_{kind}_{call}", f"{call}, accented names, {held}{share}", 2))
        for call in ("next_bizday", "get_year", "to_iso_format"):
            if t8 and call != "next_bizday":
                continue
            cases.append((f"{t8}date_U_{call}", f"{call}, 365 date texts, <U{share}", 2))
    cases += [("iso_obj1000", "to_iso_format, 1e6 of 1,000 dates, objects", 2),
              ("own_dates", "title(lower(strip)), 3e4 of 365 dates, objects", 1 / 0.7),
              ("own_names", "title(lower(strip)), 3e4 of 400 names, objects", 1 / 0.7)]
    # Columns that stop repeating part way, and shared objects 5% distinct: at most 1.1x.
    for t8, share in (("", ""), ("t8:", ", 8 threads")):
        cases += [(f"{t8}tail_U_len", f"str_len(upper), 1e5 <U, 60% repeating{share}", 1 / 1.1),
                  (f"{t8}tail_U", f"upper(strip), 1e6 <U, 60% repeating{share}", 1 / 1.1),
                  (f"{t8}tail_shared", f"upper(strip), 1e6 shared, 60% rep.{share}", 1 / 1.1),
                  (f"{t8}pairs_U", f"upper(strip), half repeating, then pairs{share}", 1 / 1.1),
                  (f"{t8}first1024_U", f"upper(strip), 9,000 <U, 1,024 repeating{share}",
                   1 / 1.1),
                  (f"{t8}shared50k_upper", f"upper, 1e6 of 50,000 shared objects{share}",
                   1 / 1.1)]
    cases += [("shared50k_capitalize", "capitalize, 1e6 of 50,000 shared objects", 1 / 1.1),
              ("t8:shared20k", "upper, 4e5 of 20,000 shared, 8 threads", 1 / 1.1),
              ("day_distinct", "get_day, 1e6 distinct date texts, objects", 1 / 1.1)]
    for case, label, goal in cases:
        best = {"on": float("inf"), "off": float("inf")}
        for _ in range(1 if QUICK else 5):
            for way in best:
                best[way] = min(best[way], child(case, way))
        row(label, best["on"], "path turned off", best["off"], goal=goal)

# The distinct tables `unique` and `group_by` share with the repeated-values path, beside the
# build before they were rebuilt (EXPRESSION_BUILD_BEFORE: that build's python/ directory).
DISTINCT_TABLES_CHILD = r"""
import sys, time
import numpy as np
from orvanta.sdk.engines.expression.functions.base import get_functions
from orvanta.sdk.engines.expression.interpreter import evaluate_expression
case = sys.argv[1]
rng = np.random.default_rng(11)
if case == "group_by":
    table = {"X": rng.integers(0, 2**62, 10**6), "Y": rng.random(10**6)}
    run = lambda: evaluate_expression('group_by(X, Y, "sum")', table)  # noqa: E731
else:
    x = rng.random(10**6)
    run = lambda: get_functions()["unique"](x)  # noqa: E731
run()
best = float("inf")
for _ in range(7):
    start = time.perf_counter()
    run()
    best = min(best, time.perf_counter() - start)
print(best)
"""


def bench_distinct_tables():
    """`group_by(X, Y, "sum")` over 1e6 random int64 keys and `unique` over 1e6 random float64,
    each build in a fresh process, alternating. Goal: the previous build's cost or better."""
    before = os.environ.get("EXPRESSION_BUILD_BEFORE")
    if not before:
        print("distinct tables: set EXPRESSION_BUILD_BEFORE to the build before's python/")
        return

    def child(case, path):
        env = dict(os.environ, PYTHONPATH=path)
        out = subprocess.run([sys.executable, "-c", DISTINCT_TABLES_CHILD, case], env=env,
                             capture_output=True, text=True, check=True)
        return float(out.stdout)

    now = next(p for p in sys.path if os.path.isdir(os.path.join(p, "orvanta")))
    for case, label in (("group_by", 'group_by(X, Y, "sum"), 1e6 random int64'),
                        ("unique", "unique, 1e6 random float64")):
        best = {"now": float("inf"), "before": float("inf")}
        for _ in range(1 if QUICK else 5):
            for way, path in (("now", now), ("before", before)):
                best[way] = min(best[way], child(case, path))
        row(label, best["now"], "build before", best["before"], goal=1)

# ---- end of repeated values ----


# ---- a caller's dates and date-times met as Python meets them ----------------------------------

CALLER_DATES_CHILD = """
import datetime, sys
import numpy as np
import pandas as pd
from orvanta.sdk.engines.expression.functions.base import get_functions
from orvanta.sdk.engines.expression.interpreter import evaluate_expression
case, calls, side = sys.argv[1], int(sys.argv[2]), sys.argv[3]
n = 100_000
days = datetime.date(2020, 1, 1).toordinal() + np.random.default_rng(7).integers(0, 750, n)
if case.startswith("dates"):
    x = np.array([datetime.date.fromordinal(int(k)) for k in days], dtype=object)
    probe = datetime.date(2021, 1, 1)
else:
    x = pd.Series(pd.to_datetime(days - 719163, unit="D")).astype(object).to_numpy()
    probe = pd.Timestamp("2021-01-01")
y = x[:1000].copy()


def set_membership():
    sought = set(y)
    return np.fromiter((v in sought for v in x), bool, len(x))


engine, peer = {
    "dates ==": (lambda: evaluate_expression("X == p", {"X": x, "p": probe}), lambda: x == probe),
    "dates unique": (lambda: get_functions()["unique"](x), lambda: pd.unique(x)),
    "stamps ==": (lambda: evaluate_expression("X == p", {"X": x, "p": probe}), lambda: x == probe),
    "stamps <": (lambda: evaluate_expression("X < p", {"X": x, "p": probe}), lambda: x < probe),
    "stamps in": (lambda: evaluate_expression("X in Y", {"X": x, "Y": y}), set_membership),
    "stamps unique": (lambda: get_functions()["unique"](x), lambda: pd.unique(x)),
}[case]
print(*median_call({"engine": engine, "peer": peer}[side], calls))
"""


def bench_caller_dates():
    """Columns of 1e5 caller dates (datetime.date, read as the engine's days) and pandas
    Timestamps (met through their own operators and hash, as NumPy's object loops and pandas'
    hash table meet them), each side in a fresh process; the engine's figure includes taking
    the column in."""
    calls = 3 if QUICK else 7
    cases = [
        ("dates ==", "'X == d', 1e5 datetime.date", "NumPy object ==", 1 / 4),
        ("dates unique", "unique, 1e5 datetime.date of 750 days", "pd.unique", 1),
        ("stamps ==", "'X == t', 1e5 Timestamp", "NumPy object ==", 1 / 4),
        ("stamps <", "'X < t', 1e5 Timestamp", "NumPy object <", 1 / 4),
        ("stamps in", "'X in Y', 1e5 Timestamp in 1e3", "Python set, each", 1 / 4),
        ("stamps unique", "unique, 1e5 Timestamp of 750 days", "pd.unique", 1 / 4),
    ]

    def child(case, side):
        out = subprocess.run([sys.executable, "-c", CHILD_TIMING + CALLER_DATES_CHILD, case,
                              str(calls), side], capture_output=True, text=True, check=True)
        return [float(v) for v in out.stdout.split()]

    for case, label, peer, goal in cases:
        engine, faults = child(case, "engine")
        peer_time, peer_faults = child(case, "peer")
        row(label, engine, peer, peer_time, goal=goal,
            note=f"  faults/call {faults:.0f} ({peer_faults:.0f})")

# ---- end of caller dates ----


# ---- scaling: names in solve and get_tokens, what solve keeps, text columns past ASCII, ----
# ---- long repetitions in patterns. Each figure comes from a fresh process. -----------------

SCALING_CHILD = """
import re, resource, sys, time
import numpy as np
from expression import Expression
from orvanta.sdk.engines.expression.functions.base import get_functions
from orvanta.sdk.engines.expression.interpreter import evaluate_expression

def best(fn, repeats=5):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)

engine, case = Expression(), sys.argv[1]
if case == "names":
    k = int(sys.argv[2])
    text = "concatenate(" + ", ".join(f"a{i}" for i in range(k)) + ")"
    args = {f"a{i}": i for i in range(k)}
    encoded = [name.encode() for name in args]
    print(best(lambda: engine.solve(text, args)), best(lambda: engine.get_tokens(text)),
          best(lambda: evaluate_expression(text, args)),
          best(lambda: frozenset(name.decode() for name in encoded)))
elif case == "retention":
    for i in range(int(sys.argv[2])):
        engine.solve("[" + ", ".join(map(str, range(10**5))) + "]" + " " * i, {})
    # VmHWM, not ru_maxrss: the latter keeps the parent's high-water mark across fork and exec.
    with open("/proc/self/status") as status:
        print(next(int(l.split()[1]) for l in status if l.startswith("VmHWM:")) / 1024)
elif case == "texts":
    # The three columns measured in turn, round after round, so load on the machine falls on
    # all of them alike.
    letters = {"ASCII": "abcdefghijklmnopqrstuvwxyz",
               "accented": "abcdefghijklmnopqrstuvwxyz\u00e1\u00e9\u00ed\u00f3\u00fa\u00e7",
               "two-byte": "\u00e1\u00e9\u00ed\u00f3\u00fa\u00e7\u00e3\u00f5\u00f1\u00fc"}
    rng = np.random.default_rng(3)
    columns = {kind: np.array(["".join(t) for t in rng.choice(list(chars), size=(10**6, 10))])
               for kind, chars in letters.items()}
    times = {}
    for _ in range(9):
        for kind, X in columns.items():
            variables = {"X": X, "Y": "m"}
            for way, fn in (("read", lambda: evaluate_expression("X", variables)),
                            ("compare", lambda: evaluate_expression("X < Y", variables)),
                            ("numpy", lambda: X < "m")):
                before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
                start = time.perf_counter()
                fn()
                elapsed = time.perf_counter() - start
                faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before
                best_time, _ = times.get((kind, way), (elapsed, faults))
                times[(kind, way)] = (min(best_time, elapsed), faults)
    for kind in letters:
        print(*(times[(kind, way)][0] for way in ("read", "compare", "numpy")),
              times[(kind, "read")][1])
elif case == "pattern":
    pattern, subject = sys.argv[2], "ab " * (int(sys.argv[3]) // 3) + sys.argv[4]
    match = get_functions()["match"]
    try:
        assert match(subject, pattern) == (re.match(pattern, subject) is not None)
        engine_time = best(lambda: match(subject, pattern), 3)
    except RuntimeError:  # "regular expression too complex": no figure
        engine_time = float("inf")
    print(engine_time, best(lambda: re.match(pattern, subject), 3))
elif case == "runaway":
    match = get_functions()["match"]
    def refused():
        try:
            match("a" * 30 + "b", "(a+)+$")
        except RuntimeError:
            return
        raise AssertionError("not refused")
    print(best(refused))
"""


def scaling_child(*args):
    out = subprocess.run([sys.executable, "-c", SCALING_CHILD, *map(str, args)],
                         capture_output=True, text=True, check=True)
    return [float(v) for v in out.stdout.split()]


def measure_row(case, engine_value, peer, peer_value, goal=None, unit=""):
    """A row whose figures are not seconds: growth factors or megabytes (smaller is better)."""
    row(case, engine_value, peer, peer_value, goal, form=lambda v: f"{v:8.2f} {unit:<2}")


def bench_scaling():
    # concatenate of k distinct names; both texts are over 64 KiB, so each call parses.
    small, large = (scaling_child("names", k) for k in (10_000, 100_000))
    (solve_1, tokens_1, evaluate_1, set_1), (solve_2, tokens_2, evaluate_2, set_2) = small, large
    measure_row("solve, 1e4 -> 1e5 names (growth)", solve_2 / solve_1,
                "evaluate_expression", evaluate_2 / evaluate_1, goal=1 / 1.5, unit="x")
    measure_row("get_tokens, 1e4 -> 1e5 names (growth)", tokens_2 / tokens_1,
                "evaluate_expression", evaluate_2 / evaluate_1, goal=1 / 1.5, unit="x")
    # What get_tokens hands back, a frozenset of new str, grows so in Python itself.
    measure_row("", tokens_2 / tokens_1, "frozenset of new str", set_2 / set_1, unit="x")
    row("solve, 1e5 names", solve_2, "evaluate_expression", evaluate_2, goal=1 / 3)
    row("get_tokens, 1e5 names", tokens_2, "evaluate_expression", evaluate_2)
    row("", tokens_2, "frozenset of new str", set_2)
    # Peak of a process solving 16 distinct 0.69 MB formulas against twice that of one.
    (one,), (sixteen,) = scaling_child("retention", 1), scaling_child("retention", 16)
    measure_row("solve 16 distinct 0.69 MB texts, peak", sixteen, "twice the peak of one",
                2 * one, goal=1, unit="MB")
    # 1e6 texts of 10 characters: ASCII, accented Latin (each fits a string's own 15 bytes)
    # and all two-byte (each on the heap).
    lines = scaling_child("texts")
    texts = {kind: lines[4 * i:4 * i + 4] for i, kind in enumerate(("ASCII", "accented", "two-byte"))}
    for kind in ("accented", "two-byte"):
        read, compare, numpy_compare, faults = texts[kind]
        row(f"evaluate 'X', 1e6 {kind} <U10", read, "the same, ASCII", texts["ASCII"][0],
            goal=0.5, note=f"  faults/call {faults:.0f} vs {texts['ASCII'][3]:.0f}")
        row(f"evaluate 'X < Y', 1e6 {kind} <U10", compare, "NumPy X < 'm'", numpy_compare,
            goal=0.2)
    read, compare, numpy_compare, _ = texts["ASCII"]
    row("evaluate 'X < Y', 1e6 ASCII <U10", compare, "NumPy X < 'm'", numpy_compare)
    # A repetition over 1 MB and 10 MB: of a class (no frames), of a group (a frame a repeat:
    # past the thread's 8 MiB stack with captures at 1 MB, without them at 10 MB).
    for pattern, size, tail in (("(?:a|b| )*$", 10**6, ""), ("(?:a|b| )*$", 10**7, ""),
                                ("(?:ab |ba )*$", 10**6, ""), ("(?:ab |ba )*$", 10**6, "x"),
                                ("(ab |ba )*$", 10**6, ""), ("(?:ab |ba )*$", 10**7, "")):
        engine, python = scaling_child("pattern", pattern, size, tail)
        failing = ", failing" if tail else ""
        refused = "  (refused: too complex)" if engine == float("inf") else ""
        row(f"match '{pattern}', {size / 1e6:g} MB{failing}", engine, "re.match", python,
            note=refused)
    (refusal,) = scaling_child("runaway")
    row("refusing match('a'*30+'b', '(a+)+$')", refusal, "half a second", 0.5, goal=1)

# ---- end of scaling -------------------------------------------------------------------------


# ---- substring tests of a column: has_substring and is_substring -------------------------

SUBSTRING_CHILD = """
import resource, sys, time
import numpy as np
import pandas as pd
from orvanta.sdk.engines.expression.interpreter import evaluate_expression
data, form, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
n = 1_000_000
if data == "codes":
    L, t = ["abc%d" % (i % 1000) for i in range(n)], "c1"
elif data == "names":
    names = ["Itaú Unibanco", "Petrobrás", "Vale do Rio Doce", "Banco do Brasil", "Eletrobrás",
             "Magazine Luíza", "Açúcar Guarani", "Ambev", "Bradesco", "Itau Unibanco"]
    # each a str object of its own, as a column read from a file holds them
    L, t = [(names[i % len(names)] + " ")[:-1] for i in range(n)], "rás"
else:  # the worst case of a search: a needle and texts of one repeated character
    L, t = ["a" * 10_000 for _ in range(1_000)], "a" * 50 + "b"
x = {"<U": lambda: np.array(L), "object": lambda: np.array(L, dtype=object),
     "list": lambda: L}[form]()
S = pd.Series(L)
ways = {"has": lambda: evaluate_expression('has_substring(x, t)', {"x": x, "t": t}),
        "is": lambda: evaluate_expression('is_substring(t, x)', {"x": x, "t": t}),
        "list comprehension": lambda: [t in s for s in L],
        "pandas": lambda: S.str.contains(t, regex=False)}
want = np.array(ways["list comprehension"]())
first = []  # the first call of each, as a user's fresh process makes it: seconds, faults
for name in ("has", "is"):
    before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    start = time.perf_counter()
    got = ways[name]()
    first += [time.perf_counter() - start, resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before]
    assert got.dtype == bool and (got == want).all(), name
best = {name: float("inf") for name in ways}
faults = {name: float("inf") for name in ways}
for _ in range(rounds):  # alternated, the best of each kept
    for name, way in ways.items():
        before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
        start = time.perf_counter()
        way()
        best[name] = min(best[name], time.perf_counter() - start)
        faults[name] = min(faults[name], resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before)
print(*(best[name] for name in ways), *(faults[name] for name in ways), *first)
"""


def bench_substrings():
    """has_substring(x, t) and is_substring(t, x) (the same question: whether t occurs in each
    element) over 1e6 short codes and 1e6 accented names, as a <U column, an object column of
    str and a plain list of str, against a list comprehension of `in` over the Python list
    (goal: within 1.5x) and pandas' .str.contains(regex=False) on a Series built beforehand
    (goal: within 1x). Each column in a fresh process, the ways alternated, best of five,
    beside the fewest page faults of a call (and the engine's first call).
    A last row: a needle of 50 "a" and a "b" over 1000 texts of 10000 "a", which a search
    that is not linear would take quadratic time over."""
    if not has("has_substring", "is_substring"):
        return
    rounds = 3 if QUICK else 5
    for data, label in (("codes", "1e6 codes"), ("names", "1e6 names"),
                        ("repeated", "1e3 of 1e4 'a'")):
        for form in ("<U", "object", "list"):
            out = subprocess.run([sys.executable, "-c", SUBSTRING_CHILD, data, form, str(rounds)],
                                 capture_output=True, text=True, check=True)
            has_time, is_time, listcomp, pandas, *faults = (float(v) for v in out.stdout.split())
            faults, first = faults[:4], faults[4:]
            for k, (name, engine) in enumerate((("has_substring(x, t)", has_time),
                                                ("is_substring(t, x)", is_time))):
                note = (f"  faults/call {faults[k]:.0f} ({faults[2]:.0f}); first call "
                        f"{fmt(first[2 * k]).strip()}, {first[2 * k + 1]:.0f} faults")
                row(f"'{name}', {form}, {label}", engine, "list comprehension", listcomp,
                    goal=1 / 1.5, note=note)
                if data != "repeated":
                    row(f"'{name}', {form}, {label}", engine, ".str.contains", pandas, goal=1,
                        note=f"  faults/call {faults[k]:.0f} ({faults[3]:.0f})")

# ---- end of substring tests ----


# ---- columns of dates and Python's cyclic collector --------------------------------------------

DATE_COLLECTOR_CHILD = """
import datetime, gc, sys, time
import numpy as np
from orvanta.sdk.engines.expression.interpreter import evaluate_expression
case, n, calls = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
# Days of two centuries in random order: few repeat within a few thousand elements.
days = datetime.date(1900, 1, 1).toordinal() + np.random.default_rng(11).integers(0, 73_000, n)
dates = [datetime.date.fromordinal(int(k)) for k in days]
if case == "date_delta":
    text, data = 'date_delta(X, 30, "D")', dates
elif case == "from_date_format":
    text, data = 'from_date_format(X, "%d/%m/%Y")', np.array(
        [d.strftime("%d/%m/%Y") for d in dates], dtype=object)
else:
    text, data = 'next_bizday(X, "BR")', np.array([d.strftime("%Y%m%d") for d in dates],
                                                  dtype=object)
del dates
evaluate_expression(text, {"X": data})  # loads what every later call uses
best = {True: float("inf"), False: float("inf")}
collections = lambda: sum(generation["collections"] for generation in gc.get_stats())
before = collections()
for _ in range(calls):
    for collector in (True, False):
        (gc.enable if collector else gc.disable)()
        start = time.perf_counter()
        result = evaluate_expression(text, {"X": data})
        best[collector] = min(best[collector], time.perf_counter() - start)
        del result
        gc.enable()
print(best[True], best[False], (collections() - before) / calls)
"""


def bench_date_collector():
    """Date-valued results of 1e5 and 1e6 elements, each size in a fresh process, timed with
    Python's cyclic collector on and with gc.disable() by turns (best of several): a result's
    dates should cost the collector nothing, so the 1e6 figures and the growth from 1e5 to 1e6
    should match."""
    import gc

    from orvanta.core.datetime import Date, DateTime
    print(f"gc.is_tracked: Date {gc.is_tracked(Date(2024, 1, 2))}, "
          f"DateTime {gc.is_tracked(DateTime(2024, 1, 2, 3))}")
    if not has("date_delta", "from_date_format", "next_bizday"):
        print("date functions: skipped (not built yet)")
        return
    calls = 3 if QUICK else 7

    def child(case, n):
        out = subprocess.run([sys.executable, "-c", DATE_COLLECTOR_CHILD, case, str(n),
                              str(calls)], capture_output=True, text=True, check=True)
        on, off, collections = (float(v) for v in out.stdout.split())
        return {"on": on, "off": off, "collections": collections}

    for case, what in (("date_delta", "a list of dates"), ("from_date_format", "texts"),
                       ("next_bizday", "texts")):
        small, large = child(case, 10**5), child(case, 10**6)
        row(f"{case}, 1e6 {what}, collector on", large["on"], "collector off", large["off"],
            goal=1 / 1.2, note=f"  collections/call {large['collections']:.0f}")
        growth = {c: large[c] / small[c] for c in ("on", "off")}
        measure_row(f"{case} growth 1e5->1e6, collector on", growth["on"], "collector off",
                    growth["off"], goal=1 / 1.3 if case == "date_delta" else None, unit="x")

# ---- end of dates and the collector ----


# ---- where_np and tile over columns ---------------------------------------------------------


def bench_where_tile():
    """where_np(m, x, 0.0) against np.where(m, x, 0.0) on float64, int64 and <U8 columns of
    1e5 and 1e6 elements with a random boolean condition, and tile(x, 3) against np.tile(x, 3)
    on float64 and int64 columns of 1e6 (goal: within 1.1x NumPy). Each answer is checked
    against NumPy's, values and element type, before it is timed."""
    if not has("where_np", "tile"):
        return
    rng = np.random.default_rng(21)
    columns = {"float64": lambda n: rng.random(n), "int64": lambda n: rng.integers(-9, 9, n),
               "<U8": lambda n: np.array(["k%07d" % v for v in rng.integers(0, 10**7, n)])}

    def checked(engine, numpy_way):
        # A text result's width is the engine's own (the widest text it holds, at least its
        # input's); NumPy sizes a number's text at 32.
        got, want = engine(), numpy_way()
        assert got.shape == want.shape and (got == want).all()
        assert got.dtype.kind == want.dtype.kind
        assert got.dtype == want.dtype or got.dtype.kind == "U"
        return engine, numpy_way

    for n, label in ((100_000, "1e5"), (1_000_000, "1e6")):
        m = rng.random(n) < 0.5
        for kind, make in columns.items():
            x = make(n)
            variables = {"m": m, "x": x}
            # A number as the other choice makes NumPy's text result <U32, four times the
            # rows of the engine's: the text column is also timed with a text of its width.
            fills = [("0.0", 0.0)] + ([('"-"', "-")] if kind == "<U8" else [])
            for fill_text, fill in fills:
                text = f"where_np(m, x, {fill_text})"
                engine, numpy_way = checked(
                    lambda: evaluate_expression(text, variables),
                    lambda: np.where(m, x, fill))
                column_row(f"'{text}', {label} {kind}", engine, "np.where", numpy_way,
                           goal=1 / 1.1)
    n = 1_000_000
    for kind in ("float64", "int64"):
        x = columns[kind](n)
        variables = {"x": x}
        engine, numpy_way = checked(lambda: evaluate_expression("tile(x, 3)", variables),
                                    lambda: np.tile(x, 3))
        column_row(f"'tile(x, 3)', 1e6 {kind}", engine, "np.tile", numpy_way, goal=1 / 1.1)

# ---- end of where_np and tile ----


# ---- math kernels on long float and integer columns -------------------------------------------

RISK_CHILD = CHILD_TIMING + """
import statistics, sys
import numpy as np
from orvanta.sdk.engines.expression.interpreter import evaluate_expression
function, n, side = sys.argv[1], int(sys.argv[2]), sys.argv[3]
rng = np.random.default_rng(12)
x = rng.standard_normal(n) * 0.2
x[rng.random(n) < 0.01] = np.nan
normal = statistics.NormalDist()
z = normal.inv_cdf(0.99)
text = {"vol_to_var": "vol_to_var(X, 0.99)", "vol_to_cvar": "vol_to_cvar(X, 0.99)",
        "var_to_vol": "var_to_vol(X, 0.99)", "annualize": "annualize(X, 5.0, 252.0)"}[function]
factor = {"vol_to_var": -z, "vol_to_cvar": -normal.pdf(z) / (1 - 0.99),
          "annualize": (252.0 / 5.0) ** 0.5}.get(function)


def peer():
    o = (-x / z if function == "var_to_vol" else factor * x).astype(object)
    o[np.isnan(x)] = None
    return o


def engine():
    return evaluate_expression(text, {"X": x})


if side == "check":
    got, want = engine(), peer()
    assert got.dtype == want.dtype == object and got.shape == want.shape, function
    missing = np.array([v is None for v in got])
    assert (missing == np.isnan(x)).all(), function
    assert np.allclose(got[~missing].astype(float), want[~missing].astype(float), rtol=1e-15,
                       atol=0), function
    if function == "vol_to_var":
        assert all(a == b for a, b in zip(got, want)), function
    sys.exit()
# The high-water mark (VmHWM: ru_maxrss keeps the parent's across fork and exec) before and
# after the calls.
status = lambda: open("/proc/self/status").read().split("VmHWM:")[1].split()[0]
before = int(status())
seconds, _ = median_call(engine if side == "engine" else peer, 5)
print(seconds, (int(status()) - before) / 1024)
"""


def bench_math_kernels():
    """max and min against np.nanmax / np.nanmin (float64 with and without 1% NaN) and np.max
    (int64); cumsum, cumprod and ma with their page faults per repeated call; correlate of two
    equal-length series against np.dot; and the risk conversions with 1% NaN, whose object
    results hold null, against NumPy doing the same, each side in a fresh process beside its
    peak RSS rise."""
    rng = np.random.default_rng(11)
    sizes = (100_000, 1_000_000) if QUICK else (100_000, 1_000_000, 10_000_000)
    large = sizes[1:]

    def label(n):
        return f"1e{len(str(n)) - 1}"

    def with_nan(x):
        x = x.copy()
        x[rng.random(len(x)) < 0.01] = np.nan
        return x

    def run(text, variables):
        return lambda: evaluate_expression(text, variables)

    for n in sizes:
        x = rng.standard_normal(n)
        columns = [("float64", x, np.nanmax, np.nanmin, "np.nanmax", "np.nanmin"),
                   ("float64 1% NaN", with_nan(x), np.nanmax, np.nanmin, "np.nanmax",
                    "np.nanmin"),
                   ("int64", rng.integers(-10**12, 10**12, n), np.max, np.min, "np.max",
                    "np.min")]
        for kind, column, top, bottom, top_name, bottom_name in columns:
            variables = {"X": column}
            for name, peer, peer_name in (("max", top, top_name), ("min", bottom, bottom_name)):
                engine = run(f"{name}(X)", variables)
                got, want = engine(), peer(column)
                assert got == want and type(got) is type(want), (name, kind)
                row(f"{name}(X), {kind}, {label(n)}", per_call(engine), peer_name,
                    per_call(lambda: peer(column)), goal=1 / 1.1)

    for n in large:
        x = rng.standard_normal(n)
        near_one = 1.0 + (rng.random(n) - 0.5) * 1e-3  # running products stay normal numbers
        for name, column, peer, peer_name in (("cumsum", x, np.nancumsum, "np.nancumsum"),
                                              ("cumprod", near_one, np.nancumprod,
                                               "np.nancumprod")):
            engine = run(f"{name}(X)", {"X": column})
            got, want = engine(), peer(column)
            assert got.dtype == want.dtype and np.array_equal(got, want), name
            column_row(f"{name}(X), float64, {label(n)}", engine, peer_name,
                       lambda: peer(column), goal=1 / 1.2)
        window = 20
        engine = run(f"ma(X, {window})", {"X": x})
        peer = lambda: np.convolve(x, np.ones(window), "valid") / window
        assert np.allclose(engine(), peer(), rtol=1e-12, atol=1e-12)
        column_row(f"ma(X, {window}), float64, {label(n)}", engine, "np.convolve / w", peer,
                   goal=None)

    for n in large:
        x, y = rng.standard_normal(n), rng.standard_normal(n)
        xn, yn = with_nan(x), with_nan(y)
        xn[rng.random(n) < 0.001] = np.inf
        cases = [("finite", {"X": x, "Y": y}, lambda: np.dot(x, y), "np.dot"),
                 ("finite, X twice", {"X": x, "Y": x}, lambda: np.dot(x, x), "np.dot"),
                 ("1% NaN, inf", {"X": xn, "Y": yn},
                  lambda: np.dot(np.where(np.isfinite(xn), xn, 0.0),
                                 np.where(np.isfinite(yn), yn, 0.0)), "np.dot(np.where(...))")]
        for kind, variables, peer, peer_name in cases:
            engine = run("correlate(X, Y)", variables)
            got, want = engine(), peer()
            assert got.dtype == np.float64 and got.shape == (1,), kind
            assert np.isclose(got[0], want, rtol=1e-9), kind
            row(f"correlate(X, Y), {kind}, {label(n)}", per_call(engine), peer_name,
                per_call(peer), goal=1 / 1.2)

    def child(function, n, side):
        out = subprocess.run([sys.executable, "-c", RISK_CHILD, function, str(n), side],
                             capture_output=True, text=True, check=True)
        return [float(v) for v in out.stdout.split()]

    for function in ("vol_to_var", "vol_to_cvar", "var_to_vol", "annualize"):
        for n in large if function == "vol_to_var" or not QUICK else large[:1]:
            child(function, n, "check")
            engine, engine_rss = child(function, n, "engine")
            peer, peer_rss = child(function, n, "peer")
            row(f"{function}(X), 1% NaN, {label(n)}", engine, "NumPy, astype(object)", peer,
                goal=1 / 1.3, note=f"  peak RSS rise {engine_rss:.0f} MB ({peer_rss:.0f} MB,"
                f" goal <= 1.1x){'' if engine_rss <= 1.1 * peer_rss else '  ABOVE GOAL'}")

# ---- end of math kernels ----


def bench_date_ordering():
    """sort and top of an object column of 1e5 caller datetimes, ordered as Python orders
    them, beside NumPy's sort of the same column."""
    import datetime as dt

    rng = np.random.default_rng(3)
    start = dt.datetime(2020, 1, 1)
    column = np.empty(100_000, dtype=object)
    column[:] = [start + dt.timedelta(minutes=int(m)) for m in rng.integers(0, 10**6, 100_000)]
    variables = {"X": column}
    for text, label, peer, peer_way, goal in [
        ("sort(X)", "'sort(X)', 1e5 caller datetimes", "np.sort (object)",
         lambda: np.sort(column), 1 / 5),
        ("top(X, 5)", "'top(X, 5)', 1e5 caller datetimes", "np.sort(X)[::-1][:5]",
         lambda: np.sort(column)[::-1][:5], 1 / 2),
    ]:
        assert list(evaluate_expression(text, variables)) == list(peer_way())
        row(label, per_call(lambda: evaluate_expression(text, variables)), peer,
            per_call(peer_way), goal=goal)


# ---- list kernels: group_by keys and top/bottom selections against pandas ------------------


def bench_list_kernels():
    """group_by over float labels of 1,000 values, an object column of 60 fund names (as
    df[col].to_numpy() hands it over), the same with None among them and the same names each
    a distinct object (as a file reader makes them), against pandas'
    groupby(sort=False, dropna=False) (population std and var: ddof=0), each of the nine
    aggregates at 1e5 and 1e6; top and bottom of k = 10 and 100 of float64 and int64 columns
    against pandas' nlargest and nsmallest; and of a <U10 column against the engine's full
    sort of it. Each answer is checked against the peer before any timing; the ways alternate
    in one process, best of several calls."""
    if not has("group_by", "top", "bottom", "sort"):
        return
    try:
        import pandas as pd
    except ImportError:
        print("list kernels: skipped (no pandas)")
        return
    rounds = 3 if QUICK else 7
    rng = np.random.default_rng(11)
    names = np.array([f"Orvanta {w} Fund {i:02d}" for i, w in
                      enumerate(["Growth", "Income", "Credit", "Equity", "Macro", "Yield"] * 10)],
                     dtype=object)
    aggregates = ("sum", "mean", "median", "min", "max", "std", "var", "size", "prod")

    def pandas_way(series, labels, agg):
        # The groupby made at each call: a GroupBy object keeps the codes it factorised.
        options = {"ddof": 0} if agg in ("std", "var") else {}
        return lambda: getattr(series.groupby(labels, sort=False, dropna=False), agg)(**options)

    for n, label in ((100_000, "1e5"), (1_000_000, "1e6")):
        values = rng.random(n) + 0.5  # products stay finite and non-zero
        floats = np.round(rng.random(1000) * 1e4, 2)[rng.integers(0, 1000, n)]
        objects = pd.Series(names[rng.integers(0, len(names), n)]).to_numpy(dtype=object)
        with_none = objects.copy()
        with_none[rng.random(n) < 0.05] = None
        # Equal names as distinct objects, as a file reader makes them.
        apart = np.array([x[:4] + x[4:] for x in objects], dtype=object)
        series = pd.Series(values)
        for kind, labels in (("float labels", floats), ("object str", objects),
                             ("object str+None", with_none), ("object str apart", apart)):
            variables = {"G": labels, "V": values}
            for agg in aggregates:
                text = f'group_by(G, V, "{agg}")'
                engine = lambda text=text: evaluate_expression(text, variables)
                peer = pandas_way(series, labels, agg)
                assert np.allclose(np.asarray(engine(), dtype=float),
                                   np.asarray(peer(), dtype=float)), (kind, agg)
                t = best_in_turns({"engine": engine, "peer": peer}, rounds)
                row(f"'{text}', {label} {kind}", t["engine"], "pandas groupby", t["peer"],
                    goal=1)

    for n, label in ((100_000, "1e5"), (1_000_000, "1e6")):
        columns = (("float64", rng.standard_normal(n)),
                   ("int64", rng.integers(-10**6, 10**6, n)))
        for kind, x in columns:
            s = pd.Series(x)
            variables = {"X": x}
            for k in (10, 100):
                for name, peer_name in (("top", "nlargest"), ("bottom", "nsmallest")):
                    text = f"{name}(X, {k})"
                    engine = lambda text=text: evaluate_expression(text, variables)
                    peer = lambda k=k, peer_name=peer_name: getattr(s, peer_name)(k, keep="first")
                    assert np.array_equal(engine(), peer().to_numpy()), text
                    t = best_in_turns({"engine": engine, "peer": peer}, rounds)
                    row(f"'{text}', {label} {kind}", t["engine"], f"pandas {peer_name}",
                        t["peer"], goal=1)

    letters = np.frombuffer(b"abcdefghijklmnopqrstuvwxyz", dtype="S1")
    texts = rng.choice(letters, (1_000_000, 10)).view("S10").ravel().astype("U10")
    variables = {"X": texts}
    full = lambda: evaluate_expression("sort(X)", variables)
    for k in (10, 100):
        for name, expected in (("top", np.sort(texts)[::-1][:k]), ("bottom", np.sort(texts)[:k])):
            text = f"{name}(X, {k})"
            engine = lambda text=text: evaluate_expression(text, variables)
            assert np.array_equal(engine(), expected), text
            t = best_in_turns({"engine": engine, "full": full}, rounds)
            row(f"'{text}', 1e6 <U10", t["engine"], "the engine's sort(X)", t["full"], goal=2)

# ---- end of list kernels ----


# ---- logic and text kernels of a column: is_empty, exists, is_in, contains, str_concat ------

LOGIC_TEXT_CHILD = """
import sys, time, unicodedata
import numpy as np
import pandas as pd
from expression import Expression
from orvanta.sdk.engines.expression.interpreter import evaluate_expression
SOLVER = Expression()
case, form, n, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
rng = np.random.default_rng(56)
if case in ("is_empty", "exists"):
    x = rng.random(n)
    x[rng.random(n) < 0.1] = np.nan
    x[rng.random(n) < 0.01] = np.inf
    engine_text = f"{case}(x)"
    peer = (lambda: ~np.isfinite(x)) if case == "is_empty" else (lambda: np.ones(n, bool))
elif case in ("is_in", "contains"):
    if form in ("<U", "object"):
        codes = np.array(["A", "B", "C", "D", "E", "F", "G", "H"])[rng.integers(0, 8, n)]
        # an object column as pandas hands it over: a str object of its own per row
        x = codes if form == "<U" else pd.Series(codes.tolist()).to_numpy(dtype=object)
        sought = '["A", "B"]'
    else:
        x = rng.integers(0, 8, n).astype(form)
        sought = "[1, 2]"
    engine_text = f"is_in(x, {sought})" if case == "is_in" else f"contains({sought}, x)"
    peer = lambda: evaluate_expression(f"x in {sought}", {"x": x})
else:  # str_concat of accented names (or the same names without their accents)
    first = ["José", "Ana", "João", "Fátima", "Luíza", "André", "Márcio", "Conceição",
             "Antônio", "Inês", "Zoë", "Raúl"]
    last = ["Gonçalves", "Araújo", "Simões", "Magalhães", "Brandão", "Conceição", "Ribeiro",
            "Assunção", "Estêvão", "Guimarães"]
    if form.endswith("ASCII"):
        plain = lambda t: unicodedata.normalize("NFKD", t).encode("ascii", "ignore").decode()
        first, last = [plain(t) for t in first], [plain(t) for t in last]
    names = np.array([f"{a} {b} {c}"[:25] for a in first for b in last for c in last])
    X = names[rng.integers(0, len(names), n)]
    # an object column and a list as a file reader makes them: a str object of its own per row
    L = pd.Series(X.tolist()).tolist()
    x = X if form.startswith("<U") else L if form.startswith("list") else np.array(L, dtype=object)
    engine_text = 'str_concat(x, "-", x)'
    if case == "str_concat":
        P = pd.Series(x)
        peer = lambda: P + "-" + P
    else:  # what a user writes in plain Python
        peer = lambda: [s + "-" + s for s in L]
if form.startswith("list"):  # solve takes a list and hands a list back
    engine = lambda: SOLVER.solve(engine_text, {"x": x})
else:
    engine = lambda: evaluate_expression(engine_text, {"x": x})
got, want = engine(), np.asarray(peer())
if form.startswith("list"):
    assert got == peer(), case
    got = np.asarray(got)
elif case.startswith("str_concat"):
    assert got.shape == want.shape and (got.astype(object) == want).all(), case
else:
    assert got.dtype == want.dtype and (got == want).all(), case
best = best_in_turns({"engine": engine, "peer": peer}, rounds)
print(best["engine"], best["peer"], got.dtype)
"""


def bench_logic_text_kernels():
    """is_empty and exists of a float64 column (NaN and inf among the values) against
    ~np.isfinite(x) and np.ones(n, bool) (goal: within 1.5x); is_in(x, [...]) and contains([...],
    x) of two sought values over <U, object, float64 and int64 columns against the `in`
    operator on the same input (goal: within 1.2x); str_concat(x, "-", x) of accented names as
    a <U and an object column against pandas' P + "-" + P (goal: within 1.2x), and of 300,000
    accented names and the same names without accents as a <U column, an object column and a
    list (through solve) against Python's [s + "-" + s for s in L] (goal: at or below it).
    Each case in a fresh process, its answer checked against the peer first, the ways
    alternated, best of several."""
    rounds = 5 if QUICK else 11
    cases = ([(case, "float64", n, peer, 1 / 1.5)
              for case, peer in (("is_empty", "~np.isfinite"), ("exists", "np.ones(n, bool)"))
              for n in (100_000, 1_000_000)]
             + [(case, form, 1_000_000, "x in [...]", 1 / 1.2)
                for case in ("is_in", "contains")
                for form in ("<U", "object", "float64", "int64")]
             + [("str_concat", form, n, "pandas P + '-' + P", 1 / 1.2)
                for form in ("<U", "object") for n in (100_000, 1_000_000)]
             + [("str_concat python", form, 300_000, "[s + '-' + s for s in L]", 1)
                for form in ("<U", "<U ASCII", "object", "object ASCII", "list",
                             "list ASCII")])
    for case, form, n, peer, goal in cases:
        out = subprocess.run(
            [sys.executable, "-c", CHILD_TIMING + LOGIC_TEXT_CHILD, case, form, str(n),
             str(rounds)], capture_output=True, text=True, check=True)
        engine_time, peer_time, dtype = out.stdout.split()
        row(f"'{case}', {n:.0e} {form}", float(engine_time), peer, float(peer_time), goal=goal,
            note=f"  result {dtype}")

# ---- end of logic and text kernels ----


def bench_caller_containers():
    """Caller lists of lists compared and searched item by item, each nested list read and
    compared under the depth guard with identity asked first, beside Python's own `==` and `in`
    on the same lists (goal: within 200 times Python's time, which converts nothing)."""
    n = 10_000
    x = [[float(i), "a"] for i in range(n)]
    y = [list(p) for p in x]
    probe = [float(n - 1), "a"]
    for text, variables, python_way in (
            ("X == Y", {"X": x, "Y": y}, lambda: x == y),
            ("P in X", {"P": probe, "X": x}, lambda: probe in x)):
        assert bool(evaluate_expression(text, variables)) == python_way()
        row(f"'{text}', caller lists of 1e4 lists", per_call(lambda: evaluate_expression(
            text, variables)), "Python's own", per_call(python_way), goal=1 / 200)


# ---- a caller's object column read again after Python code ran ----------------------------

READ_AGAIN_CHILD = """
import sys, time
import numpy as np
import orvanta.sdk.engines.expression.functions.miscellaneous as miscellaneous
O = np.array(["a%d" % i for i in range(100_000)], dtype=object)
miscellaneous.func_code = lambda v: "a5"  # bound before the table is built
miscellaneous.func_zero = lambda v: 0
from orvanta.sdk.engines.expression.interpreter import evaluate_expression

text, peer = sys.argv[1], sys.argv[2]
code, zero = miscellaneous.func_code, miscellaneous.func_zero
lengths = np.vectorize(len, otypes=[np.int64])
ways = {"engine": lambda: evaluate_expression(text, {"O": O}), "peer": lambda: eval(peer)}
assert np.array_equal(ways["engine"](), ways["peer"]())
print(*best_in_turns(ways).values())
"""


def bench_read_again():
    """A caller's object column of 1e5 str used again after a Python function of the table ran
    (each use reads its items as they then stand), against NumPy doing the same steps."""
    for text, peer, label in (
            ("O == code(1)", "O == code(1)", "O == code(1)"),
            ("str_len(O) + zero(1) + str_len(O)", "lengths(O) + zero(1) + lengths(O)",
             "np.vectorize(len)")):
        out = subprocess.run(
            [sys.executable, "-c", CHILD_TIMING + READ_AGAIN_CHILD, text, peer],
            capture_output=True, text=True, check=True)
        engine, peer_time = (float(v) for v in out.stdout.split())
        row(f"'{text}', 1e5 object", engine, label, peer_time, goal=1 / 1.3)

# ---- end of object columns read again ----


def main():
    print(f"{'case':<44} {'engine':>11}  {'peer':<22} {'peer time':>11}  ratio (peer/engine)")
    for bench in (bench_parse, bench_scalar, bench_columns, bench_numpy_arrays,
                  bench_large_columns, bench_caller_bools_and_counts,
                  bench_host_list_reductions, bench_python_rows, bench_threads,
                  bench_text_threads, bench_text_threads_repeated,
                  bench_small_evaluations,
                  bench_strings, bench_patterns, bench_hostile_keys, bench_membership,
                  bench_host_containers, bench_text_tables, bench_text_compare,
                  bench_wide_equality, bench_in_text_lists, bench_text_lists,
                  bench_text_building,
                  bench_moves, bench_chosen_numbers,
                  bench_multiple_text, bench_split, bench_substrings,
                  bench_hostile_texts, bench_hostile_calendar_and_views, bench_notices,
                  bench_dates, bench_repeated_values, bench_repeated_costs, bench_distinct_tables,
                  bench_caller_dates,
                  bench_scaling, bench_date_collector, bench_where_tile, bench_math_kernels,
                  bench_date_ordering, bench_list_kernels, bench_logic_text_kernels,
                  bench_caller_containers, bench_read_again):
        if not ONLY or bench.__name__ in ONLY:
            bench()
    below = [r for r in ROWS if r[3] is not None and r[2] < r[3]]
    print(f"\n{len(below)} ratio(s) below goal" if below else "\nevery goal met")


if __name__ == "__main__":
    main()
