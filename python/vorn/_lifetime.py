"""Ownership of library-side objects.

Every library object (a field, a flock, a surface average) lives until its
destructor method is called; a handle list freed by Python's garbage
collector frees nothing. The classes of this package therefore own their
handle: they release it exactly once, either through ``close()``, at the end
of a ``with`` block, or when the Python object is collected.
"""
from __future__ import annotations

import threading
import weakref
from typing import Any, Callable, List, Optional, Tuple

Handle = List[int]

# Releases asked for while a library call was running in the same thread
# (a finalizer run by the garbage collector inside a stream's flush or a
# signal handler during a call): the extension refuses to enter the library
# again from there, so they wait here and are done at the next release or
# creation of an object.
_deferred: List[Tuple[Callable[..., Any], Handle]] = []
_deferred_lock = threading.Lock()
_REENTRY = "a library call is already running in this thread"


def _try_release(destructor: Callable[..., Any], handle: Handle) -> bool:
    """Releases the object, or puts it on the waiting list when a call of this
    thread is running (False then)."""
    try:
        destructor(this=handle)
    except RuntimeError as exc:
        if _REENTRY not in str(exc):
            raise
        with _deferred_lock:
            _deferred.append((destructor, handle))
        return False
    return True


def _release(destructor: Callable[..., Any], handle: Handle) -> None:
    if _try_release(destructor, handle):
        release_deferred()


def release_deferred() -> None:
    """Release the objects whose release had to wait for a running call."""
    while True:
        with _deferred_lock:
            if not _deferred:
                return
            destructor, handle = _deferred.pop()
        if not _try_release(destructor, handle):
            return


def _not_copyable(obj: Any) -> TypeError:
    return TypeError(
        f"{type(obj).__name__} objects cannot be pickled or copied: they own a library object of "
        "this process, which a copy would share or lose. Build a new one from the same inputs "
        "(in another process: pass the file name, surface and options, e.g. to vorn.run_isolated)")


class NotCopyable:
    """Objects tied to a library object of this process: a copy would either
    share the library object (and release it twice) or claim to be closed;
    neither is a copy, so pickling and copying raise TypeError."""

    def __reduce_ex__(self, protocol: int):
        raise _not_copyable(self)

    def __copy__(self):
        raise _not_copyable(self)

    def __deepcopy__(self, memo: Any):
        raise _not_copyable(self)


class Owned(NotCopyable):
    """Base class of the objects that own one library handle."""

    _handle: Optional[Handle]

    def __init__(self) -> None:
        self._handle = None
        self._finalizer: Optional[weakref.finalize] = None

    def _adopt(self, handle: Handle, destructor: Callable[..., Any]) -> None:
        """Takes ownership of ``handle``; ``destructor`` releases it once."""
        release_deferred()
        self._handle = list(handle)
        # The finalizer must not refer to ``self``, or the object would never
        # be collected. It runs at most once: through close() or collection.
        self._finalizer = weakref.finalize(self, _release, destructor, list(handle))
        # Nothing needs releasing at interpreter exit: the process ends anyway,
        # and the extension module may already be torn down.
        self._finalizer.atexit = False

    def close(self) -> None:
        """Release the library object. Calling it again does nothing."""
        if self._finalizer is not None:
            self._finalizer()

    @property
    def closed(self) -> bool:
        """True once the library object has been released."""
        return self._finalizer is None or not self._finalizer.alive

    def _live(self) -> Handle:
        """The handle, or ValueError when the object was released."""
        if self.closed:
            raise ValueError(f"operation on a closed {type(self).__name__}")
        assert self._handle is not None
        return self._handle

    def __enter__(self):
        return self

    def __exit__(self, *exc_info) -> None:
        self.close()
