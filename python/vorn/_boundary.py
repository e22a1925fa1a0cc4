"""Geometry of a fixed plasma boundary given by its Fourier coefficients.

The boundary R(theta, phi), Z(theta, phi) is the series of a VMEC input:
R = sum rbc[m, n] cos(m theta - n nfp phi) (+ rbs sin), Z = sum zbs[m, n]
sin(m theta - n nfp phi) (+ zbc cos), with m in [0, mpol) and n in
[-ntor, ntor] stored at column n + ntor; phi is the geometric toroidal angle.

- :func:`check_boundary` refuses a boundary whose poloidal cross-sections
  cross themselves or reach R <= 0, which no equilibrium can have;
- :func:`aspect_ratio` is VMEC's R/a, computed without a solve.
"""
from __future__ import annotations

import math
from typing import Any

import numpy as np

__all__ = ["BoundaryError", "check_boundary", "aspect_ratio"]


class BoundaryError(ValueError):
    """A plasma boundary that encloses no proper torus (it self-intersects or reaches R <= 0)."""


def _segments_cross(r: np.ndarray, z: np.ndarray) -> bool:
    """Whether the closed polygon (r, z) crosses itself (two non-adjacent edges intersect)."""
    n = r.size
    ax, ay = r, z
    bx, by = np.roll(r, -1), np.roll(z, -1)
    dx, dy = bx - ax, by - ay

    def orient(i_x, i_y, d_x, d_y, p_x, p_y):  # sign of (d x (p - i)), broadcast over pairs
        return np.sign(d_x * (p_y - i_y) - d_y * (p_x - i_x))

    o1 = orient(ax[:, None], ay[:, None], dx[:, None], dy[:, None], ax[None, :], ay[None, :])
    o2 = orient(ax[:, None], ay[:, None], dx[:, None], dy[:, None], bx[None, :], by[None, :])
    o3 = orient(ax[None, :], ay[None, :], dx[None, :], dy[None, :], ax[:, None], ay[:, None])
    o4 = orient(ax[None, :], ay[None, :], dx[None, :], dy[None, :], bx[:, None], by[:, None])
    crossing = (o1 * o2 < 0) & (o3 * o4 < 0)
    i, j = np.triu_indices(n, k=2)
    pairs = ~((i == 0) & (j == n - 1))  # the closing edge touches the first one
    return bool(np.any(crossing[i[pairs], j[pairs]]))


def check_boundary(vmec_input: Any, n_theta: int = 192, n_phi: int = 24) -> None:
    """Raises :class:`BoundaryError` for a boundary whose cross-sections self-intersect or reach R <= 0.

    Cuts at ``n_phi`` toroidal angles over one field period, each sampled at
    ``n_theta`` poloidal angles; VMEC's toroidal angle is the geometric one,
    so each cut is a true poloidal cross-section.
    """
    rbc = np.asarray(vmec_input.rbc, dtype=float)
    zbs = np.asarray(vmec_input.zbs, dtype=float)
    lasym = bool(vmec_input.lasym)
    rbs = np.asarray(vmec_input.rbs, dtype=float) if lasym and vmec_input.rbs is not None else None
    zbc = np.asarray(vmec_input.zbc, dtype=float) if lasym and vmec_input.zbc is not None else None
    mpol, two_ntor_1 = rbc.shape
    ntor = (two_ntor_1 - 1) // 2
    nfp = int(vmec_input.nfp)
    theta = np.linspace(0.0, 2.0 * np.pi, n_theta, endpoint=False)
    m = np.arange(mpol)[:, None]
    n = np.arange(-ntor, ntor + 1)[None, :]
    for phi in np.linspace(0.0, 2.0 * np.pi / nfp, n_phi, endpoint=False):
        angle = m[None, :, :] * theta[:, None, None] - n[None, :, :] * nfp * phi
        cos, sin = np.cos(angle), np.sin(angle)
        r = np.einsum("tmn,mn->t", cos, rbc)
        z = np.einsum("tmn,mn->t", sin, zbs)
        if rbs is not None:
            r += np.einsum("tmn,mn->t", sin, rbs)
        if zbc is not None:
            z += np.einsum("tmn,mn->t", cos, zbc)
        if np.min(r) <= 0.0:
            raise BoundaryError(
                f"the plasma boundary reaches R = {np.min(r):.4g} m <= 0 at phi = {phi:.4f} rad: "
                "check the signs and sizes of rbc (rbc[0, ntor] is the major radius)")
        if _segments_cross(r, z):
            raise BoundaryError(
                f"the plasma boundary intersects itself in the cross-section at phi = {phi:.4f} rad "
                "(toroidal angle, one field period is 2 pi / nfp): no equilibrium has such a surface. "
                "Reduce the changed boundary coefficients")


def aspect_ratio(vmec_input: Any, n_theta: int = 96, n_phi: int = 48) -> float:
    """Aspect ratio R/a of the boundary, defined as VMEC defines it (no solve needed).

    a = sqrt(<A>/pi) with <A> the cross-section area averaged over the
    toroidal angle, R = V / (2 pi^2 a^2) with V the enclosed volume;
    both from the boundary's Fourier series by the trapezoidal rule, which
    is exact for the band-limited series up to aliasing.
    """
    rbc = np.asarray(vmec_input.rbc, dtype=float)
    zbs = np.asarray(vmec_input.zbs, dtype=float)
    lasym = bool(vmec_input.lasym)
    mpol, two_ntor_1 = rbc.shape
    ntor = (two_ntor_1 - 1) // 2
    nfp = int(vmec_input.nfp)
    theta = np.linspace(0.0, 2.0 * np.pi, max(n_theta, 4 * mpol + 8), endpoint=False)
    phi = np.linspace(0.0, 2.0 * np.pi / nfp, max(n_phi, 4 * ntor + 8), endpoint=False)
    m = np.arange(mpol)[:, None]
    n = np.arange(-ntor, ntor + 1)[None, :]
    angle = m * theta[:, None, None, None] - n * nfp * phi[None, :, None, None]
    cos, sin = np.cos(angle), np.sin(angle)
    r = np.einsum("tpmn,mn->tp", cos, rbc)
    z_theta = np.einsum("tpmn,mn->tp", m * cos, zbs)
    if lasym and vmec_input.rbs is not None and vmec_input.zbc is not None:
        r += np.einsum("tpmn,mn->tp", sin, np.asarray(vmec_input.rbs, dtype=float))
        z_theta -= np.einsum("tpmn,mn->tp", m * sin, np.asarray(vmec_input.zbc, dtype=float))
    area = np.abs(np.mean(r * z_theta, axis=0)) * 2.0 * np.pi           # per toroidal angle, m^2
    volume = np.mean(np.abs(np.mean(0.5 * r * r * z_theta, axis=0))) * 4.0 * np.pi ** 2  # m^3
    minor = math.sqrt(float(np.mean(area)) / math.pi)
    major = volume / (2.0 * math.pi ** 2 * minor ** 2)
    return major / minor
