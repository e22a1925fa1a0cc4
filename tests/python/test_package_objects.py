"""The vorn objects against the raw extension methods, their checks and lifetimes."""
import gc
import math
import logging
import weakref

import numpy as np
import pytest

import _vorn
import vorn
from vorn import _demo_field
from package_helpers import inject_odd_part
from vorn.demo import DEMO_CONSTANTS, demo_field

C = DEMO_CONSTANTS
IOTA = C["iota"]
FL = "f90wrap_fieldline_mod__fieldline_t"
FLOCK = "f90wrap_fieldline_mod__flock_of_fieldlines_t"


def raw_demo_field():
    return _vorn.f90wrap_fourier_field__fourier_field_init(
        m=np.array(_demo_field.M, dtype=np.int32), n=np.array(_demo_field.N, dtype=np.int32),
        b_mn=np.array(_demo_field.B_MN), b_theta_covariant=C["b_theta_covariant"],
        b_phi_covariant=C["b_phi_covariant"], nfp=C["nfp"], n_grid=200)


@pytest.fixture(scope="module")
def field():
    with demo_field() as f:
        yield f


@pytest.fixture(scope="module")
def flock(field):
    with vorn.Flock(field, IOTA, 1, 0, max_fieldlines=24) as fl:
        yield fl


@pytest.fixture(scope="module")
def raw():
    """The same field and flock built through the raw methods."""
    field = raw_demo_field()
    flock, split = _vorn.f90wrap_make_fieldline__make_flock_of_fieldlines(
        max_n_fieldlines=24, iota=IOTA, field=field, m_pol=1.0, n_tor=0.0, nfp=2.0)
    yield field, flock, split
    _vorn.f90wrap_fieldline_mod__flock_of_fieldlines_t_finalise(this=flock)
    _vorn.f90wrap_fourier_field__fourier_field_t_finalise(this=field)


def test_fourier_field_matches_raw_methods_and_mode_sum(field, raw):
    raw_field = raw[0]
    rng = np.random.default_rng(1)
    theta, phi = rng.uniform(-7, 7, 25), rng.uniform(-7, 7, 25)
    expected = [_vorn.f90wrap_fourier_field__compute_b_mod__binding__fourier_field_t(self=raw_field, theta=t, phi=p)
                for t, p in zip(theta, phi)]
    np.testing.assert_array_equal(field.b_mod(theta, phi), expected)
    # The spline reproduces the mode sum it was built from.
    np.testing.assert_allclose(field.b_mod(theta, phi), field.mode_sum(theta, phi), rtol=1e-8)
    b, db = field.b_and_gradient(0.3, 1.1)
    b_raw, db_raw = _vorn.f90wrap_fourier_field__compute_b_and_db_dx__binding__fourie42a9(
        self=raw_field, theta=0.3, phi=1.1, db_dx=np.zeros(3))
    assert b == b_raw and np.array_equal(db, db_raw) and db[0] == 0.0
    assert field.covariant_components == (C["b_theta_covariant"], C["b_phi_covariant"])
    assert field.nfp == 2 and field.n_grid == 200 and field.mn_max == 8
    assert field.rel_accuracy == pytest.approx((8 / 200) ** 6)
    assert field.nabla_s(0.1, 0.2) == 1.0
    # Broadcasting keeps the shape of the inputs; a scalar gives a float.
    assert field.b_mod(np.zeros((2, 3)), 0.0).shape == (2, 3)
    assert isinstance(field.b_mod(0.0, 0.0), float)


