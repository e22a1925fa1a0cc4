"""Hostile inputs and endings around the session layer: repeated surfaces in
a profile, wout files whose sizes disagree, names with trailing blanks,
VMEC++ working directories after SIGTERM and SIGKILL, and a Dask scan
interrupted while its jobs compute."""
import csv
import os
import shutil
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import numpy as np
import pytest

import vorn
from package_helpers import LI383, LP_QA, VMEC_DIR, package_env, run_python, vorn_workers_below

pytestmark = pytest.mark.filterwarnings("ignore::vorn.LibraryWarning")
SMALL = dict(max_fieldlines=16, n_eta=20)


# -- 9. a surface asked for twice -------------------------------------------------------------

def test_errors_are_kept_per_position_when_a_surface_repeats(tmp_path):
    # Next to the axis li383 has no helicity to choose; asked twice, it fails twice.
    surfaces = [1e-3, 0.5, 1e-3, 0.5]
    with vorn.Equilibrium(LI383) as eq:
        p = eq.profile(surfaces, workers=2, progress=False, **SMALL)
    assert list(p.ok) == [False, True, False, True]
    assert set(p.errors) == {0, 2}
    assert all(isinstance(e, vorn.NoDominantHelicityError) for e in p.errors.values())

    # One repeated surface failing once (a worker killed under it): only its row carries the error.
    mixed = vorn.Profile(np.array([0.5, 0.3, 0.5]), [p.results[1], p.results[1], None],
                         {2: RuntimeError("the worker was killed")}, "wout_li383_low_res.nc")
    mixed.to_csv(tmp_path / "p.csv")
    with open(tmp_path / "p.csv", newline="") as f:
        rows = list(csv.DictReader(f))  # the error text keeps its bare name in the header
    assert [r["error"] for r in rows] == ["", "", "RuntimeError: the worker was killed"]
    pytest.importorskip("pandas")
    df = mixed.as_dataframe()
    assert list(df["error"].notna()) == [False, False, True]
    assert df["error"].iloc[2] == "RuntimeError: the worker was killed"


def _computing_processes():
    """The computing processes forked by this process's workers (children of a worker)."""
    workers = vorn_workers_below(os.getpid())
    out = []
    for pid in workers:
        try:
            with open(f"/proc/{pid}/stat") as f:
                if int(f.read().rsplit(")", 1)[1].split()[1]) in workers:
                    out.append(pid)
        except OSError:
            continue
    return out


def test_a_computing_process_killed_from_outside_costs_only_the_call_it_ran():
    """Between two calls the kill costs nothing (the next call goes to a new process); during a
    call it fails that call alone, and the loaded equilibrium stays."""
    killed = []

    def kill_after_two(done, total):
        if done == 2 and not killed:
            killed.extend(_computing_processes())
            for pid in killed:
                os.kill(pid, signal.SIGKILL)

    with vorn.Equilibrium(LI383) as eq:
        p = eq.profile([0.5, 0.3, 0.5, 0.3], (1, 3), workers=1, progress=kill_after_two, **SMALL)
        assert len(killed) == 1 and not p.errors and p.ok.all()
        assert p.lambda_lc[0] == p.lambda_lc[2] and p.lambda_lc[1] == p.lambda_lc[3]

        eq.coefficients(0.3, (1, 3), **SMALL)  # the equilibrium's own worker, loaded
        holder = eq.worker_pid
        outcome = {}

        def sleep():
            try:
                outcome["value"] = eq._call("package_helpers:worker_sleep", "worker_sleep()", seconds=60)
            except BaseException as exc:
                outcome["error"] = exc

        runner = threading.Thread(target=sleep)
        runner.start()
        end = time.monotonic() + 60
        while not (computing := _computing_processes()) and time.monotonic() < end:
            time.sleep(0.01)
        time.sleep(0.2)  # inside the call
        os.kill(computing[0], signal.SIGKILL)
        runner.join(timeout=60)
        error = outcome.get("error")
        assert isinstance(error, vorn.LibraryStop) and error.exit_status == -9, outcome
        assert "killed from outside" in str(error)
        after = eq.coefficients(0.5, (1, 3), **SMALL)
        assert after.lambda_lc == p.lambda_lc[0] and eq.worker_pid == holder


# -- 12. sizes that disagree with the arrays --------------------------------------------------

def _patched(tmp_path, name, value):
    netCDF4 = pytest.importorskip("netCDF4")
    path = tmp_path / "wout_patched.nc"
    shutil.copyfile(LI383, path)
    with netCDF4.Dataset(path, "a") as d:
        d.variables[name][...] = value
    return path


@pytest.mark.parametrize("name, value, words", [
    ("ns", 2_000_000_000, "ns = 2000000000 but the radial arrays hold"),
    ("ns", 15, "ns = 15 but the radial arrays hold"),
    ("mnmax", 7, "mnmax = 7 but xm holds"),
    ("mpol", 2, "mpol = 2 but xm reaches"),
    ("ntor", 1, "ntor = 1 but xn reaches"),
])
def test_a_wout_whose_sizes_disagree_with_its_arrays_is_refused(tmp_path, name, value, words):
    path = _patched(tmp_path, name, value)
    with pytest.raises(ValueError, match=f"not a consistent VMEC wout file: .*{words}.*write it again"):
        vorn.Equilibrium(path)
    with pytest.raises(ValueError, match=words):
        vorn.scan([dict(vmec_file=str(path), s=0.5)], progress=False)


