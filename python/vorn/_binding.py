"""The package's one door to the extension module ``_vorn``.

Every method of ``_vorn`` the package calls is bound here once, by its full
name, so that a search for a method name finds every use. The other modules
import this one and never ``_vorn`` itself; every method bound here relays
the library's records instead of printing them (:mod:`vorn._records`).

It also holds the package-wide lock that keeps multi-call sequences atomic
with respect to other threads (the extension's own call lock serialises
single calls): loading the one Boozer equilibrium together with its
bookkeeping, and moving a field to a flock's surface for a computation and
back.
"""
from __future__ import annotations

import contextlib
import threading
from typing import Iterator, NamedTuple

import _vorn as _extension

from . import _records


class _Quiet:
    """The extension's methods, each called with the library's records relayed
    to the ``"vorn"`` logger and to ``vorn.LibraryWarning`` (see
    :mod:`vorn._records`) instead of printed on standard output."""

    # Reading or writing a component of an object, or indexing a flock,
    # writes no records: those methods are called as they are (they are the
    # hot ones, once per field line and quantity).
    _SILENT = ("__get__", "__set__", "__array__", "__array_len__", "__array_getitem")

    def __getattr__(self, name: str) -> object:
        method = getattr(_extension, name)
        if any(part in name for part in self._SILENT):
            return method
        return _records.quiet(method)


_vorn = _Quiet()

# Sequences of calls that must not interleave with those of another thread.
# Re-entrant: a sequence may call a method that takes it again.
sequence_lock = threading.RLock()


@contextlib.contextmanager
def sequence() -> Iterator[None]:
    """Runs a block of calls under the sequence lock.

    Code that runs inside a library call of its own thread (a stream's
    flush, a signal handler) is refused before it waits for the lock: the
    thread holding the lock may be waiting for that very call to end.
    """
    did_fail_any_sanity_check()  # raises RuntimeError inside a running call
    with sequence_lock:
        yield


class FieldOperations(NamedTuple):
    """The field operations of one field type (each dispatches on the object)."""

    b_mod: object
    b_and_db_dx: object
    nabla_s: object
    rel_accuracy_b: object
    covariant_components: object


# --- sanity checks -----------------------------------------------------------
set_unsafe_mode = _vorn.f90wrap_error_handling__set_unsafe_mode
reset_failed_check_counter = _vorn.f90wrap_error_handling__reset_failed_check_counter
did_fail_any_sanity_check = _vorn.f90wrap_error_handling__did_fail_any_sanity_check

# --- Fourier field -----------------------------------------------------------
fourier_field_init = _vorn.f90wrap_fourier_field__fourier_field_init
fourier_field_finalise = _vorn.f90wrap_fourier_field__fourier_field_t_finalise
fourier_field_get_nfp = _vorn.f90wrap_fourier_field__fourier_field_t__get__nfp
fourier_field_get_n_grid = _vorn.f90wrap_fourier_field__fourier_field_t__get__n_grid
fourier_field_get_mn_max = _vorn.f90wrap_fourier_field__fourier_field_t__get__mn_max
FOURIER_FIELD_OPERATIONS = FieldOperations(
    b_mod=_vorn.f90wrap_fourier_field__compute_b_mod__binding__fourier_field_t,
    b_and_db_dx=_vorn.f90wrap_fourier_field__compute_b_and_db_dx__binding__fourie42a9,
    nabla_s=_vorn.f90wrap_fourier_field__compute_nabla_s__binding__fourier_fi8d29,
    rel_accuracy_b=_vorn.f90wrap_fourier_field__rel_accuracy_b__binding__fourier_field_t,
    covariant_components=_vorn.f90wrap_fourier_field__get_covariant_components__binding__f0a87,
)

# --- Boozer field ------------------------------------------------------------
boozer_field_initialise = _vorn.f90wrap_boozer_field__boozer_field_t_initialise
boozer_field_finalise = _vorn.f90wrap_boozer_field__boozer_field_t_finalise
boozer_field_init = _vorn.f90wrap_boozer_field__boozer_field_init__binding__boozer_fic826
boozer_field_fix_to_surface = _vorn.f90wrap_boozer_field__fix_to_surface__binding__boozer_field_t
boozer_field_get_iota = _vorn.f90wrap_boozer_field__get_iota__binding__boozer_field_t
boozer_field_evaluate = _vorn.f90wrap_boozer_field__evaluate__binding__boozer_field_t
boozer_field_b_sqrtg_db_dx = _vorn.f90wrap_boozer_field__compute_b_sqrtg_db_dx__binding__booze2b3f
boozer_field_get_fixed_stor = _vorn.f90wrap_boozer_field__boozer_field_t__get__fixed_stor
boozer_field_get_nfp = _vorn.f90wrap_boozer_field__boozer_field_t__get__nfp
boozer_field_set_nfp = _vorn.f90wrap_boozer_field__boozer_field_t__set__nfp
boozer_field_get_psi_tor_edge = _vorn.f90wrap_boozer_field__boozer_field_t__get__psi_tor_edge
boozer_field_set_psi_tor_edge = _vorn.f90wrap_boozer_field__boozer_field_t__set__psi_tor_edge
boozer_field_get_r = _vorn.f90wrap_boozer_field__boozer_field_t__get__r
boozer_field_set_r = _vorn.f90wrap_boozer_field__boozer_field_t__set__r
BOOZER_FIELD_OPERATIONS = FieldOperations(
    b_mod=_vorn.f90wrap_boozer_field__compute_b_mod__binding__boozer_field_t,
    b_and_db_dx=_vorn.f90wrap_boozer_field__compute_b_and_db_dx__binding__boozer_95ea,
    nabla_s=_vorn.f90wrap_boozer_field__compute_nabla_s__binding__boozer_field_t,
    rel_accuracy_b=_vorn.f90wrap_boozer_field__rel_accuracy_b__binding__boozer_field_t,
    covariant_components=_vorn.f90wrap_boozer_field__get_covariant_components__binding__bo0dee,
)

