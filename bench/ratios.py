#!/usr/bin/env python3
"""Memory and speed targets of vorn as ratios from one run on this machine.

Each measurement runs in a process of its own (a Boozer equilibrium per
process; booz_xform never shares a process with vorn):

1. peak resident memory of the all-surface load, vorn's Boozer field
   initialisation with the library defaults (spline orders 5, 5, grid
   refinement 3) against booz_xform 0.1.0 (mboz = nboz = 32, read_wout + run
   on all surfaces, one OpenMP thread), every VMEC file of tests/data that
   both programs accept; the peak is that of the whole worker process
   (interpreter and NumPy included on both sides);
2. CPU time (user + system) of the same loads;
3. wall time of vorn's load with VORN_NUM_THREADS=2 over that with 1
   (each the least of nine runs, taken in turn);
4. CPU time of lambda_LC (64 field lines, n_eta 100) on the QA Boozer field
   at s = 0.5 over that on a Fourier field of the same surface's |B| (the
   cosine modes of |B| sampled on the surface, same iota and covariant
   components), both on one thread;
5. wall time of that lambda_LC with 2 threads over 1 thread (each the least
   of five calls in each of three processes, taken in turn);
6. how the peak-memory ratio of 1. changes with ns on one equilibrium: the
   ns 201 file and copies of it thinned to 101, 51 and 26 surfaces (every
   2nd, 4th, 8th surface; half-grid profiles averaged onto the coarser half
   grid), with the peak memory per added surface of both programs;
7. CPU time of all coefficients (vorn.bootstrap_coefficients: 64 field
   lines, n_eta 100, helicity (1, 0)) of 20 surfaces s = 0.05 ... 0.95 of
   the QA file after one load (grid refinement 3, one thread), the field
   moved from surface to surface, over booz_xform's CPU time for all
   surfaces of the same file; and the largest relative difference of the 20
   trapped fractions from those recorded under the key "surfaces" of
   bench/results.json (the values of the code before the surface path was
   reworked).

Usage:  python bench/ratios.py [--vorn-python PY] [--bench-python PY] [--build-dir DIR]
                               [--rows surfaces ...] [--record-surfaces]

vorn runs under --vorn-python (default .venv/bin/python; with --build-dir,
PYTHONPATH=<build dir>:<repo>/python), booz_xform under --bench-python (the
benchmark venv bench/.venv). The table is printed; the numbers are written
to the key "ratios" of bench/results.json (other keys of the file are kept).
--rows runs only the named groups of rows (loads, ns_family, lambda_lc,
surfaces; default all). --record-surfaces writes the 20 surfaces' values to
the key "surfaces" (the reference of the trapped-fraction row) and stops.
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import resource
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
DATA = Path(os.environ.get("VORN_VMEC_DIR", ROOT / "tests" / "data" / "vmec"))
# tests/data/vmec without wout_circular_tokamak.nc: an axisymmetric
# equilibrium has a single toroidal grid point, which vorn's VMEC splines
# refuse (and a Boozer transformation of a tokamak is not what vorn is for).
FILES = ["wout_li383_low_res.nc", "wout_LandremanPaul2021_QA_lowres.nc", "wout_10x10_asym.nc",
         "wout_QA_ns201_vmecpp.nc"]
QA = "wout_LandremanPaul2021_QA_lowres.nc"
FAMILY_SOURCE = "wout_QA_ns201_vmecpp.nc"
FAMILY_EVERY = [8, 4, 2, 1]
MBOZ = NBOZ = 32
S_SURFACE = 0.5
N_LINES = 64
N_ETA = 100
# Times are the least of several runs (LOAD_REPEATS processes of their own
# for a load; REPEATS calls in one process for lambda_LC), the runs with 1
# and 2 threads taken in turn: on a shared machine other jobs only ever add
# to a time, so the least is the best estimate of the program's own. A load
# of the ns 201 file varies by a third from one run to the next here, so the
# loads get more runs.
REPEATS = 5
LOAD_REPEATS = 9
LAMBDA_PROCESSES = 3
SURFACE_REPEATS = 3
TARGETS = {"rss": 1.5, "cpu": 0.15, "load_threads": 0.6, "lambda_lc_boozer_fourier": 1.5,
           "lambda_lc_threads": 0.6, "rss_growth": 0.0, "surfaces_cpu": 0.5,
           "surfaces_trapped_fraction": 1e-10}
# The radial profile of the surface rows: 20 surfaces after one load.
SURFACES = [0.05 + 0.9 * i / 19 for i in range(20)]
SURFACE_GRID_REFINEMENT = 3
ROW_GROUPS = ("loads", "ns_family", "lambda_lc", "surfaces")


def _cpu_s():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def _peak_rss_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0  # Linux: KiB


class Timer:
    def __enter__(self):
        self.cpu0 = _cpu_s()
        self.t0 = time.perf_counter()
        return self

    def __exit__(self, *exc):
        self.wall = time.perf_counter() - self.t0
        self.cpu = _cpu_s() - self.cpu0
        return False


# ------------------------------------------------------------------ workers

def worker_booz_xform(args):
    import booz_xform
    with Timer() as t:
        b = booz_xform.Booz_xform()
        b.verbose = 0
        b.read_wout(args.file)
        b.mboz = MBOZ
        b.nboz = NBOZ
        b.run()
    return {"wall_s": t.wall, "cpu_s": t.cpu, "peak_rss_mib": _peak_rss_mib(),
            "ns": int(b.ns_in) + 1, "surfaces": int(b.ns_b)}  # ns_in: half-grid surfaces


def _vorn_load(V, path):
    field = V.f90wrap_boozer_field__boozer_field_t_initialise()
    with Timer() as t:
        V.f90wrap_boozer_field__boozer_field_init__binding__boozer_fic826(self=field, vmec_file=path)
    return field, t


def worker_vorn_load(args):
    V = _import_vorn()
    _, t = _vorn_load(V, args.file)
    return {"wall_s": t.wall, "cpu_s": t.cpu, "peak_rss_mib": _peak_rss_mib(),
            "threads": os.environ.get("VORN_NUM_THREADS", "")}


def _lambda_lc(V, field, iota, b_theta, b_phi, nfp):
    # A fresh flock for every call: a flock keeps the bounce integrals of its
    # last lambda_LC, and a second call on it would only check them.
    walls, cpus = [], []
    for _ in range(REPEATS):
        flock, _ = V.f90wrap_make_fieldline__make_flock_of_fieldlines(
            max_n_fieldlines=N_LINES, iota=iota, field=field, m_pol=1.0, n_tor=0.0, nfp=nfp)
        with Timer() as t:
            lam = V.f90wrap_shaing_callen_mod__calc_lambda_lc(flock=flock, field=field,
                                                              n_eta=N_ETA, dr_datheta=1.0)
        walls.append(t.wall)
        cpus.append(t.cpu)
        n_lines = int(V.f90wrap_fieldline_mod__flock_of_fieldlines_t__array_len__fidbe7(flock))
        V.f90wrap_fieldline_mod__flock_of_fieldlines_t_finalise(flock)
    return {"wall_s": min(walls), "cpu_s": min(cpus), "walls_s": walls, "value": lam,
            "n_lines": n_lines}


def worker_vorn_lambda(args):
    """lambda_LC on the QA Boozer field at s = 0.5 and on the Fourier field of
    the same |B|: the cosine modes of |B| sampled on a 96 x 96 grid of Boozer
    angles over one field period (stellarator-symmetric file)."""
    import numpy as np
    V = _import_vorn()
    V.f90wrap_error_handling__set_unsafe_mode(value=True)
    field, _ = _vorn_load(V, args.file)
    V.f90wrap_boozer_field__fix_to_surface__binding__boozer_field_t(self=field, stor=S_SURFACE)
    iota = V.f90wrap_boozer_field__get_iota__binding__boozer_field_t(self=field, stor=S_SURFACE)
    b_theta, b_phi = V.f90wrap_boozer_field__get_covariant_components__binding__bo0dee(self=field)
    nfp = V.f90wrap_boozer_field__boozer_field_t__get__nfp(field)
    result = {"iota": iota, "boozer": _lambda_lc(V, field, iota, b_theta, b_phi, nfp)}
    if args.fourier:
        n = 96
        theta = 2 * np.pi * np.arange(n) / n
        phi = 2 * np.pi * np.arange(n) / (n * nfp)
        fn = V.f90wrap_boozer_field__compute_b_mod__binding__boozer_field_t
        grid = np.array([[fn(field, a, p) for p in phi] for a in theta])
        c = np.fft.fft2(grid) / (n * n)  # c[m, k]: exp(i (m theta + k nfp phi))
        m_list, n_list, b_list = [], [], []
        for m in range(n // 2):
            for k in range(-(n // 2) + 1, n // 2):
                if m == 0 and k < 0:
                    continue
                # cos(m theta - k' nfp phi) with k' = -k; amplitude 2 Re c (1 Re c for (0, 0)).
                amp = (1.0 if (m == 0 and k == 0) else 2.0) * c[m, k].real
                if abs(amp) > 1e-9 * abs(c[0, 0].real):
                    m_list.append(m)
                    n_list.append(-k)
                    b_list.append(amp)
        four = V.f90wrap_fourier_field__fourier_field_init(
            m=np.array(m_list, dtype=np.int32), n=np.array(n_list, dtype=np.int32),
            b_mn=np.array(b_list), b_theta_covariant=b_theta, b_phi_covariant=b_phi, nfp=int(nfp))
        check = V.f90wrap_fourier_field__compute_b_mod__binding__fourier_field_t
        result["fourier_modes"] = len(b_list)
        result["fourier_max_rel_diff"] = float(max(
            abs(check(four, a, p) - fn(field, a, p)) / fn(field, a, p)
            for a in (0.3, 1.7, 4.0) for p in (0.1, 0.9, 2.2)))
        result["fourier"] = _lambda_lc(V, four, iota, b_theta, b_phi, nfp)
        V.f90wrap_fourier_field__fourier_field_t_finalise(four)
    return result


def worker_vorn_surfaces(args):
    """All coefficients of the SURFACES after one load of the file, one
    thread; the field is moved from surface to surface as in a profile."""
    import vorn
    with Timer() as load:
        field = vorn.BoozerField(args.file, SURFACES[0], grid_refinement=SURFACE_GRID_REFINEMENT)
    values = []
    with Timer() as t:
        for s in SURFACES:
            field.fix_to_surface(s)
            c = vorn.bootstrap_coefficients(field, 1, 0, max_fieldlines=N_LINES, n_eta=N_ETA,
                                            unsafe=True)
            values.append(dict(c.as_dict(), s=s))
    field.close()
    return {"load_cpu_s": load.cpu, "load_wall_s": load.wall, "cpu_s": t.cpu, "wall_s": t.wall,
            "peak_rss_mib": _peak_rss_mib(), "surfaces": values}


# VMEC's half-grid quantities (entry 0 unused); every other radial profile
# lives on the full grid.
HALF_GRID = {"lmns", "lmnc", "gmnc", "gmns", "bmnc", "bmns", "bsubumnc", "bsubumns", "bsubvmnc",
             "bsubvmns", "bsupumnc", "bsupumns", "bsupvmnc", "bsupvmns", "iotas", "mass", "pres",
             "beta_vol", "buco", "bvco", "vp", "specw", "phips", "over_r"}


def worker_vorn_thin(args):
    """A copy of a wout file with every k-th surface: full-grid profiles are
    taken at the kept surfaces, half-grid ones averaged from the two fine
    half-grid points around each coarse half-grid point (k even). For memory
    and time scaling in ns; the thinned equilibrium is close to, not exactly,
    an equilibrium."""
    import netCDF4
    import numpy as np
    k = args.every
    with netCDF4.Dataset(args.file) as src, \
            netCDF4.Dataset(args.out, "w", format=src.data_model) as dst:
        ns = len(src.dimensions["radius"])
        ns_new = (ns - 1) // k + 1
        for name, dim in src.dimensions.items():
            dst.createDimension(name, ns_new if name == "radius" else len(dim))
        for name, var in src.variables.items():
            out = dst.createVariable(name, var.dtype, var.dimensions)
            data = var[...]
            if "radius" in var.dimensions:
                axis = var.dimensions.index("radius")
                data = np.moveaxis(np.asarray(data), axis, 0)
                if name in HALF_GRID:
                    thin = np.zeros((ns_new,) + data.shape[1:], data.dtype)
                    for j in range(1, ns_new):
                        m = k * j - k // 2  # fine half-grid points m, m+1 bracket the coarse one
                        thin[j] = 0.5 * (data[m] + data[m + 1])
                else:
                    thin = data[::k]
                data = np.moveaxis(thin, 0, axis)
            elif name == "ns":
                data = ns_new
            out[...] = data
    return {"ns": ns_new}


def _import_vorn():
    import _vorn
    return _vorn


WORKERS = {"booz_xform": worker_booz_xform, "vorn-load": worker_vorn_load,
           "vorn-lambda": worker_vorn_lambda, "vorn-thin": worker_vorn_thin,
           "vorn-surfaces": worker_vorn_surfaces}


def run_worker_main(argv):
    p = argparse.ArgumentParser()
    p.add_argument("kind", choices=sorted(WORKERS))
    p.add_argument("--file")
    p.add_argument("--json", required=True)
    p.add_argument("--fourier", action="store_true")
    p.add_argument("--out")
    p.add_argument("--every", type=int, default=1)
    args = p.parse_args(argv)
    result = WORKERS[args.kind](args)
    with open(args.json, "w") as fh:
        json.dump(result, fh)


# ------------------------------------------------------------------- driver

class Runner:
    def __init__(self, vorn_python, bench_python, pythonpath, workdir):
        self.vorn_python, self.bench_python = vorn_python, bench_python
        self.pythonpath, self.workdir, self.count = pythonpath, Path(workdir), 0

    def __call__(self, kind, *extra, threads=None):
        self.count += 1
        out = self.workdir / f"w{self.count}.json"
        is_vorn = kind.startswith("vorn")
        env = dict(os.environ)
        # booz_xform on one thread; in vorn's processes this also keeps numpy's
        # BLAS pool from starting, as in a session worker.
        env["OMP_NUM_THREADS"] = "1"
        if is_vorn and self.pythonpath:
            env["PYTHONPATH"] = self.pythonpath
        if threads is not None:
            env["VORN_NUM_THREADS"] = str(threads)
        python = self.vorn_python if is_vorn else self.bench_python
        cmd = [python, str(Path(__file__).resolve()), "--worker", kind, "--json", str(out), *extra]
        proc = subprocess.run(cmd, env=env, cwd=self.workdir, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
        if proc.returncode != 0:
            raise RuntimeError(f"worker {kind} {' '.join(extra)} failed ({proc.returncode}):\n"
                               f"{proc.stdout[-3000:]}\n{proc.stderr[-3000:]}")
        with open(out) as fh:
            return json.load(fh)


def measure_loads(run, files):
    rows = []
    for name in files:
        path = str(DATA / name)
        print(f"loading {name} ...", file=sys.stderr, flush=True)
        bx = run("booz_xform", "--file", path)
        ones, twos = [], []
        for _ in range(LOAD_REPEATS):
            ones.append(run("vorn-load", "--file", path, threads=1))
            twos.append(run("vorn-load", "--file", path, threads=2))
        v1 = dict(ones[0], wall_s=min(r["wall_s"] for r in ones),
                  cpu_s=min(r["cpu_s"] for r in ones), walls_s=[r["wall_s"] for r in ones])
        v2 = dict(twos[0], wall_s=min(r["wall_s"] for r in twos),
                  cpu_s=min(r["cpu_s"] for r in twos), walls_s=[r["wall_s"] for r in twos])
        rows.append({
            "file": name, "ns": bx["ns"], "booz_xform": bx, "vorn_1_thread": v1, "vorn_2_threads": v2,
            "rss_ratio": v1["peak_rss_mib"] / bx["peak_rss_mib"],
            "cpu_ratio": v1["cpu_s"] / bx["cpu_s"],
            "load_wall_2_over_1": v2["wall_s"] / v1["wall_s"]})
    return rows


def measure_lambda_lc(run):
    print("lambda_LC ...", file=sys.stderr, flush=True)
    # Processes with 1 and 2 threads in turn, REPEATS calls in each; the
    # least time of all.
    l1s, l2s = [], []
    for _ in range(LAMBDA_PROCESSES):
        l1s.append(run("vorn-lambda", "--file", str(DATA / QA), "--fourier", threads=1))
        l2s.append(run("vorn-lambda", "--file", str(DATA / QA), threads=2))

    def least(results, key):
        parts = [r[key] for r in results]
        return dict(parts[0], wall_s=min(p["wall_s"] for p in parts),
                    cpu_s=min(p["cpu_s"] for p in parts),
                    walls_s=[w for p in parts for w in p["walls_s"]])

    l1 = dict(l1s[0], boozer=least(l1s, "boozer"), fourier=least(l1s, "fourier"))
    l2 = dict(l2s[0], boozer=least(l2s, "boozer"))
    # Single-thread comparison by CPU time (robust on a shared machine).
    return {
        "file": QA, "s": S_SURFACE, "n_lines": N_LINES, "n_eta": N_ETA, "one_thread": l1,
        "two_threads": l2,
        "boozer_over_fourier": l1["boozer"]["cpu_s"] / l1["fourier"]["cpu_s"],
        "wall_2_over_1": l2["boozer"]["wall_s"] / l1["boozer"]["wall_s"]}


def _recorded_surfaces(path):
    if not os.path.exists(path):
        return None
    with open(path) as fh:
        return json.load(fh).get("surfaces")


def measure_surfaces(run, recorded):
    """The 20-surface profile (least CPU of SURFACE_REPEATS processes) against
    booz_xform's all-surface CPU (least of as many processes)."""
    print("20 surfaces ...", file=sys.stderr, flush=True)
    path = str(DATA / QA)
    load_before = os.getloadavg()
    runs, bxs = [], []
    for _ in range(SURFACE_REPEATS):
        runs.append(run("vorn-surfaces", "--file", path, threads=1))
        bxs.append(run("booz_xform", "--file", path))
    best = min(runs, key=lambda r: r["cpu_s"])
    bx_cpu = min(r["cpu_s"] for r in bxs)
    out = {"file": QA, "s": SURFACES, "n_lines": N_LINES, "n_eta": N_ETA,
           "grid_refinement": SURFACE_GRID_REFINEMENT, "cpu_s": best["cpu_s"],
           "cpus_s": [r["cpu_s"] for r in runs], "wall_s": best["wall_s"],
           "load_cpu_s": best["load_cpu_s"], "booz_xform_cpu_s": bx_cpu,
           "booz_xform_cpus_s": [r["cpu_s"] for r in bxs],
           "cpu_over_booz_xform": best["cpu_s"] / bx_cpu,
           "trapped_fraction": [v["trapped_fraction"] for v in best["surfaces"]],
           "lambda_lc": [v["lambda_lc"] for v in best["surfaces"]],
           "load_average_before": load_before, "load_average_after": os.getloadavg()}
    if recorded:
        ref = [v["trapped_fraction"] for v in recorded["surfaces"]]
        out["trapped_fraction_max_rel_diff"] = max(
            abs(a - b) / abs(b) for a, b in zip(out["trapped_fraction"], ref))
        out["identical_to_recorded"] = {
            name: all(a[name] == b[name] or (a[name] != a[name] and b[name] != b[name])
                      for a, b in zip(best["surfaces"], recorded["surfaces"]))
            # Results the recording did not have (origin, flock_iota) have nothing to compare with.
            for name in best["surfaces"][0]
            if isinstance(best["surfaces"][0][name], float) and name in recorded["surfaces"][0]}
    return out


