"""Magnetic fields on one flux surface.

Both field types describe |B| on a single flux surface as a function of the
straight-field-line (Boozer) angles theta (poloidal) and phi (toroidal), in
radians, together with the covariant components B_theta and B_phi, which are
flux-surface constants. Every flock of field lines and every coefficient is
computed from one of them.
"""
from __future__ import annotations

import math
import os
from pathlib import Path
from typing import Any, Dict, NamedTuple, Optional, Tuple

import numpy as np

from . import _binding as _b
from . import _checks, _records
from ._lifetime import Owned

__all__ = ["Field", "FourierField", "BoozerField", "BoozerPoint", "BoozerFieldLimitError"]


class BoozerFieldLimitError(RuntimeError):
    """A second, different Boozer equilibrium was requested in the same process.

    Raised for another file or other spline options than those of the
    equilibrium already loaded, and for the same path when the file has
    changed on disk since it was loaded.
    """


class Field(Owned):
    """Common interface of the two field types (not instantiated directly)."""

    # The field operations of the extension module for this field type;
    # they dispatch on the object behind the handle.
    _OPS: _b.FieldOperations

    @property
    def nfp(self) -> int:
        """Number of field periods."""
        raise NotImplementedError

    def b_mod(self, theta: Any, phi: Any) -> Any:
        """Field strength |B| at the angles (theta, phi).

        Parameters
        ----------
        theta, phi : float or array_like
            Poloidal and toroidal straight-field-line angles in radians; arrays
            are broadcast against each other.

        Returns
        -------
        float or numpy.ndarray
            |B| in the field's unit (tesla for a Boozer field), of the
            broadcast shape of the inputs.
        """
        fn = self._OPS.b_mod
        h = self._live()
        t, p = np.broadcast_arrays(np.asarray(theta, dtype=float), np.asarray(phi, dtype=float))
        out = np.empty(t.shape)
        with _records.span():  # one redirection of the library's records for the whole loop
            for idx in np.ndindex(t.shape):
                out[idx] = fn(self=h, theta=float(t[idx]), phi=float(p[idx]))
        return float(out) if out.ndim == 0 else out

    def b_and_gradient(self, theta: float, phi: float) -> Tuple[float, np.ndarray]:
        """|B| and its derivatives at one point.

        Returns
        -------
        b : float
            |B| at (theta, phi).
        db_dx : numpy.ndarray, shape (3,)
            dB/ds, dB/dtheta, dB/dphi. A Fourier field has no radial
            dependence: its dB/ds is 0.
        """
        h = self._live()
        db = np.zeros(3)
        b, db = self._OPS.b_and_db_dx(self=h, theta=_checks.real("theta", theta),
                                                phi=_checks.real("phi", phi), db_dx=db)
        return b, db

    def nabla_s(self, theta: float, phi: float) -> float:
        """|grad s| at (theta, phi) in 1/m; a Fourier field carries no metric and returns a
        placeholder 1 (its surface average is reported as not available)."""
        return self._OPS.nabla_s(self=self._live(), theta=_checks.real("theta", theta),
                                             phi=_checks.real("phi", phi))

    @property
    def covariant_components(self) -> Tuple[float, float]:
        """(B_theta, B_phi): the covariant components of B in the field's angles."""
        return tuple(self._OPS.covariant_components(self=self._live()))

    @property
    def rel_accuracy(self) -> float:
        """Relative accuracy with which |B| is represented.

        Flock construction compares the stellarator-symmetry violation of a
        Fourier field against it; for a Boozer field it allows the larger
        interpolation error of the angular Boozer grid on the surface (a
        symmetric file shows violations of about 1e-9 near the boundary).
        """
        return self._OPS.rel_accuracy_b(self=self._live())

    def sample(self, n_theta: int = 64, n_phi: int = 64) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
        """|B| on a regular grid over one poloidal turn and one field period.

        Parameters
        ----------
        n_theta, n_phi : int
            Grid points per angle; the periodic end points are left out.

        Returns
        -------
        theta : numpy.ndarray, shape (n_theta,)
        phi : numpy.ndarray, shape (n_phi,)
        b : numpy.ndarray, shape (n_theta, n_phi)
            b[i, j] = |B| at (theta[i], phi[j]).
        """
        n_theta = _checks.integer("n_theta", n_theta, minimum=2)
        n_phi = _checks.integer("n_phi", n_phi, minimum=2)
        theta = 2 * np.pi * np.arange(n_theta) / n_theta
        phi = 2 * np.pi / self.nfp * np.arange(n_phi) / n_phi
        return theta, phi, self.b_mod(theta[:, None], phi[None, :])

    def __repr__(self) -> str:
        state = "closed" if self.closed else f"nfp={self.nfp}"
        return f"<{type(self).__name__} {state}>"


