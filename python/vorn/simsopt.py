"""The bootstrap coefficient lambda_LC as a simsopt objective.

:class:`BootstrapLambda` is a simsopt ``Optimizable`` that depends on a
simsopt-compatible ``Vmec`` object (VMEC++'s ``vmecpp.simsopt_compat.Vmec``
or simsopt's own): whenever the boundary's degrees of freedom change, its
``J()`` runs the equilibrium once, loads the result in vorn's worker
processes and returns the residuals ``weights * (lambda_LC(s) - target)``,
ready for ``LeastSquaresProblem.from_tuples([(obj.J, 0, 1)])``.

Importing this module needs simsopt (``pip install 'vorn[vmec]'``, which
brings VMEC++ and simsopt).
"""
from __future__ import annotations

import inspect
import os
import tempfile
from pathlib import Path
from typing import Any, Optional, Sequence

import numpy as np

try:
    from simsopt._core.optimizable import Optimizable
    from simsopt._core.util import ObjectiveFailure
except ImportError as exc:  # pragma: no cover - exercised only without simsopt
    raise ImportError(f"vorn.simsopt needs simsopt: pip install 'vorn[vmec]' ({exc})") from None

from . import objectives
from ._vmecpp import num_threads

__all__ = ["BootstrapLambda"]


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
        run = self.vmec.run
        try:
            takes_threads = "max_threads" in inspect.signature(run).parameters
        except (TypeError, ValueError):  # pragma: no cover - builtins without a signature
            takes_threads = False
        if takes_threads:
            run(max_threads=num_threads())
        else:
            run()

    def lambda_lc(self) -> np.ndarray:
        """lambda_LC (dimensionless) on the surfaces, for the Vmec object's current boundary."""
        from .equilibrium import Equilibrium

        self._run_vmec()
        with tempfile.TemporaryDirectory(prefix="vorn-simsopt-") as tmp:
            wout = getattr(self.vmec, "wout", None)
            if hasattr(wout, "save"):  # VMEC++: the result is in memory
                path = Path(tmp) / "wout_vorn.nc"
                wout.save(path)
            else:  # simsopt's Vmec wrote its wout file
                path = Path(os.fspath(self.vmec.output_file))
            try:
                with Equilibrium(path, **self._eq_options) as eq:
                    profile = eq.profile(self.s_values, self.helicity, **self._profile_options)
            except (ValueError, RuntimeError) as exc:
                raise ObjectiveFailure(f"vorn could not load the equilibrium: {exc}") from exc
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
