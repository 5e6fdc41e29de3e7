"""Every function of the table over hostile containers, never a crash and never a hang.

Lists and object arrays that hold themselves, a list nested 100,000 deep and a chain of 3000
object arrays go into each of a function's argument positions (four beyond its named ones where
it takes any number, each keyword-only parameter through the callable), the other arguments a
plain 1, a date text or a plain list, through its table callable and through
evaluate_expression. Each call must give a value or a clean Python exception. The functions run in a few child interpreters, each function under
its own alarm (SIGALRM's default action ends a child stuck in a call); a child that dies names
the function it was in, and a fresh child goes on with the functions after it.
"""
import json
import os
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

import pytest

from conftest import OBJECTS_CHAIN, UNDER_SANITIZER, run_python
from orvanta.sdk.engines.expression.functions.base import get_functions

# Seconds one function's calls may take, all values and positions together (a few
# milliseconds as built; the sanitizer build runs many times slower).
PER_FUNCTION = 120 if UNDER_SANITIZER else 30
CHILDREN = max(1, min(4, os.cpu_count() or 1))

CHILD = OBJECTS_CHAIN + textwrap.dedent("""
    import inspect, json, signal, sys
    import numpy as np
    import _core
    from orvanta.sdk.engines.expression.functions.base import get_functions
    from orvanta.sdk.engines.expression.interpreter import evaluate_expression

    PER_FUNCTION = int(sys.argv[1])
    names = json.loads(sys.stdin.read())

    def holds_itself(first):
        x = [first]
        x.append(x)
        return x

    def array_holding_itself(n):
        a = np.array([None] * n, dtype=object)
        a[n - 1] = a
        return a

    def deep():
        x = [1]
        for _ in range(100_000):
            x = [1, x]
        return x

    DEEP = deep()  # read, never written: made once for every call
    OBJECTS_CHAIN = objects_chain()
    HOSTILE = {
        "[1, X]": lambda: holds_itself(1),
        "[[1], X]": lambda: holds_itself([1]),
        "['20230101', X]": lambda: holds_itself("20230101"),
        "object array holding itself": lambda: array_holding_itself(2),
        "one-element object array holding itself": lambda: array_holding_itself(1),
        "100,000 deep": lambda: DEEP,
        "3000 object arrays deep": lambda: OBJECTS_CHAIN,
    }
    FILLERS = (1, "20230610", [1, 2])

    # Each table name's parameters: the registration rows (a vectorized row's callable shows
    # only its wrapper's), else the callable's signature.
    ROWS = {row[0]: [(p[0], p[1], p[2]) for p in row[4]]
            for module in ("date", "list", "logic", "math", "miscellaneous", "string")
            for row in _core.function_rows(module)}

    # Every position a function takes: each positional parameter, four more where it takes
    # any number of arguments (map's second mask and value among them), and its keyword-only
    # parameters by name (the callable's alone: a formula passes none).
    def positions(name, function):
        if name in ROWS:
            params = ROWS[name]
        else:
            params = [(p.name, p.kind.name, p.default is not p.empty)
                      for p in inspect.signature(function).parameters.values()]
        positional = [p for p in params if p[1] in ("POSITIONAL_ONLY", "POSITIONAL_OR_KEYWORD")]
        variadic = any(p[1] == "VAR_POSITIONAL" for p in params)
        required = sum(1 for p in positional if not p[2])
        reach = len(positional) + (4 if variadic else 0)
        keywords = [p[0] for p in params if p[1] == "KEYWORD_ONLY"]
        return required, reach, keywords

    def clean(call):
        try:
            call()
        except SystemError as e:  # a C-level fault surfacing as an exception
            return f"SystemError: {e}"
        except Exception:
            pass
        return None

    table = get_functions()
    for name in names:
        print(json.dumps(["start", name]), flush=True)
        signal.alarm(PER_FUNCTION)
        function = table[name]
        required, reach, keywords = positions(name, function)
        faults = []
        for label, make in HOSTILE.items():
            for filler in FILLERS:
                for at in range(reach):
                    args = [filler] * max(required, at + 1)
                    args[at] = make()
                    variables = {f"a{i}": v for i, v in enumerate(args)}
                    formula = f"{name}({', '.join(variables)})"
                    for how, call in (("callable", lambda: function(*args)),
                                      ("formula", lambda: evaluate_expression(formula,
                                                                              variables))):
                        fault = clean(call)
                        if fault:
                            faults.append(f"{how} {formula} with {label}: {fault}")
                for keyword in keywords:
                    args = [filler] * required
                    fault = clean(lambda: function(*args, **{keyword: make()}))
                    if fault:
                        faults.append(f"callable {name} with {keyword}={label}: {fault}")
        signal.alarm(0)
        print(json.dumps(["done", name, faults]), flush=True)
""")


