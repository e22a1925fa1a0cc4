"""Command line: ``vorn compute``, ``vorn profile``, ``vorn current`` and ``vorn demo``.

Each subcommand is a pair in :data:`COMMANDS`: a function that adds its
arguments to its parser and a function that runs it and returns the exit
status. Standard output holds the results alone (a table, or JSON with
``--json``); the library's records, progress and messages go to standard
error.
"""
from __future__ import annotations

import argparse
import contextlib
import json
import logging
import math
import os
import re
import sys
from pathlib import Path
from typing import Any, Callable, Dict, List, Optional, Tuple

from . import __version__, _cli_current
from ._table import format_profile_table, format_table
from .coefficients import COEFFICIENT_INFO, BootstrapCoefficients

__all__ = ["main", "format_table", "COMMANDS"]


class UsageError(ValueError):
    """A mistake in the command line, said in the command line's words."""


# Python names in messages of the package, and the options that set them.
_CLI_WORDS = (
    ('helicity="auto"', "--helicity auto"),
    ("helicity='auto'", "--helicity auto"),
    ("unsafe=True", "--unsafe"),
    ("max_fieldlines", "--fieldlines"),
    ("n_eta", "--n-eta"),
    ("grid_refinement", "--grid-refinement"),
    ("sign_sqrtg", "--sign-sqrtg"),
)


def cli_words(text: str) -> str:
    """A message written for the Python interface, in the words of the command line."""
    for python, option in _CLI_WORDS:
        text = re.sub(r"(?<![\w-])" + re.escape(python) + r"(?!\w)", option, text)
    return text


def _grid_words(grid: Optional[int]) -> str:
    """The Boozer grid in a title: the library's refinement, or the package's
    own transformation of an axisymmetric file (which has no refinement)."""
    return f"grid refinement {grid}" if grid is not None else "Boozer transformation of the axisymmetric file"


def _json_ready(values: Dict[str, Any]) -> Dict[str, Any]:
    return {k: (list(v) if isinstance(v, tuple) else None if isinstance(v, float) and not math.isfinite(v) else v)
            for k, v in values.items()}


def _units(names: Any) -> Dict[str, str]:
    return {name: COEFFICIENT_INFO[name].unit for name in names if name in COEFFICIENT_INFO}


def _print_json(doc: Dict[str, Any]) -> None:
    print(json.dumps(doc, indent=2, allow_nan=False))


# ---------------------------------------------------------------------------
# Arguments shared by the subcommands
# ---------------------------------------------------------------------------

def _computation_options(q: argparse.ArgumentParser) -> None:
    q.add_argument("--fieldlines", type=int, default=64, metavar="N",
                   help="largest number of field lines in the flock (default 64, at least 3)")
    q.add_argument("--n-eta", type=int, default=100, metavar="N",
                   help="points of the pitch (eta) grid (default 100, at least 2)")
    q.add_argument("--unsafe", action="store_true",
                   help="count failed physics sanity checks instead of stopping")
    q.add_argument("--json", action="store_true", help="print the results as JSON")


def _equilibrium_options(q: argparse.ArgumentParser) -> None:
    q.add_argument("wout", type=Path, help="VMEC output file (NetCDF)")
    q.add_argument("--helicity", nargs="+", default=["auto"], metavar="auto|M N",
                   help="helicity (M_pol, N_tor) of the |B| contours, e.g. 1 0 for quasi-axisymmetry, "
                        "0 NFP for a mirror-like field, or 'auto' (default): chosen from the topology of the "
                        "|B| contours on the surface")
    q.add_argument("--grid-refinement", type=int, default=None, metavar="N",
                   help="angular grid refinement of the Boozer transformation (default: chosen from "
                        "the file's mpol, ntor and ns so that |B| converges)")


def _check_computation_options(args: argparse.Namespace) -> None:
    if args.fieldlines < 3:
        raise UsageError(f"--fieldlines must be at least 3, got {args.fieldlines}")
    if args.n_eta < 2:
        raise UsageError(f"--n-eta must be at least 2, got {args.n_eta}")
    if getattr(args, "grid_refinement", None) is not None and args.grid_refinement < 1:
        raise UsageError(f"--grid-refinement must be at least 1, got {args.grid_refinement}")


