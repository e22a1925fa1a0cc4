"""What a worker's library output means to the caller.

The library writes message records (progress lines, warnings, the
explanation of a stop) to its standard output, and ends the process on a
fatal error with "ERROR STOP" on standard error. In a worker process these
streams are captured, in this process the records of every call
(:mod:`vorn._records`); this module turns them into Python terms:

- progress lines go to the logger ``"vorn"`` at level INFO;
- warnings (records that start with "warning"/"Warning", with the records
  that continue them) become :class:`LibraryWarning` through :mod:`warnings`;
- a stop becomes :class:`LibraryStop`, carrying the records of the call that
  failed and a hint for the common causes.
"""
from __future__ import annotations

import contextlib
import logging
import os
import re
import sys
import warnings
from typing import Iterable, List, Optional, Sequence, Tuple

from .safety import FatalLibraryError

__all__ = ["LibraryStop", "LibraryWarning", "logger", "hint_for", "OutputRelay"]

logger = logging.getLogger("vorn")


class LibraryWarning(UserWarning):
    """A warning written by the library while it computed (the computation went on).

    Silence it with ``warnings.simplefilter("ignore", vorn.LibraryWarning)``.
    """


# Causes of a stop that users meet most, recognised by the records; the
# hint says what to change.
_SANITY = ("A physics sanity check failed and stopped the computation; unsafe=True counts failed "
           "checks instead (reported as sanity_check_failed) -- judge such results with care.")
_HINTS: Sequence[Tuple[str, str]] = (
    (r"Found less than two maxima",
     "The flock's field lines found fewer than two |B| maxima: the helicity (M_pol, N_tor) does not "
     "match the field's |B| contours, or M_pol has the wrong sign. Use helicity=\"auto\" (the dominant "
     "|B| harmonic) or try (-M_pol, N_tor)."),
    (r"must be a global and local minimum",
     "The |B| minimum of the surface is not at theta = phi = 0 (origin not a minimum): the field is far "
     "from omnigenous for this helicity. Check the helicity (helicity=\"auto\"), try another surface, "
     "or use unsafe=True to count the failed check instead. " + _SANITY),
    (r"violates stellarator symmetry",
     "The field is not stellarator-symmetric (|B|(theta, phi) differs from |B|(-theta, -phi) by more "
     "than its representation resolves): the model needs stellarator symmetry, and non-symmetric "
     "equilibria (lasym = T) are not supported, and counting the failed check (unsafe mode) would only "
     "give numbers the model does not describe. Use a stellarator-symmetric equilibrium."),
    (r"non-vanishing sin part",
     "The deviation from omnigeneity has an odd part over the field-line label, which a "
     "stellarator-symmetric field cannot have. " + _SANITY),
    (r"Need at least 2 points",
     "The Boozer grid has a single toroidal grid point: the file looks axisymmetric (ntor = 0), which "
     "the library's Boozer transformation cannot handle. vorn.Equilibrium and vorn compute serve such "
     "files through the package's own transformation; for one surface use "
     "vorn.FourierField.from_wout(path, s)."),
    (r"too large",
     "A size (max_fieldlines, n_eta or the grid refinement) is beyond what the machine can hold; "
     "lower it."),
    (r"Found more than two maxima in provided interval, but not on both sides",
     "The field line cannot be cut into a well (near-resonant iota or a very non-omnigenous surface): "
     "try another surface or helicity."),
)


def _last_cause(lines: List[str], unsafe: bool = False) -> Optional[Tuple[str, str]]:
    """(record, hint) of the known cause nearest to the stop, i.e. the last one printed.

    In unsafe mode a failed sanity check is counted, not stopped on: its
    explanation is in the records, but it cannot be the cause, and its hint
    (try unsafe=True) cannot change the outcome.
    """
    for line in reversed(lines):
        for pattern, hint in _HINTS:
            if unsafe and hint.endswith(_SANITY):
                continue
            if re.search(pattern, line):
                return line, hint
    return None


def hint_for(records: Iterable[str], stop_message: str = "", unsafe: bool = False) -> Optional[str]:
    """The hint for a stop whose explanation records are ``records``, or None.

    ``unsafe``: the call ran in unsafe mode, so no sanity check caused the stop.
    """
    found = _last_cause(list(records) + [stop_message], unsafe)
    return found[1] if found else None


def _headline(lines: List[str], stop_message: str, unsafe: bool = False) -> str:
    """The line that says why the library stopped."""
    found = _last_cause(lines, unsafe)
    if found:
        return found[0]
    if stop_message:
        return stop_message
    errors = [r for r in lines if "error" in r.lower() or "must" in r.lower()]
    return errors[0] if errors else lines[-1] if lines else "no explanation"


