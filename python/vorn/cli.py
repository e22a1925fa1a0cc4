"""Command line: ``vorn compute``, ``profile``, ``current``, ``selfconsistent`` and ``demo``.

Each subcommand is a pair in :data:`COMMANDS`: a function that adds its
arguments to its parser and a function that runs it and returns the exit
status. The commands share their options and their output layout
(:mod:`vorn._cli_common`, :mod:`vorn._export`). Standard output holds the
results alone (a table, or JSON with ``--json``); the library's warnings,
progress and every message go to standard error.

Exit status: 0 when every surface was computed, 1 when some failed (the
others are written, the failed ones listed), 2 for a mistake in the input
(nothing computed), 130 on Ctrl-C (the surfaces finished so far are
written first).
"""
from __future__ import annotations

import argparse
import contextlib
import io
import logging
import os
import sys
import warnings
from pathlib import Path
from typing import Any, Callable, Dict, List, Optional, Tuple

from . import __version__, _cli_current
from ._cli_common import (Partial, UsageError, check_computation_options, check_outputs, cli_words,
                          computation_options, equilibrium_options, helicity_arg, note, out, output_options,
                          report_failures, report_withheld, save_figure, surface_options, surfaces)
from ._table import format_profile_table, format_table
from .coefficients import BootstrapCoefficients

__all__ = ["main", "format_table", "COMMANDS", "cli_words", "UsageError"]


def _grid_words(grid: Optional[int]) -> str:
    """The Boozer grid in a title: the library's refinement, or the package's
    own transformation of an axisymmetric file (which has no refinement)."""
    return f"grid refinement {grid}" if grid is not None else "Boozer transformation of the axisymmetric file"


# ---------------------------------------------------------------------------
# One result over surfaces, written in every layout
# ---------------------------------------------------------------------------

def emit_coefficients(args: argparse.Namespace, command: str, title: str, file: Optional[str],
                      s_values: List[float], results: List[Optional[BootstrapCoefficients]],
                      errors: Dict[int, BaseException], table: Callable[[], str], extra: Dict[str, Any],
                      figure: Optional[Callable[[], Any]] = None) -> int:
    """Writes coefficients of surfaces as --csv, --plot, --json or the table ask; returns the status."""
    from ._export import coefficient_rows, coefficient_units, dumps, json_document, write_csv

    rows = coefficient_rows(s_values, results, errors)
    if getattr(args, "csv", None) is not None:
        write_csv(args.csv, rows, coefficient_units())
        note(f"CSV written to {args.csv}")
    if getattr(args, "plot", None) is not None and figure is not None and any(r is not None for r in results):
        figure()
        note(f"plot written to {args.plot}")
    if args.json:
        for row in rows:
            if row["error"]:
                row["error"] = cli_words(row["error"])
        out(dumps(json_document(command, title, file, coefficient_units(), rows, **extra)))
    elif len(results) > 1 or any(r is not None for r in results):  # a profile lists its failed surfaces too
        out(table())
    report_failures(s_values, errors)
    report_withheld(rows)
    return 1 if errors else 0


# ---------------------------------------------------------------------------
# vorn compute / vorn demo: one surface
# ---------------------------------------------------------------------------

def _surface_plot(field: Any, result: BootstrapCoefficients, iota: Optional[float], fieldlines: int,
                  path: Path) -> None:
    """Draws the flock of the printed results: built again with the same field,
    iota, helicity and line count, it is the same flock."""
    import matplotlib

    matplotlib.use("Agg")
    from .flock import Flock
    from .plot import plot_surface

    from ._surface_frame import frame_field, surface_frame

    # Where the flock was built in shifted or reflected angles, it is drawn there.
    surface_iota = result.iota if iota is None else iota
    frame = surface_frame(field, result.m_pol, result.n_tor, surface_iota, result.nfp)
    with contextlib.ExitStack() as stack:
        work = field
        if not frame.is_identity:
            work = stack.enter_context(frame_field(field, frame, surface_iota))
        with Flock(work, iota, result.m_pol, result.n_tor, max_fieldlines=fieldlines) as flock:
            # A Boozer field, or the demo's Boozer harmonics; drawn in the angles the flock was built in.
            ax = plot_surface(work, flock, b_unit="T", origin=frame.origin, reflected=frame.orientation < 0,
                              surface_iota=surface_iota, source=getattr(field, "vmec_file", None),
                              s=getattr(field, "s", None))
            save_figure(ax.figure, path)


