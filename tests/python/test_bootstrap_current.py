"""Equilibrium.bootstrap_current: <j·B> against drift-kinetic (SFINCS) results
and simsopt, the result's files and plots with units, errors per surface,
the collisionless limit, and Ctrl-C."""
import json
import subprocess
import sys

import numpy as np
import pytest

import vorn
from vorn.bootstrap import SurfaceGeometry, assemble, surface_geometry
from vorn.redl import collisionalities, current_from_geometry
from package_helpers import LP_QA, ROOT, interrupt_and_collect, package_env

pytestmark = pytest.mark.filterwarnings("ignore::vorn.LibraryWarning")

REFERENCE = json.loads((ROOT / "tests" / "data" / "reference" / "sfincs_bootstrap.json").read_text())
# Few field lines and pitch points: they move <j·B> by about 0.3 % here.
SMALL = dict(max_fieldlines=16, n_eta=30)


def sfincs_case(name):
    """The reference case: its wout file, helicity, SFINCS surfaces, values and profiles."""
    case = REFERENCE[name]
    n0, k, t0 = case["n0"], case["density_power"], case["T0_eV"]
    profiles = vorn.KineticProfiles(ne=[n0] + [0.0] * (k - 1) + [-n0], Te=[t0, -t0])  # n0 (1 - s^k), T0 (1 - s)
    return ROOT / case["wout"], tuple(case["helicity"]), np.array(case["s"]), np.array(case["j_dot_B"]), profiles


@pytest.fixture(scope="module")
def qa():
    wout, helicity, s_ref, j_ref, profiles = sfincs_case("LandremanPaul2021_QA_reactorScale_lowres")
    inside = (s_ref >= 0.1) & (s_ref <= 0.9)
    # Every other SFINCS surface in [0.1, 0.9], and the edge, where the profiles vanish.
    s = list(s_ref[inside][::2]) + [1.0]
    seen = []
    with vorn.Equilibrium(wout) as eq:
        current = eq.bootstrap_current(s, profiles, helicity, workers=2,
                                       progress=lambda done, total: seen.append((done, total)), **SMALL)
    assert seen[-1] == (len(s), len(s))
    return current, dict(zip(s_ref, j_ref)), profiles, wout


def omnigenous_current(current, profiles, ok):
    """<j·B> of the result's geometry with the quasi-symmetric factor (M G + N I)/(iota M - N) in place of g."""
    return current_from_geometry(current.s[ok], profiles, trapped_fraction=current.trapped_fraction[ok],
                                 geometric_factor=current.geometric_factor_omnigenous[ok], r=current.r[ok],
                                 epsilon=current.epsilon[ok], iota=current.iota[ok], helicity=(1, 0),
                                 psi_tor_edge=current.psi_a[ok][0]).j_dot_b


def test_qa_agrees_with_sfincs_within_ten_percent(qa):
    current, reference, profiles, _ = qa
    ok = current.s < 1.0
    ref = np.array([reference[s] for s in current.s[ok]])
    # Redl's formula with the quasi-symmetric factor: within 10 % of the drift-kinetic solutions.
    deviation = omnigenous_current(current, profiles, ok) / ref - 1
    assert np.abs(deviation).max() < 0.10, dict(zip(current.s[ok], deviation))
    # The file is not exactly quasi-symmetric: its collisionless coefficient lambda_bB moves g by up to 6 %
    # from the quasi-symmetric factor. At nu_e* > 1 (SFINCS's profiles) that is outside the coefficient's
    # regime, and every surface says so.
    deviation = current.j_dot_b[ok] / ref - 1
    assert np.abs(deviation).max() < 0.15, dict(zip(current.s[ok], deviation))
    assert current.flags["collisional"][ok].all() and (current.nu_e_star[ok] > 1).all()
    assert (current.j_dot_b[ok] < 0).all() and current.collisionality == "finite"
    assert not current.collisionless.any() and (current.nu_e_star[ok] > 0).all()
    assert (current.helicity[ok] == [1, 0]).all()


