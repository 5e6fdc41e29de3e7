"""The pattern functions against Python's own `re`: every pattern of a corpus, matched,
searched (each group) and substituted over a set of subjects, must give what `re` gives;
patterns `re` refuses must fail with the same `re.error` (message and position)."""
import os
import re
import sys
import unicodedata
import warnings

import pytest

from orvanta.sdk.engines.expression.functions.base import get_functions
from orvanta.sdk.engines.expression.interpreter import evaluate_expression

F = get_functions()

SUBJECTS = [
    "", "a", "abc", "aaa", "abxd", "hello world", "  hello  ", "Hello World", "a1b2c3",
    "price: 42 usd", "[ABCATE]", "x\ny\n", "line1\nline2", "a\n", "\n", "tab\there",
    "café Crème", "ÅNGSTRÖM straße", "ﬁ ² ½", "١٢٣ ४५६", "日本語テキスト", "a\u2028b\u3000c",
    "\x1cx\x1d", "foo.bar@baz.com", "2023-12-03 15:30:00", "((a))", "a-b_c d", "AbCaBc",
    "x" * 50, "ab" * 20 + "c", "𝔘𝔫𝔦𝔠𝔬𝔡𝔢 𝟙𝟚", "ǅungla", "ΣΑΣ σας", "İstanbul", "K Kelvin k",
]

PATTERNS = [
    # literals, classes and escapes
    "", "a", "abc", "h", "H", ".", "..", "\\.", "[abc]", "[^abc]", "[a-z]+", "[^a-z]+",
    "[A-Za-z0-9_]+", "[\\d.]+", "[\\w-]+", "[^\\W\\d]+", "[\\s\\S]", "[]a]", "[^]a]", "[a-]",
    "[-a]", "[\\]]", "[\\\\]", "\\d", "\\d+", "\\D+", "\\w+", "\\W+", "\\s", "\\s+", "\\S+",
    "[\\s]", "[^\\s]+", "[^\\S]", "[\\D]", "\\x41", "\\u00e9", "\\U0001D518", "\\N{EM SPACE}",
    "\\0", "\\101", "\\t", "\\n", "\\\\", "\\-", "[\\x00-\\x7f]+", "[\\u0100-\\uffff]+",
    "[[:alpha:]]", "[a&&b]", "x{}", "a{b", "a{,3}", "a{2,}", "a{1,2}", "a{0}", "\\{",
    # quantifiers
    "a*", "a+", "a?", "a*?", "a+?", "a??", "a{2}", "a{2,3}?", "(ab)*", "(ab)+?", "a*+",
    "a++", "a?+", "(?:ab){2}", "x*", "x+", "\\w*", "\\s*", ".*", ".*?", "(a|b)*c", "(a*)*",
    "(a*)+", "(?:a|ab)*c",
    # groups, alternation, references
    "(a)", "(a)(b)?", "(a)|(b)", "(?:a|b)", "(?P<x>a)", "(?P<x>\\w)(?P=x)", "(\\w)\\1",
    "(a)(b)(c)\\3\\2", "(?P<first>\\w+) (?P<second>\\w+)", "((a)(b))", "(a(b(c)))", "a|b|c",
    "abc|abd", "|a", "a|", "(|a)", "(a)(?(1)b|c)", "(?P<q>\\[)?\\w+(?(q)\\])", "(a)?b(?(1)c)",
    "(?>a+)b", "(?>x|xy)z", "(a)?(?( 1 )b|c)", "(a)?(?(+1)b|c)", "(a)?(?(١)b|c)",
    # alternatives of one character or class each, which Python's parser makes one class
    "(?:a|b| )*$", "(?:\\d|x|[yz])+", "(?:a|[^b])+", "(?i)(?:k|s|σ)+", "(?i)ß|x",
    "(?:é|e|\\s)+", "a|\\w",
    # anchors
    "^", "$", "^a", "a$", "^$", "\\A", "\\Z", "a\\Z", "\\Aa", "\\b", "\\B", "\\ba", "a\\b",
    "\\bw\\w+", "\\B\\w", "^\\w+$", "(?m)^\\w+", "(?m)\\w+$", "(?m)^$", "(?m)^", "(?m)$",
    "\\n$", "$\\n", "(?s).+", ".+", "(?s)a.b", "(?a)\\w+", "(?a)\\d", "(?a)\\s", "(?a)\\b\\w",
    "(?a)\\B", "(?a:\\w)+", "(?u)\\w+",
    # look-around
    "(?=a)", "(?!a)", "a(?=b)", "a(?!b)", "(?<=a)b", "(?<!a)b", "(?<=\\[).*?(?=\\])",
    "\\[(.*?)\\]", "(?<=ab)c", "(?<=(a)b)c", "(?<=a|b)c", "(?<!\\d)\\d+", "\\w+(?=\\s)",
    # flags
    "(?i)hello", "(?i)straße", "(?i)σας", "(?i)k", "(?i)[a-z]+", "(?i:h)ello", "(?i)(?-i:H)ello",
    "(?x) a b c ", "(?x)a # comment", "(?x)[ ]", "(?x)a\\ b", "(?ix) H E L L O", "(?#note)a",
    "(?s:.)", "(?m:^)a",
    # Unicode subjects
    "é", "[é-ü]+", "[^\\x00-\\x7f]", "\\w+é", "ß", "[ǅ]", "Σ", "\\d\\d", "[١-٩]+",
]

