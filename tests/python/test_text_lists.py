"""A caller's plain list (or tuple) of str through evaluate_expression and the table's direct
calls: read in one pass, it answers as np.array of it answers (NumPy the oracle), stays the
caller's own list where it is handed back or its items are, and stays a host list where lists
and arrays differ (vectorize refuses it, `len` is the list's); solve is unchanged."""
import datetime

import numpy as np
import pytest

from expression import Expression
from orvanta.sdk.engines.expression.functions.base import get_functions
from orvanta.sdk.engines.expression.interpreter import evaluate_expression

from conftest import run_python

ASCII = ["CP0007", "CP0100", "CP0007", "", "cp0007"]
MIXED = ["Itaú", " pad ", "𝄞x", "a" * 13, "a\x00b", "é" * 7, "CP0007"]  # around 12 bytes inline
LISTS = {
    "ASCII": ASCII,
    "accented, astral, long and interior NULs": MIXED,
    "one text": ["é"],
    "a tuple": tuple(MIXED),
    "trailing NULs (read item by item)": ["x\x00", "CP0007", "\x00", "é\x00\x00"],
    "a str subclass among them": [type("Code", (str,), {})("CP0007"), "é"],
}
# (expression, NumPy's way on A = np.array(x))
CASES = [
    ("str_len(x)", lambda A: np.char.str_len(A)),
    ("strip(x)", lambda A: np.char.strip(A)),
    ("upper(x)", lambda A: np.char.upper(A)),
    ("concatenate(x, x)", lambda A: np.concatenate([A, A])),
    ('append(x, "zz")', lambda A: np.append(A, "zz")),
    ("sort(x)", lambda A: np.sort(A)),
    ('has_substring(x, "CP0")', lambda A: np.char.find(A, "CP0") >= 0),
    ("flip(x)", lambda A: A[::-1]),
    ("tile(x, 2)", lambda A: np.tile(A, 2)),
    ("len(x)", lambda A: np.array(len(A))),
    ('"CP0007" in x', lambda A: np.array("CP0007" in A.tolist())),
]


def same(got, want):
    want = np.asarray(want)
    got = np.asarray(got)
    assert got.shape == want.shape and got.dtype.kind == want.dtype.kind, (got, want)
    assert (got == want).all(), (got, want)


@pytest.mark.parametrize("name", LISTS)
def test_lists_of_str_answer_as_numpy_arrays_of_them(name):
    x = LISTS[name]
    A = np.array(x)
    F = get_functions()
    for text, numpy_way in CASES:
        same(evaluate_expression(text, {"x": x}), numpy_way(A))
    same(F["concatenate"](x, x), np.concatenate([A, A]))
    # Handed back untouched, the caller's own list; an item read out, the caller's own str.
    assert evaluate_expression("x", {"x": x}) is x
    assert evaluate_expression("at(x, 0)", {"x": x}) is x[0]
    assert evaluate_expression("x if x else 0", {"x": x}) is x
    # solve converts it into a new array as before.
    assert Expression().solve("str_len(X)", {"X": x}) == np.char.str_len(A).tolist()
    assert Expression().solve("X", {"X": x}) == A.tolist()


def test_a_list_of_str_stays_a_host_list():
    # Where Python, NumPy and the Parts tell lists from arrays, as Python's own list.
    x = ["20230626", "20230627"]
    for text in ("get_year(x)", "is_empty(x)"):  # vectorize refuses a plain list
        with pytest.raises(ValueError, match=r"^Input value must be a a NumPy array\.$"):
            evaluate_expression(text, {"x": x})
    assert evaluate_expression("get_year(x)", {"x": np.array(x)}).tolist() == [2023, 2023]
    for text, want in (('x == "20230626"', False), ("x == x", True), ('x != "a"', True),
                       ("x + x", x + x), ("x * 2", x * 2), ("slice(x, 1)", x[1:]),
                       ('str_concat(x, "a")', str(x) + "a")):
        got = evaluate_expression(text, {"x": x})
        assert got == want and type(got) is type(want), text
    with pytest.raises(TypeError, match="'<' not supported between instances of 'list' and 'str'"):
        evaluate_expression('x < "b"', {"x": x})
    with pytest.raises(TypeError, match="unhashable type: 'list'"):
        evaluate_expression('x in ["a"]', {"x": x})


def test_a_python_function_of_the_table_receives_the_very_list_and_its_items():
    got = run_python(r"""
import json
import orvanta.sdk.engines.expression.functions.list as functions_list
seen = []
functions_list.func_touch = lambda v: (seen.append(v), v)[1]
from orvanta.sdk.engines.expression.interpreter import evaluate_expression
L = ["CP0007", "Itaú", "a" * 40]
out = evaluate_expression("touch(x)", {"x": L})
item = evaluate_expression("touch(at(x, 2))", {"x": L})
T = tuple(L)
print(json.dumps([out is L, seen[0] is L, item is L[2], seen[1] is L[2],
                  evaluate_expression("touch(x)", {"x": T}) is T]))
""")
    assert got == [True] * 5


# ---- read only at the first need of its texts --------------------------------------------------

BENCH_ROWS = ["str_len(x)", "concatenate(x, x)", "strip(x)"]


