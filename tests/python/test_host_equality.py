"""Objects the engine has no kind for (Decimal, bytes, sets, any object) compared, hashed,
measured and searched as Python does it: a list compares item by item, a dict (an object
array's set) hashes, the very same object is a member before any comparison, and what
__eq__, __hash__, __contains__ or __len__ raises reaches the caller. Python itself is the
oracle: `x in list`, dict keys, `==`, `len`."""
import datetime
from collections import UserString
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest

from orvanta.core.datetime import Date, DateTime
from orvanta.sdk.engines.expression.functions.base import get_functions
from orvanta.sdk.engines.expression.interpreter import evaluate_expression, within_in

F = get_functions()


def O(*values):
    out = np.empty(len(values), dtype=object)
    out[:] = [*values]
    return out


class RaisingEq:
    def __eq__(self, other):
        raise RuntimeError("no eq")

    def __hash__(self):
        return 1  # meets the integer 1 in a table, so __eq__ is asked


class RaisingHash:
    def __hash__(self):
        raise RuntimeError("no hash")


def outcome(fn):
    """What fn() gives, or the type and text of what it raises."""
    try:
        return ("value", fn())
    except Exception as e:  # noqa: BLE001 (the raised exception is the answer)
        return (type(e), str(e))


d, nan = Decimal("1.5"), Decimal("NaN")
o, e = object(), RaisingEq()
# (probe, items): the probe looked up among the items.
CASES = {
    "same Decimal": (d, [d]),
    "equal Decimals": (Decimal("1.5"), [Decimal("1.5")]),
    "Decimal and int": (Decimal(1), [0, 1]),
    "Decimal and float": (Decimal("1.5"), [1.5]),
    "Decimal and bool": (Decimal(1), [True]),
    "Decimal and text": (Decimal(1), ["1"]),
    "Fraction and float": (Fraction(1, 2), [0.5]),
    "same NaN Decimal": (nan, [nan]),
    "two NaN Decimals": (Decimal("NaN"), [Decimal("NaN")]),
    "equal bytes": (bytes([97, 98]), [bytes([97, 98])]),
    "bytes and text": (b"ab", ["ab"]),
    "same object": (o, [1, o]),
    "two objects": (object(), [object()]),
    "frozensets": (frozenset({1}), [frozenset({1})]),
    "frozenset and set": (frozenset({1}), [{1}]),
    "sets": ({1}, [{1}]),
    "user string and text": (UserString("a"), ["b", "a"]),
    "raising __eq__": (RaisingEq(), [1]),
    "raising __eq__, same object": (e, [e]),
    "raising __hash__": (RaisingHash(), [2]),
    "int among Decimals": (1, [Decimal(1)]),
    "text among user strings": ("a", [UserString("a")]),
}


@pytest.mark.parametrize("name", list(CASES))
def test_membership_of_host_objects_follows_python(name):
    probe, items = CASES[name]
    # A list is scanned, never hashed.
    want = outcome(lambda: probe in items)
    assert outcome(lambda: bool(evaluate_expression("x in y", {"x": probe, "y": items}))) == want
    assert outcome(lambda: within_in(probe, items)) == want
    assert outcome(lambda: bool(F["contains"](items, probe))) == want
    # An object array is the set of its elements: hashed as a dict's keys.
    want = outcome(lambda: probe in dict.fromkeys(items))
    assert outcome(lambda: bool(F["is_in"](probe, O(*items)))) == want
    assert outcome(lambda: bool(within_in(probe, O(*items)))) == want
    assert outcome(lambda: evaluate_expression("X in Y", {"X": O(probe), "Y": O(*items)})[0]) == (
        want)


def kept(key):
    """A kept entry: a host object by identity, one of the engine's kinds by its value."""
    return repr(key) if isinstance(key, (str, int, float)) else id(key)


@pytest.mark.parametrize("name", list(CASES))
def test_distinct_entries_are_a_dicts_keys(name):
    probe, items = CASES[name]
    values = [*items, probe]
    want = outcome(lambda: [kept(k) for k in dict.fromkeys(values)])
    assert outcome(lambda: [kept(k) for k in F["unique"](O(*values))]) == want
    want = outcome(lambda: len(dict.fromkeys(values)))
    assert outcome(lambda: len(F["multiple_text"](O(*values), "|").split("| "))) == want


def test_the_pickers_and_filters_see_one_value():
    assert F["multiple_text"](O(d, d)) == "1.5"
    assert F["multiple_text"](O(Decimal("1.5"), Decimal("1.5"))) == "1.5"
    assert F["single_value"](O(d, d)) is d
    assert F["count_where"](O(d, d), "=", d) == 2
    assert list(F["unique"](O(Decimal(1), 1, 1.0, True))) == [Decimal(1)]
    assert len(F["unique"](O(Decimal("1.5"), 1.5))) == 1


