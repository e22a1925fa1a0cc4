"""From the bootstrap current <j·B> to VMEC's enclosed toroidal current, and back.

In Boozer form B = beta grad(psi) + I grad(theta) + G grad(phi), with psi the
toroidal flux / 2 pi, the flux-surface average of B·curl(B) = mu0 j·B is

    mu0 <j·B> = (G dI/dpsi - I dG/dpsi) <B^2> / (G + iota I)

(the beta term averages to zero). In VMEC's variables -- ``buco`` = I and
``bvco`` = G on the half grid (T m), ``iotas``, ``bdotb`` = <B^2> on the
full grid (T^2), the toroidal flux ``phi`` (Wb) and the Jacobian sign
``signgs`` -- this reads, with ' = d/ds,

    signgs mu0 psi_a <j·B> (G + iota I) / <B^2> = G I' - I G',  psi_a = phi_edge / (2 pi),

which reproduces VMEC's own ``jdotb`` to 1e-5 when its half-grid values are
differenced. For a given <j·B>, G, iota and <B^2> of an equilibrium it is a
linear first-order equation for I(s) with I(0) = 0,

    I' = c + I (c iota + G') / G,   c = signgs mu0 psi_a <j·B> / <B^2>,

solved here with an integrating factor. The enclosed toroidal current in
amperes is I_tor = signgs 2 pi I / mu0 (VMEC's ``ctor`` at s = 1).

VMEC++ takes the current as ``pcurr_type = "cubic_spline_ip"``: a cubic
spline of dI_tor/ds through ``ac_aux_f`` at the knots ``ac_aux_s``, scaled
so that the total is ``curtor`` (A). The knots are spaced evenly in
sqrt(s): near the axis <j·B> grows like sqrt(s), which a spline in s
resolves only with knots crowded there.
"""
from __future__ import annotations

import math
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Dict, Tuple

import numpy as np

__all__ = ["MU0", "EquilibriumProfiles", "CurrentProfile", "read_equilibrium_profiles", "current_from_j_dot_b",
           "pressure_fields", "interpolate_in_rho", "bootstrap_between_surfaces", "KNOTS", "FINE_GRID"]

MU0 = 4.0e-7 * math.pi
"""Vacuum permeability in T m / A (the value VMEC uses)."""

KNOTS = 41
"""Default number of spline knots of the current profile (VMEC++ takes at most 101)."""

FINE_GRID = np.linspace(0.0, 1.0, 2001)
"""The grid on which the current equation is integrated."""

_NAMES = ("ns", "buco", "bvco", "iotas", "bdotb", "jdotb", "phi", "signgs", "ctor", "presf", "betatotal")


@dataclass(frozen=True)
class EquilibriumProfiles:
    """The radial profiles of a VMEC equilibrium that link <j·B> to the toroidal current.

    ``s_half``/``s_full``: VMEC's half and full radial grids; ``b_theta`` = I
    and ``b_phi`` = G (T m) and ``iota`` on the half grid; ``b_squared`` =
    <B^2> (T^2), ``j_dot_b`` = VMEC's own <j·B> (T A/m^2) and ``pressure``
    (Pa) on the full grid; ``psi_a`` (Wb) the boundary toroidal flux / 2 pi,
    ``signgs`` the Jacobian sign, ``ctor`` (A) the total toroidal current,
    ``beta`` the volume-averaged beta (dimensionless).
    """

    s_half: np.ndarray
    s_full: np.ndarray
    b_theta: np.ndarray
    b_phi: np.ndarray
    iota: np.ndarray
    b_squared: np.ndarray
    j_dot_b: np.ndarray
    pressure: np.ndarray
    psi_a: float
    signgs: float
    ctor: float
    beta: float = math.nan

    @property
    def enclosed_current(self) -> np.ndarray:
        """The enclosed toroidal current I_tor (A) on the half grid."""
        return self.signgs * 2.0 * math.pi * self.b_theta / MU0

    def vmec_j_dot_b(self, s: Any) -> np.ndarray:
        """VMEC's <j·B> (T A/m^2) at s, linear between the interior full-grid points.

        VMEC differences the half grid, so its first and last full-grid
        values are extrapolations; they are left out.
        """
        inner = slice(1, -1)
        return np.interp(np.asarray(s, dtype=float), self.s_full[inner], self.j_dot_b[inner])


