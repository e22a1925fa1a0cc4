"""vorn: bootstrap current of near-omnigenous stellarators in the 1/nu regime.

The safe way in is :class:`Equilibrium`: a VMEC equilibrium served by a
worker process, with ``coefficients`` on one surface and ``profile`` over
many (a :class:`Profile`); a library stop there raises :class:`LibraryStop`
and the interpreter goes on, library warnings arrive as
:class:`LibraryWarning` and progress lines on the logger "vorn".
:func:`scan` runs many points of many equilibria on the same workers.
:func:`self_consistent_bootstrap` iterates VMEC++ and the bootstrap current
until the equilibrium's toroidal current is its own bootstrap current.

Below it, the package wraps the extension module ``_vorn`` in objects that
own their library records (a library stop in them ends the process):

- :class:`FourierField` and :class:`BoozerField`: |B| on one flux surface,
  from Fourier modes, a booz_xform spectrum (``FourierField.from_boozmn``)
  or a VMEC equilibrium;
- :class:`Flock`: the field lines covering the surface, with their per-line
  quantities and every computation (surface averages, lambda_LC, deviation
  from omnigeneity, offset and boundary-layer coefficients, critical
  collisionality);
- :func:`bootstrap_coefficients`: all of them in one call;
- :func:`unsafe_mode` and :func:`run_isolated`: for a library that ends the
  process on errors and holds one Boozer field per process.
"""

__version__ = "0.1.0"

from ._helicity import NoDominantHelicityError
from .boozmn import BoozmnError
from .coefficients import COEFFICIENT_INFO, BootstrapCoefficients, CoefficientInfo, bootstrap_coefficients
from .fields import BoozerField, BoozerFieldLimitError, BoozerPoint, Field, FourierField
from .flock import Deviation, FieldLine, Flock, OffsetCoefficients, SurfaceAverage
from .safety import FatalLibraryError, SanityReport, run_isolated, unsafe_mode
from .scan import ScanTask, scan
from ._stops import LibraryStop, LibraryWarning
from ._sources import EquilibriumChangedError
from ._worker import WorkerStartError
from .equilibrium import Equilibrium
from .profile import Profile
from .kinetic import KineticProfileError, KineticProfiles
from .current import BootstrapCurrent
from .self_consistent import (CurrentProfile, SelfConsistencyError, SelfConsistentResult,
                              self_consistent_bootstrap)
from . import redl
from . import objectives
from ._vmecpp import BoundaryError, VmecSolveError, input_from_wout as vmec_input_from_wout
from ._checks import warn_on_threads_setting as _warn_on_threads_setting

_warn_on_threads_setting()

__all__ = [
    "__version__",
    "Field", "FourierField", "BoozerField", "BoozerPoint", "BoozerFieldLimitError",
    "Flock", "FieldLine", "SurfaceAverage", "Deviation", "OffsetCoefficients",
    "BootstrapCoefficients", "bootstrap_coefficients", "COEFFICIENT_INFO", "CoefficientInfo",
    "NoDominantHelicityError", "BoozmnError",
    "unsafe_mode", "SanityReport", "run_isolated", "FatalLibraryError",
    "scan", "ScanTask",
    "Equilibrium", "Profile", "LibraryStop", "LibraryWarning", "EquilibriumChangedError", "WorkerStartError",
    "VmecSolveError", "BoundaryError", "vmec_input_from_wout",
    "KineticProfiles", "KineticProfileError", "BootstrapCurrent", "redl",
    "self_consistent_bootstrap", "SelfConsistentResult", "SelfConsistencyError", "CurrentProfile",
]


def __getattr__(name):
    # vorn.simsopt imports simsopt, which only some users have: load it on first use.
    if name == "simsopt":
        import importlib

        return importlib.import_module(".simsopt", __name__)
    raise AttributeError(f"module 'vorn' has no attribute {name!r}")
