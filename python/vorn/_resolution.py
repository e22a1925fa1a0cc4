"""Boozer-grid resolution chosen from the equilibrium file.

The Boozer transformation samples the equilibrium on an angular grid of
m_max*k + 1 poloidal points per turn and n_max*k + 1 toroidal points per
field period (m_max, n_max: the largest VMEC mode numbers, n_max counted
over the torus, ntor*nfp; k: the grid refinement), inverts the angles by
Lagrange interpolation of order 5 on it and splines |B| on it. The error of
|B| is therefore set by how much of |B| lies at harmonics the grid step h
resolves poorly: a harmonic m of relative amplitude b_m contributes about
b_m (m h)^5.

Rule (see the convergence study in bench/README.md): the smallest k >= 3
whose predicted error

    ERROR_CONSTANT * sum_mn |b_mn|/|b_00| * ((m h_theta)^5 + (|n| h_phi)^5)

is at most TARGET_ERROR = 2e-4 of the mean |B|, with b_mn the file's own |B|
spectrum (bmnc on the Nyquist modes; the largest amplitude of each mode over
the surfaces s = 0.25, 0.5, 0.75 and 1) and h_theta = 2 pi/(m_max k),
h_phi = 2 pi/(n_max k). ERROR_CONSTANT = 5e-3 is the largest ratio of the
measured error to the sum over six files of tests/data (li383, two QA, QA on
201 surfaces, W7-X and the non-symmetric 10x10) and refinements 3 to 24,
where the ratio lies between 7e-4 and 5e-3 while the error spans 1e-7 to
5e-2. A file without a |B| spectrum gets TARGET_POINTS = 40 grid points per
poloidal turn and per field period instead. The refinement is then lowered
(not below 3) only while a load would need more than MEMORY_BUDGET_GB =
1.5 GB: a load takes about BYTES_PER_POINT per point of the
ns x n_theta x n_phi grid plus BYTES_PER_ANGULAR_POINT per point of one
surface's grid (fitted to the peak memory of the study), which binds only
far beyond the files of tests/data. (The budget used to count 5.5 kB per
3-D point, the spline tables before their compact storage, and lowered
many-surface or many-mode files below their need, leaving |B| up to 2e-3
off.)
"""
from __future__ import annotations

import math
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Optional, Tuple

import numpy as np

from ._netcdf import NetCDFFormatError, read_netcdf

__all__ = ["default_grid_refinement", "vmec_resolution", "refinement_for", "VmecResolution", "predicted_error",
           "TARGET_ERROR", "ERROR_CONSTANT", "TARGET_POINTS", "MEMORY_BUDGET_GB", "BYTES_PER_POINT",
           "BYTES_PER_ANGULAR_POINT", "load_memory_gb", "LIBRARY_DEFAULT"]

LIBRARY_DEFAULT = 3
"""The library's own grid refinement, and the smallest the rule picks."""
TARGET_ERROR = 2e-4
"""Largest predicted error of |B|, relative to its mean."""
ERROR_CONSTANT = 5e-3
"""Measured error over the spectral sum (the largest ratio of the study)."""
SURFACES = (0.25, 0.5, 0.75, 1.0)
"""Surfaces whose |B| spectrum the prediction takes (the largest amplitude of each mode)."""
TARGET_POINTS = 40
"""Angular grid points per poloidal turn and per field period, for a file without a |B| spectrum."""
MAX_REFINEMENT = 16
MEMORY_BUDGET_GB = 1.5
"""Memory allowed for the load of one Boozer field."""
BYTES_PER_POINT = 120.0
"""Memory of a load per (radial x theta x phi) grid point, in bytes."""
BYTES_PER_ANGULAR_POINT = 16000.0
"""Memory of a load per (theta x phi) grid point, independent of ns, in bytes.
Both are fits to the peak resident memory of the loads of the convergence
study (bench/convergence_refinement.py), with a margin of about a third."""


@dataclass(frozen=True)
class VmecResolution:
    """Resolution of a VMEC file: mode ranges, radial surfaces and the |B| spectrum."""

    mpol: int
    ntor: int
    ns: int
    m_max: int
    """Largest poloidal mode number of the file (mpol - 1)."""
    n_max: int
    """Largest toroidal mode number over the torus (ntor * nfp), as the library counts it."""
    spectrum: Optional[Tuple[np.ndarray, np.ndarray, np.ndarray]] = None
    """(m, |n| over the torus, |b_mn|/|b_00|) of |B|, or None when the file holds no bmnc."""


