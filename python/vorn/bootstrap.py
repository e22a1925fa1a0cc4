"""The bootstrap current <j·B> over the flux surfaces of an equilibrium.

Each worker process loads the equilibrium once; on every surface it
computes the coefficients and the geometry of the equivalent tokamak
(:func:`surface_geometry`). The parent then forms <j·B> from the kinetic
profiles with Redl's fits (:func:`vorn.redl.current_from_geometry`) and
flags the surfaces where the collisionless coefficient does not hold
(:data:`vorn.current.VALIDITY_FLAGS`).

The geometric factor is the surface's own Shaing–Callen coefficient
divided by its trapped fraction, g = lambda_bB / f_t (T m), which holds for
a field that is not omnigenous (Wendelstein 7-X) as well; on a
quasi-symmetric or axisymmetric surface it is the omnigenous factor
(M G + N I)/(iota M - N), reported beside it as ``geometric_factor_omnigenous``.
Where the coefficients carry no lambda_bB, the omnigenous factor is used.
"""
from __future__ import annotations

import math
import os
from dataclasses import dataclass
from typing import Any, Dict, List, Optional, Sequence

import numpy as np

from . import _checks
from .coefficients import BootstrapCoefficients, bootstrap_coefficients
from .kinetic import KineticProfiles
from .redl import COLLISIONALITY_MODES, current_from_geometry, geometric_factor
from .current import BootstrapCurrent

__all__ = ["SurfaceGeometry", "surface_geometry", "run_current", "BootstrapCurrent", "current_from_geometry"]

# The worker operation of one surface ("package.module:function" names are
# imported by the worker itself).
OPERATION = "vorn.bootstrap:surface_geometry_operation"

# A plasma inside s < UNIT_SLIP_EDGE with a density below UNIT_SLIP_DENSITY
# (m^-3) or a temperature below UNIT_SLIP_TEMPERATURE (eV) is most likely a
# profile given in other units (10^20 m^-3, keV): flagged, with a warning.
UNIT_SLIP_EDGE = 0.9
UNIT_SLIP_DENSITY = 1e17
UNIT_SLIP_TEMPERATURE = 50.0

# The geometric factor: the surface's own collisionless coefficient over its
# trapped fraction, or the factor of an omnigenous field of its helicity.
COEFFICIENT_MODES = ("general", "omnigenous")


