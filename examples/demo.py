"""A short tour of the vorn package on the built-in quasi-axisymmetric field.

Run: python examples/demo.py   (the VMEC part reads tests/data/vmec)
"""
import sys
from pathlib import Path

import vorn
from vorn.demo import DEMO_CONSTANTS, demo_field

c = DEMO_CONSTANTS
with demo_field() as field, vorn.Flock(field, c["iota"], m_pol=1, n_tor=0, max_fieldlines=32) as flock:
    print(flock)
    with flock.surface_averages() as avg:
        print(avg)
    dr = c["dr_datheta"]
    print("lambda_LC  =", flock.lambda_lc(n_eta=50, dr_datheta=dr))
    print("f_t        =", flock.trapped_fraction(n_eta=50))
    with vorn.unsafe_mode() as report:
        print("deviation  =", flock.deviation())
    print("sanity check failed:", report.failed)
    print("Lambda_S   =", flock.boundary_layer_correction(c["r"], dr))
    print("left maxima of the first lines:", flock.phi_max[:3, 0])

wout = Path(__file__).resolve().parents[1] / "tests" / "data" / "vmec" / "wout_LandremanPaul2021_QA_lowres.nc"
if wout.exists():
    with vorn.BoozerField(wout, s=0.5) as field:
        result = vorn.bootstrap_coefficients(field, m_pol=1, n_tor=0, max_fieldlines=32, n_eta=50)
    print(f"{wout.name}, s = 0.5: lambda_LC = {result.lambda_lc:.6g}, nu*_crit = {result.nu_star_crit:.3g}")
else:
    print(f"(no {wout.name}; skipping the VMEC part)", file=sys.stderr)