REPLACEMENTS = ["", "-", "\\g<0>\\g<0>", "[\\g<0>]", "<\\n>", "\\\\", "x\\ty"]

# Templates that refer to groups, used with the patterns that have them.
GROUP_TEMPLATES = ["\\1", "[\\1]", "\\g<1>-", "\\g<1>0"]

BAD_PATTERNS = [
    "\\p", "\\q", "(?<n>a)", "*", "a**", "+a", "a{3,2}", "(?<=a|bc)", "(?<=a*)", "(?<!ab?)",
    "a(?i)", "(?i)a(?m)", "(a", "a)", "[a", "[z-a]", "[\\d-z]", "(a)\\2", "(a\\1)", "\\1",
    "(?P<1>a)", "(?P<a>x)(?P<a>y)", "(?P=b)", "(?P=", "(?P<a", "(?P", "(?Px)", "\\x1",
    "\\u12", "\\U0011ffff", "\\N{NO SUCH NAME}", "\\N", "(?L)a", "(?au)a", "(?-a:a)",
    "(?i-i:a)", "(?z)", "(?i", "(?-", "(?(3)a)", "(?(0)a)", "(?(x)a)", "(?(1)a|b|c)", "a\\",
    "\\8", "[\\8]", "[\\A]", "\\777", "(?", "(?<", "(?<x", "a{1,2}{3}", "(?#x", "x\n(",
    "(?x)[a", "^*", "$+", "\\b*", "(?<=(a)\\1)b", "[]", "[^]", "(a)(?(-0)b)", "(a)(?(\x1c1)b)",
    "(a)(?(1_)b)", "(a)(?(-1)b)", "(?<=a|bc|d)x",
]

BAD_TEMPLATES = [
    ("a", "\\q"), ("(a)", "\\2"), ("(a)", "\\g<2>"), ("(a)", "\\g<x>"), ("(a)", "\\g<1"),
    ("(a)", "\\g1"), ("(a)", "\\g<>"), ("(a)", "\\g<-1>"), ("(a)", "\\g<1a>"), ("a", "\\400"),
    ("a", "\\"), ("(a)", "\\g<1_>"), ("(a)", "\\g<+-1>"), ("(a)", "\\g<\x1c1>"),
    ("(a)", "\\g<1\x00>"), ("(a)", "\\g<0x1>"), ("(a)", "\\g<1__0>"), ("(a)", "\\g<+_1>"),
    ("(a)", "\\g<1_0>"), ("(a)", "\\g<\uff11\uff12>"), ("(a)", "\\g<99999999999999999999>"),
]

