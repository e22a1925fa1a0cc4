"""What the subcommands of ``vorn`` share: options, checks of the output targets, and output.

Every command that computes flux surfaces takes the same options for the
equilibrium (``--helicity``, ``--grid-refinement``), the computation
(``--fieldlines``, ``--n-eta``, ``--unsafe``, ``--workers``), the surfaces
(``--s``, ``--s-range``) and the output (``--json``, ``--csv``, ``--plot``,
``--no-progress``, ``--verbose``), and writes its result in one layout
(:mod:`vorn._export`). Standard output holds the results alone; messages,
warnings and progress go to standard error.
"""
from __future__ import annotations

import argparse
import os
import re
import sys
from pathlib import Path
from typing import Any, Callable, Dict, List, Optional, Sequence

__all__ = ["UsageError", "cli_words", "Partial"]


class UsageError(ValueError):
    """A mistake in the command line, said in the command line's words."""


class Partial(Exception):
    """Ctrl-C after some surfaces: carries what to print before the exit with status 130."""

    def __init__(self, emit: Callable[[], None], done: str) -> None:
        super().__init__(done)
        self.emit = emit
        self.done = done


# Python names in messages of the package, and the options that set them.
_CLI_WORDS = (
    ('helicity="auto"', "--helicity auto"),
    ("helicity='auto'", "--helicity auto"),
    ("unsafe=True", "--unsafe"),
    ("max_fieldlines", "--fieldlines"),
    ("n_eta", "--n-eta"),
    ("grid_refinement", "--grid-refinement"),
    ("sign_sqrtg", "--sign-sqrtg"),
    ("max_iterations", "--max-iterations"),
    ("dr_datheta=...", "--dr-datheta"),
    ("r=...", "--r"),
    ("the unsafe mode for the raw values", "--unsafe for the raw values"),
)


def cli_words(text: str) -> str:
    """A message written for the Python interface, in the words of the command line."""
    for python, option in _CLI_WORDS:
        text = re.sub(r"(?<![\w-])" + re.escape(python) + r"(?!\w)", option, text)
    return text


# ---------------------------------------------------------------------------
# Options
# ---------------------------------------------------------------------------

def number_matcher(q: argparse.ArgumentParser) -> None:
    """Coefficients such as -4.13e20 are numbers, not options (argparse's own pattern knows no exponents)."""
    q._negative_number_matcher = re.compile(r"^-(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?$")


def equilibrium_options(q: argparse.ArgumentParser, what: str = "VMEC output file (NetCDF)") -> None:
    q.add_argument("wout", type=Path, help=what)
    q.add_argument("--helicity", nargs="+", default=["auto"], metavar="auto|M N",
                   help="helicity (M_pol, N_tor) of the |B| contours, e.g. 1 0 for quasi-axisymmetry, "
                        "0 NFP for a mirror-like field, or 'auto' (default): chosen from the topology of the "
                        "|B| contours on each surface")
    q.add_argument("--grid-refinement", type=int, default=None, metavar="N",
                   help="angular grid refinement of the Boozer transformation (default: chosen from "
                        "the file's mpol, ntor and ns so that |B| converges)")


def surface_options(q: argparse.ArgumentParser, required: bool = True) -> None:
    where = q.add_mutually_exclusive_group(required=required)
    where.add_argument("--s", type=float, nargs="+", metavar="S",
                       help="flux surfaces, normalised toroidal flux, each in (0, 1]")
    where.add_argument("--s-range", type=float, nargs=3, metavar=("START", "STOP", "COUNT"),
                       help="COUNT surfaces evenly spaced from START to STOP (both included)")


def computation_options(q: argparse.ArgumentParser, workers: bool = True, unsafe: bool = True) -> None:
    q.add_argument("--fieldlines", type=int, default=64, metavar="N",
                   help="largest number of field lines in the flock (default 64, at least 3)")
    q.add_argument("--n-eta", type=int, default=100, metavar="N",
                   help="points of the pitch (eta) grid (default 100, at least 2)")
    if unsafe:
        q.add_argument("--unsafe", action="store_true",
                           help="count failed physics sanity checks instead of stopping the surface (flagged "
                            "sanity_check_failed); without it a failed check of the deviation from omnigeneity "
                            "withholds only A, B, Lambda_A and Lambda_B (flagged offsets_withheld)")
    if workers:
        q.add_argument("--workers", type=int, default=None, metavar="N",
                       help="worker processes, each loading the equilibrium once (default: one per core)")


def output_options(q: argparse.ArgumentParser, plot_help: str, csv: bool = True) -> None:
    q.add_argument("--json", action="store_true",
                   help="print the results as JSON on standard output (one object, a row per surface)")
    if csv:
        q.add_argument("--csv", type=Path, metavar="FILE",
                       help="also write one row per surface to FILE (units in the header: 'name [unit]')")
    q.add_argument("--plot", type=Path, metavar="FILE", help=plot_help + " (PNG, PDF, SVG, ...)")
    q.add_argument("--no-progress", action="store_true", help="no progress line on standard error")
    q.add_argument("-v", "--verbose", action="store_true",
                   help="also show the library's progress records on standard error")


def check_computation_options(args: argparse.Namespace) -> None:
    if args.fieldlines < 3:
        raise UsageError(f"--fieldlines must be at least 3, got {args.fieldlines}")
    if args.n_eta < 2:
        raise UsageError(f"--n-eta must be at least 2, got {args.n_eta}")
    if getattr(args, "grid_refinement", None) is not None and args.grid_refinement < 1:
        raise UsageError(f"--grid-refinement must be at least 1, got {args.grid_refinement}")
    if getattr(args, "workers", None) is not None and args.workers < 1:
        raise UsageError(f"--workers must be at least 1, got {args.workers}")


