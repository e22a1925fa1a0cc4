"""Equilibria whose toroidal current is their own bootstrap current.

:func:`self_consistent_bootstrap` alternates two steps until they agree:

1. VMEC++ solves the fixed-boundary equilibrium with the pressure of the
   kinetic profiles and a prescribed enclosed toroidal current I_tor(s)
   (``ncurr = 1``);
2. vorn computes the bootstrap current <j·B> of that equilibrium on chosen
   flux surfaces and turns it into the enclosed current that carries it
   (the flux-surface relation of the manual's "Self-consistent equilibria").

The loop stops when the new I_tor(s) differs from the one the equilibrium
was solved with by less than ``tol`` (largest difference over s relative to
the largest |I_tor|). The bootstrap current depends on the equilibrium
mainly through the rotational transform (g = G/iota in a quasi-axisymmetric
field), which the current itself changes: a fixed-point iteration that
shrank the change about tenfold per solve on the reactor-scale QA at
beta 1.35 % (4 solves to 3e-3).

Each solve after the first starts from the previous equilibrium (VMEC++'s
hot restart, on the final radial grid) in one solver process that imports
VMEC++ once; the workers of each <j·B> start while VMEC++ solves. Every
:class:`Iteration` reports its VMEC++ iterations, the solve time and the
time of <j·B>.
"""
from __future__ import annotations

import sys
import time
from dataclasses import dataclass, field
from typing import Any, Callable, List, Optional

import numpy as np

from . import _checks
from ._toroidal_current import (FINE_GRID, KNOTS, CurrentProfile, EquilibriumProfiles, bootstrap_between_surfaces,
                                current_from_j_dot_b, pressure_fields, read_equilibrium_profiles, zero_current)

__all__ = ["self_consistent_bootstrap", "SelfConsistentResult", "Iteration", "SelfConsistencyError",
           "CurrentProfile", "DEFAULT_SURFACES"]

DEFAULT_SURFACES = tuple(float(x) for x in np.round(np.linspace(0.15, 1.0, 12) ** 2, 6))
"""Flux surfaces of the geometry by default: evenly spaced in sqrt(s), from s = 0.0225 to the boundary."""


@dataclass
class Iteration:
    """One solve of the loop.

    Attributes
    ----------
    index : int
        0 for the first solve.
    current : CurrentProfile
        The enclosed toroidal current the equilibrium was solved with.
    bootstrap : vorn.BootstrapCurrent
        vorn's <j·B> (T A/m^2) on that equilibrium.
    next_current : CurrentProfile
        The enclosed current that carries this <j·B>.
    change : float
        max over s of |next - current| / max |next| (dimensionless).
    solve_seconds : float
        Wall time of the VMEC++ solve, in s.
    current_seconds : float
        Wall time of <j·B> on the new equilibrium, its load included, in s.
    vmec_iterations : int
        Force iterations of the VMEC++ solve.
    restarted : bool
        The solve started from the previous equilibrium (VMEC++'s hot
        restart, on the final radial grid) rather than from scratch.
    """

    index: int
    current: CurrentProfile
    bootstrap: Any
    next_current: CurrentProfile
    change: float
    solve_seconds: float
    current_seconds: float
    vmec_iterations: int = 0
    restarted: bool = False

    @property
    def seconds(self) -> float:
        """Wall time of the iteration (solve and <j·B>), in s."""
        return self.solve_seconds + self.current_seconds

    def line(self, tol: float) -> str:
        start = "from the previous equilibrium" if self.restarted else "from scratch"
        return (f"vorn self-consistent bootstrap: solve {self.index + 1} ({self.vmec_iterations} VMEC++ "
                f"iterations {start}) in {self.solve_seconds:.1f} s, <j·B> in {self.current_seconds:.1f} s, "
                f"total current {self.current.total:.4g} A -> {self.next_current.total:.4g} A, "
                f"change {self.change:.2e} (tol {tol:.1e})")


