"""Helpers shared by the tests of the vorn package.

Only one Boozer equilibrium can be loaded per process: every in-process
test that needs a Boozer field takes it from :func:`shared_boozer_field`,
which loads it once per test session; other equilibria run in subprocesses.
"""
import functools
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import vorn

ROOT = Path(__file__).resolve().parents[2]
VMEC_DIR = ROOT.parent / "shared" / "data" / "vmec"
LI383 = VMEC_DIR / "wout_li383_low_res.nc"
LP_QA = VMEC_DIR / "wout_LandremanPaul2021_QA_lowres.nc"
SHARED_S = 0.5


@functools.lru_cache(maxsize=None)
def shared_boozer_field() -> "vorn.BoozerField":
    """The session's one Boozer field: li383 (low resolution) at s = 0.5."""
    return vorn.BoozerField(LI383, SHARED_S)


def package_env() -> dict:
    """Environment for a child interpreter that sees the same vorn and _vorn."""
    path = os.pathsep.join(p for p in sys.path if p)
    return {**os.environ, "PYTHONPATH": path}


def run_python(code: str, *args: str, timeout: float = 600, cwd=None) -> subprocess.CompletedProcess:
    """Runs code in a fresh interpreter with the package importable."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code), *args], capture_output=True,
                          text=True, env=package_env(), timeout=timeout, cwd=cwd)


def run_cli(*args: str, timeout: float = 600, cwd=None) -> subprocess.CompletedProcess:
    """Runs ``python -m vorn ARGS`` in a fresh interpreter."""
    return subprocess.run([sys.executable, "-m", "vorn", *args], capture_output=True, text=True,
                          env=package_env(), timeout=timeout, cwd=cwd)


def qa_modes():
    """A small quasi-axisymmetric |B| (nfp = 2): mirror term in theta plus weak ripple."""
    m = [0, 1, 2, 1]
    n = [0, 0, 0, 1]
    b = [1.0, -0.08, 0.004, 0.002]
    return m, n, b
