"""Fixed-boundary equilibria solved with VMEC++ (the optional ``vmecpp`` package).

This module turns a plasma boundary into a VMEC ``wout`` file that the
Boozer loader reads:

- :func:`input_from_wout` builds a ``vmecpp.VmecInput`` from an existing
  equilibrium: its last closed surface, its enclosed toroidal flux and its
  pressure and enclosed-current profiles, so that an optimisation starts
  from a known configuration;
- :func:`as_vmec_input` accepts a ``VmecInput`` or the path of an input
  file that VMEC++ reads, and :func:`check_input` refuses, before any solve,
  what cannot give an equilibrium the loader can use (a self-intersecting
  boundary, an axisymmetric one, an input VMEC++ rejects);
- :func:`solve` runs VMEC++ and writes the ``wout`` file; a run that does
  not converge raises :class:`VmecSolveError` carrying VMEC++'s own words;
- :class:`VmecSource` is the picklable description a worker process turns
  into a loaded equilibrium: the first worker solves, the others read the
  file it wrote;
- :class:`VmecSolver` is one worker process that solves a sequence of
  neighbouring equilibria, each hot-restarted from the last, into the files
  their sources expect (the self-consistent loop).

VMEC++ uses up to ``VORN_NUM_THREADS`` threads (default: the cores this
process may run on).
"""
from __future__ import annotations

import contextlib
import hashlib
import logging
import math
import os
import sys
import time
import weakref
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Dict, Hashable, Optional, Tuple

import numpy as np

from ._boundary import BoundaryError, aspect_ratio, check_boundary
from ._workdirs import make_workdir, remove_orphaned_workdirs, remove_workdir

__all__ = ["VmecSolveError", "BoundaryError", "import_vmecpp", "num_threads", "as_vmec_input",
           "input_from_wout", "check_input", "check_boundary", "solve", "VmecSummary", "VmecSource", "VmecSolver",
           "DEFAULT_NS_ARRAY", "DEFAULT_FTOL_ARRAY", "DEFAULT_NITER_ARRAY", "aspect_ratio"]

log = logging.getLogger("vorn")

MU0 = 4.0e-7 * math.pi
"""Vacuum permeability in T m / A (the value VMEC uses)."""

DEFAULT_NS_ARRAY = (16, 51)
"""Radial surfaces of the two multigrid steps of an input built from a wout file."""
DEFAULT_FTOL_ARRAY = (1.0e-11, 1.0e-11)
"""Force-residual tolerances of those steps."""
DEFAULT_NITER_ARRAY = (3000, 5000)
"""Largest iteration counts of those steps."""

INSTALL_HINT = "install the optional extra: pip install 'vorn[vmec]'"


class VmecSolveError(RuntimeError):
    """VMEC++ rejected the input or did not converge; the message is VMEC++'s own."""

    def __init__(self, message: str, vmecpp_message: str = "") -> None:
        super().__init__(message, vmecpp_message)
        self.vmecpp_message = vmecpp_message or message

    def __str__(self) -> str:
        return str(self.args[0])


def import_vmecpp() -> Any:
    """The ``vmecpp`` module, or ImportError naming the extra that installs it."""
    try:
        import vmecpp
    except ImportError as exc:
        raise ImportError(f"VMEC++ (the Python package 'vmecpp') is not installed: {INSTALL_HINT}"
                          f" ({exc})") from None
    return vmecpp


def num_threads() -> int:
    """Threads for one VMEC++ solve: ``VORN_NUM_THREADS``, else the usable cores."""
    value = os.environ.get("VORN_NUM_THREADS", "").strip()
    if value:
        try:
            n = int(value)
        except ValueError:
            n = 0
        if n < 1:
            raise ValueError(f"VORN_NUM_THREADS must be a positive integer (threads), got {value!r}: "
                             "unset it to use every core")
        return n
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except AttributeError:  # pragma: no cover - platforms without sched_getaffinity
        return max(1, os.cpu_count() or 1)


# -- inputs -----------------------------------------------------------------------------------

def as_vmec_input(vmec_input: Any) -> Any:
    """A private copy of a ``vmecpp.VmecInput``, or one read from an input file (JSON or INDATA)."""
    vmecpp = import_vmecpp()
    if isinstance(vmec_input, vmecpp.VmecInput):
        return vmec_input.model_copy(deep=True)
    if isinstance(vmec_input, (str, os.PathLike)):
        path = Path(os.fspath(vmec_input))
        if not path.is_file():
            raise FileNotFoundError(f"VMEC input file {str(path)!r} does not exist")
        try:
            return vmecpp.VmecInput.from_file(path)
        except Exception as exc:
            raise ValueError(f"VMEC++ cannot read {str(path)!r} as a VMEC input file (JSON or INDATA): "
                             f"{exc}") from None
    raise TypeError("vmec_input must be a vmecpp.VmecInput or the path of a VMEC input file, got "
                    f"{type(vmec_input).__name__}")