# Group numbers as Python 3.11's int() reads them (it warns of the ones not written in ASCII
# digits alone, a warning the engine does not give).
NUMBERED_TEMPLATES = [
    "\\g<+1>", "\\g< 1>", "\\g<1 >", "\\g<\u0661>", "\\g<-0>", "\\g<01>", "\\g<\u00a01\u3000>",
    "\\g<\x851>", "\\g<\t+1\n>", "\\g<\u0660\u0661>", "\\g<0_1>", "\\g<\U0001d7cf>",
]


def py_extract(pattern, subject, group):
    m = re.search(pattern, subject)
    if m is None:
        return None
    return m.group(group)


def outcome(call):
    try:
        return ("ok", call())
    except re.error as e:
        return ("re.error", e.msg, e.pos)
    except IndexError as e:
        return ("IndexError", str(e))
    except RuntimeError as e:
        return ("RuntimeError", str(e))


def compiled(pattern):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return re.compile(pattern)


@pytest.mark.parametrize("pattern", PATTERNS)
def test_match_search_and_sub_agree_with_re(pattern):
    p = compiled(pattern)
    for s in SUBJECTS:
        assert F["match"](s, pattern) == (p.match(s) is not None), (pattern, s)
        for g in range(p.groups + 1):
            assert F["regex"](s, pattern, "extract", g) == py_extract(p, s, g), (pattern, s, g)
        templates = REPLACEMENTS + (GROUP_TEMPLATES if p.groups else [])
        for repl in templates:
            assert F["regex"](s, pattern, "sub", repl) == p.sub(repl, s), (pattern, s, repl)


@pytest.mark.parametrize("pattern", BAD_PATTERNS)
def test_refused_patterns_fail_as_re_fails(pattern):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        expected = outcome(lambda: re.compile(pattern))
    assert expected[0] == "re.error", pattern
    assert outcome(lambda: F["match"]("a", pattern)) == expected
    assert outcome(lambda: F["regex"]("a", pattern, "sub", "")) == expected


def test_repetition_past_python_limit_is_an_overflow_error():
    with pytest.raises(OverflowError, match="the repetition number is too large"):
        F["match"]("a", "a{4294967295}")


@pytest.mark.parametrize("pattern,repl", BAD_TEMPLATES)
def test_refused_templates_fail_as_re_fails(pattern, repl):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        expected = outcome(lambda: re.sub(pattern, repl, "a"))
    assert expected[0] in ("re.error", "IndexError")
    assert outcome(lambda: F["regex"]("a", pattern, "sub", repl)) == expected


@pytest.mark.parametrize("repl", NUMBERED_TEMPLATES)
def test_group_numbers_read_as_int_reads_them(repl):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        expected = [re.sub("(a)", repl, s) for s in ("ab", "xax", "")]
    assert [F["regex"](s, "(a)", "sub", repl) for s in ("ab", "xax", "")] == expected


def test_error_attributes_are_those_of_re_error():
    with pytest.raises(re.error) as info:
        F["match"]("a", "ab\\p")
    assert (info.value.msg, info.value.pattern, info.value.pos, str(info.value)) == (
        "bad escape \\p", "ab\\p", 2, "bad escape \\p at position 2")
    with pytest.raises(re.error) as info:
        F["regex"]("a", "(?<=a|bc)")
    assert info.value.pos is None and str(info.value) == "look-behind requires fixed-width pattern"


def test_extraction_group_errors():
    with pytest.raises(IndexError, match="no such group"):
        F["regex"]("ab", "(a)", "extract", 2)


# Every code point Python's Unicode database assigns (surrogates excluded), in one text.
ASSIGNED = "".join(
    chr(c) for c in range(sys.maxunicode + 1)
    if not 0xD800 <= c <= 0xDFFF and unicodedata.category(chr(c)) != "Cn")


