"""vorn.Equilibrium: equilibria in worker processes, library stops as exceptions,
checks before any load, library output through logging and warnings."""
import os
import signal
import subprocess
import sys
import threading
import time
import warnings

import pytest

import vorn
from vorn._sources import WoutSource
from package_helpers import ASYM, LI383, LP_QA, SHARED_S, VMEC_DIR, shared_boozer_field, interrupt_and_collect

BOOZMN = VMEC_DIR.parent / "boozmn" / "boozmn_LandremanPaul2021_QA_lowres.nc"
SMALL = dict(max_fieldlines=16, n_eta=20)


@pytest.fixture(scope="module")
def qa():
    with vorn.Equilibrium(LP_QA) as eq:
        yield eq


def _gone(pid, within=10.0):
    end = time.monotonic() + within
    while time.monotonic() < end:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return True
        # A zombie whose parent is gone is reaped by init soon after.
        try:
            with open(f"/proc/{pid}/stat") as f:
                if f.read().split(")")[-1].split()[0] == "Z":
                    return True
        except OSError:
            return True
        time.sleep(0.05)
    return False


@pytest.mark.filterwarnings("ignore::vorn.LibraryWarning")
def test_worker_results_equal_the_in_process_field_after_moving_between_surfaces():
    # The worker loads li383 at s = 0.3 and moves the field to s = 0.5; the
    # result equals the field loaded at s = 0.5 in this process.
    with vorn.Equilibrium(LI383) as eq:
        first = eq.coefficients(0.3, (1, 0), unsafe=True, **SMALL)
        pid = eq.worker_pid
        moved = eq.coefficients(SHARED_S, (1, 0), unsafe=True, **SMALL)
        assert eq.worker_pid == pid  # one load serves both surfaces
    reference = vorn.bootstrap_coefficients(shared_boozer_field(), 1, 0, unsafe=True, **SMALL)
    assert moved == reference
    assert first.iota != moved.iota
    assert eq.worker_pid is None and eq.closed
    with pytest.raises(ValueError, match="closed Equilibrium"):
        eq.coefficients(0.5, (1, 0))


def test_many_equilibria_in_one_interpreter(qa):
    with vorn.Equilibrium(LP_QA, grid_refinement=qa.grid_refinement + 2) as finer:
        a = qa.coefficients(0.5, **SMALL)
        b = finer.coefficients(0.5, **SMALL)
        assert qa.worker_pid != finer.worker_pid
    assert (a.m_pol, a.n_tor) == (b.m_pol, b.n_tor) == (1, 0)  # "auto" on a QA field
    assert a.lambda_lc != b.lambda_lc and abs(a.lambda_lc / b.lambda_lc - 1) < 0.05


def test_library_stop_becomes_an_exception_and_the_next_call_needs_no_load(qa, caplog):
    before = qa.coefficients(0.5, (1, 0), **SMALL)
    holder = qa.worker_pid
    computing = qa._call("package_helpers:computing_pid", "computing_pid()", s=0.5)
    assert computing != holder  # the loaded equilibrium stays in a process that never computes
    for attempt in range(2):
        with pytest.raises(vorn.LibraryStop) as info:
            qa.coefficients(0.5, (1, qa.nfp), **SMALL)  # quasi-helical helicity on a QA field
        stop = info.value
        assert isinstance(stop, vorn.FatalLibraryError)
        assert stop.exit_status == 1 and stop.stderr.count("ERROR STOP") == 1  # this call's stop only
        assert stop.call == "coefficients(s=0.5, helicity=(1, 2))"
        assert stop.records and all(r.startswith(" ") for r in stop.records if r)  # as printed
        assert stop.hint and "helicity" in stop.hint and "hint:" in str(stop)
    assert _gone(computing) and qa.worker_pid == holder
    with caplog.at_level("INFO", logger="vorn"):
        again = qa.coefficients(0.5, (1, 0), **SMALL)
    assert not [r for r in caplog.records if "Transforming to Boozer" in r.getMessage()]  # no second load
    assert again.lambda_lc == before.lambda_lc and qa.worker_pid == holder


