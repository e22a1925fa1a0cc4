#!/usr/bin/env python3
"""vorn's trapped fraction and lambda_LC against peers on the same surfaces.

For each equilibrium and s = 0.25, 0.5, 0.75 (bench/peers_workers.py does
the work, vorn and the peers in separate processes and environments, JSON
and .npy files between them):

- vorn: ``Equilibrium(file).coefficients(s)``, helicity "auto", 64 field
  lines, n_eta 100; f_t, lambda_LC / dr_datheta (T m) and, for reference,
  (lambda_LC + delta lambda_LC) / dr_datheta with the non-omnigenous
  remainder;
- (a) the quasi-symmetric formula f_t (M G + N I) / (iota M - N), with f_t
  of (c), the helicity vorn found and the surface's own iota;
- (b) DKX's Shaing-Callen geometric factor lambda_bB (``dkx.shaing_callen``,
  Albert et al. 2024, eq. 42) of the same |B| grid, with G, I and iota of
  the surface: the collisionless limit for any field, equal to G f_t / iota
  for a tokamak; with its defaults and at a finer grid;
- (c) f_t of a uniform 128 x 128 grid of |B| over one field period by
  direct quadrature (Boozer Jacobian proportional to 1/B^2, B_max the
  global maximum of the grid's Fourier series), and <B^2> of that grid;

with the CPU time of each per surface. The |B| grid is vorn's own Boozer
|B| (so the columns compare methods, not transformations). On W7-X the
flock's <B^2> and f_t are also taken with 64, 128 and 256 lines (and 256
lines with n_eta 400).

Usage:  python bench/peers.py [--vorn-python PY] [--bench-python PY] [--files ...]

The table goes to stdout, between the markers of bench/README.md, and the
numbers to the key "peers" of bench/results.json.
"""
from __future__ import annotations

import argparse
import datetime
import json
import os
import platform
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from _results import RESULTS, update_results  # noqa: E402

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
DATA = Path(os.environ.get("VORN_VMEC_DIR", ROOT / "tests" / "data" / "vmec"))
WORKERS = HERE / "peers_workers.py"
# (file, label, line counts of the flock study). No quasi-helical file is at
# hand: none ships in tests/data or in the PyPI packages used here.
FILES = [("wout_LandremanPaul2021_QA_lowres.nc", "QA", []),
         ("wout_ITERModel_reference.nc", "ITER-like tokamak", []),
         ("wout_W7X_standard_vmecpp.nc", "W7-X standard", [64, 128, 256])]
README = HERE / "README.md"
MARK = ("<!-- peers table -->", "<!-- /peers table -->")


def _run(python, args, env):
    proc = subprocess.run([python, str(WORKERS), *args], env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True)
    if proc.returncode != 0:
        raise RuntimeError(f"{' '.join(args)} failed ({proc.returncode}):\n{proc.stdout[-2000:]}\n"
                           f"{proc.stderr[-4000:]}")


def measure(vorn_python, bench_python, pythonpath, files):
    env = dict(os.environ, OMP_NUM_THREADS="1", VORN_NUM_THREADS="1")
    vorn_env = dict(env, PYTHONPATH=pythonpath) if pythonpath else env
    out = []
    for name, label, lines in files:
        print(f"{label} ...", file=sys.stderr, flush=True)
        with tempfile.TemporaryDirectory(prefix="vorn-peers-") as tmp:
            _run(vorn_python, ["vorn", "--file", str(DATA / name), "--out", tmp,
                               "--lines", *map(str, lines)], vorn_env)
            _run(bench_python, ["peers", "--out", tmp], env)
            v = json.loads(Path(tmp, "vorn.json").read_text())
            p = json.loads(Path(tmp, "peers.json").read_text())
        for row, peer in zip(v["surfaces"], p["surfaces"]):
            row["peers"] = peer
        v.update(label=label, dkx_version=p["dkx_version"], n_pitch=p["n_pitch"], dkx_fine=p["dkx_fine"])
        out.append(v)
    return out


def _f(x, fmt=".6f"):
    return "–" if x is None else format(x, fmt)


