"""Hostile inputs through the command-line tool: each ends in one clear error line and exit
status 1, under an address-space limit and a hang guard (not a speed measure). An argument
holds at most 128 KiB on Linux, so the nesting here is as deep as that allows."""
import os
import resource
import subprocess

import pytest

CLI = os.environ.get("EXPRESSION_CLI")

pytestmark = [
    pytest.mark.skipif(not CLI, reason="EXPRESSION_CLI is not set"),
    pytest.mark.not_under_sanitizer("runs the tool under an address-space cap"),
]

MEMORY_BYTES = 2 << 30
HANG_SECONDS = 10
DEEP = 60000  # two characters a level fit in one argument
DEPTH = "RecursionError: maximum recursion depth exceeded"
LIMIT = "MemoryError: Unable to allocate"
INT_OVERFLOW = "OverflowError: Python int too large to convert to C long"
BIG, SMALL = "x=9223372036854775807", "x=-9223372036854775808"


def bounded():
    resource.setrlimit(resource.RLIMIT_AS, (MEMORY_BYTES, MEMORY_BYTES))


def run(*args):
    return subprocess.run([CLI, *args], capture_output=True, text=True, timeout=HANG_SECONDS,
                          preexec_fn=bounded)


@pytest.mark.parametrize("args, start", [
    (["(" * DEEP + "1" + ")" * DEEP], DEPTH),
    (["[" * DEEP + "1" + "]" * DEEP], DEPTH),
    (["f(" * (DEEP // 2) + "1" + ")" * (DEEP // 2)], DEPTH),
    (["-" * 100000 + "1"], DEPTH),
    (["not " * 30000 + "1"], DEPTH),
    (["1 if 1 else " * 10000 + "1"], DEPTH),
    (["1 or " * 25000 + "1"], DEPTH),
    (["1 < " * 30000 + "1"], DEPTH),
    (["1+" * 60000 + "1"], DEPTH),
    (['"a" * 1000000000000'], LIMIT),
    (["repeat([1], 1000000000000)"], LIMIT),
    (["tile([1], x)", BIG], LIMIT),
    (["x + 1", BIG], INT_OVERFLOW),
    (["-x", SMALL], INT_OVERFLOW),
    (["[x] // -1", SMALL], INT_OVERFLOW),
    (["sum([x, x])", BIG], INT_OVERFLOW),
    (["power(x, 2)", BIG], INT_OVERFLOW),
], ids=lambda v: v[0][:24] if isinstance(v, list) else None)
def test_hostile_expressions_end_in_one_error_line(args, start):
    done = run(*args)
    assert done.returncode == 1, done.stderr[:200]
    assert done.stderr.startswith(start), done.stderr[:200]
    assert done.stderr.count("\n") == 1 and done.stdout == ""


def test_deeply_nested_json_argument_is_refused():
    done = run("x", "x=" + "[" * DEEP + "]" * DEEP)
    assert done.returncode == 1 and done.stderr.startswith(DEPTH), done.returncode


def test_deeply_nested_value_for_evaluate_expression_is_carried_unwalked():
    # Reading a variable walks nothing (Python's `len` and `is` need no walk); a walk that
    # needs the items raises Python's RecursionError.
    from orvanta.sdk.engines.expression.interpreter import evaluate_expression

    deep = []
    for _ in range(DEEP):
        deep = [deep]
    assert evaluate_expression("x", {"x": deep}) is deep
    assert evaluate_expression("len(x)", {"x": deep}) == len(deep)
    with pytest.raises(RecursionError, match="while getting the repr of an object"):
        evaluate_expression("cast_string(x)", {"x": deep})
