#!/usr/bin/env python3
"""vorn's general Shaing-Callen coefficient lambda_bB against DKX and the closed forms.

For every wout file in tests/data/vmec and s = 0.25, 0.5, 0.75:

- vorn: ``vorn.shaing_callen.general_shaing_callen`` on the surface's |B|
  (BoozerField; FourierField.from_wout for a tokamak), at its default
  (largest grid 512 per angle, with its error estimate) and at 1024, with
  the CPU of each call (sampling the |B| grid not counted);
- DKX (PyPI ``dkx`` 2.12.0, ``shaing_callen_lambda_bb``) on the very same
  |B| grid with G, I and iota of the surface, at its defaults (upsample
  384, 128 pitch nodes) and at (512, 256), with the CPU of each call;
- the closed form of the helicity vorn finds: G f_t / iota for a tokamak,
  f_t (M G + N I)/(iota M - N) for a quasi-symmetric field, -I f_t for
  M = 0 (with vorn's f_t of the surface): what lambda_bB must equal on an
  exactly symmetric surface, and what it is compared with elsewhere.

vorn runs in the library's environment, DKX in bench/.venv; the |B| grids
pass between them as .npz files. Each file gets a fresh vorn process (one
Boozer equilibrium per process).

Usage:  python bench/general_shaing_callen.py [--vorn-python PY] [--bench-python PY] [--files ...]

The table goes to stdout, between the markers of bench/README.md, and the
numbers to the key "general_shaing_callen" of bench/results.json.
"""
from __future__ import annotations

import argparse
import datetime
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
DATA = ROOT / "tests" / "data" / "vmec"
S_VALUES = (0.25, 0.5, 0.75)
DKX_FINE = (512, 256)
MARK = ("<!-- general lambda_bB table -->", "<!-- /general lambda_bB table -->")


def worker_vorn(path: Path, out: Path) -> None:
    """Grids, lambda_bB and closed forms of one file (run in the library's environment)."""
    import numpy as np

    import vorn
    from vorn.coefficients import resolve_helicity
    from vorn.shaing_callen import general_shaing_callen, sample_surface

    rows = []
    axisymmetric = False
    try:
        import netCDF4

        with netCDF4.Dataset(path) as d:
            axisymmetric = int(d.variables["ntor"][()]) == 0
    except Exception:
        pass
    for s in S_VALUES:
        field = (vorn.FourierField.from_wout(path, s) if axisymmetric else vorn.BoozerField(path, s))
        b = sample_surface(field)
        b_theta, b_phi = field.covariant_components
        iota = field.iota
        t0 = time.process_time()
        g = general_shaing_callen(field)
        cpu = time.process_time() - t0
        t0 = time.process_time()
        fine = general_shaing_callen(field, max_grid=1024, estimate_error=False)
        fine_cpu = time.process_time() - t0
        try:
            m, n = resolve_helicity(field, "auto")
        except Exception:
            m, n = 0, 0
        closed = (m * b_phi + n * b_theta) / (iota * m - n) * g.trapped_fraction if (m, n) != (0, 0) else float("nan")
        grid = out / f"{path.stem}_{s}.npz"
        np.savez(grid, b=b, g=b_phi, i=b_theta, iota=iota, nfp=field.nfp)
        rows.append(dict(file=path.name, s=s, helicity=[int(m), int(n)], b_theta=b_theta, b_phi=b_phi, iota=iota,
                         lambda_bb=g.lambda_bb, error=g.error, y_part=g.y_part, w_part=g.w_part,
                         trapped_fraction=g.trapped_fraction, resonance=list(g.resonance),
                         resonance_share=g.resonance_share, resonance_dominates=g.resonance_dominates,
                         cpu_s=cpu, fine_lambda_bb=fine.lambda_bb, fine_cpu_s=fine_cpu, closed_form=closed,
                         grid=grid.name))
        field.close()
    (out / f"{path.stem}.json").write_text(json.dumps(rows))


