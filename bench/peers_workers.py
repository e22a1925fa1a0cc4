"""Worker processes of bench/peers.py: one runs vorn, the other the peers.

    <vorn python>  bench/peers_workers.py vorn  --file WOUT --out DIR [--lines 64 128 256]
    <bench python> bench/peers_workers.py peers --out DIR

The vorn worker runs in the library's environment. For each surface it
computes every coefficient through ``vorn.Equilibrium`` (helicity "auto",
64 field lines, n_eta 100; safe mode first, and unsafe mode where a sanity
check stops the safe run, the stop recorded) and samples |B| of the same
Boozer transformation on a uniform (theta, phi) grid over one field
period. The grids go to DIR/grid_<s>.npy, the numbers to DIR/vorn.json.

The peer worker runs in bench/.venv (DKX, NumPy) and reads them back: the
trapped fraction of the grid by direct quadrature, the quasi-symmetric
lambda_LC/dr_datheta from it, and DKX's Shaing-Callen geometric factor
lambda_bB of the same grid; numbers to DIR/peers.json. Neither worker
imports the other's packages.
"""
from __future__ import annotations

import argparse
import json
import math
import os
import sys
import time
from pathlib import Path

SURFACES = (0.25, 0.5, 0.75)
N_LINES = 64
N_ETA = 100
# |B| grid over one poloidal turn and one field period; the Boozer |B| of
# every file here has its harmonics well inside 64 per angle.
N_GRID = 128
# Pitch nodes of the grid quadrature of f_t (Gauss-Legendre in t with
# eta = eta_b (1 - t^2), which removes the square-root end point).
N_PITCH = 400
# DKX's spectral grid and pitch nodes for its convergence check (its defaults
# are 384 and 128).
DKX_FINE = (512, 256)


def _proc_cpu_s(pid: int) -> float:
    """User + system CPU seconds of a whole process (all its threads)."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


# ------------------------------------------------------------------ vorn side

def _coefficients(eq, s, **kw):
    """Coefficients on s with the worker's CPU time; (record, stop text or None)."""
    import vorn

    cpu0, wall0 = _proc_cpu_s(eq.worker_pid), time.perf_counter()
    stop = None
    try:
        c = eq.coefficients(s, **kw)
    except vorn.LibraryStop as exc:
        # The worker ended; the retry in unsafe mode starts a fresh one, so the
        # time of the failed call is not comparable and not kept.
        # The stop's own lines, without the warnings printed before it.
        text = [r.strip() for r in exc.records if r.strip().strip("-")]
        stop = " ".join(text)[-700:]
        eq.load()
        cpu0, wall0 = _proc_cpu_s(eq.worker_pid), time.perf_counter()
        c = eq.coefficients(s, **dict(kw, unsafe=True))
    cpu = _proc_cpu_s(eq.worker_pid) - cpu0
    d = c.as_dict()
    d["origin"] = list(d.get("origin", (0.0, 0.0)))
    d = {k: (v if not (isinstance(v, float) and not math.isfinite(v)) else None) for k, v in d.items()}
    d.update(cpu_s=cpu, wall_s=time.perf_counter() - wall0, stop=stop)
    return d


def _surface_field(path, s, axisymmetric):
    """The Boozer |B| of surface s that the Equilibrium's worker uses: the
    library's transformation, or for a tokamak the package's NumPy one."""
    import vorn

    if axisymmetric:
        return vorn.FourierField.from_wout(path, s)
    return vorn.BoozerField(path, s)


def _line_averages(lines, windows, eta_b, n_pitch=200):
    """<B^2> and f_t from field lines, each integrated over its own window
    [a, b] of phi with the weight dphi / B^2 (Gauss-Legendre on 8 pieces)."""
    import numpy as np

    x, w = np.polynomial.legendre.leggauss(64)
    t, wt = np.polynomial.legendre.leggauss(n_pitch)
    t, wt = 0.5 * (t + 1.0), 0.5 * wt
    eta = eta_b * (1.0 - t * t)
    norm = b2 = 0.0
    lam = np.zeros(n_pitch)
    for line, (a, b) in zip(lines, windows):
        edges = np.linspace(a, b, 9)
        half = 0.5 * np.diff(edges)
        phi = (half[:, None] * x[None, :] + 0.5 * (edges[1:] + edges[:-1])[:, None]).ravel()
        weight = (half[:, None] * w[None, :]).ravel()
        bb = np.asarray(line.b_mod(phi))
        norm += np.sum(weight / bb**2)
        b2 += np.sum(weight)
        lam += np.sum(weight / bb**2 * np.sqrt(np.maximum(1.0 - eta[:, None] * bb[None, :], 0.0)), axis=1)
    avg_b2 = b2 / norm
    f_t = 1.0 - 0.75 * avg_b2 * np.sum(wt * 2.0 * eta_b * t * eta / (lam / norm))
    return float(avg_b2), float(f_t)


