"""VORN_NUM_THREADS: the per-line work on two threads gives the serial run's
results bit for bit, and the serial run's records and stop."""
import os
import subprocess
import sys
import textwrap

import pytest

from package_helpers import LP_QA, package_env


def run_with_threads(code: str, threads: int) -> subprocess.CompletedProcess:
    env = {**package_env(), "VORN_NUM_THREADS": str(threads)}
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, env=env, timeout=600)


# Every coefficient on the QA Boozer field, printed with repr (which gives
# back the exact double), and the per-line quantities of the flock.
ALL_RESULTS = f"""
    import vorn
    field = vorn.BoozerField({str(LP_QA)!r}, 0.5)
    result = vorn.bootstrap_coefficients(field)
    print(repr(result))
    flock = vorn.Flock(field, iota=result.iota, m_pol=result.m_pol, n_tor=result.n_tor)
    for name in ("phi_max", "b_max", "delta_eta", "delta_aspect_ratio", "radial_drift"):
        print(name, [float(x).hex() for x in getattr(flock, name).ravel()])
"""

# Flock construction on a field with a ridge at the origin, in unsafe mode:
# every line fails, the first one stops the process.
STOP_IN_A_LINE = """
    import numpy as np, _vorn
    print("before the flock", flush=True)
    _vorn.f90wrap_error_handling__set_unsafe_mode(value=True)
    field = _vorn.f90wrap_fourier_field__fourier_field_init(
        m=np.array([0, 0], dtype=np.int32), n=np.array([0, 1], dtype=np.int32),
        b_mn=np.array([1.0, 0.2]), b_theta_covariant=0.0, b_phi_covariant=1.0, nfp=5, n_grid=64)
    print("field ready")
    _vorn.f90wrap_make_fieldline__make_flock_of_fieldlines(
        max_n_fieldlines=32, iota=0.87, field=field, m_pol=0.0, n_tor=5.0, nfp=5.0)
    print("not reached")
"""


@pytest.mark.parametrize("code, status", [(ALL_RESULTS, 0), (STOP_IN_A_LINE, 1)],
                         ids=["results", "stop"])
def test_two_threads_give_the_serial_run(code, status):
    serial = run_with_threads(code, 1)
    threaded = run_with_threads(code, 2)
    assert serial.returncode == status, serial.stderr
    assert (threaded.returncode, threaded.stdout, threaded.stderr) == \
        (serial.returncode, serial.stdout, serial.stderr)
    if status:
        assert serial.stderr.endswith("ERROR STOP \n")
        assert "Found less than two maxima" in serial.stdout
        assert "not reached" not in serial.stdout


# A VORN_NUM_THREADS the library does not take as a thread count makes it
# compute on one thread without a record of its own: the package says so
# when it is imported, and only then.
@pytest.mark.parametrize("value, warns", [
    ("two", True), ("0", True), ("-2", True), ("1e3", True), ("99999999999", True),
    ("2", False), (" 3 ", False), ("", False), (None, False)])
def test_a_thread_count_the_library_ignores_is_reported(value, warns):
    env = package_env()
    env.pop("VORN_NUM_THREADS", None)
    if value is not None:
        env["VORN_NUM_THREADS"] = value
    run = subprocess.run([sys.executable, "-W", "always", "-c", "import vorn"], capture_output=True,
                         text=True, env=env, timeout=120)
    assert run.returncode == 0, run.stderr
    assert ("RuntimeWarning: VORN_NUM_THREADS=" in run.stderr) == warns, run.stderr
    if warns:
        assert "unset it to use every core" in run.stderr
