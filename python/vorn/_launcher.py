"""The thread that starts every worker process of this process.

A worker asks the kernel for SIGKILL when its parent dies (PR_SET_PDEATHSIG).
The kernel ties that request to the *thread* that started the worker: a
worker started from a thread that ends would be killed with it, and a worker
started without the request outlives a killed parent, computing on. Every
worker is therefore started from this one long-lived daemon thread, whatever
thread asks for it; it lives as long as the process (and is started afresh
in a forked child).
"""
from __future__ import annotations

import os
import queue
import threading
from typing import Any, Callable, List, Optional, Tuple

__all__ = ["launch"]


class _Launcher:
    """The thread that starts every worker process of this process (see the module docstring)."""

    def __init__(self) -> None:
        self.pid = os.getpid()
        self.jobs: "queue.SimpleQueue[Any]" = queue.SimpleQueue()
        self.thread = threading.Thread(target=self._serve, name="vorn-worker-launcher", daemon=True)
        self.thread.start()

    def _serve(self) -> None:
        while True:
            fn, box, done = self.jobs.get()
            try:
                box.append(("ok", fn()))
            except BaseException as exc:  # handed to the thread that asked
                box.append(("error", exc))
            finally:
                done.set()
                del fn, box, done

    def run(self, fn: Callable[[], Any]) -> Any:
        box: List[Tuple[str, Any]] = []
        done = threading.Event()
        self.jobs.put((fn, box, done))
        done.wait()
        kind, value = box[0]
        if kind == "error":
            raise value
        return value


_launcher: Optional[_Launcher] = None
_launcher_lock = threading.Lock()


def launch(fn: Callable[[], Any]) -> Any:
    """Runs ``fn`` on the launcher thread (started on first use, and again in a forked child)."""
    global _launcher
    with _launcher_lock:
        if _launcher is None or _launcher.pid != os.getpid() or not _launcher.thread.is_alive():
            _launcher = _Launcher()
        launcher = _launcher
    return launcher.run(fn)


def _after_fork_in_child() -> None:
    global _launcher, _launcher_lock
    _launcher, _launcher_lock = None, threading.Lock()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork_in_child)
