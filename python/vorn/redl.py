"""The bootstrap current <j·B> from per-surface geometry and kinetic profiles.

In the long-mean-free-path limit the bootstrap current of a tokamak is
(Sauter, Angioni & Lin-Liu 1999, with Redl et al. 2021's fits of the
coefficients to drift-kinetic solutions)

    <j·B> = -(G / (psi_a iota)) [L31 dp/ds + L32 p_e dln T_e/ds + L34 alpha p_i dln T_i/ds],

every L-coefficient a function of the trapped fraction f_t, Z_eff and the
collisionalities nu_e*, nu_i*. In a stellarator close to omnigeneity, with
|B| contours of helicity (M, N), the field enters the Shaing–Callen
coefficient only through the geometric factor

    g = (M G + N I) / (iota M - N)      (T m; G/iota for M = 1, N = 0)

and f_t, so G/iota is replaced by g ("equivalent tokamak"). A field that
is not omnigenous has its own collisionless coefficient lambda_bB (T m) in
place of g f_t: the caller then passes g = lambda_bB / f_t.

The collisionalities use the connection length of the equivalent tokamak,
the length of field line between two |B| maxima, L_c = 2 pi q R with

    q = 1 / abs(M iota - N),

the safety factor 1/abs(iota - N) for M = 1. For quasi-isodynamic contours
(M = 0, N = nfp) it is 1/nfp: a field line runs one field period from
mirror to mirror, L_c = 2 pi R / nfp. Only ``collisionality =
"collisionless"`` sets nu* = 0.

The Coulomb logarithms are those of Sauter et al. 1999 (eqs. 18d, e),
floored at :data:`LN_LAMBDA_MIN` = 1: near a cold edge the fits go to zero
and below; the floor keeps nu* positive there, where the plasma is no
longer weakly coupled and the current vanishes with the gradients
anyway. Where the density or a temperature is zero, the term it
multiplies is taken in its limit: a zero temperature makes nu* infinite
and every L-coefficient zero, so <j·B> is 0; a zero density makes nu* = 0
while the pressure gradient may stay finite.

Nothing here needs an equilibrium: :func:`current_from_geometry` takes the
geometry of each surface as numbers, so that an equilibrium loop (VMEC++)
can reuse it.
"""
from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any, Dict, Tuple

import numpy as np

from .kinetic import ELEMENTARY_CHARGE, KineticProfiles

__all__ = ["RedlCurrent", "current_from_geometry", "redl_coefficients", "collisionalities",
           "geometric_factor", "connection_safety_factor", "COLLISIONALITY_MODES", "LN_LAMBDA_MIN"]

COLLISIONALITY_MODES = ("finite", "collisionless")

LN_LAMBDA_MIN = 1.0
"""Floor of the Coulomb logarithms (see the module's text)."""

# Collisionality beyond which the L-coefficients are zero to double precision.
_NU_COLD = 1e30


def geometric_factor(m_pol: Any, n_tor: Any, iota: Any, b_theta: Any, b_phi: Any) -> np.ndarray:
    """g = (M B_phi + N B_theta)/(iota M - N) in T m (B_theta = I, B_phi = G, in T m)."""
    m, n = np.asarray(m_pol, dtype=float), np.asarray(n_tor, dtype=float)
    return (m * np.asarray(b_phi, dtype=float) + n * np.asarray(b_theta, dtype=float)) / (
        np.asarray(iota, dtype=float) * m - n)


def connection_safety_factor(m_pol: Any, n_tor: Any, iota: Any) -> np.ndarray:
    """q = 1/abs(M iota - N): the length of field line between |B| maxima is 2 pi q R.

    1/abs(iota - N) for M = 1 (the tokamak's q for N = 0), 1/N for M = 0.
    """
    m, n, iota = (np.asarray(x, dtype=float) for x in (m_pol, n_tor, iota))
    with np.errstate(divide="ignore"):
        return 1.0 / np.abs(m * iota - n)


def collisionalities(ne: Any, te: Any, ti: Any, zeff: Any, q: Any, r: Any, epsilon: Any
                     ) -> Tuple[np.ndarray, np.ndarray]:
    """(nu_e*, nu_i*) of Sauter et al. 1999, eqs. 18b–e.

    n_e in m^-3, T in eV, q the safety factor, R in m, epsilon the inverse
    aspect ratio; n_i = n_e / Z_eff. The Coulomb logarithms are floored at
    :data:`LN_LAMBDA_MIN`; a zero density gives nu* = 0, a zero
    temperature nu* = inf.
    """
    ne, te, ti, z = (np.asarray(x, dtype=float) for x in (ne, te, ti, zeff))
    ni = ne / z
    with np.errstate(divide="ignore", invalid="ignore"):
        ln_lambda_e = np.maximum(31.3 - np.log(np.sqrt(ne) / te), LN_LAMBDA_MIN)
        ln_lambda_ii = np.maximum(30.0 - np.log(z**3 * np.sqrt(ni) / ti**1.5), LN_LAMBDA_MIN)
        geometry = np.asarray(q, dtype=float) * np.abs(np.asarray(r, dtype=float)) / np.asarray(
            epsilon, dtype=float)**1.5
        nu_e = 6.921e-18 * geometry * ne * z * ln_lambda_e / te**2
        nu_i = 4.90e-18 * geometry * ni * z**4 * ln_lambda_ii / ti**2
    nu_e = np.where(ne > 0, np.where(te > 0, nu_e, np.inf), 0.0)
    nu_i = np.where(ni > 0, np.where(ti > 0, nu_i, np.inf), 0.0)
    return nu_e, nu_i


