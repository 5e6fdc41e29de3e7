"""Objects the engine has no kind for (Decimal, bytes, sets, any object) compared, hashed,
measured and searched as Python does it: a list compares item by item, a dict (an object
array's set) hashes, the very same object is a member before any comparison, and what
__eq__, __ne__, __hash__, __contains__ or __len__ raises reaches the caller; a caller's dict
is asked by Python, and NumPy scalars meet a list's items as NumPy compares them. Python
itself is the oracle: `x in list`, dict keys, `==`, `!=`, `len`."""
import datetime
import math
import warnings
from collections import OrderedDict, UserDict, UserList, UserString, defaultdict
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


# ---- NumPy scalars against a list's items ---------------------------------------------------

BIG = 2**53 + 1  # no float holds it: NumPy compares it with a float as the float 2.0**53
# (probe, items): Python's `probe in items` is the answer, NaN aside.
NUMPY_CASES = {
    "int64 in [float]": (np.int64(BIG), [2.0**53]),
    "float64 in [int]": (np.float64(2.0**53), [BIG]),
    "int in [float64]": (BIG, [np.float64(2.0**53)]),
    "float in [int64]": (2.0**53, [np.int64(BIG)]),
    "int64 in [float64]": (np.int64(BIG), [np.float64(2.0**53)]),
    "int64 in [int]": (np.int64(BIG), [2**53]),
    "int in [float]": (BIG, [2.0**53]),
    "float in [int]": (2.0**53, [BIG]),
    "negative int64 in [float]": (np.int64(-BIG), [1.5, -2.0**53]),
    "largest int64 in [2.0**63]": (np.int64(2**63 - 1), ["a", 2.0**63]),
    "int64 in [float, far]": (np.int64(BIG), [2.0**54]),
    "bool_ in [float]": (np.bool_(True), [1.0]),
    "int64 in (float,)": (np.int64(BIG), (2.0**53,)),
    "float64 in (int,)": (np.float64(2.0**53), (None, BIG)),
    "int in (float64,)": (BIG, (np.float64(2.0**53),)),
    "int64 beside texts": (np.int64(BIG), ["x", None, 2.0**53]),
}


@pytest.mark.parametrize("name", list(NUMPY_CASES))
def test_numpy_scalars_meet_list_items_as_numpy_compares_them(name):
    probe, items = NUMPY_CASES[name]
    want = probe in items
    assert bool(evaluate_expression("x in y", {"x": probe, "y": items})) is want
    assert bool(evaluate_expression("x not in y", {"x": probe, "y": items})) is not want
    assert bool(within_in(probe, items)) is want
    assert bool(F["is_in"](probe, items)) is want
    assert bool(F["contains"](items, probe)) is want
    # Many probes: the items as a set, the probes read out of an object array or a column.
    other = items[-1]
    want_many = [want, other in items, 3 in items]
    assert evaluate_expression("X in y", {"X": O(probe, other, 3), "y": items}).tolist() == (
        want_many)
    if isinstance(probe, np.generic):
        column = np.array([probe, 3])
        assert evaluate_expression("X in y", {"X": column, "y": items}).tolist() == [
            column[0] in items, 3 in items]
        assert F["is_in"](column, items).tolist() == [column[0] in items, 3 in items]


def test_an_array_on_the_right_stays_a_set_and_nan_is_never_found():
    # A set hashes first: the int64 and the float it equals under NumPy hash apart; so does
    # a dict's key look-up.
    keyed = {2.0**53: "a"}
    assert evaluate_expression("at(d, k)", {"d": keyed, "k": np.int64(BIG)}) is None
    assert evaluate_expression("at(d, k)", {"d": keyed, "k": np.int64(2**53)}) == "a"
    column = np.array([2.0**53])
    assert (np.int64(BIG) in set(column)) is False
    assert bool(within_in(np.int64(BIG), column)) is False
    assert evaluate_expression("X in Y", {"X": np.array([BIG]), "Y": column}).tolist() == [False]
    nan = float("nan")
    for probe, items in ((nan, [nan]), (np.float64(nan), [np.float64(nan)]), (nan, [1.0, nan])):
        assert bool(within_in(probe, items)) is False
        assert evaluate_expression("X in y", {"X": O(probe, 1.0), "y": items}).tolist() == [
            False, 1.0 in items]


# ---- a caller's dict ----------------------------------------------------------------------------

class AlwaysEqual:
    def __eq__(self, other):
        return True

    def __hash__(self):
        return 12345


class OwnContains(dict):
    def __contains__(self, key):
        return key == "magic"

    def __len__(self):
        return 42


class EqRaises:
    def __init__(self, h):
        self.h = h

    def __eq__(self, other):
        raise RuntimeError("no eq")

    def __hash__(self):
        return self.h


DICTS = {
    "keys equal to everything": (1, {AlwaysEqual(): 1}),
    "hash met": (12345, {AlwaysEqual(): 1}),
    "plain keys": (2, {1: "a", 2.0: "b"}),
    "text key": ("a", {"a": 1}),
    "a raising __eq__ never met": (1, {EqRaises(7): 1, 1: 2}),
    "a raising __eq__ met by its hash": (7, {EqRaises(7): 1}),
    "own __contains__": ("magic", OwnContains(a=1)),
    "own __contains__, a key": ("a", OwnContains(a=1)),
    "unhashable probe": ([1], {1: 2}),
    "empty": ("x", {}),
}


