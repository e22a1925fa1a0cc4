"""All bootstrap-current coefficients of one flux surface in one call."""
from __future__ import annotations

import contextlib
import math
from dataclasses import asdict, dataclass, fields
from typing import Any, Dict, Optional, Tuple

from . import _checks, _offsets
from .fields import BoozerField, Field
from ._surface_frame import (SurfaceFrame, frame_field, grid_average_nabla_s, stellarator_symmetric,
                             surface_frame)
from .flock import Flock
from .safety import unsafe_mode
from .shaing_callen import general_shaing_callen

__all__ = ["BootstrapCoefficients", "bootstrap_coefficients", "COEFFICIENT_INFO", "CoefficientInfo",
           "resolve_helicity"]


@dataclass(frozen=True)
class BootstrapCoefficients:
    """Bootstrap-current coefficients of one flux surface (1/nu regime).

    Lengths in m, fluxes in Wb, |B| in the field's unit (T for a Boozer
    field); ``COEFFICIENT_INFO[name]`` gives the symbol, unit and meaning of
    every field. A value that was not computed is NaN (``avg_nabla_s`` of a
    Fourier field, which carries no metric, and, unless ``dr_datheta`` was
    given, dr/dA_theta and the results proportional to it).
    """

    # The case
    m_pol: int
    n_tor: int
    nfp: int
    iota: float
    flock_iota: float
    origin: Tuple[float, float]
    n_fieldlines: int
    n_eta: int
    r: float
    psi_tor_edge: float
    sign_sqrtg: int
    eta_b: float
    # Surface averages
    avg_b_squared: float
    avg_lambda_b: float
    avg_nabla_s: float
    # Coefficients
    dr_datheta: float
    trapped_fraction: float
    lambda_lc: float
    non_omnigenous_remainder: float
    deviation_a: float
    deviation_b: float
    lambda_a: float
    lambda_b: float
    lambda_s: float
    nu_star_crit: float
    # The collisionless coefficient of the surface as it is (any field)
    lambda_bb: float
    lambda_bb_y: float
    lambda_bb_w: float
    lambda_bb_error: float
    resonance: Tuple[int, int]
    resonance_share: float
    resonance_dominates: bool
    # The surface's own extremes and averages (uniform Boozer grid)
    avg_inv_b: float
    b_min: float
    b_max: float
    epsilon: float
    flock_trapped_fraction: float
    flock_avg_b_squared: float
    # Diagnostics
    split_maxima: bool
    sanity_check_failed: Optional[bool]
    offsets_withheld: Optional[str] = None
    """Why deviation_a, deviation_b, lambda_a and lambda_b are NaN: the message of the failed
    check of the deviation (its odd part over the field-line label); None when they were computed."""

    def as_dict(self) -> Dict[str, Any]:
        """The values by name (JSON-ready apart from non-finite floats)."""
        return asdict(self)

    def __str__(self) -> str:
        """The table of ``vorn compute``: symbol, value, unit and meaning of every field."""
        from ._table import format_table

        return format_table(self)


@dataclass(frozen=True)
class CoefficientInfo:
    """How one result is written and what it means."""

    symbol: str
    """Conventional symbol, plain text."""
    unit: str
    """SI unit ("" for a pure number). For a FourierField the field's own units
    take the place of T (for |B|) and T m (for B_theta, B_phi)."""
    definition: str
    """One line saying what the number is."""


class _InfoTable(dict):
    """Symbol, unit and meaning of every field of :class:`BootstrapCoefficients`, by name.

    ``COEFFICIENT_INFO["lambda_lc"]`` is a :class:`CoefficientInfo` with
    ``symbol`` (plain text, ``"lambda_LC"``), ``unit`` (``""`` for a pure
    number) and ``definition``; an unknown name raises a KeyError that
    lists the known ones. The manual's "Units and what the numbers mean"
    shows the whole table.
    """

    def __missing__(self, name: Any) -> CoefficientInfo:
        raise KeyError(f"unknown coefficient {name!r}; known names: {', '.join(self)}")


