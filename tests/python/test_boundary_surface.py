"""The boundary surface s = 1.0 runs on every stellarator-symmetric file of
tests/data: the symmetry check of flock construction allows what the Boozer
grid resolves (near the boundary a symmetric file shows 1e-10 to 1e-9 of
asymmetry from the inversion of the angles), and never stops on it."""
import math

import pytest

import vorn
from package_helpers import VMEC_DIR

SMALL = dict(max_fieldlines=16, n_eta=20)
SYMMETRIC = ["wout_li383_low_res.nc", "wout_LandremanPaul2021_QA_lowres.nc",
             "wout_LandremanPaul2021_QA_reactorScale_lowres_reference.nc", "wout_QA_ns201_vmecpp.nc",
             "wout_W7X_standard_vmecpp.nc", "wout_ITERModel_reference.nc", "wout_circular_tokamak.nc"]


@pytest.mark.filterwarnings("ignore::vorn.LibraryWarning")
@pytest.mark.parametrize("name", SYMMETRIC)
def test_boundary_surface_passes_the_symmetry_check(name):
    with vorn.Equilibrium(VMEC_DIR / name) as eq:
        try:
            c = eq.coefficients(1.0, (0, 5) if name.startswith("wout_W7X") else "auto", **SMALL)
        except vorn.LibraryStop as stop:
            # W7-X's |B| minimum is not at the origin until the computation
            # moves there; whatever stops it, it is not the symmetry check.
            assert name.startswith("wout_W7X"), str(stop)
            assert not any("stellarator symmetry" in r for r in stop.records), str(stop)
            return
    assert 0.0 < c.trapped_fraction < 1.0
    assert all(math.isfinite(getattr(c, k)) for k in ("lambda_lc", "dr_datheta", "avg_b_squared"))
