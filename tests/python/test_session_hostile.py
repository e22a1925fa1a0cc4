"""The session layer under hostile use: a file rewritten under a running
equilibrium, parents killed from threads, Ctrl-C twice, calls from inside
callbacks, close() from another thread, daemon threads at exit, modules in
the caller's directory, and copies of an equilibrium."""
import copy
import os
import pickle
import shutil
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import vorn
from package_helpers import LI383, LP_QA, live_children, package_env, run_python

pytestmark = pytest.mark.filterwarnings("ignore::vorn.LibraryWarning")
SMALL = dict(max_fieldlines=16, n_eta=20)
# Generous limits: these tests also run beside other work on a loaded machine.
GONE_WITHIN = 30.0


def _gone(pid, within=GONE_WITHIN):
    end = time.monotonic() + within
    while time.monotonic() < end:
        try:
            with open(f"/proc/{pid}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    return True
        except OSError:
            return True
        time.sleep(0.05)
    return False


def _sleep_call(eq, seconds):
    """A call of ``eq`` that keeps its worker busy for ``seconds``."""
    return eq._call("package_helpers:worker_sleep", "worker_sleep()", seconds=seconds)


def _wait_busy(eq, within=120.0):
    end = time.monotonic() + within
    while time.monotonic() < end:
        w = eq._worker
        if w is not None and w.busy and w.alive and getattr(w, "_ready", True):
            return w.pid
        time.sleep(0.01)
    raise AssertionError("the call never started")


# -- 1. one equilibrium per Equilibrium, whatever happens to its file -------------------------

def _rewrite(path, how):
    """Changes the file at ``path`` the way a user's tools do."""
    if how == "replaced":  # written elsewhere, renamed over the name
        tmp = path.with_name(path.name + ".new")
        shutil.copyfile(LP_QA, tmp)
        os.replace(tmp, path)
    elif how == "rewritten":  # same inode, new content and size
        shutil.copyfile(LP_QA, path)
    elif how == "same size and time":  # one number changed, modification time put back
        st = path.stat()
        data = bytearray(path.read_bytes())
        data[-9] ^= 0x01
        with open(path, "r+b") as f:
            f.write(data)
        os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))
    elif how == "removed":
        path.unlink()


@pytest.mark.parametrize("how, words", [
    ("replaced", "another inode"), ("rewritten", "rewritten"),
    ("same size and time", "content changed"), ("removed", "can no longer be read")])
def test_file_identity_tells_every_kind_of_rewrite(tmp_path, how, words):
    from vorn._sources import EquilibriumChangedError, check_identity, file_identity

    path = tmp_path / "wout_opt.nc"
    shutil.copyfile(LI383, path)
    before = file_identity(path)
    check_identity(path, before)  # unchanged: accepted
    _rewrite(path, how)
    with pytest.raises(EquilibriumChangedError, match=words):
        check_identity(path, before)


def test_a_rewritten_file_fails_the_call_and_never_mixes_into_a_profile(tmp_path):
    path = tmp_path / "wout_opt.nc"
    shutil.copyfile(LI383, path)  # nfp 3
    with vorn.Equilibrium(path, grid_refinement=3) as eq, vorn.Equilibrium(path, grid_refinement=3) as late:
        assert eq.load()["nfp"] == 3  # this worker holds the file's first content
        _rewrite(path, "rewritten")  # now nfp 2
        # A worker started after the rewrite refuses the new content.
        with pytest.raises(vorn.EquilibriumChangedError, match="no longer the file .* Open a new vorn.Equilibrium"):
            late.iota(0.5)
        # The loaded worker serves its own content; the workers that join it
        # refuse theirs: surfaces of nfp 3, or failed, never nfp 2.
        surfaces = np.linspace(0.2, 0.9, 8)
        p = eq.profile(surfaces, (1, 0), workers=2, progress=False, **SMALL)
        assert p.ok[0] and {r.nfp for r in p.results if r is not None} == {3}
        assert p.errors and all(isinstance(e, vorn.EquilibriumChangedError) for e in p.errors.values())
        assert int(p.ok.sum()) + len(p.errors) == len(surfaces)
    with vorn.Equilibrium(path, grid_refinement=3) as fresh:  # opened on the new content
        assert fresh.load()["nfp"] == 2


