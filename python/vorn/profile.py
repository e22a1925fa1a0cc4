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
from typing import Any, Callable, Dict, List, Optional, Sequence

import numpy as np

from . import _checks
from ._pool import PoolCancelled, Task, run_tasks
from ._progress import make_progress
from .coefficients import COEFFICIENT_INFO, BootstrapCoefficients

__all__ = ["Profile", "run_profile"]

_NAMES = [f.name for f in fields(BootstrapCoefficients)]


def _column(results: Sequence[Optional[BootstrapCoefficients]], name: str) -> np.ndarray:
    values = [getattr(r, name) if r is not None else None for r in results]
    if name in ("split_maxima", "sanity_check_failed", "resonance_dominates"):  # yes/no, None where not computed
        return np.array(values, dtype=object)
    if name == "origin":  # (theta_0, phi_0) per surface, shape (n, 2)
        return np.array([(math.nan, math.nan) if v is None else v for v in values], dtype=float).reshape(-1, 2)
    if name == "resonance":  # the Fourier mode (m, n) per surface, shape (n, 2); NaN rows where a surface failed
        if all(v is not None for v in values):
            return np.array(values, dtype=int).reshape(-1, 2)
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
    errors : dict of int -> Exception
        The surfaces that failed and why, keyed by their position in ``s``
        (``s[k]`` is the surface; a surface asked for twice has two
        positions): :class:`vorn.LibraryStop` for a library stop, with its
        ``hint``; :class:`vorn.EquilibriumChangedError` for a surface whose
        worker found the file rewritten.
    source : str
        The equilibrium's file.
    complete : bool
        False for the partial profile carried by a KeyboardInterrupt.
    """

    s: np.ndarray
    results: List[Optional[BootstrapCoefficients]]
    errors: Dict[int, BaseException] = field(default_factory=dict)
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
        err = self.errors.get(k)
        if err is None:
            return "" if self.results[k] is not None else "not computed"
        return f"{type(err).__name__}: {str(err).splitlines()[0]}"

    def to_csv(self, path: Any) -> None:
        """Writes one row per surface: s, the error text, every coefficient.

        Each header name of a number carries its unit in brackets
        (``avg_b_squared [T^2]``, ``lambda_lc [1]`` for a pure number), so
        that ``pandas.read_csv(path)`` reads numbers with no options; yes/no
        diagnostics (written 1/0) and texts (``error``, ``offsets_withheld``)
        keep their bare names. A value that was not computed (a failed
        surface, a quantity the field lacks, withheld offsets) is an empty
        cell (NaN); the origin (theta_0, phi_0) takes two columns,
        ``origin_theta [rad]`` and ``origin_phi [rad]``, and so does the
        near-resonant mode (m, n), ``resonance_m [1]`` and
        ``resonance_n [1]``; the major radius
        ``r`` is written ``major_radius [m]``. The layout is the one of
        ``vorn profile --csv`` (see :mod:`vorn._export`).
        Plain names: ``df.columns = [c.split(" [")[0] for c in df.columns]``.
        """
        from ._export import coefficient_rows, coefficient_units, write_csv

        write_csv(path, coefficient_rows(self.s, self.results, self.errors), coefficient_units())

    def as_dataframe(self) -> Any:
        """A pandas DataFrame indexed by s, with an ``error`` column; units in ``df.attrs["units"]``."""
        try:
            import pandas as pd
        except ImportError:
            raise ImportError("Profile.as_dataframe needs pandas: pip install pandas") from None
        cols = self.columns()
        cols["origin"] = [tuple(float(x) for x in row) for row in cols["origin"]]
        cols["resonance"] = [r.resonance if r is not None else None for r in self.results]
        df = pd.DataFrame({n: v for n, v in cols.items() if n != "s"}, index=pd.Index(cols["s"], name="s"))
        df["error"] = [self._error_text(k) or None for k in range(len(self.s))]
        df.attrs["units"] = {n: COEFFICIENT_INFO[n].unit for n in _NAMES}
        df.attrs["source"] = self.source
        return df

    def as_dataset(self) -> Any:
        """An xarray Dataset over the dimension s: every coefficient a variable with its
        ``units`` attribute (the origin split into ``origin_theta`` and ``origin_phi``, the
        near-resonant mode into ``resonance_m`` and ``resonance_n``),
        ``error`` and ``offsets_withheld`` as text; needs xarray."""
        from ._export import dataset

        cols = self.columns()
        origin, resonance = cols.pop("origin"), cols.pop("resonance")
        cols = {"s": cols.pop("s"), **cols, "origin_theta": origin[:, 0], "origin_phi": origin[:, 1],
                "resonance_m": resonance[:, 0], "resonance_n": resonance[:, 1]}
        units = {n: COEFFICIENT_INFO[n].unit for n in _NAMES if n not in ("origin", "resonance")}
        units.update(origin_theta="rad", origin_phi="rad", resonance_m="", resonance_n="", s="")
        cols["error"] = np.array([self._error_text(k) for k in range(len(self.s))], dtype=object)
        return dataset(cols, units, {"source": self.source, "complete": int(self.complete)}, "Profile")

    def plot(self, names: Sequence[str] = ("lambda_lc", "trapped_fraction", "nu_star_crit", "iota"),
             axes: Any = None) -> Any:
        """Plots coefficients against s, one panel each, for a paper.

        Each panel is labelled with the coefficient's symbol and unit (or
        "(dimensionless)"); a quantity whose values span more than two
        decades is drawn on a log axis. Surfaces with split |B| maxima
        (deviation untrustworthy) are drawn hollow, failed surfaces are grey
        bands across every panel; the legend sits above the first panel and
        the title names the file and the range of s. A profile without any
        computed surface raises ValueError: there is nothing to draw.

        Parameters
        ----------
        names : sequence of str
            Fields of :class:`vorn.BootstrapCoefficients`.
        axes : sequence of matplotlib Axes, optional
            One per name; a new figure when None.

        Returns
        -------
        matplotlib.figure.Figure
        """
        from .plot import plot_profile

        return plot_profile(self, names, axes)

    def __str__(self) -> str:
        """A table with one row per surface (the table of ``vorn profile``)."""
        from ._table import format_profile_table

        status = [self._error_text(k) or "ok" for k in range(len(self.s))]
        return format_profile_table(self.s, self.results, status, repr(self))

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
    ValueError
        When the equilibrium is closed meanwhile (by another thread or the
        progress callback), after ending every worker.
    RuntimeError
        When called from inside a running call of the same equilibrium
        (e.g. its own progress callback).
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
    errors: Dict[int, BaseException] = {}
    name = os.path.basename(str(getattr(eq, "path", "") or source.describe()))
    bar = make_progress(progress, len(s_list), f"vorn profile {name}")

    def done(k: int, outcome: Any) -> None:
        kind, value = outcome
        if kind == "ok":
            results[k] = value
        else:
            errors[k] = value
        bar.step(kind == "ok")

    def profile(complete: bool) -> Profile:
        return Profile(np.array(s_list, dtype=float), list(results), dict(errors),
                       str(getattr(eq, "path", "") or source.describe()), complete)

    if not s_list:
        return profile(True)
    run_surface_tasks(eq, tasks, workers, done, bar, profile, f"a profile of {len(s_list)} surfaces")
    return profile(True)


def run_surface_tasks(eq: Any, tasks: List[Task], workers: int, done: Callable[[int, Any], None], bar: Any,
                      partial: Callable[[bool], Any], what: str) -> None:
    """Runs per-surface tasks of ``eq`` on its worker pool (its own worker warm).

    One call at a time per equilibrium: a call from inside a progress
    callback is refused, ``close()`` from another thread cancels the tasks
    (ValueError: closed), and Ctrl-C ends every worker and raises
    KeyboardInterrupt with ``partial(False)`` as its ``partial``. The
    progress ``bar`` is closed in every case.
    """
    try:
        with eq._using():
            warm = eq._worker if eq._worker is not None and eq._worker.alive else None
            try:
                run_tasks(tasks, workers, done, warm=warm, cancel=eq._closing,
                          spares=getattr(eq, "_spare_workers", None))
            except BaseException:
                eq._worker = None  # ended with the others
                raise
    except PoolCancelled:
        bar.close()
        raise eq._closed_error(what) from None
    except KeyboardInterrupt as exc:
        bar.close()
        exc.partial = partial(False)  # type: ignore[attr-defined]
        raise
    bar.close()
