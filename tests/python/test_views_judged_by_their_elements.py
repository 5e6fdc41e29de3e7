"""Views of a caller's array (`slice`, `flip`) that Python code meets while it resizes or
reshapes the array in place: a view is judged by its own elements, so it reads them where they
still lie and raises only where one of them is gone; one handed to a Python function of the
table keeps the caller's array as its base, as NumPy's views do, and comes back as that view,
never read from memory the resize freed (under the sanitizer build such a read fails).

Each table runs in a fresh interpreter with the functions bound before the table is built, at a
few items and at 20,000 (work over which gives the GIL up). The expected value is NumPy doing
the same steps in the same order. Where NumPy's own view would read the memory
`resize(refcheck=False)` freed, the oracle reads the caller's array at the view's places after
the step, or expects the ValueError where those places are gone."""
import numpy as np
import pytest

from conftest import CHILD_ANSWER, run_python

CHILD = CHILD_ANSWER + """
import datetime
import json
import numpy as np
import orvanta.sdk.engines.expression.functions.list as module
from expression import Expression
from orvanta.sdk.engines.expression.interpreter import Eval, evaluate_expression, parse_expression

ROWS = {rows!r}
GONE = "a caller's array changed its size or element type while the expression was reading it"
caller = {{}}


def change():
    exec(caller["change"], {{"X": caller["X"], "n": caller["n"]}})


def act(k, r):  # makes the row's change to the caller's array and answers r
    change()
    return r


def change_then(v):  # the same for a view the engine hands over, noting the view's base
    base = v.base
    while isinstance(base, np.ndarray) and base is not caller["X"]:
        base = base.base
    caller["bases"].append(base is caller["X"])
    change()
    return v


def gone():
    raise ValueError(GONE)


module.func_act = act  # bound before the table is built
module.func_change_then = change_then


def fresh(kind, n):
    if kind in ("f8", "i8", "i4", ">f8", "f4"):
        return np.arange(n).astype(kind)
    if kind == "bool":
        return np.arange(n) % 3 == 0
    first = {{
        "object str": ["b", "c", "a"], "object int": [1, 2, 3], "mixed": ["a", 2, None],
        "dates": [datetime.date(2023, 1, d) for d in (1, 2, 3)], "<U": ["bb", "c", "a"],
    }}[kind]
    items = (first * (n // 3 + 1))[:n]
    return np.array(items, dtype="<U2" if kind == "<U" else object)


ways = {{
    "evaluate_expression": lambda text, X: evaluate_expression(text, {{"X": X}}),
    "Eval": lambda text, X: Eval({{"X": X}}).visit(parse_expression(text)),
    "solve": lambda text, X: Expression().solve(text, {{"X": X}}),
}}
out = {{}}
for kind, n, change_text, text, oracle, modes in ROWS:
    for mode in modes:
        caller.update(X=fresh(kind, n), n=n, change=change_text, bases=[])
        got = answer(lambda: ways[mode](text, caller["X"]))
        bases = caller["bases"]
        # `solve` reads a copy of the arguments as they stood at its call.
        caller.update(X=fresh(kind, n), bases=[])
        X = caller["X"]
        stood = X.copy()
        want = answer(lambda: eval(oracle))
        out[f"{{kind}} {{n}} {{mode}} {{change_text}} {{text}}"] = [got, want, bases]
print(json.dumps(out, default=str))
"""

HELD = ("evaluate_expression", "Eval")
SIZES = (4, 20_000)


def check(rows):
    """Runs the rows in one child; each row's [result, expected, whether each view handed to
    Python code had X as its base], by name."""
    out = run_python(CHILD.format(rows=rows))
    for name, (got, want, _) in out.items():
        assert got == want, name
    return out


# A view of X handed to a Python function of the table that grows X, shrinks it short of the
# view or past it, or cuts it to one item, and back: (change, view's first and end place).
HANDED_STEPS = [
    ("X.resize(2 * n, refcheck=False)", 1, "n // 2 + 1"),
    ("X.resize(n // 2 + 1, refcheck=False)", 1, "n // 2 + 1"),
    ("X.resize(n // 2, refcheck=False)", 1, "n // 2 + 1"),
    ("X.resize(1, refcheck=False)", 0, "1"),
    ("X.resize(1, refcheck=False)", 1, "n // 2 + 1"),
]
# (formula over the view V, the same in NumPy over the view's elements x)
HANDED_USES = [
    ("sum(V)", "{x}.sum()"),
    ("max(V)", "{x}.max()"),
    ('str_concat(V, "")', 'np.char.add({x}.astype(str), "")'),
]