# -- 2. a worker ends with its parent, whichever thread started it ----------------------------

ORPHAN = """
import threading, time, sys
from vorn._worker import WorkerProcess
w = WorkerProcess()
def call():
    w.submit("package_helpers:worker_sleep", seconds=600)
    if {wait}:
        w.wait()
if {in_thread}:
    t = threading.Thread(target=call, daemon=True)
    t.start()
    while w.pid is None:
        time.sleep(0.01)
    if not {wait}:
        t.join()  # the thread that started the worker has ended
else:
    w.submit("package_helpers:worker_sleep", seconds=600)
print(w.pid, flush=True)
time.sleep(600)
"""


@pytest.mark.parametrize("in_thread, wait", [(False, False), (True, True), (True, False)],
                         ids=["main-thread", "thread-in-the-call", "thread-ended"])
def test_worker_ends_with_its_killed_parent_even_inside_a_long_call(in_thread, wait):
    code = ORPHAN.format(in_thread=in_thread, wait=wait)
    parent = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True,
                              env=package_env())
    try:
        pid = int(parent.stdout.readline())
        time.sleep(0.5)
        assert not _gone(pid, within=0.1), "the worker ended with the thread that started it"
        parent.send_signal(signal.SIGKILL)
        parent.wait()
        assert _gone(pid), "the worker outlived its killed parent"
    finally:
        parent.kill()
        parent.wait()


ORPHAN_COMPUTING = """
import time
from vorn._sources import WoutSource
from vorn._worker import WorkerProcess
w = WorkerProcess()
w.submit("package_helpers:computing_sleep", source=WoutSource({li383!r}, 3), s=0.5, seconds=600,
         pid_file={pid_file!r})
print(w.pid, flush=True)
time.sleep(600)
"""


def test_the_computing_process_ends_with_its_killed_parent(tmp_path):
    # The worker holds the loaded equilibrium and computes in a process forked
    # from it; killing the user's process ends both.
    pid_file = tmp_path / "computing.pid"
    code = ORPHAN_COMPUTING.format(li383=str(LI383), pid_file=str(pid_file))
    parent = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True, env=package_env())
    try:
        holder = int(parent.stdout.readline())
        end = time.monotonic() + 120
        while not (pid_file.exists() and pid_file.read_text()) and time.monotonic() < end:
            time.sleep(0.05)
        computing = int(pid_file.read_text())
        assert computing != holder and not _gone(computing, within=0.1)
        parent.send_signal(signal.SIGKILL)
        parent.wait()
        assert _gone(holder) and _gone(computing), "a worker process outlived its killed parent"
    finally:
        parent.kill()
        parent.wait()


# -- 4. two Ctrl-C in a row ---------------------------------------------------------------------

DOUBLE_CTRL_C = f"""
import os, signal, threading, time, warnings
import numpy as np
import vorn
from package_helpers import live_children
warnings.simplefilter("ignore")
eq = vorn.Equilibrium({str(LP_QA)!r}, grid_refinement=3)
gaps = [0.0, 0.0005, 0.001, 0.002, 0.003, 0.005, 0.008, 0.012, 0.02, 0.05]
for round, gap in enumerate(gaps):
    started = threading.Event()
    def interrupt():
        started.wait()
        os.kill(os.getpid(), signal.SIGINT)
        time.sleep(gap)
        os.kill(os.getpid(), signal.SIGINT)
    threading.Thread(target=interrupt, daemon=True).start()
    caught = 0
    for attempt in range(3):
        try:
            if attempt == 0:
                eq.profile(np.linspace(0.1, 1.0, 200), (1, 0), workers=2, max_fieldlines=16, n_eta=20,
                           progress=lambda done, total: started.set())
            time.sleep(0.3)  # a second interrupt that missed the clean-up arrives here
            break
        except KeyboardInterrupt:
            caught += 1
    print("round", round, "caught", caught, "left", live_children(), flush=True)
print("after", eq.iota(0.5) > 0, flush=True)
"""


