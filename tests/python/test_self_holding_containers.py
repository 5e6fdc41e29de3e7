"""Caller containers that hold themselves or nest very deep, through evaluate_expression.

Each case runs in a fresh interpreter (a crash ends only that case) and is checked against
Python doing the same steps on the same objects: the expression's result beside the Python
expression's, or the caller's own object where the engine hands a container back. Reading a
variable walks nothing: only a use that needs the items meets the depth guard, with Python's
message. Where NumPy has no answer (NumPy 1.24 itself crashes on `a == a` and `a in a` of an
object array holding itself), the table states Python's rules: items compared identity first, as
Python's containers compare them, and membership over an array hashes the probe.
"""

import textwrap

import pytest

from conftest import OBJECTS_CHAIN, run_python

STR_FIRST = 'X = ["a"]; X.append(X)'
NUMBER_FIRST = "X = [1.0]; X.append(X)"
TUPLE = 'L = ["a"]; X = ("a", L); L.append(X)'
DICT = 'd = {}; d["a"] = d'
OBJECTS = 'X = np.empty(2, object); X[0] = "a"; X[1] = X'
ONE_OBJECT = "X = np.empty(1, object); X[0] = X"


def chains(first, make="[{first}, {inner}]", depth=200_000):
    """Two distinct chains `depth` levels deep whose innermost item is `first`."""
    level = make.format(first=first, inner="x")
    return (f"def chain():\n    x = [{first}]\n    for _ in range({depth}):\n"
            f"        x = {level}\n    return x\nX, Y = chain(), chain()")


DEEP_STR = chains('"a"')
DEEP_NUMBER = chains("1.0")
DEEP_TUPLE = chains('"a"', make="({first}, {inner})")
DEEP_NUMBER_TUPLE = chains("1.0", make="({first}, {inner})")
DEEP_DICT = chains("1.0", make="{{'k': {inner}}}")
DEEP_OBJECTS = OBJECTS_CHAIN + "X = objects_chain()\n"

# `upper` of a list: each item's text upper-cased, a nested list's as Python's str writes it.
UPPER = "[str(item).upper() for item in X]"

# (setup, names handed in, formula, the Python expression giving the expected value or error,
# or `is` and the expression whose object comes back)
CASES = [
    (STR_FIRST, "X", "X == X", "X == X"),
    (STR_FIRST, "X", "X != X", "X != X"),
    (STR_FIRST, "X", "X in X", "X in X"),
    (STR_FIRST, "X", "at(X, 1) == X", "X[1] == X"),
    (STR_FIRST, "X", "at(X, 1)", ("is", "X[1]")),
    (STR_FIRST, "X", "X", ("is", "X")),
    (STR_FIRST, "X", "len(X)", "len(X)"),
    (STR_FIRST, "X", "upper(X)", UPPER),
    (STR_FIRST, "X", "sort(X)", "np.sort(X)"),
    (NUMBER_FIRST, "X", "X == X", "X == X"),
    (NUMBER_FIRST, "X", "X != X", "X != X"),
    (NUMBER_FIRST, "X", "X in X", "X in X"),
    (NUMBER_FIRST, "X", "at(X, 1) == X", "X[1] == X"),
    (NUMBER_FIRST, "X", "at(X, 1)", ("is", "X[1]")),
    (NUMBER_FIRST, "X", "X", ("is", "X")),
    (NUMBER_FIRST, "X", "len(X)", "len(X)"),
    (NUMBER_FIRST, "X", "upper(X)", UPPER),
    (NUMBER_FIRST, "X", "2.0 in X", "2.0 in X"),
    (NUMBER_FIRST, "X", "unique(X)", "np.unique(X)"),
    (TUPLE, "X", "X == X", "X == X"),
    (TUPLE, "X", "X in at(X, 1)", "X in X[1]"),
    (TUPLE, "X", "X", ("is", "X")),
    (TUPLE, "X", "len(at(X, 1))", "len(X[1])"),
    (TUPLE, "X", "upper(X)", UPPER),
    (DICT, "d", "len(d)", "len(d)"),
    (DICT, "d", "1 in d", "1 in d"),
    (DICT, "d", '"a" in d', "'a' in d"),
    (DICT, "d", "d", ("is", "d")),
    (DICT, "d", "upper(d)", "str(d).upper()"),
    (DEEP_STR, "X Y", "X == Y", "X == Y"),
    (DEEP_STR, "X Y", "X != Y", "X != Y"),
    (DEEP_STR, "X Y", "X in Y", "X in Y"),
    (DEEP_STR, "X", "X == X", "X == X"),
    (DEEP_STR, "X", "X", ("is", "X")),
    (DEEP_STR, "X", "upper(X)", UPPER),
    (DEEP_NUMBER, "X Y", "X == Y", "X == Y"),
    (DEEP_NUMBER, "X Y", "X != Y", "X != Y"),
    (DEEP_NUMBER, "X Y", "X in Y", "X in Y"),
    (DEEP_NUMBER, "X", "len(X)", "len(X)"),
    (DEEP_NUMBER, "X", "X", ("is", "X")),
    (DEEP_NUMBER, "X", "at(X, 0)", "X[0]"),
    (DEEP_NUMBER, "X", "at(X, 1)", ("is", "X[1]")),
    (DEEP_NUMBER, "X", "X == X", "X == X"),
    (DEEP_NUMBER, "X", "X in X", "X in X"),
    (DEEP_NUMBER, "X", "upper(X)", UPPER),
    (DEEP_NUMBER, "X", "cast_string(X)", "str(X)"),
    (DEEP_NUMBER_TUPLE, "X", "len(X)", "len(X)"),
    (DEEP_NUMBER_TUPLE, "X", "X", ("is", "X")),
    (DEEP_DICT, "X", "len(X)", "len(X)"),
    (DEEP_DICT, "X", "X", ("is", "X")),
    (DEEP_OBJECTS, "X", "len(X)", "len(X)"),
    (DEEP_OBJECTS, "X", "X", ("is", "X")),
    (DEEP_OBJECTS, "X", "at(X, 0)", "X[0]"),
    (DEEP_OBJECTS, "X", "at(X, 1)", ("is", "X[1]")),
    (DEEP_TUPLE, "X Y", "X == Y", "X == Y"),
    (DEEP_TUPLE, "X Y", "X in Y", "X in Y"),
    (DEEP_TUPLE, "X", "X", ("is", "X")),
    (OBJECTS, "X", "X == X", "[X[0] == X[0], X[1] is X[1]]"),
    (OBJECTS, "X", "X in X", "hash(X)"),
    (OBJECTS, "X", "at(X, 1)", ("is", "X[1]")),
    (OBJECTS, "X", "len(X)", "len(X)"),
    (OBJECTS, "X", "X", ("is", "X")),
    (OBJECTS, "X", "global(X)", ("is", "X")),
    (OBJECTS, "X", "str_len(at(X, 0))", "len(X[0])"),
    # NumPy writes the array met again inside itself as "array(..., dtype=object)".
    (OBJECTS, "X", "cast_string(X)", "np.array([str(item) for item in X])"),
    (ONE_OBJECT, "X", "cast_string(X)", "np.array([str(item) for item in X])"),
    (ONE_OBJECT, "X", "upper(X)", "np.array([str(item).upper() for item in X])"),
]