@dataclass
class SelfConsistentResult:
    """The outcome of :func:`self_consistent_bootstrap`.

    Attributes
    ----------
    equilibrium : vorn.Equilibrium or None
        The last equilibrium solved, open (close it, or use the result as a
        context manager); None in the partial result of an interrupted loop.
    current : CurrentProfile
        The enclosed toroidal current I_tor(s) (A) it was solved with.
    bootstrap : vorn.BootstrapCurrent
        vorn's <j·B> (T A/m^2) on it.
    vmec_input : vmecpp.VmecInput
        Its input (pressure of the profiles, ``ncurr = 1``, the current).
    history : list of Iteration
        Every solve, in order.
    converged : bool
        The last change is below ``tol``.
    pressure : str
        How the pressure was given to VMEC++ ("power series" or "cubic spline").
    vmec_profiles : EquilibriumProfiles
        VMEC's radial profiles of the last equilibrium: its own <j·B>
        (``j_dot_b`` on ``s_full``), I and G, iota, <B^2>, the pressure,
        ``beta`` and the enclosed current.
    complete : bool
        False for the partial result carried by a KeyboardInterrupt.
    """

    equilibrium: Any
    current: Optional[CurrentProfile]
    bootstrap: Any
    vmec_input: Any
    history: List[Iteration] = field(default_factory=list)
    converged: bool = False
    tol: float = 0.0
    pressure: str = ""
    complete: bool = True
    vmec_profiles: Optional[EquilibriumProfiles] = field(default=None, repr=False)

    @property
    def solves(self) -> int:
        """VMEC++ solves done."""
        return len(self.history)

    @property
    def change(self) -> float:
        """The last change of I_tor(s) (dimensionless; inf before the first solve)."""
        return self.history[-1].change if self.history else float("inf")

    def vmec_j_dot_b(self, s: Any = None) -> np.ndarray:
        """VMEC's own <j·B> (T A/m^2) of the final equilibrium, on s (default the bootstrap surfaces)."""
        if self.vmec_profiles is None:
            raise ValueError("no equilibrium was solved")
        return self.vmec_profiles.vmec_j_dot_b(self.bootstrap.s if s is None else s)

    def close(self) -> None:
        if self.equilibrium is not None:
            self.equilibrium.close()

    def __enter__(self) -> "SelfConsistentResult":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "converged" if self.converged else ("partial" if not self.complete else "not converged")
        total = f"{self.current.total:.4g} A" if self.current is not None else "-"
        return (f"<vorn.SelfConsistentResult {state}: {self.solves} solves, change {self.change:.2e}, "
                f"total current {total}>")


class SelfConsistencyError(RuntimeError):
    """The loop did not converge in ``max_iterations`` solves; ``partial`` holds where it got to."""

    def __init__(self, message: str, partial: SelfConsistentResult) -> None:
        super().__init__(message)
        self.partial = partial


def _report(progress: Any) -> Callable[[Iteration, float], None]:
    if callable(progress):
        return lambda it, tol: progress(it)
    if progress:
        return lambda it, tol: print(it.line(tol), file=sys.stderr, flush=True)
    return lambda it, tol: None


