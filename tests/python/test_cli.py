"""The command-line tool: JSON in and out, one error line on stderr, exit status 1."""
import json
import os
import re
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
    (["--check", "f(X)"], True),
    (["x", "x=9223372036854775807"], 9223372036854775807),
    (["x", "x=-9223372036854775808"], -9223372036854775808),
    (["x", "x=1e308"], 1e308),
    (["x", "x=[1, 2.5e-3, -0]"], [1.0, 0.0025, 0.0]),
    (["--", "--x", "x=2"], 2),
])
def test_good_input(args, output):
    done = run(*args)
    assert (done.returncode, done.stderr) == (0, "")
    assert json.loads(done.stdout) == output


def test_check_exits_1_when_the_text_does_not_parse():
    done = run("--check", "X +")
    assert (done.returncode, done.stdout, done.stderr) == (1, "false\n", "")


def test_help_says_how_arguments_and_quotes_are_read():
    done = run("--help")
    assert done.returncode == 0 and done.stderr == ""
    for needed in ["name='\"abc\"'", "in single quotes", "is a variable", "exit status",
                   "--check when EXPR does not parse", "JSON has no NaN: write null for a gap",
                   "result prints null"]:
        assert needed in done.stdout, needed


def test_the_help_on_gaps_holds():
    """NaN is no JSON, null is the gap, and the guard the help names gives what it says."""
    assert run("x", "x=[1.5, NaN]").stderr == "UsageError: argument x is not valid JSON\n"
    help_text = run("--help").stdout
    guard, printed = re.search(r"\((cast_float\(X, 0\.0\) \+ 1) prints (\S+)\)", help_text).groups()
    gap = re.search(r"null for a gap \(X='([^']*)'\)", help_text).group(1)
    done = run(guard, "X=" + gap)
    assert (done.returncode, done.stdout) == (0, printed + "\n")
    assert json.loads(printed) == [1.5 + 1, 0.0 + 1, 2 + 1]
    assert run("x * 1e308 * 10", "x=1.0").stdout == "null\n"


@pytest.mark.parametrize("args, line", [
    (["d"], "KeyError: Variable not found: 'd'"),
    (["x", 'x={"a": 1}'], "ValueError: Invalid type for scalar argument x, {'a': 1}, <class 'dict'>"),
    (["x", "x=[[1]]"], "ValueError: Invalid type for vectorial argument x, [[1]], <class 'list'>"),
    (["x", "x=18446744073709551615"], "OverflowError: Python int too large to convert to C long"),
    (["x", "x=nope"], "UsageError: argument x is not valid JSON"),
    (["X", "X=1", "Y=2", "X=2"], "UsageError: argument X given twice"),
    # Numbers are judged by their own text: no integer silently becomes a float.
    (["x", "x=18446744073709551616"], "OverflowError: Python int too large to convert to C long"),
    (["x", "x=[1, -99999999999999999999]"], "OverflowError: Python int too large to convert"),
    (["x", "x=1" + "0" * 400], "OverflowError: Python int too large to convert to C long"),
    (["x", "x=1e400"], "OverflowError: argument x: the number 1e400 is out of the range of a float"),
    (["x", "x=[-2E+999]"], "OverflowError: argument x: the number -2E+999 is out of the range"),
    (["--version"], "UsageError: unknown option --version (see --help)"),
    (["--check", "--tokens", "x"], "UsageError: usage:"),
    # Every line break becomes a space, also one that is the quoted faulty character.
    (["x\ny"], "UnexpectedCharacters: No terminal matches ' ' in the current parser context, "
               "at line 1 col 2 x ^ Expected one of:"),
    (["x\vy"], "UnexpectedCharacters: No terminal matches ' ' in"),
    (["x\u2028y"], "UnexpectedCharacters: No terminal matches ' ' in"),
    (["X +"], "UnexpectedToken: Unexpected token Token('$END', '') at line 1, column 3."),
    ([], "UsageError: usage: expression [--tokens | --check] EXPR [NAME=JSON ...]"),
])
def test_bad_input(args, line):
    done = run(*args)
    assert done.returncode == 1 and done.stdout == ""
    assert done.stderr.count("\n") == 1
    assert done.stderr.startswith(line)
