"""Hostile texts: every substring search stays linear on the inputs that made a quadratic
search take tens of seconds, texts that grow while built stop at the size limit, and
to_format reads number texts as float() does. The hostile searches run in a child process
whose time bound only guards against a hang; Python's str is the oracle for every answer."""
import os
import subprocess
import sys
import unicodedata

import pytest

from expression import Expression
from orvanta.config import settings
from orvanta.sdk.engines.expression.functions.base import get_functions

F = get_functions()

# Each search meets a pattern that matches a million characters before it fails, at each of
# two million places (about 10^12 comparisons for a quadratic search), and the mirror case.
SEARCH_CHILD = r"""
from expression import Expression
from orvanta.sdk.engines.expression.functions.base import get_functions
F = get_functions()
X = "a" * 2_000_000
for Y in ("a" * 1_000_000 + "b", "b" + "a" * 1_000_000):
    for name, got, want in [
        ("find", F["find"](X, Y), X.find(Y)),
        ("rfind", F["rfind"](X, Y), X.rfind(Y)),
        ("index", F["index"](X + Y, Y), (X + Y).index(Y)),
        ("rindex", F["rindex"](Y + X, Y), (Y + X).rindex(Y)),
        ("replace", F["replace"](X, Y, "c"), X.replace(Y, "c")),
        ("split", list(F["split"](X, Y)), X.split(Y)),
        ("has_substring", F["has_substring"](X, Y), Y in X),
        ("is_substring", F["is_substring"](Y, X), Y in X),
        ("contains", F["contains"](X, Y), Y in X),
        ("in", Expression().solve("Y in X", {"X": X, "Y": Y}), Y in X),
        ("str_concat", F["str_concat"](X, X, delimiter=Y), X + Y + X),
    ]:
        assert got == want, name
        print(name, flush=True)
print("done")
"""


def run_child(code, timeout):
    try:
        done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                              timeout=timeout)
    except subprocess.TimeoutExpired as e:
        pytest.fail(f"no answer within {timeout} s; finished: {e.stdout!r}")
    assert done.returncode == 0, done.stderr[-2000:]
    return done.stdout.splitlines()


def test_every_substring_search_is_linear_on_hostile_patterns():
    # Linear searches answer all 22 within a second or two; a quadratic one takes minutes.
    assert run_child(SEARCH_CHILD, timeout=120)[-1] == "done"


def test_searches_agree_with_python_on_periodic_texts():
    texts = ["", "a", "abababab", "aabaabaab", "xabcabcabx", "ümlaut über ü", "ßßsß", "🙂a🙂🙂a"]
    patterns = ["", "a", "ab", "aba", "abab", "baab", "abcab", "ü", "ü ", "ß", "🙂a", "🙂🙂"]
    for t in texts:
        for p in patterns:
            for start, end in [(None, None), (1, None), (-3, None), (0, -1), (2, 5)]:
                bounds = (0 if start is None else start, end)
                assert F["find"](t, p, *bounds) == t.find(p, start, end), (t, p, start, end)
                assert F["rfind"](t, p, *bounds) == t.rfind(p, start, end), (t, p, start, end)
            assert F["replace"](t, p, "-") == t.replace(p, "-"), (t, p)
            if p:
                assert list(F["split"](t, p)) == t.split(p), (t, p)
                assert list(F["split"](t, p, 1)) == t.split(p, 1), (t, p)
                assert list(F["split"](t, p, 0)) == t.split(p, 0), (t, p)
            assert F["has_substring"](t, p) == (p in t), (t, p)


@pytest.mark.parametrize("x", ["a" * 5000, "é" * 5000 + "a", "🙂" * 3 + "a"])
def test_a_text_left_as_it_was_comes_back_as_the_callers_str(x):
    engine = Expression()
    args = {"X": x, "Y": x[:-1] + "b"}
    for text in ['replace(X, Y, "c")', "str_slice(X)", "str_concat(X)", "X"]:
        assert engine.solve(text, args) is x, text
    assert engine.solve("split(X, Y)", args)[0] is x
    # Changed texts are new and as Python's str methods make them.
    assert engine.solve('replace(X, "a", "b")', args) == x.replace("a", "b")
    assert engine.solve('split(X, "a")', args) == x.split("a")
    assert engine.solve("upper(X)", args) == x.upper()


@pytest.fixture
def limit():
    saved = settings.ENGINES_EXPRESSION_MAX_ELEMENTS
    settings.ENGINES_EXPRESSION_MAX_ELEMENTS = 1000
    yield
    settings.ENGINES_EXPRESSION_MAX_ELEMENTS = saved


def nfkd_without_marks(text):
    return "".join(c for c in unicodedata.normalize("NFKD", text)
                   if unicodedata.category(c) != "Mn")


def python_answer(call, text):
    return nfkd_without_marks(text) if call == "str_normalize" else getattr(text, call)()


