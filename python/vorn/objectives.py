"""Objectives for optimisation loops over the plasma boundary.

An optimiser changes the boundary, VMEC++ solves the equilibrium, and vorn
returns the Shaing-Callen coefficient lambda_LC (dimensionless, the 1/nu
bootstrap coefficient) on chosen flux surfaces. Designs of low bootstrap
current (quasi-isodynamic ones, for instance) drive lambda_LC towards zero.

- :func:`bootstrap_residuals`: one evaluation, the weighted residuals
  ``weights * (lambda_LC(s) - target)`` of one VMEC++ input;
- :class:`BootstrapObjective`: a callable ``x -> residuals`` over a chosen
  set of boundary coefficients, for ``scipy.optimize.least_squares``;
- :func:`bootstrap_mismatch`: how far the equilibrium's own <j·B> (VMEC's
  ``jdotb``, from its prescribed current) is from the bootstrap current of
  given kinetic profiles, for designs that demand a self-consistent current.

Each evaluation costs one VMEC++ solve, one Boozer load per worker and the
surfaces, computed in parallel as in :meth:`vorn.Equilibrium.profile`. The
equilibrium lives in worker processes: a failed solve or a library stop is
an exception in the caller, and the interpreter goes on.
"""
from __future__ import annotations

import math
import time
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np

from . import _checks
from . import _vmecpp

__all__ = ["bootstrap_residuals", "BootstrapObjective", "Evaluation", "aspect_ratio", "bootstrap_mismatch",
           "mismatch_residuals"]

aspect_ratio = _vmecpp.aspect_ratio

# Options of Equilibrium.from_vmec_input; the rest go to Equilibrium.profile.
_EQUILIBRIUM_OPTIONS = ("grid_refinement", "radial_spline_order", "angular_spline_order", "max_threads")
_PROFILE_OPTIONS = ("workers", "progress", "max_fieldlines", "n_eta", "unsafe")
# Options of Equilibrium.bootstrap_current.
_CURRENT_OPTIONS = ("workers", "progress", "max_fieldlines", "n_eta", "collisionality", "unsafe", "coefficient")


def _surfaces(s_values: Any) -> np.ndarray:
    if isinstance(s_values, (str, bytes)) or not hasattr(s_values, "__iter__"):
        raise TypeError("s_values must be a sequence of flux surfaces, e.g. [0.25, 0.5, 0.75]")
    s = np.asarray([_checks.flux_surface(f"s_values[{k}]", v)
                    for k, v in enumerate(np.asarray(s_values, dtype=float).ravel())])
    if s.size == 0:
        raise ValueError("s_values is empty: give at least one flux surface")
    return s


def _per_surface(name: str, value: Any, count: int, *, positive: bool = False) -> np.ndarray:
    arr = np.asarray(value, dtype=float)
    if arr.ndim == 0:
        arr = np.full(count, float(arr))
    arr = arr.ravel()
    if arr.size != count:
        raise ValueError(f"{name} must be one number or one per surface ({count}), got {arr.size}")
    if not np.all(np.isfinite(arr)):
        raise ValueError(f"{name} must be finite, got {arr}")
    if positive and np.any(arr < 0):
        raise ValueError(f"{name} must be non-negative, got {arr}")
    return arr


def _split_options(options: Dict[str, Any]) -> Tuple[Dict[str, Any], Dict[str, Any]]:
    unknown = sorted(k for k in options if k not in _EQUILIBRIUM_OPTIONS + _PROFILE_OPTIONS)
    if unknown:
        raise TypeError(f"unknown option(s) {', '.join(unknown)}; valid ones: "
                        f"{', '.join(_EQUILIBRIUM_OPTIONS + _PROFILE_OPTIONS)}")
    eq = {k: v for k, v in options.items() if k in _EQUILIBRIUM_OPTIONS}
    prof = {k: v for k, v in options.items() if k in _PROFILE_OPTIONS}
    prof.setdefault("progress", False)
    return eq, prof


