"""The caller's own objects at every crossing between Python and the engine, beyond the
arguments handed back (test_host_values.py): Python rows and the coercing helpers' operations,
elements read out of object arrays, results gathered into arrays, views, results the engine
left unchanged, lists written into object arrays, the mapping's own KeyError and solve."""
import datetime
import enum
import json
import os
import subprocess
import sys

import numpy as np
import pytest

from expression import Expression
from orvanta.core.datetime import Date, DateTime
from orvanta.sdk.engines.expression.functions.base import (
    cast_date, float_vectorize, get_functions, string_vectorize)
from orvanta.sdk.engines.expression.interpreter import Eval, evaluate_expression, parse_expression

F = get_functions()


def O(*values):  # noqa: E743 (an object array of the values given, each stored as it is)
    out = np.empty(len(values), dtype=object)
    for i, v in enumerate(values):
        out[i] = v
    return out


def read_only(a):
    a.flags.writeable = False
    return a


# ---- Python rows, in a fresh interpreter where they are bound before the table is built ----

ROWS_CHILD = r"""
import json
import numpy as np
from orvanta.core.datetime import Date
import orvanta.sdk.engines.expression.functions.list as functions_list
from orvanta.sdk.engines.expression.functions.base import vectorize

seen = []
def func_probe(*args):
    seen.append(args)
    return args[0]

STORED = {"list": [1, 2], "array": np.array([1.0]), "str": "s" * 10_000, "tuple": (1, "a"),
          "Date": Date(2023, 7, 4), "dict": {"k": 1}}
def func_give(key):
    return STORED[key]

elements = []
def element(v):
    elements.append(v)
    return v

def func_swap_item(x):  # the caller replaces an item of their container while the formula runs
    x[1] = 9.5
    return 0

def func_swap_texts(x):  # ... or every item, with new texts (the old ones are freed)
    x[:] = [f"new {i} é" for i in range(len(x))]
    return "new 1 é"

functions_list.func_probe = func_probe
functions_list.func_give = func_give
functions_list.func_vprobe = vectorize(element)
functions_list.func_swap_item = func_swap_item
functions_list.func_swap_texts = func_swap_texts

from orvanta.sdk.engines.expression.interpreter import evaluate_expression as ev

def handed_through(x):
    out = ev("probe(X)", {"X": x})
    return out is x and seen[-1][0] is x

a32 = np.array([1, 2], dtype=np.int32)
text = "t" * 10_000
arr = np.array([1.0, 2.0])
cases = {
    "float64 array": lambda: handed_through(np.array([1.0, 2.0])),
    "int64 array": lambda: handed_through(np.array([1, 2])),
    "bool array": lambda: handed_through(np.array([True, False])),
    "read-only array": lambda: handed_through(np.frombuffer(b"\0" * 16)),
    "int32 array": lambda: handed_through(np.array([1, 2], dtype=np.int32)),
    "host list": lambda: handed_through([1, "a", None]),
    "host list of floats": lambda: handed_through([1.5, 2.5]),
    "tuple": lambda: handed_through((1, 2)),
    "long text": lambda: handed_through("x" * 100_000),
    "Date": lambda: handed_through(Date(2023, 7, 4)),
    "dict": lambda: handed_through({"k": [1]}),
    "int32 used twice is one object":
        lambda: ev("probe(X, X)", {"X": a32}) is a32 and seen[-1][0] is seen[-1][1] is a32,
    "an element of an object array":
        lambda: ev("probe(at(X, 1))", {"X": np.array([None, text], dtype=object)}) is text,
    "an element of a list of floats":
        lambda: (lambda x: ev("probe(at(X, 1))", {"X": x}) is x[1])([0.5, 2.0**70]),
    "a view shares the memory":
        lambda: np.shares_memory(ev("probe(slice(X, 1))", {"X": arr}), arr),
    "a computed value is new":
        lambda: ev("probe(X + 0)", {"X": arr}) is not arr,
}
for key, value in STORED.items():
    cases[f"returned stored {key}"] = lambda key=key, value=value: ev(f'give("{key}")', {}) is value
obj = np.array([text, Date(2023, 7, 4), None, 1.5, 10**12], dtype=object)
def vectorized():
    out = ev("vprobe(X)", {"X": obj})
    return [e is s for e, s in zip(elements, obj)] == [True] * 5 and out[1] is obj[1]
cases["vectorize hands each stored element"] = vectorized
texts = np.array(["usd", None, 2.5, True], dtype=object)  # read only when an element is needed
cases["an object column of texts handed through"] = lambda: handed_through(texts)
def vectorized_texts():
    elements.clear()
    out = ev("vprobe(X)", {"X": texts})
    return [e is s for e, s in zip(elements, texts)] == [True] * 4 and out[0] is texts[0]
cases["vectorize hands each stored text"] = vectorized_texts
cases["an object column of texts computed with"] = lambda: ev(
    'X == "usd"', {"X": texts}).tolist() == [True, False, False, False]
# An object array or a list is read as it stands after Python code replaced an item, as NumPy
# and Python read it (the caller's very object).
def replaced(x):
    out = ev("at(X, swap_item(X) + 1)", {"X": x})
    return out == 9.5 and type(out) is float and x[1] == 9.5 and out is x[1]
cases["an item replaced meanwhile (object array)"] = lambda: replaced(
    np.array([None, 1.5], dtype=object))
cases["an item replaced meanwhile (list)"] = lambda: replaced([None, 1.5])
cases["an item replaced meanwhile (list of floats)"] = lambda: replaced([0.5, 1.5])
# An object column read where it lies is read as it stands after Python code replaced its
# items, as NumPy reads it: compared, read by a string function, gathered (holding the items
# now standing) and converted after it.
def texts_replaced(text, want):
    x = np.array(["ab", "new 1 é", None, "ñ"], dtype=object)
    out = ev(text, {"X": x})
    kept = all(o is i for o, i in zip(out, x)) if text.startswith("append") else True
    return x[0] == "new 0 é" and np.asarray(out).tolist() == want and kept
new = ["new 0 é", "new 1 é", "new 2 é", "new 3 é"]
for text, want in (('X == swap_texts(X)', [False, True, False, False]),
                   ('center(X, len(swap_texts(X)) - 2)', new),
                   ('append(X, swap_texts(X))', new + ["new 1 é"]),
                   ('at(X, len(swap_texts(X)) - 4)', "new 3 é")):
    cases[f"texts replaced meanwhile: {text}"] = lambda text=text, want=want: texts_replaced(
        text, want)
print(json.dumps({name: bool(check()) for name, check in cases.items()}))
"""


