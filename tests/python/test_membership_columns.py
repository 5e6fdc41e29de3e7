"""Membership in bool, int64, float64 and date columns, which the engine probes through flat
sets of raw keys: the same answers as np.isin on columns of one kind (NaN never a member,
repeats, keys in arithmetic patterns, the extremes of int64), Python's equality across kinds
(exact between integers and floats), views with strides, and every form of the test alike.
Text columns, probed through a flat set of views and de-duplicated by hash, answer as Python
sets, np.isin, dict.fromkeys and np.unique do."""
import datetime

import numpy as np
import pytest

from orvanta.core.datetime import Date, DateTime
from orvanta.sdk.engines.expression.interpreter import evaluate_expression

rng = np.random.default_rng(11)
I64 = np.iinfo(np.int64)


def python_isin(x, y):
    """Python's `x in set(y)` for each element, the engine's NaN never a member."""
    members = {v for v in y.tolist() if v == v}
    return [v in members for v in x.tolist()]


def O(*values):
    out = np.empty(len(values), dtype=object)
    out[:] = [*values]
    return out


def floats_with_nan(n):
    x = rng.integers(-20, 20, n) / 4  # whole and half values, many repeats
    x[::7] = np.nan
    x[1::11] = -0.0
    x[2::13] = np.inf
    return x


COLUMNS = {
    "int dense": lambda: rng.integers(-50, 50, 500),
    "int wide": lambda: np.concatenate([rng.integers(I64.min, I64.max, 300, dtype=np.int64),
                                        np.arange(-5, 5)]),
    "int pattern": lambda: np.arange(-250, 250, dtype=np.int64) * 107897 * 2**20,
    # The extremes, the bits of a NaN as an integer, and neighbours that no float holds apart.
    "int edges": lambda: np.array([I64.min, I64.max, 0x7FF8000000000001, -1, 0, 1, 2**53,
                                   2**53 + 1, 2**63 - 1024], dtype=np.int64),
    "float": lambda: floats_with_nan(500),
    "float edges": lambda: np.array([np.nan, -np.inf, np.inf, -0.0, 2.0**53, 2.0**63, -2.0**63,
                                     1e-300, 0.5, 1.0]),
    "bool": lambda: rng.random(50) < 0.5,
    "only True": lambda: np.ones(5, dtype=bool),
}
FAMILIES = [["int dense", "int wide", "int pattern", "int edges"], ["float", "float edges"],
            ["bool", "only True"]]
SAME_KIND = [(a, b) for family in FAMILIES for a in family for b in family]
FORMS = [("X in Y", False), ("X not in Y", True), ("is_in(X, Y)", False),
         ("contains(Y, X)", False)]


@pytest.mark.parametrize("left, right", SAME_KIND, ids=[f"{a} in {b}" for a, b in SAME_KIND])
def test_columns_of_one_kind_match_np_isin(left, right):
    x, y = COLUMNS[left](), COLUMNS[right]()
    for text, invert in FORMS:
        want = np.isin(x, y, invert=invert)
        np.testing.assert_array_equal(evaluate_expression(text, {"X": x, "Y": y}), want, text)
    # Views: every other element of the probes, the collection reversed.
    got = evaluate_expression("X in Y", {"X": x[::2], "Y": y[::-1]})
    np.testing.assert_array_equal(got, np.isin(x[::2], y))


# Across kinds the equality is Python's, exact (np.isin compares as floats and finds 2**53 + 1
# among 2.0**53).
KINDS = ["int dense", "int edges", "float", "float edges", "bool"]
MIXED = [(a, b) for a in KINDS for b in KINDS if a.split()[0] != b.split()[0]]


@pytest.mark.parametrize("left, right", MIXED, ids=[f"{a} in {b}" for a, b in MIXED])
def test_columns_of_two_kinds_compare_as_python_numbers(left, right):
    x, y = COLUMNS[left](), COLUMNS[right]()
    assert evaluate_expression("X in Y", {"X": x, "Y": y}).tolist() == python_isin(x, y)
    # One probe at a time scans the column by the same rule.
    for v in x[:40].tolist():
        assert bool(evaluate_expression("v in Y", {"v": v, "Y": y})) is python_isin(
            np.array([v]), y)[0], v
    # Elements of an object array meet the column one by one.
    objects = O(*x[:40].tolist(), None, "1", Date(2023, 1, 1))
    assert evaluate_expression("X in Y", {"X": objects, "Y": y}).tolist() == (
        python_isin(x[:40], y) + [False, False, False])
    texts = np.array(["1", "nan", "True"])
    assert evaluate_expression("X not in Y", {"X": texts, "Y": y}).tolist() == [True] * 3


def test_bool_bytes_above_one_are_true():
    flags = np.frombuffer(bytes([2, 1, 0]), dtype=bool)
    assert evaluate_expression("X in Y", {"X": flags, "Y": np.array([1])}).tolist() == [
        True, True, False]
    assert evaluate_expression("X in Y", {"X": np.array([1, 0, 2]), "Y": flags[:1]}).tolist() == [
        True, False, False]
    assert bool(evaluate_expression("1 in Y", {"Y": flags[:1]})) is True


