"""Choice of the helicity (M_pol, N_tor) of the |B| contours from the field.

The library writes a contour family as M_pol*theta - N_tor*phi = const with
N_tor = nfp (M_pol = 0: contours closing poloidally, as in mirror-like,
quasi-isodynamic fields; M_pol = +-1: helical) or (M_pol, N_tor) = (1, 0)
(contours closing toroidally: quasi-axisymmetry). ``helicity="auto"``
decides in three steps, the first that gives an answer wins:

1. **Topology of the contours.** The sub-level sets {B <= B_min + f dB} and
   the super-level sets {B >= B_max - f dB} (dB = B_max - B_min) for
   f = 0.1, 0.2, ..., 0.5 are bands that wind around the torus the way the
   contours do (see :mod:`vorn._contours`). A band winding once poloidally
   and k field periods toroidally belongs to (k, nfp): k = 0 closes
   poloidally, (0, nfp); a band closing toroidally gives (1, 0). The
   topology is clear when one family is seen, first at f <= 0.3, and no
   level set at f <= 0.5 percolates in two directions at once.
2. **The dominant harmonic**, as the contours of cos(m theta - n nfp phi)
   belong to (1, 0) for n = 0, (m, nfp) for n = +1 and (-m, nfp) for n = -1;
   it must be 1.5 times larger than any harmonic of another family.
3. **Where the extremes sit.** A stellarator-symmetric field has its |B|
   extremes' contours through the symmetric points (0 or pi, 0 or pi/nfp).
   When the largest and smallest |B| of these points lie at the same theta
   on the two planes phi = 0 and phi = pi/nfp, the field is a mirror:
   (0, nfp); at the same phi and opposite theta, (1, 0). This decides
   Wendelstein 7-X beyond the axis, whose |B| maximum and minimum are
   islands elongated obliquely between the mirror and the helical
   direction, so that neither the level sets nor a single harmonic decide.

Otherwise :class:`NoDominantHelicityError` says what each step saw.
"""
from __future__ import annotations

import math
from math import gcd
from typing import List, Optional, Tuple

import numpy as np

from ._contours import level_set_windings

__all__ = ["choose_helicity", "helicity_spectrum", "NoDominantHelicityError", "DOMINANCE"]

# The chosen harmonic must be at least this many times larger than the
# largest harmonic of any other contour family.
DOMINANCE = 1.5

# Levels (fractions f of the |B| range from either extreme) whose level sets
# are examined, the largest f at which the family must first be seen, and
# the grid (points per angle over one turn and one field period).
TOPOLOGY_LEVELS = (0.1, 0.2, 0.3, 0.4, 0.5)
TOPOLOGY_FIRST = 0.3
_N_TOPOLOGY = 48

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


def _harmonic_choice(field, nfp: int) -> Tuple[Optional[Tuple[int, int]], str]:
    """Step 2: the family of the dominant harmonic, or None and what was seen."""
    mean, harmonics = _spectrum(field, _N_THETA, _N_PHI)
    accepted = [(m, n, a) for m, n, a in harmonics if abs(n) <= 1]
    if not accepted or accepted[0][2] <= 1e-10 * abs(mean):
        return None, "constant"
    m, n, amp = accepted[0]
    family = _family(m, n, nfp)
    rivals = [h for h in harmonics if _family(h[0], h[1], nfp) != family]
    if rivals and amp < DOMINANCE * rivals[0][2]:
        r = rivals[0]
        return None, (f"no |B| harmonic dominates: the two largest are (m, n) = ({m}, {n}) with {amp:.4g} "
                      f"and ({r[0]}, {r[1]}) with {r[2]:.4g} (n per field period; a ratio of at least "
                      f"{DOMINANCE} is needed)")
    if n == 0:
        return (1, 0), ""
    return ((m if n > 0 else -m), nfp), ""