class FourierField(Field):
    """|B| on one flux surface given by its cosine Fourier modes.

    B(theta, phi) = sum_k b_mn[k] * cos(m[k]*theta - n[k]*nfp*phi),
    with the toroidal mode numbers n counted per field period. The mode sum
    is sampled on an ``n_grid`` x ``n_grid`` grid over one poloidal turn and
    one field period and interpolated by a periodic spline of order 5.

    Parameters
    ----------
    m, n : array_like of int, shape (K,)
        Poloidal and toroidal (per field period) mode numbers.
    b_mn : array_like of float, shape (K,)
        Cosine amplitudes of |B|; their unit is the unit of the field.
    b_theta_covariant, b_phi_covariant : float
        Covariant components B_theta and B_phi (flux-surface constants).
    nfp : int, optional
        Number of field periods (default 1).
    n_grid : int, optional
        Sample points per angle for the spline (default 200, at least 2).
        The representation is accurate to about (max|m|, |n| / n_grid)**6.

    Examples
    --------
    >>> field = FourierField([0, 1], [0, 0], [1.0, -0.1], 0.0, 1.0, nfp=3)
    >>> round(field.b_mod(0.0, 0.0), 6)
    0.9
    """

    # Set by from_boozmn from the spectrum's file; None for a field built from modes.
    iota: Optional[float] = None
    """Rotational transform of the surface, when the field came with one."""
    s: Optional[float] = None
    """Flux surface (normalised toroidal flux), when the field came from a file."""
    r: Optional[float] = None
    """Major radius in m, when the field came from a file that holds it."""
    psi_tor_edge: Optional[float] = None
    """Boundary toroidal flux / 2 pi in Wb, when the field came from a file that holds it."""
    avg_nabla_psi: Optional[float] = None
    """<|grad psi|> in Wb/m (psi = toroidal flux / 2 pi), when the field came from a Boozer
    spectrum that holds the surface geometry; it gives <|grad s|> and dr/dA_theta."""
    source: Optional[Any] = None
    """The file the field was read from, or None."""
    dr_datheta: Optional[float] = None
    """dr/dA_theta in 1/(T m), when the field came with the surface's metric (from_wout)."""
    avg_nabla_s: Optional[float] = None
    """<|grad s|> in 1/m, when the field came with the surface's metric (from_wout)."""

    @classmethod
    def from_boozmn(cls, path: Any, s: float, n_grid: int = 200) -> "FourierField":
        """The field of surface s of a booz_xform Boozer spectrum file; see :func:`vorn.boozmn.from_boozmn`."""
        from .boozmn import from_boozmn

        return from_boozmn(path, s, n_grid=n_grid)

    @classmethod
    def from_wout(cls, path: Any, s: float, n_grid: int = 200) -> "FourierField":
        """|B| in Boozer angles on the surface s of a VMEC wout file, transformed by the package.

        Made for axisymmetric (tokamak, ntor = 0) files, which the library's
        Boozer transformation cannot take; it serves any
        stellarator-symmetric file. The transformation runs in NumPy on the
        file's Fourier arrays, interpolated to s by cubics in sqrt(s) (the
        manual's "Tokamaks" describes the route); a tokamak surface takes
        milliseconds.

        Returns
        -------
        FourierField
            |B| in T with B_theta = I and B_phi = G in T m, carrying ``iota``,
            ``s``, ``r`` (m), ``psi_tor_edge`` (Wb), ``sign_sqrtg``,
            ``avg_nabla_s`` (<|grad s|> in 1/m), ``dr_datheta`` (1/(T m); pass
            it to :func:`vorn.bootstrap_coefficients`) and ``source``.

        Raises
        ------
        ValueError
            Not a wout file, a stellarator-asymmetric file (lasym = T), or
            NaN in its arrays.
        """
        from ._axisymmetric import field_from_wout

        return field_from_wout(path, s, n_grid=n_grid)

    _OPS = _b.FOURIER_FIELD_OPERATIONS

    def __init__(self, m: Any, n: Any, b_mn: Any, b_theta_covariant: float, b_phi_covariant: float,
                 nfp: int = 1, n_grid: int = 200) -> None:
        super().__init__()
        m_arr = self._modes("m", m)
        n_arr = self._modes("n", n)
        try:
            b_arr = np.array(b_mn, dtype=float)
        except (TypeError, ValueError) as exc:
            raise TypeError(f"b_mn must be an array of real numbers: {exc}") from None
        if b_arr.ndim != 1:
            raise ValueError(f"b_mn must be one-dimensional, got shape {b_arr.shape}")
        if not (m_arr.size == n_arr.size == b_arr.size):
            raise ValueError(f"m, n and b_mn must have the same length, got {m_arr.size}, {n_arr.size}, {b_arr.size}")
        if b_arr.size == 0:
            raise ValueError("at least one Fourier mode is required")
        if not np.all(np.isfinite(b_arr)):
            raise ValueError("b_mn must be finite")
        b_theta = _checks.real("b_theta_covariant", b_theta_covariant)
        b_phi = _checks.real("b_phi_covariant", b_phi_covariant)
        nfp = _checks.integer("nfp", nfp, minimum=1)
        n_grid = _checks.integer("n_grid", n_grid, minimum=2)
        self.m, self.n, self.b_mn = m_arr, n_arr, b_arr
        for a in (self.m, self.n, self.b_mn):
            a.flags.writeable = False
        handle = _b.fourier_field_init(
            m=m_arr, n=n_arr, b_mn=b_arr, b_theta_covariant=b_theta, b_phi_covariant=b_phi,
            nfp=nfp, n_grid=n_grid)
        self._adopt(handle, _b.fourier_field_finalise)

    @staticmethod
    def _modes(name: str, values: Any) -> np.ndarray:
        arr = np.asarray(values)
        if arr.ndim != 1:
            raise ValueError(f"{name} must be one-dimensional, got shape {arr.shape}")
        if arr.size and not np.issubdtype(arr.dtype, np.integer):
            if not (np.issubdtype(arr.dtype, np.floating) and np.all(np.isfinite(arr)) and np.all(arr == np.round(arr))):
                raise TypeError(f"{name} must hold integer mode numbers")
        if arr.size and np.max(np.abs(arr.astype(np.int64))) > _checks.INT32_MAX:
            raise ValueError(f"{name}: mode numbers do not fit a 32-bit integer")
        return arr.astype(np.int32)

    @property
    def nfp(self) -> int:
        """Number of field periods."""
        return int(_b.fourier_field_get_nfp(handle=self._live()))

    @property
    def n_grid(self) -> int:
        """Sample points per angle of the spline."""
        return _b.fourier_field_get_n_grid(handle=self._live())

    @property
    def mn_max(self) -> int:
        """Largest absolute mode number of the input."""
        return _b.fourier_field_get_mn_max(handle=self._live())

    def mode_sum(self, theta: Any, phi: Any) -> Any:
        """|B| from the exact mode sum (no spline), for comparison with :meth:`b_mod`."""
        t, p = np.broadcast_arrays(np.asarray(theta, dtype=float), np.asarray(phi, dtype=float))
        arg = self.m[:, None] * t.reshape(-1)[None, :] - (self.n * self.nfp)[:, None] * p.reshape(-1)[None, :]
        out = (self.b_mn[:, None] * np.cos(arg)).sum(axis=0).reshape(t.shape)
        return float(out) if out.ndim == 0 else out