# --- flock and its field lines -------------------------------------------------
make_flock_of_fieldlines = _vorn.f90wrap_make_fieldline__make_flock_of_fieldlines
flock_finalise = _vorn.f90wrap_fieldline_mod__flock_of_fieldlines_t_finalise
flock_length = _vorn.f90wrap_fieldline_mod__flock_of_fieldlines_t__array_len__fidbe7
flock_getitem = _vorn.f90wrap_fieldline_mod__flock_of_fieldlines_t__array_getitem1fb5
FLOCK_GETTERS = {
    "iota": _vorn.f90wrap_fieldline_mod__flock_of_fieldlines_t__get__iota,
    "m_pol": _vorn.f90wrap_fieldline_mod__flock_of_fieldlines_t__get__m_pol,
    "n_tor": _vorn.f90wrap_fieldline_mod__flock_of_fieldlines_t__get__n_tor,
    "nfp": _vorn.f90wrap_fieldline_mod__flock_of_fieldlines_t__get__nfp,
    "iota_p": _vorn.f90wrap_fieldline_mod__flock_of_fieldlines_t__get__iota_p,
    "i_ref": _vorn.f90wrap_fieldline_mod__flock_of_fieldlines_t__get__i_ref,
    "eta_b": _vorn.f90wrap_fieldline_mod__flock_of_fieldlines_t__get__eta_b,
}
# Getter of every scalar component of a field line.
FIELDLINE_GETTERS = {
    "xi_0": _vorn.f90wrap_fieldline_mod__fieldline_t__get__xi_0,
    "theta_0": _vorn.f90wrap_fieldline_mod__fieldline_t__get__theta_0,
    "phi_0": _vorn.f90wrap_fieldline_mod__fieldline_t__get__phi_0,
    "iota": _vorn.f90wrap_fieldline_mod__fieldline_t__get__iota,
    "eta_b": _vorn.f90wrap_fieldline_mod__fieldline_t__get__eta_b,
    "delta_eta": _vorn.f90wrap_fieldline_mod__fieldline_t__get__delta_eta,
    "integral_lambda_b_over_b_squared": _vorn.f90wrap_fieldline_mod__fieldline_t__get__integral_lambda_b_35fa,
    "delta_aspect_ratio": _vorn.f90wrap_fieldline_mod__fieldline_t__get__delta_aspect_ratio,
    "integral_one_over_b_squared": _vorn.f90wrap_fieldline_mod__fieldline_t__get__integral_one_over_a7fb,
    "radial_drift": _vorn.f90wrap_fieldline_mod__fieldline_t__get__radial_drift,
    "integral_nabla_s_over_b_squared": _vorn.f90wrap_fieldline_mod__fieldline_t__get__integral_nabla_s_o78e4,
}
# Array helpers of the three two-element components (left and right maximum).
FIELDLINE_PAIRS = {
    "phi_max": _vorn.f90wrap_fieldline_mod__fieldline_t__array__phi_max,
    "phi_max_error": _vorn.f90wrap_fieldline_mod__fieldline_t__array__phi_max_error,
    "b_max": _vorn.f90wrap_fieldline_mod__fieldline_t__array__b_max,
}

# --- computations on a flock ---------------------------------------------------
calc_surface_averages = _vorn.f90wrap_surface_average_mod__calc_surface_averages
surface_average_finalise = _vorn.f90wrap_surface_average_mod__surface_average_t_finalise
SURFACE_AVERAGE_GETTERS = {
    "normalization": _vorn.f90wrap_surface_average_mod__surface_average_t__get__normalb3be,
    "b_squared": _vorn.f90wrap_surface_average_mod__surface_average_t__get__b_squared,
    "lambda_b": _vorn.f90wrap_surface_average_mod__surface_average_t__get__lambda_b,
    "nabla_s": _vorn.f90wrap_surface_average_mod__surface_average_t__get__nabla_s,
}
calc_lambda_lc = _vorn.f90wrap_shaing_callen_mod__calc_lambda_lc
get_non_omnigenous_remainder = _vorn.f90wrap_shaing_callen_mod__get_non_omnigenous_remainder
calc_deviation = _vorn.f90wrap_deviation__calc_deviation
calc_offset_coefficients = _vorn.f90wrap_coefficients__calc_offset_coefficients
calc_nu_star_crit = _vorn.f90wrap_coefficients__calc_nu_star_crit
calc_gradient_scaling_factor_r_eff = _vorn.f90wrap_coefficients__calc_gradient_scaling_factor_r_eff
calc_finite_boundary_layer_correction = _vorn.f90wrap_coefficients__calc_finite_boundary_layer_correction
