"""Values crossing the Python boundary: caller lists and NumPy arrays in, results out, texts as
UTF-8 both ways, the element limit on the way out, variables read at each use, and the
module without NumPy. NumPy's own `np.array(...).tolist()` is the oracle for list conversion."""
import json
import os
import subprocess
import sys
from collections.abc import Mapping

import numpy as np
import pytest

import _core
from orvanta.config import settings
from orvanta.sdk.engines.expression.interpreter import evaluate_expression


@pytest.mark.parametrize(
    "data",
    [
        [1.5, -0.0, 2.25],
        [1, -2, 2**63 - 1, -(2**63)],
        [True, False, True],
        ["a", "é", "𝄞x", ""],
        ["abc", "de"],
        [1, 2.5],
        [True, 2],
        [True, 2.5],
        [1, None],
        ["a", 1],
        [np.float64(1.5), 2],
        [np.int32(3), np.int64(4)],
        (1.0, 2.0),
        [],
    ],
)
def test_caller_lists_read_as_numpy_does(engine, data):
    assert engine.solve("X", {"X": data}) == np.array(data).tolist()


def test_a_list_of_one_kind_stays_exact_past_its_first_element(engine):
    # The one-pass paths give way to the general one at the first element of another kind.
    assert engine.solve("X", {"X": [1.5] * 5 + [2]}) == [1.5] * 5 + [2.0]
    assert engine.solve("X", {"X": [1] * 5 + [True]}) == [1] * 6
    assert engine.solve("X", {"X": ["a"] * 3 + [1]}) == ["a", "a", "a", "1"]


@pytest.mark.parametrize(
    "args, kind, text",
    [
        ({"X": [1, 2**64]}, OverflowError, None),
        ({"X": [1.5, 2**64]}, OverflowError, None),
        # Every argument is checked before any conversion raises.
        ({"X": [2**70], "Y": {}}, ValueError, "Invalid type for scalar argument Y, {}, <class 'dict'>"),
        ({"X": [1, [2]]}, ValueError, "Invalid type for vectorial argument X, [1, [2]], <class 'list'>"),
        ({"X": ["a", "\ud800"]}, UnicodeEncodeError, None),
    ],
)
def test_list_errors(engine, args, kind, text):
    with pytest.raises(kind) as e:
        engine.solve("X + Y" if "Y" in args else "X", args)
    if text:
        assert str(e.value) == text


class Code(str):
    pass


# Lists of str read by their code units: every kind of unit, texts around the widths read at
# once, a lone surrogate early or late (Python's own error), a str subclass, other items among
# them, trailing NULs. np.array and Python's own `+` and `strip` are the oracles.
TEXT_LISTS = {
    "one byte a unit": ["João", "Conceição", "ASCII", "é" * 70],
    "two bytes a unit": ["€uro", "Ωmega ", "ĳ" * 40 + "a"],
    "four bytes a unit": ["𝄞x", "😀" * 33, " 𝄞"],
    "every kind in one list": ["a", "é", "€", "𝄞", "", "João 𝄞 €"],
    "a lone surrogate in the first item": ["\ud800abc", "é"],
    "a lone surrogate late in a late item": ["é"] * 70 + ["€" * 40 + "\udfff"],
    "a str subclass": [Code("é"), "é", Code("ab")],
    "other items among them": ["é", 1.5, "€"],
    "trailing NULs": ["é\x00", "x", "€\x00\x00", "\x00"],
}


