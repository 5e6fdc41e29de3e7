"""`apply` over a caller's 2-D array hands its function each row as the array stands at that
step, and reads the number of rows afresh at each step, as NumPy's `for row in M` does: a row
function that writes an item, replaces a row, cuts the array, grows it or reshapes it sees the
rows that stand after its change; a cut stops after the rows left, growth hands out the new
rows; a write into the row it was handed is a write into the caller's array. Every kind the
engine reads a caller's array as: float64 and int64 in place, float32 converted, object and
`<U` columns.

Each kind runs in a fresh interpreter, the row function bound before the table is built; it
reads its row first and makes its change at its first call. The expected value is NumPy's own
iteration doing the same steps on a fresh copy of the array."""
import json

import pytest

from conftest import CHILD_ANSWER, run_python

CHILD = CHILD_ANSWER + """
import json
import orvanta.sdk.engines.expression.functions.list as module
from orvanta.sdk.engines.expression.functions.base import get_functions
from orvanta.sdk.engines.expression.interpreter import Eval, evaluate_expression, parse_expression

KIND, TEXT, STEPS = json.loads({args!r})
NEW = "zz" if KIND in ("<U3", "object texts") else 100
state = {{}}


def rowfn(row):
    seen = "|".join(str(x) for x in row)  # read first: after a resize, NumPy's row is freed memory
    state["calls"] += 1
    if state["calls"] == 1:
        exec(state["step"], {{"M": state["M"], "NEW": NEW, "row": row}})
    return seen


module.func_rowfn = rowfn  # bound before the table is built


def fresh():
    M = (np.arange(8) + 1).reshape(4, 2)
    if KIND == "object texts":
        return M.astype(str).astype(object)
    return M.astype(object if KIND == "object numbers" else KIND).copy()


ways = {{
    "evaluate_expression": lambda M: evaluate_expression(TEXT, {{"M": M}}),
    "Eval": lambda M: Eval({{"M": M}}).visit(parse_expression(TEXT)),
    "apply callable": lambda M: get_functions()["apply"](M, "rowfn"),
}}
out = {{}}
for step, oracle in STEPS.items():
    for way, run in ways.items():
        if way == "apply callable" and TEXT != 'apply(M, "rowfn")':
            continue  # the callable is handed the caller's array itself
        state.update(M=fresh(), step=step, calls=0)
        got = [answer(lambda: run(state["M"])), state["M"].tolist()]
        state.update(M=fresh(), step=step, calls=0)
        M = state["M"]
        want = [answer(lambda: eval(oracle)), M.tolist()]
        out[f"{{step}} / {{way}}"] = [got, want]
print(json.dumps(out))
"""

KINDS = ["float32", "float64", "int64", "object numbers", "object texts", "<U3"]
NUMPY_ROWS = "[rowfn(row) for row in M]"
# The row function's change at its first call, each against NumPy iterating the array itself.
STEPS = {
    "M[2, 0] = NEW": NUMPY_ROWS,
    "M[2] = M[0]": NUMPY_ROWS,
    "M.resize((2, 2), refcheck=False); M[1, 1] = NEW": NUMPY_ROWS,
    "M.resize((1, 2), refcheck=False)": NUMPY_ROWS,
    "M.resize((0, 2), refcheck=False)": NUMPY_ROWS,
    "M.resize((6, 2), refcheck=False); M[5] = NEW": NUMPY_ROWS,
    "M.shape = (2, 4)": NUMPY_ROWS,
    # The row handed over shares its elements with the caller's array, as NumPy's row does.
    "row[1] = NEW": NUMPY_ROWS,
}


@pytest.mark.parametrize("kind", KINDS)
def test_apply_hands_out_each_row_as_the_array_stands_at_that_step(kind):
    out = run_python(CHILD.format(args=json.dumps([kind, 'apply(M, "rowfn")', STEPS])))
    assert len(out) == 3 * len(STEPS)
    for case, (got, want) in out.items():
        assert got == want, case


GONE = ("['ValueError', \"a caller's array changed its size or element type while the "
        "expression was reading it\"]")
# A view the formula made keeps its own rows: it follows the caller's items, and raises where
# a cut took its elements away (NumPy's view would read the memory the cut freed).
VIEW_STEPS = {
    "M[2, 0] = NEW": "[rowfn(row) for row in M[0:4]]",
    "M[2] = M[0]": "[rowfn(row) for row in M[0:4]]",
    "M.resize((2, 2), refcheck=False)": f"(rowfn(M[0]), {GONE})[1]",  # the cut made, then gone
}


@pytest.mark.parametrize("kind", ["float64", "float32", "object texts", "<U3"])
def test_apply_over_a_view_the_formula_made_follows_the_callers_items(kind):
    out = run_python(CHILD.format(args=json.dumps(
        [kind, 'apply(slice(M, 0, 4), "rowfn")', VIEW_STEPS])))
    assert len(out) == 2 * len(VIEW_STEPS)
    for case, (got, want) in out.items():
        assert got == want, case
