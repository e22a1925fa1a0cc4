"""KineticProfiles: values and derivatives of the density, temperature and Z_eff
profiles, and the refusal of profiles that describe no plasma."""
import numpy as np
import pytest

import vorn
from vorn.kinetic import ELEMENTARY_CHARGE, ProfileFunction

S = np.array([0.0, 1e-4, 1e-3, 0.2, 0.5, 0.9, 0.999, 0.9999, 1.0])


def test_power_series_values_and_exact_derivatives():
    # n0 (1 - s^5), written as VMEC writes am: c0 + c1 s + ... + c5 s^5
    p = vorn.KineticProfiles(ne=[4.13e20, 0, 0, 0, 0, -4.13e20], Te=(12e3, -12e3), Ti=np.array([8e3, -8e3]))
    ne, te, ti, z = p.values(S)
    np.testing.assert_allclose(ne, 4.13e20 * (1 - S**5), rtol=1e-15, atol=1e5)
    np.testing.assert_allclose(te, 12e3 * (1 - S), rtol=1e-15, atol=1e-11)
    np.testing.assert_allclose(ti, 8e3 * (1 - S), rtol=1e-15, atol=1e-11)
    assert (z == 1.0).all()
    dne, dte, dti, dz = p.derivatives(S)
    np.testing.assert_allclose(dne, -5 * 4.13e20 * S**4, rtol=1e-15, atol=0)
    np.testing.assert_array_equal(dte, np.full_like(S, -12e3))
    assert (dti == -8e3).all() and (dz == 0).all()


@pytest.mark.parametrize("f, df", [
    (lambda s: 1e20 * (1 - s**2) ** 2 * np.exp(s) + 1e18, lambda s: 1e20 * np.exp(s) * (1 - s**2) * (1 - s**2 - 4 * s)),
    (lambda s: 5e3 * np.cos(1.3 * s), lambda s: -6.5e3 * np.sin(1.3 * s)),
    (lambda s: 2e3 / (1 + 10 * s), lambda s: -2e4 / (1 + 10 * s) ** 2),
], ids=["density-like", "cosine", "steep"])
def test_callable_derivative_is_accurate_up_to_both_ends(f, df):
    prof = ProfileFunction("Te", f)
    scale = np.abs(df(np.linspace(0, 1, 101))).max()
    np.testing.assert_allclose(prof.derivative(S), df(S), rtol=0, atol=1e-8 * scale)


def test_callable_is_never_evaluated_outside_the_unit_interval():
    seen = []

    def te(s):
        s = np.asarray(s)
        seen.append(s.copy())
        return np.where((s >= 0) & (s <= 1), 1e3 * np.sqrt(1.5 - s), np.nan)

    p = vorn.KineticProfiles(ne=[1e20], Te=te)
    d = p.derivatives(S)[1]
    assert np.isfinite(d).all()
    assert min(x.min() for x in seen) >= 0.0 and max(x.max() for x in seen) <= 1.0
    np.testing.assert_allclose(d, -0.5e3 / np.sqrt(1.5 - S), rtol=1e-8)


def test_ti_defaults_to_te_and_pressure_counts_ions_with_zeff():
    p = vorn.KineticProfiles(ne=lambda s: 1e20 * (1 - s) + 1e19, Te=[5e3, -4e3], zeff=lambda s: 1.5 + s)
    s = np.linspace(0.05, 0.95, 7)
    ne, te, ti, z = p.values(s)
    np.testing.assert_array_equal(te, ti)
    np.testing.assert_allclose(p.pressure(s), ne * (te + ti / z) * ELEMENTARY_CHARGE, rtol=1e-14)
    # dp/ds includes the change of Z_eff (n_i = n_e / Z_eff): compare with a difference of p.
    h = 1e-6
    np.testing.assert_allclose(p.pressure_derivative(s), (p.pressure(s + h) - p.pressure(s - h)) / (2 * h),
                               rtol=1e-6)


