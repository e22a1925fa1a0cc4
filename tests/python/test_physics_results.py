"""Automatic helicity, Boozer spectra as input, and the units of every result."""
import json
import math
import re
import shutil
from dataclasses import fields

import numpy as np
import pytest

import vorn
from package_helpers import LI383, LP_QA, ROOT, run_cli, run_python
from vorn._helicity import NoDominantHelicityError, choose_helicity
from vorn._resolution import default_grid_refinement
from vorn.boozmn import BoozmnError, read_boozmn

BOOZMN = ROOT / "tests" / "data" / "boozmn"
LI383_BOOZ = BOOZMN / "boozmn_li383_low_res.nc"
LP_BOOZ = BOOZMN / "boozmn_LandremanPaul2021_QA_lowres.nc"
LP_SINGLE = BOOZMN / "boozmn_LandremanPaul2021_QA_lowres_single.nc"
ASYM_BOOZ = BOOZMN / "boozmn_10x10_asym.nc"


def _field(modes, nfp, b_theta=0.0, b_phi=1.0):
    m, n, b = zip(*modes)
    return vorn.FourierField(m, n, b, b_theta, b_phi, nfp=nfp, n_grid=64)


# --- helicity="auto" --------------------------------------------------------

@pytest.mark.parametrize("modes, nfp, expected", [
    ([(0, 0, 1.0), (1, 0, -0.1), (0, 1, 0.02)], 3, (1, 0)),          # quasi-axisymmetric
    ([(0, 0, 1.0), (2, 0, -0.1), (1, 1, 0.03)], 2, (1, 0)),          # QA family through its m = 2 harmonic
    ([(0, 0, 1.0), (1, 1, -0.1), (0, 1, 0.05)], 4, (1, 4)),          # quasi-helical
    ([(0, 0, 1.0), (1, -1, -0.1), (1, 0, 0.05)], 4, (-1, 4)),        # quasi-helical, other handedness
    ([(0, 0, 1.0), (0, 1, -0.15), (1, 1, 0.04), (1, 0, 0.05)], 5, (0, 5)),  # mirror-like (M = 0)
    ([(0, 0, 1.0), (2, -1, -0.1), (0, 1, 0.02)], 3, (-2, 3)),
])
def test_auto_helicity_is_the_dominant_harmonic(modes, nfp, expected):
    with _field(modes, nfp) as field:
        assert choose_helicity(field) == expected


@pytest.mark.parametrize("modes, nfp, expected, iota", [
    ([(0, 0, 1.0), (1, 1, -0.1)], 4, (1, 4), 1.23),
    ([(0, 0, 1.0), (1, -1, -0.1)], 4, (-1, 4), -1.23),   # negative iota needs (-1, nfp)
    # A weak mirror term makes the origin a shallow local maximum along the
    # probe line close to it; only a window of one helical period sees the
    # minima beside it (the origin then sits 3 % of the range above them).
    ([(0, 0, 1.0), (1, 1, -0.1), (0, 1, 0.01)], 4, (1, 4), 1.23),
    ([(0, 0, 1.0), (1, 0, -0.1)], 2, (1, 0), -0.42),
    ([(0, 0, 1.0), (0, 1, -0.1)], 5, (0, 5), 0.87),
])
def test_auto_helicity_builds_a_flock_where_it_must(modes, nfp, expected, iota):
    # A wrong helicity ends the process, so the computation runs in a child.
    m, n, b = zip(*modes)
    code = f"""
        import vorn
        with vorn.FourierField({list(m)}, {list(n)}, {list(b)}, 0.02, 1.0, nfp={nfp}, n_grid=64) as f:
            res = vorn.bootstrap_coefficients(f, iota={iota}, max_fieldlines=12, n_eta=10, r=1.0,
                                              dr_datheta=1.0)
        print("HELICITY", res.m_pol, res.n_tor, res.iota, res.trapped_fraction)
    """
    proc = run_python(code)
    assert proc.returncode == 0, proc.stdout[-2000:] + proc.stderr[-2000:]
    words = [ln for ln in proc.stdout.splitlines() if ln.startswith("HELICITY")][0].split()
    assert (int(words[1]), int(words[2])) == expected
    assert float(words[3]) * iota > 0 and 0 < float(words[4]) < 1


