"""Differential test of the parser against Lark's LALR parser built from EXPRESSION_GRAMMAR.

Lark (Debian's python3-lark) builds its LALR(1) parser with the contextual lexer (its default
for LALR) from the very grammar text the engine publishes. For a few thousand texts, generated
with a fixed seed (valid expressions with keywords in every position, quoted forms and numbers of
every form, then mutations of them and token soups), both parsers must agree: equal trees
(node kinds, token types and token texts), or the same error: the same class, at the same line
and column, for the same token (type and text) or character, with the same message but for the
order of the "Expected one of" items (Lark prints a set).
"""

import random
import re

import pytest

import _core

lark = pytest.importorskip("lark")

SEED = 20240603


@pytest.fixture(scope="module")
def lark_parser():
    return lark.Lark(_core.EXPRESSION_GRAMMAR, parser="lalr")


# --- text generation ------------------------------------------------------------------------

KEYWORDS = ["if", "else", "or", "and", "not", "in", "True", "False", "None"]
NAMES = ["x", "a", "b", "_t", "X1", "my_var", "Trueish", "None_x", "true", "none", "orange",
         "notin", "iffy", "inx", "elsewhere", "andy", "for", "e", "E1"] + KEYWORDS
FUNCS = ["f", "round", "sum", "cast_float", "in", "not", "if", "x"]
NUMBERS = ["0", "1", "007", "1.5", "1.", ".5", "1e5", "1E-5", "1.5e+3", ".5e2", "1.e3", "0.0",
           "123.456e-2", "10", "99999999999999999999"]
QUOTE_PIECES = ["a", " ", "my var", "\\\\", "\\", "'", '"', "`", "é", "→", "\t", "\r", "x y",
                "True", "not", "in", "#", "."]
BINARY = ["+", "-", "*", "/", "//", "%", "==", "!=", "<=", "<", ">=", ">", "in", "not in",
          "and", "or", "notin"]
SPACES = ["", " ", " ", " ", "  ", "\t", " \t "]
PIECES = ["+", "-", "*", "**", "/", "//", "%", "==", "=", "!=", "!", "<", "<=", ">", ">=",
          "(", ")", "[", "]", ",", ".", "#", "\n", "é", '"', "'", "`", " ", "if", "else", "or",
          "and", "not", "in", "True", "None", "x", "1", "1.", "e", "_"] + NUMBERS[:4]


def quoted(rng, q):
    body = "".join(rng.choice(QUOTE_PIECES) for _ in range(rng.randrange(0, 4)))
    body = body.replace(q, "\\" + q)
    # An even number of backslashes before the closing quote, so it closes.
    trailing = len(body) - len(body.rstrip("\\"))
    if trailing % 2:
        body += "\\"
    return q + body + q


def sp(rng):
    return rng.choice(SPACES)


def operand(rng, depth):
    r = rng.random()
    if depth <= 0 or r < 0.35:
        kind = rng.randrange(8)
        if kind < 3:
            return rng.choice(NAMES)
        if kind < 5:
            return rng.choice(NUMBERS)
        if kind == 5:
            return quoted(rng, rng.choice(['"', "'", "`"]))
        return rng.choice(["True", "False", "None"])
    kind = rng.randrange(6)
    if kind == 0:
        return "(" + sp(rng) + expression(rng, depth - 1) + sp(rng) + ")"
    if kind == 1:
        return "[" + sp(rng) + arguments(rng, depth - 1) + sp(rng) + "]"
    if kind == 2:
        return rng.choice(FUNCS) + sp(rng) + "(" + arguments(rng, depth - 1) + ")"
    if kind == 3:
        return rng.choice(["-", "+", "- ", "not "]) + sp(rng) + operand(rng, depth - 1)
    return operand(rng, depth - 1)


def arguments(rng, depth):
    n = rng.choice([0, 1, 1, 2, 3])
    return ("," + sp(rng)).join(expression(rng, depth) for _ in range(n))


def expression(rng, depth):
    r = rng.random()
    if depth <= 0 or r < 0.3:
        return operand(rng, depth)
    if r < 0.8:
        op = rng.choice(BINARY)
        return expression(rng, depth - 1) + sp(rng) + op + sp(rng) + expression(rng, depth - 1)
    if r < 0.9:
        return "not" + rng.choice([" ", "  ", "("]) + expression(rng, depth - 1) + (
            ")" if rng.random() < 0.5 else "")
    return (expression(rng, depth - 1) + " if " + expression(rng, depth - 1) + " else " +
            expression(rng, depth - 1))


def mutate(rng, text):
    for _ in range(rng.randrange(1, 3)):
        i = rng.randrange(len(text) + 1)
        kind = rng.randrange(4)
        if kind == 0 and text:
            text = text[:i] + text[i + 1:]
        elif kind == 1:
            text = text[:i] + rng.choice(PIECES) + text[i:]
        elif kind == 2:
            text = text[:i]
        else:
            text = text[:i] + rng.choice(PIECES) + text[i + 1:]
    return text


def soup(rng):
    return "".join(rng.choice(PIECES + NAMES + [" "] * 5) for _ in range(rng.randrange(0, 8)))


def generated_texts():
    rng = random.Random(SEED)
    texts = []
    for _ in range(2500):
        texts.append(sp(rng) + expression(rng, rng.randrange(0, 5)) + sp(rng))
    for _ in range(2500):
        texts.append(mutate(rng, expression(rng, rng.randrange(0, 4))))
    for _ in range(1000):
        texts.append(soup(rng))
    return texts


