#!/usr/bin/env python3
"""Cross-checks and timings of vorn against booz_xform and simsopt.

Runs, side by side and each measurement in a process of its own:

1. the Boozer transformation: vorn's Boozer field initialisation (defaults)
   against booz_xform (mboz = nboz = 32), on all surfaces and on s = 0.5 only;
   wall time, CPU time and peak memory;
2. |B| on s = 0.5 at a 64 x 64 grid of Boozer angles (one field period),
   vorn's Boozer field against the booz_xform harmonics synthesised there;
3. the trapped fraction f_t at s = 0.5: vorn's flock (lambda_LC divided by
   its known factors) against simsopt.mhd.bootstrap.compute_trapped_fraction
   on the booz_xform |B|;
4. vorn's own pipeline on a Fourier field made of the booz_xform harmonics of
   s = 0.5: time per step and |B| evaluations per second.

Usage:  python bench/run.py [--vorn-python PY] [--bench-python PY] [--files ...]

vorn runs under --vorn-python with PYTHONPATH=<build dir>:<repo>/python, the
comparison programs under --bench-python (the benchmark venv bench/.venv,
see bench/requirements.txt). Results go to bench/results.json.
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
DATA = Path(os.environ.get("VORN_VMEC_DIR", ROOT / "tests" / "data" / "vmec"))
FILES = ["wout_LandremanPaul2021_QA_lowres.nc", "wout_li383_low_res.nc"]
S_SURFACE = 0.5
N_GRID = 64          # Boozer-angle grid of the |B| comparison
MBOZ = NBOZ = 32
N_LINES = 64
N_ETA = 100
# Grids (theta x phi over one field period) on which simsopt gets |B|.
SIMSOPT_GRIDS = [64, 128, 256]
# Finer angular grid of vorn's Boozer field for a second load, to tell grid
# resolution apart from other sources of disagreement (memory grows with its
# square: about 1.7 GB for the QA file at 6, 0.65 GB for li383 at 16).
FINE_REFINEMENT = {"wout_LandremanPaul2021_QA_lowres.nc": 6, "wout_li383_low_res.nc": 16}
# Modes of the booz_xform spectrum kept for vorn's Fourier field.
FOURIER_REL_CUTOFF = 1e-7


# ----------------------------------------------------------------- helpers

def _usage():
    import resource
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime, r.ru_maxrss / 1024.0  # s, MiB (Linux: KiB)


def _rss_mib():
    try:
        with open("/proc/self/status") as fh:
            for line in fh:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024.0
    except OSError:
        pass
    return float("nan")


class Timer:
    """Wall and CPU time of a block; peak RSS of the process after it and
    its growth over the resident size before it."""

    def __enter__(self):
        self.rss0 = _rss_mib()
        self.cpu0, _ = _usage()
        self.t0 = time.perf_counter()
        return self

    def __exit__(self, *exc):
        self.wall = time.perf_counter() - self.t0
        cpu1, self.peak = _usage()
        self.cpu = cpu1 - self.cpu0
        self.peak_growth = self.peak - self.rss0
        return False

    def as_dict(self):
        return {"wall_s": self.wall, "cpu_s": self.cpu, "peak_rss_mib": self.peak,
                "peak_growth_mib": self.peak_growth}


def boozer_grid(nfp, n=N_GRID):
    import numpy as np
    theta = 2 * np.pi * np.arange(n) / n
    phi = 2 * np.pi * np.arange(n) / n / nfp
    return theta, phi


def synthesise(bmnc, xm, xn, theta, phi):
    """sum_k bmnc_k cos(xm_k theta - xn_k phi) on the tensor grid (theta, phi);
    xn includes nfp and phi runs over the whole torus (booz_xform convention)."""
    import numpy as np
    out = np.zeros((len(theta), len(phi)))
    for b, m, n in zip(bmnc, xm, xn):
        if b != 0.0:
            out += b * np.cos(m * theta[:, None] - n * phi[None, :])
    return out


def lagrange_to_s(s_nodes, values, s, order=4):
    """Interpolates the columns values[..., j] at s_nodes[j] to s with a
    Lagrange polynomial through the `order` nearest nodes (exact node: copy)."""
    import numpy as np
    s_nodes = np.asarray(s_nodes, float)
    hit = np.flatnonzero(np.abs(s_nodes - s) < 1e-12)
    if hit.size:
        return values[..., hit[0]], [float(s_nodes[hit[0]])]
    idx = np.argsort(np.abs(s_nodes - s))[:order]
    idx.sort()
    w = np.array([np.prod([(s - s_nodes[k]) / (s_nodes[j] - s_nodes[k]) for k in idx if k != j])
                  for j in idx])
    return values[..., idx] @ w, [float(x) for x in s_nodes[idx]]


# ----------------------------------------------------------------- workers

def worker_booz_xform(args):
    """booz_xform on one file, all surfaces or only those around s = 0.5."""
    import numpy as np
    import booz_xform
    result = {"program": "booz_xform", "version": getattr(booz_xform, "__version__", "?"),
              "surfaces": args.surfaces}
    with Timer() as t_all:
        b = booz_xform.Booz_xform()
        b.verbose = 0
        with Timer() as t_read:
            b.read_wout(args.file)
        b.mboz = MBOZ
        b.nboz = NBOZ
        s_in = np.array(b.s_in)
        if args.surfaces == "s05":
            hit = np.flatnonzero(np.abs(s_in - S_SURFACE) < 1e-12)
            if hit.size:
                surfs = hit
            else:  # the four half-grid surfaces around s = 0.5, for interpolation
                surfs = np.sort(np.argsort(np.abs(s_in - S_SURFACE))[:4])
            b.compute_surfs = [int(i) for i in surfs]
        with Timer() as t_run:
            b.run()
    result.update({"total": t_all.as_dict(), "read_wout": t_read.as_dict(), "run": t_run.as_dict(),
                   "ns_b": int(b.ns_b), "nfp": int(b.nfp)})
    s_b = np.array(b.s_b)
    compute = np.array(b.compute_surfs)
    bmnc = np.array(b.bmnc_b)
    b05, nodes = lagrange_to_s(s_b, bmnc, S_SURFACE)
    g05, _ = lagrange_to_s(s_b, np.array(b.Boozer_G)[None, :], S_SURFACE)
    i05, _ = lagrange_to_s(s_b, np.array(b.Boozer_I)[None, :], S_SURFACE)
    iota05, _ = lagrange_to_s(s_b, np.array(b.iota)[compute][None, :], S_SURFACE)
    result.update({"s_nodes": nodes, "iota": float(iota05[0]), "G": float(g05[0]),
                   "I": float(i05[0])})
    np.savez(args.npz, bmnc=b05, xm=np.array(b.xm_b), xn=np.array(b.xn_b), nfp=int(b.nfp),
             G=float(g05[0]), I=float(i05[0]), iota=float(iota05[0]))
    return result


def worker_simsopt(args):
    """simsopt's effective trapped fraction on the booz_xform |B| of s = 0.5."""
    import numpy as np
    import simsopt
    from simsopt.mhd.bootstrap import compute_trapped_fraction
    d = np.load(args.npz)
    nfp = int(d["nfp"])
    result = {"program": "simsopt", "version": getattr(simsopt, "__version__", "?"), "grids": []}
    for n in SIMSOPT_GRIDS:
        theta = 2 * np.pi * np.arange(n) / n
        phi = 2 * np.pi * np.arange(n) / n / nfp
        modb = synthesise(d["bmnc"], d["xm"], d["xn"], theta, phi)
        # Boozer Jacobian: proportional to 1/B^2 on a surface; the constant
        # factor (G + iota I) dpsi/ds cancels in every flux-surface average.
        sqrtg = 1.0 / modb**2
        with Timer() as t:
            bmin, bmax, eps, fsa_b2, fsa_1overb, f_t = compute_trapped_fraction(
                modb[:, :, None], sqrtg[:, :, None])
        result["grids"].append({"n_theta": n, "n_phi": n, "f_t": float(f_t[0]),
                                "b_min": float(bmin[0]), "b_max": float(bmax[0]),
                                "fsa_b2": float(fsa_b2[0]), **t.as_dict()})
    result["direct"] = direct_trapped_fraction(d["bmnc"], d["xm"], d["xn"], nfp)
    # The same function on vorn's own |B| (its N_GRID x N_GRID Boozer grid).
    result["on_vorn_grids"] = {}
    for label, npy in (args.vorn_grid or []):
        modb = np.load(npy)
        with Timer() as t:
            out = compute_trapped_fraction(modb[:, :, None], (1.0 / modb**2)[:, :, None])
        result["on_vorn_grids"][label] = {"f_t": float(out[5][0]), "b_max": float(out[1][0]),
                                          **t.as_dict()}
    return result