def read_equilibrium_profiles(path: Any) -> EquilibriumProfiles:
    """The profiles of a VMEC wout file (see :class:`EquilibriumProfiles`)."""
    from ._netcdf import read_netcdf

    data = read_netcdf(Path(path), _NAMES, required=("buco", "bvco", "iotas", "bdotb", "jdotb", "phi"),
                       what="VMEC wout file")
    phi = np.asarray(data["phi"], dtype=float).ravel()
    ns = phi.size
    if ns < 3:
        raise ValueError(f"the wout file {str(path)!r} has {ns} radial surfaces; the current profile needs "
                         "at least 3 (raise the last entry of ns_array)")
    s_full = np.linspace(0.0, 1.0, ns)

    def half(name: str) -> np.ndarray:
        return np.asarray(data[name], dtype=float).ravel()[1:]

    def scalar(name: str, default: float) -> float:
        return float(np.asarray(data[name]).ravel()[0]) if name in data else default

    return EquilibriumProfiles(
        s_half=0.5 * (s_full[1:] + s_full[:-1]), s_full=s_full, b_theta=half("buco"), b_phi=half("bvco"),
        iota=half("iotas"), b_squared=np.asarray(data["bdotb"], dtype=float).ravel(),
        j_dot_b=np.asarray(data["jdotb"], dtype=float).ravel(),
        pressure=np.asarray(data.get("presf", np.zeros(ns)), dtype=float).ravel(),
        psi_a=float(phi[-1]) / (2.0 * math.pi), signgs=scalar("signgs", -1.0), ctor=scalar("ctor", 0.0),
        beta=scalar("betatotal", math.nan))


def _pchip_slopes(x: np.ndarray, y: np.ndarray) -> np.ndarray:
    """Fritsch-Carlson slopes: a monotone cubic Hermite interpolant that does not overshoot."""
    h = np.diff(x)
    delta = np.diff(y) / h
    d = np.zeros_like(y)
    if x.size == 2:
        return np.full_like(y, delta[0])
    w1 = 2 * h[1:] + h[:-1]
    w2 = h[1:] + 2 * h[:-1]
    same = delta[:-1] * delta[1:] > 0
    with np.errstate(divide="ignore", invalid="ignore"):
        d[1:-1] = np.where(same, (w1 + w2) / (w1 / delta[:-1] + w2 / delta[1:]), 0.0)
    for end, (k, j) in ((0, (0, 1)), (-1, (-1, -2))):
        hk, hj, dk, dj = h[k], h[j], delta[k], delta[j]
        slope = ((2 * hk + hj) * dk - hk * dj) / (hk + hj)
        if np.sign(slope) != np.sign(dk):
            slope = 0.0
        elif np.sign(dk) != np.sign(dj) and abs(slope) > abs(3 * dk):
            slope = 3 * dk
        d[end] = slope
    return d


def interpolate_in_rho(s_nodes: Any, values: Any, s: Any, *, axis: Any = None) -> np.ndarray:
    """A smooth interpolant of values(s) in rho = sqrt(s).

    Monotone cubic Hermite in rho (no overshoot between surfaces). ``axis``
    is the value at s = 0 when it is known (it is then a node); beyond the
    first and last nodes the interpolant continues linearly in rho.
    """
    rho_n = np.sqrt(np.asarray(s_nodes, dtype=float).ravel())
    y_n = np.asarray(values, dtype=float).ravel()
    order = np.argsort(rho_n)
    rho_n, y_n = rho_n[order], y_n[order]
    if axis is not None and rho_n[0] > 0.0:
        rho_n, y_n = np.concatenate(([0.0], rho_n)), np.concatenate(([float(axis)], y_n))
    rho = np.sqrt(np.clip(np.asarray(s, dtype=float), 0.0, 1.0))
    if rho_n.size == 1:
        return np.full_like(rho, y_n[0])
    d = _pchip_slopes(rho_n, y_n)
    k = np.clip(np.searchsorted(rho_n, rho, side="right") - 1, 0, rho_n.size - 2)
    h = rho_n[k + 1] - rho_n[k]
    t = np.clip((rho - rho_n[k]) / h, 0.0, 1.0)
    h00, h10 = (1 + 2 * t) * (1 - t) ** 2, t * (1 - t) ** 2
    h01, h11 = t**2 * (3 - 2 * t), t**2 * (t - 1)
    out = h00 * y_n[k] + h10 * h * d[k] + h01 * y_n[k + 1] + h11 * h * d[k + 1]
    for outside, j, i in ((rho < rho_n[0], 0, 1), (rho > rho_n[-1], -1, -2)):
        if np.any(outside):
            slope = (y_n[j] - y_n[i]) / (rho_n[j] - rho_n[i])
            out[outside] = y_n[j] + slope * (rho[outside] - rho_n[j])
    return out


