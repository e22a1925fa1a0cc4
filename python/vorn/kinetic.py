"""Density, temperature and effective charge over the flux surfaces.

The bootstrap current needs the values and the radial derivatives d/ds of
n_e (m^-3), T_e and T_i (eV) and Z_eff on every surface, s being the
normalised toroidal flux. Each profile is given either as power-series
coefficients in s (value = sum_k c_k s^k, as VMEC's ``am``), whose
derivative is exact, or as a vectorised callable of s, whose derivative is
taken by a fourth-order finite difference that stays inside [0, 1] (a
profile such as sqrt(1 - s) need not exist beyond the boundary).
"""
from __future__ import annotations

import numbers
from typing import Any, Callable, Optional, Tuple

import numpy as np

__all__ = ["KineticProfiles", "ProfileFunction", "KineticProfileError", "ELEMENTARY_CHARGE"]

ELEMENTARY_CHARGE = 1.602176634e-19
"""e in C: converts eV to J (pressure p = n T e in Pa for n in m^-3 and T in eV)."""

# Points of [0, 1] on which a profile is checked when it is built; the
# surfaces of a computation are checked again when they are evaluated.
_CHECK_POINTS = np.linspace(0.0, 1.0, 257)

# Step of the finite difference of a callable: a fourth-order stencil has a
# truncation error ~ h^4 f^(5) and a rounding error ~ eps |f| / h; both are
# balanced near h = eps^(1/5) ~ 7e-4 for profiles varying on the scale of s.
_STEP = 1e-3


class KineticProfileError(ValueError):
    """A profile that cannot describe a plasma (its text names the profile and the s)."""


class _KineticProfileTypeError(KineticProfileError, TypeError):
    """A profile of a type that is neither a callable nor a sequence of numbers."""


