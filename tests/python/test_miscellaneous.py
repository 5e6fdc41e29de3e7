"""The logic and miscellaneous functions from Python: display formats against Python's own
`format`, registration-number and ISIN check digits against independent reference
computations, the module names of the miscellaneous module, the deprecation notices through
`logging`, and results through `solve`."""
import logging
import random
import string as text_chars

import numpy as np
import pytest

from orvanta.core.datetime import Date, DateTime
from orvanta.sdk.engines.expression.functions import miscellaneous
from orvanta.sdk.engines.expression.functions.base import get_functions

LOGGER = "orvanta.sdk.engines.expression.functions.miscellaneous"
rng = random.Random(20261215)


def call(name, *args, **kwargs):
    return get_functions()[name](*args, **kwargs)


# ---- display formats --------------------------------------------------------------------


def reference_format(value, code):
    """The display text by Python's own `format`, the way the codes describe it."""
    currency = code.startswith("$")
    body = code[1:] if currency else code
    suffix, separator = "", ","
    if body.startswith("LN"):
        precision = int(body[2:])
        for scale, letter in ((1e12, "T"), (1e9, "B"), (1e6, "M"), (1e3, "K")):
            if abs(value) >= scale:
                value, suffix = value / scale, letter
                break
    elif body[0] in "NS%":
        precision = int(body[1:])
        if body[0] == "S":
            separator = " "
        if body[0] == "%":
            value, suffix = value * 100, "%"
    else:
        precision = int(body)
    text = format(abs(value), f",.{precision}f").replace(",", separator)
    sign = "-" if np.signbit(value) else ""
    return sign + ("$" if currency else "") + text + suffix


def test_to_format_agrees_with_python_format():
    codes = ["N0", "N2", "N5", "S0", "S3", "%0", "%2", "LN0", "LN2", "$N2", "$S1", "$%1",
             "$LN3", "$0", "4"]
    values = [rng.uniform(-1, 1) * 10 ** rng.randint(-4, 14) for _ in range(300)]
    # Exact halves at the shown precision, and values just beside them.
    values += [k / 8 for k in range(-40, 40)] + [2.675, 1.005, 0.045, 1234.5, -0.5]
    array = np.array(values)
    for code in codes:
        got = call("to_format", array, code)
        assert list(got) == [reference_format(v, code) for v in values], code


def test_to_format_table_through_solve(engine):
    cases = [(1.2345, "N0", "1"), (1.2345, "N2", "1.23"), (0.234567, "N2", "0.23"),
             (123.456, "N2", "123.46"), (123456.789, "N2", "123,456.79"),
             (0.234567, "%2", "23.46%"), (123.456, "$0", "$123"), (123.456, "$2", "$123.46"),
             (123456.789, "LN0", "123K"), (123456.789, "LN2", "123.46K"),
             (123456.789, "$LN0", "$123K"), (123456.789, "$LN2", "$123.46K"),
             (123456.789, "$S0", "$123 457"), (123456.789, "$S2", "$123 456.79")]
    for value, code, text in cases:
        assert engine.solve(f'to_format(X, "{code}")', {"X": value}) == text
    assert engine.solve('to_format(X, "N0")', {"X": None}) is None
    assert engine.solve('to_format(X, "N0")', {"X": []}) == []
    assert engine.solve('to_format(X, "N0")', {"X": [None, None, None]}) == [None] * 3


# ---- registration numbers and ISIN ------------------------------------------------------


def reference_cnpj_digits(first12):
    def digit(chars, weights):
        remainder = sum((ord(c) - 48) * w for c, w in zip(chars, weights)) % 11
        return "0" if remainder < 2 else str(11 - remainder)

    weights = [5, 4, 3, 2, 9, 8, 7, 6, 5, 4, 3, 2]
    first = digit(first12, weights)
    return first + digit(first12 + first, [6] + weights)


def test_cnpj_check_digits_against_the_reference():
    symbols = text_chars.digits + text_chars.ascii_uppercase
    bodies = ["".join(rng.choice(symbols) for _ in range(12)) for _ in range(300)]
    bodies += ["".join(rng.choice(text_chars.digits) for _ in range(12)) for _ in range(100)]
    for body in bodies:
        good = body + reference_cnpj_digits(body)
        assert call("is_valid_cnpj", good, True) is True, good
        wrong = body + str((int(good[12]) + 1) % 10) + good[13]
        assert call("is_valid_cnpj", wrong, True) is False, wrong
        assert call("is_valid_cnpj", wrong) is True, wrong
    for _ in range(100):
        generated = call("generate_cnpj", True)
        assert generated[12:] == reference_cnpj_digits(generated[:12]), generated
        assert len(call("generate_cnpj")) == 14


def reference_isin_digit(body):
    digits = "".join(str(int(c, 36)) for c in body)
    total = 0
    for i, c in enumerate(reversed(digits)):
        d = int(c) * (2 if i % 2 == 0 else 1)
        total += d // 10 + d % 10
    return str((10 - total % 10) % 10)