def window_study(field, iota, m_pol, n_tor, n_lines, b_max):
    """The flock's lines averaged between their own maxima (as the flock
    does) and over one common window of a field period centred on the
    origin, which tiles the surface exactly; eta_b = 1/b_max (the grid's)."""
    import vorn
    from vorn._surface_frame import frame_field, surface_frame

    frame = surface_frame(field, m_pol, n_tor, iota)
    framed = frame_field(field, frame, iota)
    flock = vorn.Flock(framed, iota, m_pol, n_tor, max_fieldlines=n_lines)
    period = 2 * math.pi / field.nfp
    lines = flock.lines
    own = [tuple(line.phi_max) for line in lines]
    lengths = [(b - a) / period for a, b in own]
    between = _line_averages(lines, own, 1.0 / b_max)
    common = _line_averages(lines, [(-period / 2, period / 2)] * len(lines), 1.0 / b_max)
    return {"n_fieldlines": len(lines), "window_over_period": [min(lengths), max(lengths),
                                                               sum(lengths) / len(lengths)],
            "between_maxima": {"avg_b_squared": between[0], "trapped_fraction": between[1]},
            "common_window": {"avg_b_squared": common[0], "trapped_fraction": common[1]}}


def worker_vorn(args):
    import netCDF4
    import numpy as np
    import vorn

    out = Path(args.out)
    with netCDF4.Dataset(args.file) as nc:
        axisymmetric = int(nc.variables["ntor"][...]) == 0
    result = {"file": os.path.basename(args.file), "axisymmetric": axisymmetric,
              "vorn_version": getattr(vorn, "__version__", ""), "surfaces": []}
    eq = vorn.Equilibrium(args.file)
    eq.load()
    # The worker's whole CPU time so far: its start, imports and the load.
    result["load_cpu_s"] = _proc_cpu_s(eq.worker_pid)
    result["grid_refinement"] = eq.grid_refinement
    field = None
    for s in SURFACES:
        row = {"s": s, "vorn": _coefficients(eq, s, max_fieldlines=N_LINES, n_eta=N_ETA)}
        t0 = time.process_time()
        if field is None or axisymmetric:
            field = _surface_field(args.file, s, axisymmetric)
        else:
            field.fix_to_surface(s)
        _, _, b = field.sample(N_GRID, N_GRID)
        row["sample_cpu_s"] = time.process_time() - t0
        b_theta, b_phi = field.covariant_components
        row.update(nfp=int(field.nfp), iota=float(field.iota), b_theta=float(b_theta),
                   b_phi=float(b_phi), grid=f"grid_{s}.npy", n_grid=N_GRID)
        np.save(out / row["grid"], np.asarray(b, dtype=float))
        # How the flock's averages move with the number of lines and of pitch
        # points (unsafe mode: the numbers, whatever the sanity checks say).
        row["lines"] = []
        for n_lines in args.lines:
            for n_eta in (N_ETA, 4 * N_ETA) if n_lines == max(args.lines) else (N_ETA,):
                c = _coefficients(eq, s, max_fieldlines=n_lines, n_eta=n_eta, unsafe=True)
                row["lines"].append({k: c[k] for k in (
                    "n_fieldlines", "n_eta", "flock_iota", "avg_b_squared", "trapped_fraction",
                    "lambda_lc", "dr_datheta", "split_maxima", "cpu_s")} | {"max_fieldlines": n_lines})
        if args.lines:
            # eta_b from the largest |B| of a fine grid (the peers refine it further).
            b_fine = field.sample(2 * N_GRID, 2 * N_GRID)[2]
            row["windows"] = [window_study(field, row["iota"], row["vorn"]["m_pol"], row["vorn"]["n_tor"],
                                           n, float(b_fine.max())) | {"max_fieldlines": n}
                              for n in (min(args.lines), max(args.lines))]
        result["surfaces"].append(row)
        print(f"  vorn s = {s}: done", file=sys.stderr, flush=True)
    eq.close()
    (out / "vorn.json").write_text(json.dumps(result, indent=1))


# ------------------------------------------------------------------ peer side