CHILD = """
import json
import numpy as np
from orvanta.sdk.engines.expression.interpreter import evaluate_expression

{setup}

def outcome(run):
    try:
        return ["value", run()]
    except Exception as e:
        return [type(e).__name__, str(e)]

names = {names!r}.split()
engine = outcome(lambda: evaluate_expression({formula!r}, {{n: globals()[n] for n in names}}))
expected = {expected!r}
if isinstance(expected, tuple):
    python = outcome(lambda: eval(expected[1]))
    if engine[0] == python[0] == "value":
        engine[1] = python[1] = engine[1] is python[1]
else:
    python = outcome(lambda: eval(expected))
for side in (engine, python):
    if side[0] == "value":
        value = side[1]
        side[1] = repr(value.tolist() if isinstance(value, (np.ndarray, np.generic)) else value)
print(json.dumps({{"engine": engine, "python": python}}))
"""


@pytest.mark.parametrize("setup,names,formula,expected", CASES,
                         ids=[f"{c[0][:12]}|{c[2]}" for c in CASES])
def test_self_holding_and_deep_containers(setup, names, formula, expected):
    code = CHILD.format(setup=textwrap.dedent(setup.replace("; ", "\n")), names=names,
                        formula=formula, expected=expected)
    answer = run_python(code)
    engine, python = answer["engine"], answer["python"]
    # A value, or the error Python raises, with its message.
    assert engine == python, answer


# Printing a chain of distinct object arrays goes one array deeper per level: past the depth
# guard it raises RecursionError, in the sanitizer build too (whose frames are several times
# larger), rather than running off the stack. NumPy's own message differs by the walk it is in.
@pytest.mark.parametrize("formula", ["cast_string(X)", "upper(X)",
                                     "bizday_after_specific_day(X, 1)"])
def test_printing_a_deep_chain_of_object_arrays_raises_recursion_error(formula):
    code = CHILD.format(setup=DEEP_OBJECTS, names="X", formula=formula, expected="str(X)")
    engine, python = run_python(code).values()
    assert engine == ["RecursionError",
                      "maximum recursion depth exceeded while getting the repr of an object"]
    assert python[0] == "RecursionError"