def _helicity_arg(values: List[str]) -> Any:
    """'auto' or the pair (M, N) from the --helicity words."""
    if len(values) == 1 and values[0].lower() == "auto":
        return "auto"
    if len(values) == 2:
        try:
            return int(values[0]), int(values[1])
        except ValueError:
            pass
    raise UsageError(f"--helicity takes 'auto' or two integers M N, got {' '.join(values)!r}")


def _check_plot_target(path: Optional[Path], option: str = "--plot") -> None:
    """Checked before the computation, not after it: a missing directory
    would otherwise lose a finished result."""
    if path is None:
        return
    if option == "--plot":
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            raise UsageError("--plot needs matplotlib (pip install 'vorn[plot]')") from None
    if not path.expanduser().resolve().parent.is_dir():
        raise UsageError(f"{option}: directory {str(path.expanduser().parent)!r} does not exist; create it first")


def _save_figure(fig: Any, path: Path) -> None:
    import matplotlib.pyplot as plt

    fig.savefig(path, dpi=150, bbox_inches="tight")
    plt.close(fig)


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
            _save_figure(ax.figure, path)


def compute_in_worker(state: Any, source: Any, s: float, helicity: Any, fieldlines: int, n_eta: int,
                      sign_sqrtg: Optional[int], unsafe: bool, plot: Optional[str]) -> Any:
    """The ``vorn compute`` work, run in the equilibrium's worker process."""
    from .coefficients import bootstrap_coefficients
    from .safety import unsafe_mode

    field = state.field_at(source, s)
    result = bootstrap_coefficients(field, helicity=helicity, max_fieldlines=fieldlines, n_eta=n_eta,
                                    sign_sqrtg=sign_sqrtg, unsafe=unsafe)
    if plot is not None:
        with unsafe_mode() if unsafe else contextlib.nullcontext():
            _surface_plot(field, result, None, fieldlines, Path(plot))
    return result


def _echo_records(lines: List[str]) -> None:
    """The library's records, as printed, on standard error."""
    sys.stderr.write("".join(line + "\n" for line in lines))
    sys.stderr.flush()


def _print_surface(args: argparse.Namespace, result: BootstrapCoefficients, title: str,
                   meta: Dict[str, Any]) -> None:
    if args.json:
        values = result.as_dict()
        _print_json({"title": title, **meta, **_json_ready(values), "units": _units(values)})
    else:
        print(format_table(result, title))
        if args.plot is not None:
            print(f"\nplot written to {args.plot}")


def _add_compute(p: argparse.ArgumentParser) -> None:
    _equilibrium_options(p)
    p.add_argument("--s", type=float, required=True, help="flux surface, normalised toroidal flux in (0, 1]")
    p.add_argument("--sign-sqrtg", type=int, choices=(1, -1), default=None,
                   help="sign of the Jacobian (default: the Boozer field's own)")
    _computation_options(p)
    p.add_argument("--plot", metavar="PNG", type=Path,
                   help="write |B| over one field period with the flock's field lines to this file")


def _run_compute(args: argparse.Namespace) -> int:
    """Loads the equilibrium in a worker process and computes the surface there."""
    from . import _checks
    from .equilibrium import Equilibrium

    _check_computation_options(args)
    _check_plot_target(args.plot)
    helicity = _helicity_arg(args.helicity)
    s = _checks.flux_surface("--s", args.s)
    eq = Equilibrium(args.wout, grid_refinement=args.grid_refinement)
    helicity = eq._coefficient_args(helicity, args.fieldlines, args.n_eta, args.unsafe)["helicity"]
    eq._line_handler = _echo_records
    with eq:
        result = eq._call("vorn.cli:compute_in_worker", f"compute(s={s!r}, helicity={helicity!r})", s=s,
                          helicity=helicity, fieldlines=args.fieldlines, n_eta=args.n_eta,
                          sign_sqrtg=args.sign_sqrtg, unsafe=args.unsafe,
                          plot=None if args.plot is None else str(args.plot.resolve()))
    chosen = "chosen from the |B| contours" if helicity == "auto" else "given"
    title = (f"vorn {__version__}: {Path(eq.path).name}, s = {s:g}, helicity (M_pol, N_tor) = "
             f"({result.m_pol}, {result.n_tor}) {chosen}, {_grid_words(eq.grid_refinement)}")
    meta = {"file": str(Path(eq.path).resolve()), "s": s, "helicity": [result.m_pol, result.n_tor],
            "helicity_source": "auto" if helicity == "auto" else "given", "grid_refinement": eq.grid_refinement}
    _print_surface(args, result, title, meta)
    return 0


