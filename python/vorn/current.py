"""BootstrapCurrent: <j·B> over flux surfaces, with what it is made of."""
from __future__ import annotations

import csv
import math
import os
from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np

from .coefficients import BootstrapCoefficients

__all__ = ["BootstrapCurrent", "CURRENT_UNITS"]

# Unit of every per-surface column ("" for a pure number), and its symbol.
CURRENT_UNITS: Dict[str, Tuple[str, str]] = {
    "s": ("s", ""),
    "j_dot_b": ("<j·B>", "T A/m^2"),
    "geometric_factor": ("g", "T m"),
    "trapped_fraction": ("f_t", ""),
    "nu_e_star": ("nu_e*", ""),
    "nu_i_star": ("nu_i*", ""),
    "L31": ("L31", ""),
    "L32": ("L32", ""),
    "L34": ("L34", ""),
    "alpha": ("alpha", ""),
    "epsilon": ("epsilon", ""),
    "r": ("R", "m"),
    "iota": ("iota", ""),
    "b_theta": ("I = B_theta", "T m"),
    "b_phi": ("G = B_phi", "T m"),
    "psi_a": ("psi_a", "Wb"),
    "b_min": ("B_min", "T"),
    "b_max": ("B_max", "T"),
    "avg_inv_b": ("<1/B>", "1/T"),
    "avg_b_squared": ("<B^2>", "T^2"),
    "pressure": ("p", "Pa"),
    "pressure_derivative": ("dp/ds", "Pa"),
    # Beside the current, not in it (see BootstrapCurrent):
    "lambda_a": ("Lambda_A", ""),
    "lambda_b": ("Lambda_B", ""),
    "lambda_s": ("Lambda_S", ""),
    "non_omnigenous_remainder": ("delta lambda_LC", ""),
    "nu_star_crit": ("nu*_crit", ""),
}
_BESIDE = ("lambda_a", "lambda_b", "lambda_s", "non_omnigenous_remainder", "nu_star_crit")


def _header(name: str) -> str:
    unit = CURRENT_UNITS[name][1]
    return f"{name} [{unit}]" if unit else name