def bootstrap_between_surfaces(bootstrap: Any, profiles: Any, s: Any) -> np.ndarray:
    """<j·B> (T A/m^2) at any s from the geometry of the surfaces of ``bootstrap``.

    <j·B> owes its radial shape mostly to the profiles (their gradients
    vanish at the axis and often at the boundary), its magnitude to the
    geometry: the trapped fraction, the geometric factor g, R, epsilon and
    iota vary slowly with s. So the geometry is interpolated in
    sqrt(s) between the computed surfaces (f_t^2 and epsilon, which grow
    like sqrt(s), through 0 on the axis) and Redl's formula is evaluated
    with the exact profiles at every s. The end points s = 0 and 1 are
    taken just inside, where the profiles may not vanish.
    """
    from .redl import current_from_geometry

    keep = np.isfinite(bootstrap.trapped_fraction) & np.isfinite(bootstrap.geometric_factor)
    if keep.sum() < 2:
        raise ValueError(f"the geometry is known on {int(keep.sum())} surface(s); interpolating <j·B> "
                         "needs at least 2")
    nodes = np.asarray(bootstrap.s, dtype=float)[keep]
    s = np.clip(np.asarray(s, dtype=float), 1e-6, 1.0 - 1e-6)

    def between(name: str, axis: Any = None) -> np.ndarray:
        return interpolate_in_rho(nodes, np.asarray(getattr(bootstrap, name), dtype=float)[keep], s, axis=axis)

    f_t = np.sqrt(np.clip(interpolate_in_rho(nodes, np.asarray(bootstrap.trapped_fraction)[keep] ** 2, s, axis=0.0),
                          0.0, 1.0))
    eps = np.clip(between("epsilon", axis=0.0), 1e-12, None)
    helicity = np.asarray(bootstrap.helicity)[keep]
    nearest = np.abs(np.sqrt(s)[:, None] - np.sqrt(nodes)[None, :]).argmin(axis=1)
    psi_a = np.asarray(bootstrap.psi_a, dtype=float)[keep]
    result = current_from_geometry(s, profiles, trapped_fraction=f_t, geometric_factor=between("geometric_factor"),
                                   r=between("r"), epsilon=eps, iota=between("iota"), helicity=helicity[nearest],
                                   psi_tor_edge=float(np.median(psi_a)), collisionality=bootstrap.collisionality)
    j = np.asarray(result.j_dot_b, dtype=float)
    if not np.all(np.isfinite(j)):
        k = int(np.argmax(~np.isfinite(j)))
        raise ArithmeticError(f"<j·B> is not finite at s = {float(s[k])!r} between the surfaces although the "
                              "profiles are valid there: the interpolated geometry is at fault (f_t = "
                              f"{f_t[k]:.6g}, R = {float(between('r')[k]):.6g} m, epsilon = {eps[k]:.6g}); "
                              "report the case")
    return j


def _cumulative(y: np.ndarray, x: np.ndarray) -> np.ndarray:
    return np.concatenate(([0.0], np.cumsum(0.5 * (y[1:] + y[:-1]) * np.diff(x))))


@dataclass(frozen=True)
class CurrentProfile:
    """The enclosed toroidal current I_tor(s) of an equilibrium, as VMEC++ takes it.

    Attributes
    ----------
    s : numpy.ndarray
        Normalised toroidal flux of a fine grid on [0, 1].
    enclosed : numpy.ndarray
        I_tor(s) in A on that grid (0 at the axis, the total at s = 1).
    knots : numpy.ndarray
        The spline knots in s (``ac_aux_s``).
    derivative : numpy.ndarray
        dI_tor/ds in A at the knots (``ac_aux_f``).
    """

    s: np.ndarray
    enclosed: np.ndarray
    knots: np.ndarray
    derivative: np.ndarray

    @property
    def total(self) -> float:
        """The total toroidal current in A (``curtor``)."""
        return float(self.enclosed[-1])

    def __call__(self, s: Any) -> np.ndarray:
        """I_tor (A) at s."""
        return np.interp(np.asarray(s, dtype=float), self.s, self.enclosed)

    def vmec_fields(self) -> Dict[str, Any]:
        """The VmecInput fields that prescribe this current (``ncurr = 1``, cubic spline of dI/ds)."""
        return dict(ncurr=1, pcurr_type="cubic_spline_ip", ac=np.array([]), ac_aux_s=self.knots.copy(),
                    ac_aux_f=self.derivative.copy(), curtor=self.total)

    def change_from(self, enclosed: Any, s: Any) -> float:
        """max over s of |I_tor - enclosed| / max |I_tor| (enclosed in A at the s given)."""
        s = np.asarray(s, dtype=float)
        new = self(s)
        scale = float(np.max(np.abs(new)))
        if scale == 0.0:
            return 0.0 if not np.any(enclosed) else math.inf
        return float(np.max(np.abs(new - np.asarray(enclosed, dtype=float))) / scale)

    def __repr__(self) -> str:
        return f"<vorn CurrentProfile: total {self.total:.6g} A, {self.knots.size} knots>"