# Process-wide record of the one Boozer equilibrium the library can hold:
# path, spline options, file identity, and "probe", the package's own Boozer
# object that the equilibrium was loaded through (never released). The
# record is written before the load; whether the load completed is read from
# the library (a loaded field has a number of field periods), so that an
# interrupt at any point — inside the load or just before or after it —
# leaves the record true. Guarded by the binding's sequence lock.
_equilibrium: Optional[Dict[str, Any]] = None


def _equilibrium_record() -> Optional[Dict[str, Any]]:
    """The record of the equilibrium loaded in this process, or None."""
    record = _equilibrium
    if record is None or _b.boozer_field_get_nfp(handle=record["probe"]) == 0:
        return None
    return record


def _load_equilibrium(path: Path, options: Tuple[int, int, int], identity: Tuple[int, ...]) -> None:
    global _equilibrium
    probe = _equilibrium["probe"] if _equilibrium is not None else _b.boozer_field_initialise()
    _equilibrium = {"path": path, "options": options, "identity": identity, "probe": probe}
    # Passed as bytes in the file system's encoding, so that any path the
    # operating system accepts reaches the library intact.
    _b.boozer_field_init(self=probe, vmec_file=os.fsencode(path), radial_spline_order=options[0],
                         angular_spline_order=options[1], grid_refinement=options[2])