def self_consistent_bootstrap(vmec_input: Any, profiles: Any, *, surfaces: Any = None, tol: float = 1e-2,
                              max_iterations: int = 10, helicity: Any = "auto", collisionality: str = "finite",
                              max_fieldlines: int = 64, n_eta: int = 100, workers: Optional[int] = None,
                              progress: Any = True, knots: int = KNOTS, max_threads: Optional[int] = None,
                              grid_refinement: Optional[int] = None, unsafe: bool = False,
                              coefficient: str = "general") -> SelfConsistentResult:
    """A fixed-boundary equilibrium whose toroidal current is its own bootstrap current.

    Parameters
    ----------
    vmec_input : vmecpp.VmecInput or path
        The boundary, resolution and flux (``phiedge``); copied, never
        changed. Its pressure and current are replaced: the pressure by
        p = (n_e T_e + n_i T_i) e of ``profiles`` (Pa; ``pres_scale = 1``,
        ``gamma = 0``), the current by the bootstrap current (``ncurr = 1``).
        The first solve has no toroidal current.
    profiles : vorn.KineticProfiles
        n_e (m^-3), T_e, T_i (eV) and Z_eff over s.
    surfaces : sequence of float, optional
        Flux surfaces on which vorn computes the coefficients and <j·B>
        (default :data:`DEFAULT_SURFACES`, 12 surfaces evenly spaced in
        sqrt(s) up to the boundary). Between them the geometry (f_t, g, R,
        epsilon, iota) is interpolated in sqrt(s) and <j·B> evaluated with
        the exact profiles; a
        surface where the profiles vanish (the boundary, often) still gives
        its geometry.
    tol : float
        Stop when max_s |I_new(s) - I(s)| / max_s |I_new(s)| < tol; in (0, 1).
    max_iterations : int
        Largest number of VMEC++ solves.
    helicity, collisionality, max_fieldlines, n_eta, workers, unsafe, coefficient
        As in :meth:`vorn.Equilibrium.bootstrap_current`. On a nearly
        quasi-symmetric boundary ``coefficient="omnigenous"`` keeps the loop
        a contraction: the collisionless coefficient of a field that is not
        exactly quasi-symmetric swings by tens of per cent as iota moves
        near a rational value between solves, and the loop may not settle.
    progress : bool or callable
        True: one line per solve on standard error (solve and <j·B> times,
        total current, change); False: none; a callable receives each
        :class:`Iteration` as it finishes.
    knots : int
        Spline knots of the current profile (4 to 101), evenly spaced in sqrt(s).
    max_threads, grid_refinement
        As in :meth:`vorn.Equilibrium.from_vmec_input`.

    Returns
    -------
    SelfConsistentResult
        The last equilibrium (open), its current, vorn's <j·B> on it and
        the history of every solve.

    Raises
    ------
    SelfConsistencyError
        No convergence in ``max_iterations`` solves; ``partial`` holds the
        last equilibrium (open) and the history.
    vorn.VmecSolveError
        VMEC++ found no equilibrium; ``partial`` holds the history so far
        (no equilibrium: every one is closed).
    KeyboardInterrupt
        On Ctrl-C, after ending the solve and the workers; ``partial``
        holds the finished solves (no equilibrium).
    """
    from . import _vmecpp
    from .equilibrium import Equilibrium
    from .kinetic import KineticProfiles

    if not isinstance(profiles, KineticProfiles):
        raise TypeError(f"profiles must be a vorn.KineticProfiles, got {type(profiles).__name__}: "
                        "vorn.KineticProfiles(ne=..., Te=...)")
    s_nodes = _surface_list(DEFAULT_SURFACES if surfaces is None else surfaces)
    from .bootstrap import COEFFICIENT_MODES

    if coefficient not in COEFFICIENT_MODES:
        raise ValueError(f"coefficient must be one of {COEFFICIENT_MODES}, got {coefficient!r}")
    tol = _checks.real("tol", tol, positive=True, allow_zero=False)
    if tol >= 1.0:
        # The change is relative to max |I_new|: the zero-current first solve already
        # changes by at most 1, so a tol of 1 or more would stop there, unconverged.
        raise ValueError(f"tol must lie in (0, 1) (a relative change of I_tor(s)), got {tol:g}; e.g. tol=1e-2")
    max_iterations = _checks.integer("max_iterations", max_iterations, minimum=1)
    knots = _checks.integer("knots", knots, minimum=4)
    if knots > 101:
        raise ValueError(f"knots must be at most 101 (VMEC++'s largest spline), got {knots}")
    report = _report(progress)

    vi = _vmecpp.as_vmec_input(vmec_input)
    fields, how = pressure_fields(profiles, knots=knots)
    current = zero_current(knots)
    vi = vi.model_copy(update=dict(fields, **current.vmec_fields()))
    result = SelfConsistentResult(None, current, None, vi, tol=tol, pressure=how)
    eq = None
    # One process solves every equilibrium of the loop, each from the last:
    # VMEC++ is imported once, and a solve whose current changed a little
    # takes a fraction of the iterations of one from scratch.
    solver = _vmecpp.VmecSolver()
    spares: List[Any] = []
    try:
        for index in range(max_iterations):
            start = time.perf_counter()
            # The workers of the next <j·B> start while VMEC++ solves (on its own threads).
            spares = _start_workers(workers, len(s_nodes))
            eq = Equilibrium.from_vmec_input(vi, max_threads=max_threads, grid_refinement=grid_refinement)
            solve = solver.solve(eq.source)
            solved = time.perf_counter()
            eq._worker, eq._spare_workers = spares.pop(0), spares
            eq.load()
            bootstrap = eq.bootstrap_current(s_nodes, profiles, helicity, collisionality=collisionality,
                                             max_fieldlines=max_fieldlines, n_eta=n_eta, workers=workers,
                                             progress=False, unsafe=unsafe, coefficient=coefficient)
            eq._spare_workers = None
            _end_workers(spares)
            computed = time.perf_counter()
            state = read_equilibrium_profiles(eq.source.wout_path)
            ok = np.isfinite(bootstrap.geometric_factor) & np.isfinite(bootstrap.trapped_fraction)
            if ok.sum() < 2:
                errors = "; ".join(f"s = {bootstrap.s[k]:g}: {err}" for k, err in bootstrap.errors.items())
                raise RuntimeError(f"<j·B> failed on all but {int(ok.sum())} of {ok.size} surfaces ({errors}); "
                                   "choose other surfaces or check the profiles")
            j_fine = bootstrap_between_surfaces(bootstrap, profiles, FINE_GRID)
            new = current_from_j_dot_b(state, FINE_GRID, j_fine, knots=knots)
            # The change against the current VMEC++ actually holds (its Boozer I on the half grid).
            change = new.change_from(state.enclosed_current, state.s_half)
            it = Iteration(index, current, bootstrap, new, change, solved - start, computed - solved,
                           vmec_iterations=int(solve["iterations"]), restarted=bool(solve["restarted"]))
            result.history.append(it)
            if result.equilibrium is not None:
                result.equilibrium.close()
            result.equilibrium, result.current, result.bootstrap = eq, current, bootstrap
            result.vmec_input, result.vmec_profiles = vi, state
            eq = None
            report(it, tol)
            if change < tol:
                result.converged = True
                return result
            current = new
            vi = vi.model_copy(update=current.vmec_fields())
    except KeyboardInterrupt as exc:
        for e in (eq, result.equilibrium):
            if e is not None:
                e.close()
        result.equilibrium, result.complete = None, False
        exc.partial = result  # type: ignore[attr-defined]
        raise
    except BaseException as exc:
        for e in (eq, result.equilibrium):
            if e is not None:
                e.close()
        result.equilibrium = None
        if not hasattr(exc, "partial"):
            try:
                exc.partial = result  # type: ignore[attr-defined]
            except AttributeError:  # pragma: no cover - exceptions without a __dict__
                pass
        raise
    finally:
        _end_workers(spares)
        solver.close()
    raise SelfConsistencyError(
        f"the enclosed toroidal current still changed by {result.change:.2e} (tol {tol:g}) after "
        f"{max_iterations} VMEC++ solves: raise max_iterations, loosen tol, or check that the "
        "bootstrap current is small enough for this boundary to hold an equilibrium", result)


