"""The string functions against Python 3.11's own `str` methods: every code point Python's
Unicode database assigns, alone and in the contexts that decide a case mapping (a cased
neighbour, a final sigma), and a corpus of mixed texts for padding, stripping, tabs and titles.
Each function is called once on a NumPy text array of all the cases."""
import random
import sys
import unicodedata

import numpy as np
import pytest

from orvanta.sdk.engines.expression.functions.base import get_functions

# Code points Python 3.11 assigns (surrogates cannot be text); those new in ICU's Unicode 15
# follow ICU and are left out.
ASSIGNED = [chr(c) for c in range(sys.maxunicode + 1)
            if unicodedata.category(chr(c)) not in ("Cn", "Cs")]

CASE = {
    "upper": str.upper,
    "lower": str.lower,
    "capitalize": str.capitalize,
    "title": str.title,
    "swapcase": str.swapcase,
}

CLASSES = {
    "is_alpha": str.isalpha,
    "is_alnum": str.isalnum,
    "is_decimal": str.isdecimal,
    "is_digit": str.isdigit,
    "is_numeric": str.isnumeric,
    "is_space": str.isspace,
    "is_lower": str.islower,
    "is_upper": str.isupper,
    "is_title": str.istitle,
}


def call(name, texts, *args):
    return get_functions()[name](list(texts), *args)


def python(method, text, *args):
    """Python's answer for the text as a NumPy text array holds it, and as such an array holds
    the answer: both without trailing NUL code points (np.array(["A\0"]) holds "A")."""
    result = method(text.rstrip("\0"), *args)
    return result.rstrip("\0") if isinstance(result, str) else result


def mismatches(got, texts, method, *args):
    """The cases where the engine and Python disagree, as (text, engine, Python)."""
    got = got.tolist()
    assert len(got) == len(texts)
    return [(t, g, python(method, t, *args)) for t, g in zip(texts, got)
            if g != python(method, t, *args)][:10]


@pytest.mark.parametrize("name", sorted(CASE))
@pytest.mark.parametrize("context", ["{}", "{}A", "A{}Σ", "Σ{}", "a{}a"])
def test_case_changes_match_python_on_every_code_point(name, context):
    # "A{}Σ" and "Σ{}" decide a final sigma; "{}A" and "a{}a" whether the code point is cased.
    texts = [context.format(c) for c in ASSIGNED]
    assert mismatches(call(name, texts), texts, CASE[name]) == []


@pytest.mark.parametrize("name", sorted(CLASSES))
@pytest.mark.parametrize("context", ["{}", "{}a", "A{}"])
def test_character_classes_match_python_on_every_code_point(name, context):
    texts = [context.format(c) for c in ASSIGNED]
    got = call(name, texts)
    assert got.dtype == np.bool_
    assert mismatches(got, texts, CLASSES[name]) == []


@pytest.mark.parametrize("name, method", [("strip", str.strip), ("lstrip", str.lstrip),
                                          ("rstrip", str.rstrip)])
def test_stripping_matches_python_on_every_code_point(name, method):
    texts = [f"{c}{c}x{c}y{c}" for c in ASSIGNED]
    assert mismatches(call(name, texts), texts, method) == []


# Mixed texts: ASCII, white space and line breaks, tabs, signs, letters whose case mappings
# grow or depend on context, combining marks, wide and astral code points.
POOL = (list("abcXYZ019 +-'.,!_") + ["\t", "\t", "\n", "\r", "\x0b", "\u3000", "\xa0", "\x85"]
        + list("ßΣσςǆǅİıŉﬀΐᾳ\u0345\u0301é中😀ꟲ"))


def corpus(seed, count=3000):
    rng = random.Random(seed)
    texts = ["", " ", "\t", "-", "+1", "they're", "hello world", "ǆungla ǈ", "ΌΣΟΣ ΑΣ."]
    texts += ["".join(rng.choice(POOL) for _ in range(rng.randint(0, 12))) for _ in range(count)]
    return texts


TEXTS = corpus(20240917)


@pytest.mark.parametrize("name", sorted(CASE))
def test_case_changes_match_python_on_mixed_texts(name):
    assert mismatches(call(name, TEXTS), TEXTS, CASE[name]) == []


@pytest.mark.parametrize("name", sorted(CLASSES))
def test_character_classes_match_python_on_mixed_texts(name):
    assert mismatches(call(name, TEXTS), TEXTS, CLASSES[name]) == []


