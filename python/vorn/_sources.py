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

import hashlib
import os
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Hashable, Optional, Tuple

import numpy as np

from . import _checks
from ._netcdf import NetCDFFormatError, read_netcdf

__all__ = ["Source", "WoutSource", "AxisymmetricSource", "WoutSummary", "FileIdentity", "EquilibriumChangedError",
           "file_identity", "check_wout", "check_helicity_for_nfp", "refuse_non_symmetric"]

# Variables the library reads from a wout file (the last three only for
# non-symmetric equilibria).
WOUT_VARIABLES = ("nfp", "Rmajor_p", "lasym__logical__", "phi", "xm", "xn", "iotaf", "rmnc", "zmns", "lmns")
_BOOZMN_MARKERS = ("bmnc_b", "ixm_b", "ixn_b")
# Fourier arrays and profiles the equilibrium is built from: a NaN in any of
# them is named before a load (the library would stop far from the cause).
_FOURIER_ARRAYS = ("rmnc", "zmns", "lmns", "iotaf", "phi")


class EquilibriumChangedError(RuntimeError):
    """The equilibrium's file is no longer the file the equilibrium was opened on.

    A worker that finds the file rewritten, replaced or removed since the
    :class:`vorn.Equilibrium` was built refuses to load it: the results of
    one equilibrium never mix with those of another. Open a new
    ``vorn.Equilibrium`` on the file to compute on its new content.
    """


@dataclass(frozen=True)
class FileIdentity:
    """Which file, and which content, an equilibrium was opened on.

    Device and inode tell a replaced file (written elsewhere and renamed
    over the name) from the original; size and modification time tell a
    file rewritten in place; the digest tells a rewrite that kept both
    (a copy with preserved times, a change within one clock tick).
    """

    device: int
    inode: int
    size: int
    mtime_ns: int
    digest: str

    def describe(self) -> str:
        return f"{self.size} bytes, modified {self.mtime_ns / 1e9:.3f} s after the epoch, inode {self.inode}"


# Files up to this size are digested whole (a few milliseconds); larger ones
# through evenly spaced samples, which still catch any rewrite that moves data.
_DIGEST_WHOLE = 16 << 20
_DIGEST_SAMPLES, _DIGEST_SAMPLE = 64, 64 << 10


def file_identity(path: Any) -> FileIdentity:
    """The identity of the file at ``path`` now (OSError when it cannot be read)."""
    with open(path, "rb") as f:
        st = os.fstat(f.fileno())
        h = hashlib.blake2b(digest_size=16)
        h.update(st.st_size.to_bytes(8, "little"))
        if st.st_size <= _DIGEST_WHOLE:
            for block in iter(lambda: f.read(1 << 20), b""):
                h.update(block)
        else:
            step = (st.st_size - _DIGEST_SAMPLE) // (_DIGEST_SAMPLES - 1)
            for k in range(_DIGEST_SAMPLES):
                f.seek(k * step)
                h.update(f.read(_DIGEST_SAMPLE))
    return FileIdentity(st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns, h.hexdigest())


def check_identity(path: Any, expected: FileIdentity) -> None:
    """Raises EquilibriumChangedError unless ``path`` is still the file of ``expected``."""
    try:
        now: Optional[FileIdentity] = file_identity(path)
    except OSError as exc:
        now, why = None, f"it can no longer be read ({exc.strerror or exc})"
    if now == expected:
        return
    if now is not None:
        if (now.device, now.inode) != (expected.device, expected.inode):
            why = "another file has replaced it (another inode)"
        elif (now.size, now.mtime_ns) != (expected.size, expected.mtime_ns):
            why = (f"it was rewritten ({expected.size} bytes then, {now.size} bytes now; modification "
                   f"time {'unchanged' if now.mtime_ns == expected.mtime_ns else 'changed'})")
        else:
            why = "its content changed (same size and modification time, different bytes)"
    raise EquilibriumChangedError(
        f"{str(path)!r} is no longer the file this equilibrium was opened on: {why}. Nothing was computed "
        "on it. Open a new vorn.Equilibrium on the file to compute on its new content (a file that an "
        "optimisation rewrites: open one Equilibrium per version, or write each version under its own name)")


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
    identity: Optional[FileIdentity] = None


def _check_name(path: Any) -> str:
    if isinstance(path, bytes):
        raise TypeError("give the VMEC file as a str or os.PathLike, not bytes")
    if not isinstance(path, (str, os.PathLike)):
        raise TypeError(f"the VMEC file must be a path (str or os.PathLike), got {type(path).__name__}")
    return _checks.library_file_name(os.fspath(path))