def test_a_failed_deviation_check_keeps_the_current(qa):
    """At s = 0.75 with 16 lines the deviation's odd-part check fails: only the offsets are withheld."""
    current, _, _, _ = qa
    k = int(np.flatnonzero(current.s == 0.75)[0])
    c = current.coefficients[k]
    assert "non-vanishing sin part" in c.offsets_withheld and c.sanity_check_failed is None
    assert k not in current.errors and np.isfinite(current.j_dot_b[k]) and np.isfinite(current.lambda_s[k])
    assert np.isnan(current.lambda_a[k]) and np.isnan(current.lambda_b[k]) and not current.sanity_check_failed.any()
    assert sum(c is not None and c.offsets_withheld is not None for c in current.coefficients) < len(current.s) / 2


def test_qa_agrees_with_simsopt_within_three_percent(qa):
    pytest.importorskip("simsopt")
    from simsopt.mhd.bootstrap import RedlGeomVmec, j_dot_B_Redl
    from simsopt.mhd.profiles import ProfilePolynomial
    from simsopt.mhd.vmec import Vmec

    current, _, profiles, wout = qa
    s = current.s[current.s < 1.0]
    geom = RedlGeomVmec(Vmec(str(wout)), s)
    ne, te = (ProfilePolynomial(p.coefficients) for p in (profiles.ne, profiles.te))
    ref, _ = j_dot_B_Redl(ne, te, te, 1.0, helicity_n=0, geom=geom)
    data = geom()
    k = slice(0, len(s))
    # The same formula (simsopt's g = G/iota): only the geometry is computed
    # differently: f_t, epsilon and R from the Boozer |B| instead of VMEC's.
    np.testing.assert_allclose(omnigenous_current(current, profiles, current.s < 1.0), ref, rtol=0.03)
    np.testing.assert_allclose(current.trapped_fraction[k], data.f_t, rtol=0.01)
    np.testing.assert_allclose(current.epsilon[k], data.epsilon, rtol=0.01)
    np.testing.assert_allclose(current.r[k], data.R, rtol=1e-3)
    np.testing.assert_allclose(current.iota[k], data.iota, rtol=1e-4)


def test_the_geometry_alone_gives_the_same_current(qa):
    """What a self-consistent equilibrium loop reuses: the module-level formula on the result's geometry."""
    current, _, profiles, _ = qa
    ok = current.ok
    again = current_from_geometry(current.s[ok], profiles, trapped_fraction=current.trapped_fraction[ok],
                                  geometric_factor=current.geometric_factor[ok], r=current.r[ok],
                                  epsilon=current.epsilon[ok], iota=current.iota[ok], helicity=(1, 0),
                                  psi_tor_edge=current.psi_a[ok][0])
    np.testing.assert_array_equal(again.j_dot_b, current.j_dot_b[ok])
    # M = 1, N = 0: the omnigenous factor is G/iota; the surface's own coefficient is within 6 % of it.
    omnigenous = (current.b_phi / current.iota)[ok]
    np.testing.assert_allclose(current.geometric_factor_omnigenous[ok], omnigenous, rtol=1e-14)
    np.testing.assert_allclose(current.geometric_factor[ok], omnigenous, rtol=0.06)
    np.testing.assert_allclose(current.geometric_factor[ok] * current.trapped_fraction[ok],
                               (current.lambda_bb / np.array([c.dr_datheta for c in current.coefficients]))[ok],
                               rtol=1e-12)
    np.testing.assert_allclose(current.r[ok], (current.b_phi + current.iota * current.b_theta)[ok]
                               * current.avg_inv_b[ok], rtol=1e-14)


def geometry_of(current, k):
    """The SurfaceGeometry of surface k of a result."""
    names = ("iota", "b_theta", "b_phi", "psi_a", "b_min", "b_max", "epsilon", "avg_inv_b", "r", "geometric_factor",
             "geometric_factor_omnigenous")
    return SurfaceGeometry(coefficients=current.coefficients[k], **{n: float(getattr(current, n)[k]) for n in names})