def _lambda_lc(vmec_input: Any, s: np.ndarray, helicity: Any, options: Dict[str, Any]) -> np.ndarray:
    """lambda_LC on the surfaces s of the equilibrium VMEC++ solves from ``vmec_input``."""
    from .equilibrium import Equilibrium

    eq_options, profile_options = _split_options(options)
    with Equilibrium.from_vmec_input(vmec_input, **eq_options) as eq:
        eq.load()  # the solve; a failure is raised here, once, and not per surface
        profile = eq.profile(s, helicity, **profile_options)
    if profile.errors:
        # The first failed surface's own exception (a LibraryStop names the call and the surface).
        raise next(iter(profile.errors.values()))
    return np.asarray(profile.lambda_lc, dtype=float)


def bootstrap_residuals(vmec_input: Any, s_values: Sequence[float], *, helicity: Any = "auto",
                        target: Any = 0.0, weights: Any = None, **options: Any) -> np.ndarray:
    """Weighted residuals ``weights * (lambda_LC(s) - target)`` of one equilibrium.

    Parameters
    ----------
    vmec_input : vmecpp.VmecInput or path
        The fixed-boundary input, or the path of an input file VMEC++ reads
        (see :meth:`vorn.Equilibrium.from_wout_boundary` to start from a
        known equilibrium).
    s_values : sequence of float
        Flux surfaces (normalised toroidal flux in (0, 1]).
    helicity : "auto" or (int, int)
        Helicity (M_pol, N_tor) of the |B| contours, as in
        :meth:`vorn.Equilibrium.coefficients`.
    target : float or array
        Wanted lambda_LC (dimensionless), one value or one per surface.
    weights : float or array, optional
        Non-negative weights, one value or one per surface (default 1).
    **options
        ``grid_refinement``, ``radial_spline_order``, ``angular_spline_order``,
        ``max_threads`` (VMEC++ threads; default ``VORN_NUM_THREADS``) of
        the equilibrium; ``workers``, ``progress`` (default False),
        ``max_fieldlines``, ``n_eta``, ``unsafe`` of the profile.

    Returns
    -------
    numpy.ndarray
        One residual per surface, in the order of ``s_values``.

    Raises
    ------
    ImportError
        vmecpp is not installed (``pip install 'vorn[vmec]'``).
    vorn.VmecSolveError
        VMEC++ rejected the input or did not converge (its own message).
    vorn.BoundaryError
        The boundary self-intersects.
    vorn.LibraryStop
        The library stopped on a surface (the worker's explanation).
    """
    s = _surfaces(s_values)
    target_arr = _per_surface("target", target, s.size)
    weight_arr = _per_surface("weights", 1.0 if weights is None else weights, s.size, positive=True)
    lam = _lambda_lc(vmec_input, s, helicity, options)
    return weight_arr * (lam - target_arr)


class Evaluation(tuple):
    """One evaluation of a :class:`BootstrapObjective`: ``(x, residuals, cost, seconds, error)``."""

    __slots__ = ()

    def __new__(cls, x: np.ndarray, residuals: np.ndarray, cost: float, seconds: float,
                error: Optional[str]) -> "Evaluation":
        return super().__new__(cls, (x, residuals, cost, seconds, error))

    x = property(lambda self: self[0], doc="The boundary coefficients evaluated (m).")
    residuals = property(lambda self: self[1], doc="The residuals returned.")
    cost = property(lambda self: self[2], doc="Half the sum of squared residuals, as least_squares reports it.")
    seconds = property(lambda self: self[3], doc="Wall time of the evaluation in s.")
    error = property(lambda self: self[4], doc="The failure, when the penalty was returned instead.")


