"""Every Python example of the README runs as a plain script, with the paths
it names relative to the root of the repository, as a user of a fresh clone
runs it; the first one sits on the first screen and runs in the root itself."""
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
FIRST_SCREEN = 45  # lines


def _blocks():
    """(first line, code) of every ```python block, in order."""
    text = (ROOT / "README.md").read_text()
    out = []
    for m in re.finditer(r"^( *)```python\n(.*?)^\1```", text, flags=re.S | re.M):
        indent, body = m.group(1), m.group(2)
        lines = [line[len(indent):] if line.startswith(indent) else line for line in body.splitlines()]
        out.append((text[:m.start()].count("\n") + 1, "\n".join(lines) + "\n"))
    return out


def _run(code: str, cwd: Path) -> subprocess.CompletedProcess:
    script = cwd / "readme_example.py" if cwd != ROOT else None
    env = {**os.environ, "MPLBACKEND": "Agg"}
    if script is None:  # in the repository itself: nothing may be written there
        return subprocess.run([sys.executable, "-c", code], cwd=cwd, capture_output=True, text=True,
                              timeout=300, env=env)
    script.write_text(code)
    return subprocess.run([sys.executable, str(script)], cwd=cwd, capture_output=True, text=True,
                          timeout=300, env=env)


def test_the_readme_has_examples():
    assert len(_blocks()) >= 8


@pytest.mark.parametrize("code", [pytest.param(code, id=f"README-line-{line}") for line, code in _blocks()])
def test_readme_example_runs_as_a_script(code, tmp_path):
    # A directory that looks like the root of a clone (its test data in
    # tests/data/...), so that files the example writes stay out of the tree.
    (tmp_path / "tests").symlink_to(ROOT / "tests")
    (tmp_path / "examples").symlink_to(ROOT / "examples")
    proc = _run(code, tmp_path)
    assert proc.returncode == 0, f"{proc.stdout[-2000:]}\n{proc.stderr[-3000:]}"


def test_the_first_example_is_on_the_first_screen_and_runs_in_the_root():
    line, code = _blocks()[0]
    assert line <= FIRST_SCREEN, f"the first Python example starts on line {line}"
    assert "tests/data/vmec/" in code
    before = sorted(p.name for p in ROOT.iterdir())
    proc = _run(code, ROOT)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert sorted(p.name for p in ROOT.iterdir()) == before
    out = proc.stdout
    # print(c): the table with symbols and units, then the line the README quotes.
    assert "lambda_LC" in out and "[1/(T m)]" in out
    quoted = re.search(r"^    (lambda_LC = .*)$", (ROOT / "README.md").read_text(), flags=re.M).group(1)
    assert out.splitlines()[-1] == quoted
    assert "Splining" not in out and "Transforming" not in out  # the library's records are not results
