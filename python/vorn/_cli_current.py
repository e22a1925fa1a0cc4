"""``vorn current``: the bootstrap current <j·B> on flux surfaces of a VMEC equilibrium."""
from __future__ import annotations

import argparse
import json
import math
import os
import re
import sys
from pathlib import Path
from typing import Any

__all__ = ["HELP", "DESCRIPTION", "add_arguments", "run"]

_TABLE = [("s", "s", ""), ("j_dot_b", "<j·B>", "T A/m^2"), ("trapped_fraction", "f_t", ""),
          ("geometric_factor", "g", "T m"), ("nu_e_star", "nu_e*", ""), ("nu_i_star", "nu_i*", "")]


HELP = "bootstrap current <j·B> on flux surfaces for given density and temperature profiles"
DESCRIPTION = ("Bootstrap current <j·B> (T A/m^2) in the 1/nu limit with Redl's coefficients: "
               "-(g/psi_a) [L31 dp/ds + L32 p_e dlnTe/ds + L34 alpha p_i dlnTi/ds], "
               "g = lambda_bB/f_t, the surface's collisionless coefficient over its trapped fraction "
               "((M G + N I)/(iota M - N) on an omnigenous surface). Surfaces where the coefficient does not "
               "hold are flagged (one warning line per flag on standard error). Profiles are power series in s "
               "(value = C0 + C1 s + C2 s^2 + ...). Example: vorn current wout.nc "
               "--ne 4.13e20 0 0 0 0 -4.13e20 --te 12e3 -12e3 --s 0.2 0.5 0.8")


def add_arguments(q: argparse.ArgumentParser) -> None:
    # Coefficients such as -4.13e20 are numbers, not options (argparse's own
    # pattern knows no exponents).
    q._negative_number_matcher = re.compile(r"^-(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?$")
    q.add_argument("wout", type=Path, help="VMEC output file (NetCDF)")
    q.add_argument("--ne", type=float, nargs="+", required=True, metavar="C",
                   help="electron density power series in s, m^-3")
    q.add_argument("--te", type=float, nargs="+", required=True, metavar="C",
                   help="electron temperature power series in s, eV")
    q.add_argument("--ti", type=float, nargs="+", default=None, metavar="C",
                   help="ion temperature power series in s, eV (default: Te)")
    q.add_argument("--zeff", type=float, default=1.0, metavar="Z", help="effective ion charge (default 1)")
    q.add_argument("--s", type=float, nargs="+", required=True, metavar="S",
                   help="flux surfaces, normalised toroidal flux in (0, 1]")
    q.add_argument("--helicity", nargs="+", default=["auto"], metavar="auto|M N",
                   help="helicity (M_pol, N_tor) of the |B| contours, or 'auto' (default)")
    q.add_argument("--collisionality", choices=("finite", "collisionless"), default="finite",
                   help="'finite' (default): Redl's coefficients at the profiles' collisionality; "
                        "'collisionless': nu* = 0")
    q.add_argument("--fieldlines", type=int, default=64, metavar="N",
                   help="largest number of field lines in the flock (default 64)")
    q.add_argument("--n-eta", type=int, default=100, metavar="N", help="points of the pitch grid (default 100)")
    q.add_argument("--unsafe", action="store_true",
                   help="count failed sanity checks of the flock's construction too, instead of stopping the surface")
    q.add_argument("--workers", type=int, default=None, metavar="N",
                   help="worker processes (default: one per core)")
    out = q.add_mutually_exclusive_group()
    out.add_argument("--json", action="store_true", help="print the results as JSON on standard output")
    out.add_argument("--csv", type=Path, metavar="FILE", help="write one row per surface to FILE")
    q.add_argument("--plot", type=Path, metavar="PNG", help="write <j·B>, f_t and nu_e* over s to this file")


def _json_number(x: Any) -> Any:
    x = float(x)
    return x if math.isfinite(x) else None