# --- comparison ----------------------------------------------------------------------------

def shape(node):
    """A tree as nested tuples of rule names, token types and texts (no recursion limit
    issues at these depths; token types are compared, which == on Lark tokens skips)."""
    if isinstance(node, str) and hasattr(node, "type"):
        return ("TOKEN", str(node.type), str(node))
    return (str(node.data), tuple(shape(c) for c in node.children))


EXPECTED = re.compile(r"Expected one of: \n((?:\t\* .*\n)+)")


def split_message(message):
    """The message with its expected-terminals block cut out, and that block as a set."""
    m = EXPECTED.search(message)
    if not m:
        return message, None
    items = frozenset(line[3:] for line in m.group(1).splitlines())
    return message[:m.start()] + "<expected>" + message[m.end():], items


def outcome_lark(parser, text):
    try:
        return "ok", parser.parse(text)
    except lark.exceptions.UnexpectedInput as e:
        return "error", e


def outcome_core(text):
    try:
        return "ok", _core.parser_parse(text)
    except _core.UnexpectedInput as e:
        return "error", e


def compare(parser, text):
    """None when both parsers agree on `text`, else a description of the difference."""
    lk, lv = outcome_lark(parser, text)
    ck, cv = outcome_core(text)
    if lk != ck:
        return f"lark {lk} ({lv!r}) but core {ck} ({cv!r})"
    if lk == "ok":
        if shape(lv) != shape(cv) or not (cv == lv) or not (lv == cv):
            return f"trees differ:\n lark {lv!r}\n core {cv!r}"
        return None
    if type(lv).__name__ != type(cv).__name__:
        return f"lark {type(lv).__name__}: {lv}\ncore {type(cv).__name__}: {cv}"
    if (lv.line, lv.column, lv.pos_in_stream) != (cv.line, cv.column, cv.pos_in_stream):
        return f"positions differ: lark {lv.line}:{lv.column} core {cv.line}:{cv.column}"
    if isinstance(lv, lark.exceptions.UnexpectedToken):
        if (lv.token.type, str(lv.token)) != (cv.token.type, str(cv.token)):
            return f"tokens differ: lark {lv.token!r} core {cv.token!r}"
    else:
        if lv.char != cv.char or set(lv.allowed) != cv.allowed:
            return f"characters differ: lark {lv.char!r} {lv.allowed} core {cv.char!r} {cv.allowed}"
    if split_message(str(lv)) != split_message(str(cv)):
        return f"messages differ:\n lark {str(lv)!r}\n core {str(cv)!r}"
    return None


def test_generated_texts_agree_with_lark(lark_parser):
    texts = generated_texts()
    failures = []
    counts = {"ok": 0, "UnexpectedToken": 0, "UnexpectedCharacters": 0}
    for text in texts:
        diff = compare(lark_parser, text)
        if diff:
            failures.append(f"{text!r}: {diff}")
        kind, value = outcome_core(text)
        counts["ok" if kind == "ok" else type(value).__name__] += 1
    assert not failures, f"{len(failures)} of {len(texts)} differ:\n" + "\n".join(failures[:20])
    # The generator reaches every outcome in earnest.
    assert counts["ok"] > 1500 and counts["UnexpectedToken"] > 1000
    assert counts["UnexpectedCharacters"] > 200


# The edge cases of the language (literals, quoting, operators, nesting), checked against Lark
# one by one.
EDGE_TEXTS = [
    "1 + 1 * 2", "1 > 2 or True", "-2 * 3", "not a == b", "-x in y", "a or b or c",
    "a and b and c", "1 == 1 == 2", "1 if True else 2 if False else 3",
    "a or b if c else d", "a if b else c or d", "x if a if b else c else d",
    "(a if b else c) if d else e", "1 - - 1", "1--1", "- - 1", "+-+1", "((1))", "(1 + 1) / 2",
    "[]", "f()", "[1]", "'my var'", "`my var`", '"my var"', '"a\\"b"', '"abc', "'a\nb'",
    "1.", ".5", "1e5", "007", "1e", "1_000", "x + y +", "", "   ", "[-not 3]", "[1,2[]]",
    "[-(not 3)]", "2 ** 3", "f(a)(b)", "1.5.3", "a in not b", "a.b", "x = 1", "a ! b", "a\nb",
    "#", "é", "True", "Trueish", "true", "'True'", "'not'", "'in'", "1 == not", "a == not b",
    "in + 1", "a notin b", "x oranges", " \t1\t+ 2 ", "1\r", "[1,]", "f(1,2,)", "[,]", "f(,)",
    "a[0]", "a (1)", "x elsewhere", "(x else", "[x)", "f(x]", "[x else", "f(x,y else", "x iffy",
    "a not x", "a not", "[", "f(", "f(x,", "(x]", "1 2", "'a' b", "*", "f(and)", "in(1)",
    "x if y )", "x if (a else", "x if y", "not", "not not x", "a < b < c", "x in y == z",
    "'é' x", "\"é\t→\" +", "a\u00a0b", "'\\\\'", "'\\\\\\'", "None(1)", "f(x)(", "[[]]",
    "X + Y + 1 + (-X) + cast_float(X, 0) + [1,2]",
    '[None, True, False, 0, 0.0, 1, -1, 1.1, -1.1, "Hello", a, \'b\']',
]


@pytest.mark.parametrize("text", EDGE_TEXTS)
def test_edge_texts_agree_with_lark(lark_parser, text):
    assert compare(lark_parser, text) is None