def _add_demo(p: argparse.ArgumentParser) -> None:
    _computation_options(p)
    p.add_argument("--plot", metavar="PNG", type=Path,
                   help="write |B| over one field period with the flock's field lines to this file")


def _run_demo(args: argparse.Namespace) -> int:
    """The built-in field, computed in this process (it cannot stop the library)."""
    from .coefficients import bootstrap_coefficients
    from .demo import DEMO_CONSTANTS, demo_field

    _check_computation_options(args)
    _check_plot_target(args.plot)
    c = DEMO_CONSTANTS
    field = demo_field()
    m_pol, n_tor, iota = c["m_pol"], c["n_tor"], c["iota"]
    result = bootstrap_coefficients(field, m_pol, n_tor, iota=iota, max_fieldlines=args.fieldlines,
                                    n_eta=args.n_eta, r=c["r"], psi_tor_edge=c["psi_tor_edge"],
                                    sign_sqrtg=c["sign_sqrtg"], dr_datheta=c["dr_datheta"], unsafe=args.unsafe)
    if args.plot is not None:
        from .safety import unsafe_mode

        with unsafe_mode() if args.unsafe else contextlib.nullcontext():
            _surface_plot(field, result, iota, args.fieldlines, args.plot)
    title = (f"vorn {__version__} demo: built-in field ({c['source']}, 16 Boozer harmonics), "
             f"helicity (M_pol, N_tor) = ({m_pol}, {n_tor})")
    meta = {"file": None, "source": c["source"], "s": 0.5, "helicity": [m_pol, n_tor],
            "helicity_source": "given"}
    _print_surface(args, result, title, meta)
    return 0


# ---------------------------------------------------------------------------
# vorn profile: many surfaces
# ---------------------------------------------------------------------------

def _surfaces(args: argparse.Namespace) -> List[float]:
    from . import _checks

    if args.s is not None:
        values = list(args.s)
        option = "--s"
    else:
        start, stop, count = args.s_range
        try:
            n = int(count)
        except ValueError:
            n = -1
        if n < 1 or n != count:
            raise UsageError(f"--s-range START STOP COUNT: COUNT must be a positive whole number, got {count:g}")
        values = [start] if n == 1 else [start + (stop - start) * k / (n - 1) for k in range(n)]
        option = "--s-range"
    # 12 significant digits: 0.3, not 0.30000000000000004, in the table, CSV and JSON.
    return [_checks.flux_surface(option, float(f"{v:.12g}")) for v in values]


def _add_profile(p: argparse.ArgumentParser) -> None:
    _equilibrium_options(p)
    where = p.add_mutually_exclusive_group(required=True)
    where.add_argument("--s", type=float, nargs="+", metavar="S", help="flux surfaces, each in (0, 1]")
    where.add_argument("--s-range", type=float, nargs=3, metavar=("START", "STOP", "COUNT"),
                       help="COUNT surfaces evenly spaced from START to STOP (both included)")
    p.add_argument("--workers", type=int, default=None, metavar="N",
                   help="worker processes, each loading the equilibrium once (default: the cores)")
    _computation_options(p)
    p.add_argument("--csv", metavar="FILE", type=Path, help="also write the profile as CSV (units in the header)")
    p.add_argument("--plot", metavar="FILE", type=Path,
                   help="write lambda_LC, f_t, nu*_crit and iota against s to this file (PNG, PDF, SVG)")
    p.add_argument("--no-progress", action="store_true", help="no progress line on standard error")