def test_every_wout_file_of_the_test_data_passes_the_size_check():
    from vorn._sources import check_wout

    for path in sorted(VMEC_DIR.glob("wout_*.nc")):
        try:
            check_wout(path)
        except ValueError as exc:  # refused for what it is, never for its sizes
            assert "consistent" not in str(exc), (path.name, exc)


# -- 14. a name with a trailing blank ---------------------------------------------------------

def test_boozer_field_refuses_a_name_with_trailing_blanks(tmp_path):
    shutil.copyfile(LP_QA, tmp_path / "wout_x.nc ")  # nfp 2
    proc = run_python(f"""
        import os, shutil, vorn
        name = {str(tmp_path / "wout_x.nc ")!r}
        for other in (False, True):
            if other:
                shutil.copyfile({str(LI383)!r}, name.rstrip())   # nfp 3: what the library would open
            try:
                vorn.BoozerField(name, 0.5)
                print("loaded")
            except ValueError as exc:
                print("refused", other, exc)
        print("alive")
    """, timeout=300)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout.count("ends with blanks") == 2 and "loaded" not in proc.stdout
    assert "alive" in proc.stdout


# -- 11. VMEC++ working directories -----------------------------------------------------------

OPEN_SOLVED = f"""
import time, vorn
vi = vorn.vmec_input_from_wout({str(LI383)!r}, ns_array=[16])
eq = vorn.Equilibrium.from_vmec_input(vi)
print(eq.source.workdir, flush=True)
time.sleep(600)
"""


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGKILL], ids=["SIGTERM", "SIGKILL"])
def test_vmecpp_working_directory_is_removed_after_the_caller_is_ended(tmp_path, sig):
    pytest.importorskip("vmecpp")
    from vorn import _vmecpp

    env = {**package_env(), "TMPDIR": str(tmp_path)}
    live = subprocess.Popen([sys.executable, "-c", OPEN_SOLVED], stdout=subprocess.PIPE, text=True, env=env)
    ended = subprocess.Popen([sys.executable, "-c", OPEN_SOLVED], stdout=subprocess.PIPE, text=True, env=env)
    try:
        live_dir, ended_dir = Path(live.stdout.readline().strip()), Path(ended.stdout.readline().strip())
        assert live_dir.parent == ended_dir.parent == tmp_path and ended_dir.is_dir()
        ended.send_signal(sig)
        assert ended.wait(timeout=120) == -sig
        if sig == signal.SIGTERM:
            assert not ended_dir.exists()  # removed by the caller on its way out
        else:
            assert ended_dir.is_dir()  # nothing runs on SIGKILL: the next process removes it
        # Things that look alike but are not ours to remove.
        foreign = tmp_path / "vorn-vmecpp-1.1-link"
        foreign.symlink_to(tmp_path / "elsewhere")
        (tmp_path / "elsewhere").mkdir()
        (tmp_path / "vorn-vmecpp-xyz").mkdir()
        _vmecpp.remove_orphaned_workdirs(str(tmp_path))
        assert not ended_dir.exists() and live_dir.is_dir()
        assert foreign.is_symlink() and (tmp_path / "elsewhere").is_dir() and (tmp_path / "vorn-vmecpp-xyz").is_dir()
    finally:
        for proc in (live, ended):
            proc.kill()
            proc.wait()


# -- 13. nfp = 0 ------------------------------------------------------------------------------
# (in test_vmecpp_input.py, with the other inputs refused before a solve)


# -- 3. a Dask scan interrupted while its jobs compute ----------------------------------------

DASK_SCAN = f"""
import os, signal, time, warnings
import distributed, vorn
from package_helpers import vorn_workers_below
warnings.simplefilter("ignore")
tasks = [dict(vmec_file={str(LI383)!r}, s=s, m_pol=1, n_tor=0, max_fieldlines=256, n_eta=400, grid_refinement=3)
         for s in [0.2 + 0.005 * k for k in range(120)]]
with distributed.LocalCluster(n_workers=1, threads_per_worker=2, processes=True, dashboard_address=None) as cluster, \\
        distributed.Client(cluster) as client:
    print("ready", flush=True)
    try:
        vorn.scan(tasks, executor=client.get_executor(), chunk_size=60, progress=False)
    except KeyboardInterrupt:
        start = time.monotonic()
        print("interrupted", flush=True)
    while True:
        jobs = vorn_workers_below(os.getpid())
        if not jobs or time.monotonic() - start > 60:
            break
        time.sleep(0.1)
    print("left", len(jobs), "after", round(time.monotonic() - start, 1), flush=True)
"""


def test_interrupted_dask_scan_ends_the_running_jobs_too():
    pytest.importorskip("distributed")
    proc = subprocess.Popen([sys.executable, "-c", DASK_SCAN], stdout=subprocess.PIPE, text=True, env=package_env())
    try:
        assert proc.stdout.readline().strip() == "ready"
        end = time.monotonic() + 300
        while time.monotonic() < end:  # both jobs compute in children of the cluster worker
            jobs = vorn_workers_below(proc.pid)
            if len(jobs) >= 2:
                break
            time.sleep(0.1)
        assert len(jobs) >= 2, "the jobs never started"
        time.sleep(1.0)
        proc.send_signal(signal.SIGINT)
        out, _ = proc.communicate(timeout=300)
    finally:
        proc.kill()
        proc.wait()
    assert "interrupted" in out
    left = out.split("left", 1)[1].split()
    # Each job has a minute of work left; called off, it ends within a second
    # (the bound allows for a loaded machine).
    assert left[0] == "0" and float(left[2]) < 20.0, out
