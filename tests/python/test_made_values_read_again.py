"""Values the engine made from a caller's object (an object or `<U` column made or converted, an
eager object column, numbers of another width or layout, a list, an empty list) read as they
stand after a Python function of the table changed the object between two uses, as NumPy and
Python read it at each operation; a view made before the change (`slice`, `flip`) follows the
caller's items as NumPy's view does; what a use already took keeps what it took. `solve` works
on its arguments as they stood at its call.

Each row runs in a fresh interpreter through `evaluate_expression`, `Eval` and `solve`, at 5 and
20,000 items (work over which gives the GIL up). The expected value is Python or NumPy doing the
same steps in the same order: the oracle is the same formula written in Python over the same
object, `act(v, r)` making the row's change to the caller's object and answering `r`."""
import pytest

from conftest import CHILD_ANSWER, run_python

CHILD = CHILD_ANSWER + """
import datetime
import json
import numpy as np
import orvanta.sdk.engines.expression.functions.list as module
from expression import Expression
from orvanta.sdk.engines.expression.interpreter import Eval, evaluate_expression, parse_expression

KIND, CHANGE, TEXT, ORACLE, MODES = {args!r}
caller = {{}}


def act(v, r):
    exec(CHANGE, {{"X": caller["X"], "np": np, "date": datetime.date}})
    return r


module.func_act = act  # bound before the table is built


def fresh(n):
    first = {{
        "object str": ["b", "c", "a"], "object floats": [1.5, 2.5, 3.5],
        "object bools": [True, False, True], "None first": [None, "c", "a"],
        "ints first": [1, None, 3], "mixed": ["a", 2, None], "<U": ["b", "c", "a"],
        "dates": [datetime.date(2023, 1, d) for d in (1, 2, 3)],
        "list str": ["b", "c", "a"], "list numbers": [1.5, 2.5, 3.5], "list mixed": [1, 2.5, 3],
    }}
    if KIND == "empty list":
        return []
    if KIND == "float32":
        return np.arange(n, dtype=np.float32)
    if KIND == "strided float64":
        return np.arange(2.0 * n)[::2]
    items = first[KIND] * (n // 3 + 1)
    items = items[:n]
    if KIND.startswith("list"):
        return items
    return np.array(items, dtype="<U6" if KIND == "<U" else object)


def lengths(x):
    return np.array([len(s) for s in x])


ways = {{
    "evaluate_expression": lambda X: evaluate_expression(TEXT, {{"X": X}}),
    "Eval": lambda X: Eval({{"X": X}}).visit(parse_expression(TEXT)),
    "solve": lambda X: Expression().solve(TEXT, {{"X": X}}),
}}
out = {{}}
for n in (5, 20_000):
    for mode in MODES:
        passed = caller["X"] = fresh(n)
        try:
            got = ways[mode](passed)
        except Exception as e:
            got = [type(e).__name__, str(e)]
        if ORACLE.startswith("is "):  # whether the caller's very object came back
            out[f"{{mode}} {{n}}"] = [got is eval(ORACLE[3:], {{"X": passed}}), True]
            continue
        got = answer(lambda r=got: r)
        caller["X"] = fresh(n)
        # `solve` reads a copy of the arguments as they stood at its call.
        X = (caller["X"].copy() if hasattr(caller["X"], "copy") and mode == "solve"
             else list(caller["X"]) if mode == "solve" else caller["X"])
        if ORACLE.startswith("!"):
            want = ORACLE[1:].split(": ", 1)
        else:
            want = answer(lambda: eval(ORACLE))
        out[f"{{mode}} {{n}}"] = [got, want]
print(json.dumps(out))
"""

ALL = ("evaluate_expression", "Eval", "solve")
HELD = ("evaluate_expression", "Eval")  # solve refuses the kind, or its result is a copy
GONE = ("!ValueError: a caller's array changed its size or element type while the expression "
        "was reading it")
# The first use makes the column, act changes X, the second use reads X again.
TWICE = '[at(X, 1), at(X, 1) if act(0, True) else 0]'
TWICE_PY = "[X[1], X[1] if act(0, True) else 0]"
SLICE = "concatenate(slice(X, 0, 2), act(0, X))"
SLICE_PY = "(lambda v, x: np.concatenate([v, x]))(X[0:2], act(0, X))"

