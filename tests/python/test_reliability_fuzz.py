"""No input to any method crashes or hangs the process.

The short fuzz run here is part of the regular test run; `make fuzz` runs the
long one with the same harness (tests/python/fuzz_harness.py).
"""
import pytest

import _vorn

import fuzz_harness as fh
from conftest import run_python


def test_catalogue_describes_every_method():
    exported = {name for name in dir(_vorn) if name.startswith("f90wrap_")}
    assert exported == set(fh.CATALOGUE)


def test_short_fuzz_run_has_no_crash_or_hang():
    cases = fh.generate(per_method=25)
    report = fh.run(cases, batch=50, case_timeout=120.0, jobs=2)
    print(report.per_method())
    print(report.summary())
    assert not report.failures, report.failure_text()
    # The run reached every method and the library itself, not only the
    # argument checks.
    assert set(report.counts) == set(fh.CATALOGUE)
    outcomes = sum((c for c in report.counts.values()), start=__import__("collections").Counter())
    assert outcomes["return"] > 0 and outcomes["stop"] > 0 and outcomes["exception"] > 0


def test_harness_restarts_after_a_stop():
    # A stop is attributed to the case it was running, and the following
    # cases still run, in a fresh worker.
    case = {"method": "f90wrap_error_handling__did_fail_any_sanity_check", "world": "plain", "args": []}
    crash = {"method": "f90wrap_fourier_field__compute_b_sqrtg_db_dx__binding__four1e51", "world": "plain",
             "args": [("pos", "self", ("h", "fourier", "list")), ("pos", "theta", ("v", 0.0)),
                      ("pos", "phi", ("v", 0.0)), ("pos", "db_dx", ("arr", "float64", [3], "zeros", "c", False))]}
    report = fh.run([case, crash, case], batch=10, case_timeout=60.0)
    assert not report.failures
    counts = report.counts
    assert counts[case["method"]]["return"] == 2
    assert counts[crash["method"]]["stop"] == 1


def test_harness_reports_a_signal_with_its_arguments(tmp_path, monkeypatch):
    # A method that kills its own process stands for a crash of the library.
    case = {"method": "f90wrap_error_handling__reset_failed_check_counter", "world": "plain",
            "args": [("kw", "x", ("weird", "object"))]}
    crash_module = tmp_path / "sitecustomize.py"
    crash_module.write_text(
        "import os, signal, _vorn\n"
        "_orig = _vorn.f90wrap_error_handling__reset_failed_check_counter\n"
        "def _crash(*a, **k):\n"
        "    if k: os.kill(os.getpid(), signal.SIGKILL)\n"
        "    return _orig(*a, **k)\n"
        "_vorn.f90wrap_error_handling__reset_failed_check_counter = _crash\n")
    import os

    env = dict(os.environ)
    env["PYTHONPATH"] = f"{tmp_path}{os.pathsep}{env.get('PYTHONPATH', '')}"
    report = fh.run([case], env=env, case_timeout=30.0)
    assert len(report.failures) == 1
    assert report.failures[0]["why"] == "signal 9"
    assert "reset_failed_check_counter(x=<object>)" in report.failures[0]["case"]


LI383 = fh.LI383


@pytest.mark.parametrize("args", ["grid_refinement=0", "-1", "angular_spline_order=-5", "5, 5, -(2**31)"])
def test_boozer_grid_settings_out_of_range_stop_with_a_record(args):
    # Once a crash (negative orders) and, for no refinement, the exit of the
    # axisymmetric file (a single toroidal grid point) for any file.
    proc = run_python(f"""
        import _vorn
        b = _vorn.f90wrap_boozer_field__boozer_field_t_initialise()
        _vorn.f90wrap_boozer_field__boozer_field_init__binding__boozer_fic826(b, {LI383!r}, {args})
    """)
    assert proc.returncode == 1 and "ERROR STOP" in proc.stderr, (proc.returncode, proc.stdout[-800:])


def test_huge_angular_spline_order_stops_with_a_record():
    proc = run_python(f"""
        import _vorn
        b = _vorn.f90wrap_boozer_field__boozer_field_t_initialise()
        _vorn.f90wrap_boozer_field__boozer_field_init__binding__boozer_fic826(b, {LI383!r}, 5, 2**31 - 1, 3)
    """)
    assert proc.returncode == 1 and "ERROR STOP" in proc.stderr, (proc.returncode, proc.stdout[-800:])
