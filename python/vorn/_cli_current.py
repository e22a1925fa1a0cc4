"""``vorn current`` (the bootstrap current <j·B> on flux surfaces) and ``vorn selfconsistent``
(equilibria whose toroidal current is their own bootstrap current)."""
from __future__ import annotations

import argparse
import csv
import os
import shutil
from pathlib import Path
from typing import Any, Callable, Dict, List, Optional

from ._cli_common import (Partial, UsageError, check_computation_options, check_outputs, check_target,
                          cli_words, computation_options, equilibrium_options, helicity_arg, note,
                          number_matcher, out, output_options, report_failures, report_withheld, save_figure,
                          surface_options, surfaces)

__all__ = ["HELP", "DESCRIPTION", "add_arguments", "run", "SC_HELP", "SC_DESCRIPTION", "add_sc_arguments",
           "run_sc"]

_TABLE = [("s", "s", ""), ("j_dot_b", "<j·B>", "T A/m^2"), ("trapped_fraction", "f_t", ""),
          ("geometric_factor", "g", "T m"), ("nu_e_star", "nu_e*", ""), ("nu_i_star", "nu_i*", "")]

HELP = "bootstrap current <j·B> on flux surfaces for given density and temperature profiles"
DESCRIPTION = ("Bootstrap current <j·B> (T A/m^2) in the 1/nu limit with Redl's coefficients: "
               "-(g/psi_a) [L31 dp/ds + L32 p_e dlnTe/ds + L34 alpha p_i dlnTi/ds], "
               "g = lambda_bB/f_t, the surface's collisionless coefficient over its trapped fraction "
               "((M G + N I)/(iota M - N) on an omnigenous surface). Surfaces where the coefficient does not "
               "hold are flagged (one warning line per flag on standard error). Profiles are power series in s "
               "(value = C0 + C1 s + C2 s^2 + ...). Example: vorn current wout.nc "
               "--ne 4.13e20 0 0 0 0 -4.13e20 --te 12e3 -12e3 --s 0.2 0.5 0.8. Exit status 1 when some "
               "surfaces failed, 130 on Ctrl-C (the finished surfaces are written first).")

SC_HELP = "a VMEC++ equilibrium whose toroidal current is its own bootstrap current"
SC_DESCRIPTION = ("Alternate VMEC++ fixed-boundary solves (pressure of the profiles, enclosed current "
                  "I_tor(s)) and vorn's bootstrap current <j·B> on the surfaces (--s/--s-range; default 12 "
                  "surfaces evenly spaced in sqrt(s)) until the current that carries <j·B> changes by less "
                  "than --tol. One line per solve on standard error, the final <j·B> table on standard "
                  "output; --output-dir keeps the final wout file, the current and the iterations. Needs "
                  "vorn[vmec]. Exit status 1 when the loop did not converge or VMEC++ found no equilibrium.")


def _profile_options(q: argparse.ArgumentParser) -> None:
    number_matcher(q)
    q.add_argument("--ne", type=float, nargs="+", required=True, metavar="C",
                   help="electron density power series in s, m^-3")
    q.add_argument("--te", type=float, nargs="+", required=True, metavar="C",
                   help="electron temperature power series in s, eV")
    q.add_argument("--ti", type=float, nargs="+", default=None, metavar="C",
                   help="ion temperature power series in s, eV (default: Te)")
    q.add_argument("--zeff", type=float, default=1.0, metavar="Z", help="effective ion charge (default 1)")
    q.add_argument("--collisionality", choices=("finite", "collisionless"), default="finite",
                   help="'finite' (default): Redl's coefficients at the profiles' collisionality; "
                        "'collisionless': nu* = 0")
    q.add_argument("--coefficient", choices=("general", "omnigenous"), default="general",
                   help="geometric factor g: 'general' (default), lambda_bB/f_t of the surface as it is; "
                        "'omnigenous', (M G + N I)/(iota M - N) of its helicity")