def test_cold_edge_has_no_current_and_failed_surfaces_are_keyed_by_position(qa, tmp_path):
    current, _, profiles, _ = qa
    last = len(current.s) - 1
    # n = T = 0 at s = 1: the current vanishes there, it does not fail.
    assert not current.errors and current.ok.all() and current.j_dot_b[last] == 0.0 and current.complete
    # Offsets and remainder beside the current, one value per surface (the offsets
    # n/a where the deviation's check withheld them).
    withheld = np.array([c is not None and c.offsets_withheld is not None for c in current.coefficients])
    for name in ("lambda_a", "lambda_b", "lambda_s", "non_omnigenous_remainder", "nu_star_crit"):
        values = getattr(current, name)
        shown = ~withheld if name in ("lambda_a", "lambda_b") else np.ones_like(withheld)
        assert values.shape == current.s.shape and np.isfinite(values[:last][shown[:last]]).all()
        assert name not in ("lambda_a", "lambda_b") or np.isnan(values[withheld]).all()
    stop = ValueError("the library stopped the worker")
    failed = assemble([current.s[0], 0.95], [geometry_of(current, 0), None], profiles, "finite", {1: stop}, "qa.nc")
    assert failed.errors == {1: stop} and failed.ok.tolist() == [True, False] and np.isnan(failed.j_dot_b[1])
    assert failed.j_dot_b[0] == current.j_dot_b[0]
    assert repr(failed).startswith("<vorn.BootstrapCurrent qa.nc: 1/2 surfaces, 1 failed")
    failed.to_csv(tmp_path / "failed.csv")
    assert (tmp_path / "failed.csv").read_text().splitlines()[-1].endswith(",ValueError: the library stopped the worker")


def test_csv_dataframe_and_plot_carry_units(qa, tmp_path):
    pd = pytest.importorskip("pandas")
    current, _, _, _ = qa
    path = tmp_path / "current.csv"
    current.to_csv(path)
    table = pd.read_csv(path)
    assert table["j_dot_b [T A/m^2]"].dtype == float and table["geometric_factor [T m]"].dtype == float
    assert list(table.columns[:3]) == ["s", "j_dot_b [T A/m^2]", "geometric_factor [T m]"]
    np.testing.assert_array_equal(table["j_dot_b [T A/m^2]"].to_numpy(), current.j_dot_b)
    assert table["error"].isna().all() and (table["M"] == 1).all() and (table["N"] == 0).all()
    np.testing.assert_array_equal(table["sanity_check_failed"].to_numpy(dtype=bool), current.sanity_check_failed)
    df = current.as_dataframe()
    assert df.attrs["units"]["j_dot_b"] == "T A/m^2" and df.attrs["units"]["r"] == "m"
    np.testing.assert_array_equal(df.index.to_numpy(), current.s)
    import matplotlib

    matplotlib.use("Agg")
    axes = current.plot(("j_dot_b", "geometric_factor", "epsilon"))
    # <j·B> in MA T/m^2 (no "1e6" offset on the axis), symbols in mathtext.
    assert [ax.get_ylabel() for ax in axes] == [r"$\langle j\cdot B\rangle$ [T MA/m$^{2}$]", "$g$ [T m]",
                                                r"$\epsilon$ (dimensionless)"]
    np.testing.assert_allclose(axes[0].get_lines()[0].get_ydata(), current.j_dot_b[current.ok] / 1e6)
    assert axes[-1].get_xlabel().startswith("$s$")
    with pytest.raises(KeyError, match="known: s, j_dot_b"):
        current.plot(("current",))


def test_m_zero_takes_the_mirror_to_mirror_connection_length():
    # A mirror-like field with contours of helicity (0, nfp): field lines run 2 pi R / nfp between maxima.
    field = vorn.FourierField([0, 0, 1], [0, 1, 1], [1.0, -0.1, -0.002], -0.05, 20.0, nfp=5, n_grid=64)
    c = vorn.bootstrap_coefficients(field, 0, 5, iota=0.9, r=5.5, psi_tor_edge=1.0, max_fieldlines=8, n_eta=20)
    geometry = surface_geometry(field, c, iota=0.9, psi_tor_edge=1.0)
    assert geometry.epsilon == pytest.approx(0.1, rel=0.05)
    assert geometry.geometric_factor_omnigenous == pytest.approx(0.05)  # (0 G + 5 I)/(0 - 5) = -I
    profiles = vorn.KineticProfiles(ne=[1e20, -1e20], Te=[3e3, -3e3])
    result = assemble([0.5], [geometry], profiles, "finite", {}, "mirror")
    nu_e, nu_i = collisionalities(0.5e20, 1.5e3, 1.5e3, 1.0, 1 / 5, geometry.r, geometry.epsilon)
    assert result.collisionless.tolist() == [False] and result.collisionless_reason == ""
    assert result.nu_e_star[0] == pytest.approx(nu_e, rel=1e-12) and result.nu_i_star[0] == pytest.approx(nu_i)
    assert np.isfinite(result.j_dot_b).all()
    asked = assemble([0.5], [geometry], profiles, "collisionless", {}, "mirror")
    assert "collisionless limit requested" in repr(asked) and asked.nu_e_star[0] == 0.0
    assert asked.j_dot_b[0] != result.j_dot_b[0]


