"""docs/functions-<module>.md hold the function table, both ways.

Every registered function has exactly one entry `### `name(signature)`` in the file of its
module, the signature written as `inspect.Signature` writes the registration row's parameters
(their kinds and defaults); no entry names a function that is not registered there; and each
entry has a `>>>` example in a ```python block that uses it. The examples themselves run as
doctests in test_docs.py, one fresh interpreter per file.
"""
import inspect
import re

import pytest

import _core
from doc_examples import ROOT, blocks
from orvanta.sdk.engines.expression.functions.base import get_functions

MODULES = ["date", "list", "logic", "math", "miscellaneous", "string"]
ROWS = {m: _core.function_rows(m) for m in MODULES}
HEADING = re.compile(r"^### `([^`]*)`\s*$", re.M)


def signature(row):
    """The heading text of a registration row: its name and `inspect.Signature` of its
    parameters."""
    name, _defining, _vectorized, _doc, params = row
    return name + str(inspect.Signature([
        inspect.Parameter(p, getattr(inspect.Parameter, kind),
                          default=default if has_default else inspect.Parameter.empty)
        for p, kind, has_default, default in params]))


def reference(module):
    return ROOT / "docs" / f"functions-{module}.md"


def entries(path):
    """{name: [(line, heading text, the entry's doctest blocks), ...]} of a reference file;
    an entry runs from its heading to the next heading of any level."""
    text = path.read_text(encoding="utf-8")
    starts = [m.start() for m in re.finditer(r"^#", text, re.M)] + [len(text)]
    doctests = [b for b in blocks(path) if b.is_doctest]
    found = {}
    for m in HEADING.finditer(text):
        first = text.count("\n", 0, m.start()) + 1
        end = min(s for s in starts if s > m.start())
        last = text.count("\n", 0, end) + 1
        inside = [b for b in doctests if first < b.line < last]
        name = m.group(1).split("(", 1)[0]
        found.setdefault(name, []).append((first, m.group(1), inside))
    return found


def test_the_table_is_the_six_modules_rows():
    rows = {row[0] for m in MODULES for row in ROWS[m]}
    registered = set(get_functions())
    assert sum(len(r) for r in ROWS.values()) == len(rows), "a name registered twice"
    assert registered == rows, (f"get_functions() only: {sorted(registered - rows)}; "
                                f"rows only: {sorted(rows - registered)}")


@pytest.mark.parametrize("module", MODULES)
def test_every_function_of_the_module_has_one_entry_with_its_signature_and_example(module):
    path = reference(module)
    rows = ROWS[module]
    if not path.exists():
        pytest.fail(f"docs/{path.name} is missing: its {len(rows)} functions have no entry "
                    f"({', '.join(row[0] for row in rows)})", pytrace=False)
    found = entries(path)
    problems = []
    for row in rows:
        name, want = row[0], signature(row)
        places = found.get(name, [])
        if not places:
            problems.append(f"{name}: no entry; add ### `{want}`")
            continue
        if len(places) > 1:
            problems.append(f"{name}: {len(places)} entries, at lines "
                            f"{', '.join(str(line) for line, _, _ in places)}")
        for line, heading, examples in places:
            if heading != want:
                problems.append(f"{name} (line {line}): the heading reads `{heading}`, "
                                f"the table registers `{want}`")
            if not examples:
                problems.append(f"{name} (line {line}): no >>> example in a ```python block")
            elif not any(re.search(rf"\b{re.escape(name)}\b", b.text) for b in examples):
                problems.append(f"{name} (line {line}): its example does not use {name}")
    here = {row[0] for row in rows}
    for name in sorted(set(found) - here):
        home = [m for m in MODULES if any(row[0] == name for row in ROWS[m])]
        line = found[name][0][0]
        problems.append(f"{name} (line {line}): " + (
            f"registered in the {home[0]} module; its entry belongs in "
            f"docs/{reference(home[0]).name}" if home else "no such function is registered"))
    if problems:
        pytest.fail(f"docs/{path.name}:\n  " + "\n  ".join(problems), pytrace=False)


def test_no_other_docs_file_holds_entries():
    """An entry outside the six files would escape the checks above."""
    for path in sorted((ROOT / "docs").glob("*.md")):
        if path not in {reference(m) for m in MODULES}:
            stray = HEADING.findall(path.read_text(encoding="utf-8"))
            assert not [h for h in stray if "(" in h], f"{path.name}: {stray}"
