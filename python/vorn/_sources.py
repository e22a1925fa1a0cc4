"""Where a worker's equilibrium comes from, and the checks made before loading it.

A *source* is a small picklable object that a worker process turns into a
loaded Boozer field. It has

- ``key``: a hashable identity; equal keys mean the same loaded equilibrium,
  so a worker that holds it serves every request with that key;
- ``summary``: what the parent knows without loading (nfp, ntor, the file),
  read once by :meth:`check` in the parent;
- ``load(s)``: run in the worker; returns a :class:`vorn.BoozerField` on the
  surface s, which the worker then moves between surfaces.

:class:`WoutSource` reads a VMEC ``wout`` file. Other sources (an
equilibrium computed in the worker, then loaded from the file it wrote)
subclass :class:`Source` and are handed to :meth:`vorn.Equilibrium.from_source`.
"""
from __future__ import annotations

import os
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Hashable, Optional

import numpy as np

from . import _checks
from ._netcdf import NetCDFFormatError, read_netcdf

__all__ = ["Source", "WoutSource", "AxisymmetricSource", "WoutSummary", "check_wout", "check_helicity_for_nfp",
           "refuse_non_symmetric"]

# Variables the library reads from a wout file (the last three only for
# non-symmetric equilibria).
WOUT_VARIABLES = ("nfp", "Rmajor_p", "lasym__logical__", "phi", "xm", "xn", "iotaf", "rmnc", "zmns", "lmns")
_BOOZMN_MARKERS = ("bmnc_b", "ixm_b", "ixn_b")
# Fourier arrays and profiles the equilibrium is built from: a NaN in any of
# them is named before a load (the library would stop far from the cause).
_FOURIER_ARRAYS = ("rmnc", "zmns", "lmns", "iotaf", "phi")


@dataclass(frozen=True)
class WoutSummary:
    """What the header of a wout file tells before any load."""

    path: Path
    nfp: int
    mpol: int
    ntor: int
    ns: int
    lasym: bool
    axisymmetric: bool = False
    """ntor = 0: a tokamak, served by the package's own Boozer transformation."""


def _check_name(path: Any) -> str:
    if isinstance(path, bytes):
        raise TypeError("give the VMEC file as a str or os.PathLike, not bytes")
    if not isinstance(path, (str, os.PathLike)):
        raise TypeError(f"the VMEC file must be a path (str or os.PathLike), got {type(path).__name__}")
    name = os.fspath(path)
    if name != name.rstrip():
        raise ValueError(
            f"the file name {name!r} ends with blanks: the library drops trailing blanks and would open "
            f"{name.rstrip()!r} instead. Rename the file or pass the name without the blanks")
    if not name.strip():
        raise ValueError("the VMEC file name is empty")
    return name


def check_wout(path: Any) -> WoutSummary:
    """Checks that ``path`` is a readable VMEC wout file with finite Fourier arrays.

    Axisymmetric files (ntor = 0) are accepted and marked in the summary.

    Raises FileNotFoundError, TypeError or ValueError with a message that
    says what was expected; nothing is loaded.
    """
    name = _check_name(path)
    p = _checks.netcdf_file("VMEC file", name)
    try:
        data = read_netcdf(p, WOUT_VARIABLES + _BOOZMN_MARKERS + ("mpol", "ntor", "ns"))
    except NetCDFFormatError as exc:
        raise ValueError(f"cannot read {str(p)!r} as a VMEC wout file: {exc}") from None
    missing = [v for v in WOUT_VARIABLES if v not in data]
    if missing:
        msg = (f"{str(p)!r} is not a VMEC wout file: it lacks the variables {', '.join(missing)}")
        if any(v in data for v in _BOOZMN_MARKERS):
            msg += (". It looks like a booz_xform 'boozmn' file, which holds a Boozer spectrum, not an "
                    "equilibrium: pass the VMEC 'wout' file it was computed from, or read the spectrum "
                    "with vorn.FourierField.from_boozmn(path, s)")
        raise ValueError(msg)

    def scalar(v: str, default: int = 0) -> int:
        return int(np.asarray(data[v]).reshape(-1)[0]) if v in data else default

    nfp = scalar("nfp")
    xn = np.asarray(data["xn"], dtype=float)
    ntor = scalar("ntor", int(round(float(np.max(np.abs(xn))) / max(nfp, 1))) if xn.size else 0)
    axisymmetric = ntor == 0 or bool(xn.size and not np.any(xn != 0))
    if nfp < 1:
        raise ValueError(f"{str(p)!r} has nfp = {nfp}; a VMEC wout file has at least one field period")
    for name in _FOURIER_ARRAYS:
        values = np.asarray(data[name], dtype=float)
        bad = ~np.isfinite(values)
        if np.any(bad):
            what = "NaN" if np.any(np.isnan(values)) else "infinite values"
            raise ValueError(
                f"{str(p)!r} holds {what} in {name} ({int(bad.sum())} of {values.size} entries): the "
                "equilibrium is damaged (a VMEC run that did not converge writes such files); solve it again")
    return WoutSummary(path=p, nfp=nfp, mpol=scalar("mpol"), ntor=ntor, ns=scalar("ns"),
                       lasym=bool(scalar("lasym__logical__")), axisymmetric=axisymmetric)


