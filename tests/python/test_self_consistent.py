"""Self-consistent bootstrap current with VMEC++: the link between <j·B> and
the enclosed toroidal current (checked against VMEC's own jdotb in real
files), the pressure handed to VMEC++, the loop itself on a low-resolution
reactor-scale QA, its failure modes and Ctrl-C, and the mismatch objectives."""
import json
import math
import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import vorn
from vorn._toroidal_current import (FINE_GRID, current_from_j_dot_b, interpolate_in_rho, pressure_fields,
                                    read_equilibrium_profiles)
from vorn.objectives import bootstrap_mismatch, mismatch_residuals
from package_helpers import ROOT, VMEC_DIR, package_env

pytestmark = pytest.mark.filterwarnings("ignore::vorn.LibraryWarning")

QA_INPUT = VMEC_DIR / "input.LandremanPaul2021_QA_reactorScale_lowres"
QA_WOUT = VMEC_DIR / "wout_LandremanPaul2021_QA_reactorScale_lowres_reference.nc"
E = 1.602176634e-19


def reference_profiles(n0=1e20, t0=12e3):
    """The drift-kinetic reference's shapes: n_e = n0 (1 - s^5), T_e = T_i = t0 (1 - s)."""
    return vorn.KineticProfiles(ne=[n0, 0, 0, 0, 0, -n0], Te=[t0, -t0])


# -- <j·B> <-> enclosed current, on VMEC's own files ------------------------------------------

@pytest.mark.parametrize("name, axis, tol", [
    ("wout_li383_low_res.nc", 0.0, 5e-3),          # stellarator, 16 surfaces
    ("wout_ITERModel_reference.nc", None, 2e-3),   # tokamak with current on the axis, 51 surfaces
    ("wout_circular_tokamak.nc", None, 6e-3),      # 17 surfaces
])
def test_current_carrying_vmec_jdotb_is_the_current_vmec_holds(name, axis, tol):
    # VMEC's jdotb comes from its prescribed current; turning it back into an
    # enclosed current must give that current (buco), sign and size.
    eq = read_equilibrium_profiles(VMEC_DIR / name)
    cur = current_from_j_dot_b(eq, eq.s_full[1:-1], eq.j_dot_b[1:-1], axis=axis)
    assert abs(eq.ctor) > 1e5
    assert cur.change_from(eq.enclosed_current, eq.s_half) < tol
    assert cur.total == pytest.approx(eq.ctor, rel=0.02)
    # The spline data VMEC++ takes: dI/ds at the knots, integrating to the total.
    fields = cur.vmec_fields()
    assert fields["ncurr"] == 1 and fields["pcurr_type"] == "cubic_spline_ip"
    assert fields["ac_aux_s"][0] == 0.0 and fields["ac_aux_s"][-1] == 1.0
    integral = np.trapezoid(np.interp(FINE_GRID, fields["ac_aux_s"], fields["ac_aux_f"]), FINE_GRID)
    assert integral == pytest.approx(fields["curtor"], rel=0.02)


def test_interpolation_in_rho_is_exact_for_cubics_in_rho_and_does_not_overshoot():
    nodes = np.linspace(0.15, 1.0, 12) ** 2
    s = np.linspace(0.0, 1.0, 301)
    # Linear in rho: reproduced everywhere, also beyond the nodes and through the axis value.
    np.testing.assert_allclose(interpolate_in_rho(nodes, 3 * np.sqrt(nodes), s, axis=0.0), 3 * np.sqrt(s),
                               atol=1e-12)
    np.testing.assert_allclose(interpolate_in_rho(nodes, 2 - np.sqrt(nodes), s), 2 - np.sqrt(s), atol=1e-12)
    # A step stays within its values (a natural spline would ring).
    step = np.where(nodes < 0.4, 1.0, 0.0)
    y = interpolate_in_rho(nodes, step, s[s >= nodes[0]])
    assert y.min() >= -1e-12 and y.max() <= 1.0 + 1e-12
    # A smooth profile with a sqrt(s) onset: close to it between the nodes.
    f = lambda x: np.sqrt(x) * (1 - x) ** 2
    inner = s[(s > 0) & (s < nodes[-1])]
    np.testing.assert_allclose(interpolate_in_rho(nodes, f(nodes), inner, axis=0.0), f(inner), atol=4e-3)


