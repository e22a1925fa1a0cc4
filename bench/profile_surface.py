#!/usr/bin/env python3
"""CPU time of each step of the coefficients of one flux surface, as
vorn.bootstrap_coefficients takes them, summed over the 20 surfaces of the
surface rows of bench/ratios.py (QA file, grid refinement 3, 64 lines,
n_eta 100, helicity (1, 0), one thread).

Usage:  VORN_NUM_THREADS=1 python bench/profile_surface.py [--surfaces N]

Prints one line per step (seconds of CPU over all surfaces and the share of
the total) and the load average before and after.
"""
from __future__ import annotations

import argparse
import os
import resource
import time
from pathlib import Path

import vorn

HERE = Path(__file__).resolve().parent
QA = Path(os.environ.get("VORN_VMEC_DIR", HERE.parent / "tests" / "data" / "vmec")) / \
    "wout_LandremanPaul2021_QA_lowres.nc"
SURFACES = [0.05 + 0.9 * i / 19 for i in range(20)]


def cpu_s():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--surfaces", type=int, default=len(SURFACES))
    args = p.parse_args()
    surfaces = SURFACES[:args.surfaces]
    load_before = os.getloadavg()
    steps = {}

    def step(name, fn):
        t0 = cpu_s()
        out = fn()
        steps[name] = steps.get(name, 0.0) + cpu_s() - t0
        return out

    field = step("load (once)", lambda: vorn.BoozerField(str(QA), surfaces[0], grid_refinement=3))
    wall0 = time.perf_counter()
    for s in surfaces:
        step("move the field to the surface", lambda: field.fix_to_surface(s))
        flock = step("flock (lines, maxima, line integrals)",
                     lambda: vorn.Flock(field, None, 1, 0, max_fieldlines=64))
        dr = step("surface averages, dr/dA_theta", lambda: (
            flock.surface_averages().close(), flock.gradient_scaling_factor(field.psi_tor_edge,
                                                                            field.sign_sqrtg))[1])
        step("lambda_LC (trapped fraction)", lambda: flock.lambda_lc(100, dr))
        step("non-omnigenous remainder", lambda: flock.non_omnigenous_remainder(100, dr))
        step("deviation, Lambda_A, Lambda_B, Lambda_S, nu*_crit", lambda: (
            flock.deviation(), flock.offset_coefficients(field.r, dr),
            flock.boundary_layer_correction(field.r, dr), flock.nu_star_crit(field.r)))
        flock.close()
    wall = time.perf_counter() - wall0
    total = sum(v for k, v in steps.items() if k != "load (once)")
    print(f"{len(surfaces)} surfaces, {total:.3f} s CPU ({wall:.2f} s wall) after a load of "
          f"{steps['load (once)']:.3f} s CPU; load average {load_before[0]:.1f} -> {os.getloadavg()[0]:.1f}")
    for name, value in steps.items():
        if name != "load (once)":
            print(f"  {name:52s} {value:7.3f} s  {100 * value / total:5.1f} %")


if __name__ == "__main__":
    main()
