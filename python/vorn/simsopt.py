"""The bootstrap coefficient lambda_LC and the bootstrap-current mismatch as simsopt objectives.

:class:`BootstrapLambda` is a simsopt ``Optimizable`` that depends on a
simsopt-compatible ``Vmec`` object (VMEC++'s ``vmecpp.simsopt_compat.Vmec``
or simsopt's own): whenever the boundary's degrees of freedom change, its
``J()`` runs the equilibrium once, loads the result in vorn's worker
processes and returns the residuals ``weights * (lambda_LC(s) - target)``,
ready for ``LeastSquaresProblem.from_tuples([(obj.J, 0, 1)])``.
:class:`BootstrapMismatch` is its sibling for designs that demand a
self-consistent current: its residuals compare the equilibrium's own
<j·B> with the bootstrap current of given kinetic profiles.

Importing this module needs simsopt (``pip install 'vorn[vmec]'``, which
brings VMEC++ and simsopt).
"""
from __future__ import annotations

import contextlib
import inspect
import os
import tempfile
from pathlib import Path
from typing import Any, Iterator, Optional, Sequence

import numpy as np

try:
    from simsopt._core.optimizable import Optimizable
    from simsopt._core.util import ObjectiveFailure
except ImportError as exc:  # pragma: no cover - exercised only without simsopt
    raise ImportError(f"vorn.simsopt needs simsopt: pip install 'vorn[vmec]' ({exc})") from None

from . import objectives
from ._vmecpp import num_threads

__all__ = ["BootstrapLambda", "BootstrapMismatch"]


def _run_vmec(vmec: Any) -> None:
    """Runs the Vmec object (a no-op when its boundary has not changed since the last run)."""
    run = vmec.run
    try:
        takes_threads = "max_threads" in inspect.signature(run).parameters
    except (TypeError, ValueError):  # pragma: no cover - builtins without a signature
        takes_threads = False
    if takes_threads:
        run(max_threads=num_threads())
    else:
        run()


@contextlib.contextmanager
def _wout_of(vmec: Any) -> Iterator[Path]:
    """The path of the Vmec object's wout file, written to a temporary directory when it is in memory."""
    with tempfile.TemporaryDirectory(prefix="vorn-simsopt-") as tmp:
        wout = getattr(vmec, "wout", None)
        if hasattr(wout, "save"):  # VMEC++: the result is in memory
            path = Path(tmp) / "wout_vorn.nc"
            wout.save(path)
        else:  # simsopt's Vmec wrote its wout file
            path = Path(os.fspath(vmec.output_file))
        yield path


def _compute(path: Path, eq_options: Any, compute: Any) -> Any:
    """``compute(eq)`` on the equilibrium of the wout file; a failed load is simsopt's ObjectiveFailure."""
    from .equilibrium import Equilibrium

    try:
        with Equilibrium(path, **eq_options) as eq:
            return compute(eq)
    except (ValueError, RuntimeError) as exc:
        raise ObjectiveFailure(f"vorn could not load the equilibrium: {exc}") from exc


class BootstrapLambda(Optimizable):
    """Residuals ``weights * (lambda_LC(s) - target)`` of a simsopt ``Vmec`` equilibrium.

    Parameters
    ----------
    vmec : simsopt-compatible Vmec
        ``vmecpp.simsopt_compat.Vmec`` (VMEC++ runs in this process with
        ``VORN_NUM_THREADS`` threads) or ``simsopt.mhd.Vmec``.
    s_values : sequence of float
        Flux surfaces (normalised toroidal flux in (0, 1]).
    helicity : "auto" or (int, int)
        Helicity (M_pol, N_tor) of the |B| contours.
    target, weights
        As in :func:`vorn.objectives.bootstrap_residuals`.
    **options
        Equilibrium and profile options: ``grid_refinement``,
        ``radial_spline_order``, ``angular_spline_order``, ``workers``,
        ``max_fieldlines``, ``n_eta``, ``unsafe``.

    Notes
    -----
    ``J()`` raises simsopt's ``ObjectiveFailure`` when the equilibrium or
    the library fails, which simsopt's solvers turn into a large residual.
    """

    def __init__(self, vmec: Any, s_values: Sequence[float], helicity: Any = "auto", *, target: Any = 0.0,
                 weights: Any = None, **options: Any) -> None:
        self.vmec = vmec
        self.s_values = objectives._surfaces(s_values)
        self.helicity = helicity
        self.target = objectives._per_surface("target", target, self.s_values.size)
        self.weights = objectives._per_surface("weights", 1.0 if weights is None else weights,
                                               self.s_values.size, positive=True)
        eq_options, profile_options = objectives._split_options(options)
        if "max_threads" in eq_options:
            raise TypeError("max_threads belongs to the Vmec object's run(); set VORN_NUM_THREADS instead")
        self._eq_options, self._profile_options = eq_options, profile_options
        self._residuals: Optional[np.ndarray] = None
        super().__init__(depends_on=[vmec])

    def recompute_bell(self, parent: Any = None) -> None:
        self._residuals = None

    def _run_vmec(self) -> None:
        _run_vmec(self.vmec)

    def lambda_lc(self) -> np.ndarray:
        """lambda_LC (dimensionless) on the surfaces, for the Vmec object's current boundary."""
        self._run_vmec()
        with _wout_of(self.vmec) as path:
            profile = _compute(path, self._eq_options, lambda eq: eq.profile(self.s_values, self.helicity,
                                                                            **self._profile_options))
        if profile.errors:
            k, error = next(iter(profile.errors.items()))
            s_bad = float(profile.s[k])
            raise ObjectiveFailure(f"lambda_LC failed on the surface s = {s_bad}: {error}") from error
        return np.asarray(profile.lambda_lc, dtype=float)

    def J(self) -> np.ndarray:
        """The residuals ``weights * (lambda_LC(s) - target)``, one per surface."""
        if self._residuals is None:
            self._residuals = self.weights * (self.lambda_lc() - self.target)
        return self._residuals.copy()

    return_fn_map = {"J": J}


