"""Flocks of field lines and the quantities computed from them.

A flock covers one flux surface with field lines that start on the
|B|-minimum contour through the origin (theta = phi = 0) and are each cut
between the two |B| maxima that bound their well. Along every line the
library integrates the bounce quantities; over the flock it forms surface
averages, the Shaing-Callen coefficient lambda_LC, the deviation from
omnigeneity and the offset and boundary-layer coefficients.
"""
from __future__ import annotations

import contextlib
import ctypes
from typing import Any, Iterator, List, NamedTuple, Optional

import numpy as np

from . import _binding as _b
from . import _checks
from ._lifetime import NotCopyable, Owned
from .fields import BoozerField, Field

__all__ = ["Flock", "FieldLine", "SurfaceAverage", "Deviation", "OffsetCoefficients"]

_LINE_GETTERS = _b.FIELDLINE_GETTERS
_LINE_PAIRS = _b.FIELDLINE_PAIRS


def _read_pair(helper: Any, handle: List[int]) -> np.ndarray:
    """Copies a two-element component of a field line into a new array."""
    ndim, code, shape, address = helper(handle=handle)
    if ndim != 1 or code != 11 or shape != (2,) or address == 0:
        raise RuntimeError(f"unexpected layout of a field-line component: {(ndim, code, shape)}")
    return np.ctypeslib.as_array((ctypes.c_double * 2).from_address(address)).copy()


class Deviation(NamedTuple):
    """Deviation of a flock from omnigeneity."""

    a: float
    """Deviation A, from the variation of the bounce measure (delta_aspect_ratio) over the label."""
    b: float
    """Deviation B, from the variation of the boundary pitch (delta_eta) over the label."""


class OffsetCoefficients(NamedTuple):
    """Offset coefficients of the bootstrap current."""

    lambda_a: float
    """Lambda_A."""
    lambda_b: float
    """Lambda_B."""


class FieldLine(NotCopyable):
    """One field line of a flock (a view on the flock's own record).

    Along the line theta(phi) = theta_0 + iota*(phi - phi_0); it is cut
    between the maxima at phi_max[0] (left) and phi_max[1] (right). The line
    keeps its flock alive; once the flock is closed the line can no longer
    be read.
    """

    __slots__ = ("_flock", "_handle", "index")

    def __init__(self, flock: "Flock", index: int, handle: List[int]) -> None:
        self._flock = flock
        self._handle = handle
        self.index = index
        """Position of the line in its flock (0-based)."""

    @property
    def flock(self) -> "Flock":
        """The flock this line belongs to."""
        return self._flock

    def _live(self) -> List[int]:
        if self._flock.closed:
            raise ValueError("operation on a field line of a closed Flock")
        return self._handle

    def _get(self, name: str) -> float:
        return _LINE_GETTERS[name](handle=self._live())

    xi_0 = property(lambda self: self._get("xi_0"), doc="Field-line label in [0, 2*pi).")
    theta_0 = property(lambda self: self._get("theta_0"), doc="Poloidal angle of the starting point.")
    phi_0 = property(lambda self: self._get("phi_0"), doc="Toroidal angle of the starting point.")
    iota = property(lambda self: self._get("iota"), doc="Rotational transform along the line.")
    eta_b = property(lambda self: self._get("eta_b"), doc="Boundary pitch eta_b (1/B units) of the flock.")
    delta_eta = property(lambda self: self._get("delta_eta"), doc="1/B_max(left) - eta_b.")
    integral_lambda_b_over_b_squared = property(
        lambda self: self._get("integral_lambda_b_over_b_squared"),
        doc="Integral of sqrt(1 - eta_b*B)/B^2 dphi between the maxima.")
    delta_aspect_ratio = property(
        lambda self: self._get("delta_aspect_ratio"),
        doc="Relative deviation of the line's bounce measure from the flock reference.")
    integral_one_over_b_squared = property(lambda self: self._get("integral_one_over_b_squared"),
                                           doc="Integral of 1/B^2 dphi between the maxima.")
    radial_drift = property(lambda self: self._get("radial_drift"),
                            doc="Integral of the local radial drift between the maxima.")
    integral_nabla_s_over_b_squared = property(lambda self: self._get("integral_nabla_s_over_b_squared"),
                                               doc="Integral of |grad s|/B^2 dphi between the maxima.")

    @property
    def phi_max(self) -> np.ndarray:
        """Toroidal angles of the left and right bounding maxima (a copy)."""
        return _read_pair(_LINE_PAIRS["phi_max"], self._live())

    @property
    def phi_max_error(self) -> np.ndarray:
        """Error estimates of :attr:`phi_max` (a copy)."""
        return _read_pair(_LINE_PAIRS["phi_max_error"], self._live())

    @property
    def b_max(self) -> np.ndarray:
        """|B| at the left and right bounding maxima (a copy)."""
        return _read_pair(_LINE_PAIRS["b_max"], self._live())

    def theta(self, phi: Any) -> Any:
        """Poloidal angle of the line at the toroidal angle(s) phi."""
        return self.theta_0 + self.iota * (np.asarray(phi, dtype=float) - self.phi_0)

    def b_mod(self, phi: Any) -> Any:
        """|B| along the line at the toroidal angle(s) phi (on the flock's surface)."""
        theta = self.theta(phi)
        with self._flock._field_on_surface():
            return self._flock.field.b_mod(theta, phi)

    def __repr__(self) -> str:
        if self._flock.closed:
            return f"<FieldLine {self.index} of a closed Flock>"
        return f"<FieldLine {self.index} xi_0={self.xi_0:.6g} phi_max={self.phi_max}>"


