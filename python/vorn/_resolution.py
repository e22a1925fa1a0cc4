"""Boozer-grid resolution chosen from the equilibrium file."""
from __future__ import annotations

from typing import Optional

__all__ = ["default_grid_refinement"]


def default_grid_refinement(vmec_file: str) -> Optional[int]:
    """The grid refinement to use for ``vmec_file``; None leaves the library's default."""
    return None