@pytest.mark.parametrize("name", list(DICTS))
def test_a_callers_dict_answers_by_pythons_membership(name):
    probe, mapping = DICTS[name]
    want = outcome(lambda: probe in mapping)
    assert outcome(lambda: bool(evaluate_expression("x in d", {"x": probe, "d": mapping}))) == want
    assert outcome(lambda: bool(within_in(probe, mapping))) == want
    if isinstance(probe, list):
        return  # contains refuses a list to search for before it looks at the dict
    assert outcome(lambda: bool(F["contains"](mapping, probe))) == want
    if want[0] == "value":
        many = evaluate_expression("X in d", {"X": O(probe, 12345, "magic"), "d": mapping})
        assert many.tolist() == [want[1], 12345 in mapping, "magic" in mapping]


def self_holding():
    d = {}
    d["a"] = d
    return d


class EqualToAll(dict):
    def __eq__(self, other):
        return True

    def __ne__(self, other):
        return True  # not the negation of __eq__: `!=` is asked on its own


# (x, y): two caller's dicts (or subclasses), compared as Python compares them.
DICT_PAIRS = {
    "equal": ({"a": 1}, {"a": 1}),
    "equal by number": ({"a": 1, "b": [2.0]}, {"b": [2], "a": True}),
    "unequal values": ({"a": 1}, {"a": 2}),
    "unequal keys": ({"a": 1}, {"b": 1}),
    "ordered, same order": (OrderedDict(a=1, b=2), OrderedDict(a=1, b=2)),
    "ordered, other order": (OrderedDict(a=1, b=2), OrderedDict(b=2, a=1)),
    "ordered and plain": (OrderedDict(a=1, b=2), {"b": 2, "a": 1}),
    "default and plain": (defaultdict(int, a=1), {"a": 1}),
    "own __eq__ and __ne__": (EqualToAll(a=1), {"z": 0}),
    "NaN values": ({"a": math.nan}, {"a": math.nan}),
    "holding themselves": (self_holding(), self_holding()),
}
SAME_NAN = {"a": math.nan}


@pytest.mark.parametrize("name", list(DICT_PAIRS))
def test_callers_dicts_compare_as_python_compares_them(name):
    x, y = DICT_PAIRS[name]
    v = {"x": x, "y": y, "L": ["s", x], "M": ["s", y], "T": ("s", x), "U": ("s", y),
         "Z": [0, y], "W": (0, y), "O": O(y, 3)}
    for text, fn in (("x == y", lambda: x == y), ("x != y", lambda: x != y),
                     ("y == x", lambda: y == x), ("y != x", lambda: y != x),
                     ("L == M", lambda: ["s", x] == ["s", y]),
                     ("L != M", lambda: ["s", x] != ["s", y]),
                     ("T == U", lambda: ("s", x) == ("s", y)),
                     ("x in Z", lambda: x in [0, y]), ("x not in Z", lambda: x not in [0, y]),
                     ("x in W", lambda: x in (0, y))):
        want = outcome(lambda: bool(fn()))
        assert outcome(lambda: bool(evaluate_expression(text, v))) == want, text
    # An object column compares item by item, NumPy's steps: each item's Python `==` (`!=`)
    # with the other side, what one raises reaching the caller.
    for text, fn in (("O == x", lambda: [bool(e == x) for e in O(y, 3)]),
                     ("x == O", lambda: [bool(e == x) for e in O(y, 3)]),
                     ("O != x", lambda: [bool(e != x) for e in O(y, 3)])):
        want = outcome(fn)
        assert outcome(lambda: evaluate_expression(text, v).tolist()) == want, text
    if type(x).__eq__ is dict.__eq__ and type(y).__eq__ is dict.__eq__:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)  # NumPy's failed comparison
            numpy_answer = O(y, 3) == x
        if isinstance(numpy_answer, np.ndarray):
            assert evaluate_expression("O == x", v).tolist() == numpy_answer.tolist()


def test_a_dict_is_itself_before_any_comparison():
    d = self_holding()
    for text, want in (("x == x", d == d), ("[x] == [x]", [d] == [d]), ("x in Z", d in [0, d])):
        assert evaluate_expression(text, {"x": d, "Z": [0, d]}) == want, text
    assert evaluate_expression("x == x", {"x": SAME_NAN}) == (SAME_NAN == SAME_NAN)


@pytest.mark.parametrize("d", [{"a": 1}, OrderedDict(a=1), defaultdict(int, a=1)],
                         ids=lambda d: type(d).__name__)
