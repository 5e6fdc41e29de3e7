"""Texts in the part of the language Python shares: `solve(text, {})` equals Python's own
`eval` of the text, and is of the kind the engine documents (which differs from Python's where
a dividing operator makes a float, or `sum([])` sums floats)."""
import re

import pytest

from conftest import needs

HOST = {
    "sum": sum,
    "at": lambda lst, idx: lst[idx],
    "concatenate": lambda a, b: a + b,
}

# (text, the value and kind solve returns)
SIMPLE = [
    ("1", 1),
    ('"string"', "string"),
    ("True", True),
    ("False", False),
    ("None", None),
    ("1 + 2", 3),
    ("5 - 3", 2),
    ("2 * 4", 8),
    ("8 / 2", 4.0),
    ("7 // 3", 2.0),
    ("10 % 3", 1.0),
    ("2 + 3 * 4 - 5 / 2", 11.5),
    ("1 < 2", True),
    ("2 > 1", True),
    ("2 <= 2", True),
    ("3 >= 2", True),
    ("2 == 2", True),
    ("2 != 3", True),
    ("True and False", False),
    ("True or False", True),
    ("not False", True),
    ("not (True and False)", True),
    ("True and not False", True),
    ("False or not False", True),
    ("1 in [1, 2, 3]", True),
    ("2 in [1, 2, 3]", True),
    ("4 in [1, 2, 3]", False),
    ("2 not in [1, 2, 3]", False),
    ("4 not in [1, 2, 3]", True),
    ('"a" in "apple"', True),
    ('"b" in "apple"', False),
    ('"a" in "cat"', True),
    ('"z" not in "cat"', True),
    ('"x" not in "text"', False),
    ("[1, 2, 3]", [1, 2, 3]),
    ("[]", []),
    ("[True, False, None]", [True, False, None]),
    ("[1 + 2, 3 * 4]", [3, 12]),
    ("[None, None]", [None, None]),
    ("[1 if True else 0, 2 if False else 3, 4]", [1, 3, 4]),
    ("[1 + 2, 3 * 4, 5 // 2, 10 % 3]", [3.0, 12.0, 2.0, 1.0]),
    ("[True, False, not False, True and False, True or False]", [True, False, True, False, True]),
    ("[1 < 2, 2 > 1, 2 <= 2, 3 >= 2, 2 == 2, 2 != 3]", [True] * 6),
    ('[2 in [1, 2, 3], 4 not in [1, 2, 3], "a" in "cat", "z" not in "cat"]', [True] * 4),
    ("1 if True else 2", 1),
    ('"yes" if 1 < 2 else "no"', "yes"),
    ("10 if False else 20", 20),
    ("None if False else 1", 1),
    ("0 if False else 42", 42),
    ("1 if 2 > 3 else 0", 0),
    ("1 if not True else 0", 0),
    ("1 if (2 < 3 and not (3 < 2)) else 0", 1),
    ("1 if (2 in [1, 2, 3] and 3 not in [4, 5]) else 0", 1),
    ("1 if (2 in [4, 5, 6] or not (3 in [1, 2, 3])) else 0", 0),
    ("1 if (2 in [1, 2, 3] and (3 in [4, 5] or 4 in [4, 5]) and not True) else 0", 0),
    ("1 if (2 in [1, 2, 3] and (3 in [4, 5] or 4 in [4, 5]) and (not (1 != 1))) else 0", 1),
    ("(1 + 2) * 3", 9),
    ("1 + (2 * 3)", 7),
    ("(True or False) and False", False),
    ("((1 + 2) > 2) or ((3 - 1) == 1)", True),
    ("((1 if True else 2) + 3) * 2", 8),
    ("((1 + 2) * (3 + 4)) // 2", 10.0),
    ("((1 + 2) * (3 + 4) // 2) % 5", 0.0),
    ("(1 + 2) * ((3 + 4) // 2)", 9.0),
    ("(1 + 2) * (3 + 4) // 2 if 1 < 2 else 0", 10.0),
    ("(1 + 2) * (3 + 4) // 2 if 1 > 2 else 0", 0),
    ("(1 + 2) * (3 + 4) // 2 if not (1 != 1) else 0", 10.0),
    ("((1 + 2) * (3 + 4)) // (2 if (1 < 2) else 1)", 10.0),
    ("((1 if True else 2) + (2 if False else 3)) * (2 if (1 < 2 and 3 > 2) else 1)", 8),
    ("1 if (2 < 3 and (3 < 4 or 4 < 3)) else (2 if (3 > 2 and not False) else 3)", 1),
    ('"a" if ("a" in "banana" and "b" not in "apple") else "b"', "a"),
    ("None if (False or (1 > 2)) else (True if (1 < 2) else False)", True),
    ("(1 + 2) if (True and (False or True)) else (3 * 4 if (2 > 1) else 0)", 3),
    ("((1 + 2) * (3 + 4) - (5 // 2)) / (2 if (1 < 2 and 2 != 3) else 1)", 9.5),
    ("[1, 2 if 1 < 2 else 3, 4]", [1, 2, 4]),
    ('"foo" + ("bar" if 1 < 2 else "baz")', "foobar"),
    ('"foo" + ("bar" if (1 < 2 and not False) else "baz") + ("!" if 2 > 1 else "?")', "foobar!"),
    ("True and False or not (1 > 2) and (2 < 3)", True),
    ("True and False or not (1 > 2) and (2 < 3) if 1 < 2 else False", True),
    ("[1 if True else 2, 3 if False else 4, 5 + (1 if 2 < 3 else 0)]", [1, 4, 6]),
    ("[1 if True else 2, 3 if False else 4, 5, (2 if 1 < 2 else 3) + (4 if 2 < 3 else 5)]",
     [1, 4, 5, 6]),
    ("1 if 2 < 3 else 2 if 3 < 4 else 3 if 4 < 5 else 4 if 5 < 6 else 5", 1),
    ("2 if (3 not in [1, 2] and 1 < 2) else 3", 2),
    ('"yes" if "a" in ["a", "b", "c"] and not False else "no"', "yes"),
    ("(1 + 2) * (3 if True else 4) + (5 if False else 6) if (2 < 3 and 3 > 2) else 0", 15),
    ("(((1 if True else 2) + (2 if False else 3)) * ((2 if (1 < 2) else 1) + 1)) "
     "if (2 in [1, 2, 3] and 1 < 2) else 0", 12),
    ("(at([1, 2, 3], 1) if (3 > 2 and 2 < 5) else 0) + (10 if not (False or 0) else 5)", 12),
    ("True and not True and False", False),
    ("True and True and False", False),
    ("1 == 1 == 2", False),
    ("1 == 1 == 2 == 3", False),
] + [(" == ".join(["1"] * n), True) for n in range(4, 9)]