def redl_coefficients(f_t: Any, nu_e: Any, nu_i: Any, zeff: Any) -> Dict[str, np.ndarray]:
    """L31, L32, L34 and alpha of Redl et al. 2021 (eqs. 10–21); nu* = 0 gives the collisionless ones."""
    ft, nue, nui, z = (np.asarray(x, dtype=float) for x in (f_t, nu_e, nu_i, zeff))
    sq_e, sq_i = np.sqrt(nue), np.sqrt(nui)
    x31 = ft / (1 + 0.67 * (1 - 0.7 * ft) * sq_e / (0.56 + 0.44 * z)
                + (0.52 + 0.086 * sq_e) * (1 + 0.87 * ft) * nue / (1 + 1.13 * np.sqrt(z - 1)))
    zf = z**1.2 - 0.71
    l31 = (1 + 0.15 / zf) * x31 - 0.22 / zf * x31**2 + 0.01 / zf * x31**3 + 0.06 / zf * x31**4
    x32e = ft / (1 + 0.23 * (1 - 0.96 * ft) * np.sqrt(nue / z)
                 + 0.13 * (1 - 0.38 * ft) * nue / z**2
                 * (np.sqrt(1 + 2 * np.sqrt(z - 1)) + ft**2 * np.sqrt((0.075 + 0.25 * (z - 1)**2) * nue)))
    f32ee = ((0.1 + 0.6 * z) / (z * (0.77 + 0.63 * (1 + (z - 1)**1.1))) * (x32e - x32e**4)
             + 0.7 / (1 + 0.2 * z) * (x32e**2 - x32e**4 - 1.2 * (x32e**3 - x32e**4))
             + 1.3 / (1 + 0.5 * z) * x32e**4)
    x32ei = ft / (1 + 0.87 * (1 + 0.39 * ft) * sq_e / (1 + 2.95 * (z - 1)**2)
                  + 1.53 * (1 - 0.37 * ft) * nue * (2 + 0.375 * (z - 1)))
    f32ei = (-(0.4 + 1.93 * z) / (z * (0.8 + 0.6 * z)) * (x32ei - x32ei**4)
             + 5.5 / (1.5 + 2 * z) * (x32ei**2 - x32ei**4 - 0.8 * (x32ei**3 - x32ei**4))
             - 1.3 / (1 + 0.5 * z) * x32ei**4)
    alpha0 = -(0.62 + 0.055 * (z - 1)) * (1 - ft) / (
        (0.53 + 0.17 * (z - 1)) * (1 - (0.31 - 0.065 * (z - 1)) * ft - 0.25 * ft**2))
    alpha = ((alpha0 + 0.7 * z * np.sqrt(ft * nui)) / (1 + 0.18 * sq_i) - 0.002 * nui**2 * ft**6) / (
        1 + 0.004 * nui**2 * ft**6)
    return {"L31": l31, "L32": f32ee + f32ei, "L34": l31, "alpha": alpha}


@dataclass(frozen=True)
class RedlCurrent:
    """<j·B> on surfaces and what it is made of (arrays over the surfaces given).

    Units: j_dot_b in T A/m^2; pressures in Pa, their derivatives in Pa
    (per unit s); every other field is a pure number.
    """

    j_dot_b: np.ndarray
    nu_e_star: np.ndarray
    nu_i_star: np.ndarray
    L31: np.ndarray
    L32: np.ndarray
    L34: np.ndarray
    alpha: np.ndarray
    collisionless: np.ndarray
    """True where nu* = 0 was used because it was asked for."""
    pressure: np.ndarray
    pressure_derivative: np.ndarray
    ne: np.ndarray
    te: np.ndarray
    ti: np.ndarray
    zeff: np.ndarray


def _per_surface(name: str, value: Any, size: int) -> np.ndarray:
    a = np.asarray(value, dtype=float)
    if a.ndim == 0:
        return np.full(size, float(a))
    if a.shape != (size,):
        raise ValueError(f"{name} must be a number or hold one value per surface ({size}), got shape {a.shape}")
    return a


