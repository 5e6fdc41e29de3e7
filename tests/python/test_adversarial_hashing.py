"""Hostile keys for the engine's hash tables and pattern compiler: columns of NaN, integers in
an arithmetic pattern, integers chosen to share one probe chain under a fixed number hash,
texts that share one hash under the C++ library's fixed string hash, character classes and
group names by the hundred thousand. Each input
runs in a child process under an address-space limit and a fixed hang guard (far above the
linear-time cost, far below the quadratic one; not a speed measure), beside the answer
Python or NumPy gives on the same data."""
import math
import os
import resource
import subprocess
import sys
import textwrap

import numpy as np
import pytest

MEMORY_BYTES = 4 << 30
HANG_SECONDS = 60
N = 300_000  # NaN or colliding keys: linear work is well under a second, quadratic hours


CAPPED = pytest.mark.not_under_sanitizer("runs in a child under an address-space cap")


def bounded():
    resource.setrlimit(resource.RLIMIT_AS, (MEMORY_BYTES, MEMORY_BYTES))


def in_child(body):
    """Runs `body` (which prints its answer) in a fresh interpreter; returns the printed text."""
    code = "import numpy as np\nfrom expression import Expression\n" + textwrap.dedent(body)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=HANG_SECONDS, preexec_fn=bounded)
    assert done.returncode == 0, done.stderr[-2000:]
    return done.stdout.strip()


NAN = f"X = [float('nan')] * {N}"
COLLIDING = f"X = [i * 107897 for i in range({N})]"
# Keys that share their low bits, which index a table of a power-of-two size.
SHIFTED = f"X = [i << 40 for i in range({N})]"
SHIFTED_FLOATS = f"X = [i * 2.0 ** 40 + 0.5 for i in range({N})]"


@pytest.mark.parametrize("setup, expression, expected", [
    (NAN, "sum(X in X)", "0"),
    (NAN, "sum(is_in(X, X))", "0"),
    (NAN, 'len(split(multiple_text(X), ", "))', str(N)),
    (COLLIDING, "sum(X in X)", str(N)),
    (COLLIDING, "sum((X + 1) in X)", "0"),
    (COLLIDING, "sum(is_in(X, X))", str(N)),
    (COLLIDING, "len(unique(X))", str(N)),
    (COLLIDING + "; X = X + [float(x) for x in X]", "len(unique(X))", str(N)),
    (SHIFTED, "sum(X in X)", str(N)),
    (SHIFTED_FLOATS, "sum(X in X)", str(N)),
], ids=["nan-in", "nan-is_in", "nan-multiple_text", "pattern-in", "pattern-miss",
        "pattern-is_in", "pattern-unique", "pattern-unique-floats", "low-bits-in",
        "low-bits-floats-in"])
@CAPPED
def test_flooding_keys_stay_linear(setup, expression, expected):
    answer = in_child(f"""
        {setup}
        print(Expression().solve({expression!r}, {{"X": X}}))
    """)
    assert answer == expected


# Texts whose std::hash is one value (colliding_texts.py): X the first N, Y the next N.
COLLIDING_TEXTS = f"""
    import sys
    sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})
    from colliding_texts import colliding_texts
    from orvanta.sdk.engines.expression.interpreter import evaluate_expression
    texts = colliding_texts(2 * {N})
    X, Y = texts[:{N}], texts[{N}:]
    args = {{"X": np.array(X), "Y": np.array(Y), "O": np.array(X, dtype=object), "L": X,
            "F": ",".join(X)}}
"""


# The texts hold commas and spaces, so the filter's pieces are not X itself: Python says what
# they match.
PIECES_MATCHED = "(lambda m: sum(x in m for x in X))({p.strip() for p in args['F'].split(',')})"


@pytest.mark.parametrize("expression, expected", [
    ("sum(X in X)", N),
    ("sum(Y in X)", 0),
    ("sum(is_in(X, X))", N),
    ("sum(O in O)", N),
    ("sum(X in L)", N),
    ("len(unique(X))", N),
    ("len(unique(O))", N),
    ('count_where(X, "in", F)', PIECES_MATCHED),
], ids=["in", "miss", "is_in", "object-in", "in-host-list", "unique", "object-unique",
        "in-filter"])
@CAPPED
def test_texts_sharing_the_standard_hash_stay_linear(expression, expected):
    answer = in_child(COLLIDING_TEXTS + f"""
    print(evaluate_expression({expression!r}, args), {expected})
    """)
    got, want = answer.split()
    assert got == want


# int64 keys that shared one probe chain under the fixed number hash once used
# (chosen_numbers.py): K 2N of them, X the first N, Y half of X and half new keys; F and G the
# floats of the same bits (NaN among them). Each answer is checked against a Python set of the
# same keys.
CHOSEN_NUMBERS = f"""
    import sys
    from decimal import Decimal
    sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})
    from chosen_numbers import chosen_int64
    from orvanta.sdk.engines.expression.interpreter import evaluate_expression
    N = {N}
    keys = chosen_int64(2 * N)
    X = keys[:{N}]
    Y = np.concatenate([X[::2], keys[{N}:{N} + {N} // 2]])
    F, G = X.view(np.float64), Y.view(np.float64)
    args = {{"K": keys, "X": X, "Y": Y, "F": F, "G": G, "L": X.tolist(), "W": np.ones(2 * {N}),
            "O": np.array(X.tolist() + [Decimal(1)], dtype=object)}}
    S, FS = set(X.tolist()), {{f for f in F.tolist() if f == f}}
    members = lambda values, keys: np.array([v in keys for v in values.tolist()])
    firsts = lambda values: list(dict.fromkeys(values.tolist()))
"""