def direct_trapped_fraction(bmnc, xm, xn, nfp, n=512, n_gauss=200):
    """A third opinion on f_t, written for this benchmark: flux-surface
    averages with the Boozer weight 1/B^2 on an n x n grid of one field
    period, B_max refined from the grid maximum by a simplex search on the
    Fourier series, and the pitch integral by Gauss-Legendre in x with
    lambda = (1 - x^2)/B_max (which removes the square-root behaviour at
    lambda = 1/B_max)."""
    import numpy as np
    from scipy.optimize import minimize
    theta = 2 * np.pi * np.arange(n) / n
    phi = 2 * np.pi * np.arange(n) / n / nfp
    modb = synthesise(bmnc, xm, xn, theta, phi)
    k = np.unravel_index(np.argmax(modb), modb.shape)

    def minus_b(x):
        return -float(np.sum(bmnc * np.cos(xm * x[0] - xn * x[1])))

    opt = minimize(minus_b, [theta[k[0]], phi[k[1]]], method="Nelder-Mead",
                   options={"xatol": 1e-12, "fatol": 1e-15})
    b_max = max(-opt.fun, float(modb.max()))
    w = 1.0 / modb**2
    w /= w.sum()
    fsa_b2 = float(np.sum(w * modb**2))
    xg, wg = np.polynomial.legendre.leggauss(n_gauss)
    x = 0.5 * (xg + 1.0)
    lam = (1.0 - x**2) / b_max
    avg = np.array([np.sum(w * np.sqrt(np.maximum(1.0 - l * modb, 0.0))) for l in lam])
    integral = float(np.sum(0.5 * wg * lam / avg * 2.0 * x / b_max))
    return {"f_t": 1.0 - 0.75 * fsa_b2 * integral, "b_max": b_max, "n_grid": n,
            "n_gauss": n_gauss}