def current_from_geometry(s: Any, profiles: KineticProfiles, *, trapped_fraction: Any, geometric_factor: Any,
                          r: Any, epsilon: Any, iota: Any, helicity: Any, psi_tor_edge: float,
                          collisionality: str = "finite") -> RedlCurrent:
    """<j·B> in T A/m^2 from the geometry of each surface, without an equilibrium.

    Parameters
    ----------
    s : array_like
        Flux surfaces (normalised toroidal flux) in (0, 1].
    profiles : vorn.KineticProfiles
    trapped_fraction : array_like
        f_t on each surface.
    geometric_factor : array_like
        g in T m: lambda_bB / f_t of the surface, or for an omnigenous one
        (M G + N I)/(iota M - N) (see :func:`geometric_factor`).
    r : array_like
        Effective major radius R = abs(G + iota I) <1/B> in m (collisionalities).
    epsilon : array_like
        (B_max - B_min)/(B_max + B_min) on each surface.
    iota : array_like
        Rotational transform of each surface.
    helicity : (M, N) or sequence of (M, N)
        Helicity of the |B| contours, N counted over the whole torus (nfp
        for quasi-helical symmetry); one pair for all surfaces or one each.
        It sets the connection length (:func:`connection_safety_factor`).
    psi_tor_edge : float
        Boundary toroidal flux / 2 pi in Wb, signed so that the Boozer
        Jacobian of (s, theta, phi) is sqrt(g) = psi_a (G + iota I) / B^2
        (VMEC's ``phi[-1] / 2 pi`` for a VMEC equilibrium).
    collisionality : "finite" or "collisionless"
        "collisionless" sets nu_e* = nu_i* = 0.

    Returns
    -------
    RedlCurrent
        0 where a temperature vanishes (nu* is infinite there); NaN only
        where the geometry given is not finite.
    """
    if collisionality not in COLLISIONALITY_MODES:
        raise ValueError(f"collisionality must be one of {COLLISIONALITY_MODES}, got {collisionality!r}")
    if not isinstance(profiles, KineticProfiles):
        raise TypeError(f"profiles must be a vorn.KineticProfiles, got {type(profiles).__name__}")
    s = np.atleast_1d(np.asarray(s, dtype=float))
    size = s.size
    f_t = _per_surface("trapped_fraction", trapped_fraction, size)
    g = _per_surface("geometric_factor", geometric_factor, size)
    r = _per_surface("r", r, size)
    eps = _per_surface("epsilon", epsilon, size)
    iota = _per_surface("iota", iota, size)
    hel = np.asarray(helicity, dtype=float)
    if hel.shape == (2,):
        hel = np.tile(hel, (size, 1))
    if hel.shape != (size, 2):
        raise ValueError(f"helicity must be (M, N) or one (M, N) per surface, got shape {hel.shape}")
    m, n = hel[:, 0], hel[:, 1]
    psi_a = float(psi_tor_edge)
    if not math.isfinite(psi_a) or psi_a == 0.0:
        raise ValueError(f"psi_tor_edge must be finite and not zero, got {psi_tor_edge} Wb")

    ne, te, ti, z = profiles.values(s)
    dne, dte, dti, _ = profiles.derivatives(s)
    p = profiles.pressure(s)
    dp = profiles.pressure_derivative(s)
    ni = ne / z
    collisionless = np.full(size, collisionality == "collisionless")
    q = connection_safety_factor(m, n, iota)
    nu_e, nu_i = collisionalities(ne, te, ti, z, q, r, eps)
    nu_e = np.where(collisionless, 0.0, nu_e)
    nu_i = np.where(collisionless, 0.0, nu_i)
    # nu* = inf (a zero temperature): every L-coefficient vanishes (like 1/nu*,
    # below 1e-30 beyond NU_COLD); the fits would give inf/inf, so they take a
    # finite stand-in and the current is set to 0 below.
    cold = (nu_e > _NU_COLD) | (nu_i > _NU_COLD)
    with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
        c = redl_coefficients(f_t, np.where(cold, 0.0, nu_e), np.where(cold, 0.0, nu_i), z)
        for name in ("L31", "L32", "L34"):
            c[name] = np.where(cold, 0.0, c[name])
        # p_e dln T_e/ds = n_e e dT_e/ds and p_i dln T_i/ds = n_i e dT_i/ds: finite where T vanishes.
        bracket = (c["L31"] * dp + c["L32"] * ne * dte * ELEMENTARY_CHARGE
                   + c["L34"] * c["alpha"] * ni * dti * ELEMENTARY_CHARGE)
        j = np.where(cold, 0.0, -(g / psi_a) * bracket)
    return RedlCurrent(j_dot_b=j, nu_e_star=nu_e, nu_i_star=nu_i, L31=c["L31"], L32=c["L32"], L34=c["L34"],
                       alpha=c["alpha"], collisionless=collisionless, pressure=p, pressure_derivative=dp,
                       ne=ne, te=te, ti=ti, zeff=z)
