"""Private working directories that never outlive their process for long.

A solved VMEC++ equilibrium lives in a private directory named after its
owner, ``<prefix>-<pid>.<start time>-<random>``, so that directories left by
a process that no longer runs (killed with SIGKILL, or the machine went
down) are told apart from those of running processes and removed by the next
process that makes one. SIGTERM removes the directories of the process
before it ends; ``close()``, collection and the end of the interpreter
remove them otherwise.
"""
from __future__ import annotations

import contextlib
import os
import re
import shutil
import signal
import stat
import tempfile
import threading
from typing import Any, Optional

__all__ = ["make_workdir", "remove_workdir", "remove_orphaned_workdirs"]

_PREFIXES = ("vorn-vmecpp",)
_workdirs: set = set()
_workdirs_lock = threading.Lock()


def _start_time(pid: int) -> Optional[str]:
    """The start time of process ``pid`` in clock ticks since boot ("0" without /proc), or None when none runs.

    With the pid it names a process for good: a pid that was reused belongs
    to a process with another start time.
    """
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[19]
    except FileNotFoundError:
        return None
    except (OSError, IndexError):
        pass
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return None
    except OSError:
        pass
    return "0"


def remove_orphaned_workdirs(base: Optional[str] = None) -> int:
    """Removes this user's working directories whose owning process no longer runs; returns how many."""
    base = base or tempfile.gettempdir()
    pattern = re.compile("(?:" + "|".join(map(re.escape, _PREFIXES)) + r")-(\d+)\.(\d+)-[A-Za-z0-9_]+")
    removed = 0
    try:
        names = os.listdir(base)
    except OSError:
        return 0
    for name in names:
        m = pattern.fullmatch(name)
        if m is None:
            continue
        path = os.path.join(base, name)
        try:
            st = os.lstat(path)
        except OSError:
            continue
        # Only real directories of this user: never a link, never another user's files.
        if not stat.S_ISDIR(st.st_mode) or st.st_uid != os.getuid():
            continue
        if _start_time(int(m.group(1))) == m.group(2):
            continue  # its process still runs
        shutil.rmtree(path, ignore_errors=True)
        removed += 1
    return removed


def make_workdir(prefix: str) -> str:
    """A new private working directory (mode 0700) of this process, after removing orphaned ones."""
    assert prefix in _PREFIXES
    remove_orphaned_workdirs()
    _remove_on_sigterm()
    pid = os.getpid()
    workdir = tempfile.mkdtemp(prefix=f"{prefix}-{pid}.{_start_time(pid) or '0'}-")
    with _workdirs_lock:
        _workdirs.add(workdir)
    return workdir


def remove_workdir(workdir: str) -> None:
    with _workdirs_lock:
        _workdirs.discard(workdir)
    shutil.rmtree(workdir, ignore_errors=True)


_sigterm_installed = False


def _on_sigterm(signum: int, frame: Any) -> None:
    with contextlib.suppress(Exception):
        for workdir in list(_workdirs):
            shutil.rmtree(workdir, ignore_errors=True)
    # Then end as SIGTERM would have, with its exit status.
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    os.kill(os.getpid(), signal.SIGTERM)


def _remove_on_sigterm() -> None:
    """Removes the working directories on SIGTERM, when nobody else handles it.

    Only the default action is replaced (a program with its own SIGTERM
    handler keeps it, and its normal exit removes the directories), and only
    from the main thread, where Python allows it.
    """
    global _sigterm_installed
    if _sigterm_installed or threading.current_thread() is not threading.main_thread():
        return
    try:
        if signal.getsignal(signal.SIGTERM) is signal.SIG_DFL:
            signal.signal(signal.SIGTERM, _on_sigterm)
            _sigterm_installed = True
    except (ValueError, OSError):  # pragma: no cover - no signals here
        pass