class BootstrapObjective:
    """Residuals of lambda_LC as a function of chosen boundary coefficients.

    ``objective(x)`` sets the boundary coefficients named by ``dofs`` to
    ``x`` (metres), solves the equilibrium with VMEC++ and returns
    :func:`bootstrap_residuals`, followed by ``aspect_weight * (A - A0)``
    when an aspect ratio A0 is to be kept. Ready for
    ``scipy.optimize.least_squares(objective, objective.x0, ...)``.

    Parameters
    ----------
    vmec_input : vmecpp.VmecInput or path
        The starting input; it is copied, never changed.
    s_values : sequence of float
        Flux surfaces.
    dofs : sequence of (str, int, int)
        The free coefficients as ``(name, m, n)``: name ``"rbc"`` or ``"zbs"``
        (``"rbs"``, ``"zbc"`` for a non-symmetric input), poloidal mode m in
        [0, mpol), toroidal mode n in [-ntor, ntor] counted per field period.
    helicity, target, weights
        As in :func:`bootstrap_residuals`.
    aspect_ratio : None, "keep" or float
        Keep the boundary's aspect ratio (VMEC's definition, computed from
        the boundary): "keep" the starting one, or a given value.
    aspect_weight : float
        Weight of the aspect-ratio residual.
    on_failure : "raise" or float
        What a failed evaluation (a solve that does not converge, a
        self-intersecting boundary, a library stop) does: raise, or return
        this value for every lambda_LC residual (a penalty that steers the
        optimiser back). The failure is recorded in :attr:`history`.
    verbose : bool
        Print one line per evaluation (objective, time).
    **options
        As in :func:`bootstrap_residuals`.

    Attributes
    ----------
    history : list of :class:`Evaluation`
        Every evaluation in order.
    """

    def __init__(self, vmec_input: Any, s_values: Sequence[float], dofs: Sequence[Tuple[str, int, int]], *,
                 helicity: Any = "auto", target: Any = 0.0, weights: Any = None, aspect_ratio: Any = None,
                 aspect_weight: float = 1.0, on_failure: Any = "raise", verbose: bool = False,
                 **options: Any) -> None:
        self._input = _vmecpp.as_vmec_input(vmec_input)
        self.s_values = _surfaces(s_values)
        self.helicity = helicity
        self.target = _per_surface("target", target, self.s_values.size)
        self.weights = _per_surface("weights", 1.0 if weights is None else weights, self.s_values.size,
                                    positive=True)
        _split_options(options)
        self.options = dict(options)
        self.dofs = self._check_dofs(dofs)
        self.x0 = np.array([self._coefficient(name, m, n) for name, m, n in self.dofs])
        """The starting values of the free coefficients (m)."""
        if aspect_ratio is None:
            self.aspect_target: Optional[float] = None
        elif isinstance(aspect_ratio, str):
            if aspect_ratio != "keep":
                raise ValueError(f"aspect_ratio must be None, 'keep' or a number, got {aspect_ratio!r}")
            self.aspect_target = _vmecpp.aspect_ratio(self._input)
        else:
            self.aspect_target = _checks.real("aspect_ratio", aspect_ratio, positive=True, allow_zero=False)
        self.aspect_weight = _checks.real("aspect_weight", aspect_weight, positive=True)
        if isinstance(on_failure, str):
            if on_failure != "raise":
                raise ValueError(f"on_failure must be 'raise' or a penalty value, got {on_failure!r}")
            self.on_failure: Any = "raise"
        else:
            self.on_failure = _checks.real("on_failure", on_failure)
        self.verbose = bool(verbose)
        self.history: List[Evaluation] = []

    def _check_dofs(self, dofs: Any) -> List[Tuple[str, int, int]]:
        names = ("rbc", "zbs", "rbs", "zbc") if self._input.lasym else ("rbc", "zbs")
        mpol, ntor = int(self._input.mpol_max), int(self._input.ntor_max)
        out = []
        for entry in dofs:
            try:
                name, m, n = entry
            except (TypeError, ValueError):
                raise TypeError(f"each dof is (name, m, n), e.g. ('rbc', 1, 1); got {entry!r}") from None
            if name not in names:
                raise ValueError(f"dof name must be one of {', '.join(names)}, got {name!r}")
            m = _checks.integer("m", m)
            n = _checks.integer("n", n)
            if not (0 <= m < mpol and -ntor <= n <= ntor):
                raise ValueError(f"dof {(name, m, n)}: m must lie in [0, {mpol}) and n in [-{ntor}, {ntor}]")
            if name in ("zbs", "rbs") and m == 0 and n <= 0:
                raise ValueError(f"dof {(name, m, n)} has no effect (sin(-n nfp phi) with n <= 0 at m = 0)")
            if (name, m, n) in out:
                raise ValueError(f"dof {(name, m, n)} is given twice")
            out.append((name, m, n))
        if not out:
            raise ValueError("dofs is empty: name at least one boundary coefficient, e.g. [('rbc', 1, 1)]")
        return out

    def _coefficient(self, name: str, m: int, n: int) -> float:
        return float(np.asarray(getattr(self._input, name))[m, n + int(self._input.ntor_max)])

    def vmec_input(self, x: Any) -> Any:
        """A copy of the starting input with the free coefficients set to ``x``."""
        x = np.asarray(x, dtype=float).ravel()
        if x.size != len(self.dofs):
            raise ValueError(f"x has {x.size} values for {len(self.dofs)} dofs")
        if not np.all(np.isfinite(x)):
            raise ValueError(f"x must be finite, got {x}")
        vi = self._input.model_copy(deep=True)
        ntor = int(vi.ntor_max)
        arrays = {}
        for (name, m, n), value in zip(self.dofs, x):
            arr = arrays.setdefault(name, np.array(getattr(vi, name), dtype=float))
            arr[m, n + ntor] = value
        for name, arr in arrays.items():
            setattr(vi, name, arr)
        return vi

    def __call__(self, x: Any) -> np.ndarray:
        start = time.perf_counter()
        vi = self.vmec_input(x)
        error: Optional[str] = None
        try:
            lam = _lambda_lc(vi, self.s_values, self.helicity, self.options)
            residuals = self.weights * (lam - self.target)
        except Exception as exc:
            if self.on_failure == "raise" or isinstance(exc, (ImportError, TypeError)):
                raise
            error = f"{type(exc).__name__}: {exc}"
            residuals = np.full(self.s_values.size, float(self.on_failure))
        if self.aspect_target is not None:
            aspect = _vmecpp.aspect_ratio(vi)
            residuals = np.append(residuals, self.aspect_weight * (aspect - self.aspect_target))
        seconds = time.perf_counter() - start
        cost = 0.5 * float(np.dot(residuals, residuals))
        self.history.append(Evaluation(np.array(x, dtype=float).ravel(), residuals, cost, seconds, error))
        if self.verbose:
            note = f"  (failed: {error})" if error else ""
            print(f"evaluation {len(self.history):3d}: objective {cost:.6e}  ({seconds:.1f} s){note}", flush=True)
        return residuals

    def __repr__(self) -> str:
        return (f"<vorn.objectives.BootstrapObjective dofs={self.dofs} s={self.s_values.tolist()} "
                f"evaluations={len(self.history)}>")