def test_isin_check_digit_against_the_reference():
    symbols = text_chars.digits + text_chars.ascii_uppercase
    for _ in range(400):
        body = "".join(rng.choice(text_chars.ascii_uppercase) for _ in range(2))
        body += "".join(rng.choice(symbols) for _ in range(9))
        digit = reference_isin_digit(body)
        assert call("is_valid_isin", body + digit) is True, body + digit
        other = str((int(digit) + rng.randint(1, 9)) % 10)
        assert call("is_valid_isin", body + other) is False, body + other
        assert call("is_valid_isin", body + other, check_digit=False) is True


def test_identifiers_through_solve(engine):
    assert engine.solve("is_valid_cnpj(cnpj)",
                        {"cnpj": ["AABBCCDDEEFF95", "98765432000100", "9876543200010A"]}) == \
        [True, True, False]
    assert engine.solve("format_cnpj(cnpj)", {"cnpj": ["QX7R2M5T000179", "9876543200AF00"]}) == \
        ["QX.7R2.M5T/0001-79", "98.765.432/00AF-00"]
    for name in ("normalize_cnpj", "sanitize_cnpj"):
        assert engine.solve(f"{name}(cnpj)", {"cnpj": "98.765.432/0001-00"}) == "98765432000100"
    generated = engine.solve("generate_cnpj()", {})
    assert len(generated) == 14 and generated.isalnum()
    assert engine.solve("is_valid_isin(isin)",
                        {"isin": ["BRQXZWACNOR4", "US0378331005", "INVALID", "BRQXZWACNOR5"]}) \
        == [True, True, False, False]
    with pytest.raises(ValueError, match="Invalid CNPJ: 'invalid'"):
        engine.solve("normalize_cnpj(X)", {"X": "invalid"})
    assert engine.solve('normalize_cnpj(X, False, "coerce")', {"X": ["invalid"]}) == [None]


# ---- module names and notices ------------------------------------------------------------


def test_module_names():
    assert miscellaneous.ENGINES_EMPTY_CELL == {"value": "-", "format": "S"}
    assert list(miscellaneous.ENGINES_OPERATORS) == ["=", "!=", ">", "<", ">=", "<=", "in"]
    assert miscellaneous.ENGINES_OPERATORS["in"] is miscellaneous._in_operator
    gt = miscellaneous.ENGINES_OPERATORS[">"](np.array([1, 2, 3]), 1)
    assert gt.dtype == bool and gt.tolist() == [False, True, True]
    mask = miscellaneous._in_operator(np.array(["a", "c", "b"]), " a , b")
    assert mask.tolist() == [True, False, True]
    assert miscellaneous._in_operator(np.array([]), "a").dtype == bool
    assert miscellaneous.math.__name__.endswith("functions.math")
    assert miscellaneous.string.__name__.endswith("functions.string")
    names = [n for n in vars(miscellaneous) if n.startswith("func_")]
    assert len(names) == 21


NOTICES = {
    "display": "Expression Engine 'display' is deprecated, just remove the function.",
    "conditional_display":
        "Expression Engine 'conditional_display' is deprecated, use 'conditional' or 'map'",
    "where": "Expression Engine 'where' is deprecated, use 'filter'.",
    "sum_where": "Expression Engine 'sum_where' is deprecated, use 'filter' and 'sum'.",
    "count_where": "Expression Engine 'count_where' is deprecated, use 'filter' and 'len'",
}


def test_notices_logged_even_when_the_call_fails(engine, caplog):
    caplog.set_level(logging.WARNING, logger=LOGGER)
    for name, notice in NOTICES.items():
        caplog.clear()
        arguments = "X" if name == "display" else 'X, "==", 1'
        try:
            engine.solve(f"{name}({arguments})", {"X": [1.0, 2.0]})
        except KeyError as error:
            assert error.args == ("==",)
        records = [r for r in caplog.records if r.name == LOGGER]
        assert [r.getMessage() for r in records] == [notice], name


def test_filters_through_solve(engine):
    assert engine.solve('where(X, "!=", None)', {"X": [1, None, 3]}) == [1, 3]
    assert engine.solve('sum_where(X, ">", 3, W)', {"X": [1, 2, 3, 4, 5],
                                                   "W": [6, 7, 8, 9, 10]}) == 19.0
    assert engine.solve('count_where(X, "in", "a, b")', {"X": ["a", "c", "b"]}) == 2
    assert engine.solve('conditional_display(X, ">", 2, 10)', {"X": [1, 2, 3]}) == [1, 2, 10]
    with pytest.raises(ValueError) as error:
        engine.solve('conditional_display(10, ">", 5)', {})
    assert str(error.value) == \
        "Invalid type for scalar argument None, {'value': '-', 'format': 'S'}, <class 'dict'>"
    with pytest.raises(TypeError, match="ufunc 'add' did not contain a loop"):
        engine.solve('sum_where(X, "!=", "x")', {"X": ["1", "2"]})


