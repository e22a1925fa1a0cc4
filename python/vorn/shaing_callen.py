"""The collisionless Shaing–Callen coefficient of a surface that need not be omnigenous.

The library's lambda_LC is the coefficient of an exactly omnigenous field of
helicity (M, N); for a quasi-isodynamic field (M = 0) it is -I f_t, which
vanishes with the net toroidal current. A real field such as Wendelstein 7-X
is not exactly omnigenous, and its collisionless coefficient is the general
one (Shaing & Callen 1983; Nakajima et al. 1989; Helander, Geiger &
Maaßberg 2011):

    lambda_bB = 2 <B^2 y> + (3 <B^2> / 8) int_0^eta_b eta^2 <lambda w> / <lambda> d eta,

lambda = sqrt(1 - eta B), eta_b = 1/B_max, where y and w solve the magnetic
differential equations

    (iota d_theta + d_zeta) y = 1/2 (G d_theta - I d_zeta) B^-2,
    (iota d_theta + d_zeta) w = -(2/eta) (G d_theta - I d_zeta) (1/lambda),

both vanishing at the maximum of |B|. It reduces to G f_t / iota for a
tokamak, to f_t (M G + N I)/(iota M - N) for a quasi-symmetric field and to
-I f_t for an exactly omnigenous poloidally closed one.

:func:`general_shaing_callen` computes it from |B| sampled on the Boozer
surface (the grid is refined until |B|'s spectrum is resolved); the numerical
core is the library's ``general_sc`` module (FFTW's real transforms):

- the magnetic differential equations are solved spectrally: the mode (m, n)
  is multiplied by sigma = (G m - I n)/(iota m + n);
- the pitch integral runs over t with eta = eta_b (1 - t^2). As t -> 0,
  1/lambda peaks at the |B| maximum; the part of the peak that behaves as
  1/t is subtracted and integrated in closed form, and the rest on panels
  [t, 2t] whose grids are refined as t falls so that the peak stays
  resolved, down to the largest grid (``max_grid`` points per angle); below
  that the integrand is continued by a fit a + b ln t;
- the error estimate is the change from a computation at half the largest
  grid.

The surface averages (<B^2>, <1/B>, f_t) are uniform-grid integrals over the
surface with the Boozer Jacobian (proportional to 1/B^2); B_min and B_max
are the extremes of the trigonometric interpolant.

Denominators iota m + n vanish at rational iota: near a low-order rational
surface a few near-resonant modes can dominate the coefficient (physics of
the 1/nu limit, resolved in reality by collisions). ``resonance`` names the
near-resonant mode (|iota + n/m| < 5 % of iota) contributing most, with its
share of the sum of the modes' absolute contributions;
``resonance_dominates`` is set when it makes up at least half of the
coefficient's size.
"""
from __future__ import annotations

import math
from dataclasses import asdict, dataclass
from typing import Any, Dict, Optional, Tuple

import numpy as np

from . import _checks

__all__ = ["GeneralShaingCallen", "general_shaing_callen", "sample_surface"]

# Sampling grids of |B| (theta points over one turn, zeta points over one
# field period), tried in order until the spectrum's outer band is below
# _TAIL of the mean field.
_GRIDS = ((64, 48), (128, 96), (256, 192))
_TAIL = 1e-7


@dataclass(frozen=True)
class GeneralShaingCallen:
    """The collisionless Shaing–Callen coefficient of one surface and the surface averages it uses.

    Lengths of field components in the field's unit (T m for G and I of a
    Boozer field): ``lambda_bb``, ``y_part``, ``w_part``, ``error`` and
    ``resonance_contribution`` are in the unit of G.
    """

    lambda_bb: float
    """lambda_bB, the collisionless Shaing–Callen coefficient (T m), in the field's own orientation."""
    y_part: float
    """2 <B^2 y> (T m): the part from the pitch-independent solution y."""
    w_part: float
    """(3<B^2>/8) int eta^2 <lambda w>/<lambda> d eta (T m): the pitch integral up to the trapped–passing boundary."""
    error: float
    """Estimated numerical error of lambda_bb (T m)."""
    trapped_fraction: float
    """f_t = 1 - (3/4) <B^2> int_0^eta_b eta d eta / <lambda>, from the surface grid."""
    avg_b_squared: float
    """<B^2> (T^2)."""
    avg_inv_b: float
    """<1/B> (1/T)."""
    b_min: float
    """Smallest |B| on the surface (T)."""
    b_max: float
    """Largest |B| on the surface (T)."""
    max_point: Tuple[float, float]
    """(theta, zeta) of the |B| maximum, rad, in the field's angles."""
    sigma_local: float
    """Direction average of (G m - I n)/(iota m + n) at the |B| maximum (T m)."""
    resonance: Tuple[int, int]
    """(m, n) of the near-resonant mode contributing most ((0, 0): none); n is the toroidal mode number."""
    resonance_contribution: float
    """That mode's contribution to lambda_bb (T m)."""
    resonance_share: float
    """|contribution| / sum of |contributions| of all modes (0 to 1)."""
    n_theta: int
    """Points per poloidal turn of the finest grid."""
    n_zeta: int
    """Points per field period of the finest grid."""
    n_pitch: int
    """Pitch nodes."""

    @property
    def epsilon(self) -> float:
        """(B_max - B_min)/(B_max + B_min)."""
        return (self.b_max - self.b_min) / (self.b_max + self.b_min)

    @property
    def resonance_dominates(self) -> bool:
        """A near-resonant mode makes up at least half of the coefficient's size."""
        return self.resonance != (0, 0) and abs(self.resonance_contribution) >= 0.5 * abs(self.lambda_bb)

    def as_dict(self) -> Dict[str, Any]:
        d = asdict(self)
        d["epsilon"] = self.epsilon
        d["resonance_dominates"] = self.resonance_dominates
        return d


