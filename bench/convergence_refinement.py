"""Convergence of |B| with the angular grid refinement of the Boozer transformation.

For every VMEC file of tests/data/vmec and every grid refinement k in a
list, a fresh process loads the equilibrium (one Boozer field per process),
samples |B| on a 24 x 24 grid of Boozer angles on three surfaces, and
reports the time and the peak memory of the load. The error of refinement k
is max |B_k - B_ref| / B_00 over the samples, against the finest k run for
that file. The rule of vorn._resolution.default_grid_refinement is checked
against the figures.

    .venv/bin/python bench/convergence_refinement.py [--quick]

Writes the table to standard output and the figures under the key
"grid_refinement" of bench/results.json (other keys are kept).
"""
from __future__ import annotations

import argparse
import json
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
DATA = ROOT / "tests" / "data" / "vmec"
SURFACES = (0.25, 0.5, 0.75)

# (file, refinements to run); the last one is the reference. The spline
# tables take about 5.5 kB per grid point (ns * n_theta * n_phi), so the
# lists of the larger files stop where a load needs about 3 GB.
CASES = [
    ("wout_li383_low_res.nc", [3, 4, 5, 6, 8, 10, 13, 16, 20]),
    ("wout_LandremanPaul2021_QA_lowres.nc", [3, 4, 5, 6, 8]),
    ("wout_10x10_asym.nc", [3, 4, 5, 6]),
    ("wout_QA_ns201_vmecpp.nc", [3, 4, 5]),
]

_CHILD = r"""
import json, resource, sys, time
import numpy as np
from vorn import BoozerField
path, k = sys.argv[1], int(sys.argv[2])
surfaces = [float(x) for x in sys.argv[3].split(",")]
t0 = time.perf_counter()
field = BoozerField(path, surfaces[0], grid_refinement=k)
load = time.perf_counter() - t0
samples = []
for s in surfaces:
    field.fix_to_surface(s)
    samples.append(field.sample(24, 24)[2].tolist())
rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
print("RESULT " + json.dumps({"load_s": load, "peak_mb": rss, "b": samples}))
"""


def run(path: Path, k: int) -> dict:
    proc = subprocess.run([sys.executable, "-c", _CHILD, str(path), str(k), ",".join(map(str, SURFACES))],
                          capture_output=True, text=True, timeout=3600)
    for line in proc.stdout.splitlines():
        if line.startswith("RESULT "):
            return json.loads(line[7:])
    raise RuntimeError(f"{path.name} k={k} failed (exit {proc.returncode}):\n{proc.stdout[-2000:]}\n{proc.stderr[-2000:]}")


def main() -> None:
    import numpy as np

    sys.path.insert(0, str(ROOT / "python"))
    from vorn._resolution import default_grid_refinement, vmec_resolution

    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="only the two small files")
    args = parser.parse_args()
    cases = CASES[:2] if args.quick else CASES
    figures = {}
    for name, ks in cases:
        path = DATA / name
        runs = {k: run(path, k) for k in ks}
        ref = np.array(runs[ks[-1]]["b"])
        b00 = float(np.mean(ref))
        rows = {}
        for k in ks:
            err = float(np.max(np.abs(np.array(runs[k]["b"]) - ref)) / b00)
            rows[str(k)] = {"rel_error": err, "load_s": round(runs[k]["load_s"], 3),
                            "peak_mb": round(runs[k]["peak_mb"], 1)}
        res = vmec_resolution(path)
        figures[name] = {"mpol": res.mpol, "ntor": res.ntor, "ns": res.ns, "reference_k": ks[-1],
                         "rule_k": default_grid_refinement(path), "runs": rows}
        print(f"\n{name}: mpol {res.mpol}, ntor {res.ntor}, ns {res.ns}; rule picks "
              f"k = {default_grid_refinement(path)}; reference k = {ks[-1]}, B_00 = {b00:.4g} T")
        print(f"  {'k':>3} {'max|dB|/B00':>12} {'load [s]':>9} {'peak [MB]':>10}")
        for k in ks:
            r = rows[str(k)]
            print(f"  {k:>3} {r['rel_error']:>12.2e} {r['load_s']:>9.2f} {r['peak_mb']:>10.0f}")
    out = ROOT / "bench" / "results.json"
    doc = json.loads(out.read_text()) if out.exists() else {}
    doc["grid_refinement"] = {"surfaces": list(SURFACES), "samples_per_surface": 24 * 24, "files": figures}
    out.write_text(json.dumps(doc, indent=2) + "\n")


if __name__ == "__main__":
    main()
