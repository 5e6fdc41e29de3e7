"""A caller's array that Python code resizes while an evaluation holds it (`ndarray.resize` with
refcheck=False frees the old buffer): the engine reads it as it stands at each operation, as
NumPy does, and never reads or writes the memory it no longer owns. Each case runs in a fresh
interpreter with the table function bound before the table is built; the expected value is
what NumPy computes doing the same steps (or, where NumPy's own view would read freed memory,
the clear error or the copy the engine gives instead). Under the sanitizer build these are the
cases that read freed memory when the engine keeps the layout it first read."""
import json

import pytest

from conftest import CHILD_ANSWER, run_python

CHILD = CHILD_ANSWER + """
import json
import numpy as np
import orvanta.sdk.engines.expression.functions.list as module
from expression import Expression
from orvanta.sdk.engines.expression.interpreter import evaluate_expression

KIND, TEXT, ORACLE, SOLVE = json.loads({args!r})


def fresh():
    if KIND == "U":
        return np.array(["abc", "b", "abcdefghijklmnopabcdefghijklmnop"] * 300, dtype="<U13")
    return np.arange(1200, dtype=np.float64 if KIND == "f8" else np.int64)


a = fresh()


def resize_it(v, n=1):
    a.resize(n, refcheck=False)
    return v


module.func_resize_it = resize_it
module.func_grow_it = lambda v: resize_it(v, 5000)


if SOLVE:
    got = answer(lambda: Expression().solve(TEXT, {{"X": a}}))
else:
    got = answer(lambda: evaluate_expression(TEXT, {{"X": a}}))
a = fresh()
f, g = resize_it, module.func_grow_it
want = answer(lambda: eval(ORACLE))
print(json.dumps([got, want]))
"""

RESIZED = "a caller's array changed its size or element type while the expression was reading it"

# (kind, expression, NumPy doing the same steps on a fresh array `a` with `f` = resize_it)
CASES = [
    (kind, text, oracle)
    for kind in ("f8", "i8")
    for text, oracle in [
        ("X + resize_it(1)", "(lambda x: (lambda t: x + t)(f(1)))(a)"),
        ("X == resize_it(X)", "(lambda x: x == f(x))(a)"),
        ("where_np(X, 1, resize_it(0))", "(lambda x: (lambda t: np.where(x, 1, t))(f(0)))(a)"),
        # X * 2 is made before the resize, as NumPy makes it first too.
        ("sum(X * 2 + resize_it(1))", "(lambda x2: (x2 + f(1)).sum())(a * 2)"),
        ("sum(resize_it(1) + X * 2)", "(lambda t: (t + a * 2).sum())(f(1))"),
        # A view of the block follows it while the block still holds it (grown: the first
        # elements are kept); a shrunk block no longer holds the view.
        ("slice(X, 1, 5) + grow_it(0)", "(lambda t: a[1:5] + t)(g(0))"),
        ("slice(X, 1, 5) + resize_it(0)", f"['ValueError', {RESIZED!r}]"),
    ]
] + [
    ("U", 'X == resize_it("abc")', '(lambda x: x == f("abc"))(a)'),
    ("U", 'str_concat(X, resize_it("z"))', '(lambda x: np.char.add(x, f("z")))(a)'),
    ("U", 'X in [resize_it("b")]', '(lambda x: np.isin(x, [f("b")]))(a)'),
    ("U", "upper(resize_it(X))", "np.char.upper(f(a))"),
]


@pytest.mark.parametrize("kind, text, oracle", CASES)
def test_an_array_resized_by_python_code_is_read_as_it_now_stands(kind, text, oracle):
    got, want = run_python(CHILD.format(args=json.dumps([kind, text, oracle, False])))
    assert got == want


def test_a_write_after_the_resize_goes_where_the_array_now_is():
    # NumPy's `a[mask] = 5` with the mask of the old length raises IndexError.
    got, want = run_python(CHILD.format(args=json.dumps(
        ["f8", "map(X, X > 0, resize_it(5))", "0", False])))
    assert got[0] == "IndexError" and "dimension is 1" in got[1]


@pytest.mark.parametrize("kind", ["f8", "i8"])
def test_solve_works_on_the_values_as_they_stood_at_the_call(kind):
    got, want = run_python(CHILD.format(args=json.dumps(
        [kind, "X + resize_it(1)", "(lambda x: (f(1), x + 1)[1])(a.copy())", True])))
    assert got == want and len(got) == 1200


LOOPS = """
import json, logging
import numpy as np
import orvanta.sdk.engines.expression.functions.list as module
from orvanta.sdk.engines.expression.interpreter import evaluate_expression

a = np.arange(1200, dtype=np.float64)


def shrink():
    a.resize(1, refcheck=False)


class Shrinking:
    def __eq__(self, other):
        shrink()
        return False

    __hash__ = object.__hash__


class ShrinkingHandler(logging.Handler):
    def emit(self, record):
        shrink()


module.func_sq = lambda v: (shrink(), v * v)[1]
logging.getLogger().addHandler(ShrinkingHandler())
case = {case!r}
try:
    if case == "host ==":
        r = evaluate_expression("X == h", {{"X": a, "h": Shrinking()}}).tolist()
    elif case == "host in":
        r = evaluate_expression("X in L", {{"X": a, "L": [Shrinking(), 2.0]}}).tolist()
    elif case == "logging":
        r = evaluate_expression("cast_date(X)", {{"X": a}}).tolist()
    else:
        r = evaluate_expression('apply(X, "sq")', {{"X": a}}).tolist()
except ValueError as e:
    r = str(e)
print(json.dumps(r))
"""


@pytest.mark.parametrize("case, want", [
    # A loop that calls a host object's == for every element reads the block it started with.
    ("host ==", [False] * 1200),
    # Loops that read element by element meet the resized block at their next element.
    ("host in", RESIZED),
    ("logging", RESIZED),
    ("apply", RESIZED),
])
def test_python_code_run_inside_a_loop_over_the_array(case, want):
    assert run_python(LOOPS.format(case=case)) == want