@dataclass(frozen=True)
class SurfaceGeometry:
    """What the current needs from one flux surface, besides the profiles.

    b_theta = I and b_phi = G (T m) are the Boozer covariant components in
    the file's orientation, iota the surface's rotational transform, psi_a
    (Wb) the boundary toroidal flux / 2 pi signed so that sqrt(g) =
    psi_a (G + iota I)/B^2, b_min and b_max (T) the extremes of |B|,
    epsilon = (b_max - b_min)/(b_max + b_min), avg_inv_b (1/T) = <1/B> and
    r = abs(G + iota I) <1/B> (m), the same for either direction of B.
    ``geometric_factor`` = lambda_bB / f_t (T m) where the coefficients
    carry lambda_bB, else the omnigenous factor; ``geometric_factor_omnigenous``
    = (M G + N I)/(iota M - N) (T m) always.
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
    geometric_factor_omnigenous: float = math.nan


def _refined_extreme(b: np.ndarray, i: int, j: int) -> float:
    """|B| at a grid extreme, moved to the vertex of the parabola through its neighbours (per angle)."""
    value = b[i, j]
    for lo, hi in ((b[i - 1, j], b[(i + 1) % b.shape[0], j]), (b[i, j - 1], b[i, (j + 1) % b.shape[1]])):
        curvature = hi - 2 * value + lo
        if curvature != 0.0:
            value -= (hi - lo) ** 2 / (8 * curvature)
    return float(value)


def _general_coefficient(c: BootstrapCoefficients) -> Optional[float]:
    """lambda_bB in T m from the coefficients, or None when they do not carry it.

    Next to a low-order rational surface the collisionless coefficient of a
    field that is not omnigenous can be dominated by one near-resonant mode,
    whose denominator iota m + n nearly vanishes (the 1/nu limit diverges
    there; at finite collisionality the current stays finite). Such a
    surface keeps its coefficient and is flagged (``resonance``): replacing
    it by the omnigenous factor would drop the current of a field such as
    Wendelstein 7-X, where most surfaces are flagged at some level.
    """
    lambda_bb = getattr(c, "lambda_bb", None)
    if lambda_bb is None or c.dr_datheta == 0.0 or not math.isfinite(c.dr_datheta):
        return None
    return float(lambda_bb) / float(c.dr_datheta)


def surface_geometry(field: Any, coefficients: BootstrapCoefficients, n_theta: int = 64, n_phi: int = 64, *,
                     iota: Optional[float] = None, psi_tor_edge: Optional[float] = None) -> SurfaceGeometry:
    """The equivalent-tokamak geometry of the field's surface.

    <1/B>, B_min, B_max and epsilon are the coefficients' own surface
    integrals where they carry them (the general Shaing–Callen coefficient
    does). Otherwise |B| is sampled on a uniform Boozer grid over one field
    period: the Boozer Jacobian is proportional to 1/B^2, so the
    flux-surface average of Q is sum Q B^-2 / sum B^-2 (spectrally accurate
    for a periodic integrand), and the extremes of |B| are refined by a
    parabola through the grid neighbours. ``iota`` and ``psi_tor_edge``
    (Wb) default to the field's own (a field built from Fourier modes
    carries neither).

    R = abs(G + iota I) <1/B> takes the magnitude: reversing B (G and I
    negated, the toroidal flux too) leaves the plasma, and with it R and
    the collisionalities, unchanged.
    """
    c = coefficients
    if all(math.isfinite(float(getattr(c, name, math.nan))) for name in ("avg_inv_b", "b_min", "b_max")):
        avg_inv_b, b_min, b_max = float(c.avg_inv_b), float(c.b_min), float(c.b_max)
    else:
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
    # for either orientation of the coordinates and either direction of B.
    sign = c.sign_sqrtg * math.copysign(1.0, b_phi + iota * b_theta)
    psi_a = abs(float(field.psi_tor_edge if psi_tor_edge is None else psi_tor_edge)) * sign
    omnigenous = float(geometric_factor(c.m_pol, c.n_tor, iota, b_theta, b_phi))
    lambda_bb = _general_coefficient(c)
    f_t = float(c.trapped_fraction)
    general = lambda_bb / f_t if lambda_bb is not None and f_t > 0.0 else None
    return SurfaceGeometry(coefficients=c, iota=iota, b_theta=float(b_theta), b_phi=float(b_phi),
                           psi_a=psi_a, b_min=b_min, b_max=b_max, epsilon=(b_max - b_min) / (b_max + b_min),
                           avg_inv_b=avg_inv_b, r=float(abs(b_phi + iota * b_theta) * avg_inv_b),
                           geometric_factor=omnigenous if general is None else float(general),
                           geometric_factor_omnigenous=omnigenous)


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
                workers: Optional[int] = None, progress: Any = True, unsafe: bool = False,
                coefficient: str = "general") -> BootstrapCurrent:
    """<j·B> of ``eq`` on the surfaces ``s_values``; see :meth:`vorn.Equilibrium.bootstrap_current`.

    The collisionalities take the connection length of the equivalent
    tokamak, 2 pi q R with q = 1/abs(M iota - N) (:func:`vorn.redl.connection_safety_factor`):
    for quasi-isodynamic contours (M = 0, N = nfp) a field line runs one
    field period from mirror to mirror, L_c = 2 pi R / nfp, rather than
    the collisionless limit; ``collisionality="collisionless"`` gives nu* = 0.

    ``coefficient="general"`` takes g = lambda_bB / f_t, the surface's own
    collisionless coefficient (any field; flagged where a resonance
    dominates it); ``"omnigenous"`` takes (M G + N I)/(iota M - N)
    of the surface's helicity, the equivalent tokamak of a quasi-symmetric
    field, which stays smooth as iota crosses rational values (the choice
    for a self-consistent loop on a nearly quasi-symmetric boundary).
    """
    from ._pool import Task
    from ._progress import make_progress
    from .equilibrium import _cpu_count

    if not isinstance(profiles, KineticProfiles):
        raise TypeError(f"profiles must be a vorn.KineticProfiles, got {type(profiles).__name__}: "
                        "vorn.KineticProfiles(ne=..., Te=...)")
    if collisionality not in COLLISIONALITY_MODES:
        raise ValueError(f"collisionality must be one of {COLLISIONALITY_MODES}, got {collisionality!r}")
    if coefficient not in COEFFICIENT_MODES:
        raise ValueError(f"coefficient must be one of {COEFFICIENT_MODES}, got {coefficient!r}")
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
        return assemble(s_list, geometry, profiles, collisionality, dict(errors), path, complete,
                        coefficient=coefficient)

    if s_list:
        from .profile import run_surface_tasks

        run_surface_tasks(eq, tasks, workers, done, bar, result, f"a bootstrap current of {len(s_list)} surfaces")
    else:
        bar.close()
    return result(True)


def _internal_error(s: float, g: SurfaceGeometry, f_t: float) -> ArithmeticError:
    """A <j·B> that is not finite although the profiles passed their check: the geometry is at fault."""
    return ArithmeticError(
        f"<j·B> is not finite on s = {s!r} although the profiles are valid there: the surface's geometry "
        f"gave f_t = {f_t:.6g}, g = {g.geometric_factor:.6g} T m, R = {g.r:.6g} m, epsilon = {g.epsilon:.6g}, "
        f"psi_a = {g.psi_a:.6g} Wb, iota = {g.iota:.6g}. This is a fault of the computation, not of the "
        "profiles: raise max_fieldlines or n_eta, or report the surface")


def validity_flags(s: np.ndarray, ok: np.ndarray, nu_e: np.ndarray, nu_e_r: np.ndarray, nu_star_crit: np.ndarray,
                   resonance: np.ndarray, profiles: KineticProfiles) -> Dict[str, np.ndarray]:
    """Where the collisionless coefficient does not hold, one boolean array per
    :data:`vorn.current.VALIDITY_FLAGS` entry (False on a failed surface).

    ``nu_e`` is nu_e* of the equivalent tokamak (Redl's fits hold for
    nu_e* < 1), ``nu_e_r`` the electron collisionality normalised with the
    major radius R, the convention of ``nu_star_crit``.

    The collisionality flags need a plasma: where the density or a
    temperature is zero (an edge where the profiles vanish) there is no
    current to judge.
    """
    ne, te, ti, _ = profiles.values(s) if s.size else (np.empty(0),) * 4
    plasma = ok & (ne > 0) & (te > 0) & (ti > 0)
    with np.errstate(invalid="ignore"):
        flags = {
            "collisional": plasma & (nu_e >= 1.0),
            "below_nu_star_crit": plasma & np.isfinite(nu_star_crit) & (nu_e_r < nu_star_crit),
            "resonance": ok & resonance,
            "unit_slip": ok & (s < UNIT_SLIP_EDGE) & ((ne < UNIT_SLIP_DENSITY) | (te < UNIT_SLIP_TEMPERATURE)
                                                     | (ti < UNIT_SLIP_TEMPERATURE)),
        }
    return {name: np.asarray(v, dtype=bool) for name, v in flags.items()}


def assemble(s_list: Sequence[float], geometry: Sequence[Optional[SurfaceGeometry]], profiles: KineticProfiles,
             collisionality: str, errors: Dict[int, BaseException], source: str,
             complete: bool = True, coefficient: str = "general") -> BootstrapCurrent:
    """The current of the surfaces whose geometry is known; the others stay NaN (with their error).

    Flags the surfaces where the collisionless coefficient does not hold
    (:func:`validity_flags`) and warns (:class:`vorn.current.ValidityWarning`)
    where the profiles look like a slip of units.
    """
    n = len(s_list)
    s = np.array(s_list, dtype=float)

    def column(name: str) -> np.ndarray:
        return np.array([getattr(g, name) if g is not None else math.nan for g in geometry], dtype=float)

    cols = {name: column(name) for name in ("iota", "b_theta", "b_phi", "psi_a", "b_min", "b_max", "epsilon",
                                            "avg_inv_b", "r", "geometric_factor", "geometric_factor_omnigenous")}
    if coefficient == "omnigenous":
        cols["geometric_factor"] = cols["geometric_factor_omnigenous"].copy()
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
        # One surface at a time: a surface whose geometry fails does so alone.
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
                errors[int(k)] = _internal_error(float(s[k]), geometry[k], float(f_t[k]))
    computed = ok & np.array([k not in errors for k in range(n)], dtype=bool)

    def beside(name: str, default: Any) -> np.ndarray:
        return np.array([getattr(c, name, default) if c is not None else default for c in coefficients])

    result = BootstrapCurrent(s=s, coefficients=coefficients, collisionality=collisionality,
                              collisionless=collisionless, helicity=np.stack([m, nt], axis=1).astype(int),
                              trapped_fraction=f_t, errors=errors, source=source, complete=complete,
                              profiles=profiles, coefficient=coefficient, **cols, **terms)
    result.flags = flags = validity_flags(s, computed, result.nu_e_star, result.nu_e_star_r, result.nu_star_crit,
                                          beside("resonance_dominates", False).astype(bool), profiles)
    if flags["unit_slip"].any():
        import warnings

        from .current import ValidityWarning

        where = ", ".join(repr(float(x)) for x in s[flags["unit_slip"]])
        warnings.warn(f"{os.path.basename(source)}: n_e < {UNIT_SLIP_DENSITY:g} m^-3 or a temperature below "
                      f"{UNIT_SLIP_TEMPERATURE:g} eV inside s < {UNIT_SLIP_EDGE:g} (s = {where}): give the density "
                      "in m^-3 and the temperatures in eV", ValidityWarning, stacklevel=4)
    return result
