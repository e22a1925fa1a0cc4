"""Fields whose |B| minimum is not at the origin or whose orientation is negative:
Wendelstein 7-X, shifted and reflected Fourier fields, the helicity from the
contours, the surface's iota in the geometric factor, and <|grad s|> of a
Boozer spectrum."""
import math

import numpy as np
import pytest

import vorn
from vorn._helicity import NoDominantHelicityError, choose_helicity
from vorn._surface_frame import frame_field, surface_frame
from vorn.boozmn import read_boozmn
import json

from package_helpers import LI383, LP_QA, VMEC_DIR, qa_modes, run_cli, run_python

W7X = VMEC_DIR / "wout_W7X_standard_vmecpp.nc"
BOOZMN = VMEC_DIR.parent / "boozmn"
SMALL = dict(max_fieldlines=32, n_eta=40)
SIGNED = ("lambda_lc", "non_omnigenous_remainder", "deviation_a", "deviation_b", "lambda_a", "lambda_b",
          "lambda_s", "lambda_bb", "lambda_bb_y", "lambda_bb_w")

pytestmark = pytest.mark.filterwarnings("ignore::vorn.LibraryWarning")


def _fourier(modes, nfp, b_theta=0.02, b_phi=1.0):
    m, n, b = zip(*modes)
    return vorn.FourierField(m, n, b, b_theta, b_phi, nfp=nfp, n_grid=64)


# --- Wendelstein 7-X through the equilibrium -------------------------------------

@pytest.fixture(scope="module")
def w7x():
    with vorn.Equilibrium(W7X) as eq:
        safe = eq.profile([0.25, 0.5, 0.75], workers=1, progress=False, **SMALL)
        unsafe = {s: eq.coefficients(s, **SMALL, unsafe=True) for s in (0.25, 0.5, 0.75)}
    return safe, unsafe


def test_w7x_runs_as_a_mirror_from_the_minimum_at_pi_pi_over_nfp(w7x):
    safe, unsafe = w7x
    for s, c in unsafe.items():
        assert (c.m_pol, c.n_tor) == (0, 5), s
        assert c.origin == pytest.approx((math.pi, math.pi / 5), abs=0)
        values = [v for v in c.as_dict().values() if isinstance(v, float)]
        assert all(math.isfinite(v) for v in values), s
        # M = 0, N = nfp: lambda_LC = f_t dr/dA_theta (N I) / (-N) = -I f_t dr/dA_theta (I ~ 0 in vacuum).
        assert c.psi_tor_edge < 0 and c.dr_datheta > 0 and 0.4 < c.trapped_fraction < 0.6
        assert abs(c.lambda_lc) < 1e-5
        assert c.flock_iota != c.iota and abs(c.flock_iota - c.iota) < 0.02  # a rational with <= 32 lines
    # The vacuum configuration passes the sanity checks at s = 0.25 only; beyond, the
    # deviation's odd part ("non-vanishing sin part of delta eta") withholds the
    # offsets in safe mode, and every other result is the unsafe one.
    assert list(safe.ok) == [True, True, True] and not safe.errors
    assert unsafe[0.25].sanity_check_failed is False
    assert safe.results[0] == unsafe[0.25].__class__(**{**unsafe[0.25].as_dict(), "sanity_check_failed": None})
    offsets = ("deviation_a", "deviation_b", "lambda_a", "lambda_b")
    for k, s in ((1, 0.5), (2, 0.75)):
        c = safe.results[k]  # keyed by position in the profile's s
        assert "non-vanishing sin part of delta eta" in c.offsets_withheld
        assert all(math.isnan(getattr(c, n)) for n in offsets)
        assert unsafe[s].sanity_check_failed is True and unsafe[s].offsets_withheld is None
        kept = {n: v for n, v in c.as_dict().items() if n not in offsets + ("sanity_check_failed", "offsets_withheld")}
        assert kept == {n: v for n, v in unsafe[s].as_dict().items() if n in kept}