def load_memory_gb(res: VmecResolution, k: int) -> float:
    """Peak memory of a load of a file of resolution ``res`` at refinement k, in GB."""
    angular = (res.m_max * k + 1) * (max(res.n_max, 1) * k + 1)
    return (BYTES_PER_POINT * res.ns + BYTES_PER_ANGULAR_POINT) * angular / 1e9


def _spectrum(data: dict, ns: int, where: str) -> Optional[Tuple[np.ndarray, np.ndarray, np.ndarray]]:
    if "bmnc" in data:
        # The rule reads |B| from bmnc, which the load itself does not use: a NaN there
        # would silently pick another refinement (and change every result), so it is named.
        values = np.asarray(data["bmnc"], dtype=float)
        bad = ~np.isfinite(values)
        if np.any(bad):
            what = "NaN" if np.any(np.isnan(values)) else "infinite values"
            raise ValueError(
                f"{where} holds {what} in bmnc ({int(bad.sum())} of {values.size} entries), the |B| spectrum "
                "from which the Boozer grid's refinement is chosen: the equilibrium is damaged (a VMEC run "
                "that did not converge writes such files); solve it again, or pass grid_refinement=... "
                "to choose the refinement yourself")
    if not all(k in data for k in ("bmnc", "xm_nyq", "xn_nyq")) or ns < 2:
        return None
    bmnc = np.abs(np.atleast_2d(np.asarray(data["bmnc"], dtype=float)))
    m = np.asarray(data["xm_nyq"], dtype=float).reshape(-1)
    n = np.abs(np.asarray(data["xn_nyq"], dtype=float).reshape(-1))
    if bmnc.shape != (ns, m.size) or n.size != m.size:
        return None
    # Half-grid rows (j - 1/2)/(ns - 1), j = 1 .. ns - 1, nearest to the surfaces.
    rows = sorted({int(min(max(round(s * (ns - 1) + 0.5), 1), ns - 1)) for s in SURFACES})
    mean = (m == 0) & (n == 0)
    b00 = bmnc[rows][:, mean].sum(axis=1)
    if not np.all(np.isfinite(bmnc[rows])) or np.any(b00 <= 0):
        return None
    rel = (bmnc[rows] / b00[:, None]).max(axis=0)
    return m[~mean], n[~mean], rel[~mean]


def vmec_resolution(vmec_file: Any) -> VmecResolution:
    """mpol, ntor, ns, the largest mode numbers and the |B| spectrum of a VMEC wout file."""
    data = read_netcdf(vmec_file, ["mpol", "ntor", "ns", "nfp", "xm", "xn", "bmnc", "xm_nyq", "xn_nyq"],
                       required=["mpol", "ntor", "ns"], what="VMEC wout file")
    mpol, ntor, ns = (int(np.asarray(data[k]).reshape(-1)[0]) for k in ("mpol", "ntor", "ns"))
    nfp = max(1, int(np.asarray(data["nfp"]).reshape(-1)[0])) if "nfp" in data else 1
    m_max, n_max = mpol - 1, ntor * nfp
    if "xm" in data and "xn" in data:
        m_max = int(round(float(np.max(np.asarray(data["xm"])))))
        n_max = int(round(float(np.max(np.asarray(data["xn"])))))
    return VmecResolution(mpol=mpol, ntor=ntor, ns=ns, m_max=m_max, n_max=n_max,
                          spectrum=_spectrum(data, ns, repr(str(vmec_file))))


def predicted_error(res: VmecResolution, k: int) -> float:
    """Predicted max |B_k - B_converged| / B_00 at refinement k (NaN without a spectrum)."""
    if res.spectrum is None or res.m_max < 1:
        return math.nan
    m, n, rel = res.spectrum
    h_theta = 2 * math.pi / (res.m_max * k)
    h_phi = 2 * math.pi / (max(res.n_max, 1) * k)
    return ERROR_CONSTANT * float(np.sum(rel * ((m * h_theta) ** 5 + (n * h_phi) ** 5)))


def refinement_for(res: VmecResolution, target_points: int = TARGET_POINTS,
                   memory_budget_gb: float = MEMORY_BUDGET_GB) -> int:
    """The grid refinement of the rule for a file of resolution ``res``."""
    if res.spectrum is not None and res.m_max >= 1:
        k = LIBRARY_DEFAULT
        while k < MAX_REFINEMENT and predicted_error(res, k) > TARGET_ERROR:
            k += 1
    else:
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
    ValueError when the file's |B| spectrum (bmnc) holds NaN or infinities.
    """
    try:
        return refinement_for(vmec_resolution(Path(vmec_file)))
    except (OSError, NetCDFFormatError):
        return None
