"""Radial profiles: the coefficients over many flux surfaces of one equilibrium.

Each worker loads the equilibrium once and moves the loaded field from
surface to surface, so a profile of n surfaces on w workers pays w loads and
n coefficient computations.
"""
from __future__ import annotations

import csv
import math
import os
from dataclasses import dataclass, field, fields
from typing import Any, Dict, List, Optional, Sequence

import numpy as np

from . import _checks
from ._pool import Task, run_tasks
from ._progress import make_progress
from .coefficients import COEFFICIENT_INFO, BootstrapCoefficients

__all__ = ["Profile", "run_profile"]

_NAMES = [f.name for f in fields(BootstrapCoefficients)]


def _column(results: Sequence[Optional[BootstrapCoefficients]], name: str) -> np.ndarray:
    values = [getattr(r, name) if r is not None else None for r in results]
    if name in ("split_maxima", "sanity_check_failed"):
        return np.array(values, dtype=object)
    if name == "origin":  # (theta_0, phi_0) per surface, shape (n, 2)
        return np.array([(math.nan, math.nan) if v is None else v for v in values], dtype=float).reshape(-1, 2)
    if name in ("m_pol", "n_tor", "nfp", "n_fieldlines", "n_eta", "sign_sqrtg") and all(
            v is not None for v in values):
        return np.array(values, dtype=int)
    return np.array([math.nan if v is None else float(v) for v in values], dtype=float)


@dataclass
class Profile:
    """Bootstrap-current coefficients over flux surfaces.

    Every field of :class:`vorn.BootstrapCoefficients` is an attribute
    holding one NumPy array over ``s`` (NaN where the surface failed);
    ``COEFFICIENT_INFO[name]`` gives its symbol and unit.

    Attributes
    ----------
    s : numpy.ndarray
        The flux surfaces (normalised toroidal flux), in the order asked for.
    results : list of BootstrapCoefficients or None
        Per surface; None where it failed or was not computed.
    errors : dict of float -> Exception
        The surfaces that failed and why (:class:`vorn.LibraryStop` for a
        library stop, with its ``hint``).
    source : str
        The equilibrium's file.
    complete : bool
        False for the partial profile carried by a KeyboardInterrupt.
    """

    s: np.ndarray
    results: List[Optional[BootstrapCoefficients]]
    errors: Dict[float, BaseException] = field(default_factory=dict)
    source: str = ""
    complete: bool = True

    def __getattr__(self, name: str) -> np.ndarray:
        if name in _NAMES:
            return _column(self.results, name)
        raise AttributeError(f"{type(self).__name__} has no attribute {name!r}; coefficients: {', '.join(_NAMES)}")

    def __len__(self) -> int:
        return len(self.s)

    @property
    def ok(self) -> np.ndarray:
        """True where the surface was computed."""
        return np.array([r is not None for r in self.results], dtype=bool)

    def columns(self) -> Dict[str, np.ndarray]:
        """s and every coefficient, by name."""
        return {"s": np.asarray(self.s), **{name: getattr(self, name) for name in _NAMES}}

    def _error_text(self, k: int) -> str:
        err = self.errors.get(float(self.s[k]))
        if err is None:
            return "" if self.results[k] is not None else "not computed"
        return f"{type(err).__name__}: {str(err).splitlines()[0]}"

    def to_csv(self, path: Any) -> None:
        """Writes one row per surface: s, every coefficient, and the error text.

        The header row holds the names; the second row the units ("-" for a
        pure number), so that every number in the file has its unit.
        """
        cols = self.columns()
        names = list(cols)
        with open(os.fspath(path), "w", newline="") as f:
            w = csv.writer(f)
            w.writerow(names + ["error"])
            w.writerow(["-"] + [COEFFICIENT_INFO[n].unit or "-" for n in names[1:]] + ["-"])
            for k in range(len(self.s)):
                row = []
                for n in names:
                    v = cols[n][k]
                    if isinstance(v, np.ndarray):  # the origin: "theta_0 phi_0"
                        v = " ".join(repr(float(x)) for x in v)
                    row.append("" if v is None else repr(float(v)) if isinstance(v, (float, np.floating)) else v)
                w.writerow(row + [self._error_text(k)])

    def as_dataframe(self) -> Any:
        """A pandas DataFrame indexed by s, with an ``error`` column; units in ``df.attrs["units"]``."""
        try:
            import pandas as pd
        except ImportError:
            raise ImportError("Profile.as_dataframe needs pandas: pip install pandas") from None
        cols = self.columns()
        cols["origin"] = [tuple(float(x) for x in row) for row in cols["origin"]]
        df = pd.DataFrame({n: v for n, v in cols.items() if n != "s"}, index=pd.Index(cols["s"], name="s"))
        df["error"] = [self._error_text(k) or None for k in range(len(self.s))]
        df.attrs["units"] = {n: COEFFICIENT_INFO[n].unit for n in _NAMES}
        df.attrs["source"] = self.source
        return df

    def plot(self, names: Sequence[str] = ("lambda_lc", "trapped_fraction", "nu_star_crit", "iota"),
             axes: Any = None) -> Any:
        """Plots coefficients against s, one panel each, labelled with symbol and unit.

        Failed surfaces are marked on the s axis. Returns the array of axes.
        """
        import matplotlib.pyplot as plt

        names = list(names)
        for n in names:
            COEFFICIENT_INFO[n]  # a KeyError that names the known ones
        if axes is None:
            _, axes = plt.subplots(len(names), 1, sharex=True, figsize=(6, 1.8 + 1.6 * len(names)),
                                   squeeze=False)
            axes = axes[:, 0]
        ok = self.ok
        for ax, n in zip(axes, names):
            info = COEFFICIENT_INFO[n]
            y = np.asarray(getattr(self, n), dtype=float)
            ax.plot(self.s[ok], y[ok], "o-", ms=3)
            if (~ok).any():
                ax.plot(self.s[~ok], np.full((~ok).sum(), np.nanmin(y) if ok.any() else 0.0), "rx",
                        label="failed")
                ax.legend(loc="best", fontsize="small")
            ax.set_ylabel(f"{info.symbol}" + (f" [{info.unit}]" if info.unit else ""))
            ax.grid(alpha=0.3)
        axes[-1].set_xlabel("s (normalised toroidal flux)")
        axes[0].set_title(os.path.basename(self.source))
        return axes

    def __repr__(self) -> str:
        state = "" if self.complete else ", partial"
        return (f"<vorn.Profile {os.path.basename(self.source)}: {int(self.ok.sum())}/{len(self.s)} surfaces"
                f"{state}, {len(self.errors)} failed>")


