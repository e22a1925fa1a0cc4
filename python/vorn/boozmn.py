"""Boozer spectra written by booz_xform ("boozmn" files) as Fourier fields.

booz_xform transforms a VMEC equilibrium to Boozer coordinates and writes,
for each surface of its list, the cosine modes of |B|,

    B(theta, phi) = sum_k bmnc_b[k] * cos(ixm_b[k]*theta - ixn_b[k]*phi),

(ixn_b counts over the whole torus, so ixn_b = n*nfp), the rotational
transform iota_b and the Boozer covariant components I = buco_b (B_theta)
and G = bvco_b (B_phi), all in SI units (T, T m). The surfaces lie on VMEC's
half grid: list entry j of ``jlist`` is at s = (j - 1.5)/(ns_b - 1).

:func:`from_boozmn` interpolates these data to a surface s between the
stored ones and builds a :class:`~vorn.FourierField` carrying iota, s and,
where the file holds them, the major radius and the boundary flux.
"""
from __future__ import annotations

import math
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Optional

import numpy as np

from . import _checks
from ._netcdf import NetCDFFormatError, read_netcdf

__all__ = ["BoozerSpectrum", "BoozmnError", "read_boozmn", "from_boozmn"]

# A file with a single surface serves s only within this distance.
SINGLE_SURFACE_TOL = 1e-6
# Amplitudes below this fraction of the mean field are dropped.
_NEGLIGIBLE = 1e-12

_REQUIRED = ("bmnc_b", "ixm_b", "ixn_b", "iota_b", "buco_b", "bvco_b", "jlist", "ns_b", "nfp_b")
_OPTIONAL = ("bmns_b", "lasym__logical__", "phi_b", "rmax_b", "rmin_b", "rmnc", "bmnc")
# The surface geometry in Boozer angles: R, Z, the toroidal-angle difference
# nu = phi_cylindrical - phi_Boozer and the Jacobian of (psi, theta, phi).
_GEOMETRY = ("rmnc_b", "zmns_b", "pmns_b", "gmn_b")
# Grid (points per angle over one poloidal turn and one field period) of the <|grad psi|> quadrature.
_NABLA_GRID = 64


class BoozmnError(ValueError):
    """A Boozer spectrum file that cannot serve as a field, or an s it does not hold."""


@dataclass(frozen=True)
class BoozerSpectrum:
    """The contents of a boozmn file that a Fourier field needs (SI units)."""

    path: Path
    nfp: int
    s: np.ndarray
    """Stored surfaces (normalised toroidal flux), increasing."""
    m: np.ndarray
    """Poloidal mode numbers."""
    n: np.ndarray
    """Toroidal mode numbers per field period (ixn_b / nfp)."""
    bmnc: np.ndarray
    """Cosine amplitudes of |B| in T, shape (len(s), len(m))."""
    iota: np.ndarray
    b_theta: np.ndarray
    """Boozer I = B_theta in T m on each stored surface."""
    b_phi: np.ndarray
    """Boozer G = B_phi in T m on each stored surface."""
    r: Optional[float]
    """Major radius in m, (rmax_b + rmin_b)/2, when the file holds it."""
    psi_tor_edge: Optional[float]
    """Boundary toroidal flux / 2 pi in Wb, when the file holds phi_b."""
    geometry: Optional[dict] = None
    """rmnc_b, zmns_b, pmns_b (m, m, rad) and gmn_b (m/T), each of shape (len(s), len(m)),
    when the file holds all four."""


