"""The built-in demonstration field (no file needed)."""
from __future__ import annotations

from typing import Any, Dict

from . import _demo_field
from .fields import FourierField

__all__ = ["demo_field", "DEMO_CONSTANTS"]

DEMO_CONSTANTS: Dict[str, Any] = dict(_demo_field.CONSTANTS)
"""Surface constants of the demo field: source, nfp, iota, B_theta, B_phi, R,
psi_tor_edge, sign_sqrtg, dr/dA_theta (of the full Boozer field) and the
helicity (m_pol, n_tor)."""


def demo_field(n_grid: int = 200) -> FourierField:
    """A quasi-axisymmetric surface as a :class:`FourierField`.

    The 16 largest Boozer |B| harmonics of the surface s = 0.5 of
    wout_LandremanPaul2021_QA_lowres.nc (nfp = 2, helicity (1, 0)), as this
    library computed them. Its constants are in :data:`DEMO_CONSTANTS`.
    """
    c = DEMO_CONSTANTS
    return FourierField(_demo_field.M, _demo_field.N, _demo_field.B_MN, c["b_theta_covariant"],
                        c["b_phi_covariant"], nfp=c["nfp"], n_grid=n_grid)
