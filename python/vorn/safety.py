"""Living with a library that ends the process.

The library reports input errors and violated physics assumptions by
writing an explanation to standard output and ending the process (exit
status 1, "ERROR STOP" on standard error). Two tools help:

- :func:`unsafe_mode` lets the physics sanity checks (stellarator symmetry,
  odd part of the deviation from omnigeneity) count their failures instead
  of ending the process, and reports afterwards whether one failed;
- :func:`run_isolated` runs a computation in a fresh worker process and
  turns its end into a Python exception that carries the library's
  explanation.
"""
from __future__ import annotations

import contextlib
import os
import pickle
import subprocess
import sys
import tempfile
import threading
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable, Iterator, List, Optional

from . import _binding as _b

__all__ = ["SanityReport", "unsafe_mode", "FatalLibraryError", "run_isolated"]


@dataclass
class SanityReport:
    """Outcome of a block run in unsafe mode."""

    failed: Optional[bool] = None
    """True when a sanity check failed inside the block; None while it runs."""

    def __bool__(self) -> bool:  # a report is "true" when something failed
        return bool(self.failed)


class _ThreadBlocks(threading.local):
    """The open unsafe-mode blocks of one thread. The extension keeps the
    mode and the failed-check counter per calling thread as well, so a block
    sees exactly the checks of the calls its own thread made inside it."""

    def __init__(self) -> None:
        self.reports: List[SanityReport] = []
        self.earlier_failure: List[bool] = []


_blocks = _ThreadBlocks()


@contextlib.contextmanager
def unsafe_mode() -> Iterator[SanityReport]:
    """Count failed sanity checks instead of ending the process.

    Switches unsafe mode on and resets the failed-check counter of the
    calling thread (each thread has its own mode and counter); on leaving
    the block the report's ``failed`` tells whether any sanity check failed
    inside it, and unsafe mode is switched off again (blocks may be nested).
    Results computed after a failed check are whatever the computation
    produced; judge them with care.

    Yields
    ------
    SanityReport

    Examples
    --------
    >>> with vorn.unsafe_mode() as report:
    ...     dev = flock.deviation()
    >>> report.failed
    False
    """
    blocks = _blocks
    if blocks.reports:
        # One counter per thread: remember what the enclosing block saw so far.
        blocks.earlier_failure[-1] = blocks.earlier_failure[-1] or bool(_b.did_fail_any_sanity_check())
    report = SanityReport()
    _b.set_unsafe_mode(value=True)
    _b.reset_failed_check_counter()
    blocks.reports.append(report)
    blocks.earlier_failure.append(False)
    try:
        yield report
    finally:
        failed = bool(_b.did_fail_any_sanity_check())
        report.failed = failed or blocks.earlier_failure.pop()
        blocks.reports.pop()
        if blocks.reports:
            blocks.earlier_failure[-1] = blocks.earlier_failure[-1] or failed
        else:
            _b.set_unsafe_mode(value=False)


class FatalLibraryError(RuntimeError):
    """The library ended the worker process that ran a computation.

    Attributes
    ----------
    exit_code : int
        Exit status of the worker (1 for the library's error stops).
    records : list of str
        The explanation records the library wrote to standard output.
    stop_message : str
        Text after "ERROR STOP" on standard error ('' for a plain stop).
    stdout, stderr : str
        Everything the worker wrote.
    """

    def __init__(self, exit_code: int, stdout: str, stderr: str) -> None:
        self.exit_code = exit_code
        self.stdout = stdout
        self.stderr = stderr
        self.records = [line.strip() for line in stdout.splitlines() if line.strip()]
        self.stop_message = ""
        for line in stderr.splitlines():
            if line.startswith("ERROR STOP"):
                self.stop_message = line[len("ERROR STOP"):].strip()
        # The headline: the stop's own message, else the last record that
        # announces an error, else the last record.
        errors = [r for r in self.records if "error" in r.lower() or "must" in r.lower()]
        last_stderr = [line for line in stderr.splitlines() if line.strip()]
        explanation = self.stop_message or (errors[-1] if errors else
                                            self.records[-1] if self.records else
                                            last_stderr[-1] if last_stderr else "no explanation")
        # The last records explain the stop; earlier ones are progress lines.
        tail = [r for r in self.records if r.strip("-")][-8:]
        detail = "\n".join(("  " + r) for r in tail)
        super().__init__(
            f"the library ended the worker process (exit status {exit_code}): {explanation}"
            + (f"\nlibrary records:\n{detail}" if detail else ""))

    def __reduce__(self):
        return (type(self), (self.exit_code, self.stdout, self.stderr))