def test_no_dominant_harmonic_names_the_two_largest():
    with _field([(0, 0, 1.0), (1, 0, -0.1), (0, 1, 0.09)], 3) as field:
        with pytest.raises(NoDominantHelicityError, match=r"\(1, 0\) with 0\.1.*\(0, 1\) with 0\.09.*helicity=") as err:
            vorn.bootstrap_coefficients(field, iota=0.4, r=1.0, dr_datheta=1.0)
    assert isinstance(err.value, ValueError)
    with _field([(0, 0, 1.0)], 3) as flat, pytest.raises(ValueError, match="constant"):
        choose_helicity(flat)
    with _field([(0, 0, 1.0), (1, 0, -0.1)], 3) as field:
        with pytest.raises(ValueError, match="'auto' or a pair"):
            vorn.bootstrap_coefficients(field, helicity="qa", iota=0.4, r=1.0, dr_datheta=1.0)
        with pytest.raises(ValueError, match="both m_pol and n_tor"):
            vorn.bootstrap_coefficients(field, 1, iota=0.4, r=1.0, dr_datheta=1.0)


@pytest.mark.parametrize("wout, s", [(LI383, 0.5), (LP_QA, 0.5)])
def test_auto_helicity_on_the_shared_equilibria(wout, s):
    proc = run_python(f"""
        import vorn
        from vorn._helicity import choose_helicity
        print("HELICITY", *choose_helicity(vorn.BoozerField({str(wout)!r}, {s}, grid_refinement=3)))
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines()[-1] == "HELICITY 1 0"


# --- Boozer spectra -----------------------------------------------------------

def test_single_surface_file_serves_exactly_its_surface():
    spectrum = read_boozmn(LP_SINGLE)
    s0 = float(spectrum.s[0])
    assert s0 == pytest.approx(36.5 / 74)
    with vorn.FourierField.from_boozmn(LP_SINGLE, s0 + 5e-7) as field:
        assert (field.nfp, field.s, field.iota) == (2, s0 + 5e-7, spectrum.iota[0])
        assert field.covariant_components == (spectrum.b_theta[0], spectrum.b_phi[0])
        # |B| is the mode sum of the file, in T, with booz_xform's angles.
        theta, phi = 0.7, 0.3
        expected = np.sum(spectrum.bmnc[0] * np.cos(spectrum.m * theta - spectrum.n * spectrum.nfp * phi))
        assert field.b_mod(theta, phi) == pytest.approx(expected, rel=1e-7)
    with pytest.raises(BoozmnError, match="single surface s = 0.4932"):
        vorn.FourierField.from_boozmn(LP_SINGLE, s0 + 2e-6)


def test_interpolation_between_stored_surfaces():
    spectrum = read_boozmn(LP_BOOZ)
    k = 2
    # On a stored surface the field is that surface's spectrum, equal to the single-surface file.
    with vorn.FourierField.from_boozmn(LP_BOOZ, float(spectrum.s[k])) as a, \
            vorn.FourierField.from_boozmn(LP_SINGLE, float(spectrum.s[k])) as b:
        np.testing.assert_array_equal(a.b_mn, b.b_mn)
        assert a.iota == b.iota
    # Between surfaces: within the range of the neighbours and close to the midpoint.
    s_mid = 0.5 * float(spectrum.s[k] + spectrum.s[k + 1])
    with vorn.FourierField.from_boozmn(LP_BOOZ, s_mid) as f:
        lo, hi = sorted((spectrum.iota[k], spectrum.iota[k + 1]))
        assert lo < f.iota < hi
        assert f.iota == pytest.approx(0.5 * (spectrum.iota[k] + spectrum.iota[k + 1]), abs=1e-5)
        b = f.b_mod(0.0, 0.0)
        b_k = [np.sum(spectrum.bmnc[j]) for j in (k, k + 1)]
        assert min(b_k) - 1e-6 < b < max(b_k) + 1e-6


@pytest.mark.parametrize("path, s, text", [
    (LI383, 0.5, "is a VMEC wout file"),
    (ASYM_BOOZ, 0.50625, "stellarator-asymmetric"),
    (LP_BOOZ, 0.3, r"outside the surfaces stored .*s = 0.412162 to 0.601351"),
    (LP_BOOZ, 0.7, "outside the surfaces"),
    (ROOT / "pyproject.toml", 0.5, "not a classic NetCDF file"),
])
def test_bad_boozmn_input(path, s, text):
    with pytest.raises(BoozmnError, match=text):
        vorn.FourierField.from_boozmn(path, s)


@pytest.mark.parametrize("name, change, text", [
    ("ixm_b", "mean mode at m = -3", r"ixm_b down to -3"),
    ("bvco_b", "zero", r"bvco_b, Boozer G = B_phi, is 0 T m"),
    ("bvco_b", "NaN", r"bvco_b holds non-finite values"),
    ("bmnc_b", "negative mean", r"mean \|B\|.*not a single positive amplitude"),
])
def test_damaged_boozmn_file_is_refused_not_fatal(tmp_path, name, change, text):
    # Each of these files passed the reader and then ended the process in the
    # library (no mean |B|; B_phi + iota B_theta = 0): run where a stop cannot
    # take the test session with it.
    netCDF4 = pytest.importorskip("netCDF4")
    path = tmp_path / "boozmn_damaged.nc"
    shutil.copyfile(LP_BOOZ, path)
    with netCDF4.Dataset(path, "a") as d:
        var = d.variables[name]
        data = np.array(var[...])
        if change == "mean mode at m = -3":
            data[int(np.flatnonzero(data == 0)[0])] = -3
        elif change == "negative mean":
            data[:, 0] = -data[:, 0]
        else:
            data[...] = 0.0 if change == "zero" else np.nan
        var[...] = data
    proc = run_python(f"""
        import vorn
        from vorn.boozmn import BoozmnError
        try:
            with vorn.FourierField.from_boozmn({str(path)!r}, 0.5) as f:
                vorn.bootstrap_coefficients(f, r=1.0, max_fieldlines=16, n_eta=20)
        except BoozmnError as exc:
            print("REFUSED", exc)
    """)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert "REFUSED" in proc.stdout and re.search(text, proc.stdout), proc.stdout


def test_truncated_boozmn_file(tmp_path):
    data = LI383_BOOZ.read_bytes()
    for size in (100, len(data) // 2):
        cut = tmp_path / f"cut{size}.nc"
        cut.write_bytes(data[:size])
        with pytest.raises(BoozmnError, match="truncated"):
            vorn.FourierField.from_boozmn(cut, 0.5)
    with pytest.raises(FileNotFoundError):
        vorn.FourierField.from_boozmn(tmp_path / "missing.nc", 0.5)


def test_boozmn_field_agrees_with_the_equilibrium():
    # The same equilibrium (LandremanPaul2021 QA, s = 36.5/74) through vorn's
    # own Boozer transformation and through booz_xform's spectrum.
    s = 36.5 / 74
    proc = run_python(f"""
        import vorn
        kw = dict(helicity="auto", max_fieldlines=32, n_eta=40)
        eq = vorn.BoozerField({str(LP_QA)!r}, {s!r}, grid_refinement=4)
        a = vorn.bootstrap_coefficients(eq, **kw)
        with vorn.FourierField.from_boozmn({str(LP_SINGLE)!r}, {s!r}) as f:
            b = vorn.bootstrap_coefficients(f, r=eq.r, psi_tor_edge=eq.psi_tor_edge, **kw)
            # With the equilibrium's r_eff scaling, lambda_LC itself is comparable.
            c = vorn.bootstrap_coefficients(f, r=eq.r, dr_datheta=a.dr_datheta, **kw)
        print("RESULT", a.trapped_fraction, b.trapped_fraction, eq.iota, f.iota, a.lambda_lc, c.lambda_lc,
              a.sign_sqrtg, b.sign_sqrtg, a.m_pol, b.m_pol, b.avg_nabla_s)
    """)
    assert proc.returncode == 0, proc.stdout[-2000:] + proc.stderr[-2000:]
    words = proc.stdout.splitlines()[-1].split()
    ft_eq, ft_booz, iota_eq, iota_booz, lc_eq, lc_booz = map(float, words[1:7])
    assert abs(ft_eq - ft_booz) < 1e-3
    assert iota_booz == pytest.approx(iota_eq, abs=1e-5)
    assert lc_booz == pytest.approx(lc_eq, rel=1e-3)
    assert words[7] == words[8] == "-1"  # the Jacobian sign follows from psi_a, G and I
    assert words[9] == words[10] == "1"
    # From the spectrum's geometry (rmnc_b, zmns_b, pmns_b, gmn_b) and the given flux.
    assert float(words[11]) == pytest.approx(10.7893, rel=1e-4)


# --- units and meaning ----------------------------------------------------------

# Power of tesla in each unit text: a field scaled by c scales a result by c**power.
_TESLA_POWER = {"": 0, "m": 0, "T": 1, "T^2": 2, "1/T": -1, "1/(T m)": -1, "T m^(1/2)": 1, "Wb": 1, "1/m": 0,
                "rad": 0}


def test_every_result_has_symbol_unit_and_definition():
    names = [f.name for f in fields(vorn.BootstrapCoefficients)]
    for name in names:
        info = vorn.COEFFICIENT_INFO[name]
        assert info.symbol and info.definition and info.unit in _TESLA_POWER, name
    with pytest.raises(KeyError, match="unknown coefficient 'lambda_xx'.*lambda_lc"):
        vorn.COEFFICIENT_INFO["lambda_xx"]


def test_units_follow_a_scaling_of_the_field():
    # Scaling |B| and the covariant components by c (and psi_a, a flux, with
    # them) scales each result by c to the power of tesla in its unit.
    modes = [(0, 0, 1.0), (1, 0, -0.08), (2, 0, 0.004), (1, 1, 0.002)]
    results = []
    for c in (1.0, 3.0):
        m, n, b = zip(*modes)
        with vorn.FourierField(m, n, np.array(b) * c, 0.02 * c, 1.5 * c, nfp=2, n_grid=96) as f:
            results.append(vorn.bootstrap_coefficients(f, 1, 0, iota=0.42, max_fieldlines=24, n_eta=30,
                                                       r=1.3, psi_tor_edge=0.05 * c,
                                                       dr_datheta=1 / (0.05 * c)).as_dict())
    for name, value in results[0].items():
        unit = vorn.COEFFICIENT_INFO[name].unit
        if isinstance(value, bool) or value is None or name in ("avg_nabla_s", "n_tor", "m_pol"):
            continue
        if name == "resonance":  # a mode number pair
            assert results[1][name] == value
            continue
        expected = tuple(value) if name == "origin" else value * 3.0 ** _TESLA_POWER[unit]
        assert results[1][name] == pytest.approx(expected, rel=1e-4, abs=1e-12), (name, unit)


def test_cli_picks_helicity_and_resolution_and_carries_units():
    proc = run_cli("compute", str(LI383), "--s", "0.5", "--fieldlines", "16", "--n-eta", "20", "--json")
    assert proc.returncode == 0, proc.stderr
    doc = json.loads(proc.stdout)
    [row] = doc["surfaces"]
    assert doc["helicity"] == "auto" and (row["m_pol"], row["n_tor"]) == (1, 0) and doc["helicity_source"] == "auto"
    assert doc["grid_refinement"] == default_grid_refinement(LI383)
    assert doc["units"]["avg_b_squared"] == "T^2" and doc["units"]["dr_datheta"] == "1/(T m)"
    assert math.isfinite(row["trapped_fraction"])
    proc = run_cli("compute", str(LI383), "--s", "0.5", "--helicity", "1", "0", "--grid-refinement", "4",
                   "--fieldlines", "16", "--n-eta", "20")
    assert proc.returncode == 0, proc.stderr
    assert "helicity (M_pol, N_tor) = (1, 0) given, grid refinement 4" in proc.stdout
    assert "[1/(T m)]" in proc.stdout and "[T^2]" in proc.stdout
    proc = run_cli("compute", str(LI383), "--s", "0.5", "--helicity", "one")
    assert proc.returncode == 2 and "'auto' or two integers" in proc.stderr


def test_fourier_field_table_marks_what_is_not_computed():
    proc = run_cli("demo", "--fieldlines", "16", "--n-eta", "10")
    assert proc.returncode == 0, proc.stderr
    row = [ln for ln in proc.stdout.splitlines() if ln.strip().startswith("<|grad s|>")][0]
    assert "n/a" in row and " 1 " not in row


# --- resolution chosen for the user -------------------------------------------------

@pytest.mark.parametrize("name, k", [
    # The smallest refinement whose error, predicted from the file's own |B|
    # spectrum, is at most 2e-4 of the mean |B| (the convergence study in
    # bench/README.md measures each below that); the memory budget binds on
    # none of them.
    ("wout_li383_low_res.nc", 14),
    ("wout_LandremanPaul2021_QA_lowres.nc", 3),
    ("wout_10x10_asym.nc", 5),
    ("wout_QA_ns201_vmecpp.nc", 3),
    ("wout_W7X_standard_vmecpp.nc", 8),
    ("wout_LandremanPaul2021_QA_reactorScale_lowres_reference.nc", 4),
])
def test_grid_refinement_rule_on_the_shared_files(name, k):
    from vorn._resolution import TARGET_ERROR, predicted_error, vmec_resolution

    path = ROOT / "tests" / "data" / "vmec" / name
    assert default_grid_refinement(path) == k
    res = vmec_resolution(path)
    assert predicted_error(res, k) <= TARGET_ERROR
    assert k == 3 or predicted_error(res, k - 1) > TARGET_ERROR


@pytest.mark.parametrize("ns, m_max, n_max, k", [
    # Files without a |B| spectrum: 40 points per turn and per period.
    (51, 9, 50, 5),        # a W7-X-like file: the point target, 0.26 GB
    (1001, 15, 200, 3),    # many surfaces and modes: the budget holds it at the library's 3
    (1001, 7, 60, 5),      # the target 6 would need 2.1 GB: lowered to 5 (1.5 GB)
    (201, 5, 8, 8),        # few modes: the target 8 fits
])
def test_grid_refinement_rule_lowers_only_beyond_the_memory_budget(ns, m_max, n_max, k):
    from vorn._resolution import MEMORY_BUDGET_GB, VmecResolution, load_memory_gb, refinement_for

    res = VmecResolution(mpol=m_max + 1, ntor=n_max, ns=ns, m_max=m_max, n_max=n_max)
    chosen = refinement_for(res)
    assert chosen == k
    assert chosen == 3 or load_memory_gb(res, chosen) <= MEMORY_BUDGET_GB
    if chosen < max(3, -(-39 // m_max), -(-39 // n_max)):  # lowered: one more would not fit
        assert load_memory_gb(res, chosen + 1) > MEMORY_BUDGET_GB


def test_boozer_field_uses_the_rule_unless_told(tmp_path):
    from package_helpers import shared_boozer_field

    assert shared_boozer_field().grid_refinement == default_grid_refinement(LI383)
    # A file the rule cannot read leaves the choice to the library.
    bogus = tmp_path / "wout_bogus.nc"
    bogus.write_bytes(b"CDF\x01" + b"\x00" * 4)
    assert default_grid_refinement(bogus) is None
    proc = run_python(f"""
        import vorn
        f = vorn.BoozerField({str(LI383)!r}, 0.5, grid_refinement=3)
        print("K", f.grid_refinement, f.b_mod(0.5, 0.3))
    """)
    assert proc.returncode == 0, proc.stderr
    k, b3 = proc.stdout.splitlines()[-1].split()[1:]
    assert k == "3"
    # li383 at the library's default 3 is off by several 1e-3 of |B|.
    assert abs(float(b3) - shared_boozer_field().b_mod(0.5, 0.3)) > 1e-3


def test_netcdf4_format_file_is_read_through_netCDF4(tmp_path):
    netCDF4 = pytest.importorskip("netCDF4")
    # The same spectrum rewritten in the HDF5-based format.
    copy = tmp_path / "boozmn_hdf5.nc"
    with netCDF4.Dataset(str(LP_SINGLE)) as src, netCDF4.Dataset(str(copy), "w", format="NETCDF4") as dst:
        for name, dim in src.dimensions.items():
            dst.createDimension(name, len(dim))
        for name, var in src.variables.items():
            dst.createVariable(name, var.datatype, var.dimensions)[...] = var[...]
    assert copy.read_bytes()[:4] == b"\x89HDF"
    a, b = read_boozmn(LP_SINGLE), read_boozmn(copy)
    np.testing.assert_array_equal(a.bmnc, b.bmnc)
    assert (a.nfp, a.s.tolist(), a.iota.tolist()) == (b.nfp, b.s.tolist(), b.iota.tolist())
