"""The scripts in examples/ write only where the user says (or into a fresh
temporary folder), never into the working directory or the repository."""
import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


def _run(args, cwd):
    env = {**os.environ, "MPLBACKEND": "Agg"}
    return subprocess.run([sys.executable, *args], cwd=cwd, capture_output=True, text=True, timeout=600, env=env)


@pytest.mark.parametrize("script, option", [("minimise_bootstrap.py", "--output"),
                                            ("self_consistent_bootstrap.py", "--out")])
def test_a_figure_into_a_missing_folder_is_refused_before_any_work(script, option, tmp_path):
    pytest.importorskip("scipy")
    target = tmp_path / "no such folder" / "figure.png"
    proc = _run([str(ROOT / "examples" / script), option, str(target)], tmp_path)
    assert proc.returncode == 2 and "does not exist; create it first" in proc.stderr
    assert list(tmp_path.iterdir()) == []


def test_the_demo_tour_writes_nothing(tmp_path):
    before = sorted(p.name for p in ROOT.iterdir())
    proc = _run([str(ROOT / "examples" / "demo.py")], tmp_path)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert "lambda_LC" in proc.stdout
    assert list(tmp_path.iterdir()) == [] and sorted(p.name for p in ROOT.iterdir()) == before