# Symbol, unit and meaning of each result, for tables, plots and files.
# Notation: <Q> is the flux-surface average with weight dphi/B^2 over the
# flock, lambda = sqrt(1 - eta*B), eta_b the boundary pitch (just below
# 1/B_max), psi_a the boundary toroidal flux / 2 pi, and r_eff the effective
# radius with dr_eff = ds / <|grad s|>.
COEFFICIENT_INFO: Dict[str, CoefficientInfo] = _InfoTable({
    "m_pol": CoefficientInfo("M_pol", "", "poloidal helicity of the |B| contours M_pol*theta - N_tor*phi = const"),
    "n_tor": CoefficientInfo("N_tor", "", "toroidal helicity of the |B| contours (nfp, or 0 for M_pol = 1)"),
    "nfp": CoefficientInfo("nfp", "", "number of field periods"),
    "iota": CoefficientInfo("iota", "", "rotational transform of the surface (used in lambda_LC and Lambda_S)"),
    "flock_iota": CoefficientInfo("iota_flock", "",
                                  "rational rotational transform the flock's field lines follow (next to iota)"),
    "origin": CoefficientInfo("origin", "rad",
                              "(theta_0, phi_0): symmetric point on the |B|-minimum contour the flock starts from; (0, 0) for "
                              "quasi-symmetric fields"),
    "n_fieldlines": CoefficientInfo("n", "", "field lines in the flock"),
    "n_eta": CoefficientInfo("n_eta", "", "points of the pitch grid of f_t and lambda_LC"),
    "r": CoefficientInfo("R", "m", "major radius used in nu*_crit, Lambda_A, Lambda_B, Lambda_S"),
    "psi_tor_edge": CoefficientInfo("psi_a", "Wb", "boundary toroidal flux / 2 pi (sign of the equilibrium's flux)"),
    "sign_sqrtg": CoefficientInfo("sgn sqrt(g)", "", "sign of the Jacobian of (s, theta, phi)"),
    "eta_b": CoefficientInfo("eta_b", "1/T", "boundary pitch: (1 - 2^-51) / B_max, B_max the largest |B| maximum of the flock"),
    "avg_b_squared": CoefficientInfo("<B^2>", "T^2", "flux-surface average of B^2 (uniform Boozer grid)"),
    "avg_lambda_b": CoefficientInfo("<lambda_b>", "", "flux-surface average of sqrt(1 - eta_b B)"),
    "avg_nabla_s": CoefficientInfo("<|grad s|>", "1/m",
                                   "flux-surface average of |grad s| (not available for a Fourier field)"),
    "dr_datheta": CoefficientInfo("dr/dA_theta", "1/(T m)",
                                  "sgn sqrt(g) / (<|grad s|> psi_a): converts d/dA_theta into d/dr_eff"),
    "trapped_fraction": CoefficientInfo("f_t", "",
                                        "trapped fraction 1 - (3/4) <B^2> int_0^eta_b eta d eta / <sqrt(1 - eta B)>, "
                                        "eta_b = 1/B_max, integrated over the surface (uniform Boozer grid)"),
    "lambda_lc": CoefficientInfo("lambda_LC", "",
                                 "Shaing-Callen coefficient of the omnigenous field of helicity (M, N): "
                                 "f_t dr/dA_theta (M B_phi + N B_theta) / (iota M - N), flock's f_t, surface iota"),
    "non_omnigenous_remainder": CoefficientInfo("delta lambda_LC", "",
                                                "proxy for the change of lambda_LC in a non-omnigenous field "
                                                "(an error estimate, not a term of lambda_LC)"),
    "deviation_a": CoefficientInfo("A", "T m^(1/2)",
                                   "deviation from omnigeneity from the bounce-measure variation over the label"),
    "deviation_b": CoefficientInfo("B", "T", "deviation from omnigeneity from the boundary-pitch variation over the label"),
    "lambda_a": CoefficientInfo("Lambda_A", "", "offset coefficient of a non-omnigenous field, "
                                "A dr/dA_theta sqrt(pi R / 2)"),
    "lambda_b": CoefficientInfo("Lambda_B", "", "offset coefficient of a non-omnigenous field, "
                                "B dr/dA_theta pi R / 2"),
    "lambda_s": CoefficientInfo("Lambda_S", "",
                                "boundary-layer coefficient: the finite-collisionality correction to lambda_LC is "
                                "Lambda_S sqrt(nu*) (nu* defined with R), opposite in sign to lambda_LC"),
    "nu_star_crit": CoefficientInfo("nu*_crit", "",
                                    "critical collisionality (defined with R): the theory holds for nu*_crit < nu* << 1"),
    "lambda_bb": CoefficientInfo("lambda_bB", "",
                                 "collisionless Shaing-Callen coefficient of the surface as it is, lambda_bB dr/dA_theta "
                                 "(equals lambda_LC on quasi-symmetric surfaces)"),
    "lambda_bb_y": CoefficientInfo("2<B^2 y>", "", "part of lambda_bB from the pitch-independent solution y, x dr/dA_theta"),
    "lambda_bb_w": CoefficientInfo("lambda_bB,w", "",
                                   "part of lambda_bB from the pitch integral up to the trapped-passing boundary, "
                                   "x dr/dA_theta"),
    "lambda_bb_error": CoefficientInfo("err lambda_bB", "", "estimated numerical error of lambda_bB, x |dr/dA_theta|"),
    "resonance": CoefficientInfo("resonance (m, n)", "",
                                 "near-resonant Fourier mode (|iota + n/m| < 5 % of iota) contributing most to "
                                 "lambda_bB; (0, 0) if none"),
    "resonance_share": CoefficientInfo("resonance share", "",
                                       "that mode's |contribution| / sum of |contributions| of all modes"),
    "resonance_dominates": CoefficientInfo("resonance dominates", "",
                                           "the near-resonant mode makes up at least half of lambda_bB: the "
                                           "collisionless coefficient is not to be trusted (rational surface)"),
    "avg_inv_b": CoefficientInfo("<1/B>", "1/T", "flux-surface average of 1/B"),
    "b_min": CoefficientInfo("B_min", "T", "smallest |B| on the surface"),
    "b_max": CoefficientInfo("B_max", "T", "largest |B| on the surface"),
    "epsilon": CoefficientInfo("epsilon", "", "(B_max - B_min) / (B_max + B_min)"),
    "flock_trapped_fraction": CoefficientInfo("f_t flock", "",
                                              "f_t from the flock's lines (used by lambda_LC); differs from the "
                                              "surface's f_t where lines have more than two maxima, as their "
                                              "max-to-max windows then do not tile the surface"),
    "flock_avg_b_squared": CoefficientInfo("<B^2> flock", "T^2", "<B^2> from the flock's lines (used by lambda_LC)"),
    "split_maxima": CoefficientInfo("split maxima", "", "a line had > 2 maxima: deviation untrustworthy"),
    "sanity_check_failed": CoefficientInfo("sanity failed", "", "a sanity check failed in unsafe mode"),
    "offsets_withheld": CoefficientInfo("offsets withheld", "",
                                        "why A, B, Lambda_A, Lambda_B are n/a: the deviation's odd-part check "
                                        "failed (the other results stand)"),
})