def _scalar(data: Dict[str, np.ndarray], name: str, default: float = 0.0) -> float:
    return float(np.asarray(data[name]).reshape(-1)[0]) if name in data else default


def input_from_wout(path: Any, **changes: Any) -> Any:
    """A ``vmecpp.VmecInput`` for the boundary and profiles of a VMEC ``wout`` file.

    The input is fixed-boundary and stellarator-symmetric unless the file is
    not: boundary = the file's last closed surface (``rmnc``/``zmns`` and, for
    a non-symmetric file, ``rmns``/``zmnc``), ``phiedge`` = its enclosed
    toroidal flux (Wb), pressure = its full-grid pressure ``presf`` (Pa) as a
    piecewise-linear profile, and the enclosed toroidal current I(s) (A),
    taken from the Boozer covariant component (I = 2 pi signgs B_theta / mu0)
    as a piecewise-linear profile held fixed (``ncurr = 1``), scaled to the
    file's total current ``ctor``. Resolution: the file's mpol and ntor,
    ``ns_array`` :data:`DEFAULT_NS_ARRAY`; the file's axis starts the solve.

    ``changes`` set any ``VmecInput`` field afterwards (``ns_array=[16]``,
    ``phiedge=0.1``, ``mpol=6``, ...); a changed ``ns_array`` alone also sets
    ``ftol_array`` and ``niter_array`` to its length.
    """
    vmecpp = import_vmecpp()
    from ._netcdf import NetCDFFormatError, read_netcdf

    p = Path(os.fspath(path)) if isinstance(path, (str, os.PathLike)) else None
    if p is None:
        raise TypeError(f"the wout file must be a path (str or os.PathLike), got {type(path).__name__}")
    if not p.is_file():
        raise FileNotFoundError(f"VMEC wout file {str(p)!r} does not exist")
    names = ("nfp", "mpol", "ntor", "ns", "xm", "xn", "rmnc", "zmns", "rmns", "zmnc", "phi", "presf",
             "buco", "ctor", "signgs", "lasym__logical__", "raxis_cc", "zaxis_cs", "raxis_cs", "zaxis_cc")
    try:
        data = read_netcdf(p, names, required=("nfp", "mpol", "ntor", "xm", "xn", "rmnc", "zmns", "phi"),
                           what="VMEC wout file")
    except NetCDFFormatError as exc:
        raise ValueError(f"cannot build a VMEC input from {str(p)!r}: {exc}") from None

    nfp = int(_scalar(data, "nfp"))
    mpol = int(_scalar(data, "mpol"))
    ntor = int(_scalar(data, "ntor"))
    lasym = bool(_scalar(data, "lasym__logical__"))
    xm = np.rint(np.asarray(data["xm"], dtype=float)).astype(int)
    xn = np.rint(np.asarray(data["xn"], dtype=float) / max(nfp, 1)).astype(int)
    rows = np.arange(xm.size)
    keep = (xm < mpol) & (np.abs(xn) <= ntor)

    def boundary(name: str) -> np.ndarray:
        out = np.zeros((mpol, 2 * ntor + 1))
        values = np.atleast_2d(np.asarray(data[name], dtype=float))[-1]
        out[xm[keep], xn[keep] + ntor] = values[rows[keep]]
        return out

    fields: Dict[str, Any] = dict(
        lasym=lasym, nfp=nfp, mpol=mpol, ntor=ntor, rbc=boundary("rmnc"), zbs=boundary("zmns"),
        phiedge=float(np.asarray(data["phi"], dtype=float)[-1]),
        ns_array=np.array(DEFAULT_NS_ARRAY), ftol_array=np.array(DEFAULT_FTOL_ARRAY),
        niter_array=np.array(DEFAULT_NITER_ARRAY), gamma=0.0, pres_scale=1.0)
    if lasym:
        if "rmns" not in data or "zmnc" not in data:
            raise ValueError(f"{str(p)!r} says lasym = 1 but lacks rmns/zmnc")
        fields.update(rbs=boundary("rmns"), zbc=boundary("zmnc"))
    for key, name in (("raxis_c", "raxis_cc"), ("zaxis_s", "zaxis_cs")) + (
            (("raxis_s", "raxis_cs"), ("zaxis_c", "zaxis_cc")) if lasym else ()):
        if name in data:
            fields[key] = np.asarray(data[name], dtype=float).reshape(-1)[: ntor + 1].copy()

    ns = int(np.asarray(data["phi"]).size)
    s_full = np.linspace(0.0, 1.0, ns)
    if "presf" in data and np.any(np.asarray(data["presf"]) != 0):
        fields.update(pmass_type="line_segment", am=np.array([]), am_aux_s=s_full,
                      am_aux_f=np.asarray(data["presf"], dtype=float).copy())
    else:
        fields.update(pmass_type="power_series", am=np.array([0.0]))

    ctor = _scalar(data, "ctor")
    current = _enclosed_current(data, s_full)
    fields["ncurr"] = 1
    if current is None:
        fields.update(pcurr_type="power_series", ac=np.array([0.0]), curtor=0.0)
    else:
        s_knots, i_knots = current
        fields.update(pcurr_type="line_segment_i", ac=np.array([]), ac_aux_s=s_knots, ac_aux_f=i_knots,
                      curtor=ctor)

    unknown = sorted(k for k in changes if k not in vmecpp.VmecInput.model_fields)
    if unknown:
        raise TypeError(f"unknown VmecInput field(s) {', '.join(unknown)}; valid ones: "
                        f"{', '.join(vmecpp.VmecInput.model_fields)}")
    if "ns_array" in changes:
        steps = np.atleast_1d(np.asarray(changes["ns_array"])).size
        if "ftol_array" not in changes:
            fields["ftol_array"] = np.full(steps, DEFAULT_FTOL_ARRAY[-1])
        if "niter_array" not in changes:
            fields["niter_array"] = np.full(steps, DEFAULT_NITER_ARRAY[-1])
    fields.update(changes)
    try:
        return vmecpp.VmecInput(**fields)
    except Exception as exc:
        raise ValueError(f"VMEC++ rejects the input built from {str(p)!r}: {exc}") from None


