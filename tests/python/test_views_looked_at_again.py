"""Views of a caller's values looked at again after Python code ran mid-evaluation (a function
of the table, a host object's `__eq__`, the variables mapping's `__getitem__`, a logging
handler):

- a caller's array that is itself a NumPy view of another array (`B[1:5]`) is judged by the
  memory its owner still holds, at every look: read where it still lies in it, the ValueError
  once the owner's resize moved or shrank its buffer past it, never a read of freed memory;
- a view of a view of a `<U` column is judged by its own places in the caller's array, as the
  other kinds' are, and an empty view reads nothing;
- a view of an object or `<U` column handed to Python code has the caller's array as its base
  and, coming back, reads the caller's array as it now stands.

Each table runs in a fresh interpreter with the functions bound before the table is built.
The expected value is NumPy doing the same steps on a fresh copy: the places the formula's
view takes (NumPy's own slicing of an array of positions) read in the caller's array after
the step, or the ValueError where one of them is gone, or where the owner no longer holds a
caller's view (NumPy's own view would then read freed memory). Under the sanitizer build a
read of freed memory fails."""
import json

import pytest

from conftest import CHILD_ANSWER, run_python

CHILD = CHILD_ANSWER + """
import json, logging
import numpy as np
import orvanta.sdk.engines.expression.functions.list as module
from orvanta.sdk.engines.expression.interpreter import evaluate_expression

ROWS = json.loads({rows!r})
GONE = "a caller's array changed its size or element type while the expression was reading it"
state = {{}}


def span(a):  # the bytes a NumPy array's elements lie in
    lo = hi = a.__array_interface__["data"][0]
    hi += a.itemsize
    for n, s in zip(a.shape, a.strides):
        if n == 0:
            return lo, lo
        if s < 0:
            lo += (n - 1) * s
        else:
            hi += (n - 1) * s
    return lo, hi


def step():  # the row's change to the owner B; notes whether B still holds the caller's Y
    if state.get("done"):
        return
    state["done"] = True
    B, Y = state["B"], state["Y"]
    exec(state["step"], {{"B": B, "n": B.size}})
    lo, hi = span(Y)
    owned_lo, owned_hi = span(B)
    state["held"] = Y is B or lo == hi or owned_lo <= lo and hi <= owned_hi


def act(k, r):
    step()
    return r


def hand(v):  # notes whether a view handed over has the caller's array as its base
    base = v.base
    state["bases"].append(base is state["B"] and v.tolist() == state["handed"])
    step()
    return v


class Host:
    def __eq__(self, other):
        step()
        return False

    __hash__ = object.__hash__


class Variables(dict):
    def __getitem__(self, key):
        if key == "y":
            step()
        return dict.__getitem__(self, key)


class Handler(logging.Handler):
    def emit(self, record):
        step()


module.func_act, module.func_hand = act, hand
logging.getLogger().addHandler(Handler())
ROUTES = {{"act": 'act("a", False)', "host ==": "h == 1", "mapping": "y",
          "logging": 'cast_date("zz") == 1'}}


def fresh(kind, n):
    if kind in ("f8", "i8", "f4", ">f8"):
        return (np.arange(n) + 0.5).astype(kind)
    if kind == "bool":
        return np.arange(n) % 3 == 0
    if kind == "object int":
        return np.array(list(range(n)), dtype=object)
    return np.array([f"s{{i}}" for i in range(n)], dtype="<U7" if kind == "<U" else object)


def gone():
    raise ValueError(GONE)


out = {{}}
for kind, n, caller, step_text, route, text, view, handed in ROWS:
    B = fresh(kind, n)
    state.update(B=B, Y=eval(caller), step=step_text, done=False, bases=[])
    if handed is not None:
        state["handed"] = eval(handed, {{"X": B}}).tolist()
    formula = text.replace("R", ROUTES[route])
    variables = Variables(Y=state["Y"], X=state["Y"], h=Host(), y=False)
    got = answer(lambda: evaluate_expression(formula, variables))
    held, bases = state.get("held"), state["bases"]
    # NumPy: the places the formula's view takes, read in a fresh copy after the same step.
    B = fresh(kind, n)
    places = eval(view, {{"np": np, "v": eval(caller, {{"B": np.arange(n)}})}})
    exec(step_text, {{"B": B, "n": n}})
    flat = B.reshape(-1)
    if held and all(p < flat.size for p in places):
        want = answer(lambda: flat[places])
    else:
        want = answer(gone)
    out[f"{{kind}} {{n}} {{caller}} / {{step_text}} / {{route}} / {{text}}"] = [got, want, bases]
print(json.dumps(out, default=str))
"""


