"""Command line: ``vorn compute`` and ``vorn demo``."""
from __future__ import annotations

import argparse
import contextlib
import json
import math
import os
import sys
from pathlib import Path
from typing import Any, Dict, Iterator, List, Optional

from . import __version__
from .coefficients import COEFFICIENT_INFO, BootstrapCoefficients

_SECTIONS = [
    ("Case", ["m_pol", "n_tor", "nfp", "iota", "flock_iota", "origin", "n_fieldlines", "n_eta", "r",
              "psi_tor_edge", "sign_sqrtg", "eta_b"]),
    ("Surface averages", ["avg_b_squared", "avg_lambda_b", "avg_nabla_s"]),
    ("Coefficients", ["dr_datheta", "trapped_fraction", "lambda_lc", "non_omnigenous_remainder",
                      "deviation_a", "deviation_b", "lambda_a", "lambda_b", "lambda_s", "nu_star_crit"]),
    ("Diagnostics", ["split_maxima", "sanity_check_failed"]),
]


def _format(value: Any) -> str:
    if isinstance(value, bool) or value is None:
        return {True: "yes", False: "no", None: "-"}[value]
    if isinstance(value, int):
        return str(value)
    if isinstance(value, float) and math.isnan(value):
        return "n/a"
    if isinstance(value, tuple):
        return "(" + ", ".join(f"{v:.5g}" for v in value) + ")"
    return f"{value: .10g}"


def format_table(result: BootstrapCoefficients, title: str) -> str:
    """The coefficients as a readable text table: symbol, value, unit, meaning."""
    values = result.as_dict()
    lines = [title, "=" * len(title)]
    for section, names in _SECTIONS:
        lines.append("")
        lines.append(section)
        for name in names:
            info = COEFFICIENT_INFO[name]
            unit = f"[{info.unit}]" if info.unit else ""
            lines.append(f"  {info.symbol:<16} {_format(values[name]):>18} {unit:<12} {info.definition}")
    if math.isnan(values["avg_nabla_s"]):
        lines += ["", "n/a: not available for this field (a Fourier field carries no |grad s|)."]
    if result.split_maxima:
        lines += ["", "Note: some field line had more than two |B| maxima in its window; the deviation",
                  "from omnigeneity and the offset coefficients cannot be trusted."]
    return "\n".join(lines)


def _json_ready(values: Dict[str, Any]) -> Dict[str, Any]:
    return {k: (list(v) if isinstance(v, tuple) else None if isinstance(v, float) and not math.isfinite(v) else v)
            for k, v in values.items()}


@contextlib.contextmanager
def _library_output_to_stderr(active: bool) -> Iterator[None]:
    """Sends what the library writes to standard output to standard error.

    The library writes its progress lines and warnings to file descriptor 1;
    with ``--json`` standard output must hold the JSON document alone.
    """
    if not active:
        yield
        return
    sys.stdout.flush()
    saved = os.dup(1)
    try:
        os.dup2(2, 1)
        yield
    finally:
        sys.stdout.flush()
        os.dup2(saved, 1)
        os.close(saved)


def _cli_words(hint: str) -> str:
    """A hint written for the Python interface, in the words of the command line."""
    return hint.replace('helicity="auto"', "--helicity auto").replace("unsafe=True", "--unsafe")


