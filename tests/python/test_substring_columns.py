"""has_substring and is_substring with one side a column (<U, object, list or tuple; views,
2-d, empty, one element): each element answers as the function answers for that element and
the other side alone (the per-element way), and as Python's `in` on their texts (trailing NULs
dropped, as a text array drops them); the result is a boolean array of the column's shape; two
columns are refused. A column of patterns in one text is the mirror family."""
import datetime

import numpy as np
import pytest

from orvanta.sdk.engines.expression.functions.base import get_functions
from orvanta.sdk.engines.expression.interpreter import evaluate_expression

from conftest import run_python

F = get_functions()

# Texts of the columns: short codes, accented names, lengths around the 12 bytes a text keeps
# inline (in bytes: 11, 12, 13; two-, three- and four-byte characters across the boundary),
# trailing and interior NULs.
CODES = ["abc1", "abc10", "c1", "", "xc1c1", "abc999"]
NAMES = ["Itaú Unibanco", "Petrobrás", "Vale do Rio Doce", "rás", "ás", "Açúcar", "€uro"]
INLINE = ["a" * 11, "a" * 12, "a" * 13, "é" * 6, "é" * 5 + "ab", "x" * 11 + "é", "🙂" * 3,
          "🙂" * 3 + "a", "€" * 4 + "a"]
NULS = ["a\x00", "\x00", "ab\x00\x00", "a\x00b", ""]
TEXTS = {"codes": CODES, "names": NAMES, "inline": INLINE, "NULs": NULS, "one": ["ás"]}
PATTERNS = ["", "c1", "a", "a" * 12, "a" * 13, "é", "éa", "ás", "rás", "🙂a", "€a", "\x00",
            "a\x00", "b", "Unibanco", None]