def test_python_rows_get_and_give_the_callers_own_objects():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", ROWS_CHILD], capture_output=True, text=True,
                         env=env, timeout=120)
    assert out.returncode == 0, out.stderr
    results = json.loads(out.stdout)
    assert [name for name, ok in results.items() if not ok] == []


# ---- the coercing helpers' operations ------------------------------------------------------

@pytest.mark.parametrize("x", [np.array([1, 2]), np.array([1.5, 2.5]), np.array([True, False])],
                         ids=["int64", "float64", "bool"])
def test_float_vectorize_hands_a_numeric_array_to_the_operation_itself(x):
    got = []
    out = float_vectorize(lambda v: got.append(v) or v, False, None, x)
    assert got[0] is x and out is x


# (helper over an operation, results the operation may give back whole)
HELPERS = [
    ("float_vectorize", lambda op: float_vectorize(op, False, None, np.array([1.0, 2.0])),
     [np.array([3.0, 4.0]), np.array([[1, 2]]), np.array([True]), np.array([1.0, 2.0])[::-1]]),
    ("string_vectorize", lambda op: string_vectorize(op, None, ["a", "b"]),
     [np.array(["x", "y"]), np.array([3.0, 4.0]), np.array([[1, 2]]), O("A", 1)]),
]


@pytest.mark.parametrize("helper,results", [h[1:] for h in HELPERS], ids=[h[0] for h in HELPERS])
def test_a_result_no_default_was_put_into_is_that_object(helper, results):
    for made in results:
        assert helper(lambda v: made) is made


