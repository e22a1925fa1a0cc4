"""The bootstrap current <j·B> over the flux surfaces of an equilibrium.

Each worker process loads the equilibrium once; on every surface it
computes the coefficients (the flock's trapped fraction among them) and the
geometry of the equivalent tokamak (:func:`surface_geometry`). The parent
then forms <j·B> from the kinetic profiles with Redl's fits
(:func:`vorn.redl.current_from_geometry`).
"""
from __future__ import annotations

import math
import os
from dataclasses import dataclass
from typing import Any, Dict, List, Optional, Sequence

import numpy as np

from . import _checks
from .coefficients import BootstrapCoefficients, bootstrap_coefficients
from .kinetic import KineticProfileError, KineticProfiles
from .redl import COLLISIONALITY_MODES, current_from_geometry, geometric_factor
from .current import BootstrapCurrent

__all__ = ["SurfaceGeometry", "surface_geometry", "run_current", "BootstrapCurrent", "current_from_geometry"]

# The worker operation of one surface ("package.module:function" names are
# imported by the worker itself).
OPERATION = "vorn.bootstrap:surface_geometry_operation"


@dataclass(frozen=True)
class SurfaceGeometry:
    """What the current needs from one flux surface, besides the profiles.

    b_theta = I and b_phi = G (T m) are the Boozer covariant components in
    the file's orientation, iota the surface's rotational transform, psi_a
    (Wb) the boundary toroidal flux / 2 pi signed so that sqrt(g) =
    psi_a (G + iota I)/B^2, b_min and b_max (T) the extremes of |B|,
    epsilon = (b_max - b_min)/(b_max + b_min), avg_inv_b (1/T) = <1/B> and
    r = (G + iota I) <1/B> (m).
    """

    coefficients: BootstrapCoefficients
    iota: float
    b_theta: float
    b_phi: float
    psi_a: float
    b_min: float
    b_max: float
    epsilon: float
    avg_inv_b: float
    r: float
    geometric_factor: float


def _refined_extreme(b: np.ndarray, i: int, j: int) -> float:
    """|B| at a grid extreme, moved to the vertex of the parabola through its neighbours (per angle)."""
    value = b[i, j]
    for lo, hi in ((b[i - 1, j], b[(i + 1) % b.shape[0], j]), (b[i, j - 1], b[i, (j + 1) % b.shape[1]])):
        curvature = hi - 2 * value + lo
        if curvature != 0.0:
            value -= (hi - lo) ** 2 / (8 * curvature)
    return float(value)


def surface_geometry(field: Any, coefficients: BootstrapCoefficients, n_theta: int = 64, n_phi: int = 64, *,
                     iota: Optional[float] = None, psi_tor_edge: Optional[float] = None) -> SurfaceGeometry:
    """The equivalent-tokamak geometry of the field's surface.

    |B| is sampled on a uniform Boozer grid over one field period. The
    Boozer Jacobian is proportional to 1/B^2, so the flux-surface average
    of Q is sum Q B^-2 / sum B^-2 (spectrally accurate for a periodic
    integrand); the extremes of |B| are refined by a parabola through the
    grid neighbours. ``iota`` and ``psi_tor_edge`` (Wb) default to the
    field's own (a field built from Fourier modes carries neither).
    """
    _, _, b = field.sample(n_theta, n_phi)
    weight = b**-2
    avg_inv_b = float((weight / b).sum() / weight.sum())
    i, j = np.unravel_index(int(np.argmax(b)), b.shape)
    b_max = _refined_extreme(b, i, j)
    i, j = np.unravel_index(int(np.argmin(b)), b.shape)
    b_min = _refined_extreme(b, i, j)
    b_theta, b_phi = field.covariant_components
    iota = float(field.iota if iota is None else iota)
    # The flux with the sign of the Boozer Jacobian: <j·B> is then the same
    # for either orientation of the coordinates.
    sign = coefficients.sign_sqrtg * math.copysign(1.0, b_phi + iota * b_theta)
    psi_a = abs(float(field.psi_tor_edge if psi_tor_edge is None else psi_tor_edge)) * sign
    m, n = coefficients.m_pol, coefficients.n_tor
    return SurfaceGeometry(coefficients=coefficients, iota=iota, b_theta=float(b_theta), b_phi=float(b_phi),
                           psi_a=psi_a, b_min=b_min, b_max=b_max, epsilon=(b_max - b_min) / (b_max + b_min),
                           avg_inv_b=avg_inv_b, r=float((b_phi + iota * b_theta) * avg_inv_b),
                           geometric_factor=float(geometric_factor(m, n, iota, b_theta, b_phi)))


def surface_geometry_operation(state: Any, source: Any, s: float, helicity: Any, max_fieldlines: int,
                               n_eta: int, unsafe: bool = False) -> SurfaceGeometry:
    """Worker operation: coefficients and geometry of the surface s.

    The current needs the flock's trapped fraction, not the deviation from
    omnigeneity, which enters only the offsets reported beside it. The
    sanity checks of the flock's construction (stellarator symmetry, the
    |B| minimum at the origin) guard f_t and stop the surface (unless
    ``unsafe``); a failed odd-part check of the deviation withholds the
    offsets of the surface (``offsets_withheld`` of its coefficients), not
    its current.
    """
    from .coefficients import resolve_helicity

    f = state.field_at(source, s)
    m_pol, n_tor = resolve_helicity(f, helicity)
    c = bootstrap_coefficients(f, m_pol, n_tor, max_fieldlines=max_fieldlines, n_eta=n_eta, unsafe=unsafe)
    return surface_geometry(f, c)