@pytest.mark.parametrize("cls", ["\\d", "\\D", "\\w", "\\W", "\\s", "\\S", "[\\s\\d]", "[^\\w\\s]",
                                 "(?a)\\w", "(?a)\\s", "\\b.", ".\\b",
                                 "(?i)[a-z]", "(?i)k", "(?i)σ", "(?i)[^s]", "(?i)[\u0100-\u01ff]",
                                 "(?ia)[a-z]", "(?i)\\w"])
def test_classes_over_every_assigned_code_point(cls):
    assert F["regex"](ASSIGNED, cls, "sub", "") == re.sub(cls, "", ASSIGNED)


# The code points that have a case, and those whose casing is special: a full mapping of more
# than one code point (sre reads the first: "ß".upper() starts with "S"), a lower case that
# other lower-case characters share an upper case with ("ΐ" and "ΐ"), or a lower case that
# several characters lower to ("k" from "K" and the Kelvin sign).
CASED = "".join(c for c in ASSIGNED if c.lower() != c or c.upper() != c)


def special_casings():
    special = {c for c in CASED if len(c.upper()) > 1 or len(c.lower()) > 1}
    by_upper, by_lower = {}, {}
    for c in CASED:
        if c.lower() == c:
            by_upper.setdefault(c.upper(), []).append(c)
        by_lower.setdefault(c.lower(), []).append(c)
    special.update(*(g for g in by_upper.values() if len(g) > 1))
    special.update(*(g for g in by_lower.values() if len(g) > 2))
    return sorted(special)


SPECIAL_CASINGS = special_casings()
CASE_FORMS = ["(?i){}", "(?i)[{}]", "(?i){}|#", "(?i)[{}-{}]", "(?i)[^{}]", "(?i)x?{}+"]


@pytest.mark.parametrize("form", CASE_FORMS)
def test_ignorecase_matches_what_re_matches_for_special_casings(form):
    # Each character's pattern deletes from every cased code point what re deletes.
    for c in SPECIAL_CASINGS:
        pattern = form.format(*[re.escape(c)] * form.count("{}"))
        assert F["regex"](CASED, pattern, "sub", "") == re.sub(pattern, "", CASED), (
            form, hex(ord(c)))


def test_sharp_s_matches_capital_sharp_s():
    for pattern in ("(?i)ß", "(?i)[ß]", "(?i)ß|x", "(?i)[ß-ß]", "(?i)ẞ"):
        for subject in ("ẞ", "ß", "ss", "S"):
            assert F["match"](subject, pattern) is bool(re.match(pattern, subject))
    assert F["regex"]("Straẞe", "(?i)ß", "clean", "ss") == re.sub("(?i)ß", "ss", "Straẞe")


def test_runaway_pattern_raises_instead_of_hanging():
    subject = "a" * 10000 + "b"
    for call in (lambda: F["match"](subject, "(a+)+$"), lambda: F["regex"](subject, "(a+)+$")):
        with pytest.raises(RuntimeError, match="regular expression too complex"):
            call()


