"""The library's records of the calls made in this process.

The library writes its message records (progress lines, warnings, the
explanation of a stop) with C stdio to its *record stream*, one flushed
write per record; the record stream is standard output unless a host sets
another. Around every call into the library from this process, the
extension's record stream is set to a C stream on an unlinked temporary file
(``vorn_set_record_stream`` of the extension, which is no method of it);
after the call the records are read back and relayed as in a worker
(:class:`vorn._stops.OutputRelay`): progress lines to the logger ``"vorn"``
at level INFO, warnings as :class:`vorn.LibraryWarning`.

Neither the process's C ``stdout`` nor file descriptor 1 is touched:
Python's ``print``, other threads (also those writing with C ``printf``)
and other extensions keep writing to standard output while a call runs, and
nothing of theirs is taken for a record.

A fatal library error ends the process in the middle of a call, before the
records of that call are read back. They are not lost: a small guardian
process, started with the first captured call, shares the temporary file and
waits for this process to end. At that moment the file holds only the
records of an unfinished call (finished calls empty it), and the guardian
copies them to standard error after a line that says what they are. A
normal exit leaves the file empty and the guardian ends silently.

Processes whose standard output is already a capture of the library's
records (the worker processes of :mod:`vorn._worker` and
:func:`vorn.run_isolated`) switch this off with :func:`pass_through`; so does
a platform where the extension's record stream cannot be reached or no C
stream can be opened on the file (the records then go to standard output).
"""
from __future__ import annotations

import contextlib
import ctypes
import os
import subprocess
import sys
import tempfile
import threading
from typing import Any, Callable, Iterator, Optional

__all__ = ["quiet", "pass_through", "call", "span"]

# One block at a time: the library's record stream is process-wide.
_lock = threading.RLock()
_depth = 0
_owner: Optional[int] = None
_enabled = True
_sink: Optional[int] = None           # descriptor of the temporary file
_sink_stream: Optional[int] = None    # C stream (FILE *) writing to it
_guard: Optional[subprocess.Popen] = None
_guard_pipe: Optional[int] = None


class _CStdio:
    """The library's record stream, the C ``stderr`` variable and ``fdopen``."""

    def __init__(self) -> None:
        import _vorn

        libc = ctypes.CDLL(None)  # the process's global symbols: the C library's
        self.stderr = self._variable(libc, ("stderr", "__stderrp"))
        self.fdopen = libc.fdopen
        self.fdopen.argtypes, self.fdopen.restype = [ctypes.c_int, ctypes.c_char_p], ctypes.c_void_p
        # The extension module, already loaded: the same library, not a second copy.
        ext = ctypes.CDLL(_vorn.__file__)
        self.set_records = ext.vorn_set_record_stream
        self.set_records.argtypes, self.set_records.restype = [ctypes.c_void_p], None
        self.get_records = ext.vorn_record_stream
        self.get_records.argtypes, self.get_records.restype = [], ctypes.c_void_p

    @staticmethod
    def _variable(libc: Any, names: Any) -> Any:
        for name in names:
            try:
                return ctypes.c_void_p.in_dll(libc, name)
            except ValueError:
                continue
        raise OSError("no C stderr variable")


_stdio: Optional[_CStdio] = None

# The guardian: waits for end of file on its pipe (the parent is gone), then
# copies what is left in the shared file to standard error. It has a session
# of its own, so Ctrl-C in the terminal never ends it first.
_GUARDIAN = r"""
import os, sys
pipe, sink = int(sys.argv[1]), int(sys.argv[2])
try:
    while os.read(pipe, 4096):
        pass
except OSError:
    pass
size = os.fstat(sink).st_size
if size:
    data = os.pread(sink, size, 0)
    os.write(2, b"vorn: the library stopped the process during a call; the records of that call:\n" + data)
"""


def pass_through() -> None:
    """Leave the record stream alone: the records go wherever standard output goes."""
    global _enabled
    _enabled = False


def _above_std(fd: int) -> int:
    """``fd`` moved above the standard descriptors (with 0, 1 or 2 closed, a new
    file would take their number)."""
    import fcntl

    if fd > 2:
        return fd
    moved = fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 3)
    os.close(fd)
    return moved