def _b_max(b):
    """Global maximum of the band-limited |B| of a uniform grid: the grid's
    largest value refined by Newton steps on its Fourier series."""
    import numpy as np

    n_t, n_p = b.shape
    c = np.fft.fft2(b) / b.size
    m = np.fft.fftfreq(n_t, 1.0 / n_t)[:, None]
    k = np.fft.fftfreq(n_p, 1.0 / n_p)[None, :]
    i, j = np.unravel_index(int(np.argmax(b)), b.shape)
    x, y = 2 * np.pi * i / n_t, 2 * np.pi * j / n_p  # y: phi scaled to 2 pi per period
    for _ in range(20):
        e = c * np.exp(1j * (m * x + k * y))
        g = np.array([np.sum(1j * m * e).real, np.sum(1j * k * e).real])
        h = np.array([[np.sum(-m * m * e).real, np.sum(-m * k * e).real],
                      [np.sum(-m * k * e).real, np.sum(-k * k * e).real]])
        # Least squares: the Hessian is singular where |B| does not depend
        # on one angle (a tokamak).
        step = np.linalg.lstsq(h, g, rcond=None)[0]
        x, y = x - step[0], y - step[1]
        if abs(step).sum() < 1e-13:
            break
    value = float(np.sum(c * np.exp(1j * (m * x + k * y))).real)
    return max(value, float(b.max()))


def grid_trapped_fraction(b, n_pitch=N_PITCH):
    """f_t = 1 - (3/4) <B^2> int_0^{1/B_max} eta d eta / <sqrt(1 - eta B)>,
    <.> the average with the Boozer Jacobian (proportional to 1/B^2) over the
    uniform grid. Returns (f_t, <B^2>, B_max)."""
    import numpy as np

    w = 1.0 / b**2
    w = w / w.sum()
    b2 = float(np.sum(w * b * b))
    b_max = _b_max(b)
    eta_b = 1.0 / b_max
    x, wx = np.polynomial.legendre.leggauss(n_pitch)
    t, wt = 0.5 * (x + 1.0), 0.5 * wx
    integral = 0.0
    for ti, wi in zip(t, wt):
        eta = eta_b * (1.0 - ti * ti)
        integral += wi * 2.0 * eta_b * ti * eta / float(np.sum(w * np.sqrt(np.maximum(1.0 - eta * b, 0.0))))
    return 1.0 - 0.75 * b2 * integral, b2, b_max


def worker_peers(args):
    import numpy as np
    from dkx import shaing_callen
    from importlib.metadata import version

    out = Path(args.out)
    v = json.loads((out / "vorn.json").read_text())
    rows = []
    for row in v["surfaces"]:
        b = np.load(out / row["grid"])
        t0 = time.process_time()
        f_t, b2, b_max = grid_trapped_fraction(b)
        grid_cpu = time.process_time() - t0
        m, n = row["vorn"]["m_pol"], row["vorn"]["n_tor"]
        geometric = (m * row["b_phi"] + n * row["b_theta"]) / (row["iota"] * m - n)
        t0 = time.process_time()
        sc = shaing_callen.shaing_callen_lambda_bb(b, g_hat=row["b_phi"], i_hat=row["b_theta"],
                                                   iota=row["iota"], n_periods=row["nfp"])
        dkx_cpu = time.process_time() - t0
        # The same at a finer spectral grid and pitch quadrature: how far
        # DKX's own defaults are from its converged value.
        t0 = time.process_time()
        fine = shaing_callen.shaing_callen_lambda_bb(b, g_hat=row["b_phi"], i_hat=row["b_theta"],
                                                     iota=row["iota"], n_periods=row["nfp"],
                                                     upsample=DKX_FINE[0], n_eta=DKX_FINE[1])
        dkx_fine_cpu = time.process_time() - t0
        t0 = time.process_time()
        dkx_ft = shaing_callen.trapped_fraction(b)
        dkx_ft_cpu = time.process_time() - t0
        rows.append({"s": row["s"], "grid_trapped_fraction": f_t, "grid_avg_b_squared": b2,
                     "grid_b_max": b_max, "grid_cpu_s": grid_cpu,
                     "qs_geometric_factor": geometric, "qs_lambda_lc_over_dr": f_t * geometric,
                     "dkx_lambda_bb": sc.lambda_bb, "dkx_term_passing": sc.term_passing,
                     "dkx_term_trapped": sc.term_trapped, "dkx_b_max": sc.b_max, "dkx_cpu_s": dkx_cpu,
                     "dkx_fine_lambda_bb": fine.lambda_bb, "dkx_fine_cpu_s": dkx_fine_cpu,
                     "dkx_trapped_fraction": dkx_ft, "dkx_trapped_fraction_cpu_s": dkx_ft_cpu})
    (out / "peers.json").write_text(json.dumps({"dkx_version": version("dkx"), "n_pitch": N_PITCH,
                                                "dkx_fine": list(DKX_FINE),
                                                "surfaces": rows}, indent=1))


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("kind", choices=("vorn", "peers"))
    p.add_argument("--file")
    p.add_argument("--out", required=True)
    p.add_argument("--lines", type=int, nargs="*", default=[N_LINES])
    args = p.parse_args(argv)
    (worker_vorn if args.kind == "vorn" else worker_peers)(args)


if __name__ == "__main__":
    main()