def measure(run, files, rows=ROW_GROUPS, recorded=None):
    out = {"load_average_before": os.getloadavg(), "rows": list(rows)}
    if "loads" in rows:
        out["files"] = measure_loads(run, files)
    if "ns_family" in rows and FAMILY_SOURCE in files:
        out["ns_family"] = measure_ns_family(run)
    if "lambda_lc" in rows:
        out["lambda_lc"] = measure_lambda_lc(run)
    if "surfaces" in rows:
        out["surfaces"] = measure_surfaces(run, recorded)
    out["load_average_after"] = os.getloadavg()
    files = out.get("files")
    family = out.get("ns_family")
    out["table"] = []
    if files:
        out["table"] += [
            {"figure": "peak RSS of a default load / booz_xform's (all surfaces)",
             "value": max(f["rss_ratio"] for f in files),
             "range": [min(f["rss_ratio"] for f in files), max(f["rss_ratio"] for f in files)],
             "target": TARGETS["rss"]},
            {"figure": "CPU of the all-surface load / booz_xform's",
             "value": max(f["cpu_ratio"] for f in files),
             "range": [min(f["cpu_ratio"] for f in files), max(f["cpu_ratio"] for f in files)],
             "target": TARGETS["cpu"]},
            {"figure": "wall of the load with 2 threads / with 1 thread",
             "value": max(f["load_wall_2_over_1"] for f in files),
             "range": [min(f["load_wall_2_over_1"] for f in files),
                       max(f["load_wall_2_over_1"] for f in files)],
             "target": TARGETS["load_threads"]}]
    if "lambda_lc" in out:
        out["table"] += [
            {"figure": "lambda_LC (64 lines, n_eta 100) on the QA Boozer field / on a Fourier field (CPU)",
             "value": out["lambda_lc"]["boozer_over_fourier"],
             "target": TARGETS["lambda_lc_boozer_fourier"]},
            {"figure": "wall of lambda_LC with 2 threads / 1 thread, QA Boozer field",
             "value": out["lambda_lc"]["wall_2_over_1"], "target": TARGETS["lambda_lc_threads"]}]
    if family:
        first, last = family["points"][0], family["points"][-1]
        out["table"].append(
            {"figure": f"change of the peak-RSS ratio from ns {first['ns']} to {last['ns']} "
                       f"(one equilibrium, thinned)",
             "value": last["rss_ratio"] - first["rss_ratio"], "target": TARGETS["rss_growth"]})
    if "surfaces" in out:
        surf = out["surfaces"]
        out["table"].append(
            {"figure": "CPU of all coefficients of 20 QA surfaces after one load / booz_xform's "
                       "all-surface CPU", "value": surf["cpu_over_booz_xform"],
             "target": TARGETS["surfaces_cpu"]})
        if "trapped_fraction_max_rel_diff" in surf:
            out["table"].append(
                {"figure": "largest relative change of the 20 trapped fractions from the recorded ones",
                 "value": surf["trapped_fraction_max_rel_diff"],
                 "target": TARGETS["surfaces_trapped_fraction"]})
    return out