def handed_rows(kind, n):
    rows = []
    for change, first, end in HANDED_STEPS:
        end = eval(end)
        view = f"change_then(slice(X, {first}, {end}))"
        for text, use in HANDED_USES:
            formula = text.replace("V", view)
            use_on = use.format(x=f"X[{first}:{end}]")
            # Held by reference: the view reads X as it stands after the change.
            rows.append((kind, n, change, formula,
                         f"(act(0, 0), {use_on} if X.size >= {end} else gone())[1]", HELD))
            # `solve` reads the values as they stood at its call.
            rows.append((kind, n, change, formula,
                         f"(act(0, 0), {use_on.replace('X[', 'stood[')})[1]", ("solve",)))
    return rows


@pytest.mark.parametrize("kind", ["f8", "i8", "bool", "i4"])
def test_a_view_handed_to_python_code_comes_back_as_that_view(kind):
    out = check([r for n in SIZES for r in handed_rows(kind, n)])
    # A view of the caller's memory has the caller's array as its base (int32 is converted
    # into storage of the engine's own, and `solve` works on a copy).
    for name, (_, _, bases) in out.items():
        if kind != "i4" and "solve" not in name:
            assert bases == [True], name


RESIZE_SHORT = "X.resize(n - 1, refcheck=False)"
GROW = "X.resize(n + 3, refcheck=False)"
# (change, formula, NumPy doing the same steps, reading X at the view's places after them)
AROUND_A_CHANGE = [
    (RESIZE_SHORT, 'concatenate(slice(X, 0, 2), act(0, [0.5]))',
     "(lambda t: np.concatenate([X[0:2], t]))(act(0, [0.5]))"),
    (RESIZE_SHORT, 'concatenate(slice(X, 1, 3), act(0, [0.5]))',
     "(lambda t: np.concatenate([X[1:3], t]))(act(0, [0.5]))"),
    (RESIZE_SHORT, 'concatenate(flip(slice(X, 0, 3)), act(0, [0.5]))',
     "(lambda t: np.concatenate([X[2::-1], t]))(act(0, [0.5]))"),
    (GROW, 'concatenate(slice(X, 1, 3), act(0, [0.5]))',
     "(lambda t: np.concatenate([X[1:3], t]))(act(0, [0.5]))"),
    # Made after the change: X as it then stands.
    (RESIZE_SHORT, 'concatenate(act(0, [0.5]), slice(X, 0, 2))',
     "(lambda t: np.concatenate([t, X[0:2]]))(act(0, [0.5]))"),
    (GROW, 'concatenate(act(0, [0.5]), slice(X, 1, 3))',
     "(lambda t: np.concatenate([t, X[1:3]]))(act(0, [0.5]))"),
    # Shrunk past the view: its second element is gone.
    ("X.resize(1, refcheck=False)", 'concatenate(slice(X, 0, 2), act(0, [0.5]))', "gone()"),
]


@pytest.mark.parametrize("kind", ["f8", "i8", "bool", "f4", "i4", ">f8", "object str",
                                  "object int", "dates", "mixed", "<U"])
def test_a_view_reads_its_elements_where_they_still_lie(kind):
    check([(kind, n, change, text, oracle, HELD)
           for n in (5, 20_000) for change, text, oracle in AROUND_A_CHANGE])


