"""Worker processes that hold one equilibrium each.

The library keeps one Boozer equilibrium per process and ends the process on
a fatal error, so every equilibrium a session uses lives in a worker process
of its own (``python -m vorn._worker``). The worker loads its source once,
on the first request, and then serves requests such as "coefficients on the
surface s" by moving the loaded field between surfaces.

The worker itself never computes on its equilibrium: it holds the loaded
state and forks a computing child (see :func:`main`), which serves the calls
until the library ends it. A library stop then costs a fork of the loaded
state (milliseconds), not a new load (seconds): the worker answers the call
with the child's exit status and forks a new child for the next one. The
worker forks only while it runs a single thread; the library joins its
threads before a call returns, and the VMEC++ solve of a source
(``prepare()``) runs in a child that ends after it.

Channels between the parent and a worker:

- two pipes carry pickled requests ``(operation, kwargs)`` and replies
  ``("ok", value)`` / ``("error", exception)``;
- the worker's standard output and error (where the library writes its
  records and "ERROR STOP") go to two unlinked temporary files that the
  parent reads as they grow, so the records are never lost, not even when
  the library ends the worker in the middle of a call.

The worker exits when the request pipe closes: on :meth:`WorkerProcess.close`,
at the end of the parent interpreter, or when the parent is killed (the
kernel closes its pipe ends). It also asks the kernel for SIGKILL when the
parent dies, which ends it even in the middle of a long library call. The
kernel ties that request to the *thread* that started the worker, so every
worker is started by one long-lived launcher thread of the parent, whatever
thread asked for it: a worker never outlives its parent, and never dies
with a short-lived thread that happened to start it.

A worker runs ``python -I`` (isolated mode): neither the caller's working
directory nor PYTHON* variables reach its ``sys.path``, so a ``random.py``
that lies around where the caller works is never imported there. It is
given vorn's own directory and the caller's other import directories
explicitly. It says "ready" once its imports are done; a worker that ends
before that is reported as :class:`WorkerStartError`, not as a library stop.

Extension hook: what a worker loads is a :class:`vorn._sources.Source` (a
small picklable object with ``key``, ``check()`` and ``load(s)``); the
operations a worker serves are the functions registered with
:func:`operation`, or any function named ``"package.module:function"``,
called as ``fn(state, **kwargs)`` in the worker.
"""
from __future__ import annotations

import atexit
import os
import pickle
import signal
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import weakref
from multiprocessing.connection import Connection
from typing import Any, Callable, Dict, List, Optional, Tuple

from ._launcher import launch as _launch

__all__ = ["WorkerProcess", "WorkerState", "WorkerStartError", "operation", "OPERATIONS", "end_workers"]

OPERATIONS: Dict[str, Callable[..., Any]] = {}


def operation(name: str) -> Callable[[Callable[..., Any]], Callable[..., Any]]:
    """Registers ``fn(state, **kwargs)`` as the worker operation ``name``."""

    def register(fn: Callable[..., Any]) -> Callable[..., Any]:
        OPERATIONS[name] = fn
        return fn

    return register


class WorkerState:
    """What a worker holds: its source and the loaded field."""

    def __init__(self) -> None:
        self.source: Any = None
        self.field: Any = None

    def field_at(self, source: Any, s: float) -> Any:
        """The loaded field of ``source`` on the surface s (loaded on first use)."""
        if self.field is not None and self.source is not None and self.source.key != source.key:
            raise RuntimeError("this worker already holds another equilibrium")
        if self.field is None:
            self.field = source.load(s)
            self.source = source
        elif abs(self.field.s - s) > 0.0:
            move = getattr(self.field, "fix_to_surface", None)
            if move is not None:
                move(s)
            else:  # a field of one surface (a tokamak's Fourier field): build the new one
                self.field = source.load(s)
        return self.field


@operation("load")
def _load(state: WorkerState, source: Any, s: float = 0.5) -> Dict[str, Any]:
    field = state.field_at(source, s)
    return {"nfp": field.nfp, "r": field.r, "psi_tor_edge": field.psi_tor_edge,
            "grid_refinement": getattr(field, "grid_refinement", None)}