def check(rows):
    """Runs the rows in one child: each row's [result, expected, whether each view handed to
    Python code had the caller's array as its base and its items], by name."""
    out = run_python(CHILD.format(rows=json.dumps(rows)))
    assert len(out) == len(rows)
    for name, (got, want, _) in out.items():
        assert got == want, name
    return out


# ---- a caller's array that is a view of another: judged by the memory its owner holds -------

KINDS = ["f8", "i8", "bool", "f4", ">f8", "object str", "object int", "<U"]
# The owner B resized (past the view, short of it, grown), or written.
OWNER_STEPS = ["B.resize(2, refcheck=False)", "B.resize(n - 1, refcheck=False)",
               "B.resize(4 * n, refcheck=False)", "B[2] = B[-1]"]
# (formula over the caller's view Y, R the route to Python code, NumPy's view of Y's places v)
OWNER_READS = [("concatenate(map(Y, R, 0))", "v"),
               ("concatenate(map(slice(Y, 1, 3), R, 0))", "v[1:3]"),
               ("concatenate(map(flip(Y), R, 0))", "v[::-1]")]


def owner_rows(kind, n, caller, routes=("act",)):
    return [[kind, n, caller, s, route, text, view, None]
            for s in OWNER_STEPS for route in routes for text, view in OWNER_READS]


@pytest.mark.parametrize("kind", KINDS)
def test_a_callers_view_is_judged_by_the_memory_its_owner_still_holds(kind):
    rows = owner_rows(kind, 8, "B[1:5]") + owner_rows(kind, 8, "B[::2]")
    if kind in ("f8", "i8", "object str", "<U"):  # long enough to be worked without the GIL
        rows += owner_rows(kind, 200_004, "B[1:200001]")
    check(rows)


def test_every_route_to_python_code_judges_a_callers_view_again():
    check([r for kind in ("f8", "object str", "<U")
           for r in owner_rows(kind, 8, "B[1:5]", ("host ==", "mapping", "logging"))])


# ---- views of views of a `<U` column, and the empty view ------------------------------------

# (formula over the caller's column X, NumPy's view of X's places v)
VIEWS_OF_VIEWS = [
    ("concatenate(map(slice(slice(X, 0, 4), 1, 3), R, 0))", "v[0:4][1:3]"),
    ("concatenate(map(flip(slice(X, 0, 3)), R, 0))", "v[0:3][::-1]"),
    ("concatenate(map(slice(flip(X), 3, 6), R, 0))", "v[::-1][3:6]"),
    ("concatenate(map(flip(flip(slice(X, 1, 4))), R, 0))", "v[1:4][::-1][::-1]"),
    ("concatenate(map(slice(slice(X, 1, 5, 2), 1, 2), R, 0))", "v[1:5:2][1:2]"),
    ("concatenate(map(slice(X, 4, 4), R, 0))", "v[4:4]"),
    ("concatenate(map(slice(slice(X, 1, 5), 2, 2), R, 0))", "v[1:5][2:2]"),
    ("concatenate(map(flip(slice(X, 4, 4)), R, 0))", "v[4:4][::-1]"),
    # The column made again for one view before the other view is looked at.
    ("concatenate(slice(X, 2, 3), map(slice(X, 0, 1), R, 0))",
     "np.concatenate([v[2:3], v[0:1]])"),
]
X_STEPS = ["B.resize(3, refcheck=False); B[1] = 'q'", "B.resize(2, refcheck=False)",
           "B.resize(5, refcheck=False)", "B.resize(0, refcheck=False)",
           "B.resize(12, refcheck=False); B[1] = 'q'", "B[2] = 'q'"]


