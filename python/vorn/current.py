"""BootstrapCurrent: <j·B> over flux surfaces, with what it is made of."""
from __future__ import annotations

import csv
import math
import os
from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np

from .coefficients import BootstrapCoefficients

__all__ = ["BootstrapCurrent", "CURRENT_UNITS", "VALIDITY_FLAGS", "ValidityWarning"]

# Unit of every per-surface column ("" for a pure number), and its symbol.
CURRENT_UNITS: Dict[str, Tuple[str, str]] = {
    "s": ("s", ""),
    "j_dot_b": ("<j·B>", "T A/m^2"),
    "geometric_factor": ("g", "T m"),
    "geometric_factor_omnigenous": ("g_omnigenous", "T m"),
    "trapped_fraction": ("f_t", ""),
    "nu_e_star": ("nu_e*", ""),
    "nu_i_star": ("nu_i*", ""),
    "nu_e_star_r": ("nu*_eR", ""),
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
    "lambda_bb": ("lambda_bB dr/dA_theta", ""),
    "lambda_bb_error": ("delta lambda_bB dr/dA_theta", ""),
    "resonance_share": ("resonance share", ""),
}
_BESIDE = ("lambda_a", "lambda_b", "lambda_s", "non_omnigenous_remainder", "nu_star_crit", "lambda_bb",
           "lambda_bb_error", "resonance_share")

# Where the collisionless coefficient does not hold: name -> (short text, meaning).
VALIDITY_FLAGS: Dict[str, Tuple[str, str]] = {
    "collisional": ("nu_e* >= 1", "the electrons are not in the long-mean-free-path regime the collisionless "
                                  "coefficient describes"),
    "below_nu_star_crit": ("nu_e*_R < nu*_crit", "below the critical collisionality (both normalised with the "
                                                 "major radius R) the 1/nu theory does not hold: the offsets "
                                                 "Lambda_A, Lambda_B take over"),
    "resonance": ("resonance dominates", "a near-resonant Fourier mode (rational iota nearby) dominates "
                                         "lambda_bB: the coefficient is not trustworthy there"),
    "unit_slip": ("n_e < 1e17 m^-3 or T < 50 eV inside s < 0.9", "the profiles look like other units "
                                                                  "(10^20 m^-3, keV): n_e is in m^-3, T in eV"),
}


class ValidityWarning(UserWarning):
    """Profiles that look like a slip of units (see VALIDITY_FLAGS["unit_slip"])."""


def _header(name: str) -> str:
    unit = CURRENT_UNITS[name][1]
    return f"{name} [{unit}]" if unit else name