def test_flock_matches_raw_methods(flock, raw):
    raw_field, raw_flock, split = raw
    n = _vorn.f90wrap_fieldline_mod__flock_of_fieldlines_t__array_len__fidbe7(handle=raw_flock)
    assert len(flock) == n and flock.split_maxima == bool(split)
    for name in ("iota", "iota_p", "i_ref", "eta_b"):
        assert getattr(flock, name) == getattr(_vorn, f"{FLOCK}__get__{name}")(handle=raw_flock)
    assert (flock.m_pol, flock.n_tor, flock.nfp) == (1, 0, 2)
    assert flock.requested_iota == IOTA and flock.iota != IOTA  # rationally adjusted
    lines = [_vorn.f90wrap_fieldline_mod__flock_of_fieldlines_t__array_getitem1fb5(handle=raw_flock, index=k + 1)
             for k in range(n)]
    getters = {"xi_0": "xi_0", "delta_eta": "delta_eta", "radial_drift": "radial_drift",
               "delta_aspect_ratio": "delta_aspect_ratio", "integral_one_over_b_squared": "integral_one_over_a7fb",
               "integral_lambda_b_over_b_squared": "integral_lambda_b_35fa"}
    for name, getter in getters.items():
        expected = [getattr(_vorn, f"{FL}__get__{getter}")(handle=h) for h in lines]
        np.testing.assert_array_equal(getattr(flock, name), expected, err_msg=name)
    # Two-valued components are read from the line's own storage.
    import ctypes
    for name in ("phi_max", "b_max"):
        expected = []
        for h in lines:
            _, _, _, addr = getattr(_vorn, f"{FL}__array__{name}")(handle=h)
            expected.append(np.ctypeslib.as_array((ctypes.c_double * 2).from_address(addr)).copy())
        np.testing.assert_array_equal(getattr(flock, name), expected, err_msg=name)
    assert flock.phi_max.shape == (n, 2)
    assert np.all(flock.phi_max[:, 0] < flock.phi_0) and np.all(flock.phi_0 < flock.phi_max[:, 1])
    line = flock[-1]
    assert line.index == n - 1 and line.xi_0 == flock.xi_0[-1]
    assert np.array_equal(line.b_max, flock.b_max[-1])
    assert line.theta(line.phi_0) == line.theta_0
    # The bounding maxima really are maxima of |B| along the line.
    inner = np.linspace(*line.phi_max, 50)[1:-1]
    assert np.all(line.b_mod(inner) <= line.b_max.max() * (1 + 1e-12))


def test_computations_match_raw_methods(field, flock, raw):
    raw_field, raw_flock, _ = raw
    dr = flock.gradient_scaling_factor(C["psi_tor_edge"], -1)
    assert dr == _vorn.f90wrap_coefficients__calc_gradient_scaling_factor_r_eff(
        flock=raw_flock, psi_tor_edge=C["psi_tor_edge"], sign_sqrtg=-1)
    assert flock.gradient_scaling_factor(C["psi_tor_edge"], 1) == -dr
    r = C["r"]
    cases = [
        (flock.lambda_lc(20, dr), _vorn.f90wrap_shaing_callen_mod__calc_lambda_lc(
            flock=raw_flock, field=raw_field, n_eta=20, dr_datheta=dr)),
        (flock.non_omnigenous_remainder(20, dr), _vorn.f90wrap_shaing_callen_mod__get_non_omnigenous_remainder(
            flock=raw_flock, field=raw_field, n_eta=20, dr_datheta=dr)),
        (tuple(flock.deviation()), _vorn.f90wrap_deviation__calc_deviation(flock=raw_flock)),
        (tuple(flock.offset_coefficients(r, dr)), _vorn.f90wrap_coefficients__calc_offset_coefficients(
            flock=raw_flock, r=r, dr_datheta=dr)),
        (flock.nu_star_crit(r), _vorn.f90wrap_coefficients__calc_nu_star_crit(flock=raw_flock, r=r)),
        (flock.boundary_layer_correction(r, dr), _vorn.f90wrap_coefficients__calc_finite_boundary_layer_correction(
            flock=raw_flock, field=raw_field, r=r, dr_datheta=dr)),
    ]
    for ours, theirs in cases:
        assert ours == theirs
    raw_avg = _vorn.f90wrap_surface_average_mod__calc_surface_averages(flock=raw_flock)
    with flock.surface_averages() as avg:
        for name, getter in [("normalization", "normalb3be"), ("b_squared", "b_squared"),
                             ("lambda_b", "lambda_b"), ("nabla_s", "nabla_s")]:
            assert getattr(avg, name) == getattr(
                _vorn, f"f90wrap_surface_average_mod__surface_average_t__get__{getter}")(handle=raw_avg)
    _vorn.f90wrap_surface_average_mod__surface_average_t_finalise(this=raw_avg)
    # f_t is lambda_LC without its geometric factor; for QA that factor is B_phi/iota.
    f_t = flock.trapped_fraction(20)
    assert f_t == pytest.approx(flock.lambda_lc(20, 1.0) * flock.iota / C["b_phi_covariant"], rel=1e-12)
    assert 0.0 < f_t < 1.0