def _plot_guarded(field: Any, result: BootstrapCoefficients, iota: Optional[float], fieldlines: int,
                  unsafe: bool, plot: Optional[str]) -> None:
    from .safety import unsafe_mode

    if plot is not None:
        with unsafe_mode() if unsafe else contextlib.nullcontext():
            _surface_plot(field, result, iota, fieldlines, Path(plot))


def compute_in_worker(state: Any, source: Any, s: float, helicity: Any, fieldlines: int, n_eta: int,
                      sign_sqrtg: Optional[int], unsafe: bool, plot: Optional[str],
                      r: Optional[float] = None, dr_datheta: Optional[float] = None) -> Any:
    """The ``vorn compute`` work, run in the equilibrium's worker process."""
    from .coefficients import bootstrap_coefficients

    field = state.field_at(source, s)
    result = bootstrap_coefficients(field, helicity=helicity, max_fieldlines=fieldlines, n_eta=n_eta,
                                    sign_sqrtg=sign_sqrtg, unsafe=unsafe, r=r, dr_datheta=dr_datheta)
    _plot_guarded(field, result, None, fieldlines, unsafe, plot)
    return result


def compute_boozmn(path: str, s: float, helicity: Any, fieldlines: int, n_eta: int, sign_sqrtg: Optional[int],
                   unsafe: bool, plot: Optional[str], r: Optional[float], dr_datheta: Optional[float]) -> Any:
    """The ``vorn compute`` work on a booz_xform file, run by :func:`vorn.run_isolated`."""
    from .coefficients import bootstrap_coefficients
    from .fields import FourierField

    with FourierField.from_boozmn(path, s) as field:
        result = bootstrap_coefficients(field, helicity=helicity, max_fieldlines=fieldlines, n_eta=n_eta,
                                        sign_sqrtg=sign_sqrtg, unsafe=unsafe, r=r, dr_datheta=dr_datheta)
        _plot_guarded(field, result, None, fieldlines, unsafe, plot)
    return result


def _is_boozmn(path: Path) -> bool:
    """A booz_xform file (a Boozer spectrum, no equilibrium)."""
    from ._netcdf import NetCDFFormatError, read_netcdf
    from ._sources import _BOOZMN_MARKERS

    try:
        data = read_netcdf(path, _BOOZMN_MARKERS + ("rmnc",))
    except (NetCDFFormatError, OSError, ValueError, TypeError):
        return False
    return all(v in data for v in _BOOZMN_MARKERS) and "rmnc" not in data


def _add_compute(p: argparse.ArgumentParser) -> None:
    equilibrium_options(p, "VMEC output file (wout, NetCDF) or booz_xform Boozer spectrum (boozmn)")
    surface_options(p)
    p.add_argument("--sign-sqrtg", type=int, choices=(1, -1), default=None,
                   help="sign of the Jacobian (default: the Boozer field's own)")
    p.add_argument("--r", type=float, default=None, metavar="M",
                   help="major radius R in m (default: the file's; needed for a boozmn file without rmnc_b)")
    p.add_argument("--dr-datheta", type=float, default=None, metavar="X",
                   help="dr_eff/dA_theta in 1/(T m) (default: from the file's geometry; needed for a boozmn "
                        "file without the surface geometry)")
    computation_options(p, workers=False)
    output_options(p, "write |B| over one field period with the flock's field lines to this file")


def _one_surface(args: argparse.Namespace) -> float:
    s_values = surfaces(args)
    if len(s_values) != 1:
        given = " ".join(f"{x:g}" for x in s_values)
        raise UsageError(f"vorn compute takes one surface, got {len(s_values)} ({given}); for several use "
                         f"vorn profile {args.wout} --s {given} (the same options, one row per surface)")
    return s_values[0]