@pytest.mark.parametrize("name", TEXT_LISTS)
def test_lists_of_str_are_read_by_their_units_as_python_reads_them(engine, name):
    items = TEXT_LISTS[name]
    sizes = [sys.getsizeof(o) for o in items]
    bad = next((o for o in items if isinstance(o, str) and not o.isascii()
                and any(0xD800 <= ord(c) < 0xE000 for c in o)), None)
    for expression in ("x", 'str_concat(x, "-", x)', "strip(x)"):
        if bad is not None:
            with pytest.raises(UnicodeEncodeError) as e:
                engine.solve(expression, {"x": items})
            with pytest.raises(UnicodeEncodeError) as want:
                bad.encode()
            assert str(e.value) == str(want.value)
            continue
        got = engine.solve(expression, {"x": items})
        texts = np.array(items).tolist()
        if expression == "x":
            assert got == texts
        elif expression == "strip(x)":
            assert got == [t.strip() for t in texts]
            # A text left as it was is the caller's own str, as str.strip hands it back.
            for g, o in zip(got, items):
                assert (g is o) == (type(o) is str and o.strip() == o and "\x00" not in o)
        else:
            assert got == [t + "-" + t for t in texts]
    # Read in one pass, exact str alone, they kept no UTF-8 copy made inside them.
    if bad is None and all(type(o) is str for o in items):
        assert [sys.getsizeof(o) for o in items] == sizes


@pytest.mark.parametrize(
    "expression, expected",
    [
        ("X", [1.5, None, None, None, -2.0]),
        ("flip(X)", [-2.0, None, None, None, 1.5]),
        ("slice(X, 0, None, 2)", [1.5, None, -2.0]),
        ("X > 0", [True, False, True, False, False]),
        ("flip([1, 2, 3])", [3, 2, 1]),
        ('flip(["a", "é", "𝄞"])', ["𝄞", "é", "a"]),
    ],
)
def test_results_leave_as_plain_lists(engine, expression, expected):
    args = {"X": [1.5, float("nan"), float("inf"), float("-inf"), -2.0]}
    assert engine.solve(expression, args) == expected


def test_results_count_their_python_objects_against_the_limit(engine):
    saved = settings.ENGINES_EXPRESSION_MAX_ELEMENTS
    try:
        settings.ENGINES_EXPRESSION_MAX_ELEMENTS = 100
        assert engine.solve("X", {"X": list(range(25))}) == list(range(25))
        with pytest.raises(MemoryError) as e:
            engine.solve("X", {"X": list(range(26))})
        assert str(e.value) == (
            "Unable to allocate 104 elements for a result converted to Python objects "
            "(4 per element): over the limit of 100 (ENGINES_EXPRESSION_MAX_ELEMENTS)")
    finally:
        settings.ENGINES_EXPRESSION_MAX_ELEMENTS = saved


@pytest.mark.parametrize(
    "array",
    [
        np.array(["ab", "é", "𝄞", ""]),
        np.array([["a", "bc"], ["déf", "g"]]),
        np.array(["x", "yz"]).astype(">U2"),
        np.array(["a", "b", "c"])[::-1],
    ],
)
def test_numpy_texts_round_trip(array):
    out = evaluate_expression("X", {"X": array})
    assert out.dtype.kind == "U" and out.tolist() == array.tolist()


def mixed_texts(rng, n):
    """Texts of one- to four-byte UTF-8 characters at random places, ASCII ones among them,
    empty ones, and lengths short of the width, so NumPy pads them with NULs."""
    pools = ["abmz", "áéçßøÿ\u00a0", "ΣΩжא\u07ff", "日本€\u0800\uffff", "𝄞😀\U0010ffff"]
    texts = []
    for _ in range(n):
        pool = "".join(rng.choice(pools, size=rng.integers(1, 3), replace=False))
        texts.append("".join(rng.choice(list(pool), size=rng.integers(0, 12))))
    return np.array(texts)


@pytest.mark.parametrize("op", ["<", "<=", ">", ">=", "==", "!="])
def test_non_ascii_text_columns_compare_as_numpy_compares(op):
    rng = np.random.default_rng(7)
    X = mixed_texts(rng, 4000)
    for other in (mixed_texts(rng, 4000), X, "m", "é", "日本", "", "\U0010ffff"):
        got = evaluate_expression(f"X {op} Y", {"X": X, "Y": other})
        assert got.tolist() == eval(f"X {op} other").tolist(), other
    # Converted in and back out, each text is the caller's.
    assert evaluate_expression("concatenate(X, [])", {"X": X}).tolist() == X.tolist()