def _winding_family(winding: Tuple[int, int], nfp: int) -> Optional[Tuple[int, int]]:
    """The family (M, N) of a band winding a times poloidally per b field periods."""
    a, b = winding
    if a == 0:
        return (1, 0)
    if b % a:
        return None
    return (b // a, nfp)


def _topology_choice(field, nfp: int) -> Tuple[Optional[Tuple[int, int]], str]:
    """Step 1: the family of the level sets' bands, or None and what was seen."""
    _, _, b = field.sample(_N_TOPOLOGY, _N_TOPOLOGY)
    lo, hi = float(b.min()), float(b.max())
    seen = []
    families = set()
    first = None
    both_ways = False
    for f in TOPOLOGY_LEVELS:
        for side, mask in (("B <= B_min", b <= lo + f * (hi - lo)), ("B >= B_max", b >= hi - f * (hi - lo))):
            windings = set(level_set_windings(mask)) - {(0, 0)}
            if not windings:
                continue
            for w in windings:
                if w is None:
                    both_ways = True
                    seen.append(f"{side} {'+' if side[2] == '<' else '-'} {f:g} dB: winds both ways")
                    continue
                fam = _winding_family(w, nfp)
                families.add(fam)
                first = f if first is None else first
                seen.append(f"{side} {'+' if side[2] == '<' else '-'} {f:g} dB: winds {w[0]} poloidal turn(s) "
                            f"per {w[1]} field period(s)")
    text = "; ".join(seen) if seen else "no level set up to half the |B| range winds around the torus"
    if len(families) == 1 and not both_ways and first <= TOPOLOGY_FIRST and None not in families:
        return families.pop(), text
    return None, text


def _extremes_choice(field, nfp: int) -> Tuple[Optional[Tuple[int, int]], str]:
    """Step 3: mirror or axisymmetric-like from where the extremes of the symmetric points sit."""
    points = [(0.0, 0.0), (math.pi, 0.0), (0.0, math.pi / nfp), (math.pi, math.pi / nfp)]
    b = [float(field.b_mod(t, p)) for t, p in points]
    hi, lo = points[int(np.argmax(b))], points[int(np.argmin(b))]
    text = ("|B| at (theta, phi) = (0, 0), (pi, 0), (0, pi/nfp), (pi, pi/nfp): "
            + ", ".join(f"{v:.5g}" for v in b))
    if hi[0] == lo[0] and hi[1] != lo[1]:
        return (0, nfp), text
    if hi[1] == lo[1] and hi[0] != lo[0]:
        return (1, 0), text
    return None, text


def choose_helicity(field) -> Tuple[int, int]:
    """The helicity of the |B| contours of ``field`` on its surface.

    The three steps of this module's description: the topology of the
    level sets, the dominant harmonic, the position of the extremes; the
    result is in the library's sign convention (contours M_pol*theta -
    N_tor*phi = const, N_tor = nfp, or (1, 0)).

    Returns
    -------
    (m_pol, n_tor) : tuple of int

    Raises
    ------
    NoDominantHelicityError (a ValueError)
        When no step decides; the message says what each saw and asks for
        an explicit ``helicity=(M_pol, N_tor)``.
    """
    nfp = int(field.nfp)
    topo, topo_text = _topology_choice(field, nfp)
    if topo is not None:
        return topo
    harm, harm_text = _harmonic_choice(field, nfp)
    if harm_text == "constant":
        raise NoDominantHelicityError(
            "|B| is constant on the surface, so no helicity can be chosen: give "
            "helicity=(M_pol, N_tor) explicitly")
    if harm is not None:
        return harm
    ext, ext_text = _extremes_choice(field, nfp)
    if ext is not None:
        return ext
    raise NoDominantHelicityError(
        f"the helicity of the |B| contours is not clear on this surface (nfp = {nfp}). Contour topology: "
        f"{topo_text}. Harmonics: {harm_text}. Extremes: {ext_text} (largest and smallest neither on one "
        "theta nor on one phi). Give helicity=(M_pol, N_tor) explicitly, e.g. (1, 0) for quasi-axisymmetry, "
        f"(1, {nfp}) or (-1, {nfp}) for quasi-helical symmetry, (0, {nfp}) for a mirror-like field")
