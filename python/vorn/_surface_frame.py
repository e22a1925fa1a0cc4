"""The angles a flock is built in: origin at the |B| minimum, positive orientation.

The library builds a flock from the |B|-minimum contour through the origin
theta = phi = 0 and needs B_phi + iota*B_theta > 0. A stellarator-symmetric
field, |B|(-theta, -phi) = |B|(theta, phi), has four symmetric points
(theta_0, phi_0) in {0, pi} x {0, pi/nfp} about which it is even, and its
minimum-|B| contour runs through one of them; a quasi-isodynamic field such
as Wendelstein 7-X has it at (pi, pi/nfp), not at the origin. Files whose
toroidal flux is negative have B_phi + iota*B_theta < 0.

:func:`surface_frame` chooses the origin and the orientation; when they are
the file's own, nothing changes and the computation runs on the field itself.
Otherwise :func:`frame_field` builds a :class:`~vorn.FourierField` of the
surface's |B| in the angles

    theta' = sigma (theta - theta_0),   phi' = sigma (phi - phi_0),

with sigma = +1 or -1 the orientation. Shifting multiplies the amplitude of
cos(m theta - n nfp phi) by (-1)^m for theta_0 = pi and by (-1)^n for
phi_0 = pi/nfp; reflecting leaves the (even) cosine series unchanged and
negates the covariant components B_theta and B_phi (iota is unchanged).
For a Boozer field the spectrum is taken from |B| sampled on a uniform grid
over one field period, refined until the spectrum's tail is below
:data:`SPECTRUM_TOLERANCE` of the mean field, and modes below that
tolerance are dropped.
"""
from __future__ import annotations

import math
from dataclasses import dataclass
from typing import List, Optional, Tuple

import numpy as np

__all__ = ["SurfaceFrame", "surface_frame", "frame_field", "grid_average_nabla_s", "stellarator_symmetric",
           "SPECTRUM_TOLERANCE"]

# Relative size (to the mean |B|) of the modes a Boozer field's spectrum keeps,
# and the largest tail (modes in the outer eighth of each index range) the
# sampling grid may leave. A relative change of |B| by 1e-7 moves f_t by
# about as much, well below the 1e-4 accuracy of the flock's quadratures.
SPECTRUM_TOLERANCE = 1e-7

# Spline grid (points per angle) of the Fourier field built for a Boozer field.
N_GRID = 200

# Sampling grids (theta points over one turn, phi points over one field period), tried in order.
_GRIDS = ((64, 48), (128, 96), (256, 192))

# Grid of the <|grad s|> average of a Boozer field (points over one turn and one field period).
_NABLA_GRID = (64, 48)


@dataclass(frozen=True)
class SurfaceFrame:
    """Where and how a flock is built on a surface."""

    origin: Tuple[float, float]
    """(theta_0, phi_0) in radians: the symmetric point taken as the origin."""
    orientation: int
    """+1, or -1 when the angles are reflected (B_phi + iota*B_theta < 0 in the field's own)."""
    b_at_points: Tuple[float, float, float, float]
    """|B| at (0, 0), (pi, 0), (0, pi/nfp) and (pi, pi/nfp), in the field's unit."""

    @property
    def is_identity(self) -> bool:
        """The field's own angles: the computation runs on the field itself."""
        return self.origin == (0.0, 0.0) and self.orientation > 0


def _contour_class(m_pol: int, n_tor: int, theta: float, phi: float) -> int:
    """0 when the contour M theta - N phi = const through (theta, phi) is the one through
    the origin, 1 when it is the contour half a period away."""
    return int(round((m_pol * theta - n_tor * phi) / math.pi)) % 2


def surface_frame(field, m_pol: int, n_tor: int, iota: float, nfp: Optional[int] = None) -> SurfaceFrame:
    """The origin and orientation of the flock of helicity (m_pol, n_tor) on ``field``.

    Of the two contours of the family M theta - N phi = const that pass
    through the symmetric points, the one holding the lowest |B| is taken
    for the minimum contour. On it the origin (0, 0) is kept when it lies
    there (so quasi-symmetric fields keep their own angles); otherwise the
    point of lowest |B| on that contour is the origin. The orientation is
    the sign of B_phi + iota*B_theta (+1 when it is zero: the library then
    says what is wrong).
    """
    nfp = int(field.nfp if nfp is None else nfp)
    points: List[Tuple[float, float]] = [(0.0, 0.0), (math.pi, 0.0), (0.0, math.pi / nfp),
                                         (math.pi, math.pi / nfp)]
    b = [float(field.b_mod(t, p)) for t, p in points]
    lowest = int(np.argmin(b))
    cls = _contour_class(m_pol, n_tor, *points[lowest])
    on_contour = [k for k, pt in enumerate(points) if _contour_class(m_pol, n_tor, *pt) == cls]
    k = 0 if 0 in on_contour else min(on_contour, key=lambda j: b[j])
    b_theta, b_phi = field.covariant_components
    orientation = -1 if b_phi + iota * b_theta < 0 else 1
    return SurfaceFrame(origin=points[k], orientation=orientation, b_at_points=tuple(b))