def test_bootstrap_coefficients_collects_the_flock_results(field, flock):
    dr = flock.gradient_scaling_factor(C["psi_tor_edge"], -1)
    res = vorn.bootstrap_coefficients(field, 1, 0, iota=IOTA, max_fieldlines=24, n_eta=20, r=C["r"],
                                      psi_tor_edge=C["psi_tor_edge"], sign_sqrtg=-1, dr_datheta=dr, unsafe=True)
    assert res.dr_datheta == dr and res.n_fieldlines == len(flock) and res.flock_iota == flock.iota
    assert res.iota == IOTA and res.origin == (0.0, 0.0)
    # lambda_LC and Lambda_S take the surface's iota in (M B_phi + N B_theta)/(iota M - N), M = 1, N = 0.
    to_surface = flock.iota / IOTA
    assert res.lambda_lc == flock.lambda_lc(20, dr) * to_surface
    assert res.non_omnigenous_remainder == flock.non_omnigenous_remainder(20, dr)
    assert (res.deviation_a, res.deviation_b) == tuple(flock.deviation())
    assert (res.lambda_a, res.lambda_b) == tuple(flock.offset_coefficients(C["r"], dr))
    assert res.lambda_s == flock.boundary_layer_correction(C["r"], dr) * to_surface
    assert res.nu_star_crit == flock.nu_star_crit(C["r"])
    # A Fourier field has no |grad s|: the average is not available, not 1.
    assert np.isnan(res.avg_nabla_s) and res.sanity_check_failed is False and res.split_maxima is False
    # A given dr/dA_theta replaces the computed one.
    res2 = vorn.bootstrap_coefficients(field, 1, 0, iota=IOTA, max_fieldlines=24, n_eta=20, r=C["r"],
                                       dr_datheta=2 * dr)
    assert res2.lambda_lc == pytest.approx(2 * res.lambda_lc, rel=1e-12)
    assert set(res.as_dict()) == set(vorn.COEFFICIENT_INFO)


@pytest.mark.parametrize("flux", [{}, {"psi_tor_edge": C["psi_tor_edge"]}], ids=["no flux", "flux"])
def test_fourier_field_without_metric_leaves_the_scaled_results_uncomputed(field, flux):
    # A field built from modes has no |grad s|, and the boundary flux alone gives no
    # dr/dA_theta: lambda_LC used to come out on <|grad s|> = 1/m as a clean number.
    res = vorn.bootstrap_coefficients(field, 1, 0, iota=IOTA, max_fieldlines=24, n_eta=20, r=C["r"], **flux)
    scaled = ("dr_datheta", "lambda_lc", "non_omnigenous_remainder", "lambda_a", "lambda_b", "lambda_s",
              "lambda_bb", "lambda_bb_y", "lambda_bb_w", "lambda_bb_error")
    assert all(math.isnan(getattr(res, name)) for name in scaled + ("avg_nabla_s",))
    given = vorn.bootstrap_coefficients(field, 1, 0, iota=IOTA, max_fieldlines=24, n_eta=20, r=C["r"],
                                        dr_datheta=C["dr_datheta"], **flux)
    assert all(math.isfinite(getattr(given, name)) for name in scaled)
    for name, value in res.as_dict().items():  # the rest does not depend on dr/dA_theta
        if name not in scaled + ("avg_nabla_s", "psi_tor_edge"):
            assert value == getattr(given, name) or value == pytest.approx(getattr(given, name), rel=1e-12), name
    assert "n/a: not available" in str(res) and "pass dr_datheta=" in str(res)


M, N, B = _demo_field.M, _demo_field.N, _demo_field.B_MN