def _run_compute(args: argparse.Namespace) -> int:
    """Loads the equilibrium in a worker process and computes the surface there."""
    from ._stops import LibraryStop, hint_for
    from .equilibrium import Equilibrium
    from .safety import FatalLibraryError, run_isolated

    check_computation_options(args)
    helicity = helicity_arg(args.helicity)
    s = _one_surface(args)
    check_outputs(args, [args.wout])
    plot = None if args.plot is None else str(args.plot.expanduser().resolve())
    errors: Dict[int, BaseException] = {}
    result = None
    if _is_boozmn(args.wout):
        from . import _checks

        path = _checks.netcdf_file("boozmn file", args.wout)
        grid = None
        try:
            result = run_isolated(compute_boozmn, str(path), s, helicity, args.fieldlines, args.n_eta,
                                  args.sign_sqrtg, args.unsafe, plot, args.r, args.dr_datheta)
        except FatalLibraryError as stop:
            stop.hint = hint_for(stop.records, stop.stop_message, args.unsafe)  # type: ignore[attr-defined]
            errors[0] = stop
        source_words = "Boozer spectrum of booz_xform"
    else:
        eq = Equilibrium(args.wout, grid_refinement=args.grid_refinement)
        path = Path(eq.path)
        helicity = eq._coefficient_args(helicity, args.fieldlines, args.n_eta, args.unsafe)["helicity"]
        with eq:
            try:
                result = eq._call("vorn.cli:compute_in_worker", f"compute(s={s!r}, helicity={helicity!r})", s=s,
                                  helicity=helicity, fieldlines=args.fieldlines, n_eta=args.n_eta,
                                  sign_sqrtg=args.sign_sqrtg, unsafe=args.unsafe, plot=plot, r=args.r,
                                  dr_datheta=args.dr_datheta)
            except LibraryStop as stop:
                errors[0] = stop
        grid = eq.grid_refinement
        source_words = _grid_words(grid)
    chosen = "chosen from the |B| contours" if helicity == "auto" else "given"
    shown = f"({result.m_pol}, {result.n_tor}) {chosen}" if result is not None else \
        ("auto" if helicity == "auto" else str(tuple(helicity)))
    title = (f"vorn {__version__}: {path.name}, s = {s:g}, helicity (M_pol, N_tor) = {shown}, {source_words}")
    extra = {"helicity": helicity if helicity == "auto" else list(helicity),
             "helicity_source": "auto" if helicity == "auto" else "given", "grid_refinement": grid}
    figure = (lambda: None) if plot is not None else None  # drawn in the worker, next to the flock
    return emit_coefficients(args, "compute", title, str(path.resolve()), [s], [result], errors,
                             lambda: format_table(result, title), extra, figure)


def _add_demo(p: argparse.ArgumentParser) -> None:
    computation_options(p, workers=False)
    output_options(p, "write |B| over one field period with the flock's field lines to this file")


def _run_demo(args: argparse.Namespace) -> int:
    """The built-in field, computed in this process (it cannot stop the library)."""
    from .coefficients import bootstrap_coefficients
    from .demo import DEMO_CONSTANTS, demo_field

    check_computation_options(args)
    check_outputs(args, [])
    c = DEMO_CONSTANTS
    field = demo_field()
    m_pol, n_tor, iota = c["m_pol"], c["n_tor"], c["iota"]
    result = bootstrap_coefficients(field, m_pol, n_tor, iota=iota, max_fieldlines=args.fieldlines,
                                    n_eta=args.n_eta, r=c["r"], psi_tor_edge=c["psi_tor_edge"],
                                    sign_sqrtg=c["sign_sqrtg"], dr_datheta=c["dr_datheta"], unsafe=args.unsafe)
    title = (f"vorn {__version__} demo: built-in field ({c['source']}, 16 Boozer harmonics), "
             f"helicity (M_pol, N_tor) = ({m_pol}, {n_tor})")
    extra = {"source": c["source"], "helicity": [m_pol, n_tor], "helicity_source": "given"}
    return emit_coefficients(args, "demo", title, None, [0.5], [result], {}, lambda: format_table(result, title),
                             extra, lambda: _plot_guarded(field, result, iota, args.fieldlines, args.unsafe,
                                                          None if args.plot is None else str(args.plot)))


