"""Tokamaks: axisymmetric wout files (ntor = 0) through the package's own Boozer
transformation (vorn.FourierField.from_wout), in Equilibrium and on the command line.

Reference figures of the ITER-like file at s = 0.5 come from an independent
quadrature: f_t 0.64338 and G f_t / iota 35.0705 T m.
"""
import json
import math

import numpy as np
import pytest

import vorn
from vorn._axisymmetric import boozer_surface
from vorn._netcdf import read_netcdf
from package_helpers import LP_QA, VMEC_DIR, run_cli, run_python

ITER = VMEC_DIR / "wout_ITERModel_reference.nc"
CIRCULAR = VMEC_DIR / "wout_circular_tokamak.nc"
F_T, G_F_T_OVER_IOTA = 0.64338, 35.0705


def uniform_grid_trapped_fraction(field, n_theta=4096, n_eta=20001):
    """f_t = 1 - 3/4 <B^2> int_0^{1/B_max} eta d eta / <sqrt(1 - eta B)> on a uniform
    grid of the Boozer angle (an axisymmetric |B| depends on theta_B only; the
    Boozer flux-surface average has the weight 1/B^2)."""
    theta = 2 * np.pi * np.arange(n_theta) / n_theta
    b = field.mode_sum(theta, 0.0 * theta)
    weight = 1.0 / b ** 2

    def avg(q):
        return float((q * weight).sum() / weight.sum())

    eta = np.linspace(0.0, 1.0 / b.max(), n_eta)
    integrand = eta / np.array([avg(np.sqrt(1.0 - e * b)) for e in eta])
    return 1.0 - 0.75 * avg(b ** 2) * float(np.sum(0.5 * (integrand[1:] + integrand[:-1]) * np.diff(eta)))


@pytest.fixture(scope="module")
def iter_field():
    return vorn.FourierField.from_wout(ITER, 0.5)


def test_iter_spectrum_gives_the_reference_trapped_fraction(iter_field):
    assert iter_field.nfp == 1 and set(iter_field.n.tolist()) == {0}
    assert uniform_grid_trapped_fraction(iter_field) == pytest.approx(F_T, rel=2e-5)
    b_theta, b_phi = iter_field.covariant_components
    assert b_phi * F_T / iter_field.iota == pytest.approx(G_F_T_OVER_IOTA, rel=2e-5)
    # The metric: dr/dA_theta = sgn(sqrt g) / (<|grad s|> psi_a), the Jacobian's
    # sign that of the file (signgs = -1), psi_a = phi_edge / 2 pi.
    assert iter_field.sign_sqrtg == -1 and iter_field.psi_tor_edge == pytest.approx(67.86 / (2 * math.pi))
    assert iter_field.dr_datheta == pytest.approx(-1.0 / (iter_field.avg_nabla_s * iter_field.psi_tor_edge))


@pytest.mark.parametrize("path", [ITER, CIRCULAR], ids=["iter", "circular"])
@pytest.mark.parametrize("s", [0.1, 0.5, 0.95])
def test_boozer_spectrum_keeps_what_no_change_of_angles_can_change(path, s):
    """|B| extremes and <B^2> are independent of the angles: the Boozer spectrum
    must give those of the file's own |B| (bmnc, sqrt g = gmnc in VMEC angles,
    interpolated to s the same way)."""
    sb = boozer_surface(path, s)
    field = vorn.FourierField.from_wout(path, s)
    theta = 2 * np.pi * np.arange(2048) / 2048
    b_booz = field.mode_sum(theta, 0.0 * theta)
    d = read_netcdf(path, ["bmnc", "gmnc", "xm_nyq", "ns"])
    ns = int(d["ns"])
    half = (np.arange(1, ns) - 0.5) / (ns - 1)
    from vorn._axisymmetric import _radial_weights

    idx, w = _radial_weights(half, s)
    bmnc, gmnc = (w @ np.asarray(d[k], dtype=float)[1:][idx] for k in ("bmnc", "gmnc"))
    arg = np.asarray(d["xm_nyq"])[:, None] * theta[None, :]
    b_vmec = (bmnc[:, None] * np.cos(arg)).sum(0)
    sqrtg = (gmnc[:, None] * np.cos(arg)).sum(0)
    assert b_booz.max() == pytest.approx(b_vmec.max(), rel=1e-10)
    assert b_booz.min() == pytest.approx(b_vmec.min(), rel=1e-9)
    b2_vmec = float((b_vmec ** 2 * sqrtg).sum() / sqrtg.sum())
    b2_booz = 1.0 / float(np.mean(1.0 / b_booz ** 2))  # Boozer Jacobian ~ 1/B^2
    # Equal up to the equilibrium's own force balance (sqrt g B^2 constant on the
    # surface only as far as VMEC converged).
    assert b2_booz == pytest.approx(b2_vmec, rel=1e-5)
    # Converged in the Boozer modes and the quadrature.
    finer = boozer_surface(path, s, mboz=2 * int(sb.m.max()) + 8, n_theta=4 * 4096)
    k = min(sb.m.size, finer.m.size)
    assert np.max(np.abs(finer.b_mn[:k] - sb.b_mn[:k])) < 1e-12 * sb.b_mn[0]


