"""BoozerField on a shared VMEC equilibrium, against the raw methods."""
import numpy as np
import pytest

import _vorn
import vorn
from package_helpers import LI383, LP_QA, SHARED_S, run_python, shared_boozer_field

BZ = "f90wrap_boozer_field__"


@pytest.fixture(scope="module")
def field():
    f = shared_boozer_field()
    f.fix_to_surface(SHARED_S)
    return f


def test_boozer_field_matches_raw_methods(field):
    h = field._handle
    assert field.s == SHARED_S and field.nfp == 3
    assert field.r == _vorn.f90wrap_boozer_field__boozer_field_t__get__r(handle=h)
    assert field.psi_tor_edge == _vorn.f90wrap_boozer_field__boozer_field_t__get__psi_tor_edge(handle=h)
    assert field.iota == _vorn.f90wrap_boozer_field__get_iota__binding__boozer_field_t(self=h, stor=SHARED_S)
    assert 0.41 < field.iota < 0.66  # the range of this equilibrium
    assert field.covariant_components == _vorn.f90wrap_boozer_field__get_covariant_components__binding__bo0dee(self=h)
    assert field.rel_accuracy == 1e-9
    theta, phi = np.array([0.0, 0.4, 2.0]), np.array([0.0, -0.3, 1.0])
    expected = [_vorn.f90wrap_boozer_field__compute_b_mod__binding__boozer_field_t(self=h, theta=t, phi=p)
                for t, p in zip(theta, phi)]
    np.testing.assert_array_equal(field.b_mod(theta, phi), expected)
    # The surface operations evaluate the slice of the splines at s: the full
    # evaluation up to rounding.
    point = field.evaluate(SHARED_S, 0.4, -0.3)
    assert point.b == pytest.approx(expected[1], rel=1e-13)
    assert point.hctrvr[0] == 0.0 and np.dot(point.hcovar, point.hctrvr) == pytest.approx(1.0, rel=1e-10)
    b, sqrtg, db = field.b_sqrtg(0.4, -0.3)
    assert b == expected[1]
    assert b == pytest.approx(point.b, rel=1e-13) and sqrtg == pytest.approx(point.sqrtg, rel=1e-13)
    np.testing.assert_allclose(db, point.b * point.bder, rtol=1e-13, atol=1e-13 * point.b)
    assert field.sign_sqrtg == (1 if field.b_sqrtg(0.0, 0.0)[1] > 0 else -1)
    # Stellarator symmetry of the equilibrium: B(theta, phi) = B(-theta, -phi).
    assert field.b_mod(0.7, 0.2) == pytest.approx(field.b_mod(-0.7, -0.2), rel=1e-8)


def test_second_field_of_the_same_file_shares_the_equilibrium(field):
    with vorn.BoozerField(LI383, 0.3) as other:
        assert other.s == 0.3 and field.s == SHARED_S
        assert (other.nfp, other.r, other.psi_tor_edge) == (field.nfp, field.r, field.psi_tor_edge)
        assert other.iota == field.iota_at(0.3)
        # |B| on the surface comes from the slice at s = 0.3: the full
        # evaluation up to rounding.
        assert other.b_mod(0.5, 0.5) == pytest.approx(field.evaluate(0.3, 0.5, 0.5).b, rel=1e-13)
    assert not field.closed


@pytest.mark.parametrize("args, exc, text", [
    ((LP_QA, 0.5), vorn.BoozerFieldLimitError, "only one Boozer equilibrium"),
    ((LI383, 0.5, 4), vorn.BoozerFieldLimitError, "only one Boozer equilibrium"),
    ((LI383.with_name("missing.nc"), 0.5), FileNotFoundError, "no such file"),
    ((__file__, 0.5), ValueError, "not a NetCDF file"),
    ((LI383.parent, 0.5), ValueError, "not a regular file"),
    ((LI383, 0.0), ValueError, r"s must lie in \(0, 1\]"),
    ((LI383, 1.5), ValueError, r"s must lie in \(0, 1\]"),
    ((LI383, float("nan")), ValueError, "s must be finite"),
    ((LI383, 0.5, 6), ValueError, "radial_spline_order must be 3, 4 or 5"),
    ((LI383, 0.5, 5, 5, 0), ValueError, "grid_refinement must be at least 1"),
    ((42, 0.5), TypeError, "vmec_file must be a path"),
])
def test_boozer_field_refuses_bad_input(field, args, exc, text):
    with pytest.raises(exc, match=text):
        vorn.BoozerField(*args)


def test_moving_the_field_checks_the_surface(field):
    with pytest.raises(ValueError, match=r"\(0, 1\]"):
        field.fix_to_surface(-0.1)
    assert field.s == SHARED_S


def test_coefficients_of_the_boozer_field(field):
    res = vorn.bootstrap_coefficients(field, 1, 0, max_fieldlines=16, n_eta=20, unsafe=True)
    assert res.sanity_check_failed in (True, False)
    assert res.r == field.r and res.psi_tor_edge == field.psi_tor_edge and res.sign_sqrtg == field.sign_sqrtg
    assert res.nfp == 3 and res.iota == field.iota and res.flock_iota == pytest.approx(field.iota, abs=0.02)
    with vorn.Flock(field, None, 1, 0, max_fieldlines=16) as flock:
        dr = flock.gradient_scaling_factor(field.psi_tor_edge, field.sign_sqrtg)
        assert res.dr_datheta == dr and res.flock_iota == flock.iota
        # (M B_phi + N B_theta)/(iota M - N) with the surface's iota (M = 1, N = 0).
        assert res.lambda_lc == flock.lambda_lc(20, dr) * (flock.iota / field.iota)
        assert res.avg_nabla_s == flock.surface_averages().nabla_s > 0
        assert res.nu_star_crit == flock.nu_star_crit(field.r)
        with vorn.unsafe_mode() as report:
            dev = flock.deviation()
        assert report.failed == res.sanity_check_failed and (res.deviation_a, res.deviation_b) == tuple(dev)
    assert 0 < res.trapped_fraction < 1
    # Every coefficient of the li383 surface is finite. Its physics sanity
    # checks pass (so the unsafe run counts nothing), but some lines of this
    # far-from-omnigenous surface show more than two maxima.
    values = {k: v for k, v in res.as_dict().items() if isinstance(v, float)}
    assert values and all(np.isfinite(v) for v in values.values()), values
    assert res.sanity_check_failed is False and res.split_maxima is True


def test_boozer_field_in_a_fresh_process():
    # A second equilibrium lives in a process of its own.
    proc = run_python(f"""
        import vorn
        f = vorn.BoozerField({str(LP_QA)!r}, 0.25)
        print("NFP", f.nfp, "IOTA", f.iota)
        fl = vorn.Flock(f, None, 1, 0, max_fieldlines=8)
        print("LINES", len(fl))
    """)
    assert proc.returncode == 0, proc.stderr
    words = proc.stdout.split()
    assert words[words.index("NFP") + 1] == "2"
    assert 0.3 < float(words[words.index("IOTA") + 1]) < 0.5
    assert int(words[words.index("LINES") + 1]) >= 2
