"""The results that rest on the deviation from omnigeneity, and what happens when its check fails.

The deviations A and B come from the Fourier modes of the per-line
quantities over the field-line label. On a stellarator-symmetric surface
delta_eta and delta_aspect_ratio are even in the label; the library checks
that their odd (sine) part vanishes and counts or stops on a failure. The
check concerns the deviation alone: A, B and the offset coefficients
Lambda_A = A dr/dA_theta sqrt(pi R/2) and Lambda_B = B dr/dA_theta pi R/2
are built from it, while f_t, lambda_LC, its remainder, Lambda_S and
nu*_crit are not (Lambda_S and nu*_crit use the flock's i_ref and eta_b,
which the check does not judge).

So a failed check of the deviation withholds those four results (NaN, with
the check's message) instead of ending the computation of the surface; the
checks of the flock's construction (stellarator symmetry of |B|, the |B|
minimum at the origin), which f_t and lambda_LC rest on, keep stopping it.
"""
from __future__ import annotations

import math
from typing import Any, Dict, Optional

import numpy as np

from .safety import unsafe_mode

__all__ = ["OFFSET_RESULTS", "offsets", "odd_part_message"]

# The results that depend on the deviation, and only those.
OFFSET_RESULTS = ("deviation_a", "deviation_b", "lambda_a", "lambda_b")

# The thresholds of the library's odd-part check (single-precision constants).
_SIN_RATIO = float(np.float32(1e-3))
_SIN_FLOOR = float(np.float32(1e-8))


def _modes(x: np.ndarray, y: np.ndarray) -> tuple:
    """Sums of |cos| and |sin| coefficients of y over the equidistant labels x (as the library's transform)."""
    n = len(y)
    k = np.arange(n // 2 + 1)[:, None]
    a = 2.0 * (y * np.cos(k * x)).sum(axis=1) / n
    b = 2.0 * (y * np.sin(k * x)).sum(axis=1) / n
    a[0] /= 2.0
    b[0] = 0.0
    if n % 2 == 0:
        a[-1] /= 2.0
        b[-1] = 0.0
    return float(np.abs(a).sum()), float(np.abs(b).sum())


def _odd(cos_part: float, sin_part: float) -> bool:
    if cos_part > _SIN_FLOOR:
        return sin_part / cos_part > _SIN_RATIO
    return sin_part > _SIN_FLOOR


def odd_part_message(flock: Any) -> str:
    """What the failed check of the deviation found, in words.

    The library decides; this reproduces its measure (sums of the absolute
    sine and cosine coefficients over the label) to name the quantity.
    """
    x = flock.xi_0
    parts = []
    for name, labels, values in (("delta aspect ratio", x, flock.delta_aspect_ratio),
                                 ("delta eta", x - flock.iota_p, flock.delta_eta)):
        cos_part, sin_part = _modes(labels, values)
        if _odd(cos_part, sin_part):
            parts.append(f"{name} (sin part {sin_part:.3g}, cos part {cos_part:.3g})")
    found = " and ".join(parts) if parts else "delta eta or delta aspect ratio"
    return (f"non-vanishing sin part of {found} over the field-line label, which a stellarator-symmetric "
            "surface cannot have: the deviation from omnigeneity and the offset coefficients are not "
            "resolved on this surface (try more field lines, another surface, or the unsafe mode "
            "for the raw values)")


def offsets(flock: Any, r: float, dr_work: float, orientation: int, unsafe: bool) -> Dict[str, Any]:
    """A, B, Lambda_A, Lambda_B of the flock, and ``offsets_withheld``.

    ``dr_work`` is dr/dA_theta in the flock's angles and ``orientation`` +1
    or -1 (reflected angles: A and B change sign back to the field's own).
    The deviation's check runs in unsafe mode, so that a failure is counted
    and not fatal. Without ``unsafe`` a failure withholds the four results
    (NaN) and ``offsets_withheld`` names the check; with ``unsafe`` the raw
    values are kept (the caller's own unsafe block reports the failure in
    ``sanity_check_failed``).
    """
    with unsafe_mode() as report:
        dev = flock.deviation()
    withheld: Optional[str] = None
    if report.failed and not unsafe:
        withheld = odd_part_message(flock)
        nan = math.nan
        return dict(deviation_a=nan, deviation_b=nan, lambda_a=nan, lambda_b=nan, offsets_withheld=withheld)
    # The library's offset formulas, in its order of operations (the same
    # numbers as Flock.offset_coefficients, without a second pass of the
    # deviation and its records).
    lambda_a = dev.a * dr_work * math.sqrt(r * 0.5 * math.pi)
    lambda_b = 0.5 * dev.b * r * math.pi * dr_work
    return dict(deviation_a=orientation * dev.a, deviation_b=orientation * dev.b, lambda_a=lambda_a,
                lambda_b=lambda_b, offsets_withheld=withheld)