def read_boozmn(path: Any) -> BoozerSpectrum:
    """Reads a booz_xform output file.

    Raises
    ------
    FileNotFoundError
    BoozmnError (a ValueError)
        A VMEC wout file, a file that is not a boozmn file, a truncated or
        damaged file (negative poloidal mode numbers, no positive mean |B|,
        non-finite iota_b, buco_b or bvco_b, G = bvco_b zero on a stored
        surface), or a stellarator-asymmetric spectrum (sine modes of |B|).
    """
    path = Path(path)
    try:
        data = read_netcdf(path, _REQUIRED + _OPTIONAL + _GEOMETRY)
    except NetCDFFormatError as exc:
        raise BoozmnError(f"cannot read the Boozer spectrum: {exc}") from None
    missing = [name for name in _REQUIRED if name not in data]
    if missing:
        if "rmnc" in data and "bmnc" in data:
            raise BoozmnError(f"{path} is a VMEC wout file, not a booz_xform boozmn file: load it with "
                              "vorn.BoozerField(path, s), or transform it with booz_xform first")
        raise BoozmnError(f"{path} is not a booz_xform boozmn file: it lacks {', '.join(missing)}")
    asym = int(np.asarray(data.get("lasym__logical__", 0)).reshape(-1)[0]) != 0
    if asym or ("bmns_b" in data and np.any(data["bmns_b"] != 0)):
        raise BoozmnError(f"{path} holds a stellarator-asymmetric spectrum (bmns_b): a Fourier field "
                          "has cosine modes only; use the VMEC file with vorn.BoozerField instead")
    nfp = int(np.asarray(data["nfp_b"]).reshape(-1)[0])
    ns = int(np.asarray(data["ns_b"]).reshape(-1)[0])
    jlist = np.asarray(data["jlist"], dtype=np.int64).reshape(-1)
    bmnc = np.atleast_2d(np.asarray(data["bmnc_b"], dtype=float))
    xm = np.asarray(data["ixm_b"], dtype=np.int64).reshape(-1)
    xn = np.asarray(data["ixn_b"], dtype=np.int64).reshape(-1)
    profiles = [np.asarray(data[k], dtype=float).reshape(-1) for k in ("iota_b", "buco_b", "bvco_b")]
    if nfp < 1 or ns < 2 or jlist.size == 0:
        raise BoozmnError(f"{path}: damaged boozmn file (nfp_b = {nfp}, ns_b = {ns}, {jlist.size} surfaces)")
    if bmnc.shape != (jlist.size, xm.size) or xn.size != xm.size:
        raise BoozmnError(f"{path}: damaged boozmn file (bmnc_b has shape {bmnc.shape} for "
                          f"{jlist.size} surfaces and {xm.size} modes)")
    if np.any(jlist < 2) or np.any(jlist > ns) or any(p.size != ns for p in profiles):
        raise BoozmnError(f"{path}: damaged boozmn file (surface list or profiles do not fit ns_b = {ns})")
    if np.any(xn % nfp != 0):
        raise BoozmnError(f"{path}: damaged boozmn file (toroidal mode numbers not multiples of nfp = {nfp})")
    if not np.all(np.isfinite(bmnc)):
        raise BoozmnError(f"{path}: bmnc_b holds non-finite values")
    if np.any(xm < 0):
        raise BoozmnError(f"{path}: damaged boozmn file (poloidal mode numbers ixm_b down to {int(xm.min())}; "
                          "booz_xform writes m >= 0)")
    mean = (xm == 0) & (xn == 0)
    if np.count_nonzero(mean) != 1 or np.any(bmnc[:, mean] <= 0):
        raise BoozmnError(f"{path}: damaged boozmn file (the mean |B|, mode m = n = 0 of bmnc_b, is "
                          f"{'missing' if not mean.any() else 'not a single positive amplitude on every surface'})")
    order = np.argsort(jlist)
    jlist = jlist[order]
    iota, b_theta, b_phi = (p[jlist - 1] for p in profiles)
    for name, values in (("iota_b", iota), ("buco_b", b_theta), ("bvco_b", b_phi)):
        if not np.all(np.isfinite(values)):
            raise BoozmnError(f"{path}: {name} holds non-finite values on the stored surfaces")
    if np.any(b_phi == 0):
        # G = mu0 I_pol / (2 pi), the poloidal current that carries the toroidal field: never zero.
        raise BoozmnError(f"{path}: damaged boozmn file (bvco_b, Boozer G = B_phi, is 0 T m on "
                          f"{int(np.count_nonzero(b_phi == 0))} of the {b_phi.size} stored surfaces)")

    r = None
    if "rmax_b" in data and "rmin_b" in data:
        rmax, rmin = float(np.asarray(data["rmax_b"]).reshape(-1)[0]), float(np.asarray(data["rmin_b"]).reshape(-1)[0])
        if rmax > 0 and rmin > 0:
            r = 0.5 * (rmax + rmin)
    psi_tor_edge = None
    if "phi_b" in data:
        phi = np.asarray(data["phi_b"], dtype=float).reshape(-1)
        if phi.size and phi[-1] != 0 and math.isfinite(phi[-1]):
            psi_tor_edge = float(phi[-1]) / (2 * math.pi)
    geometry = None
    if all(k in data for k in _GEOMETRY):
        arrays = {k: np.atleast_2d(np.asarray(data[k], dtype=float)) for k in _GEOMETRY}
        if all(a.shape == bmnc.shape and np.all(np.isfinite(a)) for a in arrays.values()):
            geometry = {k: a[order] for k, a in arrays.items()}
    return BoozerSpectrum(path=path, nfp=nfp, s=(jlist - 1.5) / (ns - 1), m=xm, n=xn // nfp,
                          bmnc=bmnc[order], iota=iota, b_theta=b_theta, b_phi=b_phi, r=r,
                          psi_tor_edge=psi_tor_edge, geometry=geometry)


