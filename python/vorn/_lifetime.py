"""Ownership of library-side objects.

Every library object (a field, a flock, a surface average) lives until its
destructor method is called; a handle list freed by Python's garbage
collector frees nothing. The classes of this package therefore own their
handle: they release it exactly once, either through ``close()``, at the end
of a ``with`` block, or when the Python object is collected.
"""
from __future__ import annotations

import weakref
from typing import Any, Callable, List, Optional

Handle = List[int]


def _release(destructor: Callable[..., Any], handle: Handle) -> None:
    destructor(this=handle)


class Owned:
    """Base class of the objects that own one library handle."""

    _handle: Optional[Handle]

    def __init__(self) -> None:
        self._handle = None
        self._finalizer: Optional[weakref.finalize] = None

    def _adopt(self, handle: Handle, destructor: Callable[..., Any]) -> None:
        """Takes ownership of ``handle``; ``destructor`` releases it once."""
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