def _enclosed_current(data: Dict[str, np.ndarray], s_full: np.ndarray) -> Optional[Tuple[np.ndarray, np.ndarray]]:
    """Knots and values of the enclosed toroidal current I(s) in A, or None for a current-free file.

    VMEC's ``buco`` is the Boozer B_theta on the half grid, mu0 I / (2 pi)
    up to the Jacobian sign; the end values are I(0) = 0 and I(1) = ctor.
    """
    if "buco" not in data or s_full.size < 2:
        return None
    buco = np.asarray(data["buco"], dtype=float).reshape(-1)
    if buco.size != s_full.size:
        return None
    signgs = _scalar(data, "signgs", -1.0)
    current = signgs * 2.0 * math.pi * buco[1:] / MU0
    ctor = _scalar(data, "ctor")
    # Currents of round-off size (1e-11 A in a current-free solve) mean no current.
    if max(np.max(np.abs(current)), abs(ctor)) < 1.0e-6:
        return None
    s_half = 0.5 * (s_full[1:] + s_full[:-1])
    return (np.concatenate(([0.0], s_half, [1.0])), np.concatenate(([0.0], current, [ctor])))


# -- checks made before a solve ---------------------------------------------------------------

@dataclass(frozen=True)
class VmecSummary:
    """What the parent knows of a VMEC++ input before the solve."""

    nfp: int
    mpol: int
    ntor: int
    ns: int
    lasym: bool
    path: Optional[Path] = None


