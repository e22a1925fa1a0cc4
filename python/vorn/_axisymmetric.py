"""Boozer spectrum of one flux surface of a VMEC equilibrium, computed in NumPy.

The library's own Boozer transformation samples the equilibrium on an
angular grid that needs at least two toroidal points; an axisymmetric
(tokamak) equilibrium, whose wout file has ntor = 0, has a single one. This
module transforms one surface directly from the wout file's Fourier arrays
and returns |B| in Boozer angles as a :class:`vorn.FourierField`. It serves
any stellarator-symmetric file; :class:`vorn.Equilibrium` uses it for the
axisymmetric ones.

Conventions of a wout file (VMEC's angles theta and zeta, zeta the
cylindrical angle; ``xn`` counts over the whole torus):

- R = sum rmnc cos(m theta - n zeta), Z = sum zmns sin(m theta - n zeta) on
  the full radial grid s_j = j/(ns - 1);
- the stream function lambda = sum lmns sin(m theta - n zeta), and |B|, the
  Jacobian sqrt(g) of (s, theta, zeta) and the covariant components B_theta,
  B_zeta (cosine series on the Nyquist modes ``xm_nyq``, ``xn_nyq``) on the
  half grid s_j = (j - 1/2)/(ns - 1), j >= 1.

Each array is interpolated to s by a cubic through its four nearest radial
points, in rho = sqrt(s) (a poloidal mode m behaves as rho^m near the axis,
so the cubic is exact for the leading behaviour of m <= 3).

Boozer angles. With I and G the surface averages of B_theta and B_zeta (the
(0, 0) modes), the single-valued part of B_theta - I and B_zeta - G is the
gradient of w(theta, zeta) on the surface. Writing theta_B = theta + lambda
+ iota nu and phi_B = zeta + nu, the covariant components of B in Boozer
angles are I and G exactly when

    nu = (w - I lambda) / (G + iota I).

For a tokamak w and nu depend on theta alone and phi_B - zeta is a function
of theta. The Boozer modes of |B| are

    b_mn = (2 - delta_m0 delta_n0)/(4 pi^2) * int int |B| cos(m theta_B - n nfp phi_B) J dtheta dzeta,

J = d(theta_B, phi_B)/d(theta, zeta), evaluated by the trapezoidal rule on
a uniform grid in VMEC angles (spectrally accurate for periodic integrands).

Metric. <|grad s|> = A / V' with A = int int |e_theta x e_zeta| dtheta dzeta
(the surface area per unit s-normal, m^2) and V' = int int |sqrt(g)|
dtheta dzeta = dV/ds (m^3): the flux-surface average of |grad s| with the
volume weight, independent of the angles. The scaling factor is then
dr/dA_theta = sgn(sqrt g) / (<|grad s|> psi_a), psi_a the boundary toroidal
flux / 2 pi with the sign of the file's flux, and sgn(sqrt g) the sign of
the Jacobian of (s, theta_B, phi_B) (the file's signgs: the change of angles
preserves orientation).
"""
from __future__ import annotations

import math
import os
from dataclasses import dataclass
from typing import Any, Dict, Optional

import numpy as np

from . import _checks
from ._netcdf import read_netcdf

__all__ = ["SurfaceBoozer", "boozer_surface", "field_from_wout", "WOUT_ARRAYS"]

WOUT_ARRAYS = ("nfp", "ns", "xm", "xn", "xm_nyq", "xn_nyq", "rmnc", "zmns", "lmns", "bmnc", "gmnc",
               "bsubumnc", "bsubvmnc", "iotaf", "phi", "Rmajor_p", "signgs", "lasym__logical__")

# Boozer modes kept: amplitudes below this fraction of the mean |B| are dropped.
NEGLIGIBLE = 1e-11


@dataclass(frozen=True)
class SurfaceBoozer:
    """The Boozer data of one flux surface (SI units)."""

    s: float
    nfp: int
    m: np.ndarray
    """Poloidal Boozer mode numbers."""
    n: np.ndarray
    """Toroidal Boozer mode numbers per field period."""
    b_mn: np.ndarray
    """Cosine amplitudes of |B| in T: B = sum b_mn cos(m theta_B - n nfp phi_B)."""
    iota: float
    b_theta: float
    """I = B_theta in T m."""
    b_phi: float
    """G = B_phi in T m."""
    r: float
    """Major radius in m."""
    psi_tor_edge: float
    """Boundary toroidal flux / 2 pi in Wb."""
    sign_sqrtg: int
    avg_nabla_s: float
    """<|grad s|> in 1/m."""

    @property
    def dr_datheta(self) -> float:
        """sgn(sqrt g) / (<|grad s|> psi_a) in 1/(T m)."""
        return self.sign_sqrtg / (self.avg_nabla_s * self.psi_tor_edge)