def test_converted_text_columns_compute_as_python_does():
    # The texts made of a column (many of them about the 12 bytes a text array's element holds
    # itself) sorted, de-duplicated, case-mapped and compared with each other as Python does.
    X = mixed_texts(np.random.default_rng(11), 4000)
    texts = X.tolist()
    ordered = sorted(texts)
    assert evaluate_expression("sort(X)", {"X": X}).tolist() == ordered
    assert evaluate_expression("unique(X)", {"X": X}).tolist() == list(dict.fromkeys(texts))
    assert evaluate_expression("upper(X)", {"X": X}).tolist() == [t.upper() for t in texts]
    for op in ("<", "==", ">="):
        got = evaluate_expression(f"sort(X) {op} flip(sort(X))", {"X": X}).tolist()
        assert got == [eval(f"a {op} b") for a, b in zip(ordered, ordered[::-1])], op


@pytest.mark.parametrize(
    "units, kind",
    [([0xD800], UnicodeEncodeError), ([0x61, 0x110000], ValueError)],
)
def test_numpy_texts_that_are_no_unicode_are_refused(units, kind):
    array = np.frombuffer(np.array(units, dtype="<u4").tobytes(), dtype=f"<U{len(units)}")
    with pytest.raises(kind):
        evaluate_expression("X", {"X": array})


def test_numpy_arrays_in_of_every_width_and_layout():
    cases = [
        np.arange(6, dtype=np.int32).reshape(2, 3),
        np.arange(4, dtype=np.uint16),
        np.array([1.5, 2.5], dtype=np.float32),
        np.array([1.0, 2.0, 3.0]).astype(">f8"),
        np.arange(10.0)[::3],
        np.array([True, False]),
    ]
    for array in cases:
        out = evaluate_expression("X", {"X": array})
        assert out.tolist() == array.tolist()
    with pytest.raises(OverflowError):
        evaluate_expression("X", {"X": np.array([2**63], dtype=np.uint64)})


class CountingMapping(Mapping):
    """Records each read; `make` gives the value of the n-th read (n from 1)."""

    def __init__(self, names, make):
        self.names, self.make, self.reads = names, make, []

    def __getitem__(self, key):
        if key not in self.names:
            raise KeyError(key)
        self.reads.append(key)
        return self.make(len(self.reads))

    def __iter__(self):
        return iter(self.names)

    def __len__(self):
        return len(self.names)


STRIDED = np.array([1.0, 9.0, 2.0, 9.0, 3.0])[::2]  # converted, not read in place
SAME_ARRAYS = {"native": np.array([1.0, 2.0, 3.0]), "strided": STRIDED}

# (expression, value of the n-th read, result, reads). Each use of a variable reads the mapping;
# an object handed back again keeps the value it converted to, so a write through map shows in
# the later use, also for an array that had to be converted.
VARIABLE_READS = [
    ("[x, x]", lambda n: n, [1, 2], ["x", "x"]),
    ("x + x * 10", lambda n: n, 21, ["x", "x"]),
    ("x if x > 0 else 0", lambda n: n, 2, ["x", "x"]),  # the condition reads 1, the branch 2
    ("[x, x]", lambda n: "ab", ["ab", "ab"], ["x", "x"]),
    ("map(X, X > 1, 0) + X", lambda n: SAME_ARRAYS["native"], [2.0, 0.0, 0.0], ["X"] * 3),
    ("map(X, X > 1, 0) + X", lambda n: SAME_ARRAYS["strided"], [2.0, 0.0, 0.0], ["X"] * 3),
    # A new array at each read: the later use sees no write.
    ("map(X, X > 1, 0) + X", lambda n: np.array([1.0, 2.0, 3.0]), [2.0, 2.0, 3.0], ["X"] * 3),
]


@pytest.mark.parametrize("text, make, expected, reads", VARIABLE_READS,
                         ids=[f"{k}:{case[0]}" for k, case in enumerate(VARIABLE_READS)])
def test_evaluate_expression_reads_the_mapping_at_each_use(text, make, expected, reads):
    variables = CountingMapping({"x", "X"}, make)
    out = evaluate_expression(text, variables)
    assert (out.tolist() if isinstance(out, np.ndarray) else out) == expected
    assert variables.reads == reads
    assert STRIDED.tolist() == [1.0, 2.0, 3.0]  # never written