def test_two_ctrl_c_in_a_row_still_end_every_worker():
    proc = run_python(DOUBLE_CTRL_C, timeout=900)
    assert proc.returncode == 0, proc.stderr[-3000:]
    rounds = [line.split() for line in proc.stdout.splitlines() if line.startswith("round")]
    assert len(rounds) == 10, proc.stdout
    for r in rounds:
        assert r[3] in ("1", "2") and r[5] == "[]", r
    assert "after True" in proc.stdout


# -- 5, 6. calls from inside a callback, close() from other threads ---------------------------

def _in_thread(fn, within=120.0):
    """Runs fn in a daemon thread; its outcome, or AssertionError when it hangs."""
    box = []

    def run():
        try:
            box.append(("ok", fn()))
        except BaseException as exc:
            box.append(("error", exc))

    t = threading.Thread(target=run, daemon=True)
    t.start()
    t.join(within)
    assert not t.is_alive(), "the call hangs"
    return box[0]


def test_a_call_from_the_progress_callback_is_refused_at_once():
    seen = []

    def progress(done, total):
        for call in (lambda: eq.iota(0.5), lambda: eq.profile([0.5], progress=False), eq.load):
            try:
                call()
            except RuntimeError as exc:
                seen.append(str(exc))

    with vorn.Equilibrium(LP_QA, grid_refinement=3) as eq:
        kind, p = _in_thread(lambda: eq.profile([0.3, 0.6], (1, 0), workers=1, progress=progress, **SMALL))
        assert kind == "ok" and p.ok.all()
        assert len(seen) == 6 and all("from inside one of its own calls" in text for text in seen)
        assert eq.iota(0.5) > 0  # after the profile, calls are served again


@pytest.mark.parametrize("round", range(12))
def test_close_from_another_thread_ends_the_running_and_the_waiting_calls(round):
    before = set(live_children())
    eq = vorn.Equilibrium(LP_QA, grid_refinement=3)
    outcomes = {}

    def call(name):
        try:
            outcomes[name] = _sleep_call(eq, 600)
        except BaseException as exc:
            outcomes[name] = exc

    running = threading.Thread(target=call, args=("running",))
    running.start()
    pid = _wait_busy(eq)
    waiting = threading.Thread(target=call, args=("waiting",))
    waiting.start()
    time.sleep(0.01 * round)  # the waiting call queues on the lock at various moments
    eq.close()
    running.join(60)
    waiting.join(60)
    assert not running.is_alive() and not waiting.is_alive()
    for name in ("running", "waiting"):
        assert isinstance(outcomes[name], ValueError) and "closed" in str(outcomes[name]), outcomes
    assert "during worker_sleep()" in str(outcomes["running"])
    assert _gone(pid) and eq.worker_pid is None
    with pytest.raises(ValueError, match="closed"):
        eq.iota(0.5)
    assert set(live_children()) <= before


@pytest.mark.parametrize("closer", ["another thread", "the progress callback"])
def test_close_during_a_profile_ends_it_and_every_worker(closer):
    before = set(live_children())
    eq = vorn.Equilibrium(LP_QA, grid_refinement=3)
    first = threading.Event()

    def progress(done, total):
        first.set()
        if closer == "the progress callback":
            eq.close()

    def profile():
        return eq.profile(np.linspace(0.1, 1.0, 200), (1, 0), workers=2, progress=progress,
                          max_fieldlines=64, n_eta=100)

    box = []
    t = threading.Thread(target=lambda: box.append(_in_thread(profile, within=600)))
    t.start()
    assert first.wait(300)
    if closer == "another thread":
        eq.close()
    t.join(600)
    kind, value = box[0]
    assert kind == "error" and isinstance(value, ValueError) and "closed" in str(value)
    assert set(live_children()) <= before
    with pytest.raises(ValueError, match="closed"):
        eq.profile([0.5])