def refuse_non_symmetric(summary: WoutSummary) -> None:
    """ValueError for a stellarator-asymmetric (lasym = T) file."""
    if summary.lasym:
        raise ValueError(
            f"{str(summary.path)!r} is not stellarator-symmetric (lasym = T): the bootstrap-current model "
            "of vorn needs |B|(theta, phi) = |B|(-theta, -phi), which this equilibrium breaks. Use a "
            "stellarator-symmetric equilibrium (VMEC with lasym = F)")


def check_helicity_for_nfp(helicity: Any, nfp: int) -> Any:
    """``"auto"``, or the pair (M_pol, N_tor) checked against the field's nfp."""
    if isinstance(helicity, str):
        if helicity.strip().lower() != "auto":
            raise ValueError(f"helicity must be 'auto' or a pair (M_pol, N_tor), got {helicity!r}")
        return "auto"
    try:
        m_pol, n_tor = helicity
    except (TypeError, ValueError):
        raise TypeError(f"helicity must be 'auto' or a pair (M_pol, N_tor), got {helicity!r}") from None
    m = _checks.integer("M_pol", m_pol)
    n = _checks.integer("N_tor", n_tor)
    if (n, m) != (0, 1) and n != nfp:
        raise ValueError(
            f"helicity (M_pol, N_tor) = ({m}, {n}) is not possible for this field with nfp = {nfp}: "
            f"use (1, 0) for quasi-axisymmetry, (M, {nfp}) for quasi-helical or mirror-like fields "
            f"(e.g. (1, {nfp}), (-1, {nfp}), (0, {nfp})), or helicity=\"auto\"")
    return (m, n)


class Source:
    """Base of the things a worker can load (see the module docstring)."""

    @property
    def key(self) -> Hashable:
        raise NotImplementedError

    def check(self) -> Any:
        """Checks made in the parent before any load; returns the summary (with ``nfp``)."""
        raise NotImplementedError

    def load(self, s: float) -> Any:
        """In the worker: the loaded BoozerField on the surface s."""
        raise NotImplementedError

    def describe(self) -> str:
        return repr(self)


@dataclass(frozen=True)
class WoutSource(Source):
    """A VMEC wout file with the spline and Boozer-grid settings to load it with."""

    path: str
    grid_refinement: int
    radial_spline_order: int = 5
    angular_spline_order: int = 5
    _summary: Optional[WoutSummary] = field(default=None, compare=False, repr=False)

    @property
    def key(self) -> Hashable:
        return ("wout", self.path, self.grid_refinement, self.radial_spline_order, self.angular_spline_order)

    def check(self) -> WoutSummary:
        return self._summary if self._summary is not None else check_wout(self.path)

    def load(self, s: float) -> Any:
        from .fields import BoozerField

        return BoozerField(self.path, s, radial_spline_order=self.radial_spline_order,
                           angular_spline_order=self.angular_spline_order,
                           grid_refinement=self.grid_refinement)

    def describe(self) -> str:
        return os.path.basename(self.path)


@dataclass(frozen=True)
class AxisymmetricSource(Source):
    """An axisymmetric (tokamak) wout file, transformed to Boozer angles by the package itself.

    The library's Boozer transformation needs at least two toroidal grid
    points, which a file with ntor = 0 does not give; ``load(s)`` returns a
    :class:`vorn.FourierField` of the surface (see
    :meth:`vorn.FourierField.from_wout`). Moving to another surface builds
    the field of that surface.
    """

    path: str
    n_grid: int = 200
    _summary: Optional[WoutSummary] = field(default=None, compare=False, repr=False)

    @property
    def key(self) -> Hashable:
        return ("wout-axisymmetric", self.path, self.n_grid)

    def check(self) -> WoutSummary:
        return self._summary if self._summary is not None else check_wout(self.path)

    def load(self, s: float) -> Any:
        from ._axisymmetric import field_from_wout

        return field_from_wout(self.path, s, n_grid=self.n_grid)

    def describe(self) -> str:
        return os.path.basename(self.path)