def _document(result: Any, title: str) -> dict:
    from .current import CURRENT_UNITS

    cols = result.columns()
    return {
        "title": title, "collisionality": result.collisionality,
        "collisionless_reason": result.collisionless_reason or None,
        "columns": {name: [_json_number(v) for v in values] for name, values in cols.items()},
        "units": {name: unit for name, (_, unit) in CURRENT_UNITS.items()},
        "helicity": result.helicity.tolist(), "collisionless": [bool(v) for v in result.collisionless],
        "flags": {name: [bool(v) for v in values] for name, values in result.flags.items()},
        "validity": result.validity,
        "errors": {str(k): f"{type(e).__name__}: {e}" for k, e in sorted(result.errors.items())},
    }


def _table(result: Any, title: str) -> str:
    lines = [title, "=" * len(title)]
    lines.append("  ".join(f"{sym + (f' [{unit}]' if unit else ''):>18}" for _, sym, unit in _TABLE))
    for k in range(len(result.s)):
        if k in result.errors:
            err = result.errors[k]
            lines.append(f"{result.s[k]:>18.6g}  failed: {type(err).__name__}: {str(err).splitlines()[0]}")
            continue
        validity = result.validity[k]
        lines.append("  ".join(f"{float(getattr(result, n)[k]):>18.8g}" for n, _, _ in _TABLE)
                     + (f"  ({validity})" if validity else ""))
    if result.collisionless_reason:
        lines += ["", f"Note: {result.collisionless_reason}."]
    return "\n".join(lines)


def run(args: argparse.Namespace) -> int:
    """Runs ``vorn current``: exit 0 when every surface was computed, 1 when some failed (the others are
    written), 2 for a mistake in the input (message on standard error), 130 on Ctrl-C."""
    try:
        return _run(args)
    except (OSError, ValueError, TypeError) as exc:
        print(f"vorn: error: {exc}", file=sys.stderr)
        return 2
    except KeyboardInterrupt as exc:
        partial = getattr(exc, "partial", None)
        done = f" after {int(partial.ok.sum())} of {len(partial.s)} surfaces" if partial is not None else ""
        print(f"vorn: interrupted{done}", file=sys.stderr)
        return 130


def _run(args: argparse.Namespace) -> int:
    from . import __version__
    from .equilibrium import Equilibrium
    from .cli import _helicity_arg
    from .kinetic import KineticProfiles

    profiles = KineticProfiles(ne=args.ne, Te=args.te, Ti=args.ti, zeff=args.zeff)
    if args.csv is not None and not args.csv.expanduser().resolve().parent.is_dir():
        raise ValueError(f"--csv: directory {str(args.csv.expanduser().parent)!r} does not exist; create it first")
    import warnings

    from .current import ValidityWarning

    with Equilibrium(args.wout) as eq, warnings.catch_warnings():
        warnings.simplefilter("ignore", ValidityWarning)  # said once per flag below
        result = eq.bootstrap_current(args.s, profiles, _helicity_arg(args.helicity),
                                      collisionality=args.collisionality, max_fieldlines=args.fieldlines,
                                      n_eta=args.n_eta, workers=args.workers, progress=sys.stderr.isatty(),
                                      unsafe=args.unsafe)
    title = f"vorn {__version__}: bootstrap current of {Path(args.wout).name} ({args.collisionality} collisionality)"
    if args.plot is not None:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt

        axes = result.plot()
        axes[0].figure.savefig(args.plot, dpi=120, bbox_inches="tight")
        plt.close(axes[0].figure)
    try:
        if args.json:
            print(json.dumps(_document(result, title), indent=2, allow_nan=False))
        elif args.csv is not None:
            result.to_csv(args.csv)
            print(f"{int(result.ok.sum())}/{len(result.s)} surfaces written to {args.csv}")
        else:
            print(_table(result, title))
        if args.plot is not None and not args.json:
            print(f"plot written to {args.plot}")
        sys.stdout.flush()
    except BrokenPipeError:
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
    from .current import VALIDITY_FLAGS

    for name, (text, meaning) in VALIDITY_FLAGS.items():
        where = result.s[result.flags[name]]
        if where.size:
            print(f"vorn: warning: {text} on s = {', '.join(f'{x:.6g}' for x in where)}: {meaning}", file=sys.stderr)
    for k, err in sorted(result.errors.items()):
        print(f"vorn: surface s = {float(result.s[k])!r} failed: {type(err).__name__}: {str(err).splitlines()[0]}",
              file=sys.stderr)
    return 1 if result.errors else 0