class BoozerPoint(NamedTuple):
    """Field data of a Boozer field at one point (s, theta, phi), SI units."""

    b: float
    """|B| in T."""
    sqrtg: float
    """Jacobian of (s, theta, phi) in m^3."""
    bder: np.ndarray
    """Logarithmic derivatives (dB/ds, dB/dtheta, dB/dphi) / B."""
    hcovar: np.ndarray
    """Covariant components of the unit vector B/|B|, in m."""
    hctrvr: np.ndarray
    """Contravariant components of B/|B|, per m."""
    hcurl: np.ndarray
    """Contravariant components of curl(B/|B|), per m^2."""


def _file_identity(path: Path) -> Tuple[int, int, int, int]:
    """Device, inode, size and modification time (ns) of a file: a rewritten
    file (same name, new content) has another identity."""
    st = os.stat(path)
    return (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns)


class BoozerField(Field):
    """The field of a VMEC equilibrium in Boozer coordinates, on one flux surface.

    The library reads the VMEC "wout" file, splines the equilibrium,
    transforms it to Boozer angles and evaluates |B|, the covariant
    components and |grad s| on the chosen surface. Results are in SI units
    (tesla, metres, webers).

    Only one equilibrium can be loaded per process. A second BoozerField of
    the same file and spline options shares the equilibrium already loaded
    (it may sit on another surface); a different file, or the same file
    rewritten since it was loaded (another device, inode, size or
    modification time), raises :class:`BoozerFieldLimitError`. Use
    :class:`vorn.Equilibrium`, :func:`vorn.run_isolated` or :func:`vorn.scan`
    to work with several equilibria; their workers load each file afresh.

    Parameters
    ----------
    vmec_file : str or os.PathLike
        VMEC output file in NetCDF format.
    s : float
        Flux surface, as normalised toroidal flux in (0, 1].
    radial_spline_order, angular_spline_order : int, optional
        Orders (3 to 5) of the equilibrium splines; default 5.
    grid_refinement : int, optional
        Refinement of the angular grid of the Boozer transformation (grid
        points per highest VMEC harmonic). None (default) picks it from the
        file's mpol, ntor and ns so that |B| is converged to about 2e-4 of
        its mean (the convergence study behind the rule is in
        bench/README.md); the library's own default is 3.
    """

    _OPS = _b.BOOZER_FIELD_OPERATIONS

    def __init__(self, vmec_file: Any, s: float, radial_spline_order: int = 5,
                 angular_spline_order: int = 5, grid_refinement: Optional[int] = None) -> None:
        super().__init__()
        path = _checks.netcdf_file("vmec_file", vmec_file)
        _checks.library_file_name(str(path))
        s = _checks.flux_surface("s", s)
        if grid_refinement is None:
            from ._resolution import LIBRARY_DEFAULT, default_grid_refinement

            grid_refinement = default_grid_refinement(path) or LIBRARY_DEFAULT
        options = (
            _checks.integer("radial_spline_order", radial_spline_order),
            _checks.integer("angular_spline_order", angular_spline_order),
            _checks.integer("grid_refinement", grid_refinement, minimum=1),
        )
        for name, order in zip(("radial_spline_order", "angular_spline_order"), options[:2]):
            if not 3 <= order <= 5:
                raise ValueError(f"{name} must be 3, 4 or 5, got {order}")
        # The check of the record, the load and the record itself form one
        # step: two threads opening the same file must not both load it.
        with _b.sequence():
            identity = _file_identity(path)
            record = _equilibrium_record()
            if record is not None and record["path"] == path and record["identity"] != identity:
                raise BoozerFieldLimitError(
                    f"{str(path)!r} has changed on disk since this process loaded it (its size, "
                    "modification time or inode differ), and the process still holds the equilibrium of "
                    "the old content; it cannot load a second one. Open the new content in a worker "
                    "process, which loads the file afresh: vorn.Equilibrium(...), vorn.run_isolated(...) "
                    "or vorn.scan(...)")
            if record is not None and (record["path"] != path or record["options"] != options):
                raise BoozerFieldLimitError(
                    "only one Boozer equilibrium can be loaded per process; this process holds "
                    f"{str(record['path'])!r} with spline options {record['options']}. Run other equilibria "
                    "in a worker process: vorn.Equilibrium(...), vorn.run_isolated(...) or vorn.scan(...)")
            if record is None:
                _load_equilibrium(path, options, identity)
            probe = _equilibrium["probe"]
            handle = _b.boozer_field_initialise()
            self._adopt(handle, _b.boozer_field_finalise)
            # The equilibrium is process-wide state; an object only needs the
            # surface constants that the load stored in the package's own object.
            _b.boozer_field_set_nfp(handle=handle, nfp=_b.boozer_field_get_nfp(handle=probe))
            _b.boozer_field_set_psi_tor_edge(handle=handle,
                                             psi_tor_edge=_b.boozer_field_get_psi_tor_edge(handle=probe))
            _b.boozer_field_set_r(handle=handle, r=_b.boozer_field_get_r(handle=probe))
        self.vmec_file = path
        self.grid_refinement = options[2]
        """The grid refinement of the Boozer transformation used."""
        self.fix_to_surface(s)

    def fix_to_surface(self, s: float) -> None:
        """Move the field to the flux surface s (normalised toroidal flux in (0, 1])."""
        s = _checks.flux_surface("s", s)
        with _b.sequence():
            _b.boozer_field_fix_to_surface(self=self._live(), stor=s)

    @property
    def s(self) -> float:
        """The chosen flux surface (normalised toroidal flux)."""
        return _b.boozer_field_get_fixed_stor(handle=self._live())

    @property
    def nfp(self) -> int:
        """Number of field periods of the equilibrium."""
        return int(_b.boozer_field_get_nfp(handle=self._live()))

    @property
    def psi_tor_edge(self) -> float:
        """Toroidal flux at the plasma boundary divided by 2*pi, in Wb (sign of the file's flux)."""
        return _b.boozer_field_get_psi_tor_edge(handle=self._live())

    @property
    def r(self) -> float:
        """Major radius R of the equilibrium, in m."""
        return _b.boozer_field_get_r(handle=self._live())

    @property
    def iota(self) -> float:
        """Rotational transform on the chosen surface."""
        return self.iota_at(self.s)

    def iota_at(self, s: float) -> float:
        """Rotational transform on the flux surface s in (0, 1]."""
        s = _checks.flux_surface("s", s)
        return _b.boozer_field_get_iota(self=self._live(), stor=s)

    def b_sqrtg(self, theta: float, phi: float) -> Tuple[float, float, np.ndarray]:
        """|B| (T), the Jacobian sqrt(g) of (s, theta, phi) (m^3) and dB/dx at one point."""
        db = np.zeros(3)
        b, sqrtg, db = _b.boozer_field_b_sqrtg_db_dx(
            self=self._live(), theta=_checks.real("theta", theta), phi=_checks.real("phi", phi), db_dx=db)
        return b, sqrtg, db

    @property
    def sign_sqrtg(self) -> int:
        """Sign (+1 or -1) of the Jacobian of the Boozer coordinates on the chosen surface."""
        _, sqrtg, _ = self.b_sqrtg(0.0, 0.0)
        return 1 if sqrtg > 0 else -1

    def evaluate(self, s: float, theta: float, phi: float) -> BoozerPoint:
        """Field and unit-vector data at (s, theta, phi), in SI units.

        Parameters
        ----------
        s : float
            Normalised toroidal flux in (0, 1]; need not be the chosen surface.
        theta, phi : float
            Boozer angles in radians.

        Returns
        -------
        BoozerPoint
            |B|, sqrt(g), the logarithmic derivatives of |B| and the covariant
            and contravariant components of B/|B| and of its curl.
        """
        x = np.array([_checks.flux_surface("s", s), _checks.real("theta", theta), _checks.real("phi", phi)])
        arrays = [np.zeros(3) for _ in range(4)]
        b, sqrtg, *rest = _b.boozer_field_evaluate(
            self=self._live(), x=x, bder=arrays[0], hcovar=arrays[1], hctrvr=arrays[2], hcurl=arrays[3])
        return BoozerPoint(b, sqrtg, *rest)

    def __repr__(self) -> str:
        if self.closed:
            return "<BoozerField closed>"
        return f"<BoozerField {self.vmec_file.name} s={self.s:g} nfp={self.nfp}>"