def run_current(eq: Any, s_values: Sequence[float], profiles: KineticProfiles, helicity: Any = "auto", *,
                collisionality: str = "finite", max_fieldlines: int = 64, n_eta: int = 100,
                workers: Optional[int] = None, progress: Any = True, unsafe: bool = False) -> BootstrapCurrent:
    """<j·B> of ``eq`` on the surfaces ``s_values``; see :meth:`vorn.Equilibrium.bootstrap_current`."""
    from ._pool import Task
    from ._progress import make_progress
    from .equilibrium import _cpu_count

    if not isinstance(profiles, KineticProfiles):
        raise TypeError(f"profiles must be a vorn.KineticProfiles, got {type(profiles).__name__}: "
                        "vorn.KineticProfiles(ne=..., Te=...)")
    if collisionality not in COLLISIONALITY_MODES:
        raise ValueError(f"collisionality must be one of {COLLISIONALITY_MODES}, got {collisionality!r}")
    if isinstance(s_values, (str, bytes)) or not hasattr(s_values, "__iter__"):
        raise TypeError("s_values must be a sequence of flux surfaces, e.g. numpy.linspace(0.1, 0.9, 9)")
    s_list = [_checks.flux_surface(f"s[{k}]", s) for k, s in enumerate(np.asarray(s_values, dtype=float).ravel())]
    profiles.check(s_list)
    args = eq._coefficient_args(helicity, max_fieldlines, n_eta, unsafe)
    workers = _checks.integer("workers", _cpu_count() if workers is None else workers, minimum=1)
    source = eq.source
    tasks = [Task(source, OPERATION, dict(s=s, **args),
                  f"bootstrap_current(s={s!r}, helicity={args['helicity']!r})") for s in s_list]
    geometry: List[Optional[SurfaceGeometry]] = [None] * len(s_list)
    errors: Dict[int, BaseException] = {}
    path = str(getattr(eq, "path", "") or source.describe())
    bar = make_progress(progress, len(s_list), f"vorn current {os.path.basename(path)}")

    def done(k: int, outcome: Any) -> None:
        kind, value = outcome
        if kind == "ok":
            geometry[k] = value
        else:
            errors[int(k)] = value
        bar.step(kind == "ok")

    def result(complete: bool) -> BootstrapCurrent:
        return assemble(s_list, geometry, profiles, collisionality, dict(errors), path, complete)

    if s_list:
        from .profile import run_surface_tasks

        run_surface_tasks(eq, tasks, workers, done, bar, result, f"a bootstrap current of {len(s_list)} surfaces")
    else:
        bar.close()
    return result(True)


def assemble(s_list: Sequence[float], geometry: Sequence[Optional[SurfaceGeometry]], profiles: KineticProfiles,
             collisionality: str, errors: Dict[int, BaseException], source: str,
             complete: bool = True) -> BootstrapCurrent:
    """The current of the surfaces whose geometry is known; the others stay NaN (with their error)."""
    n = len(s_list)
    s = np.array(s_list, dtype=float)

    def column(name: str) -> np.ndarray:
        return np.array([getattr(g, name) if g is not None else math.nan for g in geometry], dtype=float)

    cols = {name: column(name) for name in ("iota", "b_theta", "b_phi", "psi_a", "b_min", "b_max", "epsilon",
                                            "avg_inv_b", "r", "geometric_factor")}
    coefficients = [g.coefficients if g is not None else None for g in geometry]
    f_t = np.array([c.trapped_fraction if c is not None else math.nan for c in coefficients])
    m = np.array([c.m_pol if c is not None else 0 for c in coefficients], dtype=float)
    nt = np.array([c.n_tor if c is not None else 0 for c in coefficients], dtype=float)
    ok = np.array([g is not None for g in geometry], dtype=bool)
    nan = np.full(n, math.nan)
    terms = {k: nan.copy() for k in ("j_dot_b", "nu_e_star", "nu_i_star", "L31", "L32", "L34", "alpha",
                                     "pressure", "pressure_derivative")}
    collisionless = np.zeros(n, dtype=bool)
    if ok.any():
        # One surface at a time: a surface without plasma fails alone.
        for k in np.flatnonzero(ok):
            r = current_from_geometry(s[k:k + 1], profiles, trapped_fraction=f_t[k:k + 1],
                                      geometric_factor=cols["geometric_factor"][k:k + 1], r=cols["r"][k:k + 1],
                                      epsilon=cols["epsilon"][k:k + 1], iota=cols["iota"][k:k + 1],
                                      helicity=(m[k], nt[k]), psi_tor_edge=cols["psi_a"][k],
                                      collisionality=collisionality)
            for name in terms:
                terms[name][k] = getattr(r, name)[0]
            collisionless[k] = bool(r.collisionless[0])
            if not math.isfinite(terms["j_dot_b"][k]):
                ne, te, ti, _ = (float(v[0]) for v in profiles.values(s[k:k + 1]))
                errors[int(k)] = KineticProfileError(
                    f"no current on s = {s[k]:g}: n_e = {ne:g} m^-3, T_e = {te:g} eV, T_i = {ti:g} eV; the "
                    "current needs a positive density and temperatures on the surface")
    return BootstrapCurrent(s=s, coefficients=coefficients, collisionality=collisionality,
                            collisionless=collisionless, helicity=np.stack([m, nt], axis=1).astype(int),
                            trapped_fraction=f_t, errors=errors, source=source, complete=complete,
                            profiles=profiles, **cols, **terms)