def test_bad_arguments_are_refused_before_any_work():
    profiles = vorn.KineticProfiles(ne=[1e20], Te=[1e3])
    with vorn.Equilibrium(LP_QA) as eq:
        with pytest.raises(TypeError, match=r"vorn.KineticProfiles\(ne=..., Te=...\)"):
            eq.bootstrap_current([0.5], {"ne": 1e20})
        with pytest.raises(ValueError, match="collisionality must be one of"):
            eq.bootstrap_current([0.5], profiles, collisionality="plateau")
        with pytest.raises(ValueError, match=r"coefficient must be one of \('general', 'omnigenous'\)"):
            eq.bootstrap_current([0.5], profiles, coefficient="symmetric")
        with pytest.raises(ValueError, match=r"s\[1\] must lie in \(0, 1\]"):
            eq.bootstrap_current([0.5, 1.5], profiles)
        assert eq.worker_pid is None  # nothing was started


def test_iter_like_tokamak_agrees_with_sfincs_within_ten_percent():
    wout, helicity, s_ref, j_ref, profiles = sfincs_case("ITERModel")
    eq = vorn.Equilibrium(wout)
    inside = (s_ref >= 0.1) & (s_ref <= 0.9)
    s, ref = s_ref[inside][::8], j_ref[inside][::8]
    with eq:
        current = eq.bootstrap_current(s, profiles, helicity, workers=2, progress=False, **SMALL)
    assert not current.errors
    deviation = current.j_dot_b / ref - 1
    assert np.abs(deviation).max() < 0.10, dict(zip(s, deviation))


INTERRUPTED = f"""
import os, time, warnings
import numpy as np
import vorn
warnings.simplefilter("ignore")
eq = vorn.Equilibrium({str(LP_QA)!r}, grid_refinement=3)
eq.load()
profiles = vorn.KineticProfiles(ne=[1e20, -1e20], Te=lambda s: 5e3 * (1 - s) + 10)
def progress(done, total):
    print("done", done, flush=True)
try:
    eq.bootstrap_current(np.linspace(0.05, 1.0, 400), profiles, (1, 0), workers=2, progress=progress,
                         max_fieldlines=16, n_eta=20)
except KeyboardInterrupt as exc:
    p = exc.partial
    print("interrupted", time.monotonic(), flush=True)
    print("partial", int(p.ok.sum()), p.complete, len(p.s), int(np.isfinite(p.j_dot_b).sum()), flush=True)
    print("repr", repr(p), flush=True)
    print("after", eq.bootstrap_current([0.5], profiles, (1, 0), progress=False, max_fieldlines=16,
                                        n_eta=20).ok.tolist(), flush=True)
"""


def test_ctrl_c_stops_within_two_seconds_with_the_partial_current():
    proc = subprocess.Popen([sys.executable, "-c", INTERRUPTED], stdout=subprocess.PIPE, text=True,
                            env=package_env())
    try:
        while True:
            line = proc.stdout.readline()
            assert line, "the computation ended before it could be interrupted"
            if line.split() == ["done", "3"]:
                break
        sent, lines = interrupt_and_collect(proc)
    finally:
        proc.kill()
    assert float(lines["interrupted"]) - sent < 2.0
    ok, complete, total, finite = lines["partial"].split()
    assert int(ok) >= 3 and int(finite) == int(ok) and complete == "False" and total == "400"
    assert "partial" in lines["repr"]
    assert lines["after"].strip() == "[True]"