def sample_surface(field: Any) -> np.ndarray:
    """|B| of ``field`` on the first grid of :data:`_GRIDS` that resolves its spectrum (theta x zeta)."""
    b = None
    for n_theta, n_phi in _GRIDS:
        _, _, b = field.sample(n_theta, n_phi)
        b = np.ascontiguousarray(b, dtype=float)
        if not np.all(np.isfinite(b)) or np.any(b <= 0):
            raise ValueError("|B| on the surface is not positive and finite; the field cannot be used")
        amp = np.abs(np.fft.fft2(b)) / b.size
        mi = np.minimum(np.arange(n_theta), n_theta - np.arange(n_theta))[:, None]
        ni = np.minimum(np.arange(n_phi), n_phi - np.arange(n_phi))[None, :]
        tail = amp[(mi >= n_theta // 2 - n_theta // 16) | (ni >= n_phi // 2 - n_phi // 16)].max()
        if 2 * tail <= _TAIL * amp[0, 0]:
            break
    return b


def general_shaing_callen(field: Any, iota: Optional[float] = None, b_theta: Optional[float] = None,
                          b_phi: Optional[float] = None, *, max_grid: int = 512,
                          estimate_error: bool = True) -> GeneralShaingCallen:
    """The collisionless Shaing–Callen coefficient lambda_bB of ``field``'s surface.

    Parameters
    ----------
    field : FourierField or BoozerField
        |B| on the surface in Boozer angles.
    iota : float, optional
        Rotational transform of the surface; default the field's.
    b_theta, b_phi : float, optional
        Covariant components I and G (T m); default the field's.
    max_grid : int
        Largest number of grid points per angle (power of two, at least 64);
        the error estimate repeats the computation at half of it.
    estimate_error : bool
        Compute ``error`` (about 25 % more time).

    Returns
    -------
    GeneralShaingCallen
    """
    import _vorn_general

    if iota is None:
        iota = getattr(field, "iota", None)
        if iota is None:
            raise ValueError("iota is required for a FourierField built from modes: pass iota=...")
    iota = _checks.real("iota", iota)
    i_cov, g_cov = field.covariant_components
    g_cov = _checks.real("b_phi", g_cov if b_phi is None else b_phi)
    i_cov = _checks.real("b_theta", i_cov if b_theta is None else b_theta)
    max_grid = _checks.integer("max_grid", max_grid, minimum=64)
    b = sample_surface(field)
    r = _vorn_general.general_shaing_callen(b, int(field.nfp), g_cov, i_cov, iota, max_grid=max_grid,
                                            estimate_error=bool(estimate_error))
    err = r["error"] if estimate_error else math.nan
    return GeneralShaingCallen(
        lambda_bb=r["lambda_bb"], y_part=r["y_part"], w_part=r["w_part"], error=err,
        trapped_fraction=r["trapped_fraction"], avg_b_squared=r["avg_b_squared"], avg_inv_b=r["avg_inv_b"],
        b_min=r["b_min"], b_max=r["b_max"], max_point=tuple(r["max_point"]), sigma_local=r["sigma_local"],
        resonance=tuple(int(v) for v in r["resonance"]), resonance_contribution=r["resonance_contribution"],
        resonance_share=r["resonance_share"], n_theta=r["n_theta"], n_zeta=r["n_zeta"], n_pitch=r["n_pitch"])
