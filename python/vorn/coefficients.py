"""All bootstrap-current coefficients of one flux surface in one call."""
from __future__ import annotations

import contextlib
import math
from dataclasses import asdict, dataclass, fields
from typing import Any, Dict, Optional

from . import _checks
from .fields import BoozerField, Field
from .flock import Flock
from .safety import unsafe_mode

__all__ = ["BootstrapCoefficients", "bootstrap_coefficients", "COEFFICIENT_INFO", "CoefficientInfo"]


@dataclass(frozen=True)
class BootstrapCoefficients:
    """Bootstrap-current coefficients of one flux surface (1/nu regime).

    Lengths in m, fluxes in Wb, |B| in the field's unit (T for a Boozer
    field).
    """

    # The case
    m_pol: int
    n_tor: int
    nfp: int
    iota: float
    n_fieldlines: int
    n_eta: int
    r: float
    psi_tor_edge: float
    sign_sqrtg: int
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
    # Diagnostics
    split_maxima: bool
    sanity_check_failed: Optional[bool]

    def as_dict(self) -> Dict[str, Any]:
        """The values by name (JSON-ready apart from non-finite floats)."""
        return asdict(self)


@dataclass(frozen=True)
class CoefficientInfo:
    """How one result is written and what it means."""

    symbol: str
    """Conventional symbol, plain text."""
    unit: str
    """SI unit ("" for a pure number, "field unit" where it follows the input)."""
    definition: str
    """One line saying what the number is."""


# Symbol, unit and meaning of each result, for tables, plots and files.
COEFFICIENT_INFO: Dict[str, CoefficientInfo] = {
    "m_pol": CoefficientInfo("M_pol", "", "poloidal helicity of the |B| contours"),
    "n_tor": CoefficientInfo("N_tor", "", "toroidal helicity of the |B| contours"),
    "nfp": CoefficientInfo("nfp", "", "number of field periods"),
    "iota": CoefficientInfo("iota", "", "rotational transform (rationally adjusted)"),
    "n_fieldlines": CoefficientInfo("n", "", "field lines in the flock"),
    "n_eta": CoefficientInfo("n_eta", "", "points of the pitch grid"),
    "r": CoefficientInfo("R", "m", "major radius"),
    "psi_tor_edge": CoefficientInfo("psi_a", "Wb", "boundary toroidal flux / 2pi"),
    "sign_sqrtg": CoefficientInfo("sgn sqrt(g)", "", "sign of the coordinate Jacobian"),
    "avg_b_squared": CoefficientInfo("<B^2>", "T^2", "flux-surface average of B^2"),
    "avg_lambda_b": CoefficientInfo("<lambda_b>", "", "average of sqrt(1 - eta_b B)"),
    "avg_nabla_s": CoefficientInfo("<|grad s|>", "1/m", "average of |grad s|"),
    "dr_datheta": CoefficientInfo("dr/dA_theta", "1/(T m)", "gradient scaling factor for r_eff"),
    "trapped_fraction": CoefficientInfo("f_t", "", "fraction of trapped particles"),
    "lambda_lc": CoefficientInfo("lambda_LC", "", "Shaing-Callen coefficient"),
    "non_omnigenous_remainder": CoefficientInfo("delta lambda_LC", "", "non-omnigenous remainder (proxy)"),
    "deviation_a": CoefficientInfo("A", "", "deviation from omnigeneity A"),
    "deviation_b": CoefficientInfo("B", "", "deviation from omnigeneity B"),
    "lambda_a": CoefficientInfo("Lambda_A", "", "offset coefficient A"),
    "lambda_b": CoefficientInfo("Lambda_B", "", "offset coefficient B"),
    "lambda_s": CoefficientInfo("Lambda_S", "", "finite boundary-layer correction"),
    "nu_star_crit": CoefficientInfo("nu*_crit", "", "critical collisionality (with R)"),
    "split_maxima": CoefficientInfo("split maxima", "", "a line had > 2 maxima: deviation untrustworthy"),
    "sanity_check_failed": CoefficientInfo("sanity failed", "", "a sanity check failed in unsafe mode"),
}