# Results proportional to dr/dA_theta: not computed (NaN) for a field without the surface's metric
# unless dr_datheta is given.
_SCALED_BY_DR_DATHETA = ("dr_datheta", "lambda_lc", "non_omnigenous_remainder", "lambda_a", "lambda_b", "lambda_s",
                         "lambda_bb", "lambda_bb_y", "lambda_bb_w", "lambda_bb_error")


def resolve_helicity(field: Field, helicity: Any) -> Tuple[int, int]:
    """(M_pol, N_tor) from ``"auto"`` (chosen from the |B| contours) or a pair of integers."""
    if isinstance(helicity, str):
        if helicity.strip().lower() != "auto":
            raise ValueError(f"helicity must be 'auto' or a pair (M_pol, N_tor), got {helicity!r}")
        from ._helicity import choose_helicity

        return choose_helicity(field)
    try:
        m_pol, n_tor = helicity
    except (TypeError, ValueError):
        raise TypeError(f"helicity must be 'auto' or a pair (M_pol, N_tor), got {helicity!r}") from None
    return _checks.integer("M_pol", m_pol), _checks.integer("N_tor", n_tor)


def _default_jacobian_sign(field: Field, psi_tor_edge: Optional[float]) -> int:
    """Sign of the Jacobian of (s, theta, phi) when the caller gives none.

    A Boozer field knows it. For a field of a Boozer spectrum it follows, as
    in the Boozer field, from sqrt(g) = -psi_a (G + iota I) / B^2 (psi_a with
    the sign of the equilibrium's toroidal flux); a field built from modes
    takes +1.
    """
    if isinstance(field, BoozerField):
        return field.sign_sqrtg
    iota = getattr(field, "iota", None)
    if iota is not None and psi_tor_edge is not None and math.isfinite(psi_tor_edge):
        b_theta, b_phi = field.covariant_components
        return -1 if psi_tor_edge * (b_phi + iota * b_theta) > 0 else 1
    return 1