def _slope(xs, ys):
    """Least-squares slope of ys over xs."""
    mx, my = sum(xs) / len(xs), sum(ys) / len(ys)
    return (sum((x - mx) * (y - my) for x, y in zip(xs, ys))
            / sum((x - mx) ** 2 for x in xs))


def measure_ns_family(run):
    """Peak memory of both programs on the ns 201 file and its thinned copies."""
    points = []
    for every in FAMILY_EVERY:
        path = str(DATA / FAMILY_SOURCE)
        if every > 1:
            path = str(run.workdir / f"wout_thinned_{every}.nc")
            run("vorn-thin", "--file", str(DATA / FAMILY_SOURCE), "--out", path,
                "--every", str(every))
        print(f"ns family: every {every} ...", file=sys.stderr, flush=True)
        bx = run("booz_xform", "--file", path)
        v = run("vorn-load", "--file", path, threads=1)
        points.append({"ns": bx["ns"], "every": every, "booz_xform_rss_mib": bx["peak_rss_mib"],
                       "vorn_rss_mib": v["peak_rss_mib"],
                       "rss_ratio": v["peak_rss_mib"] / bx["peak_rss_mib"]})
    ns = [p["ns"] for p in points]
    return {"source": FAMILY_SOURCE, "points": points,
            "booz_xform_mib_per_surface": _slope(ns, [p["booz_xform_rss_mib"] for p in points]),
            "vorn_mib_per_surface": _slope(ns, [p["vorn_rss_mib"] for p in points])}