def _parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="vorn",
        description="Bootstrap-current coefficients of near-omnigenous stellarators (1/nu regime).")
    p.add_argument("--version", action="version", version=f"vorn {__version__}")
    sub = p.add_subparsers(dest="command", required=True)

    def common(q: argparse.ArgumentParser) -> None:
        q.add_argument("--fieldlines", type=int, default=64, metavar="N",
                       help="largest number of field lines in the flock (default 64)")
        q.add_argument("--n-eta", type=int, default=100, metavar="N",
                       help="points of the pitch (eta) grid (default 100)")
        q.add_argument("--unsafe", action="store_true",
                       help="count failed physics sanity checks instead of stopping")
        q.add_argument("--json", action="store_true", help="print the results as JSON")
        q.add_argument("--plot", metavar="PNG", type=Path,
                       help="write |B| over one field period with the flock's field lines to this file")

    c = sub.add_parser("compute", help="coefficients of one flux surface of a VMEC equilibrium",
                       description="Load a VMEC equilibrium, transform it to Boozer coordinates and "
                                   "compute every coefficient on one flux surface.")
    c.add_argument("wout", type=Path, help="VMEC output file (NetCDF)")
    c.add_argument("--s", type=float, required=True, help="flux surface, normalised toroidal flux in (0, 1]")
    c.add_argument("--helicity", nargs="+", default=["auto"], metavar="auto|M N",
                   help="helicity (M_pol, N_tor) of the |B| contours, e.g. 1 0 for quasi-axisymmetry, "
                        "0 NFP for a mirror-like field, or 'auto' (default): chosen from the topology of the "
                        "|B| contours on the surface")
    c.add_argument("--grid-refinement", type=int, default=None, metavar="N",
                   help="angular grid refinement of the Boozer transformation (default: chosen from "
                        "the file's mpol, ntor and ns so that |B| converges)")
    c.add_argument("--sign-sqrtg", type=int, choices=(1, -1), default=None,
                   help="sign of the Jacobian (default: the Boozer field's own)")
    common(c)

    d = sub.add_parser("demo", help="the same computation on the built-in quasi-axisymmetric field",
                       description="Run the computation on a built-in field: the largest Boozer |B| "
                                   "harmonics of s = 0.5 of the LandremanPaul2021 QA equilibrium.")
    common(d)
    return p


def _helicity_arg(values: List[str]) -> Any:
    """'auto' or the pair (M, N) from the --helicity words."""
    if len(values) == 1 and values[0].lower() == "auto":
        return "auto"
    if len(values) == 2:
        try:
            return int(values[0]), int(values[1])
        except ValueError:
            pass
    raise ValueError(f"--helicity takes 'auto' or two integers M N, got {' '.join(values)!r}")


def _plot(field: Any, result: BootstrapCoefficients, iota: Optional[float], fieldlines: int,
          path: Path) -> None:
    """Draws the flock of the printed results: built again with the same field,
    iota, helicity and line count, it is the same flock."""
    from .flock import Flock
    from .plot import plot_surface

    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    from ._surface_frame import frame_field, surface_frame

    # Where the flock was built in shifted or reflected angles, it is drawn there.
    frame = surface_frame(field, result.m_pol, result.n_tor, result.iota if iota is None else iota, result.nfp)
    with contextlib.ExitStack() as stack:
        work = field
        if not frame.is_identity:
            work = stack.enter_context(frame_field(field, frame, result.iota if iota is None else iota))
        with Flock(work, iota, result.m_pol, result.n_tor, max_fieldlines=fieldlines) as flock:
            ax = plot_surface(work, flock, b_unit="T")  # a Boozer field, or the demo's Boozer harmonics
            if not frame.is_identity:
                theta_0, phi_0 = frame.origin
                ax.set_title(ax.get_title() + f"\nangles {'reflected and ' if frame.orientation < 0 else ''}"
                             f"shifted to the origin (theta, phi) = ({theta_0:.4g}, {phi_0:.4g}) rad", fontsize=8)
            ax.figure.savefig(path, dpi=120, bbox_inches="tight")
            plt.close(ax.figure)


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
            _plot(field, result, None, fieldlines, Path(plot))
    return result


def _echo_records(lines: List[str]) -> None:
    """The library's records, as printed, on standard error."""
    sys.stderr.write("".join(line + "\n" for line in lines))
    sys.stderr.flush()


