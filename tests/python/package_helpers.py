"""Helpers shared by the tests of the vorn package.

Only one Boozer equilibrium can be loaded per process: every in-process
test that needs a Boozer field takes it from :func:`shared_boozer_field`,
which loads it once per test session; other equilibria run in subprocesses.
"""
import functools
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import vorn

ROOT = Path(__file__).resolve().parents[2]
VMEC_DIR = ROOT / "tests" / "data" / "vmec"
LI383 = VMEC_DIR / "wout_li383_low_res.nc"
LP_QA = VMEC_DIR / "wout_LandremanPaul2021_QA_lowres.nc"
ASYM = VMEC_DIR / "wout_10x10_asym.nc"
SHARED_S = 0.5


@functools.lru_cache(maxsize=None)
def shared_boozer_field() -> "vorn.BoozerField":
    """The session's one Boozer field: li383 (low resolution) at s = 0.5."""
    return vorn.BoozerField(LI383, SHARED_S)


def package_env() -> dict:
    """Environment for a child interpreter that sees the same vorn and _vorn."""
    path = os.pathsep.join(os.path.abspath(p) for p in sys.path if p)
    return {**os.environ, "PYTHONPATH": path}


def run_python(code: str, *args: str, timeout: float = 600, cwd=None) -> subprocess.CompletedProcess:
    """Runs code in a fresh interpreter with the package importable."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code), *args], capture_output=True,
                          text=True, env=package_env(), timeout=timeout, cwd=cwd)


def run_cli(*args: str, timeout: float = 600, cwd=None) -> subprocess.CompletedProcess:
    """Runs ``python -m vorn ARGS`` in a fresh interpreter."""
    return subprocess.run([sys.executable, "-m", "vorn", *args], capture_output=True, text=True,
                          env=package_env(), timeout=timeout, cwd=cwd)


def qa_modes():
    """A small quasi-axisymmetric |B| (nfp = 2): mirror term in theta plus weak ripple."""
    m = [0, 1, 2, 1]
    n = [0, 0, 0, 1]
    b = [1.0, -0.08, 0.004, 0.002]
    return m, n, b


# Module-level functions that the isolation tests run in worker processes.


def add(a, b, scale=1):
    return (a + b) * scale


def raise_key_error(key):
    raise KeyError(key)


def flock_with_negative_covariant_factor():
    # B_phi + iota*B_theta < 0: the library refuses the field and ends the process.
    field = vorn.FourierField([0, 1], [0, 0], [1.0, -0.1], 0.0, -1.0, nfp=2, n_grid=32)
    vorn.Flock(field, 0.4, 1, 0, max_fieldlines=4)
    return "not reached"


def inject_odd_part(flock, amplitude=1e-3):
    """Adds a sine part over the label to every line's delta_aspect_ratio.

    An odd part is what the deviation's sanity check looks for; writing it
    through the raw setter gives a flock that fails the check on purpose.
    """
    import math

    import _vorn

    for line in flock:
        value = line.delta_aspect_ratio + amplitude * math.sin(line.xi_0)
        _vorn.f90wrap_fieldline_mod__fieldline_t__set__delta_aspect_ratio(handle=line._handle,
                                                                           delta_aspect_ratio=value)


def deviation_after_unsafe_mode():
    from vorn.demo import DEMO_CONSTANTS, demo_field

    field = demo_field(n_grid=64)
    flock = vorn.Flock(field, DEMO_CONSTANTS["iota"], 1, 0, max_fieldlines=16)
    inject_odd_part(flock)
    with vorn.unsafe_mode() as report:
        flock.deviation()
    assert report.failed is True
    print("survived unsafe mode", flush=True)
    flock.deviation()  # unsafe mode is off again: the check ends the process
    return "not reached"


def load_boozer(vmec_file, s):
    field = vorn.BoozerField(vmec_file, s)
    return field.nfp, field.iota


def worker_threads(state):
    """Worker operation: the library thread count the worker was started with."""
    return os.environ.get("VORN_NUM_THREADS")


def worker_thread_count(state):
    """Worker operation: the threads of the worker process once numpy is loaded
    (a BLAS thread pool shows up here)."""
    import numpy  # noqa: F401

    return len(os.listdir("/proc/self/task"))


def interrupt_and_collect(proc):
    """Sends SIGINT (as Ctrl-C would) to a child that prints "key value" lines;
    returns the time it was sent and those lines, once the child ended with 0."""
    import signal
    import time

    sent = time.monotonic()
    proc.send_signal(signal.SIGINT)
    lines = dict(line.split(" ", 1) for line in proc.stdout.read().splitlines() if " " in line)
    assert proc.wait(timeout=60) == 0
    return sent, lines


def worker_sleep(state, seconds, **ignored):
    """Worker operation: holds the worker's only thread busy for ``seconds``
    (a long call, without spending the machine's cores)."""
    import time

    print("sleeping", flush=True)
    time.sleep(seconds)
    return seconds


def computing_pid(state, source, s):
    """Worker operation on a loaded equilibrium: the id of the process that computes it."""
    state.field_at(source, s)
    return os.getpid()


def computing_sleep(state, source, s, seconds, pid_file):
    """Worker operation on a loaded equilibrium: writes the id of the computing
    process to ``pid_file``, then holds it busy for ``seconds``."""
    import time

    state.field_at(source, s)
    with open(pid_file, "w") as f:
        f.write(str(os.getpid()))
    time.sleep(seconds)
    return seconds


def live_children(pid=None):
    """Process ids of the children of ``pid`` (default: this process) that
    still run (zombies, already ended, are left out)."""
    pid = os.getpid() if pid is None else pid
    out = []
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid and fields[0] != "Z":
            out.append(int(entry))
    return out


def descendants(pid):
    """Running processes below ``pid``, at any depth (the jobs of a cluster's workers)."""
    found, todo = [], [pid]
    while todo:
        kids = live_children(todo.pop())
        found += kids
        todo += kids
    return found


def vorn_workers_below(pid):
    """The running vorn worker processes below ``pid``, at any depth."""
    out = []
    for p in descendants(pid):
        try:
            with open(f"/proc/{p}/cmdline", "rb") as f:
                if b"vorn._worker" in f.read():
                    out.append(p)
        except OSError:
            continue
    return out
