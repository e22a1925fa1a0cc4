"""vorn.scan on the worker engine: grouping by equilibrium, a killed worker
fails only its point, no __main__ guard, Ctrl-C, and a Dask LocalCluster."""
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

import vorn
from package_helpers import ASYM, LI383, LP_QA, SHARED_S, shared_boozer_field, interrupt_and_collect

pytestmark = pytest.mark.filterwarnings("ignore::vorn.LibraryWarning")
SMALL = dict(max_fieldlines=16, n_eta=20, unsafe=True)


def _tasks(files, surfaces, **extra):
    return [dict(vmec_file=str(f), s=s, m_pol=1, n_tor=0, **SMALL, **extra) for f in files for s in surfaces]


def _workers_of_this_process():
    out = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                cmd = f.read()
        except OSError:
            continue
        if ppid == os.getpid() and b"vorn._worker" in cmd:
            out.append(int(pid))
    return out


def test_points_are_grouped_so_each_worker_loads_each_file_once(caplog):
    tasks = _tasks([LI383, LP_QA], [0.3, 0.5, 0.7], grid_refinement=3)
    with caplog.at_level("INFO", logger="vorn"):
        rows = vorn.scan(tasks, max_workers=2, progress=False)
    # Each record names the call it came from: "<file>, s = <surface>: <text>".
    loads = [r.getMessage().split(":")[0].split(", s = ")[0] for r in caplog.records
             if "Transforming to Boozer" in r.getMessage()]
    assert sorted(loads) == ["wout_LandremanPaul2021_QA_lowres.nc", "wout_li383_low_res.nc"]
    assert [(r["vmec_file"], r["s"]) for r in rows] == [(t["vmec_file"], t["s"]) for t in tasks]
    assert all(r["error"] is None for r in rows)
    assert rows[0]["nfp"] == 3 and rows[3]["nfp"] == 2


def test_a_killed_worker_fails_only_its_point():
    tasks = _tasks([LI383], [0.3, 0.5, 0.7])
    rows = []
    runner = threading.Thread(target=lambda: rows.extend(vorn.scan(tasks, max_workers=1, progress=False)))
    runner.start()
    victim = None
    end = time.monotonic() + 60
    while victim is None and time.monotonic() < end:
        found = _workers_of_this_process()
        if found:
            victim = found[0]
            os.kill(victim, signal.SIGKILL)  # while it loads the equilibrium for the first point
        time.sleep(0.01)
    runner.join(timeout=120)
    assert victim is not None and len(rows) == 3
    assert "signal 9" in rows[0]["error"] and "killed from outside" in rows[0]["error"]
    assert rows[1]["error"] is None and rows[2]["error"] is None


def test_library_stops_cost_no_second_load(caplog):
    # Quasi-helical points on a QA field stop; the worker keeps its loaded
    # equilibrium, so the points after each stop need no new load.
    helicities = [(1, 0), (1, 2), (1, 0), (1, 2), (1, 0)]
    tasks = [dict(vmec_file=str(LP_QA), s=0.5, m_pol=m, n_tor=n, grid_refinement=3, **SMALL) for m, n in helicities]
    with caplog.at_level("INFO", logger="vorn"):
        rows = vorn.scan(tasks, max_workers=1, progress=False)
    loads = [r for r in caplog.records if "Transforming to Boozer" in r.getMessage()]
    assert len(loads) == 1
    assert [r["error"] is None for r in rows] == [n == 0 for _, n in helicities]
    assert all(r["error"].startswith("LibraryStop:") for r in rows if r["n_tor"] == 2)
    assert len({r["lambda_lc"] for r in rows if r["error"] is None}) == 1  # the same equilibrium throughout


def test_library_stops_become_rows_with_hints():
    rows = vorn.scan([dict(vmec_file=str(ASYM), s=0.5, m_pol=1, n_tor=0, max_fieldlines=8, n_eta=10, grid_refinement=3),
                      dict(vmec_file=str(LI383), s=0.5, **SMALL)], progress=False)
    assert rows[0]["error"].startswith("LibraryStop:") and "not supported" in rows[0]["hint"]
    assert "lambda_lc" not in rows[0] and rows[1]["lambda_lc"] < 0