def test_three_dimensional_file_agrees_with_the_library_transformation():
    """On the quasi-axisymmetric file (75 surfaces) the NumPy transformation and
    the library's Boozer field agree in |B|, iota, G, psi_a and <|grad s|>."""
    field = vorn.FourierField.from_wout(LP_QA, 0.5)
    code = (
        "import json, sys, numpy as np, vorn\n"
        "b = vorn.BoozerField(sys.argv[1], 0.5, grid_refinement=6)\n"  # converged to 1e-6

        "th, ph = np.meshgrid(np.linspace(0, 2*np.pi, 23), np.linspace(0, np.pi, 17), indexing='ij')\n"
        "c = vorn.bootstrap_coefficients(b, 1, 0, max_fieldlines=32, n_eta=20)\n"
        "print(json.dumps(dict(b=b.b_mod(th, ph).tolist(), iota=b.iota, g=b.covariant_components[1],\n"
        "    psi=b.psi_tor_edge, sign=b.sign_sqrtg, nabla=c.avg_nabla_s)))\n")
    proc = run_python(code, str(LP_QA))
    assert proc.returncode == 0, proc.stderr[-2000:]
    lib = json.loads(proc.stdout.strip().splitlines()[-1])
    th, ph = np.meshgrid(np.linspace(0, 2 * np.pi, 23), np.linspace(0, np.pi, 17), indexing="ij")
    mean = field.b_mn[0]
    assert np.max(np.abs(field.mode_sum(th, ph) - np.array(lib["b"]))) < 5e-5 * mean
    assert field.iota == pytest.approx(lib["iota"], rel=1e-10)
    assert field.covariant_components[1] == pytest.approx(lib["g"], rel=1e-5)
    assert field.psi_tor_edge == pytest.approx(lib["psi"], rel=1e-12) and field.sign_sqrtg == lib["sign"]
    assert field.avg_nabla_s == pytest.approx(lib["nabla"], rel=1e-5)


def test_iter_equilibrium_reaches_the_tokamak_limit():
    with vorn.Equilibrium(ITER) as eq:
        assert eq.load()["grid_refinement"] is None
        c = eq.coefficients(0.5)
        iota_25 = eq.iota(0.25)
        c_25 = eq.coefficients(0.25)  # another surface: a new transformation in the worker
    assert (c.m_pol, c.n_tor) == (1, 0)
    assert c.trapped_fraction == pytest.approx(F_T, rel=2e-4)
    assert c.lambda_lc / c.dr_datheta == pytest.approx(G_F_T_OVER_IOTA, rel=2e-4)
    assert c.sign_sqrtg == -1 and c.dr_datheta < 0 and c.lambda_lc < 0
    assert all(math.isfinite(getattr(c, k)) for k in ("lambda_a", "lambda_b", "lambda_s", "nu_star_crit"))
    # A tokamak is omnigenous: no deviation; the remainder is the pitch
    # grid's discretisation error only (1.2e-4 of lambda_LC).
    assert abs(c.deviation_a) < 1e-12 and abs(c.deviation_b) < 1e-12
    assert abs(c.non_omnigenous_remainder) < 5e-4 * abs(c.lambda_lc)
    assert iota_25 == pytest.approx(c_25.iota, rel=1e-2) and iota_25 != pytest.approx(c.iota, rel=1e-2)
    assert c_25.trapped_fraction < c.trapped_fraction


def test_circular_tokamak_profile_runs_to_the_boundary():
    with vorn.Equilibrium(CIRCULAR) as eq:
        p = eq.profile([0.1, 0.5, 1.0], progress=False, max_fieldlines=32, n_eta=40)
    assert p.ok.all()
    ft = [r.trapped_fraction for r in p.results]
    assert ft[0] < ft[1] < ft[2] < 1.0


def test_command_line_computes_a_tokamak():
    proc = run_cli("compute", str(ITER), "--s", "0.5", "--json")
    assert proc.returncode == 0, proc.stderr[-2000:]
    out = json.loads(proc.stdout)
    text = json.dumps(out)
    assert "trapped_fraction" in text
    [result] = out["surfaces"]
    assert result["m_pol"] == 1 and result["n_tor"] == 0
    assert result["trapped_fraction"] == pytest.approx(F_T, rel=2e-4)