def test_w7x_lambda_lc_follows_the_net_current(w7x):
    _, unsafe = w7x
    proc = run_python(f"""
        import vorn
        f = vorn.BoozerField({str(W7X)!r}, 0.5)
        print("GI", *f.covariant_components)
    """)
    assert proc.returncode == 0, proc.stderr[-2000:]
    b_theta, b_phi = map(float, proc.stdout.splitlines()[-1].split()[1:])
    c = unsafe[0.5]
    assert b_phi < 0  # the file's toroidal flux is negative: computed in reflected angles
    assert c.lambda_lc == pytest.approx(-b_theta * c.flock_trapped_fraction * c.dr_datheta, rel=1e-12)


def test_w7x_on_the_command_line_reports_origin_and_both_iotas():
    proc = run_cli("compute", str(W7X), "--s", "0.25", "--fieldlines", "16", "--n-eta", "20", "--json")
    assert proc.returncode == 0, proc.stderr[-2000:]
    doc = json.loads(proc.stdout)
    [row] = doc["surfaces"]
    assert (row["m_pol"], row["n_tor"]) == (0, 5) and doc["helicity_source"] == "auto"
    assert row["origin"] == [math.pi, math.pi / 5] and doc["units"]["origin"] == "rad"
    assert row["flock_iota"] != row["iota"] and doc["units"]["flock_iota"] == ""
    proc = run_cli("compute", str(W7X), "--s", "0.25", "--fieldlines", "16", "--n-eta", "20")
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert "(0, 5) chosen from the |B| contours" in proc.stdout
    assert "(3.1416, 0.62832) [rad]" in proc.stdout and "iota_flock" in proc.stdout


# --- quasi-symmetric fields keep their angles and the raw flock's results -------------

def test_quasi_symmetric_results_are_the_raw_flocks():
    proc = run_python(f"""
        import vorn
        f = vorn.BoozerField({str(LP_QA)!r}, 0.5)
        c = vorn.bootstrap_coefficients(f, helicity="auto", max_fieldlines=32, n_eta=40)
        with vorn.Flock(f, None, 1, 0, max_fieldlines=32) as fl:
            dr = fl.gradient_scaling_factor(f.psi_tor_edge, f.sign_sqrtg)
            off = fl.offset_coefficients(f.r, dr)
            raw = [fl.iota, dr, fl.lambda_lc(40, dr), fl.non_omnigenous_remainder(40, dr), *fl.deviation(),
                   off.lambda_a, off.lambda_b, fl.boundary_layer_correction(f.r, dr), fl.nu_star_crit(f.r),
                   fl.surface_averages().b_squared]
        print("RAW", *map(repr, raw))
        print("RES", *map(repr, [c.flock_iota, c.dr_datheta, c.lambda_lc, c.non_omnigenous_remainder,
              c.deviation_a, c.deviation_b, c.lambda_a, c.lambda_b, c.lambda_s, c.nu_star_crit,
              c.flock_avg_b_squared, c.iota, *c.origin]))
    """)
    assert proc.returncode == 0, proc.stderr[-2000:]
    lines = proc.stdout.splitlines()
    raw = [float(w) for w in lines[-2].split()[1:]]
    res = [float(w) for w in lines[-1].split()[1:]]
    iota_r, iota_s = raw[0], res[11]
    assert res[12:] == [0.0, 0.0]
    # Bit for bit, apart from lambda_LC and Lambda_S, which take the surface's iota.
    assert res[:2] + res[3:8] + res[9:11] == raw[:2] + raw[3:8] + raw[9:11]
    assert res[2] == raw[2] * (iota_r / iota_s) and res[8] == raw[8] * (iota_r / iota_s)
    assert iota_s != iota_r


# --- shift and reflection rules ----------------------------------------------------

def test_a_shift_by_pi_multiplies_the_amplitudes_by_minus_one_to_m_and_n():
    modes = [(0, 0, 1.0), (1, 0, 0.05), (0, 1, 0.12), (1, 1, 0.03), (2, 1, 0.01)]
    with _fourier(modes, 5) as field:
        frame = surface_frame(field, 0, 5, 0.87)
        assert frame.origin == (math.pi, math.pi / 5) and frame.orientation == 1
        with frame_field(field, frame, 0.87) as shifted:
            assert list(shifted.b_mn) == [b * (-1) ** (m + n) for m, n, b in modes]
            theta, phi = np.meshgrid(np.linspace(0, 6, 7), np.linspace(0, 1, 5))
            assert np.allclose(shifted.mode_sum(theta, phi), field.mode_sum(theta + math.pi, phi + math.pi / 5),
                               atol=1e-14)
            assert shifted.iota == 0.87


