"""Where a user waits: the call after a library stop, and the self-consistent loop.

Measured in one run, on one machine:

1. stop cost = wall time of the first call after a library stop
               / wall time of the first call of a fresh equilibrium (its load included).
   W7-X (wout_W7X_standard_vmecpp.nc, grid refinement from the file: 8),
   coefficients on s = 0.3 (64 field lines, n_eta 100); the stop is
   coefficients on s = 0.5 in safe mode, which stops on the odd part of the
   deviation from omnigeneity. The worker keeps the loaded equilibrium in a
   process that never computes and computes in a forked child, so a stop
   costs a fork, not a load: target <= 0.2 (a reload gives about 1).
2. loop ratio = wall time of the whole self-consistent loop (every solve and
                every <j·B>) / wall time of its first iteration.
   The reactor-scale QA input (input.LandremanPaul2021_QA_reactorScale_lowres)
   at ns = 12 (one multigrid step, ftol 1e-11), the drift-kinetic
   reference's profiles n_e = 1e20 (1 - s^5) m^-3, T_e = T_i = 12 keV (1 - s),
   tol 1e-2, the default 12 surfaces, helicity (1, 0), VMEC++ on one thread.
   One solver process imports VMEC++ once and hot-restarts every solve from
   the last. Target <= 2. The final total current is compared with the one
   of the loop before these changes (same settings).

Usage: python bench/session_speed.py [--rows stop loop] [--no-results]
The figures go to the key "session_speed" of bench/results.json.
"""
from __future__ import annotations

import argparse
import os
import sys
import time
import warnings
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
DATA = ROOT / "tests" / "data" / "vmec"
W7X = DATA / "wout_W7X_standard_vmecpp.nc"
QA_INPUT = DATA / "input.LandremanPaul2021_QA_reactorScale_lowres"
# The loop's final total current (A) with the code before the solver process and
# the hot restart (4 solves, change 3.8e-3), same settings as below.
QA_TOTAL_BEFORE = -1.8626248e6


def _timed(fn):
    t = time.perf_counter()
    try:
        value = fn()
    except Exception as exc:  # the stop is part of the measurement
        value = exc
    return time.perf_counter() - t, value


def measure_stop(repeat: int) -> dict:
    import vorn

    kw = dict(max_fieldlines=64, n_eta=100)
    out = {"wout": W7X.name, "call": "coefficients(0.3)", "stop": "coefficients(0.5), safe mode"}
    with vorn.Equilibrium(W7X) as eq:
        out["grid_refinement"] = eq.grid_refinement
        first, _ = _timed(lambda: eq.coefficients(0.3, **kw))
        warm, _ = _timed(lambda: eq.coefficients(0.3, **kw))
        stops, after = [], []
        for _ in range(repeat):
            t_stop, stop = _timed(lambda: eq.coefficients(0.5, **kw))
            if not isinstance(stop, vorn.LibraryStop):
                raise RuntimeError(f"coefficients(0.5) on W7-X no longer stops ({stop!r}): choose another stop")
            stops.append(t_stop)
            t_after, value = _timed(lambda: eq.coefficients(0.3, **kw))
            if isinstance(value, Exception):
                raise value
            after.append(t_after)
    out.update(first_call_s=first, warm_call_s=warm, stop_call_s=min(stops), after_stop_s=after,
               stop_ratio=min(after) / first, stop_headline=str(stop).splitlines()[0][:160])
    print(f"  W7-X, grid refinement {out['grid_refinement']}: first call (load included) {first:7.2f} s, "
          f"warm {warm:6.2f} s, the stopping call {min(stops):6.2f} s")
    print(f"  first call after a stop {min(after):6.2f} s (least of {repeat})   "
          f"stop ratio {out['stop_ratio']:.3f} (target <= 0.2)")
    return out


def measure_loop() -> dict:
    import vmecpp

    import vorn

    vi = vmecpp.VmecInput.from_file(QA_INPUT)
    vi = vi.model_copy(update=dict(ns_array=np.array([12]), ftol_array=np.array([1e-11]),
                                   niter_array=np.array([5000])))
    profiles = vorn.KineticProfiles(ne=[1e20, 0, 0, 0, 0, -1e20], Te=[12e3, -12e3])
    t = time.perf_counter()
    result = vorn.self_consistent_bootstrap(vi, profiles, tol=1e-2, helicity=(1, 0), max_threads=1,
                                            progress=True)
    whole = time.perf_counter() - t
    with result:
        rows = [{"solve": it.index + 1, "vmec_iterations": it.vmec_iterations, "restarted": it.restarted,
                 "solve_s": it.solve_seconds, "current_s": it.current_seconds, "change": it.change,
                 "total_current_A": it.next_current.total} for it in result.history]
        first = result.history[0].solve_seconds + result.history[0].current_seconds
        total = result.current.total
    out = {"input": QA_INPUT.name, "ns": 12, "tol": 1e-2, "vmec_threads": 1, "solves": len(rows),
           "converged": result.converged, "iterations": rows, "whole_loop_s": whole, "first_iteration_s": first,
           "loop_ratio": whole / first, "total_current_A": total, "total_current_before_A": QA_TOTAL_BEFORE,
           "total_current_relative_difference": abs(total / QA_TOTAL_BEFORE - 1)}
    for r in rows:
        print(f"  solve {r['solve']}: {r['vmec_iterations']:5d} VMEC++ iterations "
              f"({'restart' if r['restarted'] else 'scratch'}) {r['solve_s']:6.2f} s, <j·B> {r['current_s']:6.2f} s, "
              f"change {r['change']:.2e}")
    print(f"  whole loop {whole:.1f} s, first iteration {first:.1f} s: loop ratio {out['loop_ratio']:.2f} "
          f"(target <= 2); total current {total:.6g} A, before {QA_TOTAL_BEFORE:.6g} A "
          f"(relative difference {out['total_current_relative_difference']:.1e}, tol 1e-2)")
    return out


def main(argv=None) -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--rows", nargs="*", choices=("stop", "loop"), default=["stop", "loop"])
    p.add_argument("--repeat", type=int, default=3, help="stops, each followed by a timed call")
    p.add_argument("--no-results", action="store_true",
                   help="do not record the figures under the key session_speed of bench/results.json")
    args = p.parse_args(argv)

    import vorn

    warnings.simplefilter("ignore", vorn.LibraryWarning)
    figures = {"cpus": os.cpu_count(), "load_average_before": os.getloadavg(),
               "date_utc": time.strftime("%Y-%m-%d %H:%M", time.gmtime())}
    print(f"vorn session speed, load average {figures['load_average_before'][0]:.1f} on {figures['cpus']} CPUs")
    if "stop" in args.rows:
        figures["stop"] = measure_stop(args.repeat)
    if "loop" in args.rows:
        figures["loop"] = measure_loop()
    figures["load_average_after"] = os.getloadavg()
    if not args.no_results:
        _record(figures)
    return 0


def _record(figures: dict) -> None:
    """Writes the figures to the key session_speed of bench/results.json; a run of some
    rows keeps the others, and the other keys keep their order and layout (indent 1,
    as bench/ratios.py writes the file)."""
    import json

    path = Path(__file__).resolve().parent / "results.json"
    raw = path.read_text() if path.exists() else "{}"
    data = json.loads(raw)
    data["session_speed"] = {**data.get("session_speed", {}), **figures}
    path.write_text(json.dumps(data, indent=1) + ("\n" if raw.endswith("\n") else ""))


if __name__ == "__main__":
    sys.exit(main())