# ---------------------------------------------------------------------------
# vorn profile: many surfaces
# ---------------------------------------------------------------------------

def _add_profile(p: argparse.ArgumentParser) -> None:
    equilibrium_options(p)
    surface_options(p)
    computation_options(p)
    output_options(p, "write lambda_LC, f_t, nu*_crit and iota against s to this file")


def _emit_profile(args: argparse.Namespace, profile: Any, helicity: Any, grid: Optional[int]) -> int:
    status = [cli_words(profile._error_text(k)) or "ok" for k in range(len(profile))]
    title = (f"vorn {__version__}: {Path(profile.source).name}, {len(profile)} surfaces, helicity "
             f"{'auto (per surface)' if helicity == 'auto' else helicity}, {_grid_words(grid)}")
    if not profile.complete:
        title += f", interrupted after {int(profile.ok.sum())} of {len(profile)} surfaces"

    def figure() -> None:
        save_figure(profile.plot(), args.plot)

    extra = {"helicity": helicity if helicity == "auto" else list(helicity), "grid_refinement": grid,
             "complete": profile.complete}
    return emit_coefficients(args, "profile", title, str(Path(profile.source).resolve()), list(profile.s),
                             list(profile.results), dict(profile.errors),
                             lambda: format_profile_table(profile.s, profile.results, status, title), extra,
                             figure if profile.complete else None)


def _run_profile(args: argparse.Namespace) -> int:
    from .equilibrium import Equilibrium

    check_computation_options(args)
    helicity = helicity_arg(args.helicity)
    s_values = surfaces(args)
    check_outputs(args, [args.wout])
    with Equilibrium(args.wout, grid_refinement=args.grid_refinement) as eq:
        grid = eq.grid_refinement
        try:
            profile = eq.profile(s_values, helicity, workers=args.workers, progress=not args.no_progress,
                                 max_fieldlines=args.fieldlines, n_eta=args.n_eta, unsafe=args.unsafe)
        except KeyboardInterrupt as exc:
            partial = getattr(exc, "partial", None)
            if partial is None:
                raise
            raise Partial(lambda: _emit_profile(args, partial, helicity, grid),
                          f"after {int(partial.ok.sum())} of {len(partial)} surfaces") from None
    return _emit_profile(args, profile, helicity, grid)


# ---------------------------------------------------------------------------
# The command
# ---------------------------------------------------------------------------

# name: (help, description, add_arguments, run)
COMMANDS: Dict[str, Tuple[str, str, Callable[[argparse.ArgumentParser], None],
                          Callable[[argparse.Namespace], int]]] = {
    "compute": ("coefficients of one flux surface of a VMEC equilibrium or a boozmn file",
                "Load a VMEC equilibrium, transform it to Boozer coordinates and compute every "
                "coefficient on one flux surface (for several surfaces use 'vorn profile'). A booz_xform "
                "boozmn file is read as a Boozer spectrum (--r and --dr-datheta where it lacks the geometry). "
                "Exit status 0 when computed, 1 when the surface failed, 2 for a mistake in the input.",
                _add_compute, _run_compute),
    "profile": ("coefficients over many flux surfaces (one row per surface)",
                "Compute every coefficient on each flux surface in worker processes that load the "
                "equilibrium once each. Exit status 1 when some surfaces failed (they are listed), "
                "130 on Ctrl-C (the finished surfaces are written first).",
                _add_profile, _run_profile),
    "current": (_cli_current.HELP, _cli_current.DESCRIPTION, _cli_current.add_arguments, _cli_current.run),
    "selfconsistent": (_cli_current.SC_HELP, _cli_current.SC_DESCRIPTION, _cli_current.add_sc_arguments,
                       _cli_current.run_sc),
    "demo": ("the same computation on the built-in quasi-axisymmetric field",
             "Run the computation on a built-in field: the largest Boozer |B| harmonics of s = 0.5 "
             "of the LandremanPaul2021 QA equilibrium.", _add_demo, _run_demo),
}


