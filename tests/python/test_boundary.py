"""What `solve` accepts from a caller and hands back, with the exact messages of refusals."""
import datetime
import math
from collections.abc import Mapping
from decimal import Decimal

import numpy as np
import pytest

import _core
from orvanta.core.datetime import Date, DateTime
from orvanta.sdk.engines.expression import validator


def scalar_message(key, value):
    return f"Invalid type for scalar argument {key}, {value}, {type(value)}"


def vectorial_message(key, value):
    return f"Invalid type for vectorial argument {key}, {value}, {type(value)}"


ACCEPTED = [
    (None, None),
    (True, True),
    (7, 7),
    (2.5, 2.5),
    ("text", "text"),
    (np.int32(3), 3),
    (np.uint64(2**63 - 1), 2**63 - 1),
    (np.float32(0.5), 0.5),
    (np.bool_(True), True),
    (np.str_("ab"), "ab"),
    ([1, 2, 3], [1, 2, 3]),
    ((1, 2.5), [1.0, 2.5]),
    ([True, 2], [1, 2]),
    (["1", 2, 3.5], ["1", "2", "3.5"]),
    ([1, None, "a"], [1, None, "a"]),
    ([], []),
    (np.array([1, 2], dtype=np.int16), [1, 2]),
    (np.array([1, 2], dtype=np.uint32), [1, 2]),
    (np.array([0.5, 1.5], dtype=np.float16), [0.5, 1.5]),
    (np.array([1.5, 2.5], dtype=">f8"), [1.5, 2.5]),
    (np.arange(6)[::2], [0, 2, 4]),
    (np.array(["a", "bcd"]), ["a", "bcd"]),
    (np.array(["é", "x"], dtype=">U2"), ["é", "x"]),
    (np.array([1, "a", None], dtype=object), [1, "a", None]),
    (np.array([True, False]), [True, False]),
    (np.zeros((0, 3)), []),
]


@pytest.mark.parametrize("value, expected", ACCEPTED, ids=repr)
def test_accepted_values_come_back_plain(engine, value, expected):
    result = engine.solve("x", {"x": value})
    assert result == expected
    kinds = lambda v: [type(e) for e in v] if isinstance(v, list) else type(v)  # noqa: E731
    assert kinds(result) == kinds(expected)


REFUSED_SCALARS = [
    Decimal(1),
    {"a": 1},
    {1, 2},
    datetime.date(2025, 7, 4),
    Date(2025, 7, 4),
    DateTime(2025, 7, 4, 12, 30),
    datetime.time(12, 30),
    1 + 2j,
    b"bytes",
    object,
    np.complex128(1 + 2j),
    np.datetime64("2025-01-01"),
    np.timedelta64(1, "D"),
    np.bytes_(b"a"),
    np.void(b"a"),
]

REFUSED_SEQUENCES = [
    [[1, 2]],
    [1, [2]],
    (1, (2,)),
    [1, Decimal("2")],
    [datetime.date(2025, 7, 4)],
    [np.complex64(1)],
    np.array([[1, 2, 3]]),
    np.array([[1.5, 2.5]]),
    np.array([1, [2]], dtype=object),
    np.array([1 + 2j]),
    np.array([], dtype=complex),
    np.array([b"a"]),
    np.array(["2025-01-01"], dtype="datetime64[D]"),
    np.array([1], dtype="timedelta64[s]"),
]


@pytest.mark.parametrize("value", REFUSED_SCALARS, ids=repr)
def test_refused_scalars(engine, value):
    with pytest.raises(ValueError) as error:
        engine.solve("x + 1", {"x": value})
    assert str(error.value) == scalar_message("x", value)


@pytest.mark.parametrize("value", REFUSED_SEQUENCES, ids=repr)
def test_refused_sequences(engine, value):
    with pytest.raises(ValueError) as error:
        engine.solve("x", {"x": value})
    assert str(error.value) == vectorial_message("x", value)


def test_the_first_refused_argument_in_mapping_order_is_named(engine):
    args = {"b": 1, "a": [[1]], "c": Decimal(2)}
    with pytest.raises(ValueError, match=r"^Invalid type for vectorial argument a, "):
        engine.solve("a + b + c", args)
    # Checks come before any conversion: the overflow of b is not reached.
    with pytest.raises(ValueError, match="argument c"):
        engine.solve("b + c", {"b": [2**70], "c": Decimal(2)})


@pytest.mark.parametrize("value", [2**63, -(2**63) - 1, [1, 2**64], np.array([2**64 - 1], np.uint64),
                                   np.uint64(2**64 - 1)])
def test_integers_beyond_64_bits_overflow(engine, value):
    with pytest.raises(OverflowError):
        engine.solve("x", {"x": value})


@pytest.mark.parametrize("direction", ["in", "out"])
def test_zero_dimensional_arrays_raise_type_error(engine, direction):
    with pytest.raises(TypeError, match="iteration over a 0-d array"):
        if direction == "in":
            engine.solve("x", {"x": np.array(5)})
        else:
            engine.solve("roll(5, 1)", {})


