"""The command-line tool: JSON in and out, one error line on stderr, exit status 1."""
import json
import os
import subprocess

import pytest

CLI = os.environ.get("EXPRESSION_CLI")

pytestmark = pytest.mark.skipif(not CLI, reason="EXPRESSION_CLI is not set")


def run(*args):
    return subprocess.run([CLI, *args], capture_output=True, text=True)


@pytest.mark.parametrize("args, output", [
    (["X * 2 + Y", "X=[1,2,3]", "Y=1"], [3, 5, 7]),
    (["x / 2", "x=5"], 2.5),
    (["x", "x=[1, null, 1.5]"], [1.0, None, 1.5]),
    (['"a" + b', 'b="é"'], "aé"),
    (["'UNIDADE_TAXA' * 2", "UNIDADE_TAXA=1.5"], 3.0),
    (["--tokens", "X + 'a b' + X"], ["X", "a b"]),
    (["--check", "X +"], False),
    (["--check", "f(X)"], True),
])
def test_good_input(args, output):
    done = run(*args)
    assert (done.returncode, done.stderr) == (0, "")
    assert json.loads(done.stdout) == output


@pytest.mark.parametrize("args, line", [
    (["d"], "KeyError: Variable not found: 'd'"),
    (["x", 'x={"a": 1}'], "ValueError: Invalid type for scalar argument x, {'a': 1}, <class 'dict'>"),
    (["x", "x=[[1]]"], "ValueError: Invalid type for vectorial argument x, [[1]], <class 'list'>"),
    (["x", "x=18446744073709551615"], "OverflowError: Python int too large to convert to C long"),
    (["x", "x=nope"], "UsageError: argument x is not valid JSON"),
    (["X +"], "UnexpectedToken: Unexpected token Token('$END', '') at line 1, column 3."),
    ([], "UsageError: usage: expression [--tokens | --check] EXPR [NAME=JSON ...]"),
])
def test_bad_input(args, line):
    done = run(*args)
    assert done.returncode == 1 and done.stdout == ""
    assert done.stderr.count("\n") == 1
    assert done.stderr.startswith(line)