class SurfaceAverage(Owned):
    """Flux-surface averages of a flock, weighted with dphi/B^2.

    <Q> = sum_k dxi * int_k Q dphi/B^2 / sum_k dxi * int_k dphi/B^2 over the
    field lines k of the flock. Needs at least two field lines.
    """

    def __init__(self, flock: "Flock") -> None:
        super().__init__()
        if not isinstance(flock, Flock):
            raise TypeError(f"flock must be a Flock, got {type(flock).__name__}")
        if len(flock) < 2:
            raise ValueError(f"surface averages need at least two field lines, the flock has {len(flock)}")
        handle = _b.calc_surface_averages(flock=flock._live())
        self._adopt(handle, _b.surface_average_finalise)

    def _get(self, name: str) -> float:
        return _b.SURFACE_AVERAGE_GETTERS[name](handle=self._live())

    @property
    def normalization(self) -> float:
        """dxi * sum_k int_k dphi/B^2, the weight of the averages."""
        return self._get("normalization")

    @property
    def b_squared(self) -> float:
        """<B^2>."""
        return self._get("b_squared")

    @property
    def lambda_b(self) -> float:
        """<sqrt(1 - eta_b*B)> with the flock's boundary pitch eta_b."""
        return self._get("lambda_b")

    @property
    def nabla_s(self) -> float:
        """<|grad s|>."""
        return self._get("nabla_s")

    def as_dict(self) -> dict:
        """The four values by name."""
        return {"normalization": self.normalization, "b_squared": self.b_squared,
                "lambda_b": self.lambda_b, "nabla_s": self.nabla_s}

    def __repr__(self) -> str:
        if self.closed:
            return "<SurfaceAverage closed>"
        return "SurfaceAverage(" + ", ".join(f"{k}={v:.6g}" for k, v in self.as_dict().items()) + ")"