def days(n, first=datetime.date(2020, 1, 1).toordinal()):
    return first + rng.integers(0, 60, n)


def test_date_columns_match_np_isin_of_their_days():
    x, y = days(300), days(40)
    xd = O(*(Date.fromordinal(int(d)) for d in x))
    yd = O(*(Date.fromordinal(int(d)) for d in y))
    for text, invert in FORMS:
        got = evaluate_expression(text, {"X": xd, "Y": yd})
        np.testing.assert_array_equal(got, np.isin(x, y, invert=invert), text)
    assert bool(evaluate_expression("d in Y", {"d": xd[0], "Y": yd})) is bool(np.isin(x[0], y))


def test_dates_and_date_times_meet_at_midnight():
    day = Date(2023, 7, 4)
    midnight, later = DateTime(2023, 7, 4), DateTime(2023, 7, 4, 0, 0, 1)
    probes = O(day, midnight, later, Date(2023, 7, 5), 738705, None)
    for column in (O(day, Date(2023, 1, 1)), O(midnight, Date(2023, 1, 1)), O(later, day)):
        # The engine's own `==` of two dates is the rule.
        want = [any(bool(evaluate_expression("p == c", {"p": p, "c": c})) for c in column)
                for p in probes]
        assert evaluate_expression("X in Y", {"X": probes, "Y": column}).tolist() == want
    # Numbers meet no date, and dates no number.
    assert evaluate_expression("X in Y", {"X": np.arange(3), "Y": O(day)}).tolist() == [False] * 3
    assert evaluate_expression("X in Y", {"X": O(day), "Y": np.arange(3)}).tolist() == [False]


@pytest.mark.parametrize("text, args, message", [
    ("X in Y", {"X": O([1]), "Y": np.arange(3)}, "unhashable type: 'list'"),
    ("x in Y", {"x": {"a": 1}, "Y": np.arange(3.0)}, "unhashable type: 'dict'"),
    ("X in Y", {"X": np.arange(3), "Y": np.arange(4).reshape(2, 2)},
     "unhashable type: 'numpy.ndarray'"),
])
def test_unhashable_probes_and_rows_raise(text, args, message):
    with pytest.raises(TypeError, match=f"^{message}$"):
        evaluate_expression(text, args)


# The empty text, two- to four-byte UTF-8, texts that differ only past their first 8 or 16
# bytes, and texts that share a long prefix. KEPT_OUT, the second of some pairs, never joins a
# right-hand column, so a comparison that stops short of the end is seen.
TEXT_POOL = ["", " ", "a", "A", "é", "e\u0301", "日本", "日本語", "🐍", "🐍x", "abcdefghX",
             "abcdefghY", "0123456789abcdefX", "0123456789abcdefY"]
TEXT_POOL += [f"{'p' * 40}{i}" for i in range(300)] + [f"k{i}" for i in range(300)]
KEPT_OUT = ["日本語", "🐍x", "abcdefghY", "0123456789abcdefY"]


def text_column(n, kept_out=()):
    """`n` texts drawn with repeats from TEXT_POOL less `kept_out`, then the first text of
    each pair that KEPT_OUT splits."""
    x = np.array(TEXT_POOL, dtype=object)[rng.integers(0, len(TEXT_POOL), n)].astype(str)
    return np.concatenate([x[~np.isin(x, kept_out)], ["日本", "🐍", "abcdefghX",
                                                       "0123456789abcdefX"]])


def test_text_columns_match_python_sets_and_np_isin():
    x = np.concatenate([text_column(3000), TEXT_POOL])
    y = text_column(800, KEPT_OUT)
    members = set(y.tolist())
    for text, invert in FORMS:
        want = np.isin(x, y, invert=invert)
        assert want.tolist() == [(v in members) != invert for v in x.tolist()]
        np.testing.assert_array_equal(evaluate_expression(text, {"X": x, "Y": y}), want, text)
    # Views, elements of an object array one by one, and single probes.
    got = evaluate_expression("X in Y", {"X": x[::3], "Y": y[::-2]})
    np.testing.assert_array_equal(got, np.isin(x[::3], y[::-2]))
    objects = O(*TEXT_POOL, 1, None)
    assert evaluate_expression("X in Y", {"X": objects, "Y": y}).tolist() == (
        [v in members for v in TEXT_POOL] + [False, False])
    for v in TEXT_POOL[:14]:
        assert bool(evaluate_expression("v in Y", {"v": v, "Y": y})) is (v in members), v
    # An object array of texts on the right is a set of values of any kind.
    assert evaluate_expression("X in Y", {"X": x, "Y": O(*y.tolist())}).tolist() == [
        v in members for v in x.tolist()]


def test_text_columns_deduplicate_as_dict_fromkeys():
    x = text_column(3000)
    for column in (x, O(*x.tolist()), x[::-1]):
        got = evaluate_expression("unique(X)", {"X": column})
        assert got.tolist() == list(dict.fromkeys(column.tolist()))
        assert sorted(got.tolist()) == np.unique(column.astype(str)).tolist()
