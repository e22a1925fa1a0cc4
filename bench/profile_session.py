"""Speed of the session layer: a radial profile in worker processes, and the
cost of one worker round trip.

Measured in one run, on one machine:

1. profile ratio = wall time of a 20-surface profile on 2 workers
                   / (one load + the coefficients of 10 surfaces, serial).
   Each worker loads once and serves half the surfaces, so the ideal is 1;
   the target is <= 1.3 (a reload per surface would give about 10).
2. round-trip overhead = median time of ``eq.coefficients(s)`` through the
   worker minus the median time of the same computation in this process
   (target <= 20 ms), and the bare round trip of an empty request.

Usage: python bench/profile_session.py [--wout FILE] [--surfaces 20] [--workers 2] [--repeat 7] [--json OUT]
"""
from __future__ import annotations

import argparse
import json
import math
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
    p.add_argument("--repeat", type=int, default=15, help="calls per side for the round-trip overhead")
    p.add_argument("--rt-fieldlines", type=int, default=16,
                   help="field lines of the round-trip calls (small, so that load noise stays small)")
    p.add_argument("--rt-n-eta", type=int, default=20)
    p.add_argument("--skip-profile", action="store_true", help="measure the round trip only")
    p.add_argument("--json", type=Path, help="also write the figures to this JSON file")
    p.add_argument("--no-results", action="store_true",
                   help="do not record the figures under the key profile_session of bench/results.json")
    args = p.parse_args(argv)

    import vorn

    warnings.simplefilter("ignore", vorn.LibraryWarning)
    kw = dict(max_fieldlines=args.fieldlines, n_eta=args.n_eta)
    surfaces = list(np.linspace(0.05, 1.0, args.surfaces))
    figures = {"wout": args.wout.name, "surfaces": args.surfaces, "workers": args.workers,
               "fieldlines": args.fieldlines, "n_eta": args.n_eta, "cpus": os.cpu_count(),
               "load_average_1min": os.getloadavg()[0]}

    helicity = (1, 0)
    with vorn.Equilibrium(args.wout) as eq:
        t = time.perf_counter()
        eq.load()
        load = time.perf_counter() - t
        grid_refinement = eq.grid_refinement
        first = eq.coefficients(0.5, **kw)  # the helicity "auto" picks, used throughout
        helicity = (first.m_pol, first.n_tor)
        half = surfaces[::2][: (args.surfaces + 1) // 2]
        serial_half = wall = math.nan
        if not args.skip_profile:
            # One load and the serial cost of half the surfaces, in one worker.
            t = time.perf_counter()
            for s in half:
                eq.coefficients(float(s), helicity, **kw)
            serial_half = time.perf_counter() - t
    figures.update(load_s=load, serial_half_s=serial_half, helicity=list(helicity),
                   grid_refinement=grid_refinement)
    if not args.skip_profile:
        with vorn.Equilibrium(args.wout) as eq:
            t = time.perf_counter()
            profile = eq.profile(surfaces, helicity, workers=args.workers, progress=False, **kw)
            wall = time.perf_counter() - t
        figures.update(profile_failed=len(profile.errors))
    figures.update(profile_wall_s=wall, profile_ratio=wall / (load + serial_half))

    # Round trip: the same surface through the worker and in this process,
    # alternating, so that a change of the machine's load hits both sides.
    s, rt = 0.5, dict(max_fieldlines=args.rt_fieldlines, n_eta=args.rt_n_eta)
    field = vorn.BoozerField(args.wout, s, grid_refinement=grid_refinement)
    through, inproc, pings = [], [], []
    with vorn.Equilibrium(args.wout) as eq:
        eq.coefficients(s, helicity, **rt)
        for _ in range(args.repeat):
            t = time.perf_counter()
            eq.coefficients(s, helicity, **rt)
            through.append(time.perf_counter() - t)
            t = time.perf_counter()
            vorn.bootstrap_coefficients(field, *helicity, **rt)
            inproc.append(time.perf_counter() - t)
        worker = eq._worker
        for _ in range(50):
            t = time.perf_counter()
            worker.submit("ping")
            worker.wait(check=0.1)
            pings.append(time.perf_counter() - t)
    field.close()
    figures.update(call_worker_median_s=statistics.median(through), call_in_process_median_s=statistics.median(inproc),
                   round_trip_overhead_ms=1e3 * (statistics.median(through) - statistics.median(inproc)),
                   empty_round_trip_median_ms=1e3 * statistics.median(pings))

    print(f"vorn session benchmark: {args.wout.name}, {args.surfaces} surfaces, {args.workers} workers, "
          f"{args.fieldlines} field lines, n_eta {args.n_eta}, grid refinement {grid_refinement}, "
          f"load average {figures['load_average_1min']:.1f} on {figures['cpus']} CPUs")
    print(f"  one load (worker start + Boozer transformation)   {load:8.2f} s")
    print(f"  coefficients of {len(half)} surfaces, serial, loaded      {serial_half:8.2f} s")
    print(f"  profile of {args.surfaces} surfaces on {args.workers} workers             {wall:8.2f} s")
    print(f"  profile ratio (target <= 1.3)                    {figures['profile_ratio']:8.2f}")
    print(f"  round trip with {args.rt_fieldlines} field lines, n_eta {args.rt_n_eta}, {args.repeat} calls each side:")
    print(f"  coefficients(s) through the worker, median       {1e3 * figures['call_worker_median_s']:8.1f} ms")
    print(f"  the same in this process, median                 {1e3 * figures['call_in_process_median_s']:8.1f} ms")
    print(f"  round-trip overhead (target <= 20 ms)            {figures['round_trip_overhead_ms']:8.1f} ms")
    print(f"  empty request round trip, median                 {figures['empty_round_trip_median_ms']:8.2f} ms")
    if args.json:
        args.json.write_text(json.dumps(figures, indent=2))
    if not args.no_results:
        sys.path.insert(0, str(Path(__file__).resolve().parent))
        from _results import update_results

        update_results("profile_session", figures)
    return 0


if __name__ == "__main__":
    sys.exit(main())