def test_non_symmetric_equilibrium_is_refused_when_built():
    with pytest.raises(ValueError, match=r"lasym = T") as info:
        vorn.Equilibrium(ASYM, grid_refinement=3)
    assert "stellarator-symmetric" in str(info.value)


# bmnc is not loaded, but the refinement is chosen from it: a NaN there used to change
# the chosen refinement, and with it the results, without a word.
@pytest.mark.parametrize("variable", ["rmnc", "zmns", "lmns", "iotaf", "phi", "bmnc"])
def test_nan_in_a_fourier_array_is_named_before_any_load(tmp_path, variable):
    netCDF4 = pytest.importorskip("netCDF4")
    path = tmp_path / "wout_nan.nc"
    with netCDF4.Dataset(str(LI383)) as src, netCDF4.Dataset(str(path), "w", format="NETCDF3_64BIT_OFFSET") as dst:
        for name, dim in src.dimensions.items():
            dst.createDimension(name, len(dim))
        for name, var in src.variables.items():
            var.set_auto_maskandscale(False)
            data = var[...]
            if name == variable:
                data = data.astype(float).copy()
                data.reshape(-1)[data.size // 2] = float("nan")
            dst.createVariable(name, var.dtype, var.dimensions)[...] = data
    with pytest.raises(ValueError, match=rf"NaN in {variable} \(1 of \d+ entries\)"):
        vorn.Equilibrium(path)
    if variable == "bmnc":
        with pytest.raises(ValueError, match=r"NaN in bmnc .*grid_refinement="):
            vorn.BoozerField(path, 0.5)
        vorn.Equilibrium(path, grid_refinement=4).close()  # a refinement of one's own needs no spectrum


def test_library_warnings_arrive_through_warnings_and_can_be_silenced():
    with vorn.Equilibrium(LI383) as eq:
        with pytest.warns(vorn.LibraryWarning, match=r"(?s)more than two local maxima.*can not be trusted"):
            result = eq.coefficients(0.5, (1, 0), unsafe=True, **SMALL)
        assert result.split_maxima
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            warnings.simplefilter("ignore", vorn.LibraryWarning)
            eq.coefficients(0.5, (1, 0), unsafe=True, **SMALL)


@pytest.mark.parametrize("make, error, words", [
    (lambda: vorn.Equilibrium(BOOZMN), ValueError, ["not a VMEC wout file", "rmnc", "boozmn", "from_boozmn"]),
    (lambda: vorn.Equilibrium(str(LP_QA) + " "), ValueError, ["ends with blanks", "without the blanks"]),
    (lambda: vorn.Equilibrium(VMEC_DIR / "README.md"), ValueError, ["not a NetCDF file"]),
    (lambda: vorn.Equilibrium(VMEC_DIR / "wout_missing.nc"), FileNotFoundError, ["no such file"]),
    (lambda: vorn.Equilibrium(LP_QA, radial_spline_order=7), ValueError, ["3, 4 or 5"]),
    (lambda: vorn.Equilibrium(LP_QA, grid_refinement=0), ValueError, ["at least 1"]),
])
def test_mistakes_caught_before_any_load(make, error, words):
    with pytest.raises(error) as info:
        make()
    for w in words:
        assert w in str(info.value)


@pytest.mark.parametrize("kwargs, error, words", [
    (dict(s=0.0), ValueError, ["(0, 1]"]),
    (dict(s=1.5), ValueError, ["(0, 1]"]),
    (dict(s=0.5, helicity=(1, 3)), ValueError, ["nfp = 2", "(1, 0)", "(1, 2)", "auto"]),
    (dict(s=0.5, helicity=(2, 0)), ValueError, ["not possible"]),
    (dict(s=0.5, helicity="qa"), ValueError, ["'auto' or a pair"]),
    (dict(s=0.5, max_fieldlines=2), ValueError, ["at least 3"]),
])
def test_mistakes_in_a_call_leave_the_worker_alone(qa, kwargs, error, words):
    pid = qa.worker_pid
    with pytest.raises(error) as info:
        qa.coefficients(**kwargs)
    for w in words:
        assert w in str(info.value)
    assert qa.worker_pid == pid  # refused in this process, before reaching the worker


class FailingSource(WoutSource):
    """A source whose load fails with a Python error (unpickled by the worker from this module)."""

    def load(self, s):
        raise KeyError(f"no equilibrium for s = {s}")


def test_python_errors_in_the_worker_come_back_as_themselves():
    with vorn.Equilibrium.from_source(FailingSource(str(LP_QA), 3)) as eq:
        assert eq.nfp == 2  # checked in this process, before any load
        with pytest.raises(KeyError, match="no equilibrium for s = 0.5"):
            eq.coefficients(0.5, (1, 0))
        pid = eq.worker_pid
        assert pid is not None  # an ordinary exception leaves the worker running
        with pytest.raises(KeyError):
            eq.iota(0.3)
        assert eq.worker_pid == pid
    with pytest.raises(TypeError, match="Source"):
        vorn.Equilibrium.from_source(str(LP_QA))


def test_progress_lines_go_to_the_vorn_logger(caplog):
    with vorn.Equilibrium(LP_QA, grid_refinement=3) as eq:
        with caplog.at_level("INFO", logger="vorn"):
            eq.load()
    lines = [r for r in caplog.records if r.name == "vorn"]
    assert lines and all(r.levelname == "INFO" for r in lines)
    assert all(r.getMessage().startswith("wout_LandremanPaul2021_QA_lowres.nc: ") for r in lines)


WORKER_SCRIPT = """
import sys, threading, time
import vorn
eq = vorn.Equilibrium({path!r}, grid_refinement=3)
def start():
    eq.load()
if {in_thread}:
    t = threading.Thread(target=start); t.start(); t.join()
else:
    start()
print(eq.worker_pid, flush=True)
{after}
"""


@pytest.mark.parametrize("in_thread", [False, True])
def test_worker_ends_when_the_parent_is_killed(in_thread):
    code = WORKER_SCRIPT.format(path=str(LP_QA), in_thread=in_thread, after="time.sleep(600)")
    parent = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True)
    try:
        pid = int(parent.stdout.readline())
        assert not _gone(pid, within=0.2)
        parent.send_signal(signal.SIGKILL)
        parent.wait()
        assert _gone(pid)
    finally:
        parent.kill()
        parent.wait()