def test_unused_arguments_are_dropped_unchecked(engine):
    assert engine.solve("x + y", {"x": 1, "y": 2, "z": Decimal(3), 7: object()}) == 3
    assert engine.solve("X if True else Y", {"X": 1.0}) == 1.0


def test_quoted_names_match_without_quotes(engine):
    assert engine.solve("'UNIDADE_TAXA'", {"UNIDADE_TAXA": float("nan")}) is None
    assert engine.solve("`my var` * 2", {"my var": 2}) == 4
    with pytest.raises(KeyError) as error:
        engine.solve("'my_var'", {"My_var": 1})
    assert error.value.args[0] == "Variable not found: 'my_var'"
    assert isinstance(error.value.__cause__, KeyError)


@pytest.mark.parametrize("value, expected", [
    (float("nan"), None),
    (float("inf"), None),
    (np.float64("-inf"), None),
    ([1.0, float("nan"), float("inf")], [1.0, None, None]),
    (np.array([np.nan, 2.0]), [None, 2.0]),
])
def test_nan_and_infinity_leave_as_none(engine, value, expected):
    assert engine.solve("x", {"x": value}) == expected


def test_results_that_may_not_leave(engine):
    with pytest.raises(ValueError) as error:
        engine.solve("[[1]]", {"x": [1, 2, 3]})
    assert str(error.value) == vectorial_message(None, np.array([[1]]))
    with pytest.raises(ValueError) as error:
        engine.solve("[[]]", {})
    assert str(error.value) == vectorial_message(None, np.array([[]]))
    with pytest.raises(ValueError) as error:
        engine.solve("[x]", {"x": [1, 2, 3]})
    assert str(error.value) == vectorial_message(None, np.array([[1, 2, 3]]))


UTC = datetime.timezone.utc
KOLKATA = datetime.timezone(datetime.timedelta(hours=5, minutes=30))
SAO_PAULO = datetime.timezone(datetime.timedelta(hours=-3))


def object_array(*items):
    out = np.empty(len(items), dtype=object)
    out[:] = [None] * len(items)
    for i, item in enumerate(items):
        out[i] = item
    return out


@pytest.fixture
def fixed_clock():
    _core._set_clock_for_testing(DateTime(2025, 7, 4, 12, 30, 5, 250000, tzinfo=UTC))
    yield
    _core._set_clock_for_testing(None)


C = np.array(["c"])
PICK = 'where_np([True, False], {}, split(["a b", "c"], " "))'
LONG_TEXT = " ".join("abcdefghijklmnopqrstuvwxyz")
DATE_TEXTS = ["20250704", "20251231", "00010101", "20250704 12:30:00", "20250704 00:00:00",
              "20250704 12:30:05", "99991231 23:59:59", "20250101"]

# An engine-built result that may not leave, printed in the message as NumPy prints the same
# object array: dates by their repr, long lines wrapped at 75 columns, an element that prints
# on several lines kept as NumPy lays it out.
PRINTED_RESULTS = [
    (PICK.format('cast_date("20250704")'), {}, object_array(Date(2025, 7, 4), C)),
    (PICK.format('cast_date("20250704 12:30:00")'), {},
     object_array(DateTime(2025, 7, 4, 12, 30, tzinfo=UTC), C)),
    (PICK.format("now()"), {}, object_array(DateTime(2025, 7, 4, 12, 30, 5, 250000, tzinfo=UTC), C)),
    (PICK.format('now("Asia/Kolkata")'), {},
     object_array(DateTime(2025, 7, 4, 18, 0, 5, 250000, tzinfo=KOLKATA), C)),
    (PICK.format('now("America/Sao_Paulo")'), {},
     object_array(DateTime(2025, 7, 4, 9, 30, 5, 250000, tzinfo=SAO_PAULO), C)),
    ('where_np([True, False], cast_date("20250704"), time())', {},
     object_array(Date(2025, 7, 4), datetime.time(12, 30, 5, 250000))),
    ('where_np(M, cast_date(D), split(T, " "))',
     {"M": [True] * 7 + [False], "D": DATE_TEXTS, "T": ["x"] * 7 + [LONG_TEXT]},
     object_array(Date(2025, 7, 4), Date(2025, 12, 31), Date(1, 1, 1),
                  DateTime(2025, 7, 4, 12, 30, tzinfo=UTC), DateTime(2025, 7, 4, tzinfo=UTC),
                  DateTime(2025, 7, 4, 12, 30, 5, tzinfo=UTC),
                  DateTime(9999, 12, 31, 23, 59, 59, tzinfo=UTC),
                  np.array(LONG_TEXT.split(" ")))),
    ('where_np(M, cast_date(D), where_np(N, [0, None, 1.5, "x", 0], split(T, " ")))',
     {"M": [True] + [False] * 4, "N": [False, True, True, True, False], "D": DATE_TEXTS[:5],
      "T": ["a"] * 4 + ["g h"]},
     object_array(Date(2025, 7, 4), None, 1.5, "x", np.array(["g", "h"]))),
]


