"""The bootstrap current of fields that are not omnigenous and of reversed fields, in safe mode;
per-surface validity flags in every output; the cold edge; the unsafe option of the design tools."""
import json
import math
import shutil
import types
import warnings

import numpy as np
import pytest

import vorn
from vorn import objectives
from vorn._export import current_rows
from vorn._toroidal_current import FINE_GRID, bootstrap_between_surfaces
from vorn.bootstrap import SurfaceGeometry, assemble, surface_geometry
from vorn.current import VALIDITY_FLAGS, ValidityWarning
from vorn.redl import LN_LAMBDA_MIN, collisionalities, current_from_geometry
from package_helpers import LP_QA, VMEC_DIR, run_cli, run_python

pytestmark = pytest.mark.filterwarnings("ignore::vorn.LibraryWarning")

W7X = VMEC_DIR / "wout_W7X_standard_vmecpp.nc"
SMALL = dict(max_fieldlines=16, n_eta=30)
# n_e = 1e20 (1 - s) m^-3, T_e = T_i = 5 keV (1 - s)
PROFILES = vorn.KineticProfiles(ne=[1e20, -1e20], Te=[5e3, -5e3])


# -- Wendelstein 7-X in safe mode --------------------------------------------------------------

@pytest.fixture(scope="module")
def w7x():
    with vorn.Equilibrium(W7X) as eq:
        # s = 0.3 lies next to iota = 7/8: a resonance dominates its coefficient there.
        current = eq.bootstrap_current([0.25, 0.3], PROFILES, workers=1, progress=False, **SMALL)
        yield eq, current


def test_w7x_current_in_safe_mode(w7x):
    """The construction is checked where the coefficients build the flock: origin (pi, pi/5)."""
    _, current = w7x
    assert not current.errors and current.ok.all(), current.errors
    assert (current.helicity == [0, 5]).all()
    assert all(c.origin == pytest.approx((math.pi, math.pi / 5)) for c in current.coefficients)
    # M = 0: nu* from the mirror-to-mirror length 2 pi R / nfp, not the collisionless limit.
    assert not current.collisionless.any() and (current.nu_e_star > 0).all()
    assert np.isfinite(current.j_dot_b).all()
    # The omnigenous factor -I (about 1e-6 T m: no net current) stays beside the surface's own
    # coefficient, which is of order 0.1 T m (flagged where a resonance dominates it).
    np.testing.assert_allclose(current.geometric_factor_omnigenous, -current.b_theta, rtol=1e-12)
    assert current.flags["resonance"].tolist() == [False, True]
    assert (np.abs(current.geometric_factor) > 1e4 * np.abs(current.geometric_factor_omnigenous)).all()
    assert (np.abs(current.j_dot_b) > 1e4).all()


def test_w7x_mismatch_in_safe_mode_and_unsafe_passed_on(w7x):
    eq, current = w7x
    safe = objectives.bootstrap_mismatch(eq, PROFILES, [0.25, 0.3], workers=1, **SMALL)
    unsafe = objectives.bootstrap_mismatch(eq, PROFILES, [0.25, 0.3], workers=1, unsafe=True, **SMALL)
    assert np.isfinite(safe).all()
    np.testing.assert_array_equal(safe, unsafe)
    with pytest.raises(TypeError, match="unknown option.*unsafe"):
        objectives.bootstrap_mismatch(eq, PROFILES, [0.3], unsafe_mode=True)


def test_simsopt_mismatch_takes_unsafe():
    simsopt_compat = pytest.importorskip("vmecpp.simsopt_compat")
    from vorn.simsopt import BootstrapMismatch

    vmec = simsopt_compat.Vmec(str(VMEC_DIR / "input.LandremanPaul2021_QA_reactorScale_lowres"), verbose=False)
    obj = BootstrapMismatch(vmec, PROFILES, [0.5], unsafe=True)
    assert obj._current_options["unsafe"] is True


CONSTRUCTION = """
import vorn
# A mirror whose |B| minimum lies at (pi, pi/5): checked in the shifted angles, it passes.
shifted = vorn.FourierField([0, 0, 1], [0, 1, 1], [1.0, 0.1, -0.002], -0.05, 20.0, nfp=5, n_grid=64)
c = vorn.bootstrap_coefficients(shifted, 0, 5, iota=0.9, r=5.5, psi_tor_edge=1.0, max_fieldlines=8, n_eta=20)
print("shifted passed at", c.origin, flush=True)
# A strong cos(2 theta) puts the minimum at theta = pi/2, on no symmetric point: the check stops.
bad = vorn.FourierField([0, 0, 2], [0, 1, 0], [1.0, -0.1, 0.1], 0.0, 20.0, nfp=5, n_grid=64)
vorn.bootstrap_coefficients(bad, 0, 5, iota=0.9, r=5.5, psi_tor_edge=1.0, max_fieldlines=8, n_eta=20)
print("bad passed", flush=True)
"""


