"""What a caller or a Python function of the table hands in, taken as it arrives: masked arrays
checked as iterating them gives their items, arrays of element types the engine has no kind for
refused as results with the vectorial message, a caller's str handed to Python functions as
itself through `solve`, and the lengths of subclasses answered by their own `__len__`."""
import json

import numpy as np
import pytest

from conftest import run_python
from expression import Expression
from orvanta.sdk.engines.expression.functions.base import get_functions
from orvanta.sdk.engines.expression.interpreter import evaluate_expression


def vectorial_message(key, value):
    return f"Invalid type for vectorial argument {key}, {value}, {type(value)}"


# ---- masked arrays going in: iterating one gives `np.ma.masked` for a hidden value -----------

MASKED = np.ma.array([1, 2], mask=[False, True])


@pytest.mark.parametrize("value, expected", [
    (MASKED, None),  # refused: the second item is np.ma.masked, a 0-d masked array
    (np.ma.array([1.5, 2.5, 3.5], mask=[True, False, False]), None),
    (np.ma.array([1, 2], mask=[False, False]), [1, 2]),  # nothing masked: scalars
    (np.ma.array(["a", "b"]), ["a", "b"]),  # no mask at all
    (np.ma.array([[1, 2]], mask=[[False, False]]), None),  # rows are no scalars
    (np.ma.array(np.zeros((0, 2))), []),  # no rows: nothing to test
], ids=["masked", "masked-first", "unmasked", "no-mask", "rows", "no-rows"])
def test_masked_arrays_are_checked_as_their_iteration_gives(engine, value, expected):
    # Python's oracle: the check the boundary describes, iterating along the first axis.
    scalars = (type(None), bool, int, float, str, np.generic)
    assert all(isinstance(item, scalars) for item in value) == (expected is not None)
    for formula in ("X", "sum(X)"):
        if expected is None:
            with pytest.raises(ValueError) as raised:
                engine.solve(formula, {"X": value})
            assert str(raised.value) == vectorial_message("X", value)
        elif formula == "X":
            assert engine.solve(formula, {"X": value}) == expected


# ---- arrays a Python function of the table returns, in a fresh interpreter ----------------------

GIVEN = """{
    "masked": np.ma.array([1, 2], mask=[False, True]),
    "unmasked": np.ma.array([3, 4]),
    "complex": np.array([1j]),
    "bytes": np.array([b"a"]),
    "void": np.zeros(1, "V4"),
    "structured": np.zeros(1, dtype=[("a", "i4")]),
    "datetime64": np.array(["2024-01-01"], "datetime64[D]"),
    "timedelta64": np.array([1], "timedelta64[s]"),
    "0-d complex": np.array(1j),
}"""

RESULTS_CHILD = r"""
import json
import numpy as np
import orvanta.sdk.engines.expression.functions.list as functions_list
GIVEN = """ + GIVEN + r"""
functions_list.func_give = lambda key: GIVEN[key]
from expression import Expression
from orvanta.sdk.engines.expression.interpreter import evaluate_expression
out = {}
for key, value in GIVEN.items():
    try:
        out[key] = ["ok", Expression().solve(f'give("{key}")', {})]
    except Exception as e:
        out[key] = [type(e).__name__, str(e)]
    # Outside solve the array is carried as it came, and comes back as itself.
    out[key].append(evaluate_expression(f'give("{key}")', {}) is value)
print(json.dumps(out))
"""


def test_arrays_of_python_functions_reach_the_output_check():
    got = run_python(RESULTS_CHILD)
    given = eval(GIVEN, {"np": np})
    for key, value in given.items():
        if key in ("unmasked", "0-d complex"):
            continue
        assert got[key] == ["ValueError", vectorial_message("None", value), True], key
    assert got["unmasked"] == ["ok", [3, 4], True]
    # A 0-d array cannot be iterated: NumPy's TypeError, as for any 0-d result.
    assert got["0-d complex"][:2] == ["TypeError", "iteration over a 0-d array"]


def test_caller_arrays_of_refused_element_types_come_back_as_themselves():
    for value in (np.array([1 + 2j]), np.array(["2024-01-01"], "datetime64[D]"),
                  np.array([b"x"])):
        assert evaluate_expression("X", {"X": value}) is value
        assert evaluate_expression("X if 1 else 0", {"X": value}) is value


# ---- a caller's array of those element types, read by an operator or a function ----------------

REFUSED = {
    "datetime64": np.array(["2024-01-02T00:00", "2024-07-03T00:00"], "datetime64[ns]"),
    "timedelta64": np.array([1, 2], "timedelta64[s]"),
    "complex": np.array([1 + 2j, 3j]),
    "bytes": np.array([b"a", b"bc"]),
    "void": np.zeros(2, "V4"),
}

# Every formula reads the elements of X: none may give a null or a zero in their place.
READING = ["get_month(X)", "to_iso_format(X)", 'is_bday(X, "BR")',
           'dates_diff(X, "20251231", "B", "BR")', "cast_float(X)", "cast_date(X)", "sum(X)",
           "max(X)", "at(X, 0)", "X == X", "X != 1", "X < 1", "X + 1", "sort(X)", "top(X, 1)",
           "unique(X)", "1 in X", "upper(X)", "concatenate(X, [1])"]