@pytest.mark.parametrize("profiles, kind", [
    (vorn.KineticProfiles(ne=[1e20, 0, 0, 0, 0, -1e20], Te=[12e3, -12e3]), "power series"),
    (vorn.KineticProfiles(ne=[2e20, -1e20], Te=[5e3, -5e3], Ti=[4e3, 0, -4e3], zeff=2.0), "power series"),
    (vorn.KineticProfiles(ne=lambda s: 1e20 * np.sqrt(1.01 - s), Te=[9e3, -9e3]), "cubic spline"),
    (vorn.KineticProfiles(ne=[1e20, -9e19], Te=[8e3, -8e3], zeff=[1.5, 0.5]), "cubic spline"),
])
def test_pressure_is_that_of_the_profiles(profiles, kind):
    fields, how = pressure_fields(profiles)
    assert how == kind and fields["pres_scale"] == 1.0 and fields["gamma"] == 0.0
    s = np.linspace(0.0, 1.0, 201)
    ne, te, ti, z = (np.asarray(v) for v in profiles.values(s))
    expected = E * ne * (te + ti / z)  # p = n_e T_e e + n_i T_i e, n_i = n_e / Z
    if how == "power series":
        np.testing.assert_allclose(np.polynomial.polynomial.polyval(s, fields["am"]), expected,
                                   rtol=1e-12, atol=1e-9 * expected.max())
    else:
        np.testing.assert_allclose(fields["am_aux_f"], E * np.interp(fields["am_aux_s"], s, ne * (te + ti / z)),
                                   rtol=2e-3)


def test_mismatch_residuals_are_scale_free_and_refuse_what_has_no_meaning():
    jb = np.array([-1e6, -2e6, -1.5e6])
    assert np.all(mismatch_residuals(jb, jb) == 0)
    r = mismatch_residuals(np.zeros(3), jb)  # no current in the equilibrium
    assert float(r @ r) == pytest.approx(1.0) and np.all(r > 0)
    np.testing.assert_allclose(mismatch_residuals(1.1 * jb, jb), mismatch_residuals(1.1e-3 * jb, 1e-3 * jb))
    np.testing.assert_allclose(mismatch_residuals(1.1 * jb, jb), 0.1 * jb / np.linalg.norm(2.1 * jb))
    for args, text in (((jb, jb[:2]), "one value per surface"), ((jb, [np.nan, 1, 2]), "finite"),
                       ((np.zeros(3), np.zeros(3)), "both zero")):
        with pytest.raises(ValueError, match=text):
            mismatch_residuals(*args)


def test_mismatch_of_a_file_is_vmec_jdotb_against_the_bootstrap_current():
    # The reference QA file carries no current: its jdotb is round-off, and the
    # residuals are those of J_vmec = 0 (sum of squares 1).
    import netCDF4

    s = [0.2, 0.5, 0.8]
    profiles = reference_profiles()
    with vorn.Equilibrium(QA_WOUT) as eq:
        r = bootstrap_mismatch(eq, profiles, s, helicity=(1, 0), max_fieldlines=16, n_eta=40)
        j_bs = eq.bootstrap_current(s, profiles, (1, 0), max_fieldlines=16, n_eta=40, progress=False).j_dot_b
        with pytest.raises(TypeError, match="built already"):
            bootstrap_mismatch(eq, profiles, s, max_threads=1)
    with netCDF4.Dataset(QA_WOUT) as d:
        jdotb = np.asarray(d["jdotb"][:])
    ns = jdotb.size
    j_vmec = np.interp(s, np.linspace(0, 1, ns)[1:-1], jdotb[1:-1])
    np.testing.assert_allclose(r, (j_vmec - j_bs) / np.sqrt(np.sum((j_vmec + j_bs) ** 2)), rtol=1e-12)
    assert float(r @ r) == pytest.approx(1.0, abs=1e-6)