def average_nabla_psi(m: np.ndarray, n_total: np.ndarray, rmnc: np.ndarray, zmns: np.ndarray,
                      pmns: np.ndarray, gmn: np.ndarray, nfp: int, n_grid: int = _NABLA_GRID) -> float:
    """<|grad psi|> (Wb/m) of one surface from its Boozer geometry, psi = toroidal flux / 2 pi.

    The position is (R cos zeta, R sin zeta, Z) with zeta = phi + nu; with
    e_theta, e_phi its derivatives, |grad psi| = |e_theta x e_phi| / |sqrt(g)|
    and the flux-surface average (weight |sqrt(g)|) is the surface area over
    the integral of |sqrt(g)|, both on a uniform grid over one field period,
    which integrates the trigonometric sums exactly up to the grid's Nyquist limit.
    """
    theta = 2 * np.pi * np.arange(n_grid) / n_grid
    phi = 2 * np.pi / nfp * np.arange(n_grid) / n_grid
    arg = m[:, None, None] * theta[None, :, None] - n_total[:, None, None] * phi[None, None, :]
    cos, sin = np.cos(arg), np.sin(arg)

    def series(c, basis):
        return np.tensordot(c, basis, axes=1)

    mt = m[:, None, None].astype(float)
    nt = -n_total[:, None, None].astype(float)
    r = series(rmnc, cos)
    r_t, r_p = series(rmnc, -mt * sin), series(rmnc, -nt * sin)
    z_t, z_p = series(zmns, mt * cos), series(zmns, nt * cos)
    zeta_t, zeta_p = series(pmns, mt * cos), 1.0 + series(pmns, nt * cos)
    c_r = r * zeta_t * z_p - z_t * r * zeta_p
    c_zeta = z_t * r_p - r_t * z_p
    c_z = r_t * r * zeta_p - r * zeta_t * r_p
    area = np.sqrt(c_r ** 2 + c_zeta ** 2 + c_z ** 2).sum()
    volume = np.abs(series(gmn, cos)).sum()
    return float(area / volume) if volume > 0 else math.nan


def _weights(s_grid: np.ndarray, s: float) -> tuple:
    """Indices and weights interpolating in s: cubic through the four nearest
    stored surfaces when there are four, else linear between neighbours."""
    k = int(np.clip(np.searchsorted(s_grid, s) - 1, 0, s_grid.size - 2))
    if s_grid.size < 4:
        t = (s - s_grid[k]) / (s_grid[k + 1] - s_grid[k])
        return np.array([k, k + 1]), np.array([1.0 - t, t])
    lo = int(np.clip(k - 1, 0, s_grid.size - 4))
    idx = np.arange(lo, lo + 4)
    x = s_grid[idx]
    w = np.array([np.prod([(s - x[j]) / (x[i] - x[j]) for j in range(4) if j != i]) for i in range(4)])
    return idx, w