def stellarator_symmetric(field) -> bool:
    """Whether |B| on the surface is even about the origin to within :data:`SPECTRUM_TOLERANCE`.

    A Fourier field is (cosine modes). For a Boozer field the sine part of
    the spectrum of |B| sampled on a uniform grid is compared with the mean:
    round-off leaves it near 1e-14 (1e-11 at the boundary); a non-symmetric
    equilibrium has 1e-4 and more.
    """
    from .fields import FourierField

    if isinstance(field, FourierField):
        return True
    n_theta, n_phi = _GRIDS[0]
    _, _, b = field.sample(n_theta, n_phi)
    spectrum = np.fft.fft2(b) / b.size
    return bool(2 * np.abs(spectrum.imag).max() <= SPECTRUM_TOLERANCE * abs(spectrum[0, 0].real))


def _cosine_spectrum(field) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Cosine modes (m, n per period, amplitude) of |B| of a stellarator-symmetric field."""
    for n_theta, n_phi in _GRIDS:
        _, _, b = field.sample(n_theta, n_phi)
        spectrum = np.fft.fft2(b) / b.size
        amp = np.abs(spectrum)
        mean = amp[0, 0]
        mi = np.minimum(np.arange(n_theta), n_theta - np.arange(n_theta))[:, None]
        ni = np.minimum(np.arange(n_phi), n_phi - np.arange(n_phi))[None, :]
        tail = amp[(mi >= n_theta // 2 - n_theta // 16) | (ni >= n_phi // 2 - n_phi // 16)].max()
        if 2 * tail <= SPECTRUM_TOLERANCE * mean:
            break
    m_list, n_list, a_list = [0], [0], [spectrum[0, 0].real]
    for m in range(0, n_theta // 2):
        for n in range(-(n_phi // 2) + 1, n_phi // 2):
            if m == 0 and n <= 0:
                continue
            # cos(m theta - n nfp phi) lands in the bins (m, -n) and (-m, n).
            a = 2.0 * spectrum[m, (-n) % n_phi].real
            if abs(a) >= SPECTRUM_TOLERANCE * mean:
                m_list.append(m)
                n_list.append(n)
                a_list.append(a)
    return np.array(m_list), np.array(n_list), np.array(a_list)


def frame_field(field, frame: SurfaceFrame, iota: float):
    """A :class:`~vorn.FourierField` of ``field``'s surface in the frame's angles.

    It carries ``iota``, ``r``, ``psi_tor_edge`` and ``s`` of the field.
    """
    from .fields import FourierField

    if isinstance(field, FourierField):
        m, n, amp = np.asarray(field.m), np.asarray(field.n), np.asarray(field.b_mn, dtype=float)
        n_grid = field.n_grid
    else:
        m, n, amp = _cosine_spectrum(field)
        n_grid = N_GRID
    theta_0, phi_0 = frame.origin
    sign = np.ones(amp.shape)
    if theta_0 != 0.0:
        sign *= np.where(m % 2 == 0, 1.0, -1.0)
    if phi_0 != 0.0:
        sign *= np.where(n % 2 == 0, 1.0, -1.0)
    b_theta, b_phi = field.covariant_components
    sigma = frame.orientation
    out = FourierField(m, n, amp * sign, sigma * b_theta, sigma * b_phi, nfp=field.nfp, n_grid=n_grid)
    out.iota = iota
    for name in ("s", "r", "psi_tor_edge"):
        setattr(out, name, getattr(field, name, None))
    return out


def grid_average_nabla_s(field) -> float:
    """<|grad s|> of a Boozer field in 1/m: the average over a uniform grid of Boozer
    angles with weight 1/B^2 (the Boozer Jacobian is proportional to 1/B^2)."""
    n_theta, n_phi = _NABLA_GRID
    theta = 2 * np.pi * np.arange(n_theta) / n_theta
    phi = 2 * np.pi / field.nfp * np.arange(n_phi) / n_phi
    num = den = 0.0
    for t in theta:
        for p in phi:
            b = field.b_mod(t, p)
            w = 1.0 / (b * b)
            num += field.nabla_s(t, p) * w
            den += w
    return num / den