@pytest.mark.parametrize("pattern,size,tail", [
    ("(?:a|b| )*$", 10**6, ""), ("(?:a|b| )*$", 10**7, ""), ("(?:a|b| )*$", 10**6, "x"),
    ("(?:ab |ba )*$", 10**6, ""), ("(?:ab |ba )*$", 10**6, "x"), ("(ab |ba )*$", 10**6, ""),
])
def test_long_repetitions_match_as_re_matches(pattern, size, tail):
    subject = "ab " * (size // 3) + tail
    expected = re.match(pattern, subject)
    assert F["match"](subject, pattern) == (expected is not None)
    if expected:  # a search of a text that fails would try each of its million starts
        assert F["regex"](subject, pattern, "extract", 0) == expected.group()


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def test_ten_million_repeats_of_a_group_match_and_leave_no_stack_behind():
    # Some 240 MB of backtracking frames, on a stack made for the match and unmapped after it.
    subject = "ab " * 3_333_333
    before = resident_bytes()
    assert F["match"](subject, "(?:ab |ba )*$")
    assert resident_bytes() - before < 64 << 20


def test_empty_match_rule_and_counts_past_pcre_limit():
    assert F["regex"]("abxd", "x*", "sub", "-") == re.sub("x*", "-", "abxd") == "-a-b--d-"
    s = "a" * 70001
    assert F["regex"](s, "a{70000}") == re.search("a{70000}", s).group()
    assert F["regex"]("b" + s, "a{66000,}?") == re.search("a{66000,}?", "b" + s).group()


def test_split_and_find_and_slicing_against_str():
    texts = ["", " ", "a b", "  a  b  ", "a\u3000b\x1cc", "a,b,,c,", "ab" * 5, "café crème"]
    for t in texts:
        assert list(F["split"](t)) == t.split()
        for limit in (0, 1, 2, -1):
            assert list(F["split"](t, None, limit)) == t.split(None, limit)
            for sep in (",", " ", "ab", "é"):
                assert list(F["split"](t, sep, limit)) == t.split(sep, limit)
        for target in ("", "a", "b", "ab", "é", "zz"):
            for start, end in ((0, None), (1, None), (-2, None), (0, -1), (2, 1), (20, None)):
                assert F["find"](t, target, start, end) == t.find(target, start, end)
                assert F["rfind"](t, target, start, end) == t.rfind(target, start, end)
        for start in (None, 0, 1, -1, -3, 10):
            for stop in (None, 2, -1, -10, 10):
                for step in (None, 1, 2, -1, -2, 3):
                    assert F["str_slice"](t, start, stop, step) == t[start:stop:step]


# Python's 29 white-space characters, and a few that are not white space to Python.
PY_SPACES = "".join(chr(c) for c in range(sys.maxunicode + 1) if chr(c).isspace())
NOT_SPACES = "\u200b\u180e\ufeff\x00"
SPLIT_TEXTS = ["", ",", ",,", "a", "a,b", ",a,,b,", "ab,,", "no separator here", "é,中,😀,",
               "  a  b  ", "\t\n1\x1c2\x85 3\u3000", PY_SPACES, PY_SPACES.join("abc") + PY_SPACES,
               NOT_SPACES.join("xy"), "x, y ,z,, ", "abab" * 50]


@pytest.mark.parametrize("sep", [None, ",", ", ", "ab", "中", "\u3000"])
@pytest.mark.parametrize("limit", [-1, 0, 1, 2, 100])
def test_split_through_solve_against_str_split(engine, sep, limit):
    # One text at a time, then all of them as one column (each element its own pieces).
    for t in SPLIT_TEXTS:
        got = engine.solve("split(T, S, M)", {"T": t, "S": sep, "M": limit})
        assert got == t.split(sep, limit), (t, sep, limit)
    column = evaluate_expression("split(T, S, M)", {"T": SPLIT_TEXTS, "S": sep, "M": limit})
    assert [pieces.tolist() for pieces in column] == [t.split(sep, limit) for t in SPLIT_TEXTS]
    assert engine.solve('apply(split(T, S, M), "len")', {"T": SPLIT_TEXTS, "S": sep,
                                                         "M": limit}) == \
        [len(t.split(sep, limit)) for t in SPLIT_TEXTS]


@pytest.mark.parametrize("logging_off", [False, True])
def test_text_arrays_slice_as_each_text_does(logging_off, caplog):
    # A text array is sliced in one pass (substring's too while its notices are dropped); it
    # must give NumPy's array of the texts Python slices, element type included.
    import logging

    import numpy as np

    texts = ["", "a", "café crème", "日本語テキスト", "ab" * 10, "x\u3000y"]
    column = np.array(texts)
    caplog.set_level(logging.WARNING, logger="orvanta.sdk.engines.expression.functions.string")
    if logging_off:
        logging.disable(logging.CRITICAL)
    try:
        for start, stop, step in ((1, 3, None), (-3, None, None), (None, None, -2), (5, 1, -1),
                                  (20, 30, None), (1.9, "4", None)):
            bounds = [int(b) if b is not None else None for b in (start, stop, step)]
            expected = np.array([t[slice(*bounds)] for t in texts])
            got = F["str_slice"](column, start, stop, step)
            assert got.dtype == expected.dtype and got.tolist() == expected.tolist()
            if step is None:
                got = F["substring"](column, start, stop)
                assert got.dtype == expected.dtype and got.tolist() == expected.tolist()
        rows = F["substring"](column.reshape(2, 3), 0, 2)
        assert rows.tolist() == [[t[:2] for t in texts[:3]], [t[:2] for t in texts[3:]]]
        mixed = F["str_slice"](np.array(["abc", None, 12345], dtype=object), 1, 3)
        assert mixed.tolist() == ["bc", None, "23"]
        with pytest.raises(ValueError, match="^slice step cannot be zero$"):
            F["str_slice"](column, 0, 2, 0)
    finally:
        logging.disable(logging.NOTSET)
    # One notice per element (per row of the 2-D array), unless logging was off.
    assert len(caplog.records) == (0 if logging_off else 4 * 6 + 2)


def test_str_concat_options_reach_python_callers():
    assert F["str_concat"]("a", None, "c", delimiter="-") == "a-c"
    import numpy as np

    assert list(F["str_concat"](np.array(["a ", "  b"]), np.array([" c", "d  "]), delimiter=" ",
                                sanitize_whitespace=True)) == ["a c", "b d"]
    # A plain list is one part, written as its text.
    assert F["str_concat"](["a"], "b") == "['a']b"
    with pytest.raises(TypeError):
        F["str_concat"]("a", separator="-")


WHOLE_ARRAY_CASES = [("(a)|b", 1), (r"[a-z]+ (\w+)", 1), ("é(.)", 1), (r"\w+", 0), ("", 0),
                     ("(x)?y", 1)]


@pytest.mark.parametrize("pattern,group", WHOLE_ARRAY_CASES)
def test_text_arrays_give_what_each_text_gives(pattern, group):
    # A text array is matched in one pass; it must agree with `re` element by element, null
    # where nothing (or no group) matched.
    import numpy as np

    p = compiled(pattern)
    texts = np.array(SUBJECTS)
    assert F["match"](texts, pattern).tolist() == [p.match(s) is not None for s in SUBJECTS]
    assert F["regex"](texts, pattern, "extract", group).tolist() == [
        py_extract(p, s, group) for s in SUBJECTS]
    assert F["regex"](texts, pattern, "sub", "<\\g<0>>").tolist() == [
        p.sub("<\\g<0>>", s) for s in SUBJECTS]


def test_text_arrays_keep_the_element_walks_rules(engine):
    import numpy as np

    # A group past the pattern's fails only once a text matches.
    assert F["regex"](np.array(["x", "y"]), "(a)", "extract", 2).tolist() == [None, None]
    with pytest.raises(IndexError, match="no such group"):
        F["regex"](np.array(["x", "ab"]), "(a)", "extract", 2)
    # Rows of a 2-D array are matched as their printed text; a null pattern matches nothing.
    rows = np.array([["ab", "cd"], ["x", "y"]])
    assert F["match"](rows, r"\['ab").tolist() == [True, False]
    assert F["match"](np.array(["a"]), None).tolist() == [False]
    with pytest.raises(RuntimeError, match="regular expression too complex"):
        F["match"](np.array(["a", "a" * 10000 + "b"]), "(a+)+$")
    texts = ["alpha-12 id3", "béta-7", "none"]
    assert engine.solve(r'regex(S, "-(\d+)", "extract", 1)', {"S": texts}) == ["12", "7", None]
    assert engine.solve(r'match(S, "[a-z]+-\d+")', {"S": texts}) == [True, False, False]