def _start() -> bool:
    """The shared file, its C stream and its guardian, made on first use.
    False when the library's record stream cannot be set here."""
    global _stdio, _sink, _sink_stream, _guard, _guard_pipe, _enabled
    if _sink_stream is not None:
        return True
    try:
        import fcntl

        stdio = _CStdio()
        fd, path = tempfile.mkstemp(prefix="vorn-records-")
        os.unlink(path)
        sink = _above_std(fd)
        # Appending: every record lands at the end, also after the file was emptied.
        fcntl.fcntl(sink, fcntl.F_SETFL, fcntl.fcntl(sink, fcntl.F_GETFL) | os.O_APPEND)
        stream = stdio.fdopen(_above_std(os.dup(sink)), b"a")
        if not stream:
            raise OSError("fdopen failed")
    except (OSError, AttributeError, TypeError, ImportError):
        # No record stream to set, or no file for the records: they go where
        # the library writes them by default, to standard output.
        _enabled = False
        return False
    _stdio = stdio
    read_end, write_end = (_above_std(fd) for fd in os.pipe())
    try:
        _guard = subprocess.Popen([sys.executable, "-I", "-S", "-c", _GUARDIAN, str(read_end), str(sink)],
                                  pass_fds=(read_end, sink), stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, start_new_session=True)
    except OSError:  # no guardian: the records go to standard error, where a stop still shows them
        os.close(write_end)
        write_end = -1
    finally:
        os.close(read_end)
    _guard_pipe, _sink, _sink_stream = write_end, sink, stream
    return True


def _forget_in_child() -> None:
    """A forked child makes its own file and guardian: the parent's are the parent's."""
    global _sink, _sink_stream, _guard, _guard_pipe, _depth, _owner, _lock
    _lock = threading.RLock()  # another thread may have held it at the fork
    if _stdio is not None:  # forked inside another thread's block: the records are the child's own
        _stdio.set_records(None)
    for fd in (_sink, _guard_pipe):
        if fd is not None and fd >= 0:
            try:
                os.close(fd)
            except OSError:
                pass
    _sink, _sink_stream, _guard, _guard_pipe, _depth, _owner = None, None, None, None, 0, None


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forget_in_child)


def _relay(sink: int, origin: str) -> None:
    size = os.fstat(sink).st_size
    if not size:
        return
    data = os.pread(sink, size, 0)
    os.ftruncate(sink, 0)
    from ._stops import OutputRelay

    relay = OutputRelay(origin)
    relay.feed(data.decode("utf-8", "replace").splitlines())
    relay.end()


# Returned by _begin when the record stream was standard output (NULL).
_STDOUT = 0


def _begin() -> Optional[int]:
    """Sets the library's record stream to the file (or to stderr without a
    guardian); returns the stream it replaced (_STDOUT for standard output),
    or None when nothing was set."""
    global _depth, _owner
    _lock.acquire()
    try:
        if not _start():
            _lock.release()
            return None
        assert _stdio is not None
        # The library flushes every record it writes: nothing is left in the
        # previous stream's buffer.
        previous = _stdio.get_records() or _STDOUT
        _depth, _owner = 1, threading.get_ident()
        _stdio.set_records(_sink_stream if _guard_pipe != -1 else _stdio.stderr.value)
        return previous
    except BaseException:
        _lock.release()
        raise


def _end(previous: int, origin: str) -> None:
    """Sets the record stream back and relays what the block wrote."""
    global _depth, _owner
    try:
        assert _stdio is not None and _sink is not None
        target = _stdio.get_records()
        _stdio.set_records(previous or None)
        _depth, _owner = 0, None
        if target == _sink_stream:
            _relay(_sink, origin)
    finally:
        _lock.release()


@contextlib.contextmanager
def span(origin: str = "library") -> Iterator[None]:
    """Relays the records of every library call inside the block (loops of
    many small calls use one block)."""
    if not _enabled or (_depth and _owner == threading.get_ident()):
        yield  # nothing to do, or a block inside a block of this thread
        return
    previous = _begin()
    if previous is None:
        yield
        return
    try:
        yield
    finally:
        _end(previous, origin)


def call(fn: Callable[..., Any], origin: str, *args: Any, **kwargs: Any) -> Any:
    """``fn(*args, **kwargs)`` with the library's records relayed, not printed."""
    if not _enabled or (_depth and _owner == threading.get_ident()):
        return fn(*args, **kwargs)
    previous = _begin()
    if previous is None:
        return fn(*args, **kwargs)
    try:
        return fn(*args, **kwargs)
    finally:
        _end(previous, origin)


def quiet(fn: Callable[..., Any], origin: str = "library") -> Callable[..., Any]:
    """``fn`` wrapped by :func:`call`, keeping its name and documentation."""

    get_ident = threading.get_ident

    def wrapper(*args: Any, **kwargs: Any) -> Any:
        # The test of call(), repeated here: inside a block it is the whole cost.
        if not _enabled or (_depth and _owner == get_ident()):
            return fn(*args, **kwargs)
        return call(fn, origin, *args, **kwargs)

    wrapper.__name__ = getattr(fn, "__name__", "call")
    wrapper.__qualname__ = wrapper.__name__
    wrapper.__doc__ = getattr(fn, "__doc__", None)
    wrapper.__wrapped__ = fn  # type: ignore[attr-defined]
    return wrapper
