"""Scans in worker processes: the default pool and a caller's executor (Dask: test_session_scan)."""
import concurrent.futures as cf

import pytest

import vorn
from package_helpers import ASYM, LI383, SHARED_S, shared_boozer_field

SURFACES = [0.3, SHARED_S, 0.7]


def _tasks(**extra):
    return [vorn.ScanTask(str(LI383), s, 1, 0, max_fieldlines=16, n_eta=20, unsafe=True, **extra) for s in SURFACES]


def _check_rows(rows):
    assert [row["s"] for row in rows] == SURFACES
    assert all(row["error"] is None for row in rows)
    # The surface in the middle equals the same computation in this process.
    reference = vorn.bootstrap_coefficients(shared_boozer_field(), 1, 0, max_fieldlines=16, n_eta=20, unsafe=True)
    for name, value in reference.as_dict().items():
        assert rows[1][name] == value, name
    # Each point had its own surface: iota varies across the scan.
    iotas = [row["iota"] for row in rows]
    assert len(set(iotas)) == 3


def test_scan_over_three_surfaces_with_the_default_pool(capsys):
    seen = []
    rows = vorn.scan(_tasks(), progress=lambda done, total, row: seen.append((done, total)))
    _check_rows(rows)
    assert sorted(seen) == [(1, 3), (2, 3), (3, 3)]


def test_scan_reports_fatal_points_as_rows(capsys):
    # The non-symmetric equilibrium fails the stellarator-symmetry sanity
    # check, which ends its worker; the scan goes on and reports it.
    tasks = [dict(vmec_file=str(ASYM), s=0.5, m_pol=1, n_tor=0, max_fieldlines=8, n_eta=10),
             dict(vmec_file=str(LI383), s=SHARED_S, m_pol=1, n_tor=0, max_fieldlines=16, n_eta=10, unsafe=True)]
    rows = vorn.scan(tasks, max_workers=2)
    assert "error: provided field violates stellarator symmetry too strongly!" in rows[0]["error"]
    assert "lambda_lc" not in rows[0]
    assert rows[1]["error"] is None and rows[1]["lambda_lc"] < 0
    assert "vorn scan: 2/2 points done, 1 failed" in capsys.readouterr().err


def test_scan_checks_tasks_before_starting():
    with pytest.raises(ValueError, match=r"\(0, 1\]"):
        vorn.scan([vorn.ScanTask(str(LI383), 0.0, 1, 0)])
    with pytest.raises(ValueError, match="unknown task keys"):
        vorn.scan([{"vmec_file": str(LI383), "s": 0.5, "m_pol": 1, "n_tor": 0, "surface": 2}])
    assert vorn.scan([]) == []


def test_scan_with_a_caller_executor_runs_points_in_their_own_processes():
    # Worker threads of this process: isolation keeps every Boozer field out of it.
    with cf.ThreadPoolExecutor(max_workers=2) as pool:
        rows = vorn.scan(_tasks(), executor=pool, progress=False)
    _check_rows(rows)