def _run_profile(args: argparse.Namespace) -> int:
    from .equilibrium import Equilibrium

    _check_computation_options(args)
    if args.workers is not None and args.workers < 1:
        raise UsageError(f"--workers must be at least 1, got {args.workers}")
    _check_plot_target(args.plot)
    _check_plot_target(args.csv, "--csv")
    helicity = _helicity_arg(args.helicity)
    s_values = _surfaces(args)
    with Equilibrium(args.wout, grid_refinement=args.grid_refinement) as eq:
        profile = eq.profile(s_values, helicity, workers=args.workers, progress=not args.no_progress,
                             max_fieldlines=args.fieldlines, n_eta=args.n_eta, unsafe=args.unsafe)
        grid = eq.grid_refinement
    if args.csv is not None:
        profile.to_csv(args.csv)
    if args.plot is not None:
        import matplotlib

        matplotlib.use("Agg")
        _save_figure(profile.plot(), args.plot)
    status = [profile._error_text(k) or "ok" for k in range(len(profile))]
    if args.json:
        rows = []
        for k, result in enumerate(profile.results):
            values = result.as_dict() if result is not None else {}
            rows.append({"s": float(profile.s[k]), "error": None if status[k] == "ok" else cli_words(status[k]),
                         **_json_ready(values)})
        names = [n for n in profile.columns() if n != "s"]
        _print_json({"file": str(Path(profile.source).resolve()), "s": [float(x) for x in profile.s],
                     "helicity": helicity if helicity == "auto" else list(helicity), "grid_refinement": grid,
                     "surfaces": rows, "units": {"s": "", **_units(names)}})
    else:
        title = (f"vorn {__version__}: {Path(profile.source).name}, {len(profile)} surfaces, helicity "
                 f"{'auto (per surface)' if helicity == 'auto' else helicity}, {_grid_words(grid)}")
        print(format_profile_table(profile.s, profile.results, [cli_words(x) for x in status], title))
        for target, what in ((args.csv, "CSV"), (args.plot, "plot")):
            if target is not None:
                print(f"\n{what} written to {target}")
    return 0 if not profile.errors else 1


# ---------------------------------------------------------------------------
# The command
# ---------------------------------------------------------------------------

# name: (help, description, add_arguments, run)
COMMANDS: Dict[str, Tuple[str, str, Callable[[argparse.ArgumentParser], None],
                          Callable[[argparse.Namespace], int]]] = {
    "compute": ("coefficients of one flux surface of a VMEC equilibrium",
                "Load a VMEC equilibrium, transform it to Boozer coordinates and compute every "
                "coefficient on one flux surface.", _add_compute, _run_compute),
    "profile": ("coefficients over many flux surfaces (one row per surface)",
                "Compute every coefficient on each flux surface in worker processes that load the "
                "equilibrium once each. Exit status 1 when some surfaces failed (they are listed).",
                _add_profile, _run_profile),
    "current": (_cli_current.HELP, _cli_current.DESCRIPTION, _cli_current.add_arguments, _cli_current.run),
    "demo": ("the same computation on the built-in quasi-axisymmetric field",
             "Run the computation on a built-in field: the largest Boozer |B| harmonics of s = 0.5 "
             "of the LandremanPaul2021 QA equilibrium.", _add_demo, _run_demo),
}


def _parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="vorn",
        description="Bootstrap-current coefficients of near-omnigenous stellarators (1/nu regime).")
    p.add_argument("--version", action="version", version=f"vorn {__version__}")
    sub = p.add_subparsers(dest="command", required=True)
    for name, (short, description, add, _) in COMMANDS.items():
        add(sub.add_parser(name, help=short, description=description))
    return p


@contextlib.contextmanager
def _records_on_stderr() -> Any:
    """The "vorn" logger's progress lines and records, as plain lines on standard error."""
    logger = logging.getLogger("vorn")
    handler = logging.StreamHandler(sys.stderr)
    handler.setFormatter(logging.Formatter("%(message)s"))
    old_level, old_propagate = logger.level, logger.propagate
    logger.addHandler(handler)
    logger.setLevel(logging.INFO)
    logger.propagate = False
    try:
        yield
    finally:
        logger.removeHandler(handler)
        logger.setLevel(old_level)
        logger.propagate = old_propagate


def main(argv: Optional[List[str]] = None) -> int:
    """Entry point of the ``vorn`` command.

    Exit status 0 on success, 1 when some surfaces of a profile failed, 2 for
    a mistake in the input or a library stop (the message and a hint on
    standard error), 130 on Ctrl-C.
    """
    args = _parser().parse_args(argv)
    from ._stops import LibraryStop

    run = COMMANDS[args.command][3]
    try:
        with _records_on_stderr():
            status = run(args)
        sys.stdout.flush()
    except LibraryStop as stop:
        headline = str(stop).splitlines()[0]
        print(f"vorn: error: {headline}", file=sys.stderr)
        if stop.hint:
            print(f"vorn: hint: {cli_words(stop.hint)}", file=sys.stderr)
        return 2
    except BrokenPipeError:  # the reader (e.g. `head`) stopped early
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 0
    except (OSError, ValueError, TypeError) as exc:
        print(f"vorn: error: {cli_words(str(exc))}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print("vorn: interrupted", file=sys.stderr)
        return 130
    return status


if __name__ == "__main__":
    sys.exit(main())