class Flock(Owned):
    """A flock of field lines covering one flux surface.

    The labels xi_0 are equidistant in [0, 2*pi); their number is the largest
    multiple of the denominator of a rational approximation of the
    rotational transform that does not exceed ``max_fieldlines``, and iota
    is adjusted to that rational value (see :attr:`iota`).

    Parameters
    ----------
    field : FourierField or BoozerField
        The field on the flux surface. The flock keeps it alive.
    iota : float or None
        Rotational transform. None takes the field's own value on its
        surface (a Boozer field, or a Fourier field read from a Boozer spectrum).
    m_pol, n_tor : int
        Helicity (M_pol, N_tor) of the |B| contours: N_tor = nfp with any
        M_pol (M_pol = 0: poloidally closed contours, as in quasi-isodynamic
        fields; M_pol != 0: quasi-helical), or (1, 0) for quasi-axisymmetry.
    nfp : int, optional
        Number of field periods; default the field's.
    max_fieldlines : int, optional
        Largest number of field lines (default 64, at least 2).

    Notes
    -----
    If some line shows more than two |B| maxima in its window the library
    warns and keeps the largest maximum on each side; :attr:`split_maxima`
    is then True and the deviation from omnigeneity cannot be trusted.
    """

    def __init__(self, field: Field, iota: Optional[float], m_pol: int, n_tor: int,
                 nfp: Optional[int] = None, max_fieldlines: int = 64) -> None:
        super().__init__()
        if not isinstance(field, Field):
            raise TypeError(f"field must be a FourierField or a BoozerField, got {type(field).__name__}")
        field_handle = field._live()
        # The surface the flock is built on: its computations use the field
        # there, even after the field was moved to another surface.
        self._surface: Optional[float] = field.s if isinstance(field, BoozerField) else None
        if iota is None:
            iota = getattr(field, "iota", None)
            if iota is None:
                raise ValueError("iota is required for a FourierField built from modes")
        iota = _checks.real("iota", iota)
        m, n, k = _checks.helicity(m_pol, n_tor, field.nfp if nfp is None else nfp)
        _checks.not_resonant(iota, m, n)
        max_fieldlines = _checks.integer("max_fieldlines", max_fieldlines, minimum=2)
        self.field = field
        self.requested_iota = iota
        """The rotational transform asked for, before the rational adjustment."""
        handle, split = _b.make_flock_of_fieldlines(
            max_n_fieldlines=max_fieldlines, iota=iota, field=field_handle,
            m_pol=float(m), n_tor=float(n), nfp=float(k))
        self._adopt(handle, _b.flock_finalise)
        self.split_maxima = bool(split)
        """True when some line had more than two maxima in its window."""
        count = _b.flock_length(handle=handle)
        self._lines = [FieldLine(self, i, _b.flock_getitem(handle=handle, index=i + 1)) for i in range(count)]

    # --- the field lines -------------------------------------------------
    def __len__(self) -> int:
        return len(self._lines)

    def __getitem__(self, index: int) -> FieldLine:
        self._live()
        return self._lines[index]

    def __iter__(self) -> Iterator[FieldLine]:
        self._live()
        return iter(list(self._lines))

    @property
    def lines(self) -> List[FieldLine]:
        """The field lines in label order."""
        self._live()
        return list(self._lines)

    def _per_line(self, name: str) -> np.ndarray:
        self._live()
        getter = _LINE_GETTERS[name]
        return np.array([getter(handle=line._handle) for line in self._lines])

    def _per_line_pair(self, name: str) -> np.ndarray:
        self._live()
        out = np.empty((len(self._lines), 2))
        for i, line in enumerate(self._lines):
            out[i] = _read_pair(_LINE_PAIRS[name], line._handle)
        return out

    xi_0 = property(lambda self: self._per_line("xi_0"), doc="Labels of the lines, shape (n,).")
    theta_0 = property(lambda self: self._per_line("theta_0"), doc="Starting poloidal angles, shape (n,).")
    phi_0 = property(lambda self: self._per_line("phi_0"), doc="Starting toroidal angles, shape (n,).")
    delta_eta = property(lambda self: self._per_line("delta_eta"), doc="1/B_max(left) - eta_b per line, shape (n,).")
    delta_aspect_ratio = property(lambda self: self._per_line("delta_aspect_ratio"),
                                  doc="Relative deviation of each line's bounce measure from i_ref, shape (n,).")
    radial_drift = property(lambda self: self._per_line("radial_drift"),
                            doc="Integrated radial drift per line, shape (n,).")
    integral_lambda_b_over_b_squared = property(
        lambda self: self._per_line("integral_lambda_b_over_b_squared"),
        doc="Integral of sqrt(1 - eta_b*B)/B^2 dphi per line, shape (n,).")
    integral_one_over_b_squared = property(lambda self: self._per_line("integral_one_over_b_squared"),
                                           doc="Integral of 1/B^2 dphi per line, shape (n,).")
    integral_nabla_s_over_b_squared = property(lambda self: self._per_line("integral_nabla_s_over_b_squared"),
                                               doc="Integral of |grad s|/B^2 dphi per line, shape (n,).")
    phi_max = property(lambda self: self._per_line_pair("phi_max"),
                       doc="Toroidal angles of the left and right maxima, shape (n, 2).")
    phi_max_error = property(lambda self: self._per_line_pair("phi_max_error"),
                             doc="Error estimates of phi_max, shape (n, 2).")
    b_max = property(lambda self: self._per_line_pair("b_max"),
                     doc="|B| at the left and right maxima, shape (n, 2).")

    PER_LINE_QUANTITIES = ("xi_0", "theta_0", "phi_0", "delta_eta", "delta_aspect_ratio", "radial_drift",
                           "integral_lambda_b_over_b_squared", "integral_one_over_b_squared",
                           "integral_nabla_s_over_b_squared", "phi_max", "phi_max_error", "b_max")

    def per_line(self) -> dict:
        """Every per-line quantity as a NumPy array, by name."""
        return {name: getattr(self, name) for name in self.PER_LINE_QUANTITIES}

    # --- flock constants ---------------------------------------------------
    def _get(self, name: str) -> float:
        return _b.FLOCK_GETTERS[name](handle=self._live())

    @property
    def iota(self) -> float:
        """Rotational transform of the flock, adjusted to a rational value."""
        return self._get("iota")

    @property
    def iota_p(self) -> float:
        """Second rotational transform of the helicity (pi*iota/nfp for M_pol = 0, N_tor = nfp)."""
        return self._get("iota_p")

    @property
    def m_pol(self) -> int:
        """Poloidal helicity number M_pol."""
        return int(round(self._get("m_pol")))

    @property
    def n_tor(self) -> int:
        """Toroidal helicity number N_tor."""
        return int(round(self._get("n_tor")))

    @property
    def nfp(self) -> int:
        """Number of field periods."""
        return int(round(self._get("nfp")))

    @property
    def i_ref(self) -> float:
        """Reference bounce measure of the flock."""
        return self._get("i_ref")

    @property
    def eta_b(self) -> float:
        """Boundary pitch, just below 1/B_max of the flock."""
        return self._get("eta_b")

    # --- computations ------------------------------------------------------
    def _field(self) -> List[int]:
        if self.field.closed:
            raise ValueError("the field of this flock has been closed")
        return self.field._live()

    @property
    def s(self) -> Optional[float]:
        """The flux surface the flock was built on (None for a Fourier field, which has one surface)."""
        return self._surface

    @contextlib.contextmanager
    def _field_on_surface(self) -> Iterator[List[int]]:
        """The field's handle, with the field on the flock's surface for the block.

        A Boozer field moved to another surface after the flock was built is
        moved back for the block and returned to where it was afterwards;
        the package's sequence lock keeps other threads from seeing the
        field in between.
        """
        with _b.sequence():
            handle = self._field()
            if self._surface is None:
                yield handle
                return
            current = _b.boozer_field_get_fixed_stor(handle=handle)
            if current == self._surface:
                yield handle
                return
            _b.boozer_field_fix_to_surface(self=handle, stor=self._surface)
            try:
                yield handle
            finally:
                _b.boozer_field_fix_to_surface(self=handle, stor=current)

    @staticmethod
    def _n_eta(n_eta: int) -> int:
        return _checks.integer("n_eta", n_eta, minimum=2)

    def surface_averages(self) -> SurfaceAverage:
        """Flux-surface averages <B^2>, <sqrt(1 - eta_b*B)> and <|grad s|>.

        Returns
        -------
        SurfaceAverage
            A new object owning its library record.
        """
        return SurfaceAverage(self)

    def lambda_lc(self, n_eta: int, dr_datheta: float) -> float:
        """Shaing-Callen coefficient lambda_LC of the 1/nu regime.

        lambda_LC = f_t * dr/dA_theta * (M*B_phi + N*B_theta) / (iota*M - N),
        with the trapped fraction
        f_t = 1 - 3/4 <B^2> int_0^eta_b eta d eta / <sqrt(1 - eta*B)>.

        Parameters
        ----------
        n_eta : int
            Points of the pitch (eta) grid, at least 2.
        dr_datheta : float
            Scaling factor dr/dA_theta (see :meth:`gradient_scaling_factor`).

        Returns
        -------
        float
        """
        n_eta = self._n_eta(n_eta)
        dr_datheta = _checks.real("dr_datheta", dr_datheta)
        with self._field_on_surface() as field:
            return _b.calc_lambda_lc(flock=self._live(), field=field, n_eta=n_eta, dr_datheta=dr_datheta)

    def trapped_fraction(self, n_eta: int) -> float:
        """Fraction f_t of trapped particles on the surface.

        Parameters
        ----------
        n_eta : int
            Points of the pitch (eta) grid, at least 2.

        Returns
        -------
        float
            f_t, recovered from lambda_LC computed with dr/dA_theta = 1.
        """
        with self._field_on_surface():
            b_theta, b_phi = self.field.covariant_components
            m, n, iota = self.m_pol, self.n_tor, self.iota
            factor = (m * b_phi + n * b_theta) / (iota * m - n)
            if factor == 0:
                raise ValueError("M_pol*B_phi + N_tor*B_theta vanishes: f_t cannot be recovered from lambda_LC")
            return self.lambda_lc(n_eta, 1.0) / factor

    def non_omnigenous_remainder(self, n_eta: int, dr_datheta: float) -> float:
        """Proxy for the deviation of lambda_LC caused by non-omnigeneity.

        Built from the derivative of the left maximum position phi_max[0]
        with respect to the field-line label and the bounce integrals on the
        eta grid. Needs at least three field lines.

        Parameters
        ----------
        n_eta : int
            Points of the pitch (eta) grid, at least 2.
        dr_datheta : float
            Scaling factor dr/dA_theta.

        Returns
        -------
        float
        """
        if len(self) < 3:
            raise ValueError(f"the non-omnigenous remainder needs at least three field lines, the flock has {len(self)}")
        n_eta = self._n_eta(n_eta)
        dr_datheta = _checks.real("dr_datheta", dr_datheta)
        with self._field_on_surface() as field:
            return _b.get_non_omnigenous_remainder(flock=self._live(), field=field, n_eta=n_eta,
                                                   dr_datheta=dr_datheta)

    def deviation(self) -> Deviation:
        """Deviation of the flock from omnigeneity.

        The variation of radial_drift, delta_eta and delta_aspect_ratio over
        the label, expanded in Fourier modes, gives deviations A and B. An
        odd (sine) part of delta_aspect_ratio or delta_eta fails a sanity
        check: it ends the process unless run under :func:`vorn.unsafe_mode`.

        Returns
        -------
        Deviation
            (a, b).
        """
        if len(self) < 2:
            raise ValueError("the deviation needs at least two field lines")
        return Deviation(*_b.calc_deviation(flock=self._live()))

    def offset_coefficients(self, r: float, dr_datheta: float) -> OffsetCoefficients:
        """Offset coefficients Lambda_A and Lambda_B of the bootstrap current.

        Lambda_A = A * dr/dA_theta * sqrt(pi*R/2), Lambda_B = pi/2 * B * R * dr/dA_theta,
        with the deviations A and B of :meth:`deviation` (and its sanity check).

        Parameters
        ----------
        r : float
            Major radius R (m), positive.
        dr_datheta : float
            Scaling factor dr/dA_theta.

        Returns
        -------
        OffsetCoefficients
            (lambda_a, lambda_b).
        """
        if len(self) < 2:
            raise ValueError("the offset coefficients need at least two field lines")
        return OffsetCoefficients(*_b.calc_offset_coefficients(
            flock=self._live(), r=_checks.real("r", r, positive=True, allow_zero=False),
            dr_datheta=_checks.real("dr_datheta", dr_datheta)))

    def nu_star_crit(self, r: float) -> float:
        """Critical collisionality below which the asymptotic 1/nu theory holds.

        nu*_crit = delta^2/8 * 2*pi*R * eta_b / i_ref with
        delta = (eta_b - 1/B_min)/eta_b, B_min the smallest left maximum;
        collisionality defined with the major radius R.

        Parameters
        ----------
        r : float
            Major radius R (m), positive.

        Returns
        -------
        float
        """
        return _b.calc_nu_star_crit(
            flock=self._live(), r=_checks.real("r", r, positive=True, allow_zero=False))

    def gradient_scaling_factor(self, psi_tor_edge: float, sign_sqrtg: int = 1) -> float:
        """Scaling factor dr/dA_theta for the effective radius r.

        dr/dA_theta = sign_sqrtg / (<|grad s|> * psi_tor_edge). <|grad s|> is
        the flock's average for a Boozer field; a Fourier field has no metric
        and takes the surface's <|grad s|> it carries (``avg_nabla_s``, set by
        :meth:`FourierField.from_wout`, or <|grad psi|>/abs(psi_tor_edge) from the
        ``avg_nabla_psi`` of a Boozer spectrum with its geometry), else 1/m
        (a placeholder: :func:`vorn.bootstrap_coefficients` reports the
        results scaled by it as NaN for such a field).

        Parameters
        ----------
        psi_tor_edge : float
            Boundary toroidal flux / 2*pi (Wb), non-zero.
        sign_sqrtg : int
            Sign of the coordinate Jacobian, +1 or -1.

        Returns
        -------
        float
        """
        psi = _checks.real("psi_tor_edge", psi_tor_edge)
        if psi == 0.0:
            raise ValueError("psi_tor_edge must not be zero")
        sign = _checks.integer("sign_sqrtg", sign_sqrtg)
        if sign not in (1, -1):
            raise ValueError(f"sign_sqrtg must be +1 or -1, got {sign}")
        if len(self) < 2:
            raise ValueError("the scaling factor needs at least two field lines")
        carried = None if isinstance(self.field, BoozerField) else getattr(self.field, "avg_nabla_s", None)
        nabla_psi = None if isinstance(self.field, BoozerField) else getattr(self.field, "avg_nabla_psi", None)
        if carried is None and nabla_psi is not None:
            carried = float(nabla_psi) / abs(psi)
        if carried is not None:
            return sign / (float(carried) * psi)
        return _b.calc_gradient_scaling_factor_r_eff(
            flock=self._live(), psi_tor_edge=psi, sign_sqrtg=sign)

    def boundary_layer_correction(self, r: float, dr_datheta: float) -> float:
        """Boundary-layer coefficient Lambda_S of the bootstrap current.

        Lambda_S = -G*F with G = (M*B_phi + N*B_theta)/(M*iota - N) * dr/dA_theta
        and F = sqrt(i_ref/(2*pi*R*eta_b)) * <B^2> * eta_b^2 / <sqrt(1 - eta_b*B)> * 1.2825/sqrt(pi).

        At a finite collisionality the trapped-passing boundary is smeared
        over a layer whose relative width in the pitch is of order
        sqrt(nu* i_ref/(2*pi*R*eta_b)) (nu* defined with R, as for
        :meth:`nu_star_crit`): the correction to lambda_LC is
        Lambda_S*sqrt(nu*), of the opposite sign. Lambda_S itself is the
        coefficient of sqrt(nu*), larger than lambda_LC in size.

        Parameters
        ----------
        r : float
            Major radius R (m), positive.
        dr_datheta : float
            Scaling factor dr/dA_theta.

        Returns
        -------
        float
        """
        if len(self) < 2:
            raise ValueError("the boundary-layer correction needs at least two field lines")
        r = _checks.real("r", r, positive=True, allow_zero=False)
        dr_datheta = _checks.real("dr_datheta", dr_datheta)
        with self._field_on_surface() as field:
            return _b.calc_finite_boundary_layer_correction(flock=self._live(), field=field, r=r,
                                                            dr_datheta=dr_datheta)

    def __repr__(self) -> str:
        if self.closed:
            return "<Flock closed>"
        return (f"<Flock of {len(self)} field lines, iota={self.iota:.6g}, "
                f"helicity=({self.m_pol}, {self.n_tor}), nfp={self.nfp}>")