def _read(path: Any) -> Dict[str, np.ndarray]:
    p = _checks.netcdf_file("VMEC file", path)
    data = read_netcdf(p, WOUT_ARRAYS)
    missing = [v for v in WOUT_ARRAYS if v not in data and v not in ("signgs", "lasym__logical__")]
    if missing:
        raise ValueError(f"{str(p)!r} is not a VMEC wout file with the arrays of a Boozer transformation: "
                         f"it lacks {', '.join(missing)}")
    if int(np.asarray(data.get("lasym__logical__", 0)).reshape(-1)[0]):
        raise ValueError(f"{str(p)!r} is not stellarator-symmetric (lasym = T): its |B| has sine modes, "
                         "which a Fourier field cannot hold")
    for name in ("rmnc", "zmns", "lmns", "bmnc", "gmnc", "bsubumnc", "bsubvmnc", "iotaf", "phi"):
        if not np.all(np.isfinite(np.asarray(data[name], dtype=float))):
            raise ValueError(f"{str(p)!r}: the array {name} holds NaN or infinite values")
    return data


def _radial_weights(grid: np.ndarray, s: float) -> tuple:
    """Indices and weights of a cubic through the four radial points nearest s, in rho = sqrt(s)."""
    rho_grid, rho = np.sqrt(grid), math.sqrt(s)
    k = int(np.clip(np.searchsorted(rho_grid, rho) - 2, 0, grid.size - 4))
    idx = np.arange(k, k + 4)
    x = rho_grid[idx]
    w = np.array([np.prod([(rho - x[j]) / (x[i] - x[j]) for j in range(4) if j != i]) for i in range(4)])
    return idx, w


def _at(array: np.ndarray, idx: np.ndarray, w: np.ndarray) -> np.ndarray:
    return w @ np.asarray(array, dtype=float)[idx]