class BootstrapMismatch(Optimizable):
    """Residuals ``(J_vmec - J_bs) / sqrt(sum (J_vmec + J_bs)^2)`` of a simsopt ``Vmec`` equilibrium.

    J_vmec is VMEC's own <j·B> (``jdotb``, T A/m^2) from the current the
    Vmec object prescribes, J_bs vorn's bootstrap current of ``profiles``
    on the same equilibrium (see :func:`vorn.objectives.bootstrap_mismatch`).
    Driving the residuals to zero (with the current profile among the
    degrees of freedom, e.g. ``vmec.indata.ac``) makes the design's current
    its own bootstrap current.

    Parameters
    ----------
    vmec : simsopt-compatible Vmec
        ``vmecpp.simsopt_compat.Vmec`` or ``simsopt.mhd.Vmec``.
    profiles : vorn.KineticProfiles
        n_e (m^-3), T_e, T_i (eV), Z_eff; the pressure of the Vmec input
        should be theirs.
    s_values : sequence of float
        Flux surfaces in (0, 1).
    helicity : "auto" or (int, int)
        Helicity (M_pol, N_tor) of the |B| contours.
    **options
        ``grid_refinement``, ``radial_spline_order``, ``angular_spline_order``
        of the load; ``collisionality``, ``workers``, ``max_fieldlines``,
        ``n_eta``, ``unsafe``, ``coefficient`` of the current.

    Notes
    -----
    ``J()`` raises simsopt's ``ObjectiveFailure`` when the equilibrium or
    the library fails.
    """

    def __init__(self, vmec: Any, profiles: Any, s_values: Sequence[float], helicity: Any = "auto",
                 **options: Any) -> None:
        self._values: Optional[Any] = None
        self.vmec = vmec
        self.profiles = profiles
        self.s_values = objectives._surfaces(s_values)
        self.helicity = helicity
        eq_options, current_options = objectives._current_options(options)
        if "max_threads" in eq_options:
            raise TypeError("max_threads belongs to the Vmec object's run(); set VORN_NUM_THREADS instead")
        self._eq_options, self._current_options = eq_options, current_options
        super().__init__(depends_on=[vmec])

    @property
    def profiles(self) -> Any:
        """The kinetic profiles (vorn.KineticProfiles); a new value clears the cached <j·B>."""
        return self._profiles

    @profiles.setter
    def profiles(self, value: Any) -> None:
        from .kinetic import KineticProfiles

        if not isinstance(value, KineticProfiles):
            raise TypeError(f"profiles must be a vorn.KineticProfiles, got {type(value).__name__}")
        self._profiles = value
        self._values = None  # the cached currents are those of the old profiles

    def recompute_bell(self, parent: Any = None) -> None:
        self._values = None

    def _evaluate(self) -> Any:
        if self._values is None:
            _run_vmec(self.vmec)
            with _wout_of(self.vmec) as path:
                def both(eq: Any) -> Any:
                    current = eq.bootstrap_current(self.s_values, self.profiles, self.helicity,
                                                   **self._current_options)
                    # Read from the file the equilibrium was opened on, checked as the load is.
                    return current, objectives.vmec_j_dot_b_of(eq, path, self.s_values)

                current, j_vmec = _compute(path, self._eq_options, both)
            if current.errors:
                k, error = next(iter(current.errors.items()))
                raise ObjectiveFailure(f"<j·B> failed on the surface s = {self.s_values[k]}: {error}") from error
            self._values = (j_vmec, np.asarray(current.j_dot_b, dtype=float))
        return self._values

    def j_dot_b_vmec(self) -> np.ndarray:
        """VMEC's <j·B> (T A/m^2) on the surfaces."""
        return self._evaluate()[0].copy()

    def j_dot_b_bootstrap(self) -> np.ndarray:
        """vorn's bootstrap current <j·B> (T A/m^2) on the surfaces."""
        return self._evaluate()[1].copy()

    def J(self) -> np.ndarray:
        """The residuals, one per surface."""
        j_vmec, j_bs = self._evaluate()
        return objectives.mismatch_residuals(j_vmec, j_bs)

    return_fn_map = {"J": J}