WITH_FUNCTIONS = [
    ("sum([1])", 1),
    ("sum([])", 0.0),
    ("sum([1, 2, 3])", 6),
    ("sum([10, -5, 2])", 7),
    ("[sum([1, 2]), sum([3, 4])]", [3, 7]),
    ("sum([1, (2 + 3), 4])", 10),
    ("sum([1, 2, 3]) + sum([4, 5, 6])", 21),
    ("sum([1, 2, 3]) * 2", 12),
    ("sum([1, 2, 3]) // 2", 3.0),
    ("sum([1, 2, 3]) % 2", 0.0),
    ("sum([1, 2, 3]) + (5 if 1 > 2 else 0)", 6),
    ("(sum([1, 2, 3]) + 5) if 1 != 1 else 0", 0),
    ("sum([1, 2, 3]) if 1 > 2 else sum([4, 5, 6])", 15),
    ("sum([1, 2, 3]) if (2 in [1, 2, 3] and not (4 in [1, 2, 3]) and (1 < 2 if True else False)) "
     "else 0", 6),
    ("at(concatenate([1, 2], [3, 4]), 2) if (sum([1, 2]) == 3) else None", 3),
    ("((sum([1, 2]) if 1 < 2 else 0) + (sum([3, 4]) if 3 > 2 else 0)) * (2 if True else 1)", 20),
    ("sum([at([1, 2, 3], 0), at([4, 5, 6], 2)]) if (sum([1, 2]) == 3) else 0", 7),
    ("sum([at([1, 2, 3], 0), at([4, 5, 6], 2)]) + (10 if (sum([1, 2]) == 3 and 2 in [1, 2, 3]) "
     "else 0)", 17),
    ("at(concatenate([1, 2], [3, 4]), 3) + (10 if (sum([1, 2, 3]) > 5 and 2 in [1, 2, 3]) else 0)",
     14),
    ("1 if (2 < 3 and (3 > 2 or 4 < 3) and (sum([1, 2]) == 3)) else (2 if (3 > 2 and not False) "
     "else 3)", 1),
]


def _cases():
    for text, expected in SIMPLE + WITH_FUNCTIONS:
        called = [name for name in HOST if re.search(rf"\b{name}\(", text)]
        yield pytest.param(text, expected, marks=needs(*called), id=text)


def _same_kind(result, expected):
    if isinstance(expected, list):
        return (type(result) is list and len(result) == len(expected)
                and all(_same_kind(r, e) for r, e in zip(result, expected)))
    return type(result) is type(expected) and result == expected


@pytest.mark.parametrize("text, expected", _cases())
def test_solve_agrees_with_python(engine, text, expected):
    result = engine.solve(text, {})
    assert result == eval(text, dict(HOST))
    assert _same_kind(result, expected), (result, expected)


def test_comparisons_nest_instead_of_chaining(engine):
    # 2 == (2 == 2) compares 2 with True; Python's chain gives True.
    assert engine.solve("2 == 2 == 2", {}) is False


@pytest.mark.parametrize("text", ["[x for x in [1, 2]]", "1 for"])
def test_loops_do_not_parse(engine, text):
    from _core import UnexpectedToken

    with pytest.raises(UnexpectedToken, match="Unexpected token Token"):
        engine.solve(text, {})


def test_for_alone_is_a_variable(engine):
    with pytest.raises(KeyError, match="Variable not found: 'for'"):
        engine.solve("for", {})
