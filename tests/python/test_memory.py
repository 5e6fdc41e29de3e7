"""Running out of memory ends in a MemoryError naming what was being built, never in an abort,
also in a thread whose first failure comes when memory is gone. Each case runs in a child
process under a 4 GB address-space cap and takes seconds, so it runs only when
EXPRESSION_MEMORY_TESTS is set (as .ci/run does)."""
import os
import subprocess
import sys

import pytest

pytestmark = [
    pytest.mark.skipif(not os.environ.get("EXPRESSION_MEMORY_TESTS"),
                       reason="set EXPRESSION_MEMORY_TESTS=1 to run the memory tests"),
    pytest.mark.not_under_sanitizer("runs in a child under an address-space cap"),
]

CHILD = """
import resource, threading
resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
from expression import Expression
X = eval(COLUMN)

def run():
    try:
        Expression().solve(FORMULA, {"X": X})
        print("no error")
    except MemoryError as e:
        print("MemoryError:", e)

if IN_THREAD:
    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
else:
    run()
# The process goes on working afterwards.
print(Expression().solve("sum(X)", {"X": [1, 2, 3]}))
"""


# (column, formula): numbers building arrays; long texts building the bytes of a text column.
CASES = {
    "arrays": ("list(range(10**7))", "concatenate(X, X, X, X, X, X, X, X)"),
    "text bytes": ('["x" * 400 + str(i) for i in range(10**6)]',
                   "len(upper(concatenate(X, X, X, X, X, X, X, X)))"),
}


@pytest.mark.parametrize("case", CASES)
@pytest.mark.parametrize("in_thread", [False, True], ids=["main thread", "new thread"])
def test_exhausted_memory_is_a_memory_error(in_thread, case):
    column, formula = CASES[case]
    head = f"IN_THREAD = {in_thread}\nCOLUMN = {column!r}\nFORMULA = {formula!r}\n"
    done = subprocess.run([sys.executable, "-c", head + CHILD],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, (done.returncode, done.stderr[-500:])
    lines = done.stdout.splitlines()
    assert lines[0].startswith("MemoryError: Unable to allocate "), lines
    assert lines[0].endswith(" out of memory") or "(ENGINES_EXPRESSION_MAX_ELEMENTS)" in lines[0]
    assert lines[1] == "6"