def add_arguments(q: argparse.ArgumentParser) -> None:
    equilibrium_options(q)
    _profile_options(q)
    surface_options(q)
    computation_options(q)
    output_options(q, "write <j·B>, f_t and nu_e* against s to this file")


def _kinetic(args: argparse.Namespace) -> Any:
    from .kinetic import KineticProfiles

    return KineticProfiles(ne=args.ne, Te=args.te, Ti=args.ti, zeff=args.zeff)


def _flags(row: Dict[str, Any]) -> str:
    names = [name.replace("_", "-") for name, v in row.items() if v is True]
    if row.get("offsets_withheld"):
        names.append("offsets-withheld")
    return ",".join(names) or "-"


def _table(result: Any, rows: List[Dict[str, Any]], title: str) -> str:
    lines = [title, "=" * len(title)]
    lines.append("  ".join(f"{sym + (f' [{unit}]' if unit else ''):>18}" for _, sym, unit in _TABLE) + "  flags")
    for k, row in enumerate(rows):
        if k in result.errors:
            err = result.errors[k]
            lines.append(f"{result.s[k]:>18.6g}  failed: {type(err).__name__}: "
                         f"{cli_words(str(err).splitlines()[0] if str(err) else '')}")
            continue
        lines.append("  ".join(f"{float(getattr(result, n)[k]):>18.8g}" for n, _, _ in _TABLE) + "  " + _flags(row))
    if result.collisionless_reason:
        lines += ["", f"Note: {result.collisionless_reason}."]
    if any(row.get("offsets_withheld") for row in rows):
        lines += ["", "offsets-withheld: the deviation's odd-part check failed on that surface; Lambda_A and "
                  "Lambda_B are n/a, the current stands."]
    return "\n".join(lines)


def emit_current(args: argparse.Namespace, command: str, result: Any, title: str, file: str,
                 extra: Optional[Dict[str, Any]] = None, plot: bool = True,
                 extra_units: Optional[Dict[str, str]] = None, geometry_only: bool = False) -> int:
    """Writes a BootstrapCurrent as --csv, --plot, --json or the table ask; returns the status.

    ``geometry_only``: the surfaces serve the self-consistent loop with their geometry, so
    one without plasma (no current, e.g. the boundary) has not failed.
    """
    from .kinetic import KineticProfileError

    from ._export import current_rows, current_units, dumps, json_document, write_csv

    rows = current_rows(result)
    units = current_units()
    if args.csv is not None:
        write_csv(args.csv, rows, units)
        note(f"CSV written to {args.csv} ({int(result.ok.sum())}/{len(result.s)} surfaces)")
    if args.plot is not None and plot and result.ok.any():
        axes = result.plot()
        save_figure(axes[0].figure, args.plot)
        note(f"plot written to {args.plot}")
    if args.json:
        for row in rows:
            if row["error"]:
                row["error"] = cli_words(row["error"])
        out(dumps(json_document(command, title, file, {**units, **(extra_units or {})}, rows,
                                collisionality=result.collisionality,
                                collisionless_reason=result.collisionless_reason or None,
                                complete=result.complete, **(extra or {}))))
    else:
        out(_table(result, rows, title))
    errors = dict(result.errors)
    if geometry_only:
        for k in [k for k, e in errors.items() if isinstance(e, KineticProfileError)]:
            note(f"no current on s = {result.s[k]:g} (no plasma there); its geometry was used")
            del errors[k]
    report_failures(result.s, errors)
    report_withheld(rows)
    return 1 if errors else 0