def run_profile(eq: Any, s_values: Sequence[float], helicity: Any = "auto", *, workers: Optional[int] = None,
                progress: Any = True, max_fieldlines: int = 64, n_eta: int = 100,
                unsafe: bool = False) -> Profile:
    """The coefficients of ``eq`` on every surface of ``s_values``.

    Parameters
    ----------
    eq : vorn.Equilibrium
    s_values : sequence of float
        Flux surfaces in (0, 1] (any order; repeated values are computed once each time asked).
    helicity : "auto" or (int, int)
        As in :meth:`vorn.Equilibrium.coefficients`; "auto" chooses it per surface.
    workers : int, optional
        Worker processes, each loading the equilibrium once (default: the
        number of cores, at most one per surface).
    progress : bool or callable
        True: a progress bar (tqdm when installed, else a plain line on
        stderr) with done/total and the time left; False: none; a callable
        is called as ``progress(done, total)``.
    max_fieldlines, n_eta, unsafe
        As in :meth:`vorn.Equilibrium.coefficients`.

    Returns
    -------
    Profile
        A failed surface becomes an entry of ``errors``; the others go on.

    Raises
    ------
    KeyboardInterrupt
        On Ctrl-C, within about a second, after ending every worker; its
        ``partial`` attribute holds the profile of the surfaces finished so far.
    """
    from .equilibrium import _cpu_count

    if isinstance(s_values, (str, bytes)) or not hasattr(s_values, "__iter__"):
        raise TypeError("s_values must be a sequence of flux surfaces, e.g. numpy.linspace(0.1, 1, 10)")
    s_list = [_checks.flux_surface(f"s_values[{k}]", s) for k, s in enumerate(np.asarray(s_values).ravel())]
    args = eq._coefficient_args(helicity, max_fieldlines, n_eta, unsafe)
    if workers is None:
        workers = _cpu_count()
    workers = _checks.integer("workers", workers, minimum=1)
    source = eq.source
    tasks = [Task(source, "coefficients", dict(s=s, **args),
                  f"coefficients(s={s!r}, helicity={args['helicity']!r})") for s in s_list]
    results: List[Optional[BootstrapCoefficients]] = [None] * len(s_list)
    errors: Dict[float, BaseException] = {}
    name = os.path.basename(str(getattr(eq, "path", "") or source.describe()))
    bar = make_progress(progress, len(s_list), f"vorn profile {name}")

    def done(k: int, outcome: Any) -> None:
        kind, value = outcome
        if kind == "ok":
            results[k] = value
        else:
            errors[s_list[k]] = value
        bar.step(kind == "ok")

    def profile(complete: bool) -> Profile:
        return Profile(np.array(s_list, dtype=float), list(results), dict(errors),
                       str(getattr(eq, "path", "") or source.describe()), complete)

    if not s_list:
        return profile(True)
    try:
        with eq._lock:
            warm = eq._worker if eq._worker is not None and eq._worker.alive else None
            run_tasks(tasks, workers, done, warm=warm)
    except KeyboardInterrupt as exc:
        bar.close()
        exc.partial = profile(False)  # type: ignore[attr-defined]
        raise
    bar.close()
    return profile(True)