# -- 7. a daemon thread inside a call when the script ends ------------------------------------

AT_EXIT = f"""
import threading, time, warnings
import numpy as np
import vorn
from package_helpers import live_children
warnings.simplefilter("ignore")
eq = vorn.Equilibrium({str(LP_QA)!r}, grid_refinement=3)
def work():
    if {{profile}}:
        eq.profile(np.linspace(0.1, 1.0, 200), (1, 0), workers=2, progress=False, max_fieldlines=64, n_eta=100)
    else:
        while True:
            eq.coefficients(0.5, (1, 0), max_fieldlines=256, n_eta=400)
threading.Thread(target=work, daemon=True).start()
while not live_children():
    time.sleep(0.01)
time.sleep({{delay}})
print("pids", *live_children(), flush=True)
"""


@pytest.mark.parametrize("profile, delay", [(False, 0.0), (False, 0.5), (True, 0.2), (True, 1.0)])
def test_script_ending_during_a_daemon_threads_call_exits_quietly(profile, delay):
    proc = run_python(AT_EXIT.format(profile=profile, delay=delay), timeout=300)
    assert proc.returncode == 0 and proc.stderr == "", proc.stderr[-3000:]
    for pid in proc.stdout.split()[1:]:
        assert _gone(int(pid))


# -- 8. the caller's working directory stays out of the workers -------------------------------

HOSTILE = """
import pathlib
pathlib.Path({marker!r}).write_text("ran in " + __name__)
raise ImportError("a hostile module")
"""


@pytest.mark.parametrize("module", ["random", "numpy", "vorn"])
def test_modules_in_the_callers_directory_never_run_in_a_worker(tmp_path, module):
    hostile = tmp_path / "work"
    hostile.mkdir()
    marker = tmp_path / "marker"
    (hostile / f"{module}.py").write_text(HOSTILE.format(marker=str(marker)))
    proc = run_python(f"""
        import os, warnings
        import vorn
        warnings.simplefilter("ignore")
        os.chdir({str(hostile)!r})   # the user works in a directory full of scripts
        with vorn.Equilibrium({str(LP_QA)!r}, grid_refinement=3) as eq:
            print("iota", eq.iota(0.5) > 0)
            print("profile", eq.profile([0.4, 0.6], (1, 0), workers=2, progress=False, max_fieldlines=16,
                                        n_eta=20).ok.all())
    """, timeout=300)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert "iota True" in proc.stdout and "profile True" in proc.stdout
    assert not marker.exists(), marker.read_text()


def test_a_worker_that_cannot_start_is_reported_as_such(monkeypatch):
    from vorn import _worker

    before = set(live_children())
    monkeypatch.setattr(_worker, "_BOOTSTRAP", "import vorn_has_no_such_module\n")
    with vorn.Equilibrium(LP_QA, grid_refinement=3) as eq:
        for call in (lambda: eq.iota(0.5), lambda: eq.profile([0.4, 0.6], workers=2, progress=False)):
            with pytest.raises(vorn.WorkerStartError, match="(?s)could not start.*vorn_has_no_such_module"):
                call()
    assert set(live_children()) <= before


# -- 10. copies ------------------------------------------------------------------------------

@pytest.mark.parametrize("how", [copy.copy, copy.deepcopy, pickle.dumps], ids=["copy", "deepcopy", "pickle"])
def test_an_equilibrium_refuses_copies_and_says_how_to_open_another(how):
    with vorn.Equilibrium(LP_QA, grid_refinement=3) as eq:
        eq.load()
        pid = eq.worker_pid
        with pytest.raises(TypeError, match=r"cannot be copied or pickled.*vorn\.Equilibrium\('.*QA_lowres\.nc', "
                                            r"grid_refinement=3\)"):
            how(eq)
        import gc

        gc.collect()
        assert eq.worker_pid == pid and eq.iota(0.5) > 0  # the original keeps its worker
