"""Convergence of |B| with the angular grid refinement of the Boozer transformation.

For every VMEC file of tests/data/vmec and every grid refinement k in a
list, a fresh process loads the equilibrium (one Boozer field per process),
samples |B| on a 24 x 24 grid of Boozer angles on three surfaces, and
reports the time and the peak memory of the load. The error of refinement k
is max |B_k - B_ref| / B_00 over the samples, against the finest k run for
that file. The rule of vorn._resolution.default_grid_refinement is checked
against the figures.

    .venv/bin/python bench/convergence_refinement.py [--quick]

    .venv/bin/python bench/convergence_refinement.py --files wout_W7X_standard_vmecpp.nc

Writes the table to standard output and the figures under the key
"grid_refinement" of bench/results.json (other keys, and the figures of
files not run, are kept). Each file also gets the memory of a load per grid
point, "kb_per_point": the slope of the peak resident memory over
ns * n_theta * n_phi, on which the rule's memory budget rests.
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

# (file, refinements to run); the last one is the reference. A load peaks
# at about 0.3 kB per grid point (ns * n_theta * n_phi) above the
# interpreter's own memory (measured by this script: "kb_per_point"), so
# every list reaches a reference well beyond the rule's choice.
CASES = [
    ("wout_li383_low_res.nc", [3, 4, 5, 6, 8, 10, 13, 14, 16, 20, 24]),
    ("wout_LandremanPaul2021_QA_lowres.nc", [3, 4, 5, 6, 8, 10]),
    ("wout_10x10_asym.nc", [3, 4, 5, 6, 8]),
    ("wout_QA_ns201_vmecpp.nc", [3, 4, 6, 8]),
    ("wout_W7X_standard_vmecpp.nc", [3, 4, 5, 6, 7, 8, 10]),
    ("wout_LandremanPaul2021_QA_reactorScale_lowres_reference.nc", [3, 4, 5, 6, 8]),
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


def memory_model(files: dict) -> dict:
    """Fit of peak memory = base + a * (ns * n_theta * n_phi) + b * (n_theta * n_phi)
    over every run of every file, with the rule's constants beside it."""
    import numpy as np

    from vorn._resolution import BYTES_PER_ANGULAR_POINT, BYTES_PER_POINT

    rows = [(f["ns"], r["points"] // f["ns"], r["peak_mb"]) for f in files.values()
            for r in f["runs"].values() if "points" in r]
    if len(rows) < 3:
        return {}
    ns, ang, peak = (np.array(c, dtype=float) for c in zip(*rows))
    design = np.column_stack([np.ones_like(ns), ns * ang, ang])
    (base, a, b), *_ = np.linalg.lstsq(design, peak * 1e6, rcond=None)
    print(f"\nmemory of a load: {base / 1e6:.0f} MB + {a:.0f} B per 3-D grid point + {b / 1e3:.1f} kB per "
          f"angular point (rule: {BYTES_PER_POINT:.0f} B and {BYTES_PER_ANGULAR_POINT / 1e3:.1f} kB)")
    return {"base_mb": round(base / 1e6, 1), "bytes_per_point": round(a, 1), "bytes_per_angular_point": round(b, 1),
            "rule_bytes_per_point": BYTES_PER_POINT, "rule_bytes_per_angular_point": BYTES_PER_ANGULAR_POINT}


def main() -> None:
    import numpy as np

    sys.path.insert(0, str(ROOT / "python"))
    from vorn._resolution import default_grid_refinement, predicted_error, vmec_resolution

    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="only the two small files")
    parser.add_argument("--files", nargs="*", help="only these files (names in tests/data/vmec)")
    parser.add_argument("--summarise", action="store_true",
                        help="run nothing: refit the memory model and the rule's choices from bench/results.json")
    args = parser.parse_args()
    if args.summarise:
        out = ROOT / "bench" / "results.json"
        doc = json.loads(out.read_text())
        entry = doc["grid_refinement"]
        for name, f in entry["files"].items():
            f["rule_k"] = default_grid_refinement(DATA / name)
            res = vmec_resolution(DATA / name)
            for k, r in f["runs"].items():
                r["predicted"] = float(f"{predicted_error(res, int(k)):.3g}")
            print(f"{name}: rule k = {f['rule_k']}, error there "
                  f"{f['runs'].get(str(f['rule_k']), {}).get('rel_error', float('nan')):.2e}")
        entry["memory_model"] = memory_model(entry["files"])
        out.write_text(json.dumps(doc, indent=2) + "\n")
        return
    cases = CASES[:2] if args.quick else CASES
    if args.files:
        cases = [c for c in CASES if c[0] in args.files]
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
        # Memory per grid point: the slope of the peak over the grid size.
        points = np.array([res.ns * (res.m_max * k + 1) * (max(res.n_max, 1) * k + 1) for k in ks], dtype=float)
        peaks = np.array([runs[k]["peak_mb"] for k in ks])
        slope = float(np.polyfit(points, peaks, 1)[0]) * 1e3  # kB per point
        for k, n in zip(ks, points):
            rows[str(k)]["points"] = int(n)
            rows[str(k)]["predicted"] = float(f"{predicted_error(res, k):.3g}")
        figures[name] = {"mpol": res.mpol, "ntor": res.ntor, "ns": res.ns, "reference_k": ks[-1],
                         "rule_k": default_grid_refinement(path), "kb_per_point": round(slope, 3),
                         "runs": rows}
        print(f"\n{name}: mpol {res.mpol}, ntor {res.ntor}, ns {res.ns}; rule picks "
              f"k = {default_grid_refinement(path)}; reference k = {ks[-1]}, B_00 = {b00:.4g} T; "
              f"{slope:.3f} kB per grid point")
        print(f"  {'k':>3} {'max|dB|/B00':>12} {'load [s]':>9} {'peak [MB]':>10}")
        for k in ks:
            r = rows[str(k)]
            print(f"  {k:>3} {r['rel_error']:>12.2e} {r['load_s']:>9.2f} {r['peak_mb']:>10.0f}")
    out = ROOT / "bench" / "results.json"
    doc = json.loads(out.read_text()) if out.exists() else {}
    entry = doc.get("grid_refinement", {})
    files = {**entry.get("files", {}), **figures}  # a run of some files keeps the others' figures
    doc["grid_refinement"] = {"surfaces": list(SURFACES), "samples_per_surface": 24 * 24, "files": files,
                              "memory_model": memory_model(files)}
    out.write_text(json.dumps(doc, indent=2) + "\n")


if __name__ == "__main__":
    main()