def worker_vmec_geometry(args):
    """Consistency of the VMEC file itself on the half-grid surface nearest
    s = 0.5: |B| from the file's Fourier modes of |B| (what booz_xform
    transforms) against |B| recomputed from the file's R, Z and lambda (what
    vorn's transformation starts from), both in VMEC angles on a fine grid.
    Radial derivatives as VMEC takes them on the half grid: differences of
    the two neighbouring full-grid surfaces."""
    import numpy as np
    from scipy.io import netcdf_file
    with netcdf_file(args.file, "r", mmap=False) as nc:
        g = {k: np.array(nc.variables[k].data) for k in
             ["ns", "nfp", "xm", "xn", "xm_nyq", "xn_nyq", "rmnc", "zmns", "lmns", "bmnc",
              "phips", "iotas"]}
    ns, nfp = int(g["ns"]), int(g["nfp"])
    ds = 1.0 / (ns - 1)
    s_half = (np.arange(ns) - 0.5) * ds
    j = int(np.argmin(np.abs(s_half[1:] - S_SURFACE))) + 1
    n = 256
    u = 2 * np.pi * np.arange(n) / n
    v = 2 * np.pi * np.arange(n) / n / nfp

    def cos_series(c, xm, xn):  # value, d/du, d/dv
        a = xm[:, None, None] * u[None, :, None] - xn[:, None, None] * v[None, None, :]
        ca, sa = np.cos(a), np.sin(a)
        return (np.einsum("k,kij->ij", c, ca), np.einsum("k,kij->ij", -c * xm, sa),
                np.einsum("k,kij->ij", c * xn, sa))

    def sin_series(c, xm, xn):
        a = xm[:, None, None] * u[None, :, None] - xn[:, None, None] * v[None, None, :]
        ca, sa = np.cos(a), np.sin(a)
        return (np.einsum("k,kij->ij", c, sa), np.einsum("k,kij->ij", c * xm, ca),
                np.einsum("k,kij->ij", -c * xn, ca))

    xm, xn = g["xm"], g["xn"]
    rm, zm = g["rmnc"], g["zmns"]
    r, ru, rv = cos_series(0.5 * (rm[j] + rm[j - 1]), xm, xn)
    _, zu, zv = sin_series(0.5 * (zm[j] + zm[j - 1]), xm, xn)
    rs = cos_series((rm[j] - rm[j - 1]) / ds, xm, xn)[0]
    zs = sin_series((zm[j] - zm[j - 1]) / ds, xm, xn)[0]
    _, lu, lv = sin_series(g["lmns"][j], xm, xn)
    sqrtg = r * (ru * zs - rs * zu)
    bu = g["phips"][j] * (g["iotas"][j] - lv) / sqrtg
    bv = g["phips"][j] * (1 + lu) / sqrtg
    b_geo = np.sqrt(bu**2 * (ru**2 + zu**2) + 2 * bu * bv * (ru * rv + zu * zv)
                    + bv**2 * (rv**2 + zv**2 + r**2))
    b_file = cos_series(g["bmnc"][j], g["xm_nyq"], g["xn_nyq"])[0]
    return {"s": float(s_half[j]), "max_rel_diff": float(np.max(np.abs(b_geo / b_file - 1))),
            "b_min_max_file": [float(b_file.min()), float(b_file.max())],
            "b_min_max_geometry": [float(b_geo.min()), float(b_geo.max())]}


def _vorn():
    import _vorn
    return _vorn


