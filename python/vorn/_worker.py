"""Worker processes that hold one equilibrium each.

The library keeps one Boozer equilibrium per process and ends the process on
a fatal error, so every equilibrium a session uses lives in a worker process
of its own (``python -m vorn._worker``). The worker loads its source once,
on the first request, and then serves requests such as "coefficients on the
surface s" by moving the loaded field between surfaces.

Channels between the parent and a worker:

- two pipes carry pickled requests ``(operation, kwargs)`` and replies
  ``("ok", value)`` / ``("error", exception)``;
- the worker's standard output and error (where the library writes its
  records and "ERROR STOP") go to two unlinked temporary files that the
  parent reads as they grow, so the records are never lost, not even when
  the library ends the worker in the middle of a call.

The worker exits when the request pipe closes: on :meth:`WorkerProcess.close`,
at the end of the parent interpreter, or when the parent is killed (the
kernel closes its pipe ends). A worker started from the parent's main thread
also asks the kernel for SIGKILL when the parent dies, which ends it even in
the middle of a long library call.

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
import traceback
import weakref
from multiprocessing.connection import Connection
from typing import Any, Callable, Dict, List, Optional, Tuple

__all__ = ["WorkerProcess", "WorkerState", "operation", "OPERATIONS"]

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


def main(argv: List[str]) -> int:
    requests = Connection(int(argv[1]), writable=False)
    replies = Connection(int(argv[2]), readable=False)
    parent = int(argv[3])
    if len(argv) > 4 and argv[4] == "--die-with-parent":
        _die_with_parent(parent)
    # Ctrl-C in the terminal reaches the parent only (the worker has its own
    # session); the parent decides what to do with its workers.
    state = WorkerState()
    while True:
        try:
            op, kwargs = requests.recv()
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


# ---------------------------------------------------------------------------
# Parent side
# ---------------------------------------------------------------------------

_live_workers: "weakref.WeakSet[WorkerProcess]" = weakref.WeakSet()


def _close_all() -> None:
    for w in list(_live_workers):
        w.close()


atexit.register(_close_all)


def _pythonpath() -> str:
    from .safety import _pythonpath as path

    return path()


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
    """Internal: the worker ended during a call (its status and output are attached)."""

    def __init__(self, status: int, records: List[str], stderr: str) -> None:
        super().__init__(status)
        self.status, self.records, self.stderr = status, records, stderr


class WorkerProcess:
    """One worker process, seen from the parent.

    Requests are sent with :meth:`submit`; :meth:`poll` reads the reply when
    it is there. Output lines of the current call are handed to ``on_lines``
    as they arrive.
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
        self._partial = b""
        self._call_records: List[str] = []
        self._busy = False
        self.key: Any = None  # the source the worker holds, once it loaded one

    # -- life cycle --------------------------------------------------------
    def start(self) -> None:
        if self._proc is not None:
            return
        req_r, req_w = os.pipe()
        rep_r, rep_w = os.pipe()
        self._out = tempfile.TemporaryFile(prefix="vorn-worker-out-")
        self._err = tempfile.TemporaryFile(prefix="vorn-worker-err-")
        args = [sys.executable, "-m", "vorn._worker", str(req_r), str(rep_w), str(os.getpid())]
        if threading.current_thread() is threading.main_thread():
            args.append("--die-with-parent")
        env = worker_environment(self.threads)
        try:
            self._proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=self._out, stderr=self._err,
                                          pass_fds=(req_r, rep_w), env=env, start_new_session=True,
                                          close_fds=True)
        finally:
            os.close(req_r)
            os.close(rep_w)
        self._requests = Connection(req_w, readable=False)
        self._replies = Connection(rep_r, writable=False)
        self._out_pos = 0
        _live_workers.add(self)

    @property
    def pid(self) -> Optional[int]:
        return None if self._proc is None else self._proc.pid

    @property
    def alive(self) -> bool:
        return self._proc is not None and self._proc.poll() is None

    @property
    def busy(self) -> bool:
        return self._busy

    def close(self, kill: bool = False) -> None:
        """Ends the worker: closes its request pipe (it exits), or kills it."""
        proc = self._proc
        if proc is None:
            return
        busy = self._busy
        self._proc = None
        self._busy = False
        self.key = None
        for conn in (self._requests, self._replies):
            try:
                if conn is not None:
                    conn.close()
            except OSError:
                pass
        self._requests = self._replies = None
        if kill or busy:
            _kill(proc)
        try:
            proc.wait(timeout=2.0)
        except subprocess.TimeoutExpired:
            _kill(proc)
            proc.wait()
        for f in (self._out, self._err):
            if f is not None:
                f.close()
        self._out = self._err = None
        _live_workers.discard(self)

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
        self.start()
        self._call_records = []
        self._busy = True
        try:
            assert self._requests is not None
            self._requests.send((op, kwargs))
        except (BrokenPipeError, OSError):
            pass  # the worker is gone; poll() reports it

    @property
    def reply_connection(self) -> Optional[Connection]:
        return self._replies

    def poll(self, timeout: float = 0.0) -> Optional[Tuple[str, Any]]:
        """The reply of the current call, or None while it runs.

        Raises WorkerDied when the worker ended without replying.
        """
        assert self._busy and self._replies is not None and self._proc is not None
        ready = False
        try:
            ready = self._replies.poll(timeout)
        except (EOFError, OSError):
            ready = True
        if ready:
            try:
                outcome = pickle.loads(self._replies.recv_bytes())
            except (EOFError, OSError):
                outcome = None
            self._pump()
            if outcome is not None:
                self._busy = False
                return outcome
            return self._died()
        self._pump()
        if self._proc.poll() is not None:
            # Replies written just before the end are still in the pipe.
            try:
                if self._replies.poll(0):
                    return self.poll(0)
            except (EOFError, OSError):
                pass
            return self._died()
        return None

    def wait(self, check: float = 0.1) -> Tuple[str, Any]:
        """Blocks until the reply arrives (interruptible by Ctrl-C every ``check`` seconds)."""
        while True:
            outcome = self.poll(check)
            if outcome is not None:
                return outcome

    def _died(self) -> Tuple[str, Any]:
        proc = self._proc
        assert proc is not None
        try:
            status = proc.wait(timeout=5.0)
        except subprocess.TimeoutExpired:
            _kill(proc)
            status = proc.wait()
        self._pump(final=True)
        stderr = ""
        if self._err is not None:
            self._err.seek(0)
            stderr = self._err.read().decode("utf-8", "replace")
        records = list(self._call_records)
        self._busy = False
        self.close()
        raise WorkerDied(status, records, stderr)

    def _pump(self, final: bool = False) -> None:
        """Reads the new output of the worker and hands over whole lines."""
        if self._out is None:
            return
        fd = self._out.fileno()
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


def _kill(proc: subprocess.Popen) -> None:
    try:
        proc.kill()
    except ProcessLookupError:
        pass


if __name__ == "__main__":
    sys.exit(main(sys.argv))