def test_a_dict_in_or_against_an_array_is_unhashable(d):
    # An array is the set of its elements: a dict among them, or sought in them, cannot be
    # hashed, as Python's set refuses it.
    for text, fn in (("x in A", lambda: d in set(O(0, 1))), ("0 in B", lambda: 0 in set(O(0, d))),
                     ("x in [0, y]", lambda: d in {0, d})):
        want = outcome(fn)
        assert outcome(lambda: evaluate_expression(text, {"x": d, "y": d, "A": O(0, 1),
                                                          "B": O(0, d)})) == want, text
    assert outcome(lambda: F["unique"](O(0, d))) == outcome(lambda: dict.fromkeys([0, d]))
    assert outcome(lambda: F["unique"]([0, d])) == outcome(lambda: dict.fromkeys([0, d]))


def test_group_by_labels_a_dict_by_its_text():
    # group_by's labels are made texts first, so a dict label is hashed as its text.
    labels, values = [{"a": 1}, 1, {"a": 1}, {"b": [2]}], [1, 2, 3, 4]
    groups = {}
    for label, value in zip(labels, values):
        groups.setdefault(str(label), []).append(value)
    assert F["group_by"](O(*labels), values, "sum").tolist() == [sum(g) for g in groups.values()]


def test_len_and_count_of_a_dict_are_its_own():
    for mapping in (OwnContains(a=1), {1: 2, 3: 4}, {}):
        for name in ("len", "count"):
            assert F[name](mapping) == len(mapping)
            assert evaluate_expression(f"{name}(d)", {"d": mapping}) == len(mapping)


# ---- is_empty and the filters' "in" ---------------------------------------------------------

# Stands for a text as SameAs stands for a value.
TextLike = SameAs


class EmptyEqualsAll(dict):
    def __eq__(self, other):
        return True


def python_is_empty(v):
    return v in [None, "", {}, []] or (type(v) is float and not np.isfinite(v))


@pytest.mark.parametrize("value", [
    UserList(), UserList([1]), UserDict(), UserDict(a=1), UserString(""), UserString("a"),
    TextLike(""), TextLike(None), Decimal(0), Decimal("NaN"), frozenset(), EmptyEqualsAll(a=1),
    OwnContains(), OwnContains(a=1), {}, {"a": 1}, RaisingEq(),
], ids=lambda v: type(v).__name__ + repr(getattr(v, "data", getattr(v, "t", ""))))
def test_is_empty_asks_host_values_by_their_equality(value):
    want = outcome(lambda: python_is_empty(value))
    assert outcome(lambda: bool(F["is_empty"](value))) == want
    assert outcome(lambda: bool(evaluate_expression("is_empty(v)", {"v": value}))) == want
    if want[0] == "value":
        assert F["is_empty"](O(value, "", 1)).tolist() == [want[1], True, False]


FILTER_CASES = {
    "text-like objects": (O(TextLike("a"), "b", 1), "a,b"),
    "spaces around the pieces": (O(TextLike("b"), TextLike("c")), " a , b "),
    "an empty piece": (O(TextLike(""), UserString("")), "a,,b"),
    "user strings": (O(UserString("a"), UserString("z")), "a"),
    "Decimals": (O(Decimal(1), Decimal("1.0")), "1"),
    "unhashable": (O(bytearray(b"a"), "a"), "a"),
}


@pytest.mark.parametrize("name", list(FILTER_CASES))
def test_the_filters_in_asks_host_elements_by_pythons_set_membership(name):
    data, text = FILTER_CASES[name]
    pieces = {piece.strip() for piece in text.split(",")}
    want = outcome(lambda: [e in pieces for e in data])
    assert outcome(lambda: F["count_where"](data, "in", text)) == (
        (want[0], sum(want[1])) if want[0] == "value" else want)
    if want[0] == "value":
        assert F["where"](data, "in", text).tolist() == [e for e, w in zip(data, want[1]) if w]


# ---- `!=` -----------------------------------------------------------------------------------

class BothTrue:
    def __eq__(self, other):
        return True

    def __ne__(self, other):
        return True


class NeOnly:
    def __ne__(self, other):
        return False


class NeArray:
    def __ne__(self, other):
        return np.array([1, 0])


class NeRaises:
    def __ne__(self, other):
        raise RuntimeError("no ne")


@pytest.mark.parametrize("x", [BothTrue(), NeOnly(), NeArray(), NeRaises(), Decimal("NaN"),
                               Decimal(1), UserString("a"), object()],
                         ids=lambda x: type(x).__name__)
def test_not_equal_is_pythons_own(x):
    for text, fn in (("x != 1", lambda: x != 1), ("1 != x", lambda: 1 != x),
                     ("x != x", lambda: x != x), ('x != "a"', lambda: x != "a")):
        want = outcome(lambda: bool(fn()))
        assert outcome(lambda: bool(evaluate_expression(text, {"x": x}))) == want, text
    want = outcome(lambda: [bool(e != 1) for e in (x, 2)])
    assert outcome(lambda: evaluate_expression("X != 1", {"X": O(x, 2)}).tolist()) == want
    assert outcome(lambda: evaluate_expression("1 != X", {"X": O(x, 2)}).tolist()) == want
    assert outcome(lambda: F["count_where"](O(x, 2), "!=", 1)) == (
        (want[0], sum(want[1])) if want[0] == "value" else want)