def _flock_and_ft(V, field, iota, m_pol, n_tor, nfp, b_theta, b_phi):
    """Flock of N_LINES lines and f_t from lambda_LC (dr_datheta = 1)."""
    out = {}
    with Timer() as t:
        flock, split = V.f90wrap_make_fieldline__make_flock_of_fieldlines(
            max_n_fieldlines=N_LINES, iota=iota, field=field, m_pol=m_pol, n_tor=n_tor, nfp=nfp)
    out["flock"] = t.as_dict()
    out["split_maxima"] = int(split)
    out["n_lines"] = int(V.f90wrap_fieldline_mod__flock_of_fieldlines_t__array_len__fidbe7(flock))
    iota_f = V.f90wrap_fieldline_mod__flock_of_fieldlines_t__get__iota(flock)
    eta_b = V.f90wrap_fieldline_mod__flock_of_fieldlines_t__get__eta_b(flock)
    with Timer() as t:
        lam = V.f90wrap_shaing_callen_mod__calc_lambda_lc(flock=flock, field=field, n_eta=N_ETA,
                                                          dr_datheta=1.0)
    out["lambda_lc"] = t.as_dict()
    factor = (m_pol * b_phi + n_tor * b_theta) / (iota_f * m_pol - n_tor)
    out.update({"flock_iota": iota_f, "b_max": 1.0 / eta_b, "lambda_lc_value": lam,
                "f_t": lam / factor})
    return flock, out


def _eval_rate(V, fn, field, theta, phi, repeat=3):
    """Calls of a |B| method per second from Python (call overhead included)."""
    best = None
    for _ in range(repeat):
        t0 = time.perf_counter()
        for a in theta:
            for p in phi:
                fn(field, a, p)
        dt = time.perf_counter() - t0
        best = dt if best is None else min(best, dt)
    return len(theta) * len(phi) / best


def worker_vorn_boozer(args):
    """vorn's Boozer field: load (timed), |B| grid on s = 0.5, f_t from a flock."""
    import numpy as np
    V = _vorn()
    V.f90wrap_error_handling__set_unsafe_mode(value=True)
    result = {"program": "vorn", "grid_refinement": args.grid_refinement}
    field = V.f90wrap_boozer_field__boozer_field_t_initialise()
    with Timer() as t:
        V.f90wrap_boozer_field__boozer_field_init__binding__boozer_fic826(
            self=field, vmec_file=args.file, grid_refinement=args.grid_refinement)
    result["init"] = t.as_dict()
    V.f90wrap_boozer_field__fix_to_surface__binding__boozer_field_t(self=field, stor=S_SURFACE)
    iota = V.f90wrap_boozer_field__get_iota__binding__boozer_field_t(self=field, stor=S_SURFACE)
    b_theta, b_phi = V.f90wrap_boozer_field__get_covariant_components__binding__bo0dee(self=field)
    nfp = V.f90wrap_boozer_field__boozer_field_t__get__nfp(field)
    _, sqrtg, _ = V.f90wrap_boozer_field__compute_b_sqrtg_db_dx__binding__booze2b3f(
        field, 0.0, 0.0, np.zeros(3))
    result.update({"iota": iota, "I": b_theta, "G": b_phi, "nfp": nfp,
                   "r": V.f90wrap_boozer_field__boozer_field_t__get__r(field),
                   "psi_tor_edge": V.f90wrap_boozer_field__boozer_field_t__get__psi_tor_edge(field),
                   "sign_sqrtg": 1 if sqrtg > 0 else -1})
    theta, phi = boozer_grid(nfp)
    fn = V.f90wrap_boozer_field__compute_b_mod__binding__boozer_field_t
    with Timer() as t:
        modb = np.array([[fn(field, a, p) for p in phi] for a in theta])
    result["b_grid"] = t.as_dict()
    result["b_evals_per_s"] = _eval_rate(V, fn, field, theta, phi)
    np.save(args.npy, modb)
    if not args.no_flock:
        flock, ft = _flock_and_ft(V, field, iota, 1.0, 0.0, nfp, b_theta, b_phi)
        result["trapped"] = ft
        V.f90wrap_fieldline_mod__flock_of_fieldlines_t_finalise(flock)
    result["sanity_check_failed"] = bool(V.f90wrap_error_handling__did_fail_any_sanity_check())
    return result