class ProfileFunction:
    """One profile of s: its value and its derivative d/ds.

    Parameters
    ----------
    name : str
        How errors name it ("ne", "Te", ...).
    given : callable, sequence of float, or float
        A vectorised callable f(s) (NumPy array in, array of the same shape
        out), power-series coefficients c_0, c_1, ... in s, or a constant.
    """

    def __init__(self, name: str, given: Any) -> None:
        self.name = name
        self.coefficients: Optional[np.ndarray] = None
        self.function: Optional[Callable[[np.ndarray], Any]] = None
        if isinstance(given, ProfileFunction):
            self.coefficients, self.function = given.coefficients, given.function
        elif isinstance(given, (bool, np.bool_)) or isinstance(given, (str, bytes, dict)) or given is None:
            raise _KineticProfileTypeError(self._type_text(given))
        elif isinstance(given, numbers.Real):
            self.coefficients = np.array([self._float(given, "the constant")])
        elif callable(given):
            self.function = given
        else:
            try:
                values = list(given)
            except TypeError:
                raise _KineticProfileTypeError(self._type_text(given)) from None
            if not values or any(isinstance(v, (bool, np.bool_)) or not isinstance(v, numbers.Real)
                                 for v in values):
                raise _KineticProfileTypeError(self._type_text(given))
            self.coefficients = np.array([self._float(v, f"power-series coefficient c_{k}")
                                          for k, v in enumerate(values)])
            bad = ~np.isfinite(self.coefficients)
            if bad.any():
                k = int(np.argmax(bad))
                raise KineticProfileError(f"profile {name}: power-series coefficient c_{k} is "
                                          f"{self.coefficients[k]}; every coefficient must be finite")

    def _float(self, value: Any, what: str) -> float:
        try:
            return float(value)
        except OverflowError:  # an integer beyond the range of a double, e.g. 10**400
            raise KineticProfileError(f"profile {self.name}: {what} is {value!r:.40} and does not fit a "
                                      "floating-point number (largest about 1.8e308); every coefficient must "
                                      "be a finite number") from None

    def _type_text(self, given: Any) -> str:
        return (f"profile {self.name} must be a vectorised callable of s or a sequence of power-series "
                f"coefficients in s (value = c0 + c1 s + c2 s^2 + ...), got {type(given).__name__} {given!r:.60}")

    @property
    def is_power_series(self) -> bool:
        return self.coefficients is not None

    def _call(self, s: np.ndarray) -> np.ndarray:
        if self.coefficients is not None:
            return np.polynomial.polynomial.polyval(s, self.coefficients)
        assert self.function is not None
        try:
            out = self.function(s)
        except Exception as exc:
            raise KineticProfileError(f"profile {self.name}: the callable failed for s = "
                                      f"{_list(s)}: {type(exc).__name__}: {exc}") from exc
        values = self._real_values(out)
        if values.shape != s.shape:
            if values.ndim == 0 and s.ndim == 0:
                return values
            raise _KineticProfileTypeError(
                f"profile {self.name}: the callable returned shape {values.shape} for s of shape {s.shape}; "
                "it must take a NumPy array of s and return values of the same shape (write it with NumPy "
                "functions, or wrap it in numpy.vectorize)")
        return values

    def _real_values(self, out: Any) -> np.ndarray:
        """What the callable returned, as real numbers: complex values (whose imaginary part a
        conversion would drop), text, booleans and other objects are refused, not converted."""
        def refuse(what: str) -> KineticProfileError:
            return _KineticProfileTypeError(f"profile {self.name}: the callable returned {what} "
                                            f"({type(out).__name__}), not real numbers; it must return real "
                                            "values (floats) of s")
        try:
            raw = np.asarray(out)
        except (TypeError, ValueError):
            raise refuse(type(out).__name__) from None
        kind = raw.dtype.kind
        if kind == "c":
            raise refuse("complex values")
        if kind == "O":
            flat = raw.ravel()
            for v in flat:
                if isinstance(v, (bool, np.bool_)) or not isinstance(v, numbers.Real):
                    raise refuse(f"{type(v).__name__} values" if v is not None else "None")
            try:
                return np.array([float(v) for v in flat], dtype=float).reshape(raw.shape)
            except OverflowError:
                raise KineticProfileError(f"profile {self.name}: the callable returned a number too large for "
                                          "a floating-point value (largest about 1.8e308)") from None
        if kind not in "iuf":
            raise refuse({"U": "text", "S": "bytes", "b": "booleans"}.get(kind, f"values of type {raw.dtype}"))
        return raw.astype(float)

    def __call__(self, s: Any) -> np.ndarray:
        """The value at s (array or scalar)."""
        return self._call(np.asarray(s, dtype=float))

    def derivative(self, s: Any) -> np.ndarray:
        """d/ds at s in [0, 1]: exact for a power series, fourth order for a callable."""
        s = np.asarray(s, dtype=float)
        if self.coefficients is not None:
            return np.polynomial.polynomial.polyval(s, np.polynomial.polynomial.polyder(self.coefficients))
        return self._difference(s)

    def _difference(self, s: np.ndarray) -> np.ndarray:
        h = _STEP
        flat = s.ravel()
        # Central stencil s + (-2..2) h where it fits in [0, 1], else the
        # one-sided five-point stencil pointing into the interval.
        offsets = np.empty((flat.size, 5))
        weights = np.empty((flat.size, 5))
        central = np.array([-2, -1, 0, 1, 2], dtype=float)
        w_central = np.array([1, -8, 0, 8, -1], dtype=float) / 12
        forward = np.arange(5, dtype=float)
        w_forward = np.array([-25, 48, -36, 16, -3], dtype=float) / 12
        steps = np.full(flat.size, h)
        for k, x in enumerate(flat):
            if 2 * h <= x <= 1.0 - 2 * h:
                offsets[k], weights[k] = central, w_central
                continue
            # The one-sided stencil's error constant is ~ 6 times larger:
            # a quarter of the step keeps it as accurate.
            steps[k] = h / 4
            sign = 1.0 if x < 2 * h else -1.0
            offsets[k], weights[k] = sign * forward, sign * w_forward
        points = np.clip(flat[:, None] + steps[:, None] * offsets, 0.0, 1.0)
        values = self._call(points)
        return ((values * weights).sum(axis=1) / steps).reshape(s.shape)

    def __repr__(self) -> str:
        if self.coefficients is not None:
            return f"{self.name}: power series {[float(c) for c in self.coefficients]}"
        return f"{self.name}: {getattr(self.function, '__name__', type(self.function).__name__)}"


def _list(s: np.ndarray) -> str:
    flat = np.atleast_1d(s).ravel()
    text = ", ".join(f"{x:g}" for x in flat[:6])
    return text + (", ..." if flat.size > 6 else "")