@pytest.mark.parametrize("name, method", [("strip", str.strip), ("lstrip", str.lstrip),
                                          ("rstrip", str.rstrip)])
def test_stripping_matches_python_on_mixed_texts(name, method):
    assert mismatches(call(name, TEXTS), TEXTS, method) == []


@pytest.mark.parametrize("width", [-3, 0, 1, 5, 12])
@pytest.mark.parametrize("fill", ["*", "é", "😀"])
@pytest.mark.parametrize("name, method", [("center", str.center), ("ljust", str.ljust),
                                          ("rjust", str.rjust)])
def test_padding_matches_python(name, method, width, fill):
    # Texts longer than the width come back whole.
    assert mismatches(call(name, TEXTS, width, fill), TEXTS, method, width, fill) == []


@pytest.mark.parametrize("width", [-1, 0, 3, 7])
def test_zero_filling_matches_python(width):
    texts = TEXTS + ["-12", "+5", "-", "+-3", "a-1", "--"]
    assert mismatches(call("zfill", texts, width), texts, str.zfill, width) == []


@pytest.mark.parametrize("tab_size", [-2, 0, 1, 3, 4, 8])
def test_tab_expansion_matches_python(tab_size):
    assert mismatches(call("expand_tabs", TEXTS, tab_size), TEXTS, str.expandtabs,
                      tab_size) == []


def test_lengths_count_code_points():
    got = call("str_len", TEXTS)
    assert got.dtype == np.int64
    assert got.tolist() == [len(t) for t in TEXTS]


def test_growing_case_mappings_widen_the_text_array():
    got = call("upper", ["ß", "a"])
    assert (got.tolist(), got.dtype) == (["SS", "A"], np.dtype("<U2"))
    got = call("center", ["hello", "a"], 3)
    assert (got.tolist(), got.dtype) == (["hello", " a "], np.dtype("<U5"))


def test_results_through_solve_are_plain_values(engine):
    assert engine.solve("is_alpha(a) + is_alpha(b)", {"a": "a", "b": "b"}) is True
    assert engine.solve("upper(X)", {"X": ["straße", None, 1]}) == ["STRASSE", None, "1"]
    assert engine.solve("title(X)", {"X": "they're"}) == "They'Re"
    assert engine.solve("str_len(X)", {"X": ["añb", "", None]}) == [3, 0, None]


def test_widths_and_tab_sizes_fail_in_pythons_words(engine):
    with pytest.raises(TypeError, match=r"not 'NoneType'"):
        engine.solve("center(X, None)", {"X": None})
    with pytest.raises(ValueError, match=r"invalid literal for int\(\) with base 10: '10.5'"):
        engine.solve('zfill(X, "10.5")', {"X": "a"})
    with pytest.raises(TypeError, match=r"'NoneType' object is not iterable"):
        engine.solve("drop_nas(X)", {"X": None})


def test_deprecated_conversions_log_through_the_string_module(engine, caplog):
    import logging

    name = "orvanta.sdk.engines.expression.functions.string"
    with caplog.at_level(logging.WARNING, logger=name):
        assert engine.solve("to_upper(X)", {"X": None}) == "NONE"
        assert engine.solve("to_lower(X)", {"X": [1, "A"]}) == "['1' 'a']"
    assert [(r.name, r.getMessage()) for r in caplog.records] == [
        (name, "Expression Engine 'to_upper' is deprecated use 'upper' instead."),
        (name, "Expression Engine 'to_lower' is deprecated use 'lower' instead.")]


def test_solve_hands_back_an_unchanged_text_as_the_callers_own(engine):
    texts = ["  pad ", "kept", "straße", "ΟΔΟΣ", "\u3000wide\u2003", "١٢", "", "x", "aaaa é"]
    for formula, method in (("strip(X)", str.strip), ("upper(X)", str.upper),
                            ('replace(X, "e", "o")', lambda t: t.replace("e", "o")),
                            ('replace(X, "aa", "bc")', lambda t: t.replace("aa", "bc")),
                            ('replace(X, "é", "e")', lambda t: t.replace("é", "e"))):
        got = engine.solve(formula, {"X": texts})
        assert got == [method(t) for t in texts] and {type(g) for g in got} == {str}
    # An unchanged ASCII text is the caller's str itself, as str.strip gives it.
    assert engine.solve("strip(X)", {"X": texts})[1] is texts[1]
    assert engine.solve("X", {"X": tuple(texts)}) == texts