def test_shifted_field_gives_the_results_of_the_field_written_from_its_minimum():
    # The same |B| written with its minimum at (pi, pi/nfp) and at the origin.
    modes = [(0, 0, 1.0), (0, 1, 0.1), (1, 0, 0.01), (1, 1, 0.004)]
    at_origin = [(m, n, b * (-1) ** (m + n)) for m, n, b in modes]
    kw = dict(helicity="auto", iota=0.87, r=5.5, psi_tor_edge=0.3, sign_sqrtg=1, dr_datheta=1 / 0.3, **SMALL)
    with _fourier(modes, 5) as a, _fourier(at_origin, 5) as b:
        ca, cb = vorn.bootstrap_coefficients(a, **kw), vorn.bootstrap_coefficients(b, **kw)
    assert ca.origin == (math.pi, math.pi / 5) and cb.origin == (0.0, 0.0)
    assert (ca.m_pol, ca.n_tor) == (cb.m_pol, cb.n_tor) == (0, 5)
    # The flock's results bit for bit; those of the surface grid (sampled from each
    # field's own modes, the general coefficient among them) to round-off.
    grid = ("trapped_fraction", "avg_b_squared", "lambda_bb", "lambda_bb_y", "lambda_bb_w", "lambda_bb_error",
            "resonance_share", "avg_inv_b", "b_min", "b_max", "epsilon")
    da, db = ca.as_dict(), cb.as_dict()
    assert {k: v for k, v in da.items() if k not in grid + ("origin",)} == \
        {k: v for k, v in db.items() if k not in grid + ("origin",)}
    for k in grid:
        assert da[k] == pytest.approx(db[k], rel=1e-7, abs=1e-9 * abs(da["lambda_bb"])), k


@pytest.mark.parametrize("helicity, iota", [((1, 0), 0.42), ((0, 2), 0.42)])
def test_reversed_orientation_reverses_every_signed_coefficient(helicity, iota):
    # The same |B| with B_theta, B_phi negated: B_phi + iota B_theta < 0, computed in
    # reflected angles. f_t, the averages, eta_b and nu*_crit stay; the coefficients
    # that carry the orientation (lambda_LC with G, the offsets with the radial drift)
    # change sign; dr/dA_theta stays that of the given flux and Jacobian.
    m, n, b = qa_modes()
    if helicity == (0, 2):
        m, n, b = [0, 0, 1], [0, 1, 1], [1.0, -0.08, 0.004]
    kw = dict(m_pol=helicity[0], n_tor=helicity[1], iota=iota, r=1.0, psi_tor_edge=0.1, sign_sqrtg=-1,
              dr_datheta=-1 / 0.1, **SMALL)
    with vorn.FourierField(m, n, b, 0.05, 1.0, nfp=2, n_grid=64) as pos, \
            vorn.FourierField(m, n, b, -0.05, -1.0, nfp=2, n_grid=64) as neg:
        cp = vorn.bootstrap_coefficients(pos, **kw)
        cn = vorn.bootstrap_coefficients(neg, **kw)
    assert cp.lambda_lc != 0 and math.isnan(cp.avg_nabla_s) and math.isnan(cn.avg_nabla_s)
    for name, value in cp.as_dict().items():
        expected = -value if name in SIGNED else value
        assert name == "avg_nabla_s" or getattr(cn, name) == expected, name


# --- helicity from the contours ---------------------------------------------------------