@pytest.mark.parametrize("x, y", [
    (Decimal("1.5"), Decimal("1.5")), (Decimal(1), 1), (Decimal(1), 2.0), (b"a", "a"),
    (frozenset({1}), {1}), (object(), object()), (UserString("a"), "a"),
])
def test_equality_operators_follow_python(x, y):
    for text, want in (("x == y", x == y), ("x != y", x != y), ("y == x", y == x)):
        assert bool(evaluate_expression(text, {"x": x, "y": y})) is want, text
    with pytest.raises(RuntimeError, match="no eq"):
        evaluate_expression("x == 1", {"x": RaisingEq()})


@pytest.mark.parametrize("number", [
    0, 1, -1, -2, 2**61 - 1, 2**61, 2**62 + 5, -2**63, 2**63 - 1, 0.5, -2.5, 0.1, 1e300, 5e-324,
    -0.0, 2.0**70, 1 / 3, float("inf"), float("-inf"),
])
def test_engine_numbers_hash_as_python_does(number):
    # Decimal(x) == x exactly, with the same hash in Python: one dict key, found in a column.
    twin = Decimal(number)
    assert len(F["unique"](O(twin, number))) == len(dict.fromkeys([twin, number])) == 1
    column = np.array([number])
    assert bool(within_in(twin, column)) is True
    assert evaluate_expression("X in Y", {"X": O(twin, Decimal(7)), "Y": column}).tolist() == [
        True, False]


def test_engine_texts_meet_equal_host_objects_in_a_table():
    assert bool(within_in(UserString("a"), np.array(["b", "a"]))) is True
    assert [type(k) for k in F["unique"](O("a", UserString("a"), "b"))] == [str, str]


class SameAs:
    """Stands for a value: equal to what equals it, hashing as it hashes."""

    def __init__(self, value):
        self.value = value

    def __eq__(self, other):
        return other == self.value

    def __hash__(self):
        return hash(self.value)

    def __repr__(self):
        return "SameAs"


@pytest.mark.parametrize("value", [
    Date(2023, 7, 4), DateTime(2023, 7, 4, 12, 30), DateTime(2023, 7, 4), datetime.time(12, 30),
    "a",
])
def test_dates_beside_host_values_hash_as_python_hashes_them(value):
    stand_in = SameAs(value)
    assert bool(evaluate_expression("x in y", {"x": stand_in, "y": O(value, 1)})) is (
        stand_in in dict.fromkeys([value, 1]))
    assert F["unique"](O(value, stand_in)).tolist() == list(dict.fromkeys([value, stand_in]))
    assert F["single_value"](O(value, stand_in)) == value
    assert F["multiple_text"](O(value, stand_in)) == F["multiple_text"](O(value))
    # Already held when the first host value comes: hashed again by the host.
    assert evaluate_expression("X in Y", {"X": O(value, stand_in), "Y": O(value)}).tolist() == [
        True, True]


def test_a_date_and_its_midnight_stay_one_key_beside_host_values():
    # Python's Date and DateTime hash alike where they are equal.
    d, midnight = Date(2023, 7, 4), DateTime(2023, 7, 4)
    values = [d, midnight, SameAs(d), Decimal(1)]
    assert F["unique"](O(*values)).tolist() == list(dict.fromkeys(values)) == [d, Decimal(1)]
    assert F["multiple_text"](O(d, SameAs(d))) == "20230704"


@pytest.mark.parametrize("value, right", [
    (1, {1, 2}), (3, {1, 2}), (1, frozenset({1})), (97, b"abc"), ("a", b"abc"), (2, range(3)),
    (1, Decimal(1)),
])
def test_a_host_container_answers_by_its_own_membership_test(value, right):
    want = outcome(lambda: value in right)
    assert outcome(lambda: bool(evaluate_expression("x in s", {"x": value, "s": right}))) == want
    if want[0] == "value":
        assert bool(evaluate_expression("x not in s", {"x": value, "s": right})) is not want[1]
        answer = evaluate_expression("X in s", {"X": np.array([value, 99]), "s": right})
        assert answer.tolist() == [want[1], 99 in right]


class Raising:
    def __contains__(self, item):
        raise RuntimeError("no contains")

    def __len__(self):
        raise RuntimeError("no len")


@pytest.mark.parametrize("value", [{1, 2, 3}, frozenset(), b"ab", range(4), Decimal(1), Raising()])
def test_len_and_count_of_a_host_object_are_pythons(value):
    want = outcome(lambda: len(value))
    for name in ("len", "count"):
        assert outcome(lambda: F[name](value)) == want
        assert outcome(lambda: evaluate_expression(f"{name}(x)", {"x": value})) == want


def test_what_a_host_object_raises_reaches_the_caller():
    with pytest.raises(RuntimeError, match="no contains"):
        evaluate_expression("1 in s", {"s": Raising()})
    with pytest.raises(RuntimeError, match="no hash"):
        F["unique"](O(1, RaisingHash()))
    with pytest.raises(RuntimeError, match="no hash"):
        evaluate_expression("X in Y", {"X": O(RaisingHash()), "Y": np.arange(3)})
    with pytest.raises(TypeError, match="unhashable type: 'set'"):
        evaluate_expression("X in Y", {"X": np.arange(3), "Y": O(1, {1})})
    with pytest.raises(RuntimeError, match="no eq"):
        F["multiple_text"](O(1, RaisingEq()))