def knots_in_rho(count: int) -> np.ndarray:
    """``count`` knots on [0, 1], evenly spaced in sqrt(s)."""
    return np.linspace(0.0, 1.0, count) ** 2


def current_from_j_dot_b(eq: EquilibriumProfiles, s_nodes: Any, j_dot_b: Any, *, knots: int = KNOTS,
                         axis: Any = 0.0) -> CurrentProfile:
    """The enclosed toroidal current whose <j·B> is ``j_dot_b`` (T A/m^2) on ``s_nodes``.

    G, G', iota and <B^2> are those of the equilibrium ``eq``; <j·B> is
    interpolated between the given s in sqrt(s) (give it on
    :data:`FINE_GRID` to take it as it is), with the value ``axis`` on the
    axis (0 for a bootstrap current; None continues it from the first s).
    """
    s = FINE_GRID
    j = interpolate_in_rho(s_nodes, j_dot_b, s, axis=axis)
    g = np.interp(s, eq.s_half, eq.b_phi)
    iota = np.interp(s, eq.s_half, eq.iota)
    dg = np.interp(s, eq.s_full[1:-1], np.diff(eq.b_phi) / np.diff(eq.s_half))
    b2 = np.interp(s, eq.s_full[1:-1], eq.b_squared[1:-1])
    c = eq.signgs * MU0 * eq.psi_a * j / b2
    b = (c * iota + dg) / g
    factor = _cumulative(b, s)
    i_cov = np.exp(factor) * _cumulative(c * np.exp(-factor), s)
    di_cov = c + i_cov * b
    to_amperes = eq.signgs * 2.0 * math.pi / MU0
    knot_s = knots_in_rho(knots)
    return CurrentProfile(s=s, enclosed=to_amperes * i_cov, knots=knot_s,
                          derivative=to_amperes * np.interp(knot_s, s, di_cov))


def zero_current(knots: int = KNOTS) -> CurrentProfile:
    """No toroidal current anywhere."""
    s = FINE_GRID
    return CurrentProfile(s=s, enclosed=np.zeros_like(s), knots=knots_in_rho(knots), derivative=np.zeros(knots))


def pressure_fields(profiles: Any, *, knots: int = KNOTS) -> Tuple[Dict[str, Any], str]:
    """The VmecInput fields of the pressure p = (n_e T_e + n_i T_i) e (Pa), and how it is given.

    Power-series profiles with a constant Z_eff give a power series of p
    (exact) when its degree fits VMEC's 21 coefficients; anything else a
    cubic spline through p at knots evenly spaced in sqrt(s).
    """
    from .kinetic import ELEMENTARY_CHARGE

    common = dict(pres_scale=1.0, gamma=0.0, spres_ped=1.0, bloat=1.0)
    series = [getattr(profiles, name) for name in ("ne", "te", "ti", "zeff")]
    if all(getattr(p, "coefficients", None) is not None for p in series):
        ne, te, ti, z = (np.asarray(p.coefficients, dtype=float) for p in series)
        if np.all(z[1:] == 0.0):
            coefficients = ELEMENTARY_CHARGE * np.polynomial.polynomial.polymul(
                ne, np.polynomial.polynomial.polyadd(te, ti / z[0]))
            coefficients = np.trim_zeros(coefficients, "b")
            if 0 < coefficients.size <= 21:
                return dict(common, pmass_type="power_series", am=coefficients, am_aux_s=np.array([]),
                            am_aux_f=np.array([])), "power series"
    s = knots_in_rho(knots)
    return dict(common, pmass_type="cubic_spline", am=np.array([]), am_aux_s=s,
                am_aux_f=np.asarray(profiles.pressure(s), dtype=float)), "cubic spline"