# A `<U` column's views follow growth and an in-place reshape as the other kinds' do.
TEXT_VIEWS = [
    (GROW, "concatenate(slice(X, 0, 1), act(0, X))",
     "(lambda t: np.concatenate([X[0:1], t]))(act(0, X))"),
    (GROW, 'concatenate(flip(X), act(0, ["qqq"]))',
     '(lambda t: np.concatenate([X[n - 1::-1], t]))(act(0, ["qqq"]))'),
    # X made into the engine's texts before the change, after the view was taken.
    (GROW, "concatenate(slice(X, 1, 3), act(upper(X), X))",
     "(lambda t: np.concatenate([X[1:3], t]))(act(0, X))"),
    # An in-place reshape frees nothing: NumPy's own view made before it is the oracle.
    ("X.shape = (1, n)", 'concatenate(slice(X, 0, 2), act(0, ["qqq"]))',
     '(lambda v, t: np.concatenate([v, t]))(X[0:2], act(0, ["qqq"]))'),
    ("X.shape = (1, n)", 'concatenate(flip(X), act(0, ["qqq"]))',
     '(lambda v, t: np.concatenate([v, t]))(X[::-1], act(0, ["qqq"]))'),
    ("X.shape = (n, 1)", 'concatenate(slice(X, 1, 3), act(upper(X), ["qqq"]))',
     '(lambda v, t: np.concatenate([v, t]))(X[1:3], act(0, ["qqq"]))'),
]


def test_a_text_column_view_follows_growth_and_an_in_place_reshape():
    check([("<U", n, change, text, oracle, HELD)
           for n in (3, 20_000) for change, text, oracle in TEXT_VIEWS])


DERIVED = CHILD_ANSWER + """
import json
import numpy as np
import orvanta.sdk.engines.expression.functions.list as module
from orvanta.sdk.engines.expression.interpreter import evaluate_expression

caller, seen = {}, []


def keep(v):  # hands the view back untouched
    seen.append(v)
    return v


def tail_after(v):  # derives a view of the handed view, after the row's change to X
    exec(caller["change"], {"X": caller["X"]})
    return v[1:]


module.func_keep, module.func_tail_after = keep, tail_after
out = {}
X = np.arange(1.0, 20001.0)
r = evaluate_expression("keep(slice(X, 0, 3))", {"X": X})
out["untouched"] = [r is seen[0], r.base is X]
for change in ["pass", "X.resize(5, refcheck=False)", "X.resize(0, refcheck=False)"]:
    for use in ["sum", "max"]:
        caller.update(X=np.arange(1.0, 20001.0), change=change)
        out[f"{use} {change}"] = answer(
            lambda: evaluate_expression(f"{use}(tail_after(slice(X, 0, 10000)))", caller))
print(json.dumps(out))
"""


def test_a_view_handed_back_untouched_is_the_same_object_and_one_derived_from_it_is_judged():
    """An array Python code derives from a handed view (`v[1:]`) points into the memory the
    caller's array owned when the view was made: after a resize that moved it, that memory
    is gone and the ValueError is raised, never a read of it; unmoved, it reads as NumPy's."""
    out = run_python(DERIVED)
    assert out.pop("untouched") == [True, True]
    gone = ["ValueError", "a caller's array changed its size or element type while the "
            "expression was reading it"]
    want = {"sum pass": np.arange(2.0, 10001.0).sum(), "max pass": 10000.0}
    for name, got in out.items():
        assert got == want.get(name, gone), name


LET_GO = """
import json, weakref
import numpy as np
import orvanta.sdk.engines.expression.functions.list as module
from orvanta.sdk.engines.expression.interpreter import evaluate_expression

refs, alive = [], []


def first_of(v):  # keeps no view: only a weak reference to each row handed over
    refs.append(weakref.ref(v))
    if len(refs) == 4500:  # how many of the first 4000 are still held, during the call
        alive.append(sum(ref() is not None for ref in refs[:4000]))
    return v[0]


module.func_first_of = first_of
X = np.ones((5000, 2))
r = evaluate_expression(TEXT, {"X": X})
print(json.dumps([r.tolist() == [1.0] * 5000, alive]))
"""


@pytest.mark.parametrize("text", [
    # The caller's array's own rows, taken as it stands at each step.
    'apply(X, "first_of")',
    # A view the formula made: each row is a view the engine makes and hands over.
    'apply(slice(X, 0, 5000), "first_of")',
])
def test_views_handed_to_python_code_and_let_go_are_not_kept_for_the_whole_call(text):
    """A row function over a caller's 2-D array is handed a view per row; the views it lets
    go are let go during the call too, so memory follows the live views, not the rows."""
    assert run_python(f"TEXT = {text!r}\n" + LET_GO) == [True, [0]]