# (kind of X, the change act makes, formula, the same steps in Python or NumPy, ways)
CASES = [
    ("object str", 'X[1] = "qqq"', TWICE, TWICE_PY, ALL),
    ("object str", 'X[1] = "qqq"', '[at(X, 1), at(upper(X), 1) if act(0, True) else 0]',
     "[X[1], np.char.upper(X.astype(str))[1] if act(0, True) else 0]", ALL),
    ("object str", 'X[1] = "qqq"', '[at(X, 1), at(X == "qqq", 1) if act(0, True) else 0]',
     '[X[1], (X == "qqq")[1] if act(0, True) else 0]', ALL),
    ("object str", "X.resize(1, refcheck=False)", '[at(X, 0), len(X) if act(0, True) else 0]',
     "[X[0], len(X) if act(0, True) else 0]", ALL),
    ("object str", "X.sort()", "concatenate(sort(X), act(0, X))",
     "(lambda s, x: np.concatenate([s, x]))(np.sort(X), act(0, X))", ALL),
    ("object str", 'X[0] = "zz"', "concatenate(X, act(0, unique(X)))",
     "(lambda x, u: np.concatenate([x, u]))(X, act(0, list(dict.fromkeys(X))))", ALL),
    # A view made before the change follows the caller's items, of a new kind too.
    ("object str", 'X[1] = "qqq"', SLICE, SLICE_PY, ALL),
    ("object str", "X[1] = 5", SLICE, SLICE_PY, ALL),
    # Its elements gone: NumPy's view would read freed memory.
    ("object str", "X.resize(1, refcheck=False)", SLICE, GONE, HELD),
    ("object floats", "X[1] = 9.5", "[at(X + 0, 1), at(X + 0, 1) if act(0, True) else 0]",
     "[(X + 0)[1], (X + 0)[1] if act(0, True) else 0]", ALL),
    ("object bools", "X[1] = True", TWICE, TWICE_PY, ALL),
    # Membership alone makes a column whose first item is no str.
    ("None first", 'X[1] = "qqq"', '["q" in X, "qqq" in X if act(0, True) else 0]',
     '["q" in X, "qqq" in X if act(0, True) else 0]', ALL),
    ("ints first", "X[0] = True", "at(X, act(0, 0))", "(lambda x, i: x[i])(X, act(0, 0))", ALL),
    ("mixed", 'X[1] = "qqq"', "concatenate(X, act(0, X))",
     "(lambda a, b: np.concatenate([a, b]))(X, act(0, X))", ALL),
    ("mixed", 'X[1] = "qqq"', "X if act(0, len(X)) else 0", "is X", HELD),
    ("dates", "X[1] = date(2024, 5, 5)", "[get_year(X), get_year(X) if act(0, True) else 0]",
     "[[d.year for d in X], [d.year for d in X] if act(0, True) else 0]", HELD),
    ("<U", 'X[1] = "qqq"', '[at(X, 0), "qqq" in X if act(0, True) else 0]',
     '[X[0], "qqq" in X if act(0, True) else 0]', ALL),
    ("<U", 'X[1] = "qqqq"', "[at(X, 1), at(str_len(X), 1) if act(0, True) else 0]",
     "[X[1], lengths(X)[1] if act(0, True) else 0]", ALL),
    ("<U", 'X[1] = "qqq"', "concatenate(flip(X), act(0, X))",
     "(lambda v, x: np.concatenate([v, x]))(X[::-1], act(0, X))", ALL),
    ("<U", "X.resize(1, refcheck=False)", SLICE, GONE, HELD),
    ("float32", "X[1] = 9", TWICE, TWICE_PY, ALL),
    ("float32", "X[1] = 9", "concatenate(X + 0, act(0, X) + 0)",
     "np.concatenate([X + 0, act(0, X) + 0])", ALL),
    ("strided float64", "X[1] = 9", TWICE, TWICE_PY, ALL),
    ("strided float64", "X[1] = 9", SLICE, SLICE_PY, ALL),
    # A copy the formula wrote into is its own value from then on.
    ("float32", "X[1] = 9", "[at(map(X, X < 1, 7), 0), at(X, 1) if act(0, True) else 0]",
     "(lambda y: [y.__setitem__(y < 1, 7) or y[0], y[1] if act(0, True) else 0])"
     "(X.astype(float))", HELD),
    ("object str", 'X[1] = "qqq"',
     '[at(map(X, X == "b", "z"), 0), at(X, 1) if act(0, True) else 0]',
     '(lambda y: [y.__setitem__(y == "b", "z") or y[0], y[1] if act(0, True) else 0])'
     '(X.copy())', HELD),
    ("empty list", "X.append(1)", "[len(X), len(X) if act(0, True) else 0]",
     "[len(X), len(X) if act(0, True) else 0]", ALL),
    ("list str", "X.sort()", "[at(X, 0), at(X, 0) if act(0, True) else 0]",
     "[X[0], X[0] if act(0, True) else 0]", ALL),
    ("list numbers", "X.pop()", "[len(X), sum(X) if act(0, True) else 0]",
     "[len(X), sum(X) if act(0, True) else 0]", ALL),
    ("list mixed", "X.clear()", "[len(X), len(X) if act(0, True) else 0]",
     "[len(X), len(X) if act(0, True) else 0]", ALL),
    ("list mixed", "X[1] = 7", "X if act(0, len(X)) else 0", "is X", HELD),
]


@pytest.mark.parametrize("kind,change,text,oracle,modes", CASES,
                         ids=[f"{c[0]}|{c[1]}|{c[2]}" for c in CASES])
def test_a_use_after_python_code_ran_reads_the_object_as_it_stands(kind, change, text, oracle,
                                                                   modes):
    out = run_python(CHILD.format(args=(kind, change, text, oracle, modes)))
    for way, (got, want) in out.items():
        assert got == want, way