def test_a_zero_dimensional_result_still_gives_its_single_element():
    out = float_vectorize(lambda v: np.array(4.0), False, None, 2)
    assert type(out) is np.float64 and out == 4.0
    out = string_vectorize(lambda v: np.array("AB"), None, "ab")
    assert type(out) is np.str_ and out == "AB"


@pytest.mark.parametrize("result", [5, "abc", None], ids=["int", "str", "None"])
@pytest.mark.parametrize("value", [1, np.array([1.0, 2.0])], ids=["scalar", "array"])
def test_float_vectorize_reads_the_dimensions_of_what_the_operation_gives(result, value):
    with pytest.raises(AttributeError) as raised:
        float_vectorize(lambda v: result, False, None, value)
    assert str(raised.value) == f"'{type(result).__name__}' object has no attribute 'ndim'"


# ---- elements of object arrays -------------------------------------------------------------

ELEMENTS = {
    "float64 array": np.array([1.0, 2.0]),
    "int32 array": np.array([1, 2], dtype=np.int32),
    "str": "s" * 1000,
    "Date": Date(2023, 7, 4),
    "datetime.date": datetime.date(2023, 1, 1),
    "dict": {"k": 1},
    "list": [1, 2],
    "float32": np.float32(1.5),
    "float": 1.5,
    "-0.0": -0.0,
    "NaN": float("nan"),
    "int": 10**12,
    "one-character str": "a",
}


@pytest.mark.parametrize("name", list(ELEMENTS))
def test_an_element_read_out_of_an_object_array_is_the_stored_object(name):
    v = ELEMENTS[name]
    x = O(None, v)
    assert evaluate_expression("at(x, 1)", {"x": x}) is v
    assert F["at"](x, 1) is v and F["last"](x) is v
    assert F["filter"](x, np.array([False, True]))[0] is v
    for items in ([None, v], (None, v)):
        assert evaluate_expression("at(x, 1)", {"x": items}) is v
        assert F["last"](items) is v


def test_a_place_stays_with_the_value_not_with_the_position():
    x = O(1.5, 2.5, "t" * 20)
    for text in ("flip(x)", "sort(slice(x, 0, 2))"):
        out = evaluate_expression(text, {"x": x})
        assert {id(e) for e in out} <= {id(e) for e in x}, text
    written = evaluate_expression("map(x, [True, False, False], 9.0)", {"x": x})
    assert written[0] == 9.0 and written[0] is not x[0] and written[1] is x[1]
    moved = evaluate_expression("map(x, [True, False, False], at(x, 1))", {"x": x})
    assert moved[0] is x[1] and moved[1] is x[1]
    assert x[0] == 1.5  # the caller's array is not written
    # Computed from a caller's item, a value is new.
    assert evaluate_expression("at(x, 0) + 0", {"x": x}) is not x[0]


# ---- an object column changed by Python code the engine does not call ----------------------

class ChangingMapping(dict):
    """Variables whose read of `y` changes the column `x` read before it (Python code the
    engine does not call, as another thread's or a finalizer's would be)."""

    def __init__(self, change, **variables):
        super().__init__(**variables)
        self.change = change

    def __getitem__(self, key):
        if key == "y":
            self.change(dict.__getitem__(self, "x"))
        return dict.__getitem__(self, key)