@pytest.mark.parametrize("key", REFUSED)
def test_caller_arrays_of_refused_element_types_raise_where_read(key):
    value = REFUSED[key]
    message = f"unsupported array element type {value.dtype}"  # NumPy's own text of the dtype
    for formula in READING:
        with pytest.raises(TypeError) as raised:
            evaluate_expression(formula, {"X": value})
        assert str(raised.value) == message, formula
    with pytest.raises(TypeError, match=r"^unsupported array element type "):
        get_functions()["sum"](value)
    # Not read, it is the caller's own object, measured by Python.
    assert evaluate_expression("X", {"X": value}) is value
    assert evaluate_expression("len(X)", {"X": value}) == len(value)
    assert get_functions()["len"](value) == len(value)


def test_a_pandas_datetime64_column_is_refused_where_read():
    pd = pytest.importorskip("pandas")
    d = pd.to_datetime(pd.Series(["2024-01-02", "2024-07-03"])).to_numpy()
    with pytest.raises(TypeError, match=r"^unsupported array element type datetime64\[ns\]$"):
        evaluate_expression("get_month(d)", {"d": d})
    with pytest.raises(ValueError, match=r"^Invalid type for vectorial argument d, "):
        Expression().solve("get_month(d)", {"d": d})


PASSED_CHILD = r"""
import json
import numpy as np
import orvanta.sdk.engines.expression.functions.list as functions_list
SEEN = []
functions_list.func_touch = lambda x: (SEEN.append(x), x)[1]
from orvanta.sdk.engines.expression.interpreter import Eval, evaluate_expression, parse_expression
out = []
for value in [np.array([1 + 2j]), np.array(["2024-01-02"], "datetime64[D]"), np.array([b"x"])]:
    SEEN.clear()
    row = [evaluate_expression("touch(X)", {"X": value}) is value,
           evaluate_expression("len(touch(X))", {"X": value}),
           Eval({"X": value}).visit(parse_expression("touch(X)")) is value]
    row.append(len(SEEN) == 3 and all(x is value for x in SEEN))
    try:
        evaluate_expression("sum(touch(X))", {"X": value})
        row.append("no error")
    except TypeError as e:
        row.append(str(e))
    out.append(row)
print(json.dumps(out))
"""


def test_caller_arrays_of_refused_element_types_reach_python_functions_as_themselves():
    got = run_python(PASSED_CHILD)
    for row, dtype in zip(got, ["complex128", "datetime64[D]", "|S1"]):
        assert row == [True, 1, True, True, f"unsupported array element type {dtype}"]


# ---- a caller's str through solve is the object Python functions receive ---------------------

IDENTITY_CHILD = r"""
import json
import orvanta.sdk.engines.expression.functions.list as functions_list
SEEN = []
functions_list.func_touch = lambda x: (SEEN.append(x), x)[1]
from expression import Expression
out = []
for s in ["t" * 40, "ab", "t" * 12, "t" * 13, "é" * 20, "\U0001d11ex", "a\0b", "x" * 100_000]:
    row = []
    for formula, args in [
        ("touch(X)", {"X": s}),
        ("touch(Y)", {"X": 1.5, "Y": s, "Z": [1, 2]}),
        ("touch(X) if 1 else 0", {"X": s}),
        ('str_concat("a", touch(X))', {"X": s}),
        ("touch(Z) if touch(X) else 0", {"Z": 2.5, "X": s}),
    ]:
        SEEN.clear()
        r = Expression().solve(formula, args)
        handed = [x for x in SEEN if isinstance(x, str)]
        row.append([bool(handed) and all(x is s for x in handed),
                    r is s if formula.startswith("touch(X)") or formula.startswith("touch(Y)")
                    else None])
    out.append(row)
print(json.dumps(out))
"""


def test_solve_hands_a_caller_str_to_python_functions_as_itself():
    for row in run_python(IDENTITY_CHILD):
        for handed, returned in row:
            assert handed is True
            assert returned in (True, None)


# ---- len and count answer a subclass's own __len__ -------------------------------------------

class L2(list):
    def __len__(self):
        return 99


class T2(tuple):
    def __len__(self):
        return 7


class S2(str):
    def __len__(self):
        return 42


class A2(np.ndarray):
    def __len__(self):
        return 5


class Refusing(list):
    def __len__(self):
        raise RuntimeError("no length today")


@pytest.mark.parametrize("value", [
    L2([1]), T2((1, 2)), S2("abc"), np.arange(3).view(A2),
    [1, 2], (1,), "héllo", np.arange(4), np.array(["a", "b", "c"]), np.array([None, 1]),
], ids=lambda v: type(v).__name__)
def test_len_and_count_are_pythons_len(value):
    for name in ("len", "count"):
        assert evaluate_expression(f"{name}(X)", {"X": value}) == len(value)
        assert get_functions()[name](value) == len(value)


def test_what_a_subclass_len_raises_reaches_the_caller():
    with pytest.raises(RuntimeError, match="no length today"):
        evaluate_expression("len(X)", {"X": Refusing([1])})
    with pytest.raises(RuntimeError, match="no length today"):
        get_functions()["count"](Refusing([1]))