def test_the_construction_is_checked_in_the_shifted_frame_and_still_stops():
    proc = run_python(CONSTRUCTION, timeout=300)
    assert f"shifted passed at {(math.pi, math.pi / 5)}" in proc.stdout, proc.stdout + proc.stderr
    assert "bad passed" not in proc.stdout and proc.returncode != 0
    assert "must be a global and local minimum" in proc.stdout + proc.stderr


# -- B reversed: the same plasma ---------------------------------------------------------------

# What B -> -B changes in a wout file: the fluxes (and their derivatives), every component of B and
# of the current density, and the currents. |B|, the geometry, sqrt(g), iota, <B^2>, the pressure and
# <j·B> stay.
REVERSED = ("phi", "phipf", "phips", "chi", "chipf", "bsubsmns", "bsubumnc", "bsubvmnc", "bsupumnc", "bsupvmnc",
            "buco", "bvco", "jcuru", "jcurv", "currumnc", "currvmnc", "ctor", "rbtor", "rbtor0", "b0", "bdotgradv")


def reversed_copy(src, dst):
    netCDF4 = pytest.importorskip("netCDF4")
    shutil.copy(src, dst)
    with netCDF4.Dataset(dst, "a") as d:
        for name in REVERSED:
            if name in d.variables:
                d.variables[name][...] = -d.variables[name][...]
    return dst


@pytest.mark.parametrize("name, symmetric", [("wout_ITERModel_reference.nc", 1e-3),
                                             ("wout_LandremanPaul2021_QA_reactorScale_lowres_reference.nc", 0.06)])
def test_reversed_field_gives_the_same_current_in_safe_mode(name, symmetric, tmp_path):
    results = []
    for path in (VMEC_DIR / name, reversed_copy(VMEC_DIR / name, tmp_path / name)):
        with vorn.Equilibrium(path) as eq:
            results.append(eq.bootstrap_current([0.3, 0.7], PROFILES, workers=1, progress=False, **SMALL))
    ahead, back = results
    assert not ahead.errors and not back.errors, back.errors
    assert (np.sign(back.b_phi) == -np.sign(ahead.b_phi)).all()
    np.testing.assert_allclose(back.r, ahead.r, rtol=1e-6)
    np.testing.assert_allclose(back.nu_e_star, ahead.nu_e_star, rtol=1e-4)
    np.testing.assert_allclose(back.j_dot_b, ahead.j_dot_b, rtol=2e-3)
    # The surface's own coefficient against the quasi-symmetric factor: equal on the tokamak.
    np.testing.assert_allclose(ahead.geometric_factor, ahead.geometric_factor_omnigenous, rtol=symmetric)


# -- validity flags ----------------------------------------------------------------------------

def mirror_geometry(resonance=False):
    """The geometry of a mirror-like (M = 0, nfp = 5) Fourier surface; optionally claiming a resonance."""
    field = vorn.FourierField([0, 0, 1], [0, 1, 1], [1.0, -0.1, -0.002], -0.05, 20.0, nfp=5, n_grid=64)
    c = vorn.bootstrap_coefficients(field, 0, 5, iota=0.9, r=5.5, psi_tor_edge=1.0, max_fieldlines=8, n_eta=20)
    geometry = surface_geometry(field, c, iota=0.9, psi_tor_edge=1.0)
    if resonance:
        claims = types.SimpleNamespace(**{**c.as_dict(), "resonance_dominates": True})
        geometry = SurfaceGeometry(**{**geometry.__dict__, "coefficients": claims})
    return geometry


