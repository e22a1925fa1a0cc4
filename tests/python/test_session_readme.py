"""Every Python example of the README runs as a plain script (next to copies
of the test data, as a user would run it beside their files)."""
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
DATA = ROOT / "tests" / "data"


def _examples():
    text = (ROOT / "README.md").read_text()
    blocks = re.findall(r"^( *)```python\n(.*?)^\1```", text, flags=re.S | re.M)
    out = []
    for indent, body in blocks:
        lines = [line[len(indent):] if line.startswith(indent) else line for line in body.splitlines()]
        line_no = text[:text.index(body)].count("\n") + 1
        out.append(pytest.param("\n".join(lines) + "\n", id=f"README-line-{line_no}"))
    return out


def test_the_readme_has_examples():
    assert len(_examples()) >= 8


@pytest.mark.parametrize("code", _examples())
def test_readme_example_runs_as_a_script(code, tmp_path):
    for folder in ("vmec", "boozmn"):
        for f in (DATA / folder).glob("*.nc"):
            (tmp_path / f.name).symlink_to(f)
    script = tmp_path / "example.py"
    script.write_text(code)
    env = {**os.environ, "MPLBACKEND": "Agg"}
    proc = subprocess.run([sys.executable, str(script)], cwd=tmp_path, capture_output=True, text=True,
                          timeout=300, env=env)
    assert proc.returncode == 0, f"{proc.stdout[-2000:]}\n{proc.stderr[-3000:]}"