def helicity_arg(values: List[str]) -> Any:
    """'auto' or the pair (M, N) from the --helicity words."""
    if len(values) == 1 and values[0].lower() == "auto":
        return "auto"
    if len(values) == 2:
        try:
            return int(values[0]), int(values[1])
        except ValueError:
            pass
    raise UsageError(f"--helicity takes 'auto' or two integers M N, got {' '.join(values)!r}")


def surfaces(args: argparse.Namespace) -> List[float]:
    """The surfaces of --s or --s-range, checked."""
    from . import _checks

    if getattr(args, "s", None) is not None:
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


# ---------------------------------------------------------------------------
# Output targets: checked before the first surface
# ---------------------------------------------------------------------------

def _same_file(a: Path, b: Path) -> bool:
    try:
        return os.path.samefile(a, b)
    except OSError:
        return a.expanduser().resolve() == b.expanduser().resolve()


def check_target(path: Optional[Path], option: str, inputs: Sequence[Any] = ()) -> None:
    """A file the command will write: its folder exists and takes files, it is no folder
    itself and not one of the input files (which it would overwrite)."""
    if path is None:
        return
    path = Path(path).expanduser()
    for given in inputs:
        if given is not None and _same_file(path, Path(given)):
            raise UsageError(f"{option}: {str(path)!r} is the input file; writing there would overwrite it. "
                             "Give another file name")
    if path.is_dir():
        raise UsageError(f"{option}: {str(path)!r} is a folder; give a file name in it, e.g. "
                         f"{str(path / ('profile' + (path.suffix or ('.csv' if option == '--csv' else '.png'))))!r}")
    parent = path.resolve().parent
    if not parent.is_dir():
        raise UsageError(f"{option}: folder {str(path.parent)!r} does not exist; create it first")
    if not os.access(parent, os.W_OK | os.X_OK):
        raise UsageError(f"{option}: folder {str(path.parent)!r} is not writable")
    if path.exists() and not os.access(path, os.W_OK):
        raise UsageError(f"{option}: {str(path)!r} exists and is not writable")


def check_plot_target(path: Optional[Path], inputs: Sequence[Any] = ()) -> None:
    """--plot: matplotlib is there and writes the file's format."""
    if path is None:
        return
    try:
        import matplotlib

        matplotlib.use("Agg")
        from matplotlib.backend_bases import FigureCanvasBase
    except ImportError:
        raise UsageError("--plot needs matplotlib (pip install 'vorn[plot]')") from None
    check_target(path, "--plot", inputs)
    suffix = Path(path).suffix.lower().lstrip(".")
    formats = FigureCanvasBase.get_supported_filetypes()
    if suffix and suffix not in formats:
        raise UsageError(f"--plot: matplotlib cannot write '.{suffix}' files; use one of "
                         f"{', '.join('.' + f for f in sorted(formats))}")


def check_outputs(args: argparse.Namespace, inputs: Sequence[Any]) -> None:
    check_plot_target(getattr(args, "plot", None), inputs)
    check_target(getattr(args, "csv", None), "--csv", inputs)


def save_figure(fig: Any, path: Path) -> None:
    import matplotlib.pyplot as plt

    fig.savefig(path, dpi=150, bbox_inches="tight")
    plt.close(fig)


# ---------------------------------------------------------------------------
# Writing
# ---------------------------------------------------------------------------

def out(text: str) -> None:
    """A result on standard output; a reader that stopped early (``| head``) ends the
    output, not the command, which finishes with its own status."""
    try:
        sys.stdout.write(text + "\n")
        sys.stdout.flush()
    except BrokenPipeError:
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())


def note(text: str) -> None:
    """A message on standard error."""
    sys.stderr.write(f"vorn: {text}\n")
    sys.stderr.flush()


def report_failures(s_values: Sequence[float], errors: Dict[int, BaseException]) -> None:
    """One line per failed surface on standard error, with its hint."""
    for k, err in sorted(errors.items()):
        text = str(err).splitlines()[0] if str(err) else ""
        note(f"surface s = {s_values[k]:g} failed: {type(err).__name__}: {cli_words(text)}")
        hint = getattr(err, "hint", None)
        if hint:
            note(f"hint: {cli_words(hint)}")


def report_withheld(rows: Sequence[Dict[str, Any]]) -> None:
    """The surfaces whose offsets were withheld, on standard error: the check's message once,
    what it found on each surface after it."""
    withheld = [row for row in rows if row.get("offsets_withheld")]
    if not withheld:
        return
    if len(withheld) == 1:
        row = withheld[0]
        note(f"offsets withheld on s = {row['s']:g} (A, B, Lambda_A, Lambda_B n/a; the other results stand): "
             f"{cli_words(row['offsets_withheld'])}")
        return
    found = []
    for row in withheld:
        m = re.search(r"sin part of (.*?) over the field-line label", row["offsets_withheld"])
        found.append(f"s = {row['s']:g}: {m.group(1) if m else row['offsets_withheld']}")
    note(f"offsets withheld on {len(withheld)} surfaces (A, B, Lambda_A, Lambda_B n/a; the other results "
         f"stand): the deviation from omnigeneity has a non-vanishing sin part over the field-line label, "
         f"which a stellarator-symmetric surface cannot have (more field lines may resolve it; --unsafe "
         f"keeps the raw values): " + "; ".join(found))