def check_input(vmec_input: Any) -> VmecSummary:
    """Refuses, before any solve, an input that cannot give an equilibrium the loader can use."""
    vmecpp = import_vmecpp()
    try:
        # Through JSON, as the worker receives it: fields set after construction are validated too.
        vmec_input = vmecpp.VmecInput.model_validate_json(vmecpp.VmecInput.model_validate(vmec_input).model_dump_json())
        vmec_input._to_cpp_vmecindata()
    except Exception as exc:
        raise ValueError(f"VMEC++ rejects the input: {exc}") from None
    nfp = int(vmec_input.nfp)
    if nfp < 1:
        raise ValueError(f"nfp (the number of field periods) must be at least 1, got nfp = {nfp}: set "
                         "VmecInput.nfp (or NFP in the input file) to the machine's field periods")
    if vmec_input.lfreeb:
        raise ValueError("only fixed-boundary equilibria are solved here (lfreeb = False); "
                         "solve a free-boundary case with vmecpp.run and open its wout file with vorn.Equilibrium")
    ntor = int(vmec_input.ntor_max)
    if ntor < 1:
        raise ValueError("the input is axisymmetric (ntor = 0): the Boozer transformation needs a 3-D "
                         "equilibrium (ntor >= 1)")
    if not vmec_input.phiedge or not math.isfinite(float(vmec_input.phiedge)):
        raise ValueError(f"phiedge (enclosed toroidal flux, Wb) must be finite and non-zero, "
                         f"got {vmec_input.phiedge}")
    check_boundary(vmec_input)
    ns = int(np.asarray(vmec_input.ns_array).reshape(-1)[-1])
    return VmecSummary(nfp=int(vmec_input.nfp), mpol=int(vmec_input.mpol_max), ntor=ntor, ns=ns,
                       lasym=bool(vmec_input.lasym))


# -- the solve ------------------------------------------------------------------------------

def solve(vmec_input: Any, wout_path: Any, *, max_threads: Optional[int] = None,
          report: Optional[Any] = None) -> Path:
    """Solves the fixed-boundary equilibrium and writes its ``wout`` file.

    The file appears whole or not at all (written under another name, then
    renamed). Raises :class:`VmecSolveError` with VMEC++'s message when the
    input is rejected or the run does not converge. ``report(text)``
    receives the progress lines (default: the logger "vorn", INFO).
    """
    _solve(vmec_input, wout_path, max_threads=max_threads, report=report)
    return Path(wout_path)


def _restart_input(vmec_input: Any, previous: Any) -> Optional[Any]:
    """The input of a hot restart from the VMEC++ output ``previous``, or None when it cannot be one.

    The previous equilibrium is already on the final radial grid: the
    restart runs the last multigrid step only (its ns, ftol and niter), from
    that state. It needs the same boundary resolution and symmetry.
    """
    if previous is None:
        return None
    old = previous.input
    if (int(old.mpol) != int(vmec_input.mpol) or int(old.ntor) != int(vmec_input.ntor)
            or bool(old.lasym) != bool(vmec_input.lasym) or int(old.nfp) != int(vmec_input.nfp)):
        return None
    last = {name: np.asarray(getattr(vmec_input, name)).reshape(-1)[-1:]
            for name in ("ns_array", "ftol_array", "niter_array")}
    if int(np.asarray(old.ns_array).reshape(-1)[-1]) != int(last["ns_array"][0]):
        return None
    return vmec_input.model_copy(update=last)


def _solve(vmec_input: Any, wout_path: Any, *, max_threads: Optional[int] = None, report: Optional[Any] = None,
           restart_from: Any = None) -> Any:
    """:func:`solve`, hot-restarted from the VMEC++ output ``restart_from`` when given; the output."""
    report = report or log.info
    vmecpp = import_vmecpp()
    wout_path = Path(wout_path)
    threads = num_threads() if max_threads is None else int(max_threads)
    vmec_input = vmecpp.VmecInput.model_validate(vmec_input)
    vmec_input.return_outputs_even_if_not_converged = False
    steps = np.asarray(vmec_input.ns_array).reshape(-1).tolist()
    report(f"VMEC++: solving the fixed-boundary equilibrium (ns {steps}, mpol {vmec_input.mpol_max}, "
           f"ntor {vmec_input.ntor_max}, {threads} thread(s)"
           f"{', from the previous equilibrium' if restart_from is not None else ''})")
    start = time.perf_counter()
    try:
        output = vmecpp.run(vmec_input, max_threads=threads, verbose=False, restart_from=restart_from)
    except (RuntimeError, ValueError) as exc:
        message = str(exc).strip()
        raise VmecSolveError(f"VMEC++ gave no equilibrium: {message}", message) from None
    wout = output.wout
    if int(getattr(wout, "ier_flag", 0)) != 0:
        message = f"ier_flag = {wout.ier_flag}"
        raise VmecSolveError(f"VMEC++ gave no equilibrium: {message}", message)
    partial = wout_path.with_name(wout_path.name + ".partial")
    try:
        wout.save(partial)
        os.replace(partial, wout_path)
    finally:
        with contextlib.suppress(FileNotFoundError):
            partial.unlink()
    report(f"VMEC++: equilibrium solved in {time.perf_counter() - start:.1f} s, {int(wout.itfsq)} iterations "
           f"(force residuals fsqr {wout.fsqr:.2e}, fsqz {wout.fsqz:.2e}, fsql {wout.fsql:.2e})")
    return output