def bootstrap_coefficients(field: Field, m_pol: int, n_tor: int, *, iota: Optional[float] = None,
                           nfp: Optional[int] = None, max_fieldlines: int = 64, n_eta: int = 100,
                           r: Optional[float] = None, psi_tor_edge: Optional[float] = None,
                           sign_sqrtg: Optional[int] = None, dr_datheta: Optional[float] = None,
                           unsafe: bool = False) -> BootstrapCoefficients:
    """Compute every bootstrap-current coefficient of one flux surface.

    Builds a flock of field lines on the field's surface and evaluates the
    surface averages, the scaling factor dr/dA_theta, the trapped fraction,
    lambda_LC and its non-omnigenous remainder, the deviation from
    omnigeneity, the offset coefficients Lambda_A and Lambda_B, the
    boundary-layer correction Lambda_S and the critical collisionality.

    Parameters
    ----------
    field : FourierField or BoozerField
    m_pol, n_tor : int
        Helicity of the |B| contours ((1, 0) for quasi-axisymmetry).
    iota : float, optional
        Rotational transform; default the Boozer field's own (required for
        a Fourier field).
    nfp : int, optional
        Field periods; default the field's.
    max_fieldlines : int
        Largest number of field lines (at least 3).
    n_eta : int
        Points of the pitch grid (at least 2).
    r : float, optional
        Major radius R in m; default the Boozer field's (required for a
        Fourier field).
    psi_tor_edge : float, optional
        Boundary toroidal flux / 2pi in Wb; default the Boozer field's.
        Needed only when ``dr_datheta`` is not given.
    sign_sqrtg : int, optional
        +1 or -1; default the sign of the Boozer Jacobian on the surface
        (+1 for a Fourier field).
    dr_datheta : float, optional
        Use this scaling factor instead of computing it from psi_tor_edge.
    unsafe : bool
        Run in :func:`vorn.unsafe_mode`: failed sanity checks are counted
        and reported in ``sanity_check_failed`` instead of ending the process.

    Returns
    -------
    BootstrapCoefficients
    """
    if not isinstance(field, Field):
        raise TypeError(f"field must be a FourierField or a BoozerField, got {type(field).__name__}")
    boozer = isinstance(field, BoozerField)
    if r is None:
        if not boozer:
            raise ValueError("r (major radius) is required for a FourierField")
        r = field.r
    r = _checks.real("r", r, positive=True, allow_zero=False)
    if sign_sqrtg is None:
        sign_sqrtg = field.sign_sqrtg if boozer else 1
    sign_sqrtg = _checks.integer("sign_sqrtg", sign_sqrtg)
    if sign_sqrtg not in (1, -1):
        raise ValueError(f"sign_sqrtg must be +1 or -1, got {sign_sqrtg}")
    if dr_datheta is None:
        if psi_tor_edge is None:
            if not boozer:
                raise ValueError("psi_tor_edge or dr_datheta is required for a FourierField")
            psi_tor_edge = field.psi_tor_edge
        psi_tor_edge = _checks.real("psi_tor_edge", psi_tor_edge)
        if psi_tor_edge == 0.0:
            raise ValueError("psi_tor_edge must not be zero")
    else:
        dr_datheta = _checks.real("dr_datheta", dr_datheta)
        if psi_tor_edge is None and boozer:
            psi_tor_edge = field.psi_tor_edge
    n_eta = _checks.integer("n_eta", n_eta, minimum=2)
    max_fieldlines = _checks.integer("max_fieldlines", max_fieldlines, minimum=3)

    guard = unsafe_mode() if unsafe else contextlib.nullcontext(None)
    with guard as report:
        with Flock(field, iota, m_pol, n_tor, nfp=nfp, max_fieldlines=max_fieldlines) as flock:
            if len(flock) < 3:
                raise ValueError(f"the flock has only {len(flock)} field lines; raise max_fieldlines")
            with flock.surface_averages() as avg:
                averages = avg.as_dict()
            if dr_datheta is None:
                dr_datheta = flock.gradient_scaling_factor(psi_tor_edge, sign_sqrtg)
            lambda_lc = flock.lambda_lc(n_eta, dr_datheta)
            b_theta, b_phi = field.covariant_components
            m, n, iota_r = flock.m_pol, flock.n_tor, flock.iota
            factor = dr_datheta * (m * b_phi + n * b_theta) / (iota_r * m - n)
            trapped = lambda_lc / factor if factor != 0 else math.nan
            remainder = flock.non_omnigenous_remainder(n_eta, dr_datheta)
            dev = flock.deviation()
            offsets = flock.offset_coefficients(r, dr_datheta)
            lambda_s = flock.boundary_layer_correction(r, dr_datheta)
            nu = flock.nu_star_crit(r)
            result = dict(
                m_pol=m, n_tor=n, nfp=flock.nfp, iota=iota_r, n_fieldlines=len(flock), n_eta=n_eta,
                r=r, psi_tor_edge=math.nan if psi_tor_edge is None else float(psi_tor_edge),
                sign_sqrtg=sign_sqrtg,
                avg_b_squared=averages["b_squared"], avg_lambda_b=averages["lambda_b"],
                avg_nabla_s=averages["nabla_s"], dr_datheta=dr_datheta, trapped_fraction=trapped,
                lambda_lc=lambda_lc, non_omnigenous_remainder=remainder, deviation_a=dev.a,
                deviation_b=dev.b, lambda_a=offsets.lambda_a, lambda_b=offsets.lambda_b,
                lambda_s=lambda_s, nu_star_crit=nu, split_maxima=flock.split_maxima)
    result["sanity_check_failed"] = report.failed if unsafe else None
    return BootstrapCoefficients(**result)