def run_functions(names):
    """Runs `names` in child interpreters, one after another; {name: fault} for each function
    whose calls did not all end cleanly."""
    faults = {}
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    while names:
        out = subprocess.run([sys.executable, "-c", CHILD, str(PER_FUNCTION)],
                             input=json.dumps(names), capture_output=True, text=True, env=env,
                             timeout=PER_FUNCTION * (len(names) + 1))
        started, done = None, set()
        for line in out.stdout.splitlines():
            event = json.loads(line)
            if event[0] == "start":
                started = event[1]
            else:
                done.add(event[1])
                if event[2]:
                    faults[event[1]] = event[2]
        if out.returncode == 0 and done == set(names):
            break
        if started is None or started in done:  # died outside a function
            faults["<child>"] = f"exit status {out.returncode}: {out.stderr[-2000:]}"
            break
        how = "timed out" if out.returncode == -14 else f"exit status {out.returncode}"
        faults[started] = f"{how}: {out.stderr[-2000:]}"
        names = names[names.index(started) + 1:]
    return faults


def test_every_function_meets_hostile_containers_cleanly():
    names = list(get_functions())
    shares = [names[i::CHILDREN] for i in range(CHILDREN)]
    with ThreadPoolExecutor(CHILDREN) as pool:
        faults = {}
        for part in pool.map(run_functions, shares):
            faults.update(part)
    assert not faults, json.dumps(faults, indent=1)


# The two functions that apply themselves to each item: past the depth guard, RecursionError
# as Python's own recursion over the items raises it.
RECURSING = [
    ("[1]", 'get_functions()["date_delta"](X, 1)'),
    ("['20230101']", 'evaluate_expression("date_delta(X, 1)", {"X": X})'),
    ("[[1]]", 'get_functions()["date_delta"](X, [1, 2])'),
    ("[1]", 'get_functions()["dates_diff"](X, "20230610")'),
    ("['20230101']", 'evaluate_expression("dates_diff(\\"20230601\\", X)", {"X": X})'),
    ("[[1]]", 'get_functions()["dates_diff"](X, X, "M")'),
]


@pytest.mark.parametrize("first,call", RECURSING, ids=[c[1] for c in RECURSING])
def test_date_functions_over_a_list_holding_itself_raise_recursion_error(first, call):
    code = CHILD_RECURSING.format(first=first, call=call)
    engine, python = run_python(code)
    assert engine == python == ["RecursionError", "maximum recursion depth exceeded"]


CHILD_RECURSING = """
import json
from orvanta.sdk.engines.expression.functions.base import get_functions
from orvanta.sdk.engines.expression.interpreter import evaluate_expression

X = {first}
X.append(X)

def each_item(x):  # the shape of the functions' own walk
    return [each_item(i) for i in x] if isinstance(x, list) else x

def outcome(run):
    try:
        return ["value", repr(run())]
    except Exception as e:
        return [type(e).__name__, str(e)]

print(json.dumps([outcome(lambda: {call}), outcome(lambda: each_item(X))]))
"""