@pytest.mark.parametrize("task, error, text", [
    (dict(vmec_file=str(LP_QA), s=0.5, m_pol=1, n_tor=3), ValueError, "nfp = 2"),
    (dict(vmec_file=str(LP_QA), s=0.5, m_pol=1), ValueError, "both m_pol and n_tor"),
    (dict(vmec_file=str(LP_QA) + " ", s=0.5), ValueError, "ends with blanks"),
    (dict(vmec_file=str(LP_QA.parents[1] / "boozmn" / "boozmn_li383_low_res.nc"), s=0.5), ValueError, "boozmn"),
])
def test_scan_mistakes_are_refused_before_anything_starts(task, error, text):
    with pytest.raises(error, match=text):
        vorn.scan([dict(vmec_file=str(LI383), s=0.5), task])
    assert _workers_of_this_process() == []


def test_a_script_without_main_guard_runs_a_scan(tmp_path):
    script = tmp_path / "scan_script.py"
    script.write_text(
        "import warnings, vorn\n"
        "warnings.simplefilter('ignore')\n"
        f"rows = vorn.scan([vorn.ScanTask({str(LI383)!r}, s, 1, 0, max_fieldlines=16, n_eta=20, unsafe=True)\n"
        "                   for s in (0.4, 0.6)], max_workers=2, progress=False)\n"
        "print([r['error'] for r in rows], [r['m_pol'] for r in rows])\n")
    proc = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=300,
                          cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "[None, None] [1, 1]"


INTERRUPTED = f"""
import time, warnings, vorn
warnings.simplefilter("ignore")
tasks = [dict(vmec_file={str(LI383)!r}, s=0.1 + 0.0022 * k, m_pol=1, n_tor=0, max_fieldlines=16, n_eta=20,
              unsafe=True) for k in range(400)]
try:
    vorn.scan(tasks, max_workers=2, progress=lambda done, total, row: print("done", done, flush=True))
except KeyboardInterrupt as exc:
    print("interrupted", time.monotonic(), flush=True)
    print("partial", sum(r is not None for r in exc.partial), len(exc.partial), flush=True)
"""


def test_ctrl_c_stops_a_scan_with_the_rows_so_far():
    proc = subprocess.Popen([sys.executable, "-c", INTERRUPTED], stdout=subprocess.PIPE, text=True)
    try:
        while proc.stdout.readline().split() != ["done", "2"]:
            assert proc.poll() is None
        sent, lines = interrupt_and_collect(proc)
    finally:
        proc.kill()
    assert float(lines["interrupted"]) - sent < 2.0
    done, total = map(int, lines["partial"].split())
    assert 2 <= done < 400 and total == 400


def test_dask_local_cluster_runs_one_job_per_equilibrium():
    distributed = pytest.importorskip("distributed")
    tasks = [dict(vmec_file=str(LI383), s=SHARED_S, **SMALL)] + _tasks([LP_QA], [0.4, 0.6], grid_refinement=3)
    tasks.append(dict(vmec_file=str(ASYM), s=0.5, m_pol=1, n_tor=0, max_fieldlines=8, n_eta=10, grid_refinement=3))
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        rows = vorn.scan(tasks, executor=client.get_executor(), progress=False)
        # Each job loaded its equilibrium in a child of a cluster worker:
        # a library stop there did not end the cluster worker.
        assert len(client.scheduler_info()["workers"]) == 2
    reference = vorn.bootstrap_coefficients(shared_boozer_field(), 1, 0, **SMALL)
    assert {k: rows[0][k] for k in reference.as_dict()} == reference.as_dict()
    assert rows[1]["error"] is None and rows[2]["error"] is None and rows[1]["iota"] != rows[2]["iota"]
    assert "stellarator symmetry" in rows[3]["error"] and rows[3]["hint"]