def forms(texts):
    """The column in each form that reads differently: (name, column)."""
    u = np.array(texts)
    yield "<U", u
    yield "object", np.array(texts, dtype=object)
    yield "list", list(texts)
    yield "tuple", tuple(texts)
    yield "<U reversed view", u[::-1]
    yield "<U strided view", np.repeat(u, 2)[::2]
    yield "object strided view", np.array(texts * 2, dtype=object)[::2]
    if len(texts) % 2 == 0:
        yield "<U 2-d", u.reshape(2, -1)
        yield "object 2-d", np.array(texts, dtype=object).reshape(2, -1)
        yield "list of lists", [list(texts[: len(texts) // 2]), list(texts[len(texts) // 2:])]


def elements(x):
    """The column's elements in C order, each as the per-element way receives it."""
    if isinstance(x, (list, tuple)):
        return [e for row in x for e in row] if x and isinstance(x[0], list) else list(x)
    return list(x.flat)


def shape_of(x):
    return np.array(x, dtype=object).shape


def text(s):
    return s.rstrip("\x00")


def check_column(got, x, per_element):
    want = np.array([per_element(e) for e in elements(x)], dtype=bool).reshape(shape_of(x))
    assert isinstance(got, np.ndarray) and got.dtype == bool and got.shape == want.shape, got
    assert (got == want).all(), (got, want)


# (family, expression, the answer for one element `e` of x and the scalar t, Python's answer)
FAMILIES = [
    ("pattern fixed", "has_substring(x, t)", lambda e, t: F["has_substring"](e, t),
     lambda s, t: text(t) in text(s)),
    ("pattern fixed", "is_substring(t, x)", lambda e, t: F["is_substring"](t, e),
     lambda s, t: text(t) in text(s)),
    ("text fixed", "is_substring(x, t)", lambda e, t: F["is_substring"](e, t),
     lambda s, t: text(s) in text(t)),
    ("text fixed", "has_substring(t, x)", lambda e, t: F["has_substring"](t, e),
     lambda s, t: text(s) in text(t)),
]


@pytest.mark.parametrize("family, expression, per_element, python_in", FAMILIES,
                         ids=[f"{f[0]}: {f[1]}" for f in FAMILIES])
@pytest.mark.parametrize("name", TEXTS)
def test_columns_of_texts_answer_element_by_element(family, expression, per_element, python_in,
                                                    name):
    for form, x in forms(TEXTS[name]):
        for t in PATTERNS + TEXTS[name][:2]:
            got = evaluate_expression(expression, {"x": x, "t": t})
            check_column(got, x, lambda e: per_element(e, t))
            check_column(got, x, lambda e: t is not None and python_in(str(e), t))
    # The table's own call reads the caller's column the same way.
    x = np.array(TEXTS[name])
    check_column(F["has_substring"](x, "a"), x, lambda e: "a" in text(e))


# Columns whose elements are not all texts: None answers false (its text "None" is never
# searched), the rest are written as cast_string writes them.
MIXED = [None, "None", 1, 12.5, float("nan"), True, False, -3, "Fa", np.int64(7), np.str_("nan"),
         datetime.date(2023, 12, 3), datetime.datetime(2023, 12, 3, 15, 30)]
MIXED_PATTERNS = ["", "None", "No", "1", "12.5", "nan", "Tr", "Fa", "-3", "7", "1203",
                  "20231203 15:30:00", None, 12, True]


@pytest.mark.parametrize("family, expression, per_element, python_in", FAMILIES,
                         ids=[f"{f[0]}: {f[1]}" for f in FAMILIES])
def test_columns_of_other_values_answer_element_by_element(family, expression, per_element,
                                                           python_in):
    for x in (np.array(MIXED, dtype=object), MIXED, tuple(MIXED),
              np.array([None, "a", 1.5, True], dtype=object), [None], [None, None]):
        for t in MIXED_PATTERNS:
            got = evaluate_expression(expression, {"x": x, "t": t})
            check_column(got, x, lambda e: per_element(e, t))


def test_what_the_mixed_column_answers():
    x = np.array([None, "None", 12.5, float("nan"), True, datetime.date(2023, 12, 3)],
                 dtype=object)
    assert evaluate_expression('has_substring(x, "None")', {"x": x}).tolist() == [
        False, True, False, False, False, False]
    assert evaluate_expression('has_substring(x, "n")', {"x": x}).tolist() == [
        False, True, False, True, False, False]
    assert evaluate_expression('is_substring(x, "None 12.5 True 20231203")', {"x": x}).tolist() \
        == [False, True, True, False, True, True]
    assert evaluate_expression("has_substring(x, None)", {"x": x}).tolist() == [False] * 6
    assert evaluate_expression("is_substring(None, x)", {"x": np.array(["a", ""])}).tolist() \
        == [False, False]


# Empty columns answer an empty float array: of the column's shape, but of one dimension when
# it has no rows at all (no row gives no result array to gather).
EMPTY = [
    (np.array([], dtype="<U3"), (0,)),
    (np.array([], dtype=object), (0,)),
    ([], (0,)),
    ((), (0,)),
    (np.empty((3, 0), dtype="<U2"), (3, 0)),
    (np.empty((0, 3), dtype="<U2"), (0,)),
    (np.empty((2, 3, 0), dtype="<U2"), (2, 3, 0)),
    ([[], []], (2, 0)),
]


@pytest.mark.parametrize("x, shape", EMPTY, ids=[str(s) for _, s in EMPTY])
def test_empty_columns_answer_empty_float_arrays(x, shape):
    for expression in ("has_substring(x, t)", "is_substring(t, x)", "is_substring(x, t)",
                       "has_substring(t, x)"):
        for t in ("a", "", None):
            got = evaluate_expression(expression, {"x": x, "t": t})
            assert got.dtype == np.float64 and got.shape == shape, (expression, got)


COLUMNS = [np.array(["a", "b"]), np.array(["a"], dtype=object), ["a"], ("a",), [],
           np.array([], dtype="<U1"), np.array([["a"]]), np.array(["ab", "cd"])[::-1]]


def test_two_columns_are_refused_whatever_their_forms():
    for x in COLUMNS:
        for y in COLUMNS:
            for expression in ("has_substring(x, y)", "is_substring(x, y)"):
                with pytest.raises(TypeError) as e:
                    evaluate_expression(expression, {"x": x, "y": y})
                assert str(e.value) == "Both source and target cannot be arrays."


class Failing:
    def __init__(self, error):
        self.error = error

    def __str__(self):
        raise self.error


def test_what_a_conversion_raises_reaches_the_caller_in_argument_order():
    # A <U row without a UTF-8 form raises as the column's conversion does, even where the
    # other side is null and every answer would be false.
    x = np.array(["ab", "c\ud800", "e"])
    for expression in ("has_substring(x, t)", "is_substring(t, x)", "is_substring(x, t)",
                       "has_substring(t, x)"):
        for t in ("b", None):
            with pytest.raises(UnicodeEncodeError):
                evaluate_expression(expression, {"x": x, "t": t})
    # What str() raises: the side is_substring converts first, its source, raises first.
    column = [Failing(ValueError("column")), "a"]
    scalar = Failing(KeyError("scalar"))
    for expression, error in (("is_substring(x, t)", ValueError), ("has_substring(t, x)", ValueError),
                              ("is_substring(t, x)", KeyError), ("has_substring(x, t)", KeyError)):
        with pytest.raises(error):
            evaluate_expression(expression, {"x": column, "t": scalar})
        with pytest.raises(ValueError):
            evaluate_expression(expression, {"x": column, "t": "a"})


def test_a_scalar_written_as_text_by_its_host_is_searched_for_as_that_text():
    class Code:
        def __str__(self):
            return "c1"

    x = np.array(CODES)
    check_column(evaluate_expression("has_substring(x, t)", {"x": x, "t": Code()}), x,
                 lambda e: "c1" in e)
    assert evaluate_expression("is_substring(x, t)", {"x": [Code(), "z"], "t": "abc1"}).tolist() \
        == [True, False]


# Each search meets a pattern that matches half a million characters before it fails, at each
# of half a million places in every text (about 10^11 comparisons per text for a quadratic
# search), and the mirror case; a column of four such texts in each form.
HOSTILE_CHILD = r"""
import json
import numpy as np
from orvanta.sdk.engines.expression.interpreter import evaluate_expression
X = "a" * 1_000_000
answers = []
for Y in ("a" * 500_000 + "b", "b" + "a" * 500_000):
    for form in (np.array, lambda c: np.array(c, dtype=object), list):
        answers.append(evaluate_expression("has_substring(x, t)", {"x": form([X] * 4), "t": Y}).tolist())
        answers.append(evaluate_expression("is_substring(x, t)", {"x": form([Y] * 4), "t": X}).tolist())
print(json.dumps(answers))
"""


def test_searches_over_a_column_stay_linear_on_hostile_patterns():
    # A linear search answers within a second; a quadratic one would take hours.
    assert run_python(HOSTILE_CHILD) == [[False] * 4] * 12


# The other side's str() gives the caller's <U rows back to the allocator and reuses them:
# the column was converted before, so its texts are those it held at the call.
MOVED_CHILD = r"""
import json
import numpy as np
from orvanta.sdk.engines.expression.interpreter import evaluate_expression
x = np.array(["abc", "xyz"] * 100_000)
class Text:
    def __str__(self):
        x.resize(1, refcheck=False)
        np.ones(10**6)
        return "abcxyz"
got = evaluate_expression("is_substring(x, t)", {"x": x, "t": Text()})
print(json.dumps([got.dtype.name, len(got), bool(got.all())]))
"""


def test_a_column_moved_by_the_other_sides_host_code_answers_as_it_stood():
    assert run_python(MOVED_CHILD) == ["bool", 200_000, True]
