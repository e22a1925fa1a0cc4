"""Cost of the bootstrap current over the cost of the coefficients it is built on.

Measured in one run, on one machine:

current ratio = wall time of ``eq.bootstrap_current`` on 20 surfaces
                / wall time of ``eq.profile`` on the same 20 surfaces,
each on 2 workers and a fresh Equilibrium (so both pay the same loads).
The current adds per surface a 64 x 64 |B| sample for <1/B> and the |B|
extremes, and Redl's formula in the parent; the target is <= 1.1. With
``--repeat`` > 1 the two are measured alternately (ABBA) and the medians
compared.

On a busy machine the wall times carry the noise of the other work; the
in-process ratio is the robust figure: on 5 surfaces, alternately,
the coefficients alone and the coefficients plus the surface geometry
(:func:`vorn.bootstrap.surface_geometry`), in this process.

Usage: python bench/current_profile.py [--wout FILE] [--surfaces 20] [--workers 2] [--repeat 1] [--json OUT]
"""
from __future__ import annotations

import argparse
import json
import os
import statistics
import sys
import time
import warnings
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
DEFAULT_WOUT = ROOT / "tests" / "data" / "vmec" / "wout_LandremanPaul2021_QA_lowres.nc"


def main(argv=None) -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--wout", type=Path, default=DEFAULT_WOUT)
    p.add_argument("--surfaces", type=int, default=20)
    p.add_argument("--workers", type=int, default=2)
    p.add_argument("--fieldlines", type=int, default=64)
    p.add_argument("--n-eta", type=int, default=100)
    p.add_argument("--repeat", type=int, default=1, help="alternating pairs of runs")
    p.add_argument("--json", type=Path, help="also write the figures to this JSON file")
    p.add_argument("--no-results", action="store_true",
                   help="do not record the figures under the key current_profile of bench/results.json")
    args = p.parse_args(argv)

    import vorn

    warnings.simplefilter("ignore", vorn.LibraryWarning)
    kw = dict(max_fieldlines=args.fieldlines, n_eta=args.n_eta, workers=args.workers, progress=False)
    surfaces = list(np.linspace(0.05, 1.0, args.surfaces))
    helicity = (1, 0)
    # Profiles that stay positive up to s = 1, so that every surface has a current.
    profiles = vorn.KineticProfiles(ne=[1e20, 0, -0.9e20], Te=[5e3, -4.5e3])
    figures = {"wout": args.wout.name, "surfaces": args.surfaces, "workers": args.workers,
               "fieldlines": args.fieldlines, "n_eta": args.n_eta, "cpus": os.cpu_count(),
               "load_average_1min": os.getloadavg()[0], "repeat": args.repeat}
    profile_s, current_s = [], []

    def run_profile():
        with vorn.Equilibrium(args.wout) as eq:
            t = time.perf_counter()
            result = eq.profile(surfaces, helicity, **kw)
            profile_s.append(time.perf_counter() - t)
        return result

    def run_current():
        with vorn.Equilibrium(args.wout) as eq:
            t = time.perf_counter()
            result = eq.bootstrap_current(surfaces, profiles, helicity, **kw)
            current_s.append(time.perf_counter() - t)
        return result

    for k in range(args.repeat):
        if k % 2 == 0:
            prof, cur = run_profile(), run_current()
        else:
            cur, prof = run_current(), run_profile()
    ratio = statistics.median(current_s) / statistics.median(profile_s)

    from vorn.bootstrap import surface_geometry

    coef_s, geom_s = [], []
    field = vorn.BoozerField(args.wout, 0.5)
    for s in np.linspace(0.2, 0.9, 5):
        field.fix_to_surface(float(s))
        t = time.perf_counter()
        c = vorn.bootstrap_coefficients(field, *helicity, max_fieldlines=args.fieldlines, n_eta=args.n_eta)
        coef_s.append(time.perf_counter() - t)
        t = time.perf_counter()
        surface_geometry(field, c)
        geom_s.append(time.perf_counter() - t)
    field.close()
    in_process = (sum(coef_s) + sum(geom_s)) / sum(coef_s)
    figures.update(coefficients_in_process_s=coef_s, geometry_in_process_s=geom_s,
                   current_ratio_in_process=in_process)
    figures.update(profile_wall_s=profile_s, current_wall_s=current_s, current_ratio=ratio,
                   profile_failed=len(prof.errors), current_failed=len(cur.errors),
                   load_average_1min_after=os.getloadavg()[0])
    print(f"vorn current benchmark: {args.wout.name}, {args.surfaces} surfaces, {args.workers} workers, "
          f"{args.fieldlines} field lines, n_eta {args.n_eta}, load average {figures['load_average_1min']:.1f} "
          f"on {figures['cpus']} CPUs")
    print(f"  coefficient profile, median of {args.repeat}              {statistics.median(profile_s):8.2f} s")
    print(f"  bootstrap current, median of {args.repeat}                {statistics.median(current_s):8.2f} s")
    print(f"  current ratio (target <= 1.1)                    {ratio:8.3f}")
    print(f"  in process: coefficients of 5 surfaces           {sum(coef_s):8.2f} s")
    print(f"  in process: their surface geometry               {sum(geom_s):8.3f} s")
    print(f"  in-process current ratio (target <= 1.1)         {in_process:8.3f}")
    if args.json:
        args.json.write_text(json.dumps(figures, indent=2))
    if not args.no_results:
        sys.path.insert(0, str(Path(__file__).resolve().parent))
        from _results import update_results

        update_results("current_profile", figures)
    return 0


if __name__ == "__main__":
    sys.exit(main())
