"""Choice of the helicity (M_pol, N_tor) of the |B| contours from the field.

A near-omnigenous field has one Fourier harmonic of |B| that dominates all
others (besides the mean): cos(theta) in quasi-axisymmetry, cos(M theta -
nfp phi) in quasi-helical symmetry, cos(nfp phi) in mirror-like
(quasi-isodynamic) fields. Its helicity fixes the family of |B| contours on
which the flock of field lines is built. The library writes a contour family
as M_pol*theta - N_tor*phi = const with N_tor = nfp or (M_pol, N_tor) = (1, 0),
so the harmonic cos(m theta - n nfp phi) of a Fourier field (n counted per
field period) belongs to

    n = 0            -> (1, 0)        (any m >= 1: contours of theta)
    n = +1           -> (m, nfp)
    n = -1           -> (-m, nfp)     (cos(m theta + nfp phi) = cos(-m theta - nfp phi))

and harmonics of higher n, whose contours the library cannot follow, count
only as competitors.
"""
from __future__ import annotations

from math import gcd
from typing import List, Tuple

import numpy as np

__all__ = ["choose_helicity", "helicity_spectrum", "NoDominantHelicityError", "DOMINANCE"]

# The chosen harmonic must be at least this many times larger than the
# largest harmonic of any other contour family.
DOMINANCE = 1.5

# Grid of Boozer angles over one poloidal turn and one field period; it
# resolves harmonics up to m = 15 and n = 15 per period without aliasing.
_N_THETA = 32
_N_PHI = 32


class NoDominantHelicityError(ValueError):
    """No single |B| harmonic dominates, so the helicity cannot be chosen."""


def helicity_spectrum(field, n_theta: int = _N_THETA, n_phi: int = _N_PHI) -> List[Tuple[int, int, float]]:
    """Harmonics of |B| on the field's surface, largest first.

    Returns
    -------
    list of (m, n, amplitude)
        Poloidal m >= 0 and toroidal n per field period (n > 0 when m = 0),
        amplitude of cos/sin(m theta - n nfp phi) in the field's unit; the
        mean (0, 0) is left out.
    """
    return _spectrum(field, n_theta, n_phi)[1]


def _spectrum(field, n_theta: int, n_phi: int) -> Tuple[float, List[Tuple[int, int, float]]]:
    _, _, b = field.sample(n_theta, n_phi)
    spectrum = np.fft.fft2(b) / b.size
    out = []
    for m in range(0, n_theta // 2):
        for n in range(-(n_phi // 2) + 1, n_phi // 2):
            if m == 0 and n <= 0:
                continue
            # cos(m theta - n nfp phi) lands in the bin (m, -n) of the transform.
            out.append((m, n, 2.0 * abs(spectrum[m, (-n) % n_phi])))
    out.sort(key=lambda h: -h[2])
    return float(spectrum[0, 0].real), out


def _family(m: int, n: int, nfp: int) -> Tuple[int, int]:
    """The contour family (M, N) of the harmonic (m, n), N counted over the torus.

    The pair is reduced by the common divisor and signed so that N > 0, or
    M > 0 when N = 0: cos(2 theta) belongs to (1, 0), cos(2 theta - 2 nfp phi)
    to (1, nfp).
    """
    big_n = n * nfp
    g = gcd(m, big_n) or 1
    fm, fn = m // g, big_n // g
    if fn < 0 or (fn == 0 and fm < 0):
        fm, fn = -fm, -fn
    return fm, fn


def choose_helicity(field) -> Tuple[int, int]:
    """The helicity of the dominant |B| harmonic of ``field`` on its surface.

    |B| is sampled on a 32 x 32 grid of Boozer angles over one poloidal
    turn and one field period and transformed; the largest harmonic other
    than the mean whose contours the library can follow gives the helicity,
    in the library's sign convention (contours M_pol*theta - N_tor*phi =
    const, N_tor = nfp, or (1, 0)).

    Returns
    -------
    (m_pol, n_tor) : tuple of int

    Raises
    ------
    NoDominantHelicityError (a ValueError)
        When that harmonic is not at least 1.5 times larger than the largest
        harmonic of any other contour family; the message names the two and
        asks for an explicit ``helicity=(M_pol, N_tor)``.
    """
    nfp = int(field.nfp)
    mean, harmonics = _spectrum(field, _N_THETA, _N_PHI)
    accepted = [(m, n, a) for m, n, a in harmonics if abs(n) <= 1]
    if not accepted or accepted[0][2] <= 1e-10 * abs(mean):
        raise NoDominantHelicityError(
            "|B| is constant on the surface, so no helicity can be chosen: give "
            "helicity=(M_pol, N_tor) explicitly")
    m, n, amp = accepted[0]
    family = _family(m, n, nfp)
    rivals = [h for h in harmonics if _family(h[0], h[1], nfp) != family]
    if rivals and amp < DOMINANCE * rivals[0][2]:
        r = rivals[0]
        raise NoDominantHelicityError(
            f"no |B| harmonic dominates on this surface: the two largest are "
            f"(m, n) = ({m}, {n}) with {amp:.4g} and ({r[0]}, {r[1]}) with {r[2]:.4g} "
            f"(n per field period, nfp = {nfp}; helicity needs a ratio of at least {DOMINANCE}). "
            "Give helicity=(M_pol, N_tor) explicitly, e.g. (1, 0) for quasi-axisymmetry, "
            f"(1, {nfp}) or (-1, {nfp}) for quasi-helical symmetry, (0, {nfp}) for a mirror-like field")
    if n == 0:
        return 1, 0
    return (m if n > 0 else -m), nfp