class LibraryStop(FatalLibraryError):
    """A library stop inside a worker process, raised in the caller.

    The process that computed the call ended; the caller's interpreter goes
    on, and so does the worker's loaded equilibrium: the next call starts
    from it within a fraction of a second (a stop while loading ends the
    worker, and the next call loads again).

    Attributes
    ----------
    records : list of str
        The library's explanation lines for the call that failed, exactly
        as printed (the leading blank of every record kept).
    exit_status : int
        Exit status of the worker (1 for the library's error stops; a
        negative value -N when signal N ended it).
    call : str
        The call that failed, e.g. ``coefficients(s=0.5, helicity=(1, 0))``.
    hint : str or None
        What to change, when the records show a common cause. It suggests
        ``unsafe=True`` only for a stop on a physics sanity check of a call
        that did not already run in unsafe mode.
    stderr : str
        What the worker wrote to standard error ("ERROR STOP ...").
    """

    def __init__(self, exit_status: int, records: List[str], stderr: str, call: str,
                 hint: Optional[str] = None, unsafe: bool = False) -> None:
        stdout = "".join(r + "\n" for r in records)
        super().__init__(exit_status, stdout, stderr)
        self.records = list(records)
        self.exit_status = exit_status
        self.call = call
        self.hint = hint if hint is not None else hint_for(records, self.stop_message, unsafe)
        lines = [r.strip() for r in records if r.strip().strip("-")]
        if exit_status < 0:
            base = (f"the worker running {call} was ended by signal {-exit_status} "
                    "(killed from outside, or out of memory)")
        else:
            base = (f"the library stopped the worker in {call} (exit status {exit_status}): "
                    f"{_headline(lines, self.stop_message, unsafe)}")
        if lines:
            base += "\nlibrary records:\n" + "\n".join("  " + r for r in lines[-8:])
        self.args = (base + (f"\nhint: {self.hint}" if self.hint else ""),)

    def __reduce__(self):
        return (type(self), (self.exit_status, self.records, self.stderr, self.call, self.hint))


_WARNING = re.compile(r"^\s*\S*\s*[Ww]arning\b")


def is_warning(record: str) -> bool:
    """A warning record: its text starts with "warning"/"Warning" (or "<word> warning")."""
    return bool(_WARNING.match(record))


_PACKAGE = os.path.dirname(os.path.abspath(__file__)) + os.sep
# Frames passed over on the way out: the package's, and the context managers
# it uses (the records of a block are relayed when the block ends).
_PASSED = (_PACKAGE, os.path.abspath(contextlib.__file__))


def caller_stacklevel() -> int:
    """The ``stacklevel`` of :func:`warnings.warn`, called by the function that
    calls this one, that names the first line outside this package: the
    caller's own line, however deep in the package the warning arose."""
    frame = sys._getframe(2)  # the frame of the function that will call warnings.warn, one up
    level = 2
    while frame is not None and os.path.abspath(frame.f_code.co_filename).startswith(_PASSED):
        frame = frame.f_back
        level += 1
    return level


# Progress lines of a VMEC++ solve (20 to 40 s): shown by default, like the
# progress of a profile.
_SOLVER_PROGRESS = ("VMEC++:",)


def show_progress(text: str) -> None:
    """A progress line on standard error, unless logging decides.

    With logging enabled for INFO on the "vorn" logger the line reaches the
    handlers already; with a level set on that logger and INFO below it the
    user has silenced it; otherwise (the default) it is printed.
    """
    if logger.isEnabledFor(logging.INFO) or logger.level != logging.NOTSET:
        return
    stream = sys.stderr
    if stream is not None:
        stream.write(f"vorn: {text}\n")
        stream.flush()


def call_origin(source: object, kwargs: dict) -> str:
    """Where the records of a worker call come from: the file, and the surface when there is one."""
    base = source.describe()  # type: ignore[attr-defined]
    s = kwargs.get("s")
    return base if not isinstance(s, (int, float)) else f"{base}, s = {s:g}"


class OutputRelay:
    """Relays the records of one call to the logger and to :mod:`warnings`.

    Progress lines go out as they arrive; a warning is held until the next
    warning or the end of the call, so that the records continuing it
    (values, ratios) travel in the same warning.
    """

    def __init__(self, origin: str) -> None:
        self.origin = origin
        self._warning: List[str] = []

    def feed(self, lines: Iterable[str]) -> None:
        for line in lines:
            if is_warning(line):
                self._flush_warning()
                self._warning = [line]
            elif not line.strip().strip("-"):
                self._flush_warning()  # a separator ends a warning; it is not logged
            elif self._warning:
                self._warning.append(line)
            else:
                logger.info("%s: %s", self.origin, line.strip())
                if line.startswith(_SOLVER_PROGRESS):
                    show_progress(line.strip())

    def _flush_warning(self) -> None:
        if self._warning:
            text = "\n".join(r.strip() for r in self._warning)
            self._warning = []
            warnings.warn(LibraryWarning(f"{self.origin}: {text}"), stacklevel=caller_stacklevel())

    def end(self) -> None:
        """The call is over: emit a held warning."""
        self._flush_warning()