@pytest.mark.parametrize("pieces", [
    " a ,b,,  ", "a,a,a", "", ",", "\u3000日本\u2003, 🐍 ,abcdefghX", "abcdefgh", "x" * 40 + ",b",
])
def test_the_in_filter_is_the_set_of_stripped_pieces(engine, pieces):
    data = ["a", "b", "", " a", "日本", "🐍", "abcdefghX", "abcdefghY", "x" * 40, None, 1]
    members = {p.strip() for p in pieces.split(",")}
    want = sum(isinstance(v, str) and v in members for v in data)
    assert engine.solve('count_where(X, "in", F)', {"X": data, "F": pieces}) == want


def test_pickers_and_logic_through_solve(engine):
    assert engine.solve("port_attribute(X)", {"X": [1.1] * 5}) == 1.1
    with pytest.raises(ValueError) as error:
        engine.solve("port_attribute(X)", {"X": [1, 2, 3, 4, 5]})
    assert str(error.value) == "Multiple values in a port attribute: [1 2 3 4 5]."
    assert engine.solve("single_number(X)", {"X": [None] * 5}) is None
    assert engine.solve("single_text(X)", {"X": []}) == "-"
    assert engine.solve('multiple_text(X, " &")', {"X": ["a", "b", None, "a"]}) == "a & b"
    assert engine.solve("multiple_text(X, None)", {"X": ["a", "b"]}) == "a, b"
    assert engine.solve("drop_none(X)", {"X": [None, 5, None, 5.5]}) == [5, 5.5]
    assert engine.solve('conditional(X, "a", "b")', {"X": None}) == "b"
    assert engine.solve("exists(X)", {"X": [None, 0, ""]}) == [False, True, True]
    assert engine.solve("is_empty(X)", {"X": [None, 0, "", float("nan")]}) == \
        [True, False, True, True]
    assert engine.solve('is_in(X, ["b", "c"])', {"X": ["a", "b", "c"]}) == [False, True, True]
    assert engine.solve('contains(X, "b")', {"X": [None, "b"]}) is True
    with pytest.raises(TypeError, match="unhashable type: 'list'"):
        call("is_in", 1, np.array([[1], 2], dtype=object))
    with pytest.raises(ValueError, match="Input value must be a a NumPy array."):
        call("is_in", [1], np.array([1]))


def python_multiple_text(values, delimiter=","):
    """multiple_text as Python writes it: the keys of dict.fromkeys without None, made an array
    by NumPy's rules (numbers beside texts become texts), each one's str, joined."""
    kept = [k for k in dict.fromkeys(values) if k is not None]
    return f"{delimiter} ".join(map(str, np.array(kept).tolist())) if kept else "-"


def objects(*values):
    out = np.empty(len(values), dtype=object)
    out[:] = values
    return out


@pytest.mark.parametrize("values", [
    np.array(["b", "a", "b", "c", "a"]),
    np.array(["", "é", "日本", "é", "", "🐍" * 3]),
    np.array([3, 1, 3, -2**63, 2**63 - 1, 1]),
    np.array([np.nan, 1.0, np.nan, 1.0, -0.0, 0.0, np.inf, 1e300, 0.1]),
    np.array([True, False, True]),
    objects(1, "1", None, 1.0, True, 2.5, "b"),
    objects(1, 2.5, None, 2.5),
    objects(True, 2, None),
    objects(Date(2023, 7, 4), None, Date(2023, 7, 4), DateTime(2023, 7, 4, 12, 30)),
    objects(None, None),
    np.array([], dtype=object),
    ["b", "a", "b", None, 1, 1.0],
    "abcab",
    ("x", "y", "x"),
], ids=["texts", "unicode", "int64", "float64", "bool", "mixed", "numbers", "bool-int", "dates",
        "nulls", "empty", "list", "text", "tuple"])
@pytest.mark.parametrize("delimiter", [",", " |", ""])
def test_multiple_text_is_pythons_dict_keys_joined(values, delimiter):
    assert call("multiple_text", values, delimiter) == python_multiple_text(values, delimiter)


def test_vectorized_rows_show_the_wrapper():
    table = get_functions()
    for name in ("exists", "is_empty", "is_in", "to_format", "is_valid_cnpj", "sanitize_cnpj",
                 "normalize_cnpj", "format_cnpj", "is_valid_isin"):
        assert table[name].__name__ == "wrapper", name
    for name in ("contains", "drop_none", "conditional", "generate_cnpj", "where"):
        assert table[name].__name__ == f"func_{name}", name


# ---- boolean masks on long columns --------------------------------------------------------


def test_masks_select_long_columns_as_numpy_does():
    # filter and the masked counts and sums share one boolean selection: plain columns,
    # strided views of them, and masks marking none, all or some.
    gen = np.random.default_rng(7)
    n = 100_001
    columns = [gen.random(n), gen.integers(-9, 9, n), gen.random(n) > 0.3]
    for x in columns + [c[::3] for c in columns]:
        for mask in (x > 0.5, np.zeros(len(x), bool), np.ones(len(x), bool), (x > 0.5)[::-1]):
            got, want = call("filter", x, mask), x[mask]
            assert got.dtype == want.dtype and np.array_equal(got, want)
        assert call("count_where", x, ">", 0.5) == np.count_nonzero(x > 0.5)
        if x.dtype == np.float64:
            assert call("sum_where", x, ">", 0.5) == np.sum(x[x > 0.5])