# U+FDFA decomposes into 18 code points, U+FB03 upper-cases into 3, U+0130 lower-cases into 2:
# n of them grow past the limit of 1000, n - 1 fit.
@pytest.mark.parametrize("call, char, n, what", [
    ("str_normalize", "\ufdfa", 56, "a normalised text"),
    ("upper", "\ufb03", 334, "a case-mapped text"),
    ("swapcase", "\ufb03", 334, "a case-mapped text"),
    ("lower", "\u0130", 501, "a case-mapped text"),
    ("title", "\u0130", 501, "a case-mapped text"),
    ("capitalize", "\u0130", 501, "a case-mapped text"),
])
def test_growing_texts_stop_at_the_size_limit(limit, call, char, n, what):
    grown = len(python_answer(call, char * n))
    with pytest.raises(MemoryError) as e:
        F[call](char * n)
    assert str(e.value) == (f"Unable to allocate {grown} elements for {what}: over the limit "
                            f"of 1000 (ENGINES_EXPRESSION_MAX_ELEMENTS)")
    assert F[call](char * (n - 1)) == python_answer(call, char * (n - 1))
    # A long text that does not grow passes its count and is built.
    assert F[call]("\u00e9" * 900) == python_answer(call, "\u00e9" * 900)


def test_normalising_keeps_the_pieces_of_a_long_text_together():
    # Pieces are cut only where nothing combines across the cut: a long run of combining
    # marks and Hangul jamo (which compose with their neighbours) come out as in one piece.
    text = ("e" + "\u0301" * 5000 + "\u1100\u1161\u11a8" * 3000 + "A\u030a" * 2000) * 2
    for form in ("NFC", "NFD", "NFKC", "NFKD"):
        want = "".join(c for c in unicodedata.normalize(form, text)
                       if unicodedata.category(c) != "Mn").replace("\u00c5", "A")
        assert F["str_normalize"](text, form) == want, form


GROWTH_CHILD = r"""
from orvanta.sdk.engines.expression.functions.base import get_functions
F = get_functions()
for name, text in [("str_normalize", "\ufdfa" * 6_000_000), ("upper", "\ufb03" * 40_000_000)]:
    try:
        F[name](text)
        print(name, "built")
    except MemoryError as e:
        print(name, e)
"""


def test_growth_past_the_default_limit_is_refused_before_it_is_built():
    lines = run_child(GROWTH_CHILD, timeout=300)
    assert lines == [
        "str_normalize Unable to allocate 108000000 elements for a normalised text: over the "
        "limit of 100000000 (ENGINES_EXPRESSION_MAX_ELEMENTS)",
        "upper Unable to allocate 120000000 elements for a case-mapped text: over the limit of "
        "100000000 (ENGINES_EXPRESSION_MAX_ELEMENTS)",
    ]


# float() is the oracle: each text reads as it does, or is refused with its message.
FLOAT_TEXTS = ["1.5", " 2 ", "1_000", "1_000.000_1", "1e1_0", "\u0661\u0662\u0663",
               "\uff11\uff12", "\u00a01.5\u2003", "-inf", "nAn", "Infinity", "1e999", "0x10",
               "0x1p3", "nan(1)", "1__0", "_1", "1_", "1,5", "", " ", "1\x1c", "1\x00",
               "\u0661.\u0665e\u0662", "\u00b2", "1.5\u0301", "+.5", "5.", "."]


@pytest.mark.parametrize("text", FLOAT_TEXTS)
def test_to_format_reads_number_texts_as_float_does(text):
    try:
        want = f"{float(text):,.2f}"
    except ValueError as e:
        with pytest.raises(ValueError) as got:
            F["to_format"](text, "N2")
        assert str(got.value) == str(e)
        return
    assert F["to_format"](text, "N2") == want


def test_the_default_random_length_is_fixed_once_the_modules_load():
    saved = settings.SIMPLE_UNIQUE_ID_LENGTH
    try:
        settings.SIMPLE_UNIQUE_ID_LENGTH = saved + 5
        assert len(F["str_random"]()) == saved
    finally:
        settings.SIMPLE_UNIQUE_ID_LENGTH = saved


def test_the_default_random_length_is_read_at_the_first_load():
    # A fresh process: the setting as it stands when get_functions() loads the modules holds,
    # in the signature and in calls, whatever changes afterwards.
    code = r"""
import inspect
from orvanta.config import settings
settings.SIMPLE_UNIQUE_ID_LENGTH = 7
from orvanta.sdk.engines.expression.functions.base import get_functions
F = get_functions()
settings.SIMPLE_UNIQUE_ID_LENGTH = 3
from expression import Expression
print(len(F["str_random"]()), len(Expression().solve("str_random()", {})),
      inspect.signature(F["str_random"]).parameters["length"].default)
"""
    assert run_child(code, timeout=120) == ["7 7 7"]


@pytest.mark.skipif(not os.environ.get("EXPRESSION_CLI"), reason="EXPRESSION_CLI is not set")
@pytest.mark.parametrize("args", [
    [b"upper('\xff')"],
    [b"upper(X)", b'X="\xc3"'],
    [b"X", b'X=["a", "\xed\xa0\x80"]'],
    [b"--tokens", b"x + '\xff'"],
])
def test_the_cli_refuses_text_that_is_not_utf8(args):
    done = subprocess.run([os.environ["EXPRESSION_CLI"].encode(), *args], capture_output=True)
    assert (done.returncode, done.stderr) == (1, b"ValueError: text is not valid UTF-8\n")
