"""<j·B> from per-surface geometry (no equilibrium): Redl's fits and the
collisionalities against simsopt's independent implementation of the same
published formulas, and the collisionless limit."""
import numpy as np
import pytest

import vorn
from vorn.redl import current_from_geometry, geometric_factor, redl_coefficients

S = np.linspace(0.05, 0.95, 10)
# A smooth made-up geometry of the size of a reactor-scale stellarator.
GEOMETRY = dict(G=63.6 + 0.1 * S, R=10.8 + 0.2 * S, iota=0.42 - 0.05 * S, epsilon=0.11 * np.sqrt(S),
                f_t=0.5 * np.sqrt(S), psi_edge=-8.03)


def _profiles(ti, zeff):
    ne = [4.13e20, 0, 0, 0, 0, -4.13e20]
    te = [12e3, -12e3]
    ti = None if ti is None else [9e3, -3e3, -6e3]
    return ne, te, ti, zeff


@pytest.mark.parametrize("ti, zeff, helicity_n, nfp", [
    (None, 1.0, 0, 2),      # quasi-axisymmetric, hydrogen, T_i = T_e
    ("own", 1.7, 0, 2),     # impurities and a different ion temperature
    ("own", 2.5, 1, 4),     # quasi-helical: N = nfp
    (None, 1.2, -1, 5),
])
def test_current_and_coefficients_match_simsopt(ti, zeff, helicity_n, nfp):
    bootstrap = pytest.importorskip("simsopt.mhd.bootstrap")
    from simsopt.mhd.profiles import ProfilePolynomial

    ne, te, ti_c, z = _profiles(ti, zeff)
    ref, details = bootstrap.j_dot_B_Redl(
        ProfilePolynomial(ne), ProfilePolynomial(te), ProfilePolynomial(ti_c or te), z, helicity_n=helicity_n,
        s=S, G=GEOMETRY["G"], R=GEOMETRY["R"], iota=GEOMETRY["iota"], epsilon=GEOMETRY["epsilon"],
        f_t=GEOMETRY["f_t"], psi_edge=GEOMETRY["psi_edge"], nfp=nfp)
    profiles = vorn.KineticProfiles(ne=ne, Te=te, Ti=ti_c, zeff=z)
    m, n = 1, helicity_n * nfp
    # simsopt's quasi-helical mapping keeps G alone: pass I = 0.
    g = geometric_factor(m, n, GEOMETRY["iota"], 0.0, GEOMETRY["G"])
    ours = current_from_geometry(S, profiles, trapped_fraction=GEOMETRY["f_t"], geometric_factor=g,
                                 r=GEOMETRY["R"], epsilon=GEOMETRY["epsilon"], iota=GEOMETRY["iota"],
                                 helicity=(m, n), psi_tor_edge=GEOMETRY["psi_edge"])
    assert not ours.collisionless.any()
    for name, theirs in (("nu_e_star", details.nu_e_star), ("nu_i_star", details.nu_i_star),
                         ("L31", details.L31), ("L32", details.L32), ("alpha", details.alpha)):
        np.testing.assert_allclose(getattr(ours, name), theirs, rtol=1e-10, err_msg=name)
    np.testing.assert_allclose(ours.j_dot_b, ref, rtol=1e-10)
    if helicity_n == 0:
        assert (ours.j_dot_b < 0).all()  # the sign of SFINCS for peaked profiles


def test_collisionless_limit_and_m_zero():
    profiles = vorn.KineticProfiles(ne=[1e20, -1e20], Te=[5e3, -5e3], zeff=1.4)
    common = dict(trapped_fraction=GEOMETRY["f_t"], r=GEOMETRY["R"], epsilon=GEOMETRY["epsilon"],
                  iota=GEOMETRY["iota"], psi_tor_edge=8.0)
    g = geometric_factor(1, 0, GEOMETRY["iota"], 0.1, GEOMETRY["G"])
    finite = current_from_geometry(S, profiles, geometric_factor=g, helicity=(1, 0), **common)
    none = current_from_geometry(S, profiles, geometric_factor=g, helicity=(1, 0), collisionality="collisionless",
                                 **common)
    assert none.collisionless.all() and (none.nu_e_star == 0).all() and (none.nu_i_star == 0).all()
    # Collisions reduce the bootstrap current on every surface.
    assert (np.abs(none.j_dot_b) > np.abs(finite.j_dot_b)).all()
    c0 = redl_coefficients(GEOMETRY["f_t"], 0.0, 0.0, 1.4)
    np.testing.assert_array_equal(none.L31, c0["L31"])
    # Quasi-isodynamic contours (M = 0, N = nfp = 5): q = 1/nfp, one field period from mirror to mirror.
    hel = [(1, 0)] * 5 + [(0, 5)] * 5
    mixed = current_from_geometry(S, profiles, geometric_factor=g, helicity=hel, **common)
    assert not mixed.collisionless.any()
    q = 1 / np.abs(GEOMETRY["iota"])
    np.testing.assert_allclose(mixed.nu_e_star[5:], (finite.nu_e_star / q)[5:] / 5, rtol=1e-12)
    assert (np.abs(finite.j_dot_b[5:]) < np.abs(mixed.j_dot_b[5:])).all()
    assert (np.abs(mixed.j_dot_b[5:]) < np.abs(none.j_dot_b[5:])).all()
    np.testing.assert_array_equal(mixed.j_dot_b[:5], finite.j_dot_b[:5])


def test_bad_geometry_is_refused():
    profiles = vorn.KineticProfiles(ne=[1e20], Te=[1e3])
    good = dict(trapped_fraction=0.3, geometric_factor=100.0, r=10.0, epsilon=0.05, iota=0.4, helicity=(1, 0),
                psi_tor_edge=5.0)
    with pytest.raises(ValueError, match="collisionality must be one of"):
        current_from_geometry(S, profiles, collisionality="banana", **good)
    with pytest.raises(ValueError, match=r"r must be a number or hold one value per surface \(10\)"):
        current_from_geometry(S, profiles, **{**good, "r": [1.0, 2.0]})
    with pytest.raises(ValueError, match="psi_tor_edge must be finite and not zero"):
        current_from_geometry(S, profiles, **{**good, "psi_tor_edge": 0.0})
    with pytest.raises(TypeError, match="vorn.KineticProfiles"):
        current_from_geometry(S, {"ne": 1e20}, **good)
