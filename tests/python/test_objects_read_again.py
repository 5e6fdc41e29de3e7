"""A caller's object column or list (of str, of numbers, of mixed items) that a Python function of the table changes while an
evaluation holds it: each later use reads its items as they then stand, as NumPy and Python
read them at each operation, while what already took items keeps them. `solve` works on the
values as they stood at its call. Each case runs in a fresh interpreter with the functions
bound before the table is built, at 5 items and at 20,000 (work over which gives the GIL up);
the expected value is NumPy or Python doing the same steps."""
import pytest

from conftest import CHILD_ANSWER, run_python

CHILD = CHILD_ANSWER + """
import json
import numpy as np
import orvanta.sdk.engines.expression.functions.list as module
from expression import Expression
from orvanta.sdk.engines.expression.interpreter import evaluate_expression

N, TEXT, ORACLE, SOLVE, KINDS = {args!r}
caller = {{}}
# What poke and num put in the first place, by kind of X: numbers in a list of numbers.
POKED = {{"floats": (-5.0, -9.0), "mixed": (-5.0, -9.0)}}


def poke(v):
    caller["X"][0] = POKED.get(caller["kind"], ("zz", "zz9"))[0]
    return caller["X"][0]


def num(v):
    caller["X"][0] = POKED.get(caller["kind"], ("zz", "zz9"))[1]
    return 0


module.func_poke = poke
module.func_num = num


def fresh(kind):
    caller["kind"] = kind
    items = ["a%d" % i for i in range(N)]
    if kind == "floats":
        items = [float(i) for i in range(N)]
    elif kind == "mixed":
        items = [i if i % 2 else float(i) for i in range(N)]
    caller["X"] = np.array(items, dtype=object) if kind == "object" else items
    return caller["X"]


def lengths(x):
    return np.array([len(s) for s in x])


out = {{}}
for kind in KINDS:
    name = "O" if kind == "object" else "L"
    fresh(kind)
    if SOLVE:
        got = answer(lambda: Expression().solve(TEXT.replace("X", name), {{name: caller["X"]}}))
    else:
        got = answer(lambda: evaluate_expression(TEXT.replace("X", name), {{name: caller["X"]}}))
    x = fresh(kind)
    # What the engine reads: the caller's own object, or (`solve`) a copy as it stood.
    X = (x.copy() if kind == "object" else list(x)) if SOLVE else x
    out[kind] = [got, answer(lambda: eval(ORACLE))]
print(json.dumps(out))
"""

# (expression over X, NumPy or Python doing the same steps on X, where X is read at each
# operation: `(lambda x: f(X, x))(poke(1))` reads X after poke ran; the kinds of X: an object
# column, a list of str, where a list is Python's list to `==` and `in`; a list of floats, one
# of ints and floats mixed)
BOTH, OBJECT, NUMBERS = ("object", "list"), ("object",), ("floats", "mixed")
CASES = [
    ("X == poke(1)", "(lambda x: X == x)(poke(1))", OBJECT),
    ("poke(1) == X", "(lambda x: x == X)(poke(1))", OBJECT),
    ("str_len(X) + num(1) + str_len(X)", "lengths(X) + num(1) + lengths(X)", BOTH),
    ("has_substring(X, poke(1))", "(lambda x: np.array([x in s for s in X]))(poke(1))", BOTH),
    ("X in [poke(1)]", "(lambda x: np.isin(X, [x]))(poke(1))", OBJECT),
    ("concatenate(upper(X), X == poke(1))",
     "np.concatenate([np.char.upper(X.astype(str)), (lambda x: X == x)(poke(1))])", OBJECT),
    ("upper(X) == upper(poke(1))",
     "np.char.upper(np.asarray(X, dtype=str)) == (lambda x: x.upper())(poke(1))", BOTH),
    ("concatenate(X, [poke(1)], X)", "np.concatenate([X, [poke(1)], X])", OBJECT + NUMBERS),
    ("sum(X) + num(1) + sum(X)", "sum(X) + num(1) + sum(X)", NUMBERS),
    ("at(X, 0) + num(1) + at(X, 0)", "X[0] + num(1) + X[0]", NUMBERS),
    ("contains(X, poke(1))", "(lambda x: x in X)(poke(1))", NUMBERS),
    ("concatenate(X, [0]) == concatenate(X, [num(1)])",
     "np.concatenate([X, [0]]) == np.concatenate([X, [num(1)]])", NUMBERS),
]


@pytest.mark.parametrize("solve", [False, True], ids=["evaluate_expression", "solve"])
@pytest.mark.parametrize("n", [5, 20_000])
@pytest.mark.parametrize("text,oracle,kinds", CASES, ids=[c[0] for c in CASES])
def test_later_uses_read_the_items_as_they_then_stand(text, oracle, kinds, n, solve):
    out = run_python(CHILD.format(args=(n, text, oracle, solve, kinds)))
    for kind, (got, want) in out.items():
        assert got == want, kind