CHANGES = {
    # new texts, so the ones read are freed
    "every item replaced": lambda x: x.__setitem__(slice(None), [f"n{i}é" for i in range(len(x))]),
    "an item replaced by a list": lambda x: x.__setitem__(1, [1, 2]),
    "shrunk": lambda x: x.resize(2, refcheck=False),
    "grown": lambda x: x.resize(6, refcheck=False),
}
# (expression, y): each reads x, then y, then works on x
CHANGED_USES = [("x == y", "n1é"), ("x in y", ["n1é", "c"]), ("center(x, y)", 5),
                ("concatenate(x, y)", O("q")), ("append(x, y)", "z"), ("insert(x, 1, y)", "z"),
                ("delete(x, y)", 0), ("at(x, y)", 1)]


@pytest.mark.parametrize("change", list(CHANGES))
@pytest.mark.parametrize("text, y", CHANGED_USES, ids=[u[0] for u in CHANGED_USES])
def test_an_object_column_changed_meanwhile_is_read_as_it_then_stands(change, text, y):
    # The use reads the array as NumPy would at that operation: as a fresh read of it gives.
    x = O("a", "ñ", "c", None)
    got = evaluate_expression(text, ChangingMapping(CHANGES[change], x=x, y=y))
    want = evaluate_expression(text, {"x": x, "y": y})
    assert type(got) is type(want)
    if isinstance(want, np.ndarray):
        assert (got.dtype, got.shape) == (want.dtype, want.shape)
        got, want = got.tolist(), want.tolist()
    assert got == want


# ---- gathering as np.array gathers ---------------------------------------------------------

@pytest.mark.parametrize("default", [[1, 2], ["x", "yz"], (1.5, 2)], ids=["ints", "texts", "tuple"])
def test_equal_length_defaults_stack_as_numpy_stacks_them(default):
    out = F["cast_date"](np.array(["a", "b"]), default)
    expected = np.array([default, default])
    assert out.dtype == expected.dtype and out.tolist() == expected.tolist()


def test_ragged_results_raise_numpys_error():
    with pytest.raises(ValueError) as numpy_error:
        np.array([Date(2023, 7, 4), [1, 2]])
    with pytest.raises(ValueError) as raised:
        F["cast_date"](np.array(["20230704", "b"]), [1, 2])
    assert str(raised.value) == str(numpy_error.value)


class MyDate(Date):
    pass


@pytest.mark.parametrize("default", [
    {"k": 1}, Date(2023, 1, 2), datetime.date(2023, 1, 2), datetime.datetime(2023, 1, 2, 3, 4),
    MyDate(2023, 1, 2), DateTime(2023, 1, 2, 3, 4)], ids=lambda d: type(d).__name__)
def test_gathered_objects_are_the_callers_own(default):
    out = F["cast_date"](np.array(["a", "b"]), default)
    assert out.dtype == object and out[0] is default and out[1] is default


def test_an_object_array_of_numeric_parts_holds_host_values():
    literal = "[[1, 2], [None, 3]]"
    assert type(evaluate_expression(f"at(at({literal}, 0), 0)", {})) is int
    # Host booleans add as numbers, NumPy's as "or".
    text = f"(at(at({literal}, 0), 0) == 1) + (at(at({literal}, 0), 0) == 1)"
    assert Expression().solve(text, {}) == 2


# ---- views leave as views -------------------------------------------------------------------

VIEWS = [
    ("flip(a)", lambda a: a[::-1]),
    ("slice(a, None, None, 2)", lambda a: a[::2]),
    ("slice(a, None, None, -1)", lambda a: a[::-1]),
    ("slice(a, 4, None, -2)", lambda a: a[4::-2]),
    ("at(flip(m), 1)", lambda m: m[::-1, ::-1][1]),
]


@pytest.mark.parametrize("make", [lambda: np.arange(6.0), lambda: np.arange(6),
                                  lambda: np.arange(6) % 2 == 0], ids=["float64", "int64", "bool"])