def _start_workers(workers: Any, surfaces: int) -> List[Any]:
    """Started workers for the next equilibrium: its own, then the other workers of its <j·B>.

    Their interpreters start while VMEC++ solves, instead of after it.
    """
    import os

    from ._worker import WorkerProcess
    from .equilibrium import _cpu_count

    try:
        n = max(1, min(int(workers) if workers is not None else _cpu_count(), surfaces))
    except (TypeError, ValueError):  # refused with its reason by bootstrap_current
        n = 1
    threads = max(1, (os.cpu_count() or 1) // n)  # as the pool divides the cores
    started = [WorkerProcess()] + [WorkerProcess(threads=threads) for _ in range(n - 1)]
    for w in started:
        w.start()
    return started


def _end_workers(workers: List[Any]) -> None:
    """Ends the started workers that were not used, and empties the list."""
    from ._worker import end_workers

    end_workers(list(workers))
    workers.clear()


def _surface_list(surfaces: Any) -> np.ndarray:
    if isinstance(surfaces, (str, bytes)) or not hasattr(surfaces, "__iter__"):
        raise TypeError("surfaces must be a sequence of flux surfaces, e.g. numpy.linspace(0.1, 1, 10)")
    s = np.array([_checks.flux_surface(f"surfaces[{k}]", v)
                  for k, v in enumerate(np.asarray(surfaces, dtype=float).ravel())])
    if s.size < 2:
        raise ValueError(f"surfaces needs at least 2 flux surfaces to interpolate <j·B>, got {s.size}")
    if np.unique(s).size != s.size:
        raise ValueError("surfaces holds a flux surface twice; give each once")
    return np.sort(s)