BAD = [
    (dict(ne=[1e20, -2e20], Te=[1e3]), r"profile ne is 0 m\^-3 at s = 0\.5;"),
    (dict(ne=lambda s: 1e20 * (s - 0.3), Te=[1e3]), r"profile ne is -3e\+19 m\^-3 at s = 0; .*not negative at s = 0 or 1"),
    (dict(ne=[1e20], Te=lambda s: 1e3 * (1 - 2 * s) ** 2), r"profile Te is 0 eV at s = 0\.5"),
    (dict(ne=[1e20], Te=[1e3], Ti=[-1.0, 2.0]), r"profile Ti is -1 eV at s = 0\b"),
    (dict(ne=[1e20], Te=[1e3], zeff=0.5), r"profile zeff is 0\.5 at s = 0.*at least 1"),
    (dict(ne=[1e20, float("nan")], Te=[1e3]), r"profile ne: power-series coefficient c_1 is nan"),
    (dict(ne=[1e20], Te=lambda s: np.where(s > 0.7, np.nan, 1e3)), r"profile Te is nan at s = 0\.70\d*"),
    (dict(ne=[1e20], Te="12e3"), r"profile Te must be a vectorised callable .* got str"),
    (dict(ne=None, Te=[1e3]), r"profile ne must be .* got NoneType"),
    (dict(ne={"n0": 1e20}, Te=[1e3]), r"profile ne must be .* got dict"),
    (dict(ne=[1e20], Te=["1e3"]), r"profile Te must be .* got list"),
    (dict(ne=[1e20], Te=[True]), r"profile Te must be .* got list"),
    (dict(ne=[], Te=[1e3]), r"profile ne must be .* got list"),
    (dict(ne=[1e20], Te=lambda s: 1e3), r"profile Te: the callable returned shape \(\) .* numpy\.vectorize"),
    (dict(ne=[1e20], Te=lambda s: ["a"] * np.size(s)), r"profile Te: the callable returned text \(list\), not real"),
    # Complex values lost their imaginary part and numeric text was parsed; a number
    # beyond the range of a double raised OverflowError.
    (dict(ne=[1e20], Te=lambda s: 1e3 + 0 * s + 5j), r"profile Te: the callable returned complex values"),
    (dict(ne=[1e20], Te=lambda s: 1e3 + 0j * s), r"profile Te: the callable returned complex values"),
    (dict(ne=[1e20], Ti=lambda s: np.full(np.shape(s), "1e3"), Te=[1e3]), r"profile Ti: the callable returned text"),
    (dict(ne=[1e20, 10**400], Te=[1e3]), r"profile ne: power-series coefficient c_1 is 1000.* does not fit"),
    (dict(ne=[1e20], Te=[1e3], zeff=10**400), r"profile zeff: the constant is 1000.* does not fit"),
    (dict(ne=lambda s: np.full(np.shape(s), 10**400, dtype=object), Te=[1e3]),
     r"profile ne: the callable returned a number too large"),
    (dict(ne=[1e20], Te=lambda s: np.full(np.shape(s), None)), r"profile Te: the callable returned None"),
    (dict(ne=[1e20], Te=lambda s: 1 / 0), r"profile Te: the callable failed for s = 0, .*ZeroDivisionError"),
]


@pytest.mark.parametrize("kwargs, message", BAD, ids=[f"bad{k}" for k in range(len(BAD))])
def test_bad_profiles_raise_value_error_naming_profile_and_s(kwargs, message):
    with pytest.raises(ValueError, match=message):
        vorn.KineticProfiles(**kwargs)


def test_wrong_types_are_also_type_errors_and_endpoints_may_vanish():
    with pytest.raises(TypeError):
        vorn.KineticProfiles(ne="1e20", Te=[1e3])
    # zero density and temperature at s = 0 or 1 describe a plasma edge, not a mistake
    p = vorn.KineticProfiles(ne=[1e20, -1e20], Te=lambda s: 1e3 * s * (1 - s))
    assert p.values([0.0, 1.0])[1].tolist() == [0.0, 0.0]
    # Real numbers of any kind (Python ints in an object array, NumPy integers) are values.
    q = vorn.KineticProfiles(ne=[10**20], Te=lambda s: np.full(np.shape(s), 1000, dtype=object),
                             Ti=lambda s: np.full(np.shape(s), 800, dtype=np.int32))
    assert q.values(0.5)[1:3] == (1000.0, 800.0)