def solve_operation(state: Any, input_json: str, wout_path: str, max_threads: int,
                    restart: bool = True) -> Dict[str, Any]:
    """Worker operation: solves ``input_json`` into ``wout_path``, hot-restarted from this
    worker's previous solve when ``restart`` and the resolutions agree.

    A process that solves a sequence of neighbouring equilibria (the
    self-consistent loop) imports VMEC++ once and starts each solve from the
    last one. Returns the VMEC++ iterations, the wall time (s) and whether
    the solve was restarted.
    """
    vmecpp = import_vmecpp()
    vmec_input = vmecpp.VmecInput.model_validate_json(input_json)
    previous = getattr(state, "vmec_output", None) if restart else None
    restart_input = _restart_input(vmec_input, previous)
    start = time.perf_counter()
    output = None
    if restart_input is not None:
        try:
            output = _solve(restart_input, wout_path, max_threads=max_threads, report=_print_line,
                            restart_from=previous)
        except VmecSolveError as exc:  # a restart that fails is tried again from scratch
            _print_line(f"VMEC++: the restart from the previous equilibrium failed ({exc}); solving from scratch")
    restarted = output is not None
    if output is None:
        output = _solve(vmec_input, wout_path, max_threads=max_threads, report=_print_line)
    state.vmec_output = output
    return {"iterations": int(output.wout.itfsq), "seconds": time.perf_counter() - start, "restarted": restarted}