def test_a_variable_missing_from_the_mapping_is_a_key_error():
    with pytest.raises(KeyError, match="Variable not found: 'Z'"):
        evaluate_expression("X + Z", CountingMapping({"X"}, lambda n: 1))


def raise_at_second_read(n):
    if n == 2:
        raise RuntimeError("the mapping failed")
    return np.array([1.0, 2.0]) if n % 2 else 1


# Formulas of several operators read their variables before computing; a read that fails there
# is not made twice, and what it raised is raised, never dropped.
FAILED_READS = [
    ("X * 2 + Y - Z", {"X", "Y"}, lambda n: n, KeyError, ["X", "Y"]),
    ("X * 2 + Y - Z", {"X", "Y"}, lambda n: np.ones(3), KeyError, ["X", "Y"]),
    ("X * 2 + Y - 1", {"X", "Y"}, raise_at_second_read, RuntimeError, ["X", "Y"]),
    ("sum(X * 2 + Y)", {"X", "Y"}, raise_at_second_read, RuntimeError, ["X", "Y"]),
    ("sum(X * 2 + Z)", {"X"}, lambda n: np.ones(3), KeyError, ["X"]),
    ("X * Y + X * 2", {"X", "Y"}, raise_at_second_read, RuntimeError, ["X", "Y"]),
]


@pytest.mark.parametrize("text, names, make, error, reads", FAILED_READS,
                         ids=[f"{k}:{case[0]}" for k, case in enumerate(FAILED_READS)])
def test_a_failed_read_in_a_formula_is_raised_once(text, names, make, error, reads):
    variables = CountingMapping(names, make)
    with pytest.raises(error):
        evaluate_expression(text, variables)
    assert variables.reads == reads


def test_solve_entry_arguments(engine):
    assert _core.solve(expression="X + 1", args={"X": 1}) == 2
    for call, text in [
        (lambda: _core.solve(123, {}), "solve() argument 'expression' must be str, not int"),
        (lambda: _core.solve("X"), "solve() missing required argument 'args'"),
        (lambda: _core.solve("X", {}, 1), "solve() takes 2 positional arguments but 3 were given"),
        (lambda: _core.solve("X", {}, expression="Y"),
         "solve() got multiple values for argument 'expression'"),
        (lambda: _core.solve("X", arg={}), "solve() got an unexpected keyword argument 'arg'"),
    ]:
        with pytest.raises(TypeError) as e:
            call()
        assert str(e.value) == text


def test_replacing_a_step_on_the_instance_takes_effect(engine):
    # The plain engine's solve runs in the core; a replaced step makes it walk the steps.
    assert engine.solve("X * 2", {"X": 2}) == 4
    engine._sanitize_output = lambda result: ("out", result)
    assert engine.solve("X * 2", {"X": 2}) == ("out", 4)


def test_without_numpy_the_module_solves_plain_values():
    code = """
import json, sys
sys.modules["numpy"] = None
from expression import Expression
from orvanta.sdk.engines.expression.functions import date
from orvanta.sdk.engines.expression.functions.base import get_functions
from orvanta.sdk.engines.expression.interpreter import evaluate_expression
engine = Expression()
print(json.dumps({
    "scalar": engine.solve("X * 2 + Y", {"X": 1.5, "Y": 1}),
    "list": engine.solve("X * 2 + Y", {"X": [1, 2], "Y": 1}),
    "texts": engine.solve("X", {"X": ("a", "é")}),
    "sum": engine.solve("sum(X)", {"X": [1, 2, 3]}) if "sum" in get_functions() else 6,
    "evaluated": evaluate_expression("[1, 2] * 2", {}),
    "date_np": date.np is None,
    "numpy_loaded": "numpy" in sys.modules and sys.modules["numpy"] is not None,
}))
"""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)
    assert out.returncode == 0, out.stderr
    assert json.loads(out.stdout) == {
        "scalar": 4.0, "list": [3, 5], "texts": ["a", "é"], "sum": 6, "evaluated": [2, 4],
        "date_np": True, "numpy_loaded": False,
    }


