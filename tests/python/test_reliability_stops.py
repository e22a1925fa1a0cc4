"""Inputs that cannot be computed end the process with an explanation and
exit status 1, never with a signal, an uncaught exception or a hang."""
import textwrap

import pytest

from conftest import run_python

# Every child runs under an address-space limit, so that a size that slipped
# past the checks fails its allocation instead of filling the machine.
PRELUDE = """
import resource, sys
import numpy as np
import _vorn
if "asan" not in __import__("os").environ.get("LD_PRELOAD", ""):
    resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
def mirror(n_grid=32):
    return _vorn.f90wrap_fourier_field__fourier_field_init(
        m=np.array([0, 0], dtype=np.int32), n=np.array([0, 1], dtype=np.int32),
        b_mn=np.array([1.0, -0.2]), b_theta_covariant=0.0, b_phi_covariant=1.0, n_grid=n_grid)
def flock(field, n=4, iota=0.4):
    return _vorn.f90wrap_make_fieldline__make_flock_of_fieldlines(n, iota, field, 0.0, 1.0, 1.0)[0]
sys.stdout.flush()
"""


def run_stopping(code, timeout=120):
    proc = run_python(PRELUDE + textwrap.dedent(code) + "\nprint('NOT STOPPED')\n", timeout=timeout)
    assert proc.returncode == 1, (proc.returncode, proc.stdout[-2000:], proc.stderr[-2000:])
    assert "ERROR STOP" in proc.stderr
    assert "NOT STOPPED" not in proc.stdout
    return proc.stdout


@pytest.mark.parametrize(
    "code, record",
    [
        # Sizes far beyond the memory: refused before anything is allocated.
        ("mirror(n_grid=2**31 - 1)", "Error: n_grid too large"),
        ("mirror(n_grid=100000)", "Error: n_grid too large"),
        ("flock(mirror(), n=2**31 - 1)", "Error: max_n_fieldlines too large"),
        ("_vorn.f90wrap_shaing_callen_mod__calc_lambda_lc(flock(mirror()), mirror(), 2**31 - 1, 1.0)",
         "n_eta too large"),
        ("_vorn.f90wrap_shaing_callen_mod__get_non_omnigenous_remainder(flock(mirror()), mirror(), 2**31 - 2, 1.0)",
         "n_eta too large"),
    ],
)
def test_sizes_beyond_memory_stop_with_a_record(code, record):
    assert record in run_stopping(code)


def test_runtime_exception_becomes_a_stop_not_an_abort():
    # A Boozer grid refinement whose grid cannot exist: the runtime's length
    # error reaches the method frame, which ends the process with a record.
    from conftest import VMEC_DIR

    out = run_stopping(f"""
        b = _vorn.f90wrap_boozer_field__boozer_field_t_initialise()
        _vorn.f90wrap_boozer_field__boozer_field_init__binding__boozer_fic826(
            b, {str(VMEC_DIR / 'wout_li383_low_res.nc')!r}, grid_refinement=2**31 - 1)
    """)
    assert "boozer_field_init" in out


def test_most_negative_mode_number_is_its_magnitude():
    proc = run_python(PRELUDE + """
f = _vorn.f90wrap_fourier_field__fourier_field_init(
    m=np.array([0, -2**31], dtype=np.int32), n=np.array([0, 0], dtype=np.int32),
    b_mn=np.array([1.0, 0.0]), b_theta_covariant=0.0, b_phi_covariant=1.0, n_grid=8)
print(_vorn.f90wrap_fourier_field__fourier_field_t__get__mn_max(f))
""")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split()[-1] == str(2**31 - 1)