@pytest.mark.parametrize("expression, python", [
    ("Y in X", "members(Y, S)"),
    ("Y not in X", "~members(Y, S)"),
    ("is_in(Y, X)", "members(Y, S)"),
    ("G in F", "members(G, FS)"),  # NaN is never found
    ("Y in L", "members(Y, S)"),
    ("O in X", "np.array([o in S for o in args['O']])"),
    ("unique(K)", "firsts(keys)"),
    ("unique(O)", "firsts(args['O'])"),  # beside a host value: Python's hashes, mixed
    ('group_by(K, W, "size")', "np.ones(2 * N)"),
    ('multiple_text(Y)', "', '.join(map(str, firsts(Y)))"),
], ids=["in", "not-in", "is_in", "float-in", "in-host-list", "object-in", "unique",
        "object-unique", "group_by", "multiple_text"])
@CAPPED
def test_numbers_chosen_against_a_fixed_hash_stay_linear(expression, python):
    answer = in_child(CHOSEN_NUMBERS + f"""
    got, want = evaluate_expression({expression!r}, args), {python}
    print(np.array_equal(np.asarray(got, dtype=object), np.asarray(want, dtype=object)))
    """)
    assert answer == "True"


@CAPPED
def test_tuples_holding_nan_stay_linear_in_de_duplication():
    # Each equals nothing, so each is its own key (a NaN alone is one key, as NumPy groups it).
    answer = in_child(f"""
        from orvanta.sdk.engines.expression.interpreter import evaluate_expression
        X = np.empty({N} + 2, dtype=object)
        X[:{N}] = [(float("nan"),)] * {N}
        X[{N}:] = [float("nan"), float("nan")]
        print(evaluate_expression("len(unique(X))", {{"X": X}}))
    """)
    assert answer == str(N + 1)


@pytest.mark.parametrize("expression, args, expected", [
    # NaN is never found (as np.isin), 1, 1.0 and True are one key.
    ("X in X", {"X": [math.nan, 1.0, math.nan, 2.0]}, [False, True, False, True]),
    ("X in [1]", {"X": [1.0, True, 2, math.nan]}, [True, True, False, False]),
    ("X in L", {"X": [1.0, True, 2, math.nan], "L": [1, math.nan]}, [True, True, False, False]),
    ("is_in(X, X)", {"X": [math.nan, math.nan]}, [False, False]),
    # Each NaN its own key, equal numbers one.
    ("multiple_text(X)", {"X": [math.nan, 1, math.nan, 1.0, True]}, "nan, 1.0, nan"),
    ("len(unique(X))", {"X": [0.0, -0.0, 1, 1.0]}, 2),
])
def test_membership_and_keys_follow_python_equality(engine, expression, args, expected):
    assert engine.solve(expression, args) == expected


@pytest.mark.parametrize("left, right, expected", [
    ([1.0, 2.0, math.nan, 3.0], [1, True, math.nan, "a"], [True, False, False, False]),
    ([1.0, 2.0, math.nan, 3.0], [[1], 2, math.nan], [False, True, False, False]),  # scanned
    (["a", "b"], ("a", 1), [True, False]),
])
def test_an_array_in_a_host_list(left, right, expected):
    from orvanta.sdk.engines.expression.interpreter import evaluate_expression

    answer = evaluate_expression("X in L", {"X": np.array(left), "L": right})
    assert answer.tolist() == expected


@CAPPED
def test_an_array_in_a_long_host_list_stays_linear():
    answer = in_child(f"""
        from orvanta.sdk.engines.expression.interpreter import evaluate_expression
        {COLLIDING}
        print(evaluate_expression("sum(X in L)", {{"X": np.array(X), "L": X}}))
    """)
    assert answer == str(N)


# Distinct members and names by the hundred thousand reach PCRE2's size limit (Python's re,
# without one, compiles them); repeated members fold to one, a repeated name is refused as
# Python refuses it.
TOO_LARGE = "regular expression is too large"
WIDE_CLASS = ("'[' + ''.join(chr(c) for c in range(0x4E00, 0x4E00 + 660_000, 2)"
              " if not 0xD800 <= c < 0xE000) + ']'")
ALL_POINTS = ("'[' + ''.join(chr(c) for c in range(0x110000)"
              " if not 0xD800 <= c < 0xE000 and chr(c) not in '\\\\]^-[') + ']'")


@pytest.mark.parametrize("pattern, expected", [
    (WIDE_CLASS, TOO_LARGE),
    (ALL_POINTS, TOO_LARGE),
    ("'[' + 'ab' * 500_000 + ']'", "ok"),
    ("''.join(f'(?P<g{i}>a)' for i in range(65_000))", TOO_LARGE),
    ("'(?P<g>a)' * 100_000", "redefinition of group name 'g' as group 2; was group 1"),
], ids=["300k-members", "all-code-points", "repeated-members", "65k-names", "redefined-name"])
@CAPPED
def test_large_patterns_compile_in_linear_time(pattern, expected):
    answer = in_child(f"""
        import re
        try:
            Expression().solve("match(X, P)", {{"X": "a", "P": {pattern}}})
            print("ok")
        except (re.error, RuntimeError) as e:
            print(e.msg if isinstance(e, re.error) else e)
    """)
    assert answer == expected


@CAPPED
def test_a_class_of_ranges_sharing_a_standard_bucket_compiles_in_linear_time():
    answer = in_child(f"""
        import re, sys
        sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})
        from chosen_numbers import colliding_class
        try:
            Expression().solve("match(S, P)", {{"S": "a", "P": colliding_class()}})
            print("ok")
        except (re.error, RuntimeError) as e:
            print(e.msg if isinstance(e, re.error) else e)
    """)
    assert answer == TOO_LARGE