@pytest.mark.parametrize("text,numpy_view", VIEWS, ids=[v[0] for v in VIEWS])
def test_a_view_shares_the_callers_memory_and_flags(make, text, numpy_view):
    a = make()
    m = a.reshape(2, 3)
    out = evaluate_expression(text, {"a": a, "m": m})
    expected = numpy_view(m if "m" in text else a)
    assert np.shares_memory(out, a) and out.strides == expected.strides
    np.testing.assert_array_equal(out, expected)
    out[0] = not out[0] if out.dtype == bool else 99
    assert expected[0] == out[0]  # the write reached the caller's array
    ro = read_only(make())
    view = evaluate_expression(text, {"a": ro, "m": ro.reshape(2, 3)})
    assert not view.flags.writeable


# ---- an unchanged result is the argument itself ---------------------------------------------

@pytest.mark.parametrize("e", [np.array([]), np.empty((2, 0)), np.array([], dtype=np.int32)],
                         ids=["1-d", "2x0", "int32"])
def test_an_empty_array_comes_back_itself(e):
    assert F["map"](e, True, 1.0) is e
    assert evaluate_expression("map(e, True, 1.0)", {"e": e}) is e
    assert F["where"](e, ">", 1) is e
    assert F["where"](np.array([]), ">", 1, e) is e


TEXT = "abc" * 100


@pytest.mark.parametrize("text", ["slice(s)", "slice(s, 0, 1000000)", "slice(s, -1000000)",
                                  "slice(s, None, None, 1)"])
def test_a_whole_slice_of_a_str_or_tuple_is_that_object(text):
    t = (1, "a")
    assert evaluate_expression(text, {"s": TEXT}) is TEXT
    assert evaluate_expression(text, {"s": t}) is t
    listed = [1, 2]
    out = evaluate_expression(text, {"s": listed})
    assert out == listed and out is not listed  # as Python's list slicing


def test_a_text_regex_left_as_it_was_is_that_str():
    assert F["regex"](TEXT, r"\d", "clean") is TEXT
    assert evaluate_expression(r'regex(s, "\d", "clean")', {"s": TEXT}) is TEXT
    assert F["regex"](TEXT, "b", "clean") == TEXT.replace("b", "")


def test_conditional_display_writes_into_a_zero_dimensional_array():
    x = np.array(3.0)
    assert F["conditional_display"](x, ">", 2, 10) is x
    assert float(x) == 10.0


class Tagged(float):
    pass


SCALARS = [np.float32(1.5), np.int32(3), np.float16(1.5), np.uint8(3), datetime.date(2023, 1, 1),
           datetime.datetime(2023, 1, 1, 12, tzinfo=datetime.timezone.utc),
           datetime.datetime(2023, 1, 1, 12), Tagged(2.5), 10**15 + 1]

IDENTITY_ROUTES = {
    "global": lambda v: F["global"](v),
    "first_day": lambda v: F["first_day"](v),
    "display": lambda v: F["display"](v),
    "conditional (true)": lambda v: F["conditional"](True, v, 0),
    "conditional (false)": lambda v: F["conditional"](False, 0, v),
    "cast_date default": lambda v: cast_date(None, default=v),
    "port_attribute": lambda v: F["port_attribute"](np.array([]), v),
    "single_value": lambda v: F["single_value"](np.array([1, 2]), v),
    "cast_string": lambda v: F["cast_string"](None, v),
    "conditional_display w": lambda v: F["conditional_display"](5, ">", 2, v),
    "evaluate_expression": lambda v: evaluate_expression("global(v)", {"v": v}),
    "Eval": lambda v: Eval({"v": v}).visit(parse_expression("conditional(True, v, 0)")),
}


@pytest.mark.parametrize("route", list(IDENTITY_ROUTES))
def test_a_scalar_handed_back_untouched_is_the_callers_object(route):
    for v in SCALARS:
        assert IDENTITY_ROUTES[route](v) is v, type(v).__name__


def test_a_computed_result_keeps_numpys_type():
    assert type(evaluate_expression("x * 1", {"x": np.float32(1.5)})) is np.float64
    assert type(evaluate_expression("x + 0", {"x": np.int32(3)})) is np.int64
    assert type(evaluate_expression("x * 1", {"x": Tagged(2.5)})) is float