# -- the bootstrap-current mismatch -------------------------------------------------------------

def mismatch_residuals(j_vmec: Any, j_bootstrap: Any) -> np.ndarray:
    """``(J_vmec - J_bs) / sqrt(sum (J_vmec + J_bs)^2)``, one per surface (dimensionless).

    One norm over all surfaces, rather than J_bs surface by surface, keeps
    the residuals finite where the bootstrap current vanishes and makes
    them scale-free: the sum of their squares is 0 for a self-consistent
    current and 1 for an equilibrium without current (J_vmec = 0).
    """
    jv = np.asarray(j_vmec, dtype=float).ravel()
    jb = np.asarray(j_bootstrap, dtype=float).ravel()
    if jv.shape != jb.shape:
        raise ValueError(f"j_vmec and j_bootstrap must have one value per surface each, got {jv.size} and {jb.size}")
    if not (np.all(np.isfinite(jv)) and np.all(np.isfinite(jb))):
        raise ValueError("<j·B> must be finite on every surface (T A/m^2)")
    norm = math.sqrt(float(np.sum((jv + jb) ** 2)))
    if norm == 0.0:
        raise ValueError("<j·B> of the equilibrium and the bootstrap current are both zero on every surface: "
                         "the mismatch is undefined (give the profiles a pressure gradient)")
    return (jv - jb) / norm


def vmec_j_dot_b_of(eq: Any, wout: Any, s: Any) -> np.ndarray:
    """VMEC's <j·B> (T A/m^2) on s, read from the file of the equilibrium ``eq``.

    The file is read through the identity check of the load (device, inode,
    size, modification time, digest captured when ``eq`` was opened): a file
    rewritten under the same name, as an optimiser does with each new
    boundary, raises :class:`vorn.EquilibriumChangedError` instead of pairing
    the new file's jdotb with the current that warm workers compute on the
    old equilibrium.
    """
    from ._sources import check_identity
    from ._toroidal_current import read_equilibrium_profiles

    identity = getattr(eq.source, "identity", None)
    if identity is not None:
        check_identity(wout, identity)
    state = read_equilibrium_profiles(wout)
    if identity is not None:  # rewritten while it was read
        check_identity(wout, identity)
    return state.vmec_j_dot_b(s)