@operation("iota")
def _iota(state: WorkerState, source: Any, s: float) -> float:
    return state.field_at(source, s).iota


@operation("coefficients")
def _coefficients(state: WorkerState, source: Any, s: float, helicity: Any, max_fieldlines: int,
                  n_eta: int, unsafe: bool) -> Any:
    from .coefficients import bootstrap_coefficients

    field = state.field_at(source, s)
    return bootstrap_coefficients(field, helicity=helicity, max_fieldlines=max_fieldlines, n_eta=n_eta,
                                  unsafe=unsafe)


@operation("ping")
def _ping(state: WorkerState) -> int:
    return os.getpid()


# ---------------------------------------------------------------------------
# Worker side
# ---------------------------------------------------------------------------

# The first message of every worker: its imports are done, it serves requests.
_READY = "ready"
# The reply for a call whose computing child ended without replying (a library
# stop): ``(_ENDED, exit status)``. The worker itself lives on, still loaded.
_ENDED = "ended"

# Started as ``python -I -u -c _BOOTSTRAP PATHS REQUESTS REPLIES PARENT [--die-with-parent]``:
# isolated mode leaves the caller's directory off sys.path; PATHS puts vorn's own
# directory first (unless it is a standard one already, such as site-packages,
# which must not come before the standard library) and the caller's other
# import directories after the standard ones.
_BOOTSTRAP = (
    "import os, sys\n"
    "first, *rest = sys.argv[1].split(os.pathsep)\n"
    "if first not in sys.path:\n"
    "    sys.path.insert(0, first)\n"
    "sys.path.extend(p for p in rest if p and p not in sys.path)\n"
    "from vorn._worker import main\n"
    "sys.exit(main(sys.argv[1:]))\n")


def _reply(conn: Connection, outcome: Tuple[str, Any], detail: str = "") -> None:
    try:
        data = pickle.dumps(outcome)
        pickle.loads(data)  # an exception that cannot be rebuilt must not break the parent
    except Exception as exc:
        if outcome[0] == "ok":
            data = pickle.dumps(("error", TypeError(f"the worker's result cannot be pickled: {exc}")))
        else:
            data = pickle.dumps(("error", RuntimeError(detail or repr(outcome[1]))))
    conn.send_bytes(data)


def _die_with_parent(parent: int) -> None:
    try:
        import ctypes

        libc = ctypes.CDLL(None, use_errno=True)
        PR_SET_PDEATHSIG = 1
        libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
    except Exception:  # not Linux: the closed pipe alone ends the worker
        return
    if os.getppid() != parent:  # the parent died before the request took effect
        os._exit(0)


def _operation(name: str) -> Callable[..., Any]:
    """A registered operation, or ``"package.module:function"`` imported by its full name."""
    if name in OPERATIONS:
        return OPERATIONS[name]
    module, sep, attr = name.partition(":")
    if not sep:
        raise KeyError(f"unknown worker operation {name!r}")
    import importlib

    return getattr(importlib.import_module(module), attr)


def _flush_all() -> None:
    """Flushes Python's and C's standard streams (before a fork: nothing buffered is written twice)."""
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except Exception:
            pass
    try:
        import ctypes

        ctypes.CDLL(None).fflush(None)
    except Exception:
        pass


def _serve(state: WorkerState, requests: Connection, replies: Connection) -> int:
    """Answers requests on ``requests`` until it closes (the loop of a computing process)."""
    while True:
        try:
            op, kwargs = requests.recv()
            replies.send_bytes(b"")  # taken: from here on an end of this process is the end of this call
        except (EOFError, OSError):
            return 0  # the parent is gone or closed us
        detail = ""
        try:
            outcome: Tuple[str, Any] = ("ok", _operation(op)(state, **kwargs))
        except Exception as exc:
            detail = traceback.format_exc()
            exc.__traceback__ = None
            outcome = ("error", exc)
        sys.stdout.flush()
        sys.stderr.flush()
        try:
            _reply(replies, outcome, detail)
        except (BrokenPipeError, OSError):
            return 0