@pytest.mark.parametrize("args, kwargs, exc, text", [
    ((M[:3], N, B, 0.0, 1.0), {}, ValueError, "same length"),
    (([[0, 1]], [[0, 0]], [[1.0, 0.1]], 0.0, 1.0), {}, ValueError, "one-dimensional"),
    (([], [], [], 0.0, 1.0), {}, ValueError, "at least one Fourier mode"),
    (([0.5], [0], [1.0], 0.0, 1.0), {}, TypeError, "integer mode numbers"),
    (([0], [0], [np.nan], 0.0, 1.0), {}, ValueError, "finite"),
    (([0], [0], ["a"], 0.0, 1.0), {}, TypeError, "b_mn"),
    (([0], [0], [1.0], "x", 1.0), {}, TypeError, "b_theta_covariant"),
    (([0], [0], [1.0], 0.0, 1.0), {"nfp": 0}, ValueError, "nfp must be at least 1"),
    (([0], [0], [1.0], 0.0, 1.0), {"n_grid": 1}, ValueError, "n_grid must be at least 2"),
    (([0], [0], [1.0], 0.0, 1.0), {"nfp": 2.5}, TypeError, "nfp must be an integer"),
])
def test_fourier_field_refuses_bad_input(args, kwargs, exc, text):
    with pytest.raises(exc, match=text):
        vorn.FourierField(*args, **kwargs)


@pytest.mark.parametrize("call, exc, text", [
    (lambda f, fl: vorn.Flock(f, IOTA, 2, 0), ValueError, "m_pol must be 1"),
    (lambda f, fl: vorn.Flock(f, IOTA, 0, 3), ValueError, "n_tor must be 0 or equal to nfp = 2"),
    (lambda f, fl: vorn.Flock(f, IOTA, 1, 0, nfp=0), ValueError, "nfp must be at least 1"),
    (lambda f, fl: vorn.Flock(f, 0.0, 1, 0), ValueError, "resonant"),
    (lambda f, fl: vorn.Flock(f, 1.0, 1, 1, nfp=1), ValueError, "resonant"),
    (lambda f, fl: vorn.Flock(f, None, 1, 0), ValueError, "iota is required"),
    (lambda f, fl: vorn.Flock(f, float("nan"), 1, 0), ValueError, "iota must be finite"),
    (lambda f, fl: vorn.Flock(f, IOTA, 1, 0, max_fieldlines=1), ValueError, "at least 2"),
    (lambda f, fl: vorn.Flock("field", IOTA, 1, 0), TypeError, "FourierField or a BoozerField"),
    (lambda f, fl: fl.lambda_lc(1, 1.0), ValueError, "n_eta must be at least 2"),
    (lambda f, fl: fl.nu_star_crit(0.0), ValueError, "r must be positive"),
    (lambda f, fl: fl.boundary_layer_correction(-1.0, 1.0), ValueError, "r must be positive"),
    (lambda f, fl: fl.offset_coefficients(1.0, float("inf")), ValueError, "dr_datheta must be finite"),
    (lambda f, fl: fl.gradient_scaling_factor(0.0, 1), ValueError, "psi_tor_edge must not be zero"),
    (lambda f, fl: fl.gradient_scaling_factor(1.0, 2), ValueError, r"sign_sqrtg must be \+1 or -1"),
    (lambda f, fl: vorn.bootstrap_coefficients(f, 1, 0, iota=IOTA), ValueError, "r .major radius. is required"),
])
def test_flock_and_computations_refuse_bad_input(field, flock, call, exc, text):
    with pytest.raises(exc, match=text):
        call(field, flock)


@pytest.mark.parametrize("iota", [IOTA, -IOTA, -0.309])
def test_rational_adjustment_keeps_iota_and_its_sign(field, iota):
    # For helicity (1, 0) and iota < 0 the flock used to come back with a
    # positive iota of another magnitude (-0.309 became +0.39).
    with vorn.Flock(field, iota, 1, 0, max_fieldlines=16) as fl:
        assert fl.iota * iota > 0
        assert abs(fl.iota - iota) < 0.05 * abs(iota)
        assert all(line.iota == fl.iota for line in fl)


def test_tiny_flock_refuses_what_needs_more_lines(field):
    # Two lines: averages work, the label derivative of the remainder needs three.
    with vorn.Flock(field, IOTA, 1, 0, max_fieldlines=2) as fl:
        assert len(fl) == 2
        assert fl.surface_averages().b_squared > 0
        with pytest.raises(ValueError, match="at least three field lines"):
            fl.non_omnigenous_remainder(10, 1.0)