def worker_vorn_pipeline(args):
    """vorn's pipeline on a Fourier field of the booz_xform harmonics of s = 0.5."""
    import numpy as np
    V = _vorn()
    V.f90wrap_error_handling__set_unsafe_mode(value=True)
    d = np.load(args.npz)
    nfp = int(d["nfp"])
    keep = np.abs(d["bmnc"]) > FOURIER_REL_CUTOFF * abs(d["bmnc"][0])
    m = np.asarray(d["xm"][keep], dtype=np.int32)
    n = np.asarray(d["xn"][keep] // nfp, dtype=np.int32)
    b_mn = np.asarray(d["bmnc"][keep], dtype=float)
    b_theta, b_phi, iota = float(d["I"]), float(d["G"]), float(d["iota"])
    steps = {}
    result = {"program": "vorn", "n_modes": int(keep.sum()), "steps": steps}
    with Timer() as t:
        field = V.f90wrap_fourier_field__fourier_field_init(
            m=m, n=n, b_mn=b_mn, b_theta_covariant=b_theta, b_phi_covariant=b_phi, nfp=nfp)
    steps["fourier_field_init"] = t.as_dict()
    flock, ft = _flock_and_ft(V, field, iota, 1.0, 0.0, float(nfp), b_theta, b_phi)
    steps["make_flock"] = ft.pop("flock")
    steps["calc_lambda_lc"] = ft.pop("lambda_lc")
    result["trapped"] = ft
    r, psi, sign = args.r, args.psi_tor_edge, args.sign_sqrtg
    with Timer() as t:
        dr = V.f90wrap_coefficients__calc_gradient_scaling_factor_r_eff(
            flock=flock, psi_tor_edge=psi, sign_sqrtg=sign)
    steps["calc_gradient_scaling_factor_r_eff"] = t.as_dict()
    with Timer() as t:
        rem = V.f90wrap_shaing_callen_mod__get_non_omnigenous_remainder(
            flock=flock, field=field, n_eta=N_ETA, dr_datheta=dr)
    steps["get_non_omnigenous_remainder"] = t.as_dict()
    with Timer() as t:
        avg = V.f90wrap_surface_average_mod__calc_surface_averages(flock=flock)
    steps["calc_surface_averages"] = t.as_dict()
    V.f90wrap_surface_average_mod__surface_average_t_finalise(avg)
    with Timer() as t:
        dev = V.f90wrap_deviation__calc_deviation(flock=flock)
    steps["calc_deviation"] = t.as_dict()
    with Timer() as t:
        la, lb = V.f90wrap_coefficients__calc_offset_coefficients(flock=flock, r=r, dr_datheta=dr)
    steps["calc_offset_coefficients"] = t.as_dict()
    with Timer() as t:
        ls = V.f90wrap_coefficients__calc_finite_boundary_layer_correction(
            flock=flock, field=field, r=r, dr_datheta=dr)
    steps["calc_finite_boundary_layer_correction"] = t.as_dict()
    with Timer() as t:
        nu = V.f90wrap_coefficients__calc_nu_star_crit(flock=flock, r=r)
    steps["calc_nu_star_crit"] = t.as_dict()
    result["values"] = {"dr_datheta": dr, "remainder": rem, "deviation": list(dev),
                        "lambda_a": la, "lambda_b": lb, "lambda_s": ls, "nu_star_crit": nu,
                        "lambda_lc": ft["f_t"] * dr * b_phi / ft["flock_iota"]}
    # Convergence of f_t in the number of field lines and of eta points.
    conv = []
    for lines in (64, 256):
        fl, _ = V.f90wrap_make_fieldline__make_flock_of_fieldlines(
            max_n_fieldlines=lines, iota=iota, field=field, m_pol=1.0, n_tor=0.0, nfp=float(nfp))
        iota_f = V.f90wrap_fieldline_mod__flock_of_fieldlines_t__get__iota(fl)
        n_lines = V.f90wrap_fieldline_mod__flock_of_fieldlines_t__array_len__fidbe7(fl)
        for n_eta in (100, 400):
            lam = V.f90wrap_shaing_callen_mod__calc_lambda_lc(flock=fl, field=field, n_eta=n_eta,
                                                              dr_datheta=1.0)
            conv.append({"max_n_fieldlines": lines, "n_lines": n_lines, "n_eta": n_eta,
                         "f_t": lam * iota_f / b_phi})
        V.f90wrap_fieldline_mod__flock_of_fieldlines_t_finalise(fl)
    result["f_t_convergence"] = conv
    theta, phi = boozer_grid(nfp)
    fn = V.f90wrap_fourier_field__compute_b_mod__binding__fourier_field_t
    result["b_evals_per_s"] = _eval_rate(V, fn, field, theta, phi)
    result["sanity_check_failed"] = bool(V.f90wrap_error_handling__did_fail_any_sanity_check())
    V.f90wrap_fieldline_mod__flock_of_fieldlines_t_finalise(flock)
    V.f90wrap_fourier_field__fourier_field_t_finalise(field)
    return result


WORKERS = {"booz_xform": worker_booz_xform, "simsopt": worker_simsopt,
           "vmec-geometry": worker_vmec_geometry,
           "vorn-boozer": worker_vorn_boozer, "vorn-pipeline": worker_vorn_pipeline}


def run_worker_main(argv):
    p = argparse.ArgumentParser()
    p.add_argument("kind", choices=sorted(WORKERS))
    p.add_argument("--file")
    p.add_argument("--surfaces", default="all")
    p.add_argument("--npz")
    p.add_argument("--npy")
    p.add_argument("--json", required=True)
    p.add_argument("--grid-refinement", type=int, default=None)
    p.add_argument("--no-flock", action="store_true")
    p.add_argument("--vorn-grid", nargs=2, action="append", metavar=("LABEL", "NPY"))
    p.add_argument("--r", type=float)
    p.add_argument("--psi-tor-edge", type=float)
    p.add_argument("--sign-sqrtg", type=int)
    args = p.parse_args(argv)
    result = WORKERS[args.kind](args)
    with open(args.json, "w") as fh:
        json.dump(result, fh)


# ------------------------------------------------------------------ driver

class Runner:
    def __init__(self, vorn_python, bench_python, pythonpath, workdir):
        self.vorn_python = vorn_python
        self.bench_python = bench_python
        self.pythonpath = pythonpath
        self.workdir = Path(workdir)
        self.count = 0

    def __call__(self, kind, *extra, env_extra=None):
        self.count += 1
        out = self.workdir / f"w{self.count}.json"
        python = self.vorn_python if kind.startswith("vorn") else self.bench_python
        env = dict(os.environ)
        if kind.startswith("vorn"):
            env["PYTHONPATH"] = self.pythonpath
        env.update(env_extra or {})
        cmd = [python, str(Path(__file__).resolve()), "--worker", kind, "--json", str(out), *extra]
        # The library prints progress lines on standard output; keep them out
        # of the table. Its working directory side file stays in workdir.
        proc = subprocess.run(cmd, env=env, cwd=self.workdir, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
        if proc.returncode != 0:
            raise RuntimeError(f"worker {kind} {' '.join(extra)} failed ({proc.returncode}):\n"
                               f"{proc.stdout[-3000:]}\n{proc.stderr[-3000:]}")
        with open(out) as fh:
            return json.load(fh)


def rel_max(a, b):
    import numpy as np
    return float(np.max(np.abs(a - b) / np.abs(b)))


def compare_file(run, name, tmp):
    import numpy as np
    path = str(DATA / name)
    res = {"file": name}
    npz_all = str(tmp / f"{name}.all.npz")
    npz_s05 = str(tmp / f"{name}.s05.npz")
    res["booz_xform_all"] = run("booz_xform", "--file", path, "--surfaces", "all", "--npz", npz_all)
    # booz_xform runs its surfaces in OpenMP threads; vorn is single-threaded.
    res["booz_xform_all_1thread"] = run("booz_xform", "--file", path, "--surfaces", "all",
                                        "--npz", str(tmp / f"{name}.all1.npz"),
                                        env_extra={"OMP_NUM_THREADS": "1"})
    res["booz_xform_s05"] = run("booz_xform", "--file", path, "--surfaces", "s05", "--npz", npz_s05)
    npy = str(tmp / f"{name}.vorn.npy")
    res["vorn"] = run("vorn-boozer", "--file", path, "--npy", npy)
    # The same load with a finer angular grid.
    fine = FINE_REFINEMENT.get(name, 6)
    npy_fine = str(tmp / f"{name}.vorn_fine.npy")
    res["vorn_fine"] = run("vorn-boozer", "--file", path, "--npy", npy_fine,
                           "--grid-refinement", str(fine))
    res["vmec_geometry"] = run("vmec-geometry", "--file", path)

    d = np.load(npz_all)
    d05 = np.load(npz_s05)
    nfp = int(d["nfp"])
    theta, phi = boozer_grid(nfp)
    b_bx = synthesise(d["bmnc"], d["xm"], d["xn"], theta, phi)
    b_bx05 = synthesise(d05["bmnc"], d05["xm"], d05["xn"], theta, phi)
    b_v = np.load(npy)
    b_v6 = np.load(npy_fine)
    res["b_agreement"] = {
        "max_rel_diff": rel_max(b_v, b_bx),
        "max_rel_diff_theta_reversed": rel_max(b_v, synthesise(d["bmnc"], -d["xm"], d["xn"],
                                                                theta, phi)),
        "max_rel_diff_fine": rel_max(b_v6, b_bx),
        "max_rel_diff_fine_theta_reversed": rel_max(b_v6, synthesise(d["bmnc"], -d["xm"], d["xn"],
                                                                     theta, phi)),
        "fine_refinement": fine,
        "vorn_default_vs_fine": rel_max(b_v, b_v6),
        "booz_xform_all_vs_s05": rel_max(b_bx05, b_bx),
        "b_min_max_vorn": [float(b_v.min()), float(b_v.max())],
        "b_min_max_booz_xform": [float(b_bx.min()), float(b_bx.max())],
        "iota": [res["vorn"]["iota"], float(d["iota"])],
        "G": [res["vorn"]["G"], float(d["G"])],
        "I": [res["vorn"]["I"], float(d["I"])],
    }
    res["simsopt"] = run("simsopt", "--npz", npz_all, "--vorn-grid", "default", npy,
                         "--vorn-grid", "fine", npy_fine)
    v = res["vorn"]
    res["pipeline"] = run("vorn-pipeline", "--npz", npz_all, "--r", repr(v["r"]),
                          "--psi-tor-edge", repr(v["psi_tor_edge"]),
                          "--sign-sqrtg", str(v["sign_sqrtg"]))
    ft_ref = res["simsopt"]["grids"][-1]["f_t"]
    ft_boozer = v["trapped"]["f_t"]
    ft_boozer6 = res["vorn_fine"]["trapped"]["f_t"]
    ft_fourier = res["pipeline"]["trapped"]["f_t"]
    res["f_t"] = {
        "simsopt": ft_ref,
        "direct": res["simsopt"]["direct"]["f_t"],
        "vorn_boozer_field": ft_boozer,
        "vorn_boozer_field_fine": ft_boozer6,
        "vorn_fourier_field": ft_fourier,
        "rel_diff_direct": res["simsopt"]["direct"]["f_t"] / ft_ref - 1.0,
        "rel_diff_boozer_field": ft_boozer / ft_ref - 1.0,
        "rel_diff_boozer_field_fine": ft_boozer6 / ft_ref - 1.0,
        "rel_diff_fourier_field": ft_fourier / ft_ref - 1.0,
        "split_maxima": res["pipeline"]["trapped"]["split_maxima"],
        # simsopt on vorn's own |B| grids: separates the |B| difference from
        # the f_t computation.
        "simsopt_on_vorn_b": res["simsopt"]["on_vorn_grids"]["default"]["f_t"],
        "simsopt_on_vorn_b_fine": res["simsopt"]["on_vorn_grids"]["fine"]["f_t"],
        "rel_diff_boozer_field_vs_simsopt_same_b": (
            ft_boozer / res["simsopt"]["on_vorn_grids"]["default"]["f_t"] - 1.0),
        "rel_diff_boozer_field_fine_vs_simsopt_same_b": (
            ft_boozer6 / res["simsopt"]["on_vorn_grids"]["fine"]["f_t"] - 1.0),
    }
    res["b_max"] = {"vmec_file_bmnc": res["vmec_geometry"]["b_min_max_file"][1],
                    "vmec_file_geometry": res["vmec_geometry"]["b_min_max_geometry"][1],
                    "booz_xform": res["simsopt"]["direct"]["b_max"],
                    "vorn_flock": v["trapped"]["b_max"],
                    "vorn_flock_fine": res["vorn_fine"]["trapped"]["b_max"]}
    return res


def fmt_row(cols, widths):
    return "  ".join(str(c).ljust(w) for c, w in zip(cols, widths))


def print_table(results):
    lines = []
    w = [38, 11, 11, 11, 12]
    for r in results["files"]:
        lines.append(f"== {r['file']}")
        lines.append(fmt_row(["1. Boozer transformation", "wall [s]", "CPU [s]", "peak [MiB]",
                              "growth [MiB]"], w))
        for label, t in [("vorn boozer_field_init (defaults)", r["vorn"]["init"]),
                         (f"vorn, grid_refinement = {r['b_agreement']['fine_refinement']}",
                          r["vorn_fine"]["init"]),
                         ("booz_xform all surfaces", r["booz_xform_all"]["total"]),
                         ("booz_xform all, OMP_NUM_THREADS=1",
                          r["booz_xform_all_1thread"]["total"]),
                         ("booz_xform s = 0.5 only", r["booz_xform_s05"]["total"])]:
            lines.append(fmt_row([label, f"{t['wall_s']:.3f}", f"{t['cpu_s']:.3f}",
                                  f"{t['peak_rss_mib']:.1f}", f"{t['peak_growth_mib']:.1f}"], w))
        vi = r["vorn"]["init"]
        for label, t in [("ratio vorn / booz_xform all", r["booz_xform_all"]["total"]),
                         ("ratio vorn / booz_xform all, 1 thread",
                          r["booz_xform_all_1thread"]["total"]),
                         ("ratio vorn / booz_xform s = 0.5", r["booz_xform_s05"]["total"])]:
            lines.append(fmt_row([label, f"{vi['wall_s'] / t['wall_s']:.3f}",
                                  f"{vi['cpu_s'] / t['cpu_s']:.3f}",
                                  f"{vi['peak_rss_mib'] / t['peak_rss_mib']:.3f}",
                                  f"{vi['peak_growth_mib'] / max(t['peak_growth_mib'], 1e-9):.3f}"],
                                 w))
        a = r["b_agreement"]
        lines.append(f"2. |B| on s = 0.5, {N_GRID}x{N_GRID} Boozer grid: max rel diff "
                     f"{a['max_rel_diff']:.3e} (grid_refinement {a['fine_refinement']}: "
                     f"{a['max_rel_diff_fine']:.3e}; vorn default vs refined "
                     f"{a['vorn_default_vs_fine']:.3e}; theta reversed: "
                     f"{a['max_rel_diff_theta_reversed']:.3e} and {a['max_rel_diff_fine_theta_reversed']:.3e});"
                     f" booz_xform all vs s = 0.5 run "
                     f"{a['booz_xform_all_vs_s05']:.1e}")
        lines.append(f"   iota {a['iota'][0]:.6f} / {a['iota'][1]:.6f}, G {a['G'][0]:.6f} / "
                     f"{a['G'][1]:.6f}, I {a['I'][0]:.3e} / {a['I'][1]:.3e} (vorn / booz_xform)")
        g = r["vmec_geometry"]
        bm = r["b_max"]
        lines.append(f"   VMEC file at s = {g['s']:.4f}: |B| of its modes vs |B| from its R, Z, "
                     f"lambda: max rel diff {g['max_rel_diff']:.2e}")
        lines.append(f"   B_max: file modes {bm['vmec_file_bmnc']:.6f}, file geometry "
                     f"{bm['vmec_file_geometry']:.6f}, booz_xform {bm['booz_xform']:.6f}, vorn "
                     f"{bm['vorn_flock']:.6f} (refined: {bm['vorn_flock_fine']:.6f})")
        f = r["f_t"]
        lines.append(f"3. f_t on s = 0.5: simsopt {f['simsopt']:.6f}; direct quadrature "
                     f"{f['direct']:.6f} ({f['rel_diff_direct']:+.1e})")
        lines.append(f"   vorn Boozer field {f['vorn_boozer_field']:.6f} "
                     f"({f['rel_diff_boozer_field']:+.2e}); refined grid "
                     f"{f['vorn_boozer_field_fine']:.6f} "
                     f"({f['rel_diff_boozer_field_fine']:+.2e})")
        lines.append(f"   simsopt on vorn's own |B| grid: {f['simsopt_on_vorn_b']:.6f} (vorn Boozer "
                     f"field vs it {f['rel_diff_boozer_field_vs_simsopt_same_b']:+.2e}); refined grid "
                     f"{f['simsopt_on_vorn_b_fine']:.6f} "
                     f"({f['rel_diff_boozer_field_fine_vs_simsopt_same_b']:+.2e})")
        lines.append(f"   vorn Fourier field of the booz_xform modes {f['vorn_fourier_field']:.6f} "
                     f"({f['rel_diff_fourier_field']:+.2e}); split maxima: {f['split_maxima']}")
        conv = ", ".join(f"{c['n_lines']} lines/n_eta {c['n_eta']}: "
                         f"{c['f_t'] / f['simsopt'] - 1.0:+.1e}"
                         for c in r["pipeline"]["f_t_convergence"])
        lines.append(f"   vorn Fourier field, rel diff vs simsopt: {conv}")
        for g in r["simsopt"]["grids"]:
            lines.append(f"   simsopt {g['n_theta']}x{g['n_phi']}: f_t {g['f_t']:.6f}, "
                         f"B_max {g['b_max']:.6f}, {g['wall_s']:.3f} s wall, {g['cpu_s']:.3f} s CPU")
        vt = r["vorn"]["trapped"]
        lines.append(f"   vorn Boozer field: flock {vt['flock']['wall_s']:.3f} s, lambda_LC "
                     f"{vt['lambda_lc']['wall_s']:.3f} s wall; B_max {vt['b_max']:.6f}")
        p = r["pipeline"]
        lines.append(f"4. vorn pipeline, Fourier field of {p['n_modes']} booz_xform modes, "
                     f"{N_LINES} lines, n_eta = {N_ETA}:")
        for step, t in p["steps"].items():
            lines.append(f"   {step:40s} {t['wall_s']:10.3e} s wall {t['cpu_s']:10.3e} s CPU")
        lines.append(f"   |B| evaluations per second from Python: Fourier field "
                     f"{p['b_evals_per_s']:.3g}, Boozer field {r['vorn']['b_evals_per_s']:.3g}")
    return "\n".join(lines)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--worker":
        return run_worker_main(sys.argv[2:])
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--vorn-python", default=str(ROOT / ".venv" / "bin" / "python"))
    p.add_argument("--bench-python", default=str(HERE / ".venv" / "bin" / "python"))
    p.add_argument("--build-dir", default=os.environ.get("VORN_BUILD_DIR", str(ROOT / "build-bench")))
    p.add_argument("--files", nargs="*", default=FILES)
    p.add_argument("--output", default=str(HERE / "results.json"))
    args = p.parse_args()
    pythonpath = os.pathsep.join([os.path.abspath(args.build_dir), str(ROOT / "python")])
    results = {"machine": {"cores": os.cpu_count(), "platform": platform.platform(),
                           "python": platform.python_version()},
               "settings": {"s": S_SURFACE, "grid": N_GRID, "mboz": MBOZ, "nboz": NBOZ,
                            "n_lines": N_LINES, "n_eta": N_ETA}, "files": []}
    with tempfile.TemporaryDirectory(prefix="vorn-bench-") as tmp:
        run = Runner(os.path.abspath(args.vorn_python), os.path.abspath(args.bench_python),
                     pythonpath, tmp)
        for name in args.files:
            print(f"running {name} ...", file=sys.stderr, flush=True)
            results["files"].append(compare_file(run, name, Path(tmp)))
    table = print_table(results)
    print(f"machine: {results['machine']['cores']} cores, {results['machine']['platform']}")
    print(table)
    with open(args.output, "w") as fh:
        json.dump(results, fh, indent=1)
    print(f"written {args.output}")


if __name__ == "__main__":
    main()