def print_table(ratios):
    lines = ["| figure | measured | target | met |", "|---|---|---|---|"]
    for row in ratios["table"]:
        if "range" in row:
            shown = f"{row['range'][0]:.3g}–{row['range'][1]:.3g}"
        else:
            shown = f"{row['value']:.3g}"
        lines.append(f"| {row['figure']} | {shown} | ≤ {row['target']} | "
                     f"{'yes' if row['value'] <= row['target'] else 'no'} |")
    if ratios.get("files"):
        lines.append("")
        lines.append("| file | ns | booz_xform RSS MiB | vorn RSS MiB | booz_xform CPU s | vorn CPU s "
                     "| vorn wall 1 / 2 threads s |")
        lines.append("|---|---|---|---|---|---|---|")
        for f in ratios["files"]:
            lines.append(f"| {f['file']} | {f['ns']} | {f['booz_xform']['peak_rss_mib']:.0f} | "
                         f"{f['vorn_1_thread']['peak_rss_mib']:.0f} | {f['booz_xform']['cpu_s']:.2f} | "
                         f"{f['vorn_1_thread']['cpu_s']:.2f} | {f['vorn_1_thread']['wall_s']:.2f} / "
                         f"{f['vorn_2_threads']['wall_s']:.2f} |")
    family = ratios.get("ns_family")
    if family:
        lines.append("")
        lines.append(f"| {family['source']} thinned: ns | booz_xform RSS MiB | vorn RSS MiB | ratio |")
        lines.append("|---|---|---|---|")
        for p in family["points"]:
            lines.append(f"| {p['ns']} | {p['booz_xform_rss_mib']:.1f} | {p['vorn_rss_mib']:.1f} | "
                         f"{p['rss_ratio']:.3f} |")
        lines.append("")
        lines.append(f"peak memory per added surface: booz_xform "
                     f"{family['booz_xform_mib_per_surface']:.3f} MiB, vorn "
                     f"{family['vorn_mib_per_surface']:.3f} MiB")
    lines.append("")
    lines.append("load average (1, 5, 15 min) before / after the run: "
                 + " / ".join(", ".join(f"{x:.1f}" for x in ratios[k])
                              for k in ("load_average_before", "load_average_after"))
                 + f" on {os.cpu_count()} cores")
    surf = ratios.get("surfaces")
    if surf:
        lines.append(f"20 surfaces of {surf['file']}: {surf['cpu_s']:.2f} s CPU ({surf['wall_s']:.2f} s wall, "
                     f"one thread) after a load of {surf['load_cpu_s']:.2f} s CPU; booz_xform "
                     f"{surf['booz_xform_cpu_s']:.2f} s CPU")
    lam = ratios.get("lambda_lc")
    if not lam:
        return "\n".join(lines)
    lines.append(f"lambda_LC on {lam['file']} at s = {lam['s']}: Boozer field "
                 f"{lam['one_thread']['boozer']['cpu_s']:.3f} s CPU, "
                 f"{lam['one_thread']['boozer']['wall_s']:.3f} s wall (1 thread), "
                 f"{lam['two_threads']['boozer']['wall_s']:.3f} s wall (2 threads); Fourier field of "
                 f"{lam['one_thread']['fourier_modes']} modes "
                 f"{lam['one_thread']['fourier']['cpu_s']:.3f} s CPU; values "
                 f"{lam['one_thread']['boozer']['value']:.6g} / {lam['one_thread']['fourier']['value']:.6g}")
    return "\n".join(lines)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--worker":
        return run_worker_main(sys.argv[2:])
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--vorn-python", default=str(ROOT / ".venv" / "bin" / "python"))
    p.add_argument("--bench-python", default=str(HERE / ".venv" / "bin" / "python"))
    p.add_argument("--build-dir", default=None)
    p.add_argument("--files", nargs="*", default=FILES)
    p.add_argument("--output", default=str(HERE / "results.json"))
    p.add_argument("--rows", nargs="*", choices=ROW_GROUPS, default=list(ROW_GROUPS))
    p.add_argument("--record-surfaces", action="store_true")
    args = p.parse_args()
    pythonpath = None
    if args.build_dir:
        pythonpath = os.pathsep.join([os.path.abspath(args.build_dir), str(ROOT / "python")])
    if args.record_surfaces:
        with tempfile.TemporaryDirectory(prefix="vorn-ratios-") as tmp:
            run = Runner(os.path.abspath(args.vorn_python), os.path.abspath(args.bench_python),
                         pythonpath, tmp)
            load_before = os.getloadavg()
            record = run("vorn-surfaces", "--file", str(DATA / QA), threads=1)
            record.update(file=QA, load_average_before=load_before,
                          load_average_after=os.getloadavg())
        results = {}
        if os.path.exists(args.output):
            with open(args.output) as fh:
                results = json.load(fh)
        results["surfaces"] = record
        with open(args.output, "w") as fh:
            json.dump(results, fh, indent=1)
        print(f"recorded {len(record['surfaces'])} surfaces in {args.output}")
        return
    recorded = _recorded_surfaces(args.output)
    with tempfile.TemporaryDirectory(prefix="vorn-ratios-") as tmp:
        run = Runner(os.path.abspath(args.vorn_python), os.path.abspath(args.bench_python),
                     pythonpath, tmp)
        ratios = measure(run, args.files, args.rows, recorded)
    ratios["machine"] = {"cores": os.cpu_count(), "platform": platform.platform(),
                         "python": platform.python_version()}
    table = print_table(ratios)
    print(table)
    results = {}
    if os.path.exists(args.output):
        with open(args.output) as fh:
            results = json.load(fh)
    if set(args.rows) != set(ROW_GROUPS) and "ratios" in results:
        # A run of some rows replaces those rows and keeps the others.
        merged = dict(results["ratios"])
        kept = [row for row in merged.get("table", [])
                if row["figure"] not in {r["figure"] for r in ratios["table"]}]
        merged.update({k: v for k, v in ratios.items() if k != "table"})
        merged["table"] = kept + ratios["table"]
        ratios = merged
    results["ratios"] = ratios
    with open(args.output, "w") as fh:
        json.dump(results, fh, indent=1)
    print(f"written {args.output}")


if __name__ == "__main__":
    main()