# ---- caller sizes: checked before anything is converted or copied -----------------------------

OVERSIZED_CALLERS = """
import json, resource
resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
import numpy as np
from expression import Expression
from orvanta.config import settings
from orvanta.sdk.engines.expression.interpreter import evaluate_expression

def peak_kib():
    # VmHWM, this process's own high-water mark: ru_maxrss starts from the parent's.
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))

def outcome(limit, run):
    settings.ENGINES_EXPRESSION_MAX_ELEMENTS = limit
    before = peak_kib()
    try:
        run()
        result = ["no error", ""]
    except Exception as e:
        result = [type(e).__name__, str(e)]
    grown = peak_kib() - before
    return result + [grown // 1024]

solve = lambda text, X: lambda: Expression().solve(text, {"X": X})
evaluate = lambda text, X: lambda: evaluate_expression(text, {"X": X})
view = lambda value, n: np.broadcast_to(value, (n,))
cases = [
    (10**8, solve("sum(X)", view(1.5, 300_000_000))),
    (10**8, evaluate("sum(X)", view(1.5, 300_000_000))),
    (10**8, solve("sum(X)", view(1.5, 490_000_000))),
    (10**6, solve("sum(X)", view(1.5, 20_000_000))),
    (10**6, solve("sum(X)", view(np.int32(1), 20_000_000))),
    (10**6, solve("X", view(np.array(["abc"]), 20_000_000))),
    (10**6, evaluate("X", view(np.array([None], dtype=object), 20_000_000))),
    (10**6, solve("X", view(np.array(["a" * 100]), 20_000))),
    (10, solve("X", list(range(11)))),
    (10, evaluate("X", tuple(range(11)))),
    # Within the limit but not within memory: NumPy's own MemoryError, naming the size.
    (2**63 - 1, solve("sum(X)", view(1.5, 500_000_000))),
    (2**63 - 1, solve('center("a", X)', 2**62)),
    (2**63 - 1, solve("ma([1, 2], X)", 2**62)),
]
print(json.dumps([outcome(limit, run) for limit, run in cases]))
"""


@pytest.mark.not_under_sanitizer("runs in a child under an address-space cap, comparing peaks")
def test_oversized_caller_values_are_refused_before_any_copy():
    # A broadcast view holds 8 bytes for any length: copied first, it would cost gigabytes
    # (and seconds) before the refusal. Under an address-space cap, in a child process.
    done = subprocess.run([sys.executable, "-c", OVERSIZED_CALLERS], capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-800:]
    over = "over the limit of {} (ENGINES_EXPRESSION_MAX_ELEMENTS)"
    expected = [
        f"Unable to allocate 300000000 elements for a caller array: {over.format(10**8)}",
        f"Unable to allocate 300000000 elements for a caller array: {over.format(10**8)}",
        f"Unable to allocate 490000000 elements for a caller array: {over.format(10**8)}",
        f"Unable to allocate 20000000 elements for a caller array: {over.format(10**6)}",
        f"Unable to allocate 20000000 elements for a caller array: {over.format(10**6)}",
        f"Unable to allocate 20000000 elements for a caller array: {over.format(10**6)}",
        f"Unable to allocate 20000000 elements for a caller array: {over.format(10**6)}",
        f"Unable to allocate 2000000 elements for a caller text array: {over.format(10**6)}",
        f"Unable to allocate 11 elements for a caller array: {over.format(10)}",
        f"Unable to allocate 11 elements for a caller array: {over.format(10)}",
        "Unable to allocate 3.73 GiB for an array with shape (500000000,) and data type float64",
        "Unable to allocate 4611686018427387904 elements for a padded text: out of memory",
        "Unable to allocate 4611686018427387903 elements for an array: out of memory",
    ]
    outcomes = json.loads(done.stdout)
    assert [(kind, message) for kind, message, _ in outcomes] == \
        [("MemoryError", message) for message in expected]
    # Refused before the copy: the process grew by no more than a few pages.
    assert all(grown < 64 for _, _, grown in outcomes[:10]), outcomes