def worker_dkx(out: Path) -> None:
    """DKX on every grid in ``out`` (run in bench/.venv)."""
    import numpy as np
    from dkx import shaing_callen

    for js in sorted(out.glob("wout_*.json")):
        rows = json.loads(js.read_text())
        for row in rows:
            d = np.load(out / row["grid"])
            kw = dict(g_hat=float(d["g"]), i_hat=float(d["i"]), iota=float(d["iota"]), n_periods=int(d["nfp"]))
            t0 = time.process_time()
            r = shaing_callen.shaing_callen_lambda_bb(d["b"], **kw)
            row["dkx_cpu_s"] = time.process_time() - t0
            row["dkx_lambda_bb"] = float(r.lambda_bb)
            t0 = time.process_time()
            r = shaing_callen.shaing_callen_lambda_bb(d["b"], upsample=DKX_FINE[0], n_eta=DKX_FINE[1], **kw)
            row["dkx_fine_cpu_s"] = time.process_time() - t0
            row["dkx_fine_lambda_bb"] = float(r.lambda_bb)
        js.write_text(json.dumps(rows))


def _rel(a: float, b: float) -> float:
    return abs(a - b) / max(abs(b), 1e-300)


def table(rows) -> str:
    head = ("| equilibrium | s | helicity | closed form [T m] | vorn λ_bB ± error [T m] | vorn at 1024 | "
            "DKX (finer) [T m] | vorn move | DKX move | resonance (m, n), share | CPU s: vorn / DKX |")
    lines = [head, "|" + "---|" * 11]
    for r in rows:
        res = "—" if r["resonance"] == [0, 0] else f"({r['resonance'][0]}, {r['resonance'][1]}), {r['resonance_share']:.2f}"
        if r["resonance_dominates"]:
            res += " **dominates**"
        lines.append(
            f"| {r['file'].replace('wout_', '').replace('.nc', '')} | {r['s']} | ({r['helicity'][0]}, {r['helicity'][1]}) | "
            f"{r['closed_form']:.5g} | {r['lambda_bb']:.5g} ± {r['error']:.2g} | {r['fine_lambda_bb']:.5g} | "
            f"{r['dkx_lambda_bb']:.5g} ({r['dkx_fine_lambda_bb']:.5g}) | {_rel(r['lambda_bb'], r['fine_lambda_bb']):.1e} | "
            f"{_rel(r['dkx_lambda_bb'], r['dkx_fine_lambda_bb']):.1e} | {res} | "
            f"{r['cpu_s']:.2f} / {r['dkx_cpu_s']:.2f} |")
    return "\n".join(lines)


def main(argv=None) -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--vorn-python", default=str(ROOT / ".venv" / "bin" / "python"))
    p.add_argument("--bench-python", default=str(HERE / ".venv" / "bin" / "python"))
    p.add_argument("--files", nargs="*", default=None, help="wout file names in tests/data/vmec (default: all)")
    p.add_argument("--worker-vorn", help=argparse.SUPPRESS)
    p.add_argument("--worker-dkx", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("--out", help=argparse.SUPPRESS)
    a = p.parse_args(argv)
    if a.worker_vorn:
        worker_vorn(Path(a.worker_vorn), Path(a.out))
        return 0
    if a.worker_dkx:
        worker_dkx(Path(a.out))
        return 0
    files = [DATA / f for f in a.files] if a.files else sorted(DATA.glob("wout_*.nc"))
    env = {**os.environ, "VORN_NUM_THREADS": "1", "OMP_NUM_THREADS": "1"}
    started = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    load = os.getloadavg()[0]
    with tempfile.TemporaryDirectory() as tmp:
        out = Path(tmp)
        for f in files:
            r = subprocess.run([a.vorn_python, __file__, "--worker-vorn", str(f), "--out", tmp], env=env,
                               capture_output=True, text=True)
            if r.returncode != 0:
                print(f"vorn failed on {f.name}:\n{r.stderr[-2000:]}", file=sys.stderr)
        subprocess.run([a.bench_python, __file__, "--worker-dkx", "--out", tmp], env=env, check=True)
        rows = [row for js in sorted(out.glob("wout_*.json")) for row in json.loads(js.read_text())]
    text = f"Run of {started} (load average {load:.1f} at the start).\n\n" + table(rows)
    print(text)
    readme = HERE / "README.md"
    body = readme.read_text()
    if MARK[0] in body and MARK[1] in body:
        head, rest = body.split(MARK[0], 1)
        _, tail = rest.split(MARK[1], 1)
        readme.write_text(head + MARK[0] + "\n" + text + "\n" + MARK[1] + tail)
    sys.path.insert(0, str(HERE))
    from _results import update_results

    update_results("general_shaing_callen", {"run": started, "load_average": load, "dkx_fine": list(DKX_FINE),
                                             "surfaces": rows})
    return 0


if __name__ == "__main__":
    sys.exit(main())