def _parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="vorn",
        description="Bootstrap-current coefficients of near-omnigenous stellarators (1/nu regime). "
                    "Results on standard output, messages on standard error; exit status 0 ok, 1 some "
                    "surfaces failed, 2 a mistake in the input, 130 Ctrl-C.")
    p.add_argument("--version", action="version", version=f"vorn {__version__}")
    sub = p.add_subparsers(dest="command", required=True)
    for name, (short, description, add, _) in COMMANDS.items():
        add(sub.add_parser(name, help=short, description=description))
    return p


class _Warnings:
    """Warnings on standard error, each text once: ``vorn: warning: FILE, s = S: ...``."""

    def __init__(self) -> None:
        self.seen: set = set()

    def show(self, message: Any, category: Any, filename: str, lineno: int, file: Any = None,
             line: Any = None) -> None:
        text = str(message).strip()
        if text in self.seen:
            return
        self.seen.add(text)
        first, *rest = text.splitlines() or [""]
        sys.stderr.write(f"vorn: warning: {first}\n" + "".join(f"  {r}\n" for r in rest))
        sys.stderr.flush()


@contextlib.contextmanager
def _messages(verbose: bool) -> Any:
    """The "vorn" logger's records (with --verbose) and every warning (once), on standard error."""
    logger = logging.getLogger("vorn")
    handler = logging.StreamHandler(sys.stderr)
    handler.setFormatter(logging.Formatter("vorn: %(message)s"))
    old_level, old_propagate = logger.level, logger.propagate
    logger.addHandler(handler)
    logger.setLevel(logging.INFO if verbose else logging.WARNING)
    logger.propagate = False
    shown = _Warnings()
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("always")
            warnings.showwarning = shown.show
            yield
    finally:
        logger.removeHandler(handler)
        logger.setLevel(old_level)
        logger.propagate = old_propagate


def _stdout_closed() -> bool:
    """With standard output closed (``>&-``), descriptor 1 goes to /dev/null: the results
    are dropped, and no file opened later takes its number and receives them."""
    try:
        os.fstat(1)
        return False
    except OSError:
        pass
    fd = os.open(os.devnull, os.O_WRONLY)
    if fd != 1:
        os.dup2(fd, 1)
        os.close(fd)
    sys.stdout = io.TextIOWrapper(open(1, "wb", closefd=False), write_through=True)
    return True


def main(argv: Optional[List[str]] = None) -> int:
    """Entry point of the ``vorn`` command.

    Exit status 0 on success, 1 when some surfaces failed (the others are
    written, the failed ones named on standard error), 2 for a mistake in
    the input (the message and a hint on standard error), 130 on Ctrl-C
    (after writing the surfaces finished so far).
    """
    _stdout_closed()
    args = _parser().parse_args(argv)
    from ._stops import LibraryStop

    run = COMMANDS[args.command][3]
    try:
        with _messages(getattr(args, "verbose", False)):
            try:
                status = run(args)
            except Partial as partial:
                try:
                    partial.emit()
                except KeyboardInterrupt:
                    pass
                note(f"interrupted {partial.done}")
                return 130
        sys.stdout.flush()
    except LibraryStop as stop:
        headline = str(stop).splitlines()[0]
        note(f"error: {cli_words(headline)}")
        if stop.hint:
            note(f"hint: {cli_words(stop.hint)}")
        return 2
    except BrokenPipeError:  # the reader (e.g. `head`) stopped early
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 0
    except (OSError, ValueError, TypeError, ImportError) as exc:
        note(f"error: {cli_words(str(exc))}")
        return 2
    except KeyboardInterrupt:
        note("interrupted")
        return 130
    return status


if __name__ == "__main__":
    sys.exit(main())