def _is_released(getter, handle):
    try:
        getter(handle=handle)
    except ValueError as exc:
        assert "not a handle of a live" in str(exc)
        return True
    return False


def test_close_context_manager_and_collection_release_once(monkeypatch):
    calls = []
    original = _vorn.f90wrap_fourier_field__fourier_field_t_finalise

    def counting(this):
        calls.append(list(this))
        original(this=this)

    monkeypatch.setattr(vorn._binding, "fourier_field_finalise", counting)
    get_nfp = _vorn.f90wrap_fourier_field__fourier_field_t__get__nfp

    f = vorn.FourierField([0], [0], [1.0], 0.0, 1.0, n_grid=8)
    h = list(f._handle)
    f.close()
    f.close()
    assert f.closed and _is_released(get_nfp, h)
    with pytest.raises(ValueError, match="closed FourierField"):
        f.b_mod(0.0, 0.0)
    del f
    gc.collect()
    assert len(calls) == 1

    with vorn.FourierField([0], [0], [1.0], 0.0, 1.0, n_grid=8) as g:
        h = list(g._handle)
        assert not _is_released(get_nfp, h)
    assert _is_released(get_nfp, h) and len(calls) == 2

    g = vorn.FourierField([0], [0], [1.0], 0.0, 1.0, n_grid=8)
    h = list(g._handle)
    del g
    gc.collect()
    assert _is_released(get_nfp, h) and len(calls) == 3


def test_field_lines_keep_their_flock_alive(field):
    get_iota = getattr(_vorn, f"{FLOCK}__get__iota")
    flock = vorn.Flock(field, IOTA, 1, 0, max_fieldlines=8)
    flock_handle = list(flock._handle)
    ref = weakref.ref(flock)
    xi = flock.xi_0
    line = flock[3]
    del flock
    gc.collect()
    assert ref() is not None and line.xi_0 == xi[3]
    assert not _is_released(get_iota, flock_handle)
    del line
    gc.collect()
    assert ref() is None and _is_released(get_iota, flock_handle)
    # The field outlives the flock: the flock's reference did not release it.
    assert field.b_mod(0.0, 0.0) > 0


def test_closed_flock_invalidates_its_lines_but_not_its_field(field):
    flock = vorn.Flock(field, IOTA, 1, 0, max_fieldlines=8)
    line = flock[0]
    avg = flock.surface_averages()
    flock.close()
    flock.close()
    with pytest.raises(ValueError, match="closed Flock"):
        line.phi_max
    with pytest.raises(ValueError, match="closed Flock"):
        flock.deviation()
    # The averages own their record and survive the flock.
    assert avg.b_squared > 0
    assert not field.closed


def test_closed_field_is_refused_by_its_flock():
    f = vorn.FourierField(_demo_field.M, _demo_field.N, _demo_field.B_MN, 0.0, 1.07, nfp=2, n_grid=64)
    flock = vorn.Flock(f, IOTA, 1, 0, max_fieldlines=6)
    f.close()
    with pytest.raises(ValueError, match="field of this flock has been closed"):
        flock.lambda_lc(10, 1.0)
    # Computations without the field still work.
    assert flock.nu_star_crit(1.0) >= 0


def test_unsafe_mode_reports_and_restores(field, flock, capfd, caplog):
    with vorn.unsafe_mode() as report:
        assert report.failed is None
        clean = flock.deviation()
    assert report.failed is False and not report
    with vorn.Flock(field, IOTA, 1, 0, max_fieldlines=24) as odd:
        inject_odd_part(odd)
        capfd.readouterr()
        with vorn.unsafe_mode() as report, caplog.at_level(logging.INFO, logger="vorn"):
            dev = odd.deviation()
        assert report.failed is True and report
        # The library's record reaches the "vorn" logger, not standard output.
        assert "error: non-vanishing sin part of delta aspect ratio:" in caplog.text
        assert capfd.readouterr().out == ""
        assert dev != clean  # the computation went on with the modified lines
        # Nested blocks: a failure before the inner block still counts for the outer one.
        with vorn.unsafe_mode() as outer:
            odd.deviation()
            with vorn.unsafe_mode() as inner:
                flock.deviation()
        assert outer.failed is True and inner.failed is False