@pytest.mark.parametrize("form", [list, tuple])
def test_the_rows_a_list_is_measured_by_answer_as_the_object_column_and_numpy(form):
    x = form(["CP%04d" % (i % 7) for i in range(50)] + [" Itaú ", "𝄞", "a" * 13])
    objects = np.array(x, dtype=object)
    for text in BENCH_ROWS:
        got = evaluate_expression(text, {"x": x})
        assert got.tolist() == evaluate_expression(text, {"x": objects}).tolist(), text
        same(got, evaluate_expression(text, {"x": np.array(x)}))
    assert evaluate_expression("x", {"x": x}) is x
    assert evaluate_expression("x", {"x": objects}) is objects


def test_a_list_of_str_without_a_utf8_form_fails_wherever_its_texts_are_needed_or_it_leaves():
    for x in (["a", "\ud800"], ("\udc80", "b")):
        for text in ("x", "str_len(x)", "concatenate(x, x)", '"a" in x', "x if x else 0"):
            with pytest.raises(UnicodeEncodeError):
                evaluate_expression(text, {"x": x})
        # Measuring it needs no text.
        assert evaluate_expression("len(x)", {"x": x}) == 2


# A Python function of the table changes the list after the engine has read it and before
# anything needs its texts: the use reads it as it now stands, as a fresh read of the changed
# list does. (`x` is read, handed to `change`, then used.)
CHANGED_LIST = r"""
import json
import numpy as np
import orvanta.sdk.engines.expression.functions.list as functions_list
from orvanta.config import settings
CHANGES = {
    "an item replaced by an int": lambda x: x.__setitem__(1, 5),
    "an item replaced by another str": lambda x: x.__setitem__(0, "ñandú  "),
    "an item replaced by a lone surrogate": lambda x: x.__setitem__(2, "\ud800"),
    "an item replaced by one ending in NUL": lambda x: x.__setitem__(2, "z\x00"),
    "appended to": lambda x: x.append(" zz"),
    "appended to past the size limit": lambda x: x.extend(["q"] * 3),
    "cleared": lambda x: x.clear(),
}
functions_list.func_change = lambda x, how: (CHANGES[how](x), 0)[1]
from orvanta.sdk.engines.expression.interpreter import evaluate_expression
USES = ["str_len(x)", "strip(x)", "concatenate(x, x)", "len(x)", '"ñandú  " in x', "x"]

def outcome(run):
    try:
        got = run()
    except Exception as e:
        return [type(e).__name__, str(e)]
    return got.tolist() if isinstance(got, np.ndarray) else got

settings.ENGINES_EXPRESSION_MAX_ELEMENTS = 6
answers = {}
for how in CHANGES:
    for use in USES:
        L = ["CP0007", " Itaú", "𝄞x ", "CP0100"]
        text = f'{use} if change(x, "{how}") == 0 else 0'
        got = outcome(lambda: evaluate_expression(text, {"x": L}))
        if use == "x" and got is L:
            got = "the caller's list"
        fresh = list(L)
        want = outcome(lambda: evaluate_expression(use, {"x": fresh}))
        if use == "x" and want is fresh:
            want = "the caller's list"
        answers[f"{how}: {use}"] = [got, want]
print(json.dumps(answers))
"""


def test_a_list_changed_before_its_texts_are_needed_is_read_as_it_then_stands():
    answers = run_python(CHANGED_LIST)
    # Measured or handed back, nothing of it is copied: no size limit to pass, which a fresh
    # read of it meets.
    assert answers.pop("appended to past the size limit: len(x)")[0] == 7
    assert answers.pop("appended to past the size limit: x")[0] == "the caller's list"
    for case, (got, want) in answers.items():
        assert got == want, case
    # The changes reach what the uses see.
    assert answers["appended to: len(x)"][0] == 5
    assert answers["cleared: str_len(x)"][0] == []
    assert answers["an item replaced by an int: str_len(x)"][0] == [6, 1, 3, 6]
    assert answers["appended to past the size limit: str_len(x)"][0] == [
        "MemoryError", "Unable to allocate 7 elements for a caller array: over the limit of 6 "
        "(ENGINES_EXPRESSION_MAX_ELEMENTS)"]
    assert answers["an item replaced by a lone surrogate: x"][0][0] == "UnicodeEncodeError"
    assert answers["appended to: x"][0] == "the caller's list"


def test_converting_an_item_that_runs_python_code_reads_the_container_as_it_stood():
    # A date-time's utcoffset() replaces every item of the container being converted (so the
    # items not converted yet are freed): those are converted as the container held them
    # when that conversion began. A list of str at the first need of its texts, a list read
    # item by item, an object column.
    class Replacing(datetime.tzinfo):
        def __init__(self, container):
            self.container = container

        def utcoffset(self, dt):
            self.container[:] = ["w" * 50 for _ in self.container]
            return datetime.timedelta(0)

    for first, form in (("a", list), (None, list), (None, lambda v: np.array(v, dtype=object))):
        x = form([first, None, None, None] + [datetime.date(2023, 1, 2)] * 200)
        x[1] = datetime.datetime(2023, 1, 2, tzinfo=Replacing(x))
        x[3] = float("2.5")
        assert evaluate_expression("at(x, 3)", {"x": x}) == 2.5