@dataclass
class BootstrapCurrent:
    """The bootstrap current <j·B> on flux surfaces, in the 1/nu limit with Redl's fits.

    <j·B> = -(g/psi_a) [L31 dp/ds + L32 p_e dln T_e/ds + L34 alpha p_i dln T_i/ds]
    with the geometric factor g = (M G + N I)/(iota M - N) of the surface
    (T m), f_t the flock's trapped fraction, and Redl's L31, L32, L34 = L31
    and alpha at the collisionalities nu_e*, nu_i* of the equivalent tokamak.

    Every per-surface quantity is a NumPy array over ``s`` (NaN where the
    surface failed); ``CURRENT_UNITS[name]`` gives its symbol and unit.

    The offset coefficients ``lambda_a``, ``lambda_b``, the boundary-layer
    correction ``lambda_s`` and the non-omnigenous remainder are reported
    beside the current and not folded into it. They are corrections of the
    asymptotic 1/nu theory: Lambda_A and Lambda_B measure how far the field
    is from omnigeneity, a current carried by the radial drift of trapped
    particles that grows as the collisionality falls and whose weight is a
    power of nu* that the asymptotic theory fixes only below nu*_crit;
    Lambda_S is the finite width of the boundary layer between trapped and
    passing particles, which Redl's fits already contain (they are fits to
    drift-kinetic solutions at finite nu*, boundary layer included), so
    adding it would count the collisional smoothing of that layer twice.
    The remainder is an estimate of the error of lambda_LC, not a term of
    it. Compare them with the coefficient they correct to judge whether the
    1/nu current is trustworthy on a surface.

    ``epsilon``, ``r``, ``iota``, ``b_theta``, ``b_phi``, ``psi_a``,
    ``b_min``, ``b_max`` and ``avg_inv_b`` are the geometry of the equivalent
    tokamak on each surface (:class:`vorn.bootstrap.SurfaceGeometry`).

    Attributes
    ----------
    s
        s, the normalised toroidal flux of each surface.
    j_dot_b
        <j·B> in T A/m^2, as above.
    geometric_factor
        g in T m, as above.
    trapped_fraction
        f_t, as above.
    nu_e_star
        nu_e*, as above.
    nu_i_star
        nu_i*, as above.
    L31
        As above.
    L32
        As above.
    L34
        As above.
    alpha
        As above.
    epsilon
        (b_max - b_min)/(b_max + b_min).
    r
        R = (G + iota I) <1/B> in m.
    iota
        The rotational transform.
    b_theta
        I = B_theta in T m.
    b_phi
        G = B_phi in T m.
    psi_a
        psi_a in Wb.
    b_min
        B_min in T.
    b_max
        B_max in T.
    avg_inv_b
        <1/B> in 1/T.
    pressure
        p = (n_e T_e + n_i T_i) e in Pa.
    pressure_derivative
        dp/ds in Pa.
    avg_b_squared
        <B^2> in T^2 (from the coefficients).
    helicity : numpy.ndarray of int, shape (n, 2)
        (M, N) used on each surface.
    coefficients : list of BootstrapCoefficients or None
        Every coefficient of each surface.
    collisionless : numpy.ndarray of bool
        True where nu* = 0 was used: asked for (``collisionality ==
        "collisionless"``), or M = 0, where the equivalent tokamak has no
        safety factor q = 1/|iota - N/M|.
    errors : dict of int -> Exception
        The failed surfaces by their position in ``s``.
    complete : bool
        False for the partial result carried by a KeyboardInterrupt.
    """

    s: np.ndarray
    j_dot_b: np.ndarray
    geometric_factor: np.ndarray
    trapped_fraction: np.ndarray
    nu_e_star: np.ndarray
    nu_i_star: np.ndarray
    L31: np.ndarray
    L32: np.ndarray
    L34: np.ndarray
    alpha: np.ndarray
    epsilon: np.ndarray
    r: np.ndarray
    iota: np.ndarray
    b_theta: np.ndarray
    b_phi: np.ndarray
    psi_a: np.ndarray
    b_min: np.ndarray
    b_max: np.ndarray
    avg_inv_b: np.ndarray
    pressure: np.ndarray
    pressure_derivative: np.ndarray
    helicity: np.ndarray
    coefficients: List[Optional[BootstrapCoefficients]]
    collisionality: str
    collisionless: np.ndarray
    errors: Dict[int, BaseException] = field(default_factory=dict)
    source: str = ""
    complete: bool = True
    profiles: Any = None

    def _beside(self, name: str) -> np.ndarray:
        return np.array([getattr(c, name) if c is not None else math.nan for c in self.coefficients], dtype=float)

    lambda_a = property(lambda self: self._beside("lambda_a"), doc="Offset coefficient Lambda_A per surface.")
    lambda_b = property(lambda self: self._beside("lambda_b"), doc="Offset coefficient Lambda_B per surface.")
    lambda_s = property(lambda self: self._beside("lambda_s"), doc="Boundary-layer correction Lambda_S per surface.")
    non_omnigenous_remainder = property(lambda self: self._beside("non_omnigenous_remainder"),
                                        doc="Proxy for the error of lambda_LC per surface.")
    nu_star_crit = property(lambda self: self._beside("nu_star_crit"),
                            doc="Collisionality below which the 1/nu model holds, per surface.")
    avg_b_squared = property(lambda self: self._beside("avg_b_squared"),
                             doc="<B^2> (T^2) per surface: links <j·B> to the enclosed toroidal current.")

    @property
    def sanity_check_failed(self) -> np.ndarray:
        """True where a physics sanity check failed and was counted (with ``unsafe=True``); a failed
        check of the deviation alone withholds the offsets instead (``offsets_withheld`` of the
        surface's coefficients)."""
        return np.array([bool(c.sanity_check_failed) if c is not None else False for c in self.coefficients])

    def __len__(self) -> int:
        return len(self.s)

    @property
    def ok(self) -> np.ndarray:
        """True where the current was computed."""
        return np.isfinite(self.j_dot_b) & np.array([k not in self.errors for k in range(len(self.s))], dtype=bool)

    @property
    def collisionless_reason(self) -> str:
        """Why nu* = 0 was used where it was ("" where it was not)."""
        if self.collisionality == "collisionless":
            return "collisionless limit requested"
        if self.collisionless.any():
            return ("collisionless limit on the surfaces with M = 0: the equivalent tokamak has no safety "
                    "factor q = 1/|iota - N/M|")
        return ""

    def columns(self) -> Dict[str, np.ndarray]:
        """Every per-surface number by name (units in CURRENT_UNITS)."""
        out = {name: np.asarray(getattr(self, name), dtype=float) for name in CURRENT_UNITS}
        return out

    def _error_text(self, k: int) -> str:
        err = self.errors.get(k)
        if err is None:
            return "" if self.coefficients[k] is not None else "not computed"
        return f"{type(err).__name__}: {str(err).splitlines()[0] if str(err) else ''}"

    def to_csv(self, path: Any) -> None:
        """One row per surface; the header names carry the units (``j_dot_b [T A/m^2]``).

        Columns: every entry of CURRENT_UNITS, M and N, ``collisionless``
        and ``sanity_check_failed`` (1 or 0) and the error text; a failed
        surface has ``nan``.
        """
        cols = self.columns()
        names = list(cols)
        with open(os.fspath(path), "w", newline="") as f:
            w = csv.writer(f)
            w.writerow([_header(n) for n in names] + ["M", "N", "collisionless", "sanity_check_failed", "error"])
            sanity = self.sanity_check_failed
            for k in range(len(self.s)):
                row = [repr(float(cols[n][k])) for n in names]
                row += [int(self.helicity[k, 0]), int(self.helicity[k, 1]), int(bool(self.collisionless[k])),
                        int(bool(sanity[k])), self._error_text(k)]
                w.writerow(row)

    def as_dataframe(self) -> Any:
        """A pandas DataFrame indexed by s; units in ``df.attrs["units"]``, an ``error`` column."""
        try:
            import pandas as pd
        except ImportError:
            raise ImportError("BootstrapCurrent.as_dataframe needs pandas: pip install pandas") from None
        cols = self.columns()
        df = pd.DataFrame({n: v for n, v in cols.items() if n != "s"}, index=pd.Index(cols["s"], name="s"))
        df["M"], df["N"] = self.helicity[:, 0], self.helicity[:, 1]
        df["collisionless"] = np.asarray(self.collisionless, dtype=bool)
        df["sanity_check_failed"] = self.sanity_check_failed
        df["error"] = [self._error_text(k) or None for k in range(len(self.s))]
        df.attrs["units"] = {n: u for n, (_, u) in CURRENT_UNITS.items()}
        df.attrs["source"] = self.source
        df.attrs["collisionality"] = self.collisionality
        return df

    def as_dataset(self) -> Any:
        """An xarray Dataset over the dimension s: every column a variable with its ``units``
        attribute, the helicity (``m_pol``, ``n_tor``), every per-surface flag and the
        error text; needs xarray."""
        from ._export import current_rows, current_units, dataset_from_rows

        return dataset_from_rows(current_rows(self), current_units(),
                                 {"source": self.source, "collisionality": self.collisionality,
                                  "complete": int(self.complete)}, "BootstrapCurrent")

    def plot(self, names: Sequence[str] = ("j_dot_b", "trapped_fraction", "nu_e_star"), axes: Any = None) -> Any:
        """Plots quantities against s, one panel each, labelled with symbol and unit; returns the axes.

        <j·B> is drawn in MA T/m^2; failed surfaces are grey bands. See
        :func:`vorn.plot.plot_current`.
        """
        from .plot import plot_current

        return plot_current(self, names, axes)

    def __repr__(self) -> str:
        parts = [f"{int(self.ok.sum())}/{len(self.s)} surfaces", f"{len(self.errors)} failed"]
        if not self.complete:
            parts.append("partial")
        reason = self.collisionless_reason
        if reason:
            parts.append(f"{reason} ({int(self.collisionless.sum())} surfaces)")
        return f"<vorn.BootstrapCurrent {os.path.basename(self.source)}: {', '.join(parts)}>"