def test_the_general_coefficient_is_the_geometric_factor():
    """g = lambda_bB / f_t with lambda_bB = lambda_bb / dr_datheta; <1/B>, B_min, B_max from the same integrals."""
    field = vorn.FourierField([0, 0, 1], [0, 1, 1], [1.0, -0.1, -0.002], -0.05, 20.0, nfp=5, n_grid=64)
    # A Fourier field carries no metric: dr/dA_theta is given, as the general coefficient scales with it.
    c = vorn.bootstrap_coefficients(field, 0, 5, iota=0.9, r=5.5, psi_tor_edge=1.0, max_fieldlines=8, n_eta=20,
                                    dr_datheta=-2.0)
    general = types.SimpleNamespace(**{**c.as_dict(), "lambda_bb": 0.3 * c.trapped_fraction * c.dr_datheta,
                                       "avg_inv_b": 1.01, "b_min": 0.9, "b_max": 1.1})
    geometry = surface_geometry(field, general, iota=0.9, psi_tor_edge=1.0)
    assert geometry.geometric_factor == pytest.approx(0.3, rel=1e-12)
    # Without dr/dA_theta lambda_bB is n/a: the omnigenous factor stands in.
    bare = vorn.bootstrap_coefficients(field, 0, 5, iota=0.9, r=5.5, psi_tor_edge=1.0, max_fieldlines=8, n_eta=20)
    assert math.isnan(bare.lambda_bb)
    assert surface_geometry(field, bare, iota=0.9, psi_tor_edge=1.0).geometric_factor == pytest.approx(0.05)
    assert geometry.geometric_factor_omnigenous == pytest.approx(0.05)  # -I
    assert (geometry.avg_inv_b, geometry.b_min, geometry.b_max) == (1.01, 0.9, 1.1)
    assert geometry.epsilon == pytest.approx(0.1) and geometry.r == pytest.approx(abs(20.0 - 0.9 * 0.05) * 1.01)
    # Asked for: the omnigenous factor everywhere.
    profiles = vorn.KineticProfiles(ne=[1e20, -1e20], Te=[3e3, -3e3])
    asked = assemble([0.5], [geometry], profiles, "finite", {}, "mirror.nc", coefficient="omnigenous")
    assert asked.geometric_factor[0] == geometry.geometric_factor_omnigenous and "omnigenous" in repr(asked)


@pytest.fixture(scope="module")
def flagged():
    """Four surfaces, each with one flag: collisional, below nu*_crit, resonance, unit slip."""
    g = mirror_geometry()
    s = [0.3, 0.4, 0.5, 0.6]
    # Dense and cold at 0.3, hot and thin at 0.4, ordinary at 0.5, a density in 10^20 m^-3 at 0.6.
    ne = lambda x: np.select([x < 0.35, x < 0.45, x < 0.55], [1e22, 1e17, 1e20], 5.0)
    te = lambda x: np.select([x < 0.35, x < 0.45], [100.0, 2e5], 3e3)
    profiles = vorn.KineticProfiles(ne=ne, Te=te)
    geometry = [g, g, mirror_geometry(resonance=True), g]
    with pytest.warns(ValidityWarning, match=r"s = 0\.6\).*m\^-3.*eV"):
        result = assemble(s, geometry, profiles, "finite", {}, "mirror.nc")
    return result


def test_each_flag_marks_its_surface(flagged):
    assert flagged.ok.all()
    expected = {"collisional": [1, 0, 0, 0], "below_nu_star_crit": [0, 1, 0, 1], "resonance": [0, 0, 1, 0],
                "unit_slip": [0, 0, 0, 1]}
    for name, where in expected.items():
        assert flagged.flags[name].tolist() == [bool(x) for x in where], (name, flagged.flags[name])
    text = VALIDITY_FLAGS
    assert flagged.validity == [text["collisional"][0], text["below_nu_star_crit"][0], text["resonance"][0],
                                f"{text['below_nu_star_crit'][0]}; {text['unit_slip'][0]}"]
    assert flagged.nu_e_star[0] >= 1 and flagged.nu_e_star_r[1] < flagged.nu_star_crit[1] < flagged.nu_e_star_r[2]
    assert "nu_e* >= 1 at s = 0.3" in repr(flagged) and "resonance dominates at s = 0.5" in repr(flagged)


def test_flags_in_csv_json_dataframe_and_plot(flagged, tmp_path):
    pd = pytest.importorskip("pandas")
    flagged.to_csv(tmp_path / "c.csv")
    table = pd.read_csv(tmp_path / "c.csv")
    for name in VALIDITY_FLAGS:
        assert table[f"flag_{name}"].to_numpy(dtype=bool).tolist() == flagged.flags[name].tolist()
    assert table["validity"].tolist() == flagged.validity
    assert "geometric_factor_omnigenous [T m]" in table.columns and "lambda_bb" in table.columns
    # The command line's rows (JSON and CSV) carry every flag by name.
    rows = current_rows(flagged)
    for name, values in flagged.flags.items():
        assert [row[name] for row in rows] == values.tolist()
    df = flagged.as_dataframe()
    assert df["flag_resonance"].tolist() == flagged.flags["resonance"].tolist()
    import matplotlib

    matplotlib.use("Agg")
    axes = flagged.plot(("j_dot_b",))
    labels = axes[0].get_legend_handles_labels()[1]
    assert any(label.startswith("flagged: ") and "resonance" in label for label in labels), labels


