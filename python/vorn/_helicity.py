"""Choice of the helicity (M_pol, N_tor) of the |B| contours from the field."""
from __future__ import annotations

from typing import Tuple

__all__ = ["choose_helicity"]


def choose_helicity(field) -> Tuple[int, int]:
    """The helicity of the dominant |B| harmonic of ``field`` on its surface.

    Raises
    ------
    ValueError
        When no rule is available or no harmonic dominates; the message asks
        for an explicit ``helicity=(M_pol, N_tor)``.
    """
    raise ValueError("helicity='auto' is not available yet: give helicity=(M_pol, N_tor), "
                     "for example (1, 0) for a quasi-axisymmetric field")
