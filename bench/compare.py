"""Side-by-side timings against peers, in one process, on the same texts and data.

    PYTHONPATH=build/python /usr/bin/python3 bench/compare.py [--quick]

Each row prints the engine's time per call, the peer's, and the ratio peer / engine (how many
times faster the engine is), with the goal where there is one. Rows whose engine functions are
not built yet are skipped.
"""
import os
import statistics
import sys
import threading
import time

import numpy as np

import _core
from expression import Expression
from orvanta.sdk.engines.expression.functions.base import get_functions
from orvanta.sdk.engines.expression.interpreter import evaluate_expression

QUICK = "--quick" in sys.argv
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


def row(case, engine_time, peer, peer_time, goal=None):
    ratio = peer_time / engine_time
    verdict = "" if goal is None else ("  ok" if ratio >= goal else "  BELOW GOAL")
    goal_text = "" if goal is None else f"(goal >= {goal:g})"
    ROWS.append((case, peer, ratio, goal))
    print(f"{case:<44} {fmt(engine_time)}  {peer:<22} {fmt(peer_time)}  x{ratio:8.2f} "
          f"{goal_text}{verdict}", flush=True)


def has(*names):
    return all(name in get_functions() for name in names)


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
    row("parse to a Python tree (uncached)", per_call(lambda: _core.parser_parse(text)),
        "lark LALR", lark_time)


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
        per_call(lambda: numexpr.evaluate(text, local_dict=args)), goal=2.5)
    evaluator = simpleeval.SimpleEval(names=args)
    assert evaluator.eval(text) == expected
    row("", engine_time, "simpleeval", per_call(lambda: evaluator.eval(text)), goal=8)
    interpreter = asteval.Interpreter(symtable=dict(args), minimal=True)
    assert interpreter(text) == expected
    row("", engine_time, "asteval", per_call(lambda: interpreter(text)))


def bench_columns():
    n = 1_000_000
    rng = np.random.default_rng(1)
    xs, ys = rng.random(n).tolist(), rng.random(n).tolist()
    args = {"X": xs, "Y": ys}
    assert ENGINE.solve("X * 2 + Y", args)[:3] == (np.array(xs[:3]) * 2 + np.array(ys[:3])).tolist()
    row("solve 'X * 2 + Y', 1e6-element lists", per_call(lambda: ENGINE.solve("X * 2 + Y", args)),
        "NumPy, lists in and out",
        per_call(lambda: (np.array(xs) * 2 + np.array(ys)).tolist()), goal=2)
    if has("sum", "where_np", "len"):
        text = "sum(where_np(X > 0.5, X, 0)) / len(X)"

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
    text = "X * 2 + Y * X - X / 3"
    expected = variables["X"] * 2 + variables["Y"] * variables["X"] - variables["X"] / 3
    assert np.allclose(evaluate_expression(text, variables), expected)
    engine_time = per_call(lambda: evaluate_expression(text, variables))
    row("evaluate_expression on 1e6 NumPy arrays", engine_time, "NumPy",
        per_call(lambda: variables["X"] * 2 + variables["Y"] * variables["X"] - variables["X"] / 3))
    row("", engine_time, "numexpr (1 thread)",
        per_call(lambda: numexpr.evaluate(text, local_dict=variables)))


def bench_threads():
    threads = 8
    x = np.random.default_rng(3).random(200_000)
    # A column computed whole, one number handed back: evaluation dominates the call (smaller
    # inputs keep the GIL, as handing it over costs more than they take).
    text = "sum(X * 2 + X * X - X / 3 + 1)" if has("sum") else "at(X * 2 + X * X - X / 3 + 1, 0)"
    args = {"X": x}
    calls = 20 if QUICK else 60

    def work():
        for _ in range(calls):
            ENGINE.solve(text, args)

    def throughput(count):
        pool = [threading.Thread(target=work) for _ in range(count)]
        start = time.perf_counter()
        for t in pool:
            t.start()
        for t in pool:
            t.join()
        return count * calls / (time.perf_counter() - start)

    work()
    one = statistics.median(throughput(1) for _ in range(3))
    many = statistics.median(throughput(threads) for _ in range(3))
    cores = os.cpu_count() or 1
    goal = 0.6 * min(threads, cores)
    ratio = many / one
    ROWS.append(("8 threads / 1 thread", "", ratio, goal))
    verdict = "  ok" if ratio >= goal else "  BELOW GOAL"
    print(f"{'8 threads solving at once':<44} {one:8.1f}/s 1 thread, {many:8.1f}/s 8 threads  "
          f"x{ratio:8.2f} (goal >= {goal:g}){verdict}", flush=True)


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


def main():
    print(f"{'case':<44} {'engine':>11}  {'peer':<22} {'peer time':>11}  ratio (peer/engine)")
    for bench in (bench_parse, bench_scalar, bench_columns, bench_numpy_arrays, bench_threads,
                  bench_patterns):
        bench()
    below = [r for r in ROWS if r[3] is not None and r[2] < r[3]]
    print(f"\n{len(below)} ratio(s) below goal" if below else "\nevery goal met")


if __name__ == "__main__":
    main()