def table(files):
    lines = ["| equilibrium | s | helicity, origin | f_t vorn | f_t (c) grid | Δf_t | "
             "λ_LC/dr vorn [T m] | (a) QS formula [T m] | (b) DKX λ_bB [T m] (finer) | "
             "vorn + δλ_LC [T m] | CPU s: vorn / (c) / (b) |",
             "|---|---|---|---|---|---|---|---|---|---|---|"]
    for f in files:
        for r in f["surfaces"]:
            c, p = r["vorn"], r["peers"]
            lam = c["lambda_lc"] / c["dr_datheta"]
            rem = c.get("non_omnigenous_remainder")
            with_rem = None if rem is None else (c["lambda_lc"] + rem) / c["dr_datheta"]
            o = c["origin"]
            origin = "" if o == [0.0, 0.0] else f", origin ({o[0]:.4g}, {o[1]:.4g})"
            mode = " (unsafe: safe run stopped)" if c["stop"] else ""
            lines.append(
                f"| {f['label']} | {r['s']} | ({c['m_pol']}, {c['n_tor']}){origin}{mode} | "
                f"{_f(c['trapped_fraction'])} | {_f(p['grid_trapped_fraction'])} | "
                f"{c['trapped_fraction'] - p['grid_trapped_fraction']:+.1e} | {_f(lam, '.5g')} | "
                f"{_f(p['qs_lambda_lc_over_dr'], '.5g')} | {_f(p['dkx_lambda_bb'], '.5g')} "
                f"({_f(p['dkx_fine_lambda_bb'], '.5g')}) | {_f(with_rem, '.5g')} | "
                f"{c['cpu_s']:.2f} / {p['grid_cpu_s']:.3f} / {p['dkx_cpu_s']:.2f} |")
    study = [(f, r) for f in files for r in f["surfaces"] if r.get("lines")]
    if study:
        lines += ["", "| equilibrium | s | lines (requested → in flock) | n_eta | flock ι | "
                  "<B²> flock / grid − 1 | f_t flock − grid | CPU s |", "|---|---|---|---|---|---|---|---|"]
        for f, r in study:
            p = r["peers"]
            for x in r["lines"]:
                lines.append(
                    f"| {f['label']} | {r['s']} | {x['max_fieldlines']} → {x['n_fieldlines']} | {x['n_eta']} | "
                    f"{x['flock_iota']:.6f} (surface {r['iota']:.6f}) | "
                    f"{x['avg_b_squared'] / p['grid_avg_b_squared'] - 1:+.2e} | "
                    f"{x['trapped_fraction'] - p['grid_trapped_fraction']:+.2e} | {x['cpu_s']:.2f} |")
    windows = [(f, r) for f in files for r in f["surfaces"] if r.get("windows")]
    if windows:
        lines += ["", "| equilibrium | s | lines | window between a line's maxima / field period: min–max (mean) | "
                  "<B²> / grid − 1: between maxima, common window | f_t − grid: between maxima, common window |",
                  "|---|---|---|---|---|---|"]
        for f, r in windows:
            p = r["peers"]
            for x in r["windows"]:
                lo, hi, mean = x["window_over_period"]
                bm, cw = x["between_maxima"], x["common_window"]
                lines.append(
                    f"| {f['label']} | {r['s']} | {x['n_fieldlines']} | {lo:.3f}–{hi:.3f} ({mean:.4f}) | "
                    f"{bm['avg_b_squared'] / p['grid_avg_b_squared'] - 1:+.1e}, "
                    f"{cw['avg_b_squared'] / p['grid_avg_b_squared'] - 1:+.1e} | "
                    f"{bm['trapped_fraction'] - p['grid_trapped_fraction']:+.1e}, "
                    f"{cw['trapped_fraction'] - p['grid_trapped_fraction']:+.1e} |")
    return "\n".join(lines)


def write_readme(text, when):
    doc = README.read_text()
    block = f"{MARK[0]}\n{when}\n\n{text}\n{MARK[1]}"
    if MARK[0] in doc:
        head, rest = doc.split(MARK[0], 1)
        doc = head + block + rest.split(MARK[1], 1)[1]
    else:
        doc = doc.rstrip("\n") + "\n\n" + block + "\n"
    README.write_text(doc)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--vorn-python", default=str(ROOT / ".venv" / "bin" / "python"))
    p.add_argument("--bench-python", default=str(HERE / ".venv" / "bin" / "python"))
    p.add_argument("--pythonpath", default=str(ROOT / "python"),
                   help="PYTHONPATH of the vorn worker (default: this tree's python/)")
    p.add_argument("--files", nargs="*", help="labels of FILES to run (default: all)")
    p.add_argument("--no-readme", action="store_true")
    args = p.parse_args()
    chosen = [f for f in FILES if not args.files or f[1] in args.files]
    load0 = os.getloadavg()
    files = measure(os.path.abspath(args.vorn_python), os.path.abspath(args.bench_python),
                    args.pythonpath, chosen)
    when = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    for f in files:
        f["date"] = when
    # A run of some of the files keeps the others' last figures.
    done = {f["label"] for f in files}
    previous = json.loads(RESULTS.read_text()).get("peers", {}) if RESULTS.exists() else {}
    kept = [f for f in previous.get("files", []) if f["label"] not in done]
    order = [label for _, label, _ in FILES]
    files = sorted(kept + files, key=lambda f: order.index(f["label"]) if f["label"] in order else len(order))
    text = table(files)
    print(text)
    update_results("peers", {"date": when, "load_average_before": load0, "load_average_after": os.getloadavg(),
                             "machine": {"cores": os.cpu_count(), "platform": platform.platform(),
                                         "python": platform.python_version()},
                             "files": files})
    if not args.no_readme:
        dates = sorted({f["date"] for f in files})
        write_readme(text, "Run of " + ", ".join(dates) + f" (load average {load0[0]:.1f} at the start).")


if __name__ == "__main__":
    main()