# ---- written as given ----------------------------------------------------------------------

def numpy_assign(target, mask, value):
    out = target.copy()
    out[mask] = value
    return out


WRITES = [
    ("insert a list", lambda: F["insert"](O(None, 2), 0, [1, "a"]),
     lambda: np.insert(O(None, 2), 0, [1, "a"])),
    ("insert a tuple", lambda: F["insert"](O(None, 2), 1, (True, 2.5)),
     lambda: np.insert(O(None, 2), 1, (True, 2.5))),
    ("map a list", lambda: F["map"](O(None, 2, 3), [False, True, True], [1, 2.5]),
     lambda: numpy_assign(O(None, 2, 3), np.array([False, True, True]), [1, 2.5])),
    ("map booleans", lambda: F["map"](O(None, 2, 3), [False, True, True], [True, 2]),
     lambda: numpy_assign(O(None, 2, 3), np.array([False, True, True]), [True, 2])),
    ("map an array", lambda: F["map"](O(None, 2, 3), [False, True, True], np.array([True, 2])),
     lambda: numpy_assign(O(None, 2, 3), np.array([False, True, True]), np.array([True, 2]))),
]


@pytest.mark.parametrize("name,engine,numpy", WRITES, ids=[w[0] for w in WRITES])
def test_values_go_into_an_object_array_as_numpy_puts_them(name, engine, numpy):
    got, expected = engine(), numpy()
    assert [(type(v), v) for v in got] == [(type(v), v) for v in expected]


# ---- the mapping's own KeyError ------------------------------------------------------------

class Missing(KeyError):
    pass


class Refusing:
    """A mapping that raises one kept error for every name."""

    def __init__(self, error):
        self.error = error

    def __getitem__(self, name):
        raise self.error


@pytest.mark.parametrize("error", [KeyError("x"), Missing("x", "more")],
                         ids=["KeyError", "subclass"])
@pytest.mark.parametrize("evaluate", [
    lambda m: evaluate_expression("x + 1", m),
    lambda m: Eval(m).visit(parse_expression("1 + x")),
], ids=["evaluate_expression", "Eval"])
def test_variable_not_found_is_caused_by_the_mappings_own_error(error, evaluate):
    with pytest.raises(KeyError) as raised:
        evaluate(Refusing(error))
    assert raised.value.args == ("Variable not found: 'x'",)
    assert raised.value.__cause__ is error


def test_a_dicts_missing_key_is_the_cause():
    with pytest.raises(KeyError) as raised:
        evaluate_expression("y", {"x": 1})
    assert type(raised.value.__cause__) is KeyError and raised.value.__cause__.args == ("y",)


# ---- solve ---------------------------------------------------------------------------------

class Text(str):
    pass


class Level(enum.IntEnum):
    HIGH = 3


# (a caller's scalar of a subclass, a formula computing a new value from it, its type)
SUBCLASSES = [(Text("caller"), 'x + ""', str), (Level.HIGH, "x + 0", int),
              (Tagged(2.5), "x + 0", float)]


@pytest.mark.parametrize("v,computing,plain", SUBCLASSES,
                         ids=[type(c[0]).__name__ for c in SUBCLASSES])
def test_solve_hands_a_callers_scalar_back_as_their_object(engine, v, computing, plain):
    assert engine.solve("x", {"x": v}) is v
    assert engine.solve("x if True else 0", {"x": v}) is v
    computed = engine.solve(computing, {"x": v})
    assert computed == v and type(computed) is plain


def test_solve_still_gives_none_for_a_nan_subclass(engine):
    assert engine.solve("x", {"x": Tagged("nan")}) is None
    assert engine.solve("x", {"x": np.float32(1.5)}) == 1.5  # a NumPy scalar leaves as a host float
    assert type(engine.solve("x", {"x": np.float32(1.5)})) is float