def _pythonpath() -> str:
    entries: List[str] = [str(Path(__file__).resolve().parent.parent)]
    entries += [os.path.abspath(p) for p in sys.path if p and os.path.isdir(p)]
    if os.environ.get("PYTHONPATH"):
        entries.append(os.environ["PYTHONPATH"])
    seen, out = set(), []
    for e in entries:
        if e not in seen:
            seen.add(e)
            out.append(e)
    return os.pathsep.join(out)


def run_isolated(fn: Callable[..., Any], /, *args: Any, timeout: Optional[float] = None,
                 echo: bool = True, **kwargs: Any) -> Any:
    """Run ``fn(*args, **kwargs)`` in a fresh Python process and return its result.

    Use it for anything that may end the process (a fatal library error, a
    sanity check in the default mode) or that needs its own Boozer field
    (one per process). The worker starts from scratch, so nothing the
    caller loaded is inherited.

    Parameters
    ----------
    fn : callable
        A function that can be pickled by reference: defined at module level
        in an importable module or in the script being run.
    *args, **kwargs
        Its arguments; they and the result must be picklable. The names
        ``timeout`` and ``echo`` are taken by this function.
    timeout : float, optional
        Seconds after which the worker is killed (``subprocess.TimeoutExpired``).
    echo : bool
        After a successful run, relay the library's records of the worker
        as this process's own calls do (progress lines to the logger
        ``"vorn"`` at level INFO, warnings as :class:`vorn.LibraryWarning`),
        and copy what the function printed to this process's stdout and
        what the worker wrote to stderr to its stderr.

    Returns
    -------
    The value returned by ``fn``.

    Raises
    ------
    FatalLibraryError
        The worker ended without returning: the library stopped it. The
        exception carries the library's explanation records.
    Exception
        Any exception raised by ``fn`` in the worker, re-raised here.
    """
    if not callable(fn):
        raise TypeError("fn must be callable")
    main_path = None
    if getattr(fn, "__module__", None) == "__main__":
        main_file = getattr(sys.modules["__main__"], "__file__", None)
        if main_file is None:
            raise ValueError("run_isolated needs a function defined in a module or a script file, "
                             "not in an interactive session")
        main_path = os.path.abspath(main_file)
    header = {"sys_path": [os.path.abspath(p) for p in sys.path if p], "main_path": main_path}
    body = pickle.dumps((fn, args, kwargs))
    with tempfile.TemporaryDirectory(prefix="vorn-isolated-") as tmp:
        header_path, body_path, result_path = (os.path.join(tmp, n) for n in ("header", "body", "result"))
        with open(header_path, "wb") as f:
            pickle.dump(header, f)
        with open(body_path, "wb") as f:
            f.write(body)
        env = dict(os.environ, PYTHONPATH=_pythonpath())
        proc = subprocess.run(
            [sys.executable, "-m", "vorn._isolated", header_path, body_path, result_path, "--mark-printed"],
            capture_output=True, text=True, errors="replace", env=env, timeout=timeout,
            stdin=subprocess.DEVNULL)
        outcome = None
        if proc.returncode == 0 and os.path.exists(result_path) and os.path.getsize(result_path) > 0:
            with open(result_path, "rb") as f:
                outcome = pickle.load(f)
    # The function's own lines carry a mark (see vorn._isolated); the others are the library's records.
    from ._isolated import PRINTED_MARK

    lines = proc.stdout.splitlines()
    printed = "".join(line[1:] + "\n" for line in lines if line.startswith(PRINTED_MARK))
    records = [line for line in lines if not line.startswith(PRINTED_MARK)]
    if outcome is None:
        if echo and printed:
            sys.stdout.write(printed)
            sys.stdout.flush()
        everything = "".join((line[1:] if line.startswith(PRINTED_MARK) else line) + "\n" for line in lines)
        raise FatalLibraryError(proc.returncode, everything, proc.stderr)
    if echo:
        if records:
            from ._stops import OutputRelay

            relay = OutputRelay(f"isolated {getattr(fn, '__name__', 'call')}")
            relay.feed(records)
            relay.end()
        if printed:
            sys.stdout.write(printed)
            sys.stdout.flush()
        if proc.stderr:
            sys.stderr.write(proc.stderr)
            sys.stderr.flush()
    kind, value = outcome
    if kind == "ok":
        return value
    raise value
