"""The module is built against NumPy 2 but must import and convert with NumPy 1."""
import os
import shutil
import subprocess
import sys
import venv
from pathlib import Path

import pytest

import _vorn

LI383 = Path(__file__).resolve().parents[2] / "tests" / "data" / "vmec" / "wout_li383_low_res.nc"


@pytest.fixture(scope="module")
def numpy1_python(tmp_path_factory):
    env_dir = tmp_path_factory.mktemp("numpy1")
    venv.create(env_dir, with_pip=True)
    python = env_dir / "bin" / "python"
    install = subprocess.run(
        [str(python), "-m", "pip", "install", "-q", "numpy>=1.23,<2"],
        capture_output=True, text=True, timeout=600,
    )
    if install.returncode != 0:
        pytest.skip(f"NumPy 1 not installable here: {install.stderr.strip()[-200:]}")
    return python


def test_import_conversions_and_byte_string_path_with_numpy1(numpy1_python, tmp_path):
    # Only the extension itself goes on the path: its installed directory
    # holds NumPy 2 as well.
    module_dir = tmp_path / "module"
    module_dir.mkdir()
    shutil.copy(_vorn.__file__, module_dir)
    code = f"""
import numpy as np, _vorn
assert np.__version__.startswith("1."), np.__version__
f = _vorn.f90wrap_fourier_field__fourier_field_init(
    m=np.array([0, 1]), n=np.array([0, 0]), b_mn=np.array([1.0, -0.1]),
    b_theta_covariant=0.0, b_phi_covariant=1.0, nfp=2, n_grid=32)
b = _vorn.f90wrap_fourier_field__compute_b_mod__binding__fourier_field_t(f, np.array([0.0], dtype=np.float32), 0.0)
assert abs(b - 0.9) < 1e-9, b
field = _vorn.f90wrap_boozer_field__boozer_field_t_initialise()
# The item size of a byte-string array sits elsewhere in NumPy 1's descriptor.
_vorn.f90wrap_boozer_field__boozer_field_init__binding__boozer_fic826(field, np.array([{str(LI383).encode()!r}]))
_vorn.f90wrap_boozer_field__fix_to_surface__binding__boozer_field_t(field, 0.5)
print("B", _vorn.f90wrap_boozer_field__compute_b_mod__binding__boozer_field_t(field, 0.1, 0.2))
"""
    env = {**os.environ, "PYTHONPATH": str(module_dir)}
    result = subprocess.run([str(numpy1_python), "-c", code], capture_output=True, text=True,
                            env=env, timeout=300)
    assert result.returncode == 0, result.stderr[-2000:]
    assert "\nB " in result.stdout or result.stdout.startswith("B ")