def _check_dimensions(p: Path, data: Any, nfp: int, ns: int, mpol: int, ntor: int) -> None:
    """Refuses a file whose scalar sizes disagree with its arrays.

    The grid refinement is chosen from ns, mpol and ntor, and the library
    sizes its work arrays from them: a file that claims ns = 2e9 but holds
    16 surfaces would be computed on a wrong grid without a word.
    """
    shapes = {v: np.shape(data[v]) for v in ("phi", "iotaf", "rmnc", "zmns", "lmns") if v in data}
    radial = {v: (sh[0] if sh else 1) for v, sh in shapes.items()}
    mnmax = int(np.asarray(data["xm"]).size)
    problems = []
    if "ns" in data and any(n != ns for n in radial.values()):
        problems.append(f"ns = {ns} but the radial arrays hold "
                        + ", ".join(f"{v}: {n}" for v, n in radial.items()) + " surfaces")
    if len(set(radial.values())) > 1:
        problems.append("the radial arrays disagree: " + ", ".join(f"{v}: {n}" for v, n in radial.items()))
    modes = {v: sh[-1] for v, sh in shapes.items() if v in ("rmnc", "zmns", "lmns") and len(sh) == 2}
    if np.asarray(data["xn"]).size != mnmax or any(m != mnmax for m in modes.values()):
        problems.append(f"xm holds {mnmax} modes, xn {np.asarray(data['xn']).size}, "
                        + ", ".join(f"{v} {m}" for v, m in modes.items()))
    if "mnmax" in data and int(np.asarray(data["mnmax"]).reshape(-1)[0]) != mnmax:
        problems.append(f"mnmax = {int(np.asarray(data['mnmax']).reshape(-1)[0])} but xm holds {mnmax} modes")
    if mnmax and "mpol" in data and mpol >= 1:
        m_top = int(round(float(np.max(np.asarray(data["xm"], dtype=float)))))
        if m_top >= mpol:
            problems.append(f"mpol = {mpol} but xm reaches m = {m_top}")
    if mnmax and "ntor" in data and nfp >= 1:
        n_top = int(round(float(np.max(np.abs(np.asarray(data["xn"], dtype=float)))) / nfp))
        if n_top > ntor:
            problems.append(f"ntor = {ntor} but xn reaches n = {n_top} (per field period)")
    if problems:
        raise ValueError(f"{str(p)!r} is not a consistent VMEC wout file: " + "; ".join(problems)
                         + ". The file is damaged or was written by a faulty tool: write it again")


def check_wout(path: Any) -> WoutSummary:
    """Checks that ``path`` is a readable VMEC wout file with finite Fourier arrays.

    Axisymmetric files (ntor = 0) are accepted and marked in the summary.

    Raises FileNotFoundError, TypeError or ValueError with a message that
    says what was expected; nothing is loaded.
    """
    name = _check_name(path)
    p = _checks.netcdf_file("VMEC file", name)
    try:
        identity = file_identity(p)
    except OSError as exc:
        raise OSError(f"VMEC file: cannot read {str(p)!r}: {exc.strerror or exc}") from exc
    try:
        data = read_netcdf(p, WOUT_VARIABLES + _BOOZMN_MARKERS + ("mpol", "ntor", "ns", "mnmax"))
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
    ns = scalar("ns", int(np.asarray(data["phi"]).size))
    _check_dimensions(p, data, nfp, ns, scalar("mpol"), ntor)
    # The file read above must be the file of the identity: a rewrite while
    # it was read would pair one content's summary with another's identity.
    check_identity(p, identity)
    return WoutSummary(path=p, nfp=nfp, mpol=scalar("mpol"), ntor=ntor, ns=ns,
                       lasym=bool(scalar("lasym__logical__")), axisymmetric=axisymmetric, identity=identity)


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
    def identity(self) -> Optional[FileIdentity]:
        """The file's identity when the equilibrium was opened (None: not captured)."""
        return None if self._summary is None else self._summary.identity

    @property
    def key(self) -> Hashable:
        # Two versions of one file are two equilibria.
        ident = self.identity
        return ("wout", self.path, self.grid_refinement, self.radial_spline_order, self.angular_spline_order,
                None if ident is None else ident.digest)

    def check(self) -> WoutSummary:
        return self._summary if self._summary is not None else check_wout(self.path)

    def load(self, s: float) -> Any:
        from .fields import BoozerField

        ident = self.identity
        if ident is not None:
            check_identity(self.path, ident)
        field = BoozerField(self.path, s, radial_spline_order=self.radial_spline_order,
                            angular_spline_order=self.angular_spline_order,
                            grid_refinement=self.grid_refinement)
        if ident is not None:
            try:  # rewritten while the library read it: the loaded content is unknown
                check_identity(self.path, ident)
            except EquilibriumChangedError:
                field.close()
                raise
        return field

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
    def identity(self) -> Optional[FileIdentity]:
        """The file's identity when the equilibrium was opened (None: not captured)."""
        return None if self._summary is None else self._summary.identity

    @property
    def key(self) -> Hashable:
        ident = self.identity
        return ("wout-axisymmetric", self.path, self.n_grid, None if ident is None else ident.digest)

    def check(self) -> WoutSummary:
        return self._summary if self._summary is not None else check_wout(self.path)

    def load(self, s: float) -> Any:
        from ._axisymmetric import field_from_wout

        # Each surface is read from the file anew: check before and after the
        # read, so that no surface of another content is ever served.
        ident = self.identity
        if ident is not None:
            check_identity(self.path, ident)
        field = field_from_wout(self.path, s, n_grid=self.n_grid)
        if ident is not None:
            check_identity(self.path, ident)
        return field

    def describe(self) -> str:
        return os.path.basename(self.path)