def bootstrap_coefficients(field: Field, m_pol: Optional[int] = None, n_tor: Optional[int] = None, *,
                           helicity: Any = "auto", iota: Optional[float] = None,
                           nfp: Optional[int] = None, max_fieldlines: int = 64, n_eta: int = 100,
                           r: Optional[float] = None, psi_tor_edge: Optional[float] = None,
                           sign_sqrtg: Optional[int] = None, dr_datheta: Optional[float] = None,
                           unsafe: bool = False) -> BootstrapCoefficients:
    """Compute every bootstrap-current coefficient of one flux surface.

    Builds a flock of field lines on the field's surface and evaluates the
    surface averages, the scaling factor dr/dA_theta, the trapped fraction,
    lambda_LC and its non-omnigenous remainder, the deviation from
    omnigeneity, the offset coefficients Lambda_A and Lambda_B, the
    boundary-layer correction Lambda_S and the critical collisionality;
    and, for the surface as it is (omnigenous or not), the collisionless
    Shaing-Callen coefficient lambda_bB (:mod:`vorn.shaing_callen`) with the
    surface's own f_t, <B^2>, <1/B>, B_min and B_max from its Boozer grid.

    Parameters
    ----------
    field : FourierField or BoozerField
    m_pol, n_tor : int, optional
        Helicity of the |B| contours ((1, 0) for quasi-axisymmetry); give
        both or neither. They take precedence over ``helicity``.
    helicity : "auto" or (int, int)
        Used when m_pol and n_tor are not given. "auto" (default) takes the
        helicity from the topology of the |B| contours on the surface (the
        manual's "Helicity from the contours"); the result's ``m_pol`` and ``n_tor`` report
        the helicity used.
    iota : float, optional
        Rotational transform of the surface; default the field's own (a
        Boozer field, or a Fourier field read with FourierField.from_boozmn).
        The flock's lines follow a rational value next to it (reported as
        ``flock_iota``); lambda_LC and Lambda_S take this one.
    nfp : int, optional
        Field periods; default the field's.
    max_fieldlines : int
        Largest number of field lines (at least 3).
    n_eta : int
        Points of the pitch grid (at least 2).
    r : float, optional
        Major radius R in m; default the field's (required for a Fourier
        field that does not carry one).
    psi_tor_edge : float, optional
        Boundary toroidal flux / 2pi in Wb; default the field's. With the
        surface's <|grad psi|> (a Boozer spectrum with its geometry, a
        tokamak's field) it gives <|grad s|>. A Fourier field built from
        modes has no |grad s|, so the flux alone gives no dr/dA_theta: without
        ``dr_datheta`` its dr_datheta, lambda_LC, the remainder, Lambda_A,
        Lambda_B and Lambda_S are NaN (not computed); a field read from a
        Boozer spectrum without its geometry is refused.
    sign_sqrtg : int, optional
        +1 or -1; default the sign of the Boozer Jacobian on the surface:
        the Boozer field's own; for a field from a Boozer spectrum
        -sign(psi_tor_edge (B_phi + iota B_theta)), the same rule; +1 for a
        Fourier field built from modes.
    dr_datheta : float, optional
        Use this scaling factor instead of computing it from psi_tor_edge.
    unsafe : bool
        Run in :func:`vorn.unsafe_mode`: failed sanity checks are counted
        and reported in ``sanity_check_failed`` instead of ending the process.
        Without it a failed check of the deviation from omnigeneity (its odd
        part over the field-line label) withholds only deviation_a,
        deviation_b, lambda_a and lambda_b (NaN, the check's message in
        ``offsets_withheld``); the checks of the flock's construction, which
        f_t and lambda_LC rest on, end the process as before.

    Returns
    -------
    BootstrapCoefficients

    Notes
    -----
    The flock starts from the symmetric point of the |B|-minimum contour
    (``origin``, (0, 0) for quasi-symmetric fields) and runs in angles with
    B_phi + iota B_theta > 0; where these are not the field's own, it is
    built on a Fourier field of the surface's |B| in shifted (and, for a
    negative orientation, reflected) angles (the manual's "Quasi-isodynamic
    fields").
    Every result is given in the field's own orientation: f_t, the averages,
    eta_b and nu*_crit do not depend on it; lambda_LC, the remainder, A, B,
    Lambda_A, Lambda_B and Lambda_S are those of dr/dA_theta of the field's
    own toroidal flux.
    """
    if not isinstance(field, Field):
        raise TypeError(f"field must be a FourierField or a BoozerField, got {type(field).__name__}")
    boozer = isinstance(field, BoozerField)
    if (m_pol is None) != (n_tor is None):
        raise ValueError("give both m_pol and n_tor, or neither (then helicity='auto' or helicity=(M, N) applies)")
    if m_pol is None:
        m_pol, n_tor = resolve_helicity(field, helicity)
    if r is None:
        r = getattr(field, "r", None)
        if r is None:
            raise ValueError("r (major radius) is required for a FourierField that carries none: pass r=... in m")
    r = _checks.real("r", r, positive=True, allow_zero=False)
    if iota is None:
        iota = getattr(field, "iota", None)
        if iota is None:
            raise ValueError("iota is required for a FourierField built from modes")
    iota = _checks.real("iota", iota)
    # <|grad psi|> (Wb/m) of a field read from a Boozer spectrum with its geometry.
    nabla_psi = getattr(field, "avg_nabla_psi", None)
    if psi_tor_edge is None:
        psi_tor_edge = getattr(field, "psi_tor_edge", None)
    # A Fourier field without the surface's metric (<|grad psi|>) has no dr/dA_theta: the boundary
    # flux alone does not give it. A field read from a file is refused; one built from modes
    # reports dr/dA_theta and every result scaled by it as not computed (NaN).
    no_metric = dr_datheta is None and nabla_psi is None and not boozer
    if no_metric and getattr(field, "source", None) is not None:
        raise ValueError(
            f"{field.source} holds no usable surface geometry (rmnc_b, zmns_b, pmns_b and gmn_b, present and "
            "finite), so <|grad s|> and dr/dA_theta cannot be computed (the boundary flux phi_b does not give "
            "them): pass dr_datheta=... in 1/(T m) (e.g. the dr_datheta of the equilibrium's BoozerField)")
    if dr_datheta is not None:
        dr_datheta = _checks.real("dr_datheta", dr_datheta)
    if psi_tor_edge is not None:
        psi_tor_edge = _checks.real("psi_tor_edge", psi_tor_edge)
        if psi_tor_edge == 0.0:
            raise ValueError("psi_tor_edge must not be zero")
    if sign_sqrtg is None:
        sign_sqrtg = _default_jacobian_sign(field, psi_tor_edge)
    sign_sqrtg = _checks.integer("sign_sqrtg", sign_sqrtg)
    if sign_sqrtg not in (1, -1):
        raise ValueError(f"sign_sqrtg must be +1 or -1, got {sign_sqrtg}")
    n_eta = _checks.integer("n_eta", n_eta, minimum=2)
    max_fieldlines = _checks.integer("max_fieldlines", max_fieldlines, minimum=3)

    avg_nabla_s = math.nan
    if nabla_psi is not None and psi_tor_edge is not None:
        avg_nabla_s = nabla_psi / abs(psi_tor_edge)
    if dr_datheta is None and nabla_psi is not None:
        if psi_tor_edge is not None:
            dr_datheta = sign_sqrtg / (avg_nabla_s * psi_tor_edge)
        else:
            # The Boozer relation sqrt(g) = -psi_a (G + iota I) / B^2 fixes sgn(sqrt(g) psi_a).
            b_theta, b_phi = field.covariant_components
            dr_datheta = (-1.0 if b_phi + iota * b_theta > 0 else 1.0) / nabla_psi
    frame = surface_frame(field, m_pol, n_tor, iota, nfp)
    if not frame.is_identity and not stellarator_symmetric(field):
        # Shifting and reflecting need |B| even about the symmetric points: a
        # non-symmetric field runs in its own angles, where the library's own
        # symmetry check judges it.
        frame = SurfaceFrame((0.0, 0.0), 1, frame.b_at_points)
    sigma = frame.orientation
    # The collisionless coefficient of the surface as it is, and the surface's
    # own averages: computed in the field's own angles (no frame needed).
    general = general_shaing_callen(field, iota)
    work = field
    guard = unsafe_mode() if unsafe else contextlib.nullcontext(None)
    with guard as report, contextlib.ExitStack() as stack:
        if not frame.is_identity:
            work = stack.enter_context(frame_field(field, frame, iota))
            if boozer:
                avg_nabla_s = grid_average_nabla_s(field)
            if boozer and dr_datheta is None:
                dr_datheta = sign_sqrtg / (avg_nabla_s * psi_tor_edge)
        with Flock(work, iota, m_pol, n_tor, nfp=nfp, max_fieldlines=max_fieldlines) as flock:
            if len(flock) < 3:
                raise ValueError(f"the flock has only {len(flock)} field lines; raise max_fieldlines")
            with flock.surface_averages() as avg:
                averages = avg.as_dict()
            if boozer and frame.is_identity:
                avg_nabla_s = averages["nabla_s"]
            if dr_datheta is None and not no_metric:
                dr_datheta = sigma * flock.gradient_scaling_factor(sigma * psi_tor_edge, sign_sqrtg)
            # In reflected angles the toroidal flux changes sign, and with it dr/dA_theta. Without a
            # metric the scaled results are formed with dr/dA_theta = 1 (f_t follows from lambda_LC)
            # and reported as NaN below.
            dr_work = sigma * (1.0 if no_metric else dr_datheta)
            # lambda_bB is computed in the field's own angles: its scale is the field's dr/dA_theta.
            dr_general = math.nan if no_metric else dr_datheta
            lambda_lc = flock.lambda_lc(n_eta, dr_work)
            b_theta, b_phi = work.covariant_components
            m, n, iota_r = flock.m_pol, flock.n_tor, flock.iota
            factor = dr_work * (m * b_phi + n * b_theta) / (iota_r * m - n)
            flock_trapped = lambda_lc / factor if factor != 0 else math.nan
            # The lines follow the rational iota_r; the geometric factor takes the surface's iota.
            to_surface = (iota_r * m - n) / (iota * m - n) if iota * m - n != 0 else math.nan
            remainder = flock.non_omnigenous_remainder(n_eta, dr_work)
            # A failed check of the deviation withholds only the results built on it.
            offsets = _offsets.offsets(flock, r, dr_work, sigma, unsafe)
            lambda_s = flock.boundary_layer_correction(r, dr_work)
            nu = flock.nu_star_crit(r)
            result = dict(
                m_pol=m, n_tor=n, nfp=flock.nfp, iota=iota, flock_iota=iota_r, origin=frame.origin,
                n_fieldlines=len(flock), n_eta=n_eta,
                r=r, psi_tor_edge=math.nan if psi_tor_edge is None else float(psi_tor_edge),
                sign_sqrtg=sign_sqrtg, eta_b=flock.eta_b,
                avg_b_squared=general.avg_b_squared, avg_lambda_b=averages["lambda_b"],
                avg_nabla_s=avg_nabla_s, dr_datheta=dr_datheta, trapped_fraction=general.trapped_fraction,
                lambda_lc=lambda_lc * to_surface, non_omnigenous_remainder=remainder,
                lambda_s=lambda_s * to_surface, nu_star_crit=nu,
                lambda_bb=general.lambda_bb * dr_general, lambda_bb_y=general.y_part * dr_general,
                lambda_bb_w=general.w_part * dr_general, lambda_bb_error=general.error * abs(dr_general),
                resonance=general.resonance, resonance_share=general.resonance_share,
                resonance_dominates=general.resonance_dominates, avg_inv_b=general.avg_inv_b,
                b_min=general.b_min, b_max=general.b_max, epsilon=general.epsilon,
                flock_trapped_fraction=flock_trapped, flock_avg_b_squared=averages["b_squared"],
                split_maxima=flock.split_maxima, **offsets)
    if no_metric:
        result.update(dict.fromkeys(_SCALED_BY_DR_DATHETA, math.nan))
    result["sanity_check_failed"] = report.failed if unsafe else None
    return BootstrapCoefficients(**result)