def from_boozmn(path: Any, s: float, n_grid: int = 200):
    """A :class:`~vorn.FourierField` from a booz_xform Boozer spectrum.

    Parameters
    ----------
    path : str or os.PathLike
        A booz_xform output file ("boozmn_*.nc", NetCDF).
    s : float
        Flux surface (normalised toroidal flux). It must lie between the
        first and the last stored surface; the spectrum, iota, I and G are
        interpolated in s (cubic through the four nearest stored surfaces,
        linear when the file holds fewer than four). A file with a single
        surface serves that surface only, s given to within 1e-6.
    n_grid : int
        Sample points per angle of the field's spline (default 200).

    Returns
    -------
    FourierField
        |B| in T; B_theta = I and B_phi = G in T m; ``nfp`` from the file.
        The field also carries ``iota`` and ``s`` (used by
        :func:`vorn.bootstrap_coefficients` and :class:`vorn.Flock` when no
        iota is given), ``r`` (major radius in m) and ``psi_tor_edge``
        (boundary toroidal flux / 2 pi in Wb), each None when the file does
        not hold it, ``source`` (the file) and, where the file holds the
        surface geometry (rmnc_b, zmns_b, pmns_b, gmn_b), ``avg_nabla_psi``:
        <|grad psi|> in Wb/m, from which :func:`vorn.bootstrap_coefficients`
        forms <|grad s|> and dr/dA_theta. Without it (or with non-finite
        values in it), :func:`vorn.bootstrap_coefficients` refuses the field
        unless ``dr_datheta`` is given, whatever else the file holds: the
        boundary flux alone does not give <|grad s|>.

    Raises
    ------
    BoozmnError (a ValueError)
        A wout, truncated, damaged or stellarator-asymmetric file, or an s
        outside the stored surfaces.
    """
    from .fields import FourierField

    s = _checks.real("s", s)
    spectrum = read_boozmn(path)
    lo, hi = float(spectrum.s[0]), float(spectrum.s[-1])
    if spectrum.s.size == 1:
        if abs(s - lo) > SINGLE_SURFACE_TOL:
            raise BoozmnError(f"{spectrum.path} holds the single surface s = {lo:.9g}; s = {s:.9g} differs "
                              f"by more than {SINGLE_SURFACE_TOL:g}. Ask booz_xform for more surfaces "
                              "(compute_surfs) to interpolate between them")
        idx, w = np.array([0]), np.array([1.0])
    else:
        if not lo - SINGLE_SURFACE_TOL <= s <= hi + SINGLE_SURFACE_TOL:
            raise BoozmnError(f"s = {s:.9g} lies outside the surfaces stored in {spectrum.path} "
                              f"(s = {lo:.6g} to {hi:.6g}); vorn interpolates only between them. "
                              "Ask booz_xform for a wider range of surfaces (compute_surfs)")
        exact = np.flatnonzero(np.abs(spectrum.s - s) <= SINGLE_SURFACE_TOL)
        if exact.size:
            idx, w = exact[:1], np.array([1.0])
        else:
            idx, w = _weights(spectrum.s, s)
    bmnc = w @ spectrum.bmnc[idx]
    iota, b_theta, b_phi = (float(w @ q[idx]) for q in (spectrum.iota, spectrum.b_theta, spectrum.b_phi))
    if not abs(b_phi + iota * b_theta) > 1e-12 * (abs(b_phi) + abs(iota * b_theta)):
        # The Boozer Jacobian is -psi_a (G + iota I) / B^2: it would be zero.
        raise BoozmnError(f"{spectrum.path}: G + iota I = {b_phi + iota * b_theta:.3g} T m at s = {s:.6g} "
                          f"(G = {b_phi:.6g} T m, I = {b_theta:.6g} T m, iota = {iota:.6g}): no Boozer "
                          "coordinates there; the file is damaged")
    mean = abs(bmnc[(spectrum.m == 0) & (spectrum.n == 0)].sum())
    keep = np.abs(bmnc) > _NEGLIGIBLE * mean
    field = FourierField(spectrum.m[keep], spectrum.n[keep], bmnc[keep], b_theta, b_phi, nfp=spectrum.nfp, n_grid=n_grid)
    field.iota = iota
    field.s = s
    field.r = spectrum.r
    field.psi_tor_edge = spectrum.psi_tor_edge
    field.source = spectrum.path
    if spectrum.geometry is not None:
        g = {k: w @ a[idx] for k, a in spectrum.geometry.items()}
        nabla_psi = average_nabla_psi(spectrum.m, spectrum.n * spectrum.nfp, g["rmnc_b"], g["zmns_b"],
                                      g["pmns_b"], g["gmn_b"], spectrum.nfp)
        # A geometry without area or volume (zeroed arrays) gives no <|grad psi|>: the
        # field then carries none, and dr/dA_theta must be given.
        if math.isfinite(nabla_psi) and nabla_psi > 0:
            field.avg_nabla_psi = nabla_psi
    return field
