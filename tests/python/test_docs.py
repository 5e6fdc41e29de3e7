"""README.md and docs/*.md say what the build does: their examples run here, as written.

Each file's doctests run in a fresh interpreter (settings, loggers and pools of one file
touch nothing else); the console examples run the command-line tool; the C++ programs are
built by ctest's install_and_link test, and the Dask recipe runs in test_scaling_out.py.
"""
import os
import pathlib
import re
import shlex
import subprocess
import sys

import pytest

from doc_examples import DOCS, ROOT, blocks

CLI = os.environ.get("EXPRESSION_CLI", str(ROOT / "build" / "expression"))

# Program blocks (```python without prompts) and the test that runs each.
PROGRAMS = {"exposure_on_dask.py": "test_scaling_out.py"}

WITH_DOCTESTS = [p for p in DOCS if any(b.is_doctest for b in blocks(p))]


@pytest.mark.parametrize("path", WITH_DOCTESTS, ids=[p.name for p in WITH_DOCTESTS])
def test_python_examples_give_what_the_text_shows(path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, str(pathlib.Path(__file__).with_name("doc_examples.py")),
                           str(path)], capture_output=True, text=True, env=env, cwd=ROOT,
                          timeout=300)
    assert done.returncode == 0, done.stdout[-6000:] + done.stderr[-3000:]


def console_runs(block):
    """(command, what it prints) for each `$ ` line of a console block."""
    runs = []
    for line in block.text.splitlines():
        if line.startswith("$ "):
            runs.append((line[2:], []))
        else:
            runs[-1][1].append(line)
    return [(command, "\n".join(out)) for command, out in runs]


CONSOLE = [(b, command, out) for p in DOCS for b in blocks(p) if b.lang == "console"
           for command, out in console_runs(b)]


@pytest.mark.skipif(not os.path.exists(CLI), reason="the command-line tool is not built")
@pytest.mark.parametrize("block,command,out", CONSOLE,
                         ids=[f"{b.path.name}:{b.line}:{c[:40]}" for b, c, _ in CONSOLE])
def test_console_examples_print_what_the_text_shows(block, command, out):
    program, *args = shlex.split(command)
    assert program == "build/expression", command
    done = subprocess.run([CLI, *args], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True, timeout=60)
    assert done.stdout.rstrip("\n") == out


def test_the_first_block_is_the_two_commands_and_the_first_one_works():
    first = blocks(ROOT / "README.md")[0]
    assert first.lang == "sh" and first.line == 4, "the two commands open the README"
    setup, test = first.text.splitlines()
    assert test == "scripts/test"
    assert setup.startswith("scripts/setup && build/expression ")
    for script in ("scripts/setup", "scripts/test"):
        assert os.access(ROOT / script, os.X_OK), script
    program, *args = shlex.split(setup.split(" && ", 1)[1])
    done = subprocess.run([CLI, *args], capture_output=True, text=True, timeout=60)
    (printed,) = re.findall(r"it prints `([^`]+)`", (ROOT / "README.md").read_text())
    assert (done.returncode, done.stdout, done.stderr) == (0, printed + "\n", "")


def test_every_program_block_is_run_by_a_test_and_every_block_kind_is_known():
    programs = {}
    for path in DOCS:
        for b in blocks(path):
            assert b.lang in {"python", "console", "cpp", "text", "sh", "cmake"}, (b.path, b.line)
            if b.lang == "python" and not b.is_doctest:
                assert b.program_name, f"{b.path}:{b.line}: a program names itself"
                programs[b.program_name] = b
    assert sorted(programs) == sorted(PROGRAMS)
    for name, test in PROGRAMS.items():
        assert name in pathlib.Path(__file__).with_name(test).read_text()


def test_the_cmake_lines_are_those_the_install_test_builds_with():
    consumer = (ROOT / "tests" / "install" / "CMakeLists.txt").read_text().replace("${app}", "app")
    (cmake,) = [b for b in blocks(ROOT / "README.md") if b.lang == "cmake"]
    for line in cmake.text.splitlines():
        code = line.split("#", 1)[0].strip()
        assert code in consumer, code


@pytest.mark.parametrize("path,heading", [("README.md", "## Layout"),
                                          ("docs/development.md", "## Source map")])
def test_every_path_in_the_layout_tables_exists(path, heading):
    layout = (ROOT / path).read_text().split(heading + "\n", 1)[1].split("\n## ", 1)[0]
    rows = [line.split("|")[1:3] for line in layout.splitlines() if line.startswith("| `")]
    assert rows
    for where, what in rows:
        paths = re.findall(r"`([^`]+)`", where)
        for p in paths:
            assert list(ROOT.glob(p.rstrip("/"))), p
        # Files and folders the description names lie in the row's folders (or beside its
        # files).
        folders = [ROOT / p if p.endswith("/") else (ROOT / p).parent for p in paths]
        for name in re.findall(r"`([^`]+(?:\.(?:cpp|hpp|py|md|in)|/))`", what):
            assert any(list(f.glob(name.rstrip("/"))) for f in folders), (where, name)


def anchors(path):
    """The anchors GitHub makes of a Markdown file's headings."""
    headings = re.findall(r"^#+ (.+)$", path.read_text(), re.M)
    return {re.sub(r"[^\w\- ]", "", h.lower()).replace(" ", "-") for h in headings}


def test_the_docs_link_to_files_and_headings_that_exist():
    for path in DOCS:
        prose = re.sub(r"^```.*?^```$|`[^`\n]*`", "", path.read_text(), flags=re.M | re.S)
        for target, anchor in re.findall(r"\]\(([^)#:]*)(?:#([^)]*))?\)", prose):
            linked = path.parent / target if target else path
            assert linked.exists(), f"{path.name}: {target}"
            if anchor:
                assert anchor in anchors(linked), f"{path.name}: {target}#{anchor}"