@pytest.mark.parametrize("modes, nfp, expected", [
    # contours close poloidally / toroidally / helically (level-set topology)
    ([(0, 0, 1.0), (0, 1, -0.15), (1, 1, 0.04), (1, 0, 0.05)], 5, (0, 5)),
    ([(0, 0, 1.0), (1, 0, -0.1), (0, 1, 0.02)], 3, (1, 0)),
    ([(0, 0, 1.0), (1, 1, -0.1), (0, 1, 0.01)], 4, (1, 4)),
    ([(0, 0, 1.0), (1, -1, -0.1), (0, 1, 0.01)], 4, (-1, 4)),
    ([(0, 0, 1.0), (2, -1, -0.1), (0, 1, 0.02)], 3, (-2, 3)),
    # W7-X-like: harmonics (0, 1) and (1, 1) of similar size; maximum and minimum at
    # theta = pi on the planes phi = 0 and pi/nfp
    ([(0, 0, 1.0), (0, 1, 0.13), (1, 1, 0.122), (1, 0, 0.08)], 5, (0, 5)),
])
def test_auto_helicity_from_the_contours(modes, nfp, expected):
    with _fourier(modes, nfp) as field:
        assert choose_helicity(field) == expected


def test_unclear_topology_says_what_was_seen():
    with _fourier([(0, 0, 1.0), (1, 0, -0.1), (0, 1, 0.09)], 3) as field:
        with pytest.raises(NoDominantHelicityError) as err:
            choose_helicity(field)
    text = str(err.value)
    assert "Contour topology: B <= B_min + 0.5 dB: winds 0 poloidal turn(s) per 1 field period(s)" in text
    assert "(1, 0) with 0.1" in text and "Extremes: |B| at" in text and "helicity=(M_pol, N_tor)" in text


@pytest.mark.parametrize("wout, s, expected", [(W7X, 0.01, (0, 5)), (W7X, 0.75, (0, 5)), (LI383, 0.5, (1, 0)),
                                              (LP_QA, 1.0, (1, 0))])
def test_auto_helicity_on_the_test_equilibria(wout, s, expected):
    proc = run_python(f"""
        import vorn
        from vorn._helicity import choose_helicity
        print("HELICITY", *choose_helicity(vorn.BoozerField({str(wout)!r}, {s})))
    """)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.splitlines()[-1] == "HELICITY %d %d" % expected


# --- <|grad s|> of a Boozer spectrum ------------------------------------------------------

_QA_BOOZ = BOOZMN / "boozmn_LandremanPaul2021_QA_lowres.nc"
_QA_S = [float(read_boozmn(_QA_BOOZ).s[k]) for k in (0, 3, -1)]


@pytest.mark.parametrize("wout, booz, surfaces", [
    (LP_QA, _QA_BOOZ, _QA_S),
    (LI383, BOOZMN / "boozmn_li383_low_res.nc", [0.3, 0.5, 0.7]),
], ids=["QA", "li383"])
def test_boozmn_path_agrees_with_the_equilibrium_without_dr_datheta(wout, booz, surfaces):
    proc = run_python(f"""
        import vorn
        eq = vorn.BoozerField({str(wout)!r}, 0.5)
        for s in {surfaces!r}:
            eq.fix_to_surface(s)
            a = vorn.bootstrap_coefficients(eq, max_fieldlines=32, n_eta=40)
            with vorn.FourierField.from_boozmn({str(booz)!r}, s) as f:
                b = vorn.bootstrap_coefficients(f, r=eq.r, max_fieldlines=32, n_eta=40)
                c = vorn.bootstrap_coefficients(f, r=eq.r, psi_tor_edge=eq.psi_tor_edge, max_fieldlines=32,
                                                n_eta=40)
            print("ROW", a.dr_datheta, b.dr_datheta, c.dr_datheta, a.lambda_lc, b.lambda_lc,
                  a.avg_nabla_s, c.avg_nabla_s, b.avg_nabla_s)
    """)
    assert proc.returncode == 0, proc.stderr[-2000:]
    rows = [ln.split()[1:] for ln in proc.stdout.splitlines() if ln.startswith("ROW")]
    assert len(rows) == 3
    for values in rows:
        dr_eq, dr_booz, dr_flux, lc_eq, lc_booz, ns_eq, ns_booz, ns_noflux = map(float, values)
        assert dr_booz == dr_flux  # the Boozer relation fixes the sign without the flux
        assert math.isnan(ns_noflux) and math.isfinite(ns_booz)
        if wout == LP_QA:
            assert dr_booz == pytest.approx(dr_eq, rel=1e-4)
            assert lc_booz == pytest.approx(lc_eq, rel=1e-3)
        else:
            # li383 at low resolution: booz_xform's and vorn's transformations differ by
            # 1e-3 to 3e-3 in <|grad s|> (and by 1 % in f_t), whatever mboz and nboz.
            assert dr_booz == pytest.approx(dr_eq, rel=5e-3)
            assert ns_booz == pytest.approx(ns_eq, rel=5e-3)