def run(args: argparse.Namespace) -> int:
    """Runs ``vorn current``: exit 0 when every surface was computed, 1 when some failed (the others are
    written), 2 for a mistake in the input (message on standard error), 130 on Ctrl-C."""
    import warnings

    from . import __version__
    from .current import VALIDITY_FLAGS, ValidityWarning
    from .equilibrium import Equilibrium

    check_computation_options(args)
    helicity = helicity_arg(args.helicity)
    s_values = surfaces(args)
    profiles = _kinetic(args)
    check_outputs(args, [args.wout])
    title = f"vorn {__version__}: bootstrap current of {Path(args.wout).name} ({args.collisionality} collisionality)"
    with Equilibrium(args.wout, grid_refinement=args.grid_refinement) as eq:
        file = str(Path(eq.path).resolve())
        extra = {"helicity": helicity if helicity == "auto" else list(helicity),
                 "grid_refinement": eq.grid_refinement}
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", ValidityWarning)  # said once per flag below
                result = eq.bootstrap_current(s_values, profiles, helicity, collisionality=args.collisionality,
                                              max_fieldlines=args.fieldlines, n_eta=args.n_eta,
                                              workers=args.workers, progress=not args.no_progress,
                                              unsafe=args.unsafe, coefficient=args.coefficient)
        except KeyboardInterrupt as exc:
            partial = getattr(exc, "partial", None)
            if partial is None:
                raise
            raise Partial(lambda: emit_current(args, "current", partial, title + ", interrupted", file, extra,
                                               plot=False),
                          f"after {int(partial.ok.sum())} of {len(partial.s)} surfaces") from None
    status = emit_current(args, "current", result, title, file, extra)
    for name, (text, meaning) in VALIDITY_FLAGS.items():
        where = result.s[result.flags[name]]
        if where.size:
            note(f"warning: {text} on s = {', '.join(f'{x:.6g}' for x in where)}: {meaning}")
    return status


# ---------------------------------------------------------------------------
# vorn selfconsistent
# ---------------------------------------------------------------------------

def add_sc_arguments(q: argparse.ArgumentParser) -> None:
    q.add_argument("input", type=Path, help="VMEC input file (INDATA namelist or VMEC++ JSON): the boundary, "
                                            "resolution and phiedge; its pressure and current are replaced")
    _profile_options(q)
    surface_options(q, required=False)
    q.add_argument("--helicity", nargs="+", default=["auto"], metavar="auto|M N",
                   help="helicity (M_pol, N_tor) of the |B| contours, or 'auto' (default)")
    q.add_argument("--grid-refinement", type=int, default=None, metavar="N",
                   help="angular grid refinement of the Boozer transformation (default: from the resolution)")
    computation_options(q, unsafe=False)
    q.add_argument("--max-iterations", type=int, default=10, metavar="N",
                   help="largest number of VMEC++ solves (default 10)")
    q.add_argument("--tol", type=float, default=1e-2, metavar="X",
                   help="stop when the enclosed current changes by less than X of its largest value (default 1e-2)")
    q.add_argument("--output-dir", type=Path, default=None, metavar="DIR",
                   help="write the final wout file, bootstrap_current.csv and iterations.csv into DIR "
                        "(created when missing; its parent must exist)")
    output_options(q, "write the final <j·B>, f_t and nu_e* against s to this file")


def _check_output_dir(path: Optional[Path], inputs: List[Any]) -> None:
    if path is None:
        return
    path = path.expanduser()
    if path.exists() and not path.is_dir():
        raise UsageError(f"--output-dir: {str(path)!r} is a file, not a folder")
    if not path.exists() and not path.resolve().parent.is_dir():
        raise UsageError(f"--output-dir: folder {str(path.parent)!r} does not exist; create it first")
    if path.exists() and not os.access(path, os.W_OK | os.X_OK):
        raise UsageError(f"--output-dir: folder {str(path)!r} is not writable")
    if path.exists():
        for name in ("bootstrap_current.csv", "iterations.csv"):
            check_target(path / name, "--output-dir", inputs)