def test_worker_ends_with_the_interpreter_without_close():
    proc = subprocess.run([sys.executable, "-c", WORKER_SCRIPT.format(path=str(LP_QA), in_thread=False,
                                                                      after="")],
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert _gone(int(proc.stdout.split()[0]))


@pytest.mark.parametrize("caller_setting, expected", [(None, "1"), ("2", "2")])
def test_pool_workers_share_the_cores_unless_the_caller_chose(monkeypatch, caller_setting, expected):
    # Two workers each on every core would oversubscribe the machine: a pool
    # worker gets its share, but a VORN_NUM_THREADS of the caller stands.
    from vorn._worker import WorkerProcess

    if caller_setting is None:
        monkeypatch.delenv("VORN_NUM_THREADS", raising=False)
    else:
        monkeypatch.setenv("VORN_NUM_THREADS", caller_setting)
    worker = WorkerProcess(threads=1)
    try:
        worker.submit("package_helpers:worker_threads")
        assert worker.wait() == ("ok", expected)
    finally:
        worker.close()


@pytest.mark.parametrize("caller_setting, expected", [(None, 1), ("2", 2)])
def test_workers_leave_the_cores_to_the_library_threads(monkeypatch, caller_setting, expected):
    # numpy's BLAS pool would busy-wait beside a fresh worker's load; a worker
    # runs its BLAS on the calling thread unless the caller chose otherwise.
    from vorn._worker import WorkerProcess

    if expected > (os.cpu_count() or 1):
        pytest.skip("a BLAS pool needs a second core")
    for name in ("OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "OMP_NUM_THREADS"):
        monkeypatch.delenv(name, raising=False)
    if caller_setting is not None:
        monkeypatch.setenv("OPENBLAS_NUM_THREADS", caller_setting)
    worker = WorkerProcess()
    try:
        worker.submit("package_helpers:worker_thread_count")
        assert worker.wait() == ("ok", expected)
    finally:
        worker.close()


INTERRUPTED_CALL = f"""
import time, warnings
import vorn
warnings.simplefilter("ignore")
eq = vorn.Equilibrium({str(LP_QA)!r}, grid_refinement=3)
eq.load()
pid = eq.worker_pid
print("ready", flush=True)
try:
    while True:
        eq.coefficients(0.5, (1, 0), max_fieldlines=256, n_eta=400)
except KeyboardInterrupt:
    print("interrupted", time.monotonic(), flush=True)
import os
print("old_worker_alive", os.path.exists(f"/proc/{{pid}}") and open(f"/proc/{{pid}}/stat").read().split(")")[-1].split()[0] != "Z", flush=True)
print("after", eq.coefficients(0.5, (1, 0), max_fieldlines=16, n_eta=20).m_pol, flush=True)
"""


def test_ctrl_c_during_a_call_ends_the_worker_and_the_next_call_reloads():
    proc = subprocess.Popen([sys.executable, "-c", INTERRUPTED_CALL], stdout=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline().strip() == "ready"
        time.sleep(1.0)  # inside a computation
        sent, lines = interrupt_and_collect(proc)
    finally:
        proc.kill()
    assert float(lines["interrupted"]) - sent < 2.0
    assert lines["old_worker_alive"].strip() == "False"
    assert lines["after"].strip() == "1"


def test_threads_sharing_one_equilibrium_get_their_own_answers(qa):
    # Calls from several threads are served one at a time by the one worker;
    # every reply must reach the thread that asked (300 calls per thread).
    surfaces = [0.2, 0.4, 0.6, 0.8]
    expected = {s: qa.iota(s) for s in surfaces}
    wrong, errors = [], []

    def ask(k):
        try:
            for i in range(300):
                s = surfaces[(i + k) % len(surfaces)]
                if qa.iota(s) != expected[s]:
                    wrong.append(s)
        except BaseException as exc:  # reported below
            errors.append(exc)

    threads = [threading.Thread(target=ask, args=(k,)) for k in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == [] and wrong == []


# The records of W7-X at s = 0.5, helicity (0, 5), in unsafe mode: the origin
# check failed and was counted, then a fatal stop that no sanity check causes.
_W7X_UNSAFE_RECORDS = [
    " error: The origin of the IDEAL omnigenous configuration",
    " (theta=phi=0) must be a global and local minimum!",
    " Origin of provided field suggests that this is not the case!",
    " error: covariant factor B_phi + iota*B_theta must be positive.",
    " B_phi_covariant =   -16.199968167568375     ",
]
_WELL_RECORDS = _W7X_UNSAFE_RECORDS[:3] + [" Found more than two maxima in provided interval, but not on both sides"]


@pytest.mark.parametrize("records, unsafe, suggests_unsafe, words", [
    (_W7X_UNSAFE_RECORDS[:3], False, True, ["origin not a minimum"]),
    (_W7X_UNSAFE_RECORDS, True, False, []),          # the counted check is not the cause
    (_WELL_RECORDS, True, False, ["cannot be cut into a well"]),
    (_WELL_RECORDS, False, False, ["cannot be cut into a well"]),
    ([" error: provided field violates stellarator symmetry too strongly!"], False, False,
     ["lasym = T", "stellarator-symmetric"]),
])
def test_hints_suggest_unsafe_only_where_it_changes_the_outcome(records, unsafe, suggests_unsafe, words):
    from vorn._stops import hint_for

    hint = hint_for(records, "ERROR STOP", unsafe=unsafe)
    assert ("unsafe=True" in (hint or "")) == suggests_unsafe
    for w in words:
        assert w in hint
    stop = vorn.LibraryStop(1, records, "ERROR STOP\n", "coefficients(s=0.5, helicity=(0, 5))", unsafe=unsafe)
    assert stop.hint == hint
    if not suggests_unsafe:
        assert "unsafe=True" not in str(stop)