def _mismatch_of(eq: Any, s: np.ndarray, profiles: Any, helicity: Any, options: Dict[str, Any],
                 wout: Any) -> np.ndarray:
    identity = getattr(eq.source, "identity", None)
    if identity is not None:  # refuse a changed file before the surfaces are computed
        from ._sources import check_identity

        check_identity(wout, identity)
    current = eq.bootstrap_current(s, profiles, helicity, **options)
    if current.errors:
        k, error = next(iter(current.errors.items()))
        raise error
    j_vmec = vmec_j_dot_b_of(eq, wout, s)
    return mismatch_residuals(j_vmec, current.j_dot_b)


def _current_options(options: Dict[str, Any]) -> Tuple[Dict[str, Any], Dict[str, Any]]:
    unknown = sorted(k for k in options if k not in _EQUILIBRIUM_OPTIONS + _CURRENT_OPTIONS)
    if unknown:
        raise TypeError(f"unknown option(s) {', '.join(unknown)}; valid ones: "
                        f"{', '.join(_EQUILIBRIUM_OPTIONS + _CURRENT_OPTIONS)}")
    eq = {k: v for k, v in options.items() if k in _EQUILIBRIUM_OPTIONS}
    current = {k: v for k, v in options.items() if k in _CURRENT_OPTIONS}
    current.setdefault("progress", False)
    return eq, current


def bootstrap_mismatch(vmec_input: Any, profiles: Any, s_values: Sequence[float], *, helicity: Any = "auto",
                       **options: Any) -> np.ndarray:
    """Residuals ``(J_vmec - J_bs) / sqrt(sum (J_vmec + J_bs)^2)`` over flux surfaces.

    J_vmec is VMEC's own <j·B> (``jdotb``, T A/m^2), which follows from the
    toroidal current prescribed in the input; J_bs is vorn's bootstrap
    current of ``profiles`` in the same equilibrium. All residuals vanish
    when the prescribed current is the bootstrap current
    (:func:`vorn.self_consistent_bootstrap` finds one).

    Parameters
    ----------
    vmec_input : vmecpp.VmecInput, path, or vorn.Equilibrium
        The input VMEC++ solves (fixed boundary; the pressure in it should
        be that of ``profiles``), or an equilibrium already at hand (a wout
        file or a VMEC++ solve).
    profiles : vorn.KineticProfiles
        n_e (m^-3), T_e, T_i (eV), Z_eff.
    s_values : sequence of float
        Flux surfaces in (0, 1).
    helicity : "auto" or (int, int)
        As in :meth:`vorn.Equilibrium.bootstrap_current`.
    **options
        ``grid_refinement``, ``radial_spline_order``, ``angular_spline_order``,
        ``max_threads`` of the equilibrium (not for an Equilibrium given);
        ``collisionality``, ``workers``, ``progress`` (default False),
        ``max_fieldlines``, ``n_eta``, ``unsafe``, ``coefficient`` of the
        current (as in :meth:`vorn.Equilibrium.bootstrap_current`).

    Returns
    -------
    numpy.ndarray
        One residual per surface (dimensionless), in the order of ``s_values``.

    Raises
    ------
    vorn.VmecSolveError, vorn.BoundaryError, vorn.LibraryStop
        As in :func:`bootstrap_residuals`.
    vorn.EquilibriumChangedError
        The equilibrium's wout file was rewritten or replaced since the
        Equilibrium was opened (J_vmec would be another equilibrium's).
    """
    from .equilibrium import Equilibrium

    s = _surfaces(s_values)
    eq_options, current_options = _current_options(options)
    if isinstance(vmec_input, Equilibrium):
        if eq_options:
            raise TypeError(f"{', '.join(sorted(eq_options))} belong to building an equilibrium; "
                            "this one is built already")
        eq = vmec_input
        eq.load()  # a VMEC++ equilibrium solves here and writes its wout file
        wout = getattr(eq.source, "wout_path", None) or eq.path
        return _mismatch_of(eq, s, profiles, helicity, current_options, wout)
    with Equilibrium.from_vmec_input(vmec_input, **eq_options) as eq:
        eq.load()
        return _mismatch_of(eq, s, profiles, helicity, current_options, eq.source.wout_path)