@pytest.mark.parametrize("kind", ["<U", "object str"])
def test_a_view_of_a_view_is_judged_by_its_own_places_in_the_callers_column(kind):
    routes = ("act", "host ==", "mapping", "logging")
    check([[kind, n, "B", s, route, text, view, None]
           for n in (6, 200_000) for s in X_STEPS for route in routes
           for text, view in VIEWS_OF_VIEWS if n == 6 or route == "act"])


# ---- views of object and `<U` columns handed to Python code and back ------------------------

HANDED_STEPS = ["B[2] = 'zz'", "B.resize(2, refcheck=False)", "B.resize(3, refcheck=False)",
                "B.resize(n + 4, refcheck=False)", "B.shape = (2, n // 2)", "B.shape = (n, 1)"]
# (formula, the view handed over in NumPy over X, NumPy's view of X's places v)
HANDED = [("concatenate(hand(slice(X, 0, 3)))", "X[0:3]", "v[0:3]"),
          ("concatenate(hand(flip(slice(X, 1, 4))))", "X[1:4][::-1]", "v[1:4][::-1]"),
          ("concatenate(hand(slice(slice(X, 0, 4), 1, 3)))", "X[0:4][1:3]", "v[0:4][1:3]"),
          ("concatenate(hand(slice(X, 0, 4, 2)))", "X[0:4:2]", "v[0:4:2]"),
          ("concatenate(slice(X, 1, 2), hand(slice(X, 0, 3)))", "X[0:3]",
           "np.concatenate([v[1:2], v[0:3]])")]


@pytest.mark.parametrize("kind", ["<U", "object str"])
def test_a_view_handed_to_python_code_comes_back_reading_the_callers_array_as_it_stands(kind):
    rows = [[kind, n, "B", s, "act", text, view, handed]
            for n in (4, 200_000) for s in HANDED_STEPS for text, handed, view in HANDED
            if n == 4 or s in HANDED_STEPS[:2]]
    out = check(rows)
    for name, (_, _, bases) in out.items():
        assert bases == [True], name


ITEMS = CHILD_ANSWER + """
import json
import numpy as np
import orvanta.sdk.engines.expression.functions.list as module
from orvanta.sdk.engines.expression.interpreter import evaluate_expression

state = {}


def act(k, r):
    exec(state["step"], {"B": state["B"]})
    return r


module.func_act = act
out = {}
for items in (["t0é", "t1é", "t2é", "t3é", "t4é", "t5é"], [10, 11, 12, 13, 14, 15]):
    for step in ["B.resize(2, refcheck=False)", "B.resize(40, refcheck=False)", "B[2] = 'q'"]:
        for text, first in [('[at(Y, 1), act("a", None)]', "Y[1]"),
                            ('[first(slice(Y, 1, 3)), act("a", None)]', "Y[1]")]:
            B = np.array(items, dtype=object)
            state.update(B=B, step=step)
            got = answer(lambda: evaluate_expression(text, {"Y": B[1:5]}))
            B = np.array(items, dtype=object)
            Y = B[1:5]
            want = answer(lambda: np.array([eval(first), act("a", None)], dtype=object))
            out[f"{items[0]} {step} {text}"] = [got, want]
print(json.dumps(out))
"""


def test_an_item_read_from_a_callers_view_leaves_as_it_was_read():
    """An item taken from a caller's view before Python code resized the view's owner leaves
    as the value it was read as: where it stood in the view is not looked up again in memory
    the owner no longer holds."""
    for name, (got, want) in run_python(ITEMS).items():
        assert got == want, name