@contextlib.contextmanager
def _exclusive(lock_path: Path):
    """Holds an exclusive lock on ``lock_path`` (processes that share the solve take turns)."""
    try:
        import fcntl
    except ImportError:  # pragma: no cover - not on Linux/macOS: no other worker shares the file
        yield
        return
    with open(lock_path, "a") as handle:
        fcntl.flock(handle, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(handle, fcntl.LOCK_UN)


try:
    from ._sources import Source as _SourceBase
except ImportError:  # pragma: no cover - the worker layer is absent
    _SourceBase = object


@dataclass(frozen=True)
class VmecSource(_SourceBase):  # type: ignore[misc, valid-type]
    """An equilibrium that a worker solves with VMEC++, then loads from the wout file it wrote.

    ``workdir`` is a private directory owned by the parent (removed when the
    Equilibrium is closed or collected, and at exit). The first worker to
    need the equilibrium solves it under a lock; others (a profile's
    workers) wait and read the same file. A failed solve is recorded there,
    so every later load raises the same :class:`VmecSolveError` at once.
    """

    input_json: str
    workdir: str
    grid_refinement: int
    radial_spline_order: int = 5
    angular_spline_order: int = 5
    max_threads: int = 1
    _summary: Optional[VmecSummary] = field(default=None, compare=False, repr=False)

    @property
    def digest(self) -> str:
        return hashlib.sha256(self.input_json.encode()).hexdigest()[:16]

    @property
    def key(self) -> Hashable:
        return ("vmecpp", self.digest, self.workdir, self.grid_refinement, self.radial_spline_order,
                self.angular_spline_order)

    @property
    def wout_path(self) -> Path:
        return Path(self.workdir) / f"wout_vorn_{self.digest}.nc"

    def check(self) -> VmecSummary:
        if self._summary is not None:
            return self._summary
        vmecpp = import_vmecpp()
        return check_input(vmecpp.VmecInput.model_validate_json(self.input_json))

    def solved_wout(self) -> Path:
        """The wout file, solving the equilibrium first if no process has (run in a worker)."""
        wout = self.wout_path
        failure = wout.with_suffix(".failed")
        with _exclusive(Path(self.workdir) / "solve.lock"):
            if failure.exists():
                text = failure.read_text()
                raise VmecSolveError(f"VMEC++ gave no equilibrium: {text}", text)
            if not wout.exists():
                vmecpp = import_vmecpp()
                try:
                    # The worker's standard output reaches the caller's logger "vorn".
                    solve(vmecpp.VmecInput.model_validate_json(self.input_json), wout,
                          max_threads=self.max_threads, report=_print_line)
                except VmecSolveError as exc:
                    failure.write_text(exc.vmecpp_message)
                    raise
        return wout

    def prepare(self) -> None:
        """The solve, run by the worker in a child process of its own before the load:
        VMEC++'s threads end with it, and the process that loads stays single-threaded."""
        self.solved_wout()

    def load(self, s: float) -> Any:
        from .fields import BoozerField

        return BoozerField(self.solved_wout(), s, radial_spline_order=self.radial_spline_order,
                           angular_spline_order=self.angular_spline_order,
                           grid_refinement=self.grid_refinement)

    def describe(self) -> str:
        return f"VMEC++ equilibrium {self.digest}"


class VmecSolver:
    """One worker process that solves a sequence of neighbouring equilibria.

    It imports VMEC++ once (seconds: VMEC++ brings JAX) and starts each
    solve from the previous one (VMEC++'s hot restart), which takes a
    fraction of the iterations of a solve from scratch when only the
    current or pressure changed a little. The wout file goes where the
    equilibrium's :class:`VmecSource` expects it, so the equilibrium's own
    worker only loads it. Ctrl-C ends the process; a crash of VMEC++ that
    ends it becomes :class:`VmecSolveError` and the next solve starts a new one.
    """

    def __init__(self) -> None:
        from ._worker import WorkerProcess

        self._worker = WorkerProcess()

    def solve(self, source: "VmecSource", restart: bool = True) -> Dict[str, Any]:
        """Solves ``source``'s input into its wout file; the VMEC++ iterations, seconds and
        whether it was restarted."""
        from ._stops import OutputRelay
        from ._worker import WorkerDied, end_workers

        worker = self._worker
        relay = OutputRelay(source.describe())
        worker.on_lines = relay.feed
        try:
            worker.submit("vorn._vmecpp:solve_operation", input_json=source.input_json,
                          wout_path=str(source.wout_path), max_threads=source.max_threads, restart=restart)
            kind, value = worker.wait()
        except WorkerDied as died:
            detail = (died.stderr.strip().splitlines() or [""])[-1]
            raise VmecSolveError(f"VMEC++ ended its process (exit status {died.status}) while solving: "
                                 f"{detail or 'no message'}; check the input's resolution and boundary",
                                 detail) from None
        except BaseException:  # Ctrl-C: the solve's state is unknown, end it
            end_workers([worker])
            raise
        finally:
            relay.end()
        if kind == "error":
            raise value
        return value

    def close(self) -> None:
        """Ends the process at once: it holds nothing to save (every wout file is whole or absent),
        and a graceful exit of an interpreter that imported VMEC++ takes seconds."""
        self._worker.close(kill=True)


def _print_line(text: str) -> None:
    print(text, file=sys.stdout, flush=True)


def open_equilibrium(cls: Any, vmec_input: Any, *, grid_refinement: Optional[int] = None,
                     radial_spline_order: int = 5, angular_spline_order: int = 5,
                     max_threads: Optional[int] = None) -> Any:
    """``cls.from_source`` of a :class:`VmecSource` with a private working directory.

    The directory (mode 0700) holds the solved wout file while the
    equilibrium is open; it is removed on ``close()``, when the object is
    collected, at interpreter exit and on SIGTERM; one left by a process that
    was killed is removed by the next process that opens a VMEC++ equilibrium.
    """
    from . import _checks
    from ._resolution import VmecResolution, refinement_for

    vi = as_vmec_input(vmec_input)
    summary = check_input(vi)
    orders = _checks.spline_orders(radial_spline_order, angular_spline_order)
    if grid_refinement is None:
        grid_refinement = refinement_for(VmecResolution(
            mpol=summary.mpol, ntor=summary.ntor, ns=summary.ns, m_max=summary.mpol - 1,
            n_max=summary.ntor * summary.nfp))
    grid_refinement = _checks.integer("grid_refinement", grid_refinement, minimum=1)
    threads = num_threads() if max_threads is None else _checks.integer("max_threads", max_threads, minimum=1)
    workdir = make_workdir("vorn-vmecpp")
    try:
        source = VmecSource(vi.model_dump_json(), workdir, grid_refinement, orders[0], orders[1], threads,
                            _summary=summary)
        eq = cls.from_source(source)
    except BaseException:
        remove_workdir(workdir)
        raise
    eq._cleanup = weakref.finalize(eq, remove_workdir, workdir)
    return eq


def open_wout_boundary(cls: Any, path: Any, **changes: Any) -> Any:
    """``open_equilibrium`` of :func:`input_from_wout`; equilibrium options and input fields by name."""
    options = {k: changes.pop(k) for k in ("grid_refinement", "radial_spline_order", "angular_spline_order",
                                           "max_threads") if k in changes}
    return open_equilibrium(cls, input_from_wout(path, **changes), **options)