@dataclass
class BootstrapCurrent:
    """The bootstrap current <j·B> on flux surfaces, in the 1/nu limit with Redl's fits.

    <j·B> = -(g/psi_a) [L31 dp/ds + L32 p_e dln T_e/ds + L34 alpha p_i dln T_i/ds]
    with the geometric factor g = lambda_bB / f_t of the surface (T m),
    lambda_bB its collisionless Shaing–Callen coefficient and f_t its
    trapped fraction, and Redl's L31, L32, L34 = L31 and alpha at the
    collisionalities nu_e*, nu_i* of the equivalent tokamak (connection
    length 2 pi R / abs(M iota - N), see :mod:`vorn.redl`). On a
    quasi-symmetric or axisymmetric surface g is the omnigenous factor
    (M G + N I)/(iota M - N), reported beside it for every surface as
    ``geometric_factor_omnigenous``; coefficients without lambda_bB use it.

    ``flags`` marks, per surface, where the collisionless coefficient does
    not hold (:data:`VALIDITY_FLAGS`: nu_e* >= 1, nu_e* below nu*_crit, a
    dominating resonance, profiles that look like other units);
    ``validity`` says it in words.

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
    geometric_factor_omnigenous
        (M G + N I)/(iota M - N) in T m.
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
        R = abs(G + iota I) <1/B> in m.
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
        True where nu* = 0 was used (``collisionality == "collisionless"``).
    coefficient : str
        "general" (g = lambda_bB / f_t) or "omnigenous" (g = (M G + N I)/(iota M - N)).
    flags : dict of str -> numpy.ndarray of bool
        One array per :data:`VALIDITY_FLAGS` entry (False where the surface failed).
    errors : dict of int -> Exception
        The failed surfaces by their position in ``s``.
    complete : bool
        False for the partial result carried by a KeyboardInterrupt.
    """

    s: np.ndarray
    j_dot_b: np.ndarray
    geometric_factor: np.ndarray
    geometric_factor_omnigenous: np.ndarray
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
    flags: Dict[str, np.ndarray] = field(default_factory=dict)
    coefficient: str = "general"

    def __post_init__(self) -> None:
        n = len(self.s)
        self.flags = {name: np.asarray(self.flags.get(name, np.zeros(n, dtype=bool)), dtype=bool)
                      for name in VALIDITY_FLAGS}

    def _beside(self, name: str) -> np.ndarray:
        return np.array([getattr(c, name, math.nan) if c is not None else math.nan for c in self.coefficients],
                        dtype=float)

    lambda_a = property(lambda self: self._beside("lambda_a"), doc="Offset coefficient Lambda_A per surface.")
    lambda_b = property(lambda self: self._beside("lambda_b"), doc="Offset coefficient Lambda_B per surface.")
    lambda_s = property(lambda self: self._beside("lambda_s"), doc="Boundary-layer correction Lambda_S per surface.")
    non_omnigenous_remainder = property(lambda self: self._beside("non_omnigenous_remainder"),
                                        doc="Proxy for the error of lambda_LC per surface.")
    nu_star_crit = property(lambda self: self._beside("nu_star_crit"),
                            doc="Collisionality below which the 1/nu model holds, per surface.")
    avg_b_squared = property(lambda self: self._beside("avg_b_squared"),
                             doc="<B^2> (T^2) per surface: links <j·B> to the enclosed toroidal current.")
    lambda_bb = property(lambda self: self._beside("lambda_bb"),
                         doc="The collisionless coefficient lambda_bB dr/dA_theta per surface (NaN without it).")
    lambda_bb_error = property(lambda self: self._beside("lambda_bb_error"),
                               doc="Estimated numerical error of lambda_bb per surface.")
    resonance_share = property(lambda self: self._beside("resonance_share"),
                               doc="Share (0..1) of the near-resonant mode in lambda_bB per surface.")

    @property
    def nu_e_star_r(self) -> np.ndarray:
        """The electron collisionality normalised with the major radius R, nu_ei R / v_te, as nu*_crit is.

        nu_e* of the equivalent tokamak is nu_ei q R_eff / (epsilon^1.5 v_te)
        (Sauter et al. 1999); this is nu_e* epsilon^1.5 R / (q R_eff), with
        q = 1/abs(M iota - N) and R the coefficients' major radius.
        """
        from .redl import connection_safety_factor

        q = connection_safety_factor(self.helicity[:, 0], self.helicity[:, 1], self.iota)
        major = self._beside("r")
        with np.errstate(divide="ignore", invalid="ignore"):
            return np.asarray(self.nu_e_star * self.epsilon**1.5 * major / (q * self.r), dtype=float)

    @property
    def flagged(self) -> np.ndarray:
        """True where any validity flag is set."""
        out = np.zeros(len(self.s), dtype=bool)
        for v in self.flags.values():
            out |= v
        return out

    @property
    def validity(self) -> List[str]:
        """Per surface, the validity flags set, in words ("" where none is)."""
        return ["; ".join(VALIDITY_FLAGS[name][0] for name in VALIDITY_FLAGS if self.flags[name][k])
                for k in range(len(self.s))]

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
        if self.collisionality == "collisionless" or self.collisionless.any():
            return "collisionless limit requested"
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
        and ``sanity_check_failed`` (1 or 0), one ``flag_<name>`` (1 or 0)
        per :data:`VALIDITY_FLAGS` entry, the ``validity`` text and the
        error text; a failed surface has ``nan``.
        """
        cols = self.columns()
        names = list(cols)
        validity = self.validity
        with open(os.fspath(path), "w", newline="") as f:
            w = csv.writer(f)
            w.writerow([_header(n) for n in names] + ["M", "N", "collisionless", "sanity_check_failed"]
                       + [f"flag_{n}" for n in VALIDITY_FLAGS] + ["validity", "error"])
            sanity = self.sanity_check_failed
            for k in range(len(self.s)):
                row = [repr(float(cols[n][k])) for n in names]
                row += [int(self.helicity[k, 0]), int(self.helicity[k, 1]), int(bool(self.collisionless[k])),
                        int(bool(sanity[k]))]
                row += [int(bool(self.flags[n][k])) for n in VALIDITY_FLAGS]
                row += [validity[k], self._error_text(k)]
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
        for name in VALIDITY_FLAGS:
            df[f"flag_{name}"] = self.flags[name]
        df["validity"] = self.validity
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
        if self.coefficient != "general":
            parts.append(f"{self.coefficient} geometric factor")
        for name, (text, _) in VALIDITY_FLAGS.items():
            where = self.s[self.flags[name]]
            if where.size:
                parts.append(f"{text} at s = {', '.join(f'{x:.6g}' for x in where)}")
        return f"<vorn.BootstrapCurrent {os.path.basename(self.source)}: {', '.join(parts)}>"
