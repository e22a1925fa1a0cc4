import os
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest

import _vorn

TEST_DATA = Path(__file__).resolve().parents[2] / "tests" / "data"
VMEC_DIR = TEST_DATA / "vmec"


def run_python(code, cwd=None, timeout=300):
    """Runs code in a fresh interpreter; returns the completed process."""
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        cwd=cwd,
        timeout=timeout,
        env={**os.environ, "PYTHONUNBUFFERED": ""},
    )


def mirror_field(nfp=1, n_grid=64, depth=0.2):
    """|B| = 1 - depth*cos(nfp*phi): a well between maxima at phi = +-pi/nfp."""
    return _vorn.f90wrap_fourier_field__fourier_field_init(
        m=np.array([0, 0], dtype=np.int32),
        n=np.array([0, 1], dtype=np.int32),
        b_mn=np.array([1.0, -depth]),
        b_theta_covariant=0.0,
        b_phi_covariant=1.0,
        nfp=nfp,
        n_grid=n_grid,
    )


@pytest.fixture(scope="session")
def mirror():
    return mirror_field()


@pytest.fixture(scope="session")
def mirror_flock(mirror):
    flock, _ = _vorn.f90wrap_make_fieldline__make_flock_of_fieldlines(
        max_n_fieldlines=8, iota=0.4, field=mirror, m_pol=0.0, n_tor=1.0, nfp=1.0
    )
    return flock
