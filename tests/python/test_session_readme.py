"""Every Python example of the README and of the manual (docs/manual/*.md)
runs as a plain script, with the paths it names relative to the root of the
repository, as a user of a fresh clone runs it. Where an example is followed
by a ```text block, that block is its standard output, word for word: the
numbers the documents quote are the numbers the package computes today.
The README's first example sits on the first screen and runs in the root
itself, writing nothing there."""
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
FIRST_SCREEN = 45  # lines
DOCUMENTS = [ROOT / "README.md", *sorted((ROOT / "docs" / "manual").glob("*.md"))]

_BLOCK = re.compile(r"^( *)```python\n(.*?)^\1```[ \t]*\n(?:\s*?^\1```text\n(.*?)^\1```)?", flags=re.S | re.M)


def _blocks(path: Path):
    """(first line, code, expected standard output or None) of every ```python block, in order."""
    text = path.read_text()
    out = []
    for m in _BLOCK.finditer(text):
        indent = m.group(1)

        def dedent(body: str) -> str:
            lines = [line[len(indent):] if line.startswith(indent) else line for line in body.splitlines()]
            return "\n".join(lines) + "\n"

        expected = None if m.group(3) is None else dedent(m.group(3))
        out.append((text[:m.start()].count("\n") + 1, dedent(m.group(2)), expected))
    return out


def _examples():
    for path in DOCUMENTS:
        for line, code, expected in _blocks(path):
            yield pytest.param(code, expected, id=f"{path.relative_to(ROOT)}-line-{line}")


def _run(code: str, cwd: Path) -> subprocess.CompletedProcess:
    env = {**os.environ, "MPLBACKEND": "Agg"}
    if cwd == ROOT:  # in the repository itself: nothing may be written there
        return subprocess.run([sys.executable, "-c", code], cwd=cwd, capture_output=True, text=True,
                              timeout=600, env=env)
    script = cwd / "example.py"
    script.write_text(code)
    return subprocess.run([sys.executable, str(script)], cwd=cwd, capture_output=True, text=True,
                          timeout=600, env=env)


def _same_output(actual: str, expected: str) -> bool:
    def lines(text):
        return [line.rstrip() for line in text.rstrip("\n").splitlines()]

    return lines(actual) == lines(expected)


def test_the_documents_have_examples():
    assert len(_blocks(ROOT / "README.md")) >= 2
    assert sum(len(_blocks(path)) for path in DOCUMENTS) >= 15
    # The manual's pages are the ones Sphinx builds.
    index = (ROOT / "docs" / "index.rst").read_text()
    for path in DOCUMENTS[1:]:
        assert f"manual/{path.stem}" in index, f"{path.name} is not in the manual's table of contents"


@pytest.mark.parametrize("code, expected", list(_examples()))
def test_example_runs_as_a_script(code, expected, tmp_path):
    # A directory that looks like the root of a clone (its test data in
    # tests/data/...), so that files the example writes stay out of the tree.
    (tmp_path / "tests").symlink_to(ROOT / "tests")
    (tmp_path / "examples").symlink_to(ROOT / "examples")
    proc = _run(code, tmp_path)
    assert proc.returncode == 0, f"{proc.stdout[-2000:]}\n{proc.stderr[-3000:]}"
    if expected is not None:
        assert _same_output(proc.stdout, expected), f"printed:\n{proc.stdout}\nthe document says:\n{expected}"


def test_the_first_example_is_on_the_first_screen_and_runs_in_the_root():
    line, code, expected = _blocks(ROOT / "README.md")[0]
    assert line <= FIRST_SCREEN, f"the first Python example starts on line {line}"
    assert "tests/data/vmec/" in code and expected is not None
    before = sorted(p.name for p in ROOT.iterdir())
    proc = _run(code, ROOT)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert sorted(p.name for p in ROOT.iterdir()) == before
    assert _same_output(proc.stdout, expected)
    assert "Splining" not in proc.stdout and "Transforming" not in proc.stdout  # records are not results
