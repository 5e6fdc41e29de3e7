#!/usr/bin/python3
"""Writes the seed corpora of the solve and boundary fuzz targets from the test tables, and
the solve target's dictionary (fuzz/solve.dict).

solve: the expression texts of the C++ and Python test tables (string literals that parse as
expressions), with the tests' usual variable names mapped onto the target's fixed arguments.
boundary: the values of the boundary table of tests/cpp/test_facade.cpp, in the byte encoding
that fuzz/boundary_fuzz.cpp reads. Run from anywhere; rewrites fuzz/corpus/{solve,boundary}/.
"""
import hashlib
import pathlib
import re
import struct
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
CORPUS = ROOT / "fuzz" / "corpus"

# The tests' names for arrays and scalars, mapped onto the fuzz target's arguments.
RENAMES = {"X": "I", "Y": "F", "Z": "T", "x": "i", "y": "f", "z": "s", "a": "i", "A": "O"}
LITERAL = re.compile(r'"((?:[^"\\\n]|\\.){3,200})"')
LOOKS_LIKE_EXPRESSION = re.compile(r"[(\[+\-*/%<>=]| if | and | or | in ")


def unescape(text):
    return re.sub(r'\\(.)', lambda m: {"n": "\n", "t": "\t"}.get(m.group(1), m.group(1)), text)


def rename(text):
    return re.sub(r"\b([A-Za-z])\b", lambda m: RENAMES.get(m.group(1), m.group(1)), text)


def parses():
    """The engine's own syntax check when the Python module is built, else every text."""
    try:
        sys.path.insert(0, str(ROOT / "build" / "python"))
        from expression import Expression
    except ImportError:
        return lambda text: True
    return Expression().is_valid_expression


def solve_seeds():
    valid = parses()
    seeds = set()
    files = sorted((ROOT / "tests" / "cpp").glob("test_*.cpp")) + sorted(
        (ROOT / "tests" / "python").glob("test_*.py"))
    for path in files:
        for m in LITERAL.finditer(path.read_text(encoding="utf-8", errors="replace")):
            text = unescape(m.group(1))
            if LOOKS_LIKE_EXPRESSION.search(text) and not text.startswith(("Invalid", "operands")):
                seeds.add(rename(text))
    return sorted(t for t in seeds if valid(t))


# ---- the boundary encoding (see fuzz/boundary_fuzz.cpp) -----------------------------------
NP = 0x80


def null():
    return b"\x00"


def boolean(b, np=False):
    return bytes([1 | (NP if np else 0), int(b)])


def integer(i, np=False):
    return bytes([2 | (NP if np else 0)]) + struct.pack(">q", i)


def floating(d, np=False):
    return bytes([3 | (NP if np else 0)]) + struct.pack(">d", d)


def text(s, np=False):
    raw = s.encode()
    return bytes([4 | (NP if np else 0), len(raw)]) + raw


def date(days):
    return b"\x05" + struct.pack(">Q", days)


def date_time(micros, offset):
    return b"\x06" + struct.pack(">QQ", micros, offset)


def time_of_day(micros):
    return b"\x07" + struct.pack(">Q", micros)


def seq(tag, items):
    return bytes([tag, len(items)]) + b"".join(items)


def boundary_seeds():
    ints = [integer(1), integer(-2), integer(2**63 - 1)]
    mixed = [integer(1), floating(float("nan")), text("ção"), null(), boolean(True)]
    return [
        null(), boolean(True, np=True), integer(-(2**63)), floating(float("inf"), np=True),
        text("abc"), text("é", np=True), date(0), date_time(0, 86399), time_of_day(45000000000),
        seq(8, ints), seq(9, []), seq(8, [seq(8, [])]), seq(8, [date(100)]), seq(10, [text("k"), null()]),
        seq(8, [seq(8, ints), seq(8, ints)]), seq(8, mixed),
        seq(11, ints), seq(11, mixed), b"\x0c\x04" + seq(8, [date(5), date(6)]),
        b"\x0c\x02" + seq(8, [text("1.5"), integer(2)]),
        b"\x0d\x02" + seq(11, ints + [integer(4)]), b"\x0e" + seq(11, [integer(7)]),
        b"\x0f\x02" + seq(11, mixed), b"\x0d\x01" + seq(12, [])[:1] + b"\x03",
    ]


def solve_dictionary():
    """libFuzzer tokens: the function names, the fixed arguments' names and the keywords."""
    try:
        sys.path.insert(0, str(ROOT / "build" / "python"))
        from orvanta.sdk.engines.expression.functions.base import get_names
        names = list(get_names())
    except ImportError:
        names = []
    words = names + ["i", "big", "f", "nan", "b", "s", "d", "n", "I", "F", "B", "T", "O", "E"]
    words += ["if", "else", "and", "or", "not", "in", "not in", "True", "False", "None",
              "==", "!=", "<=", ">=", "//", "9223372036854775807", "1000000000000", "1e308"]
    lines = ['"' + w.replace("\\", "\\\\").replace('"', '\\"') + '"' for w in words]
    (ROOT / "fuzz" / "solve.dict").write_text("\n".join(lines) + "\n")
    print(f"solve.dict: {len(lines)} tokens")


def write(name, seeds):
    folder = CORPUS / name
    folder.mkdir(parents=True, exist_ok=True)
    for old in folder.iterdir():
        old.unlink()
    for seed in seeds:
        data = seed.encode() if isinstance(seed, str) else seed
        (folder / hashlib.sha1(data).hexdigest()[:16]).write_bytes(data)
    print(f"{name}: {len(seeds)} seeds")


if __name__ == "__main__":
    write("solve", solve_seeds())
    write("boundary", boundary_seeds())
    solve_dictionary()
