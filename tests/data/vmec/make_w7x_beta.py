"""Writes wout_W7X_beta_vmecpp.nc: the W7-X standard configuration at finite beta.

The input beside this file with the pressure of n = 1e20 (1 - s) m^-3 and
T_e = T_i = 5 keV (1 - s): p = (n_e T_e + n_i T_i) e = 1.6e5 Pa (1 - s)^2,
zero net toroidal current. Needs VMEC++ (PyPI vmecpp); about 20 s.
"""
from pathlib import Path

import numpy as np
import vmecpp

here = Path(__file__).resolve().parent
inp = vmecpp.VmecInput.from_file(here / "input.W7-X_standard_configuration")
inp.pmass_type = "power_series"
inp.am = np.array([1.6e5, -3.2e5, 1.6e5])
inp.pres_scale = 1.0
inp.ns_array = np.array([13, 25, 51])
inp.ftol_array = np.array([1e-7, 1e-10, 1e-12])
inp.niter_array = np.array([3000, 5000, 15000])
out = vmecpp.run(inp, max_threads=1, verbose=False)
out.wout.save(str(here / "wout_W7X_beta_vmecpp.nc"))