def test_cli_names_flagged_surfaces_once_per_flag(tmp_path):
    # A density of 10^20 m^-3 given as 1: a unit slip, and (so thin) below nu*_crit, on both surfaces.
    proc = run_cli("current", str(LP_QA), "--ne", "1", "--te", "2e3", "-2e3", "--s", "0.3", "0.5",
                   "--fieldlines", "12", "--n-eta", "20", "--workers", "1", "--json")
    assert proc.returncode == 0, proc.stderr
    lines = [line for line in proc.stderr.splitlines() if line.startswith("vorn: warning:")]
    assert lines == [f"vorn: warning: {VALIDITY_FLAGS[name][0]} on s = 0.3, 0.5: {VALIDITY_FLAGS[name][1]}"
                     for name in ("below_nu_star_crit", "unit_slip")]
    assert "ValidityWarning" not in proc.stderr
    rows = json.loads(proc.stdout)["surfaces"]
    assert [row["unit_slip"] for row in rows] == [True, True] and [row["resonance"] for row in rows] == [False] * 2


# -- the cold edge -----------------------------------------------------------------------------

EDGE = [1 - 1e-3, 1 - 1e-6, 1 - 1e-9, 1.0]


@pytest.mark.parametrize("profiles", [
    vorn.KineticProfiles(ne=[1e20], Te=lambda s: 12e3 * (1 - s) ** 2),          # n finite, T -> 0
    vorn.KineticProfiles(ne=[4.13e20, 0, 0, 0, 0, -4.13e20], Te=[12e3, -12e3]),  # both -> 0
], ids=["T-squared", "readme"])
def test_current_vanishes_at_a_cold_edge(profiles):
    r = current_from_geometry(EDGE, profiles, trapped_fraction=0.5, geometric_factor=30.0, r=6.0, epsilon=0.2,
                              iota=0.5, helicity=(1, 0), psi_tor_edge=10.0)
    j = np.abs(r.j_dot_b)
    assert np.isfinite(j).all() and j[-1] == 0.0
    assert (np.diff(j) <= 0).all()  # falling towards the edge
    inner = current_from_geometry([0.5], profiles, trapped_fraction=0.5, geometric_factor=30.0, r=6.0,
                                  epsilon=0.2, iota=0.5, helicity=(1, 0), psi_tor_edge=10.0)
    assert j[0] < 1e-2 * abs(inner.j_dot_b[0])


def test_coulomb_logarithm_is_floored():
    # T = 1e-4 eV at n = 1e20 m^-3: the fit gives 31.3 - ln(1e10 / 1e-4) < 0.
    nu_e, nu_i = collisionalities(1e20, 1e-4, 1e-4, 1.0, 1.0, 1.0, 0.1)
    assert nu_e == pytest.approx(6.921e-18 * 0.1**-1.5 * 1e20 * LN_LAMBDA_MIN / 1e-8, rel=1e-12)
    assert nu_i == pytest.approx(4.90e-18 * 0.1**-1.5 * 1e20 * LN_LAMBDA_MIN / 1e-8, rel=1e-12)
    # A zero temperature: infinitely collisional; a zero density: collisionless.
    cold, _ = collisionalities(1e20, 0.0, 1.0, 1.0, 1.0, 1.0, 0.1)
    empty, _ = collisionalities(0.0, 1e3, 1e3, 1.0, 1.0, 1.0, 0.1)
    assert cold == np.inf and empty == 0.0


def test_interpolated_current_between_surfaces_reaches_the_edge():
    """What the self-consistent loop does after each solve, with T = 12 keV (1 - s)^2."""
    g = mirror_geometry()
    profiles = vorn.KineticProfiles(ne=[1e20], Te=lambda s: 12e3 * (1 - s) ** 2)
    result = assemble([0.2, 0.6, 1.0], [g, g, g], profiles, "finite", {}, "mirror.nc")
    assert result.ok.all() and result.j_dot_b[-1] == 0.0
    j = bootstrap_between_surfaces(result, profiles, FINE_GRID)
    assert np.isfinite(j).all() and abs(j[-1]) < 1e-6 * np.abs(j).max()


def test_a_non_finite_current_blames_the_geometry_not_the_profiles():
    g = mirror_geometry()
    broken = SurfaceGeometry(**{**g.__dict__, "epsilon": math.nan})
    s = 0.123456789
    with warnings.catch_warnings():
        warnings.simplefilter("error", ValidityWarning)
        result = assemble([s], [broken], PROFILES, "finite", {}, "mirror.nc")
    text = str(result.errors[0])
    assert isinstance(result.errors[0], ArithmeticError) and not result.ok[0]
    assert f"s = {s!r}" in text and "not of the profiles" in text and "epsilon = nan" in text
