"""Progress of long work: done/total and the time left.

tqdm draws the bar when it is installed and there is someone to watch it
(a terminal on standard error, or a notebook: its ``auto`` flavour picks the
widget or the terminal bar); otherwise one plain line on standard error,
redrawn in place on a terminal and written once per step elsewhere (a log
file, a pipe), where a bar would leave its redraws.
"""
from __future__ import annotations

import sys
import time
from typing import Any, Callable, Union

__all__ = ["Progress", "make_progress"]


def _duration(seconds: float) -> str:
    seconds = max(0.0, seconds)
    if seconds < 60:
        return f"{seconds:.0f} s"
    if seconds < 3600:
        return f"{seconds // 60:.0f} min {seconds % 60:02.0f} s"
    return f"{seconds // 3600:.0f} h {(seconds % 3600) // 60:02.0f} min"


class Progress:
    """Counts finished steps and shows them."""

    def __init__(self, total: int, what: str, unit: str = "surface") -> None:
        self.total, self.what, self.unit = total, what, unit
        self.done = 0
        self.failed = 0
        self.start = time.monotonic()

    def step(self, ok: bool = True) -> None:
        self.done += 1
        self.failed += 0 if ok else 1

    def close(self) -> None:
        pass

    def line(self) -> str:
        elapsed = time.monotonic() - self.start
        text = f"{self.what}: {self.done}/{self.total} {self.unit}s done"
        if self.failed:
            text += f", {self.failed} failed"
        text += f", {_duration(elapsed)} elapsed"
        if 0 < self.done < self.total:
            text += f", about {_duration(elapsed / self.done * (self.total - self.done))} left"
        return text


class _PlainProgress(Progress):
    def __init__(self, total: int, what: str, unit: str = "surface", stream: Any = None) -> None:
        super().__init__(total, what, unit)
        self.stream = stream if stream is not None else sys.stderr
        self.tty = bool(getattr(self.stream, "isatty", lambda: False)())
        self._show(final=False)

    def _show(self, final: bool) -> None:
        if self.tty:
            self.stream.write("\r" + self.line() + ("\n" if final else ""))
        else:
            self.stream.write(self.line() + "\n")
        self.stream.flush()

    def step(self, ok: bool = True) -> None:
        super().step(ok)
        self._show(final=self.done == self.total)

    def close(self) -> None:
        if self.tty and self.done != self.total:
            self.stream.write("\n")
            self.stream.flush()


class _TqdmProgress(Progress):
    def __init__(self, total: int, what: str, unit: str, tqdm: Any) -> None:
        super().__init__(total, what, unit)
        self.bar = tqdm(total=total, desc=what, unit=unit)

    def step(self, ok: bool = True) -> None:
        super().step(ok)
        if self.failed:
            self.bar.set_postfix(failed=self.failed)
        self.bar.update(1)

    def close(self) -> None:
        self.bar.close()


class _CallbackProgress(Progress):
    def __init__(self, total: int, what: str, unit: str, fn: Callable[[int, int], Any]) -> None:
        super().__init__(total, what, unit)
        self.fn = fn

    def step(self, ok: bool = True) -> None:
        super().step(ok)
        self.fn(self.done, self.total)


def make_progress(progress: Union[bool, Callable[[int, int], Any], None], total: int, what: str,
                  unit: str = "surface") -> Progress:
    """The display for ``progress``: True (tqdm or a plain line), False/None (silent) or ``fn(done, total)``."""
    if callable(progress):
        return _CallbackProgress(total, what, unit, progress)
    if not progress:
        return Progress(total, what, unit)
    watched = bool(getattr(sys.stderr, "isatty", lambda: False)()) or "ipykernel" in sys.modules
    if not watched:
        return _PlainProgress(total, what, unit)
    try:
        from tqdm.auto import tqdm
    except ImportError:
        return _PlainProgress(total, what, unit)
    return _TqdmProgress(total, what, unit, tqdm)