def _write_output_dir(path: Path, result: Any, input_path: Path) -> None:
    from ._export import current_rows, current_units, write_csv

    path = path.expanduser()
    path.mkdir(exist_ok=True)
    if result.equilibrium is not None:
        base = input_path.name.removeprefix("input.")
        base = base[:-5] if base.endswith(".json") else base
        wout = path / f"wout_{base}_selfconsistent.nc"
        shutil.copyfile(result.equilibrium.source.wout_path, wout)
        note(f"final equilibrium written to {wout}")
    if result.bootstrap is not None:
        write_csv(path / "bootstrap_current.csv", current_rows(result.bootstrap), current_units())
    with open(path / "iterations.csv", "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["solve", "total_current_solved [A]", "total_current_bootstrap [A]", "change",
                    "solve_time [s]", "current_time [s]"])
        for it in result.history:
            w.writerow([it.index + 1, repr(float(it.current.total)), repr(float(it.next_current.total)),
                        repr(float(it.change)), f"{it.solve_seconds:.3f}", f"{it.current_seconds:.3f}"])
    note(f"bootstrap_current.csv and iterations.csv written to {path}")


def run_sc(args: argparse.Namespace) -> int:
    """Runs ``vorn selfconsistent``: 0 converged, 1 not converged or no equilibrium, 2 bad input, 130 Ctrl-C."""
    from . import __version__
    from ._vmecpp import VmecSolveError
    from .self_consistent import SelfConsistencyError, self_consistent_bootstrap

    check_computation_options(args)
    if args.max_iterations < 1:
        raise UsageError(f"--max-iterations must be at least 1, got {args.max_iterations}")
    if not args.tol > 0:
        raise UsageError(f"--tol must be positive, got {args.tol:g}")
    helicity = helicity_arg(args.helicity)
    s_values = surfaces(args) if (args.s is not None or args.s_range is not None) else None
    profiles = _kinetic(args)
    if not args.input.is_file():
        raise UsageError(f"no such VMEC input file: {str(args.input)!r}")
    check_outputs(args, [args.input])
    _check_output_dir(args.output_dir, [args.input])
    name = args.input.name
    file = str(args.input.resolve())

    def finish(result: Any, title: str, status: int) -> int:
        if args.output_dir is not None and result.history:
            _write_output_dir(args.output_dir, result, args.input)
        extra = {"converged": result.converged, "solves": result.solves,
                 "change": result.change if result.history else None, "tol": args.tol,
                 "total_current": float(result.current.total) if result.current is not None else None}
        if result.bootstrap is None:
            return status
        return max(status, emit_current(args, "selfconsistent", result.bootstrap, title, file, extra,
                                        extra_units={"total_current": "A", "change": "", "tol": ""},
                                        geometry_only=True))

    try:
        result = self_consistent_bootstrap(args.input, profiles, surfaces=s_values, tol=args.tol,
                                           max_iterations=args.max_iterations, helicity=helicity,
                                           collisionality=args.collisionality, max_fieldlines=args.fieldlines,
                                           n_eta=args.n_eta, workers=args.workers, coefficient=args.coefficient,
                                           progress=not args.no_progress, grid_refinement=args.grid_refinement)
    except KeyboardInterrupt as exc:
        partial = getattr(exc, "partial", None)
        if partial is None or not partial.history:
            raise
        raise Partial(lambda: finish(partial, f"vorn {__version__}: self-consistent bootstrap of {name}, "
                                              f"interrupted after {partial.solves} solves", 130),
                      f"after {partial.solves} solves") from None
    except (SelfConsistencyError, VmecSolveError, RuntimeError) as exc:
        note(f"error: {cli_words(str(exc))}")
        partial = getattr(exc, "partial", None)
        if partial is not None and partial.history:
            try:
                finish(partial, f"vorn {__version__}: self-consistent bootstrap of {name}, NOT converged "
                                f"after {partial.solves} solves (change {partial.change:.2e}, tol {args.tol:g})", 1)
            finally:
                partial.close()
        return 1
    with result:
        title = (f"vorn {__version__}: self-consistent bootstrap of {name}, converged in {result.solves} solves "
                 f"(change {result.change:.2e} < tol {args.tol:g}), total current {result.current.total:.6g} A, "
                 f"{args.collisionality} collisionality")
        return finish(result, title, 0)