def boozer_surface(path: Any, s: float, mboz: Optional[int] = None, nboz: Optional[int] = None,
                   n_theta: Optional[int] = None, n_zeta: Optional[int] = None) -> SurfaceBoozer:
    """Boozer spectrum of |B| and the surface constants on the flux surface s.

    Parameters
    ----------
    path : str or os.PathLike
        A stellarator-symmetric VMEC wout file.
    s : float
        Normalised toroidal flux in (0, 1].
    mboz, nboz : int, optional
        Largest poloidal and toroidal (per period) Boozer mode; default four
        times the file's Nyquist modes (a tokamak has nboz = 0).
    n_theta, n_zeta : int, optional
        Quadrature points per poloidal turn and per field period; default
        enough for the products of the modes without aliasing.
    """
    s = _checks.flux_surface("s", s)
    data = _read(path)
    nfp = int(np.asarray(data["nfp"]).reshape(-1)[0])
    ns = int(np.asarray(data["ns"]).reshape(-1)[0])
    if ns < 5:
        raise ValueError(f"{os.fspath(path)!r} has ns = {ns} radial surfaces; the radial interpolation "
                         "needs at least 5")
    xm, xn = (np.asarray(data[k], dtype=float) for k in ("xm", "xn"))
    xm_nyq, xn_nyq = (np.asarray(data[k], dtype=float) for k in ("xm_nyq", "xn_nyq"))
    full = np.arange(ns) / (ns - 1.0)
    half = (np.arange(1, ns) - 0.5) / (ns - 1.0)
    fi, fw = _radial_weights(full, s)
    hi, hw = _radial_weights(half, s)
    rmnc, zmns = _at(data["rmnc"], fi, fw), _at(data["zmns"], fi, fw)
    iota = float(_at(data["iotaf"], fi, fw))
    lmns = _at(np.asarray(data["lmns"], dtype=float)[1:], hi, hw)
    bmnc, gmnc, bsubu, bsubv = (_at(np.asarray(data[k], dtype=float)[1:], hi, hw)
                                for k in ("bmnc", "gmnc", "bsubumnc", "bsubvmnc"))
    mean = (xm_nyq == 0) & (xn_nyq == 0)
    b_theta, b_phi = float(bsubu[mean].sum()), float(bsubv[mean].sum())

    ntor_nyq = int(round(np.max(np.abs(xn_nyq)) / nfp)) if xn_nyq.size else 0
    mpol_nyq = int(np.max(xm_nyq))
    mboz = 4 * mpol_nyq if mboz is None else _checks.integer("mboz", mboz, minimum=0)
    nboz = 4 * ntor_nyq if nboz is None else _checks.integer("nboz", nboz, minimum=0)
    if n_theta is None:
        n_theta = 2 * (mboz + 2 * mpol_nyq) + 2
    if n_zeta is None:
        n_zeta = 1 if ntor_nyq == 0 and nboz == 0 else 2 * (nboz + 2 * ntor_nyq) + 2
    theta = 2 * np.pi * np.arange(n_theta) / n_theta
    zeta = 2 * np.pi / nfp * np.arange(n_zeta) / n_zeta
    th, ze = np.meshgrid(theta, zeta, indexing="ij")  # the grid of every array below

    def series(m: np.ndarray, n: np.ndarray, amp: np.ndarray, kind: str) -> tuple:
        """Value and derivatives (d/dtheta, d/dzeta) of a cosine or sine series on the grid."""
        e_m = np.exp(1j * np.outer(m, theta))
        e_n = np.exp(-1j * np.outer(n, zeta))

        def total(a: np.ndarray) -> np.ndarray:  # sum_k a_k exp(i (m_k theta - n_k zeta))
            return (a[:, None] * e_m).T @ e_n

        f, f_m, f_n = total(amp), total(amp * m), total(amp * n)
        if kind == "cos":
            return f.real, -f_m.imag, f_n.imag
        return f.imag, f_m.real, -f_n.real

    r, r_t, r_z = series(xm, xn, rmnc, "cos")
    _, z_t, z_z = series(xm, xn, zmns, "sin")
    lam, lam_t, lam_z = series(xm, xn, lmns, "sin")
    b, _, _ = series(xm_nyq, xn_nyq, bmnc, "cos")
    sqrtg, _, _ = series(xm_nyq, xn_nyq, gmnc, "cos")
    # w with dw/dtheta = B_theta - I and dw/dzeta = B_zeta - G.
    w_mn = np.zeros_like(bsubu)
    pol = xm_nyq != 0
    w_mn[pol] = bsubu[pol] / xm_nyq[pol]
    tor = (xm_nyq == 0) & (xn_nyq != 0)
    w_mn[tor] = -bsubv[tor] / xn_nyq[tor]
    w, w_t, w_z = series(xm_nyq, xn_nyq, w_mn, "sin")

    denom = b_phi + iota * b_theta
    if denom == 0.0:
        raise ValueError(f"G + iota I vanishes on s = {s:g}: no Boozer angles exist there")
    nu, nu_t, nu_z = ((w - b_theta * lam) / denom, (w_t - b_theta * lam_t) / denom,
                      (w_z - b_theta * lam_z) / denom)
    theta_b = th + lam + iota * nu
    phi_b = ze + nu
    jac = (1 + lam_t + iota * nu_t) * (1 + nu_z) - (lam_z + iota * nu_z) * nu_t
    weight = b * jac / (n_theta * n_zeta)

    # b_mn = Re sum_grid weight e^{i m theta_B} e^{-i n nfp phi_B}: one matrix product.
    pol_b = np.exp(1j * np.arange(mboz + 1)[:, None] * theta_b.reshape(-1)[None]) * weight.reshape(-1)[None]
    tor_b = np.exp(-1j * nfp * np.arange(-nboz, nboz + 1)[None, :] * phi_b.reshape(-1)[:, None])
    table = (pol_b @ tor_b).real  # (m, n + nboz)
    mb, nb = np.meshgrid(np.arange(mboz + 1), np.arange(-nboz, nboz + 1), indexing="ij")
    wanted = (mb > 0) | (nb >= 0)
    mb, nb, amp = mb[wanted], nb[wanted], table[wanted]
    amp = amp * np.where((mb == 0) & (nb == 0), 1.0, 2.0)
    keep = np.abs(amp) > NEGLIGIBLE * abs(amp[0])
    keep[0] = True

    # Surface area per unit ds-normal and dV/ds, both over the whole torus.
    cross = np.sqrt((r * z_t) ** 2 + (r * r_t) ** 2 + (r_t * z_z - z_t * r_z) ** 2)
    area = cross.mean() * 4 * np.pi ** 2
    vprime = np.abs(sqrtg).mean() * 4 * np.pi ** 2
    signgs = int(np.asarray(data.get("signgs", -1)).reshape(-1)[0])
    sign = int(np.sign(np.mean(sqrtg))) or (1 if signgs > 0 else -1)
    phi_edge = float(np.asarray(data["phi"], dtype=float).reshape(-1)[-1])
    r_major = float(np.asarray(data["Rmajor_p"]).reshape(-1)[0])
    if not r_major > 0:
        r_major = float(rmnc[(xm == 0) & (xn == 0)].sum())
    return SurfaceBoozer(s=s, nfp=nfp, m=mb[keep], n=nb[keep], b_mn=amp[keep], iota=iota, b_theta=b_theta,
                         b_phi=b_phi, r=r_major, psi_tor_edge=phi_edge / (2 * np.pi), sign_sqrtg=sign,
                         avg_nabla_s=area / vprime)


def field_from_wout(path: Any, s: float, n_grid: int = 200, **resolution: Any):
    """A :class:`vorn.FourierField` of |B| in Boozer angles on the flux surface s of a wout file.

    The field carries ``iota``, ``s``, ``r`` (m), ``psi_tor_edge`` (Wb),
    ``sign_sqrtg``, ``avg_nabla_s`` (1/m), ``dr_datheta`` (1/(T m)) and
    ``source`` (the file). ``resolution`` passes mboz, nboz, n_theta, n_zeta
    to :func:`boozer_surface`.
    """
    from .fields import FourierField

    sb = boozer_surface(path, s, **resolution)
    field = FourierField(sb.m, sb.n, sb.b_mn, sb.b_theta, sb.b_phi, nfp=sb.nfp, n_grid=n_grid)
    field.iota = sb.iota
    field.s = sb.s
    field.r = sb.r
    field.psi_tor_edge = sb.psi_tor_edge
    field.sign_sqrtg = sb.sign_sqrtg
    field.avg_nabla_s = sb.avg_nabla_s
    field.dr_datheta = sb.dr_datheta
    field.source = os.path.abspath(os.fspath(path))
    return field
