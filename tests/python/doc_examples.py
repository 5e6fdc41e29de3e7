"""The fenced examples of README.md and docs/*.md, read so that tests run them as written.

- A ```python block of `>>>` lines is a doctest. The blocks of one file run in order in one
  namespace, in a fresh interpreter: `python doc_examples.py FILE` runs them and exits 1 on a
  failure, printing doctest's report (file and line of the example).
- A ```python block without prompts is a program; its first line names it (`# name.py: ...`)
  and the test that runs it says so.
- A ```console block holds `$ ` command lines, each followed by what it prints.
- A ```cpp block is a program whose output is the ```text block right after it; the install
  test builds and runs it against the installed package.
"""
import doctest
import pathlib
import re
import sys
from typing import NamedTuple

ROOT = pathlib.Path(__file__).resolve().parents[2]
DOCS = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]

FENCE = re.compile(r"^( *)```(\w*)\s*$")


class Block(NamedTuple):
    path: pathlib.Path
    line: int  # the file's line number of the block's first code line
    lang: str
    text: str

    @property
    def is_doctest(self):
        return self.lang == "python" and self.text.lstrip().startswith(">>>")

    @property
    def program_name(self):
        """`name.py` of a program block's first line `# name.py: ...`."""
        m = re.match(r"# (\S+\.py):", self.text)
        return m.group(1) if m else None


def blocks(path):
    """The fenced blocks of a Markdown file, in order (indented fences are dedented)."""
    found, lang, indent, start, lines = [], None, "", 0, []
    for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        fence = FENCE.match(line)
        if lang is None:
            if fence:
                indent, lang, start, lines = fence.group(1), fence.group(2), number + 1, []
        elif fence and fence.group(1) == indent and not fence.group(2):
            found.append(Block(path, start, lang, "".join(lines)))
            lang = None
        else:
            lines.append(line[len(indent):] + "\n" if line.startswith(indent) else line + "\n")
    if lang is not None:
        raise ValueError(f"{path}:{start - 1}: a fence that is never closed")
    return found


def run_doctests(path):
    """Runs the file's doctest blocks in order in one namespace; the number of failures."""
    parser = doctest.DocTestParser()
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
    namespace = {"__name__": "__main__"}
    for block in blocks(path):
        if block.is_doctest:
            test = parser.get_doctest(block.text, {}, f"{path.name}:{block.line}", str(path),
                                      block.line - 1)
            test.globs = namespace  # one namespace, as one module: functions see later names
            runner.run(test, clear_globs=False)
    return runner.summarize(verbose=False).failed


if __name__ == "__main__":
    sys.exit(1 if run_doctests(pathlib.Path(sys.argv[1])) else 0)