def fourier_modes(field: Field, n_theta: int = 32, n_phi: int = 32, max_modes: int = 20,
                  threshold: float = 0.0) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Cosine Fourier modes of |B| of a field on its flux surface.

    |B| is sampled on an n_theta x n_phi grid over one poloidal turn and one
    field period and transformed, giving
    B(theta, phi) ~ sum_k b_mn[k] * cos(m[k]*theta - n[k]*nfp*phi)
    (the convention of :class:`FourierField`). The sine part, which vanishes
    for a stellarator-symmetric field, is dropped.

    Parameters
    ----------
    field : Field
    n_theta, n_phi : int
        Grid points per angle (at least 4).
    max_modes : int
        Keep at most this many modes, the largest first; the mean (0, 0) is
        always kept.
    threshold : float
        Drop modes with |b_mn| below threshold times the mean field.

    Returns
    -------
    m, n : numpy.ndarray of int32
    b_mn : numpy.ndarray of float
        Ordered by decreasing |b_mn| after the (0, 0) mode.
    """
    n_theta = _checks.integer("n_theta", n_theta, minimum=4)
    n_phi = _checks.integer("n_phi", n_phi, minimum=4)
    max_modes = _checks.integer("max_modes", max_modes, minimum=1)
    _, _, b = field.sample(n_theta, n_phi)
    spectrum = np.fft.fft2(b) / b.size
    modes = [(0, 0, spectrum[0, 0].real)]
    for m in range(0, (n_theta - 1) // 2 + 1):
        for n in range(-((n_phi - 1) // 2), (n_phi - 1) // 2 + 1):
            if m == 0 and n <= 0:
                continue
            modes.append((m, n, 2.0 * spectrum[m, (-n) % n_phi].real))
    mean, rest = modes[0], modes[1:]
    rest = [md for md in rest if abs(md[2]) >= threshold * abs(mean[2])]
    rest.sort(key=lambda md: -abs(md[2]))
    kept = [mean] + rest[: max_modes - 1]
    m_arr = np.array([md[0] for md in kept], dtype=np.int32)
    n_arr = np.array([md[1] for md in kept], dtype=np.int32)
    return m_arr, n_arr, np.array([md[2] for md in kept])