class _Child:
    """A computing process forked from the holding one, seen from the holding one."""

    def __init__(self, pid: int, requests: Optional[Connection], replies: Optional[Connection]) -> None:
        self.pid, self.requests, self.replies = pid, requests, replies

    def end(self) -> None:
        """Kills the child (it holds nothing the holding process needs) and reaps it."""
        try:
            os.kill(self.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.reap()

    def reap(self) -> int:
        """Waits for the child's end; its status as subprocess reports it (-N for signal N)."""
        for conn in (self.requests, self.replies):
            try:
                if conn is not None:
                    conn.close()
            except OSError:
                pass
        while True:
            try:
                _, status = os.waitpid(self.pid, 0)
            except InterruptedError:  # pragma: no cover - retried by Python itself
                continue
            except ChildProcessError:
                return 0
            return os.waitstatus_to_exitcode(status)


def _forward(child: _Child, data: bytes) -> Tuple[bool, Optional[bytes]]:
    """Passes a request to the computing child: (taken, answer).

    ``taken`` is False when the child had ended before it took the request
    (killed from outside between two calls), so that the call never ran;
    ``answer`` is None when it ended during the call (a library stop).
    """
    assert child.requests is not None and child.replies is not None
    try:
        child.requests.send_bytes(data)
        child.replies.recv_bytes()  # the child's word that it took the request
    except (EOFError, OSError):
        return False, None
    try:
        return True, child.replies.recv_bytes()
    except (EOFError, OSError):
        return True, None


def _single_threaded() -> bool:
    """True when this process runs one thread (native threads counted too), so that it may fork."""
    if not hasattr(os, "fork") or threading.active_count() > 1:
        return False
    try:
        return len(os.listdir("/proc/self/task")) == 1
    except OSError:  # no /proc: the Python threads are all that can be seen
        return True


def _fork_child(state: WorkerState, parent_conns: Tuple[Connection, Connection]) -> Optional[_Child]:
    """Forks a computing child that holds a copy of ``state``; None where forking is not safe.

    Only the forking thread lives on in a child, so the holding process
    forks only while it runs a single thread: the library starts its
    threads inside a call and joins them before it returns, and the worker's
    BLAS runs on the calling thread (unless the caller chose a BLAS thread
    count: then every call runs in the holding process, as before).
    """
    if not _single_threaded():
        return None
    req_r, req_w = os.pipe()
    rep_r, rep_w = os.pipe()
    _flush_all()
    holder = os.getpid()
    pid = os.fork()
    if pid == 0:  # the child: computes until its request pipe closes, or the library ends it
        status = 0
        try:
            os.close(req_w)
            os.close(rep_r)
            for conn in parent_conns:
                conn.close()
            _die_with_parent(holder)
            status = _serve(state, Connection(req_r, writable=False), Connection(rep_w, readable=False))
        except BaseException:
            status = 70
        finally:
            _flush_all()
            os._exit(status)
    os.close(req_r)
    os.close(rep_w)
    return _Child(pid, Connection(req_w, readable=False), Connection(rep_r, writable=False))


def _in_child(fn: Callable[[], Any], parent_conns: Tuple[Connection, Connection]) -> Tuple[str, Any]:
    """``fn()`` in a forked child, whose threads (VMEC++'s) end with it: its outcome,
    or ``(_ENDED, status)`` when the child ended without one."""
    if not _single_threaded():
        return _run_here(lambda state: fn(), WorkerState())[0]
    r, w = os.pipe()
    _flush_all()
    holder = os.getpid()
    pid = os.fork()
    if pid == 0:
        status = 0
        try:
            os.close(r)
            for conn in parent_conns:
                conn.close()
            _die_with_parent(holder)
            outcome, detail = _run_here(lambda state: fn(), WorkerState())
            _flush_all()
            _reply(Connection(w, readable=False), outcome, detail)
        except BaseException:
            status = 70
        finally:
            _flush_all()
            os._exit(status)
    os.close(w)
    conn = Connection(r, writable=False)
    try:
        outcome: Optional[Tuple[str, Any]] = pickle.loads(conn.recv_bytes())
    except (EOFError, OSError):
        outcome = None
    finally:
        conn.close()
    status = _Child(pid, None, None).reap()
    return outcome if outcome is not None else (_ENDED, status)


def _run_here(fn: Callable[[WorkerState], Any], state: WorkerState) -> Tuple[Tuple[str, Any], str]:
    """The outcome of ``fn(state)`` in this process, and the traceback of a failure."""
    try:
        return ("ok", fn(state)), ""
    except Exception as exc:
        detail = traceback.format_exc()
        exc.__traceback__ = None
        return ("error", exc), detail


def _preload(state: WorkerState, kwargs: Dict[str, Any],
             parent_conns: Tuple[Connection, Connection]) -> Optional[Tuple[str, Any]]:
    """Loads the request's equilibrium into the holding process, unless it holds one.

    Returns an outcome to send instead of running the request (the load
    failed), or None. A source's ``prepare()`` (the VMEC++ solve, which
    runs threads of its own) runs in a child that ends afterwards, so that
    the holding process stays single-threaded; the load itself runs here.
    """
    source = kwargs.get("source")
    if state.field is not None or source is None or "s" not in kwargs:
        return None
    prepare = getattr(source, "prepare", None)
    if prepare is not None:
        outcome = _in_child(prepare, parent_conns)
        if outcome[0] != "ok":
            return outcome
    try:
        state.field_at(source, kwargs["s"])
    except Exception as exc:
        exc.__traceback__ = None
        return ("error", exc)
    return None


def main(argv: List[str]) -> int:
    """The holding process: loads the equilibrium once and computes in forked children.

    A library stop ends the computing child only; the next request goes to
    a new child forked from the loaded state, so a stop costs a fork, not a
    load. Requests made before anything is loaded, without a source, run
    here (there is nothing to keep yet).
    """
    from . import _records

    _records.pass_through()  # the parent reads the records from this process's standard output
    requests = Connection(int(argv[1]), writable=False)
    replies = Connection(int(argv[2]), readable=False)
    parent = int(argv[3])
    if len(argv) > 4 and argv[4] == "--die-with-parent":
        _die_with_parent(parent)
    # Ctrl-C in the terminal reaches the parent only (the worker has its own
    # session); the parent decides what to do with its workers.
    state = WorkerState()
    conns = (requests, replies)
    try:
        replies.send_bytes(pickle.dumps((_READY, os.getpid())))
    except (BrokenPipeError, OSError):
        return 0
    child: Optional[_Child] = None
    try:
        while True:
            try:
                data = requests.recv_bytes()
            except (EOFError, OSError):
                return 0  # the parent is gone or closed us
            try:
                op, kwargs = pickle.loads(data)
            except Exception as exc:  # an argument whose module this process cannot import
                _reply(replies, ("error", RuntimeError(f"the worker cannot read the request: {exc!r}")))
                continue
            loaded = state.field is not None
            outcome = _preload(state, kwargs, conns)
            detail = ""
            if child is not None and not loaded and state.field is not None:
                child.end()  # forked before the load: the next child holds the loaded equilibrium
                child = None
            if outcome is None and state.field is None and kwargs.get("source") is None:
                # Nothing loaded, nothing to load: compute here.
                outcome, detail = _run_here(lambda st: _operation(op)(st, **kwargs), state)
            if outcome is None and child is None:
                child = _fork_child(state, conns)
                if child is None:  # not safe to fork: compute here, as a process of its own would
                    outcome, detail = _run_here(lambda st: _operation(op)(st, **kwargs), state)
            if outcome is not None:
                sys.stdout.flush()
                sys.stderr.flush()
                try:
                    _reply(replies, outcome, detail)
                except (BrokenPipeError, OSError):
                    return 0
                continue
            assert child is not None
            taken, answer = _forward(child, data)
            if not taken:
                # The child had ended before this request (killed from outside
                # between two calls): the call never ran, and goes to a new child
                # rather than being blamed for the end of the old one.
                child.reap()
                child = _fork_child(state, conns)
                if child is None:
                    outcome, detail = _run_here(lambda st: _operation(op)(st, **kwargs), state)
                    try:
                        _reply(replies, outcome, detail)
                    except (BrokenPipeError, OSError):
                        return 0
                    continue
                taken, answer = _forward(child, data)
            if answer is None:
                # The child ended during the call: the library stopped it (or it was
                # killed). Its records are in the shared output; the equilibrium is
                # still loaded here, and the next request gets a new child.
                status = child.reap()
                child = None
                answer = pickle.dumps((_ENDED, status))
            try:
                replies.send_bytes(answer)
            except (BrokenPipeError, OSError):
                return 0
    finally:
        if child is not None:
            child.end()


# ---------------------------------------------------------------------------
# Parent side
# ---------------------------------------------------------------------------

_live_workers: "weakref.WeakSet[WorkerProcess]" = weakref.WeakSet()

# Set when the interpreter ends: a daemon thread still inside a call then
# waits quietly for the end of the process instead of reporting the end of
# its worker as an error.
_exiting = False


def _park_if_exiting() -> None:
    """At interpreter exit, a thread other than the main one stops here for good."""
    if _exiting and threading.current_thread() is not threading.main_thread():
        while True:
            time.sleep(3600)


def _close_all() -> None:
    global _exiting
    _exiting = True
    for w in list(_live_workers):
        # A worker busy with a call of a daemon thread is killed, not closed:
        # that thread still holds its pipes.
        if w.busy:
            w.send_kill()
        else:
            w.close()


atexit.register(_close_all)


def _pythonpath() -> str:
    from .safety import _pythonpath as path

    return path()


def worker_path() -> str:
    """The import directories of a worker: vorn's own, then the caller's, without its working directory.

    The working directory (and the '' or '.' that stand for it) is left out:
    modules lying there must not shadow the standard library or vorn's
    dependencies inside a worker.
    """
    from pathlib import Path

    own = str(Path(__file__).resolve().parent.parent)
    try:
        cwd = os.path.realpath(os.getcwd())
    except OSError:  # the working directory was removed
        cwd = None
    out = [own]
    for p in sys.path:
        if not p or p in (".", os.curdir) or not isinstance(p, str):
            continue
        try:
            real = os.path.realpath(p)
        except (OSError, ValueError):
            continue
        if real == cwd or not os.path.isdir(real) or os.pathsep in p or real in out:
            continue
        out.append(real)
    return os.pathsep.join(out)


# Thread settings of numpy's BLAS library (OpenBLAS, MKL, and OpenBLAS's own
# fallback to the OpenMP setting).
_BLAS_THREAD_SETTINGS = ("OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "OMP_NUM_THREADS")


def worker_environment(threads: Optional[int] = None) -> Dict[str, str]:
    """The environment a worker process starts with.

    ``threads`` is the worker's library thread count (``VORN_NUM_THREADS``)
    unless the caller set one. A worker computes on the library's threads:
    numpy's BLAS would start a pool of its own at import, which busy-waits on
    the other cores for about a tenth of a second (while a fresh worker loads
    its equilibrium) and competes with the library's threads whenever it
    runs. Its BLAS therefore runs on the calling thread, unless the caller
    chose a BLAS thread count.
    """
    env = dict(os.environ, PYTHONPATH=_pythonpath(), PYTHONUNBUFFERED="1")
    if threads is not None and not os.environ.get("VORN_NUM_THREADS"):
        env["VORN_NUM_THREADS"] = str(max(1, int(threads)))
    if not any(os.environ.get(name) for name in _BLAS_THREAD_SETTINGS):
        env["OPENBLAS_NUM_THREADS"] = env["MKL_NUM_THREADS"] = "1"
    return env


class WorkerDied(Exception):
    """Internal: the call ended without a reply (its status and output are attached).

    Either the process computing it ended (a library stop) and the worker
    lives on, still loaded (``alive`` stays True), or the worker itself ended.
    """

    def __init__(self, status: int, records: List[str], stderr: str) -> None:
        super().__init__(status)
        self.status, self.records, self.stderr = status, records, stderr


class WorkerClosed(Exception):
    """Internal: the worker was ended by another thread while this one waited for its reply."""


class WorkerStartError(RuntimeError):
    """A worker process ended before it could serve anything: its interpreter failed to start.

    Nothing of the library ran; ``stderr`` holds what the interpreter wrote.
    """

    def __init__(self, status: int, stderr: str) -> None:
        tail = "\n".join(stderr.strip().splitlines()[-15:])
        super().__init__(
            f"a vorn worker process could not start (it exited with status {status} before it was ready). A worker "
            f"runs '{sys.executable} -I' with vorn's directory on its path; check that "
            f"'{sys.executable} -I -c \"import vorn\"' works (numpy and the _vorn extension must import)."
            + (f" Its output:\n{tail}" if tail else " It wrote nothing."))
        self.status, self.stderr = status, stderr


def end_workers(workers: Any) -> None:
    """Kills every worker and reaps it; a Ctrl-C (or two) meanwhile cannot stop it half-way.

    All are signalled first, so that each is ended even when an interrupt
    cuts the waiting short; the interrupt is taken and the clean-up goes on.
    """
    pending = [w for w in workers if w is not None]
    while True:
        try:
            for w in pending:
                w.send_kill()
            while pending:
                pending[-1].kill()
                pending.pop()
            return
        except KeyboardInterrupt:
            continue


class WorkerProcess:
    """One worker process, seen from the parent.

    Requests are sent with :meth:`submit`; :meth:`poll` reads the reply when
    it is there. Output lines of the current call are handed to ``on_lines``
    as they arrive. One thread at a time makes calls; another thread may
    :meth:`close` or :meth:`kill` the worker at any time: a call waiting for
    its reply then ends with the internal WorkerClosed.
    """

    def __init__(self, on_lines: Optional[Callable[[List[str]], None]] = None,
                 threads: Optional[int] = None) -> None:
        self.on_lines = on_lines
        # Library threads of this worker (VORN_NUM_THREADS); None keeps the
        # caller's setting. A pool of workers divides the cores between them.
        self.threads = threads
        self._proc: Optional[subprocess.Popen] = None
        self._requests: Optional[Connection] = None
        self._replies: Optional[Connection] = None
        self._out = self._err = None
        self._out_pos = 0
        self._err_pos = 0
        self._partial = b""
        self._call_records: List[str] = []
        self._busy = False
        self._ready = False
        # Each close() starts a new generation: a start still under way in the
        # launcher when the worker was closed ends the process it started.
        self._generation = 0
        self._ended_under_call = False
        self._calling: Optional[int] = None  # the thread waiting for a reply
        self._state = threading.RLock()
        self.key: Any = None  # the source the worker holds, once it loaded one

    # -- life cycle --------------------------------------------------------
    def start(self) -> None:
        with self._state:
            if self._proc is not None:
                return
            generation = self._generation
        threads = self.threads
        _launch(lambda: self._start_process(generation, threads))

    def _start_process(self, generation: int, threads: Optional[int]) -> None:
        """On the launcher thread: starts the process and hands it to this object."""
        req_r, req_w = os.pipe()
        rep_r, rep_w = os.pipe()
        out = tempfile.TemporaryFile(prefix="vorn-worker-out-")
        err = tempfile.TemporaryFile(prefix="vorn-worker-err-")
        args = [sys.executable, "-I", "-u", "-c", _BOOTSTRAP, worker_path(), str(req_r), str(rep_w),
                str(os.getpid()), "--die-with-parent"]
        try:
            proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=out, stderr=err, pass_fds=(req_r, rep_w),
                                    env=worker_environment(threads), start_new_session=True, close_fds=True)
        except BaseException:
            for fd in (req_w, rep_r):
                os.close(fd)
            out.close()
            err.close()
            raise
        finally:
            os.close(req_r)
            os.close(rep_w)
        with self._state:
            if self._generation == generation and self._proc is None:
                self._proc, self._out, self._err = proc, out, err
                self._requests = Connection(req_w, readable=False)
                self._replies = Connection(rep_r, writable=False)
                self._out_pos, self._partial, self._ready = 0, b"", False
                _live_workers.add(self)
                return
        # Closed while it started: nobody will ever use this process.
        _kill(proc)
        proc.wait()
        for fd in (req_w, rep_r):
            os.close(fd)
        out.close()
        err.close()

    @property
    def pid(self) -> Optional[int]:
        proc = self._proc
        return None if proc is None else proc.pid

    @property
    def alive(self) -> bool:
        proc = self._proc
        return proc is not None and proc.poll() is None

    @property
    def busy(self) -> bool:
        return self._busy

    def send_kill(self) -> None:
        """Sends SIGKILL at once; the rest of the clean-up is left to close() (or the calling thread)."""
        proc = self._proc
        if proc is not None:
            _kill(proc)

    def close(self, kill: bool = False) -> None:
        """Ends the worker: closes its request pipe (it exits), or kills it.

        Called from another thread while a call waits for the reply, it kills
        the worker and leaves the pipes to the waiting thread, which then
        raises WorkerClosed.
        """
        with self._state:
            self._generation += 1
            proc = self._proc
            if proc is None:
                return
            busy = self._busy
            if kill or busy:
                _kill(proc)  # first: whatever interrupts the rest, the process ends
            if self._calling is not None and self._calling != threading.get_ident():
                self._ended_under_call = True
                return
            self._proc = None
            self._busy = False
            self.key = None
            conns, self._requests, self._replies = (self._requests, self._replies), None, None
            files, self._out, self._err = (self._out, self._err), None, None
            _live_workers.discard(self)
        for conn in conns:
            try:
                if conn is not None:
                    conn.close()
            except OSError:
                pass
        try:
            proc.wait(timeout=2.0)
        except subprocess.TimeoutExpired:
            _kill(proc)
            proc.wait()
        for f in files:
            if f is not None:
                f.close()

    def kill(self) -> None:
        self.close(kill=True)

    def __del__(self) -> None:  # pragma: no cover - best effort at collection
        try:
            self.close(kill=True)
        except Exception:
            pass

    # -- calls ---------------------------------------------------------------
    def submit(self, op: str, **kwargs: Any) -> None:
        if self._busy:
            raise RuntimeError("the worker is still busy with a call")
        _park_if_exiting()
        self.start()
        with self._state:
            if self._proc is None:  # closed by another thread while it started
                raise WorkerClosed()
            self._call_records = []
            self._busy = True
            requests = self._requests
            self._err_pos = _size(self._err)
        try:
            assert requests is not None
            requests.send((op, kwargs))
        except (BrokenPipeError, OSError):
            pass  # the worker is gone; poll() reports it

    @property
    def reply_connection(self) -> Optional[Connection]:
        return self._replies

    def _closed_under_call(self) -> None:
        """The worker was ended by another thread during this call: finish the clean-up here."""
        _park_if_exiting()
        with self._state:
            self._calling = None
            self._ended_under_call = False
            self._busy = False
        self.close(kill=True)
        raise WorkerClosed()

    def poll(self, timeout: float = 0.0) -> Optional[Tuple[str, Any]]:
        """The reply of the current call, or None while it runs.

        Raises WorkerDied when the worker ended without replying (WorkerStartError
        when it ended before it was ready), WorkerClosed when another thread
        ended it meanwhile.
        """
        with self._state:
            if self._ended_under_call or self._proc is None:
                return self._closed_under_call()
            assert self._busy and self._replies is not None
            self._calling = threading.get_ident()
            replies, proc = self._replies, self._proc
        try:
            deadline = time.monotonic() + timeout
            while True:
                ready = False
                try:
                    ready = replies.poll(max(0.0, deadline - time.monotonic()))
                except (EOFError, OSError):
                    ready = True
                if self._ended_under_call:
                    break
                if ready:
                    try:
                        outcome = pickle.loads(replies.recv_bytes())
                    except (EOFError, OSError):
                        outcome = None
                    if outcome is not None and outcome[0] == _READY:
                        self._ready = True
                        continue
                    self._pump()
                    if outcome is not None and outcome[0] == _ENDED:
                        return self._call_ended(int(outcome[1]))
                    if outcome is not None:
                        self._busy = False
                        return outcome
                    return self._died()
                self._pump()
                if proc.poll() is not None:
                    # Replies written just before the end are still in the pipe.
                    try:
                        if replies.poll(0):
                            deadline = time.monotonic()
                            continue
                    except (EOFError, OSError):
                        pass
                    if self._ended_under_call:
                        break
                    return self._died()
                return None
        finally:
            with self._state:
                self._calling = None
        return self._closed_under_call()

    def wait(self, check: float = 0.1) -> Tuple[str, Any]:
        """Blocks until the reply arrives (interruptible by Ctrl-C every ``check`` seconds)."""
        while True:
            outcome = self.poll(check)
            if outcome is not None:
                return outcome

    def _call_stderr(self, from_start: bool = False) -> str:
        """What the worker wrote to standard error during the current call (or since it started)."""
        if self._err is None:
            return ""
        self._err.seek(0 if from_start else self._err_pos)
        return self._err.read().decode("utf-8", "replace")

    def _call_ended(self, status: int) -> Tuple[str, Any]:
        """The process that computed the call ended without a reply (a library stop);
        the worker lives on with its equilibrium loaded."""
        self._pump(final=True)
        records = list(self._call_records)
        stderr = self._call_stderr()
        self._busy = False
        raise WorkerDied(status, records, stderr)

    def _died(self) -> Tuple[str, Any]:
        proc = self._proc
        assert proc is not None
        _park_if_exiting()
        try:
            status = proc.wait(timeout=5.0)
        except subprocess.TimeoutExpired:
            _kill(proc)
            status = proc.wait()
        self._pump(final=True)
        ready = self._ready
        stderr = self._call_stderr(from_start=not ready)
        records = list(self._call_records)
        self._busy = False
        self._calling = None
        self.close()
        if not ready and status >= 0:
            # Exited by itself before its imports were done: the interpreter
            # failed to start. (A signal is a kill from outside, reported as
            # the end of the call like any other.)
            raise WorkerStartError(status, stderr)
        raise WorkerDied(status, records, stderr)

    def _pump(self, final: bool = False) -> None:
        """Reads the new output of the worker and hands over whole lines."""
        out = self._out
        if out is None:
            return
        fd = out.fileno()
        chunks = []
        while True:
            data = os.pread(fd, 1 << 16, self._out_pos)
            if not data:
                break
            self._out_pos += len(data)
            chunks.append(data)
        data = self._partial + b"".join(chunks)
        if final:
            lines, self._partial = data.split(b"\n"), b""
            if lines and lines[-1] == b"":
                lines.pop()
        else:
            *lines, self._partial = data.split(b"\n")
        if not lines:
            return
        text = [line.decode("utf-8", "replace") for line in lines]
        self._call_records.extend(text)
        if self.on_lines is not None:
            self.on_lines(text)


def _size(f: Any) -> int:
    """The size of an open file (0 for None)."""
    return 0 if f is None else os.fstat(f.fileno()).st_size


def _kill(proc: subprocess.Popen) -> None:
    try:
        proc.kill()
    except ProcessLookupError:
        pass


if __name__ == "__main__":
    sys.exit(main(sys.argv))