def _compute(args: argparse.Namespace) -> Any:
    """Loads the equilibrium in a worker process and computes the surface there."""
    from . import _checks
    from .equilibrium import Equilibrium

    if args.grid_refinement is not None:
        _checks.integer("--grid-refinement", args.grid_refinement, minimum=1)
    eq = Equilibrium(args.wout, grid_refinement=args.grid_refinement)
    s = _checks.flux_surface("--s", args.s)
    helicity = eq._coefficient_args(_helicity_arg(args.helicity), args.fieldlines, args.n_eta, args.unsafe)["helicity"]
    eq._line_handler = _echo_records
    with eq:
        result = eq._call("vorn.cli:compute_in_worker", f"compute(s={s!r}, helicity={helicity!r})", s=s,
                          helicity=helicity, fieldlines=args.fieldlines, n_eta=args.n_eta,
                          sign_sqrtg=args.sign_sqrtg, unsafe=args.unsafe,
                          plot=None if args.plot is None else str(args.plot.resolve()))
    chosen = "chosen from the |B| contours" if helicity == "auto" else "given"
    title = (f"vorn {__version__}: {Path(eq.path).name}, s = {s:g}, helicity (M_pol, N_tor) = "
             f"({result.m_pol}, {result.n_tor}) {chosen}, grid refinement {eq.grid_refinement}")
    meta = {"helicity": [result.m_pol, result.n_tor], "helicity_source": "auto" if helicity == "auto"
            else "given", "grid_refinement": eq.grid_refinement}
    return result, title, meta


def _demo(args: argparse.Namespace) -> Any:
    """The built-in field, computed in this process (it cannot stop the library)."""
    from .coefficients import bootstrap_coefficients
    from .demo import DEMO_CONSTANTS, demo_field

    c = DEMO_CONSTANTS
    with _library_output_to_stderr(args.json):
        field = demo_field()
        m_pol, n_tor, iota = c["m_pol"], c["n_tor"], c["iota"]
        result = bootstrap_coefficients(field, m_pol, n_tor, iota=iota, max_fieldlines=args.fieldlines,
                                        n_eta=args.n_eta, r=c["r"], psi_tor_edge=c["psi_tor_edge"],
                                        sign_sqrtg=c["sign_sqrtg"], dr_datheta=c["dr_datheta"],
                                        unsafe=args.unsafe)
        if args.plot is not None:
            from .safety import unsafe_mode

            with unsafe_mode() if args.unsafe else contextlib.nullcontext():
                _plot(field, result, iota, args.fieldlines, args.plot)
    title = (f"vorn {__version__} demo: built-in field ({c['source']}, 16 Boozer harmonics), "
             f"helicity (M_pol, N_tor) = ({m_pol}, {n_tor})")
    return result, title, {"helicity": [m_pol, n_tor], "helicity_source": "given"}


def main(argv: Optional[List[str]] = None) -> int:
    """Entry point of the ``vorn`` command.

    Exit status 0 on success, 2 for a mistake in the input or a library
    stop (the message and a hint on standard error), 130 on Ctrl-C.
    """
    args = _parser().parse_args(argv)
    from ._stops import LibraryStop

    if args.plot is not None:
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            print("vorn: --plot needs matplotlib (pip install 'vorn[plot]')", file=sys.stderr)
            return 2
        # Checked before the computation, not after it: a missing directory
        # would otherwise lose a finished result.
        if not args.plot.expanduser().resolve().parent.is_dir():
            print(f"vorn: --plot: directory {str(args.plot.expanduser().parent)!r} does not exist; "
                  "create it first", file=sys.stderr)
            return 2
    try:
        result, title, meta = _compute(args) if args.command == "compute" else _demo(args)
    except LibraryStop as stop:
        headline = str(stop).splitlines()[0]
        print(f"vorn: error: {headline}", file=sys.stderr)
        if stop.hint:
            print(f"vorn: hint: {_cli_words(stop.hint)}", file=sys.stderr)
        return 2
    except (OSError, ValueError, TypeError) as exc:
        print(f"vorn: error: {exc}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print("vorn: interrupted", file=sys.stderr)
        return 130
    try:
        if args.json:
            units = {name: COEFFICIENT_INFO[name].unit for name in result.as_dict()}
            doc = {"title": title, **meta, **_json_ready(result.as_dict()), "units": units}
            print(json.dumps(doc, indent=2, allow_nan=False))
        else:
            print(format_table(result, title))
            if args.plot is not None:
                print(f"\nplot written to {args.plot}")
        sys.stdout.flush()
    except BrokenPipeError:  # the reader (e.g. `head`) stopped early
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
    return 0


if __name__ == "__main__":
    sys.exit(main())
