"""Boozer-grid resolution chosen from the equilibrium file.

The Boozer transformation samples the equilibrium on an angular grid of
m_max*k + 1 poloidal points per turn and n_max*k + 1 toroidal points per
field period (m_max, n_max: the largest VMEC mode numbers, n_max counted
over the torus, ntor*nfp; k: the grid refinement) and
splines |B| on it. |B| in Boozer angles holds harmonics well above the VMEC
ones, so a file of low resolution needs a larger k: with k = 3 a file with
mpol = 4 gets only 10 poloidal points and |B| is off by 2e-2 of its mean.

Rule (see the convergence study in bench/README.md): the smallest k >= 3
that gives at least TARGET_POINTS = 40 grid points per poloidal turn and per
field period, lowered (not below 3) only while a load would need more than
MEMORY_BUDGET_GB = 1.5 GB. The memory of a load, measured by
bench/convergence_refinement.py on the files of tests/data, is about
BYTES_PER_POINT per point of the ns x n_theta x n_phi grid plus
BYTES_PER_ANGULAR_POINT per point of one surface's n_theta x n_phi grid
(tables that do not grow with ns): 0.25 to 0.9 kB per 3-D point in all. The
budget then binds only for grids far larger than any file of tests/data,
which all get the refinement of the point target, with |B| within 2e-4 of
its converged value. (The budget used to count 5.5 kB per 3-D point, the
spline tables before their compact storage, and lowered the refinement of
many-surface or many-mode files below the target, leaving |B| up to 2e-3
off.)
"""
from __future__ import annotations

import math
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Optional

import numpy as np

from ._netcdf import NetCDFFormatError, read_netcdf

__all__ = ["default_grid_refinement", "vmec_resolution", "refinement_for", "VmecResolution",
           "TARGET_POINTS", "MEMORY_BUDGET_GB", "BYTES_PER_POINT", "BYTES_PER_ANGULAR_POINT",
           "load_memory_gb", "LIBRARY_DEFAULT"]

LIBRARY_DEFAULT = 3
"""The library's own grid refinement, and the smallest the rule picks."""
TARGET_POINTS = 40
"""Angular grid points wanted per poloidal turn and per field period."""
MAX_REFINEMENT = 16
MEMORY_BUDGET_GB = 1.5
"""Spline tables allowed for one Boozer field."""
BYTES_PER_POINT = 120.0
"""Memory of a load per (radial x theta x phi) grid point, in bytes."""
BYTES_PER_ANGULAR_POINT = 16000.0
"""Memory of a load per (theta x phi) grid point, independent of ns, in bytes.
Both are fits to the peak resident memory of loads of the files of
tests/data at several refinements (bench/convergence_refinement.py), with a
margin of about a third."""


def load_memory_gb(res: "VmecResolution", k: int) -> float:
    """Peak memory of a load of a file of resolution ``res`` at refinement k, in GB."""
    angular = (res.m_max * k + 1) * (max(res.n_max, 1) * k + 1)
    return (BYTES_PER_POINT * res.ns + BYTES_PER_ANGULAR_POINT) * angular / 1e9


@dataclass(frozen=True)
class VmecResolution:
    """Resolution of a VMEC file: mode ranges and radial surfaces."""

    mpol: int
    ntor: int
    ns: int
    m_max: int
    """Largest poloidal mode number of the file (mpol - 1)."""
    n_max: int
    """Largest toroidal mode number over the torus (ntor * nfp), as the library counts it."""


def vmec_resolution(vmec_file: Any) -> VmecResolution:
    """mpol, ntor, ns and the largest mode numbers of a VMEC wout file."""
    data = read_netcdf(vmec_file, ["mpol", "ntor", "ns", "nfp", "xm", "xn"],
                       required=["mpol", "ntor", "ns"], what="VMEC wout file")
    mpol, ntor, ns = (int(np.asarray(data[k]).reshape(-1)[0]) for k in ("mpol", "ntor", "ns"))
    nfp = max(1, int(np.asarray(data["nfp"]).reshape(-1)[0])) if "nfp" in data else 1
    m_max, n_max = mpol - 1, ntor * nfp
    if "xm" in data and "xn" in data:
        m_max = int(round(float(np.max(np.asarray(data["xm"])))))
        n_max = int(round(float(np.max(np.asarray(data["xn"])))))
    return VmecResolution(mpol=mpol, ntor=ntor, ns=ns, m_max=m_max, n_max=n_max)


def refinement_for(res: VmecResolution, target_points: int = TARGET_POINTS,
                   memory_budget_gb: float = MEMORY_BUDGET_GB) -> int:
    """The grid refinement of the rule for a file of resolution ``res``."""
    wanted = LIBRARY_DEFAULT
    for top in (res.m_max, res.n_max):
        if top > 0:
            wanted = max(wanted, math.ceil((target_points - 1) / top))
    k = min(wanted, MAX_REFINEMENT)
    while k > LIBRARY_DEFAULT and load_memory_gb(res, k) > memory_budget_gb:
        k -= 1
    return k


def default_grid_refinement(vmec_file: Any) -> Optional[int]:
    """The grid refinement to use for ``vmec_file``.

    None when the file cannot be read here (the library then reports the
    problem itself when it loads the file, and uses its default 3).
    """
    try:
        return refinement_for(vmec_resolution(Path(vmec_file)))
    except (OSError, NetCDFFormatError):
        return None