@pytest.mark.parametrize("drop, nan_in, phi_edge", [
    (("gmn_b", "rmnc_b"), None, None),
    # The boundary flux does not stand in for the geometry: with it, <|grad s|> = 1
    # used to be taken silently (lambda_LC ten times too large).
    (("gmn_b", "rmnc_b", "zmns_b", "pmns_b"), None, 0.0843),
    ((), "gmn_b", 0.0843),
    ((), "zero gmn_b", 0.0843),
], ids=["no geometry", "no geometry, with phi_b", "NaN in gmn_b, with phi_b", "zero gmn_b, with phi_b"])
def test_boozmn_without_geometry_needs_dr_datheta(tmp_path, drop, nan_in, phi_edge):
    netCDF4 = pytest.importorskip("netCDF4")
    src = BOOZMN / "boozmn_LandremanPaul2021_QA_lowres_single.nc"
    cut = tmp_path / "boozmn_no_geometry.nc"
    with netCDF4.Dataset(src) as a, netCDF4.Dataset(cut, "w", format="NETCDF3_CLASSIC") as b:
        for name, dim in a.dimensions.items():
            b.createDimension(name, None if dim.isunlimited() else len(dim))
        for name, var in a.variables.items():
            if name in drop:
                continue
            out = b.createVariable(name, var.datatype, var.dimensions)
            data = np.array(var[...])
            if name == nan_in:
                data.flat[3] = np.nan
            if nan_in == "zero " + name:
                data[...] = 0.0
            if name == "phi_b" and phi_edge is not None:
                data = phi_edge * np.linspace(0.0, 1.0, data.size)
            out[...] = data
    s = float(read_boozmn(src).s[0])
    with vorn.FourierField.from_boozmn(cut, s) as f:
        assert f.avg_nabla_psi is None
        assert (f.psi_tor_edge is None) == (phi_edge is None)
        with pytest.raises(ValueError, match="no usable surface geometry.*dr_datheta=.*1/\\(T m\\)"):
            vorn.bootstrap_coefficients(f, r=1.0, **SMALL)
        with pytest.raises(ValueError, match="dr_datheta"):
            vorn.bootstrap_coefficients(f, r=1.0, psi_tor_edge=0.0843, **SMALL)
        c = vorn.bootstrap_coefficients(f, r=1.0, dr_datheta=-7.0, **SMALL)
    assert c.dr_datheta == -7.0 and math.isnan(c.avg_nabla_s)


def test_flock_scaling_factor_of_a_spectrum_takes_its_geometry():
    # The step-by-step route gives the dr/dA_theta of bootstrap_coefficients: from the
    # spectrum's <|grad psi|>, not from the placeholder <|grad s|> = 1/m.
    src = BOOZMN / "boozmn_LandremanPaul2021_QA_lowres_single.nc"
    s = float(read_boozmn(src).s[0])
    with vorn.FourierField.from_boozmn(src, s) as f:
        c = vorn.bootstrap_coefficients(f, r=1.0, psi_tor_edge=0.0843, sign_sqrtg=-1, **SMALL)
        with vorn.Flock(f, f.iota, c.m_pol, c.n_tor, max_fieldlines=16) as flock:
            assert flock.gradient_scaling_factor(0.0843, -1) == pytest.approx(c.dr_datheta, rel=1e-12)
    assert c.dr_datheta == pytest.approx(-1 / (c.avg_nabla_s * 0.0843), rel=1e-12)