@pytest.mark.parametrize("text, args, printed", PRINTED_RESULTS, ids=lambda c: str(c)[:40])
def test_refused_results_print_as_numpy_prints_them(engine, fixed_clock, text, args, printed):
    with pytest.raises(ValueError) as error:
        engine.solve(text, args)
    assert str(error.value) == vectorial_message(None, printed)


def test_array_library_scalars_keep_their_kind_inside(engine):
    # A NumPy boolean + a NumPy boolean is logical or (True); host booleans add to 2.
    assert engine.solve("(x == 3) + (x == 3)", {"x": np.float64(3.0)}) is True
    assert engine.solve("(x == 3) + (x == 3)", {"x": 3.0}) == 2


def test_caller_data_is_never_written(engine):
    values = [1, 5, 3]
    array = np.array([1, 5, 3])
    for x in (values, array):
        assert engine.solve("map(x, x > 2, 0)", {"x": x}) == [1, 0, 0]
    assert values == [1, 5, 3]
    assert array.tolist() == [1, 5, 3]


def test_args_may_be_any_object_with_items(engine):
    class Args(Mapping):
        def __init__(self, d):
            self.d = d

        def __getitem__(self, k):
            return self.d[k]

        def __iter__(self):
            return iter(self.d)

        def __len__(self):
            return len(self.d)

    assert engine.solve("x * y", Args({"x": 2, "y": [1, 2]})) == [2, 4]
    with pytest.raises(TypeError, match="must be a mapping, not list"):
        engine.solve("x", [("x", 1)])


class TestValidatorModule:
    def test_type_sets(self):
        assert validator.EXTERNAL_SCALAR_TYPES == (type(None), bool, int, float, str, np.generic)
        assert validator.INTERNAL_SCALAR_TYPES[6:8] == (Date, DateTime)
        assert validator.EXTERNAL_VECTORIAL_TYPES == (list, tuple, np.ndarray)
        assert validator.INTERNAL_VECTORIAL_TYPES == (np.ndarray,)

    def test_checks(self):
        validator.validate_external_values({"a": 1, "b": (8, 9), "c": np.array([5, 6])})
        validator.validate_internal_values(1, np.array([4, 5]), Date(2025, 7, 4))
        validator.validate_internal_values()
        with pytest.raises(ValueError) as error:
            validator.validate_internal_values([1, 2, "3"])
        assert str(error.value) == "Invalid type for scalar argument None, [1, 2, '3'], <class 'list'>"
        with pytest.raises(ValueError, match="scalar argument 3, "):
            validator.validate_external_values({3: Decimal(1)})
        with pytest.raises(ValueError, match="vectorial argument x, "):
            validator.validate_external_values({"x": np.array([1j])})
        with pytest.raises(TypeError):
            validator.validate_internal_values(np.array(1))
        wrapped = validator.validate_values(lambda a, b=2: a + b)
        assert wrapped(1, b=3) == 4 and wrapped.__name__ == "wrapper"

    @pytest.mark.parametrize("value, expected", [
        (None, None), (True, True), (10, 10), (10.5, 10.5), ("nan", "nan"),
        (np.int32(10), 10), (np.float32(10.5), 10.5), (np.bool_(False), False), (np.str_("t"), "t"),
        (Decimal("2.5"), 2.5), (Decimal("nan"), None), (float("inf"), None), (np.float64("nan"), None),
        (Date(2025, 7, 4), "20250704"), (DateTime(2025, 7, 4, 12, 30), "20250704 12:30:00"),
        (datetime.time(12, 30), "12:30:00"), ((1, 2, 3), None), ({"a": 1}, None), ({1}, None),
        ([1], None),
    ])
    def test_sanitize(self, value, expected):
        result = validator.sanitize(value)
        assert result == expected and type(result) is type(expected)

    def test_conversions(self):
        caller = np.array([7, 8, 9])
        inside = validator.convert_to_internal_value(caller)
        inside[0] = 0
        assert caller[0] == 7 and inside.dtype == np.int64
        assert validator.convert_to_internal_value(np.array([1], np.int8)).dtype == np.int64
        assert validator.convert_to_internal_value(["1", 2, 3]).dtype.kind == "U"
        assert validator.convert_to_internal_value([]).dtype == np.float64
        assert validator.convert_to_internal_value(Decimal("2.5")) == Decimal("2.5")
        objects = np.array([1, 2.5, "test", True, Decimal("3.14"), Date(2025, 7, 4),
                            DateTime(2025, 7, 4, 12, 30), datetime.time(12, 30)], dtype=object)
        assert validator.convert_to_external_value(objects) == [
            1, 2.5, "test", True, 3.14, "20250704", "20250704 12:30:00", "12:30:00"]
        assert validator.convert_to_external_value(np.ones((2, 2))) == [None, None]
        assert validator.convert_to_external_value([1]) is None
        assert math.isclose(validator.convert_to_external_value(Decimal("2.5")), 2.5)
