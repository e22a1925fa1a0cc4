"""The computation methods from Python: a Fourier field to every coefficient."""
import math

import numpy as np
import pytest

import _vorn

from conftest import run_python

INIT = _vorn.f90wrap_fourier_field__fourier_field_init
MAKE_FLOCK = _vorn.f90wrap_make_fieldline__make_flock_of_fieldlines
LENGTH = _vorn.f90wrap_fieldline_mod__flock_of_fieldlines_t__array_len__fidbe7
GETITEM = _vorn.f90wrap_fieldline_mod__flock_of_fieldlines_t__array_getitem1fb5


def qa_field(eps=0.1, n_grid=64):
    """Quasi-axisymmetric |B| = 1 - eps*cos(theta) with B_phi = 1, B_theta = 0.05."""
    return INIT(
        m=np.array([0, 1], dtype=np.int32),
        n=np.array([0, 0], dtype=np.int32),
        b_mn=np.array([1.0, -eps]),
        b_theta_covariant=0.05,
        b_phi_covariant=1.0,
        nfp=2,
        n_grid=n_grid,
    )


@pytest.fixture(scope="module")
def qa():
    field = qa_field()
    flock, split = MAKE_FLOCK(16, 0.42, field, 1.0, 0.0, 2.0)
    yield field, flock, split
    _vorn.f90wrap_fieldline_mod__flock_of_fieldlines_t_finalise(flock)
    _vorn.f90wrap_fourier_field__fourier_field_t_finalise(field)


def test_fourier_field_defaults_and_ignored_lengths():
    field = INIT(99, 1, 1, np.array([0, 1, 2, 3, 4], dtype=np.int32), np.zeros(5, dtype=np.int32),
                 np.array([1.0, 0.05, 0.0, 0.0, 0.0]), 0.0, 1.0)
    assert _vorn.f90wrap_fourier_field__fourier_field_t__get__nfp(field) == 1.0
    assert _vorn.f90wrap_fourier_field__fourier_field_t__get__n_grid(field) == 200
    assert _vorn.f90wrap_fourier_field__fourier_field_t__get__initialized(field) is True
    assert _vorn.f90wrap_fourier_field__get_covariant_components__binding__f0a87(field) == (0.0, 1.0)
    b = _vorn.f90wrap_fourier_field__compute_b_mod__binding__fourier_field_t(field, 0.0, 0.0)
    assert b == pytest.approx(1.05, rel=1e-9)
    _vorn.f90wrap_fourier_field__fourier_field_t_finalise(field)
    with pytest.raises(TypeError, match="missing required argument 'b_mn'"):
        INIT(m=np.zeros(1, dtype=np.int32), n=np.zeros(1, dtype=np.int32), b_theta_covariant=0.0,
             b_phi_covariant=1.0)


def test_flock_of_a_quasi_axisymmetric_field(qa):
    field, flock, split = qa
    n = LENGTH(flock)
    assert 2 <= n <= 16 and split == 0
    eta_b = _vorn.f90wrap_fieldline_mod__flock_of_fieldlines_t__get__eta_b(flock)
    for k in range(1, n + 1):
        line = GETITEM(flock, k)
        _, _, _, address = _vorn.f90wrap_fieldline_mod__fieldline_t__array__b_max(line)
        b_max = np.ctypeslib.as_array((__import__("ctypes").c_double * 2).from_address(address))
        # The boundary pitch lies below 1/B at both bounding maxima.
        assert np.all(eta_b < 1.0 / b_max)
        # A QA field with B = 1 - eps cos(theta) has its maxima at B = 1 + eps.
        assert b_max == pytest.approx(1.1, rel=1e-6)


def test_every_coefficient_is_finite_and_scales(qa):
    field, flock, _ = qa
    avg = _vorn.f90wrap_surface_average_mod__calc_surface_averages(flock)
    b2 = _vorn.f90wrap_surface_average_mod__surface_average_t__get__b_squared(avg)
    # The average with weight 1/B^2 (Boozer Jacobian) is 1/<1/B^2> = (1 - eps^2)^(3/2).
    assert b2 == pytest.approx((1.0 - 0.1**2) ** 1.5, rel=1e-6)
    _vorn.f90wrap_surface_average_mod__surface_average_t_finalise(avg)

    lam1 = _vorn.f90wrap_shaing_callen_mod__calc_lambda_lc(flock, field, 40, 1.0)
    lam2 = _vorn.f90wrap_shaing_callen_mod__calc_lambda_lc(flock, field, 40, 2.0)
    assert math.isfinite(lam1) and lam2 == pytest.approx(2 * lam1, rel=1e-12)
    values = [
        _vorn.f90wrap_shaing_callen_mod__get_non_omnigenous_remainder(flock, field, 40, 1.0),
        _vorn.f90wrap_coefficients__calc_nu_star_crit(flock, 1.5),
        *_vorn.f90wrap_coefficients__calc_offset_coefficients(flock, 1.5, 1.0),
        _vorn.f90wrap_coefficients__calc_gradient_scaling_factor_r_eff(flock, 0.1, np.array([1.0])),
        _vorn.f90wrap_coefficients__calc_finite_boundary_layer_correction(flock, field, 1.5, 1.0),
    ]
    assert all(math.isfinite(v) for v in values)
    dev_a, dev_b = _vorn.f90wrap_deviation__calc_deviation(flock)
    assert math.isfinite(dev_a) and math.isfinite(dev_b)


def test_invalid_helicity_stops_with_its_records():
    result = run_python(
        """
        import numpy as np, _vorn
        f = _vorn.f90wrap_fourier_field__fourier_field_init(
            m=np.array([0, 1], dtype=np.int32), n=np.array([0, 0], dtype=np.int32),
            b_mn=np.array([1.0, -0.1]), b_theta_covariant=0.0, b_phi_covariant=1.0, n_grid=32)
        _vorn.f90wrap_make_fieldline__make_flock_of_fieldlines(8, 0.4, f, 1.0, 3.0, 1.0)
        """
    )
    assert result.returncode == 1
    assert "ERROR STOP" in result.stderr
    assert result.stdout.strip(), "the stop explains itself on standard output"