class KineticProfiles:
    """Electron density, electron and ion temperatures and Z_eff over s.

    Parameters
    ----------
    ne : callable or sequence of float
        Electron density n_e(s) in m^-3.
    Te : callable or sequence of float
        Electron temperature T_e(s) in eV.
    Ti : callable or sequence of float, optional
        Ion temperature T_i(s) in eV; default T_e.
    zeff : float, callable or sequence of float
        Effective ion charge Z_eff(s) >= 1 (default 1: a hydrogen plasma).
        One ion species of charge Z_eff carries the ions: n_i = n_e / Z_eff.

    Notes
    -----
    Each profile is a vectorised callable of s (a NumPy array of s in, the
    values out) or power-series coefficients c_0, c_1, ... with value
    sum_k c_k s^k. Density and temperatures must be positive inside
    (0, 1) (they may vanish at s = 0 or 1); anything else raises a
    ValueError (:class:`KineticProfileError`) naming the profile and the s.

    Examples
    --------
    >>> p = vorn.KineticProfiles(ne=[4.13e20, 0, 0, 0, 0, -4.13e20],   # n0 (1 - s^5)
    ...                          Te=lambda s: 12e3 * (1 - s))           # eV
    >>> p.pressure(0.5)                                                # Pa
    """

    def __init__(self, ne: Any, Te: Any, Ti: Any = None, zeff: Any = 1.0) -> None:
        self.ne = ProfileFunction("ne", ne)
        self.te = ProfileFunction("Te", Te)
        self.ti = ProfileFunction("Ti", Te if Ti is None else Ti)
        self.ti_is_te = Ti is None
        self.zeff = ProfileFunction("zeff", zeff)
        self.check(_CHECK_POINTS)

    def check(self, s: Any) -> None:
        """Raises KineticProfileError unless every profile is physical at every s given."""
        s = np.atleast_1d(np.asarray(s, dtype=float))
        for prof, what in ((self.ne, "density"), (self.te, "temperature"), (self.ti, "temperature"),
                           (self.zeff, "zeff")):
            values = np.broadcast_to(prof(s), s.shape)
            bad = ~np.isfinite(values)
            if bad.any():
                k = int(np.argmax(bad))
                raise KineticProfileError(f"profile {prof.name} is {values[k]} at s = {s[k]:.15g}; it must be "
                                          "finite on [0, 1]")
            if what == "zeff":
                low = values < 1.0
                if low.any():
                    k = int(np.argmax(low))
                    raise KineticProfileError(f"profile zeff is {values[k]:g} at s = {s[k]:.15g}; Z_eff must be "
                                              "at least 1 (1 for a pure hydrogen plasma)")
                continue
            inside = (s > 0.0) & (s < 1.0)
            bad = (values <= 0.0) & inside | (values < 0.0)
            if bad.any():
                k = int(np.argmax(bad))
                unit = "m^-3" if what == "density" else "eV"
                raise KineticProfileError(
                    f"profile {prof.name} is {values[k]:g} {unit} at s = {s[k]:.15g}; a {what} must be positive "
                    "inside (0, 1) and not negative at s = 0 or 1")
        for prof in (self.ne, self.te, self.ti, self.zeff):
            d = np.broadcast_to(prof.derivative(s), s.shape)
            bad = ~np.isfinite(d)
            if bad.any():
                k = int(np.argmax(bad))
                raise KineticProfileError(f"profile {prof.name} has the derivative {d[k]} at s = {s[k]:.15g}; "
                                          "it must be finite on [0, 1]")

    def values(self, s: Any) -> Tuple[np.ndarray, ...]:
        """(n_e, T_e, T_i, Z_eff) at s, checked."""
        s = np.asarray(s, dtype=float)
        self.check(s)
        return tuple(np.broadcast_to(p(s), s.shape).astype(float) for p in
                     (self.ne, self.te, self.ti, self.zeff))

    def derivatives(self, s: Any) -> Tuple[np.ndarray, ...]:
        """(dn_e/ds, dT_e/ds, dT_i/ds, dZ_eff/ds) at s."""
        s = np.asarray(s, dtype=float)
        return tuple(np.broadcast_to(p.derivative(s), s.shape).astype(float) for p in
                     (self.ne, self.te, self.ti, self.zeff))

    def pressure(self, s: Any) -> np.ndarray:
        """Total pressure p = (n_e T_e + n_i T_i) e in Pa, with n_i = n_e / Z_eff."""
        ne, te, ti, z = self.values(s)
        return ne * (te + ti / z) * ELEMENTARY_CHARGE

    def pressure_derivative(self, s: Any) -> np.ndarray:
        """dp/ds in Pa."""
        ne, te, ti, z = self.values(s)
        dne, dte, dti, dz = self.derivatives(s)
        ni = ne / z
        dni = dne / z - ne * dz / z**2
        return (dne * te + ne * dte + dni * ti + ni * dti) * ELEMENTARY_CHARGE

    def __repr__(self) -> str:
        ti = "Ti = Te" if self.ti_is_te else repr(self.ti)
        return f"KineticProfiles({self.ne!r}; {self.te!r}; {ti}; {self.zeff!r})"
