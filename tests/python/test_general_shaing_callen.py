"""The collisionless Shaing-Callen coefficient of any surface (vorn.shaing_callen).

Checked against its closed forms on real equilibria (the ITER-like tokamak,
the quasi-axisymmetric QA file), against a drift-kinetic code's value on
QA, and on Wendelstein 7-X, where it is not the omnigenous -I f_t; the
surface's own f_t against a uniform-grid quadrature.
"""
import math

import numpy as np
import pytest

import vorn
from vorn.shaing_callen import general_shaing_callen

from conftest import VMEC_DIR


@pytest.fixture(scope="module")
def tokamak():
    with vorn.FourierField.from_wout(VMEC_DIR / "wout_ITERModel_reference.nc", 0.5) as field:
        yield field, vorn.bootstrap_coefficients(field)


def test_tokamak_equals_its_closed_form(tokamak):
    field, c = tokamak
    b_theta, b_phi = field.covariant_components
    lambda_bb = c.lambda_bb / c.dr_datheta
    assert lambda_bb == pytest.approx(b_phi * c.trapped_fraction / field.iota, rel=3e-3)
    assert c.lambda_bb / c.lambda_lc == pytest.approx(1.0, abs=3e-3)
    # The parts add up and the error estimate is honest about a converged case.
    assert c.lambda_bb_y + c.lambda_bb_w == pytest.approx(c.lambda_bb, rel=1e-12)
    assert c.lambda_bb_error < 1e-3 * abs(c.lambda_bb)
    assert c.resonance_dominates is False
    # The surface's own f_t and the flock's agree on a tokamak.
    assert c.trapped_fraction == pytest.approx(c.flock_trapped_fraction, abs=2e-4)


def test_reversed_field_reverses_the_coefficient(tokamak):
    field, _ = tokamak
    b_theta, b_phi = field.covariant_components
    a = general_shaing_callen(field)
    r = general_shaing_callen(field, b_theta=-b_theta, b_phi=-b_phi)
    assert r.lambda_bb == pytest.approx(-a.lambda_bb, rel=1e-12)
    assert r.trapped_fraction == a.trapped_fraction


def test_bad_input_raises_instead_of_ending_the_process():
    import _vorn_general

    b = np.ones((16, 8))
    b[2, 3] = np.nan
    with pytest.raises(ValueError, match="positive and finite"):
        _vorn_general.general_shaing_callen(b, 1, 1.0, 0.0, 0.4)
    with pytest.raises(ValueError, match="nfp"):
        _vorn_general.general_shaing_callen(np.ones((16, 8)), 0, 1.0, 0.0, 0.4)
    field = vorn.FourierField([0, 1], [0, 0], [1.0, 0.1], 0.0, 1.0)
    with pytest.raises(ValueError, match="iota is required"):
        general_shaing_callen(field)


@pytest.fixture(scope="module")
def stellarators():
    """Coefficients of QA at s = 0.5 and W7-X (vacuum) at s = 0.25, each in its own worker."""
    out = {}
    with vorn.Equilibrium(VMEC_DIR / "wout_LandremanPaul2021_QA_lowres.nc") as eq:
        out["qa"] = eq.coefficients(0.5)
    with vorn.Equilibrium(VMEC_DIR / "wout_W7X_standard_vmecpp.nc") as eq:
        out["w7x"] = eq.coefficients(0.25, unsafe=True)
    return out


def test_quasi_axisymmetric_against_drift_kinetic_value(stellarators):
    c = stellarators["qa"]
    # DKX (dkx 2.12.0, shaing_callen_lambda_bb) gives 1.027 to 1.032 T m on this surface.
    assert c.lambda_bb / c.dr_datheta == pytest.approx(1.0295, rel=0.015)
    # Not exactly quasi-symmetric: near, not equal to, the omnigenous lambda_LC.
    assert c.lambda_bb / c.lambda_lc == pytest.approx(1.0, abs=0.02)


def test_quasi_isodynamic_field_is_not_its_omnigenous_idealisation(stellarators):
    c = stellarators["w7x"]
    b_theta = -c.lambda_lc / (c.flock_trapped_fraction * c.dr_datheta)  # lambda_LC = -I f_t dr/dA_theta
    lambda_bb = c.lambda_bb / c.dr_datheta
    # -I f_t is round-off (I ~ 1e-6 T m); the coefficient of the field itself
    # is about 0.025 |G| with the sign of -G (DKX on the same |B|: -0.39 T m).
    assert abs(b_theta) < 1e-4
    assert lambda_bb == pytest.approx(-0.395, rel=0.15)
    assert c.resonance != (0, 0) and 0 <= c.resonance_share <= 1
    assert math.isfinite(c.lambda_bb_error) and c.lambda_bb_error < 0.15 * abs(c.lambda_bb)
    # f_t of the surface: a uniform 128 x 128 Boozer grid gives 0.452884 on this |B|.
    assert c.trapped_fraction == pytest.approx(0.452884, abs=5e-5)
    assert c.b_min < 1 / c.avg_inv_b < c.b_max
