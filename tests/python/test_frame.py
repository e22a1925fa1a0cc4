"""The extension module's frame: argument conversion, handles, results."""
import ctypes

import numpy as np
import pytest

import _vorn

from conftest import mirror_field, run_python

B_MOD = _vorn.f90wrap_fourier_field__compute_b_mod__binding__fourier_field_t
B_AND_DB = _vorn.f90wrap_fourier_field__compute_b_and_db_dx__binding__fourie42a9
SURFACE_AVERAGES = _vorn.f90wrap_surface_average_mod__calc_surface_averages
NU_STAR = _vorn.f90wrap_coefficients__calc_nu_star_crit
GET_XI0 = _vorn.f90wrap_fieldline_mod__fieldline_t__get__xi_0
SET_XI0 = _vorn.f90wrap_fieldline_mod__fieldline_t__set__xi_0
NEW_LINE = _vorn.f90wrap_fieldline_mod__fieldline_t_initialise
DEL_LINE = _vorn.f90wrap_fieldline_mod__fieldline_t_finalise
GETITEM = _vorn.f90wrap_fieldline_mod__flock_of_fieldlines_t__array_getitem1fb5
SETITEM = _vorn.f90wrap_fieldline_mod__flock_of_fieldlines_t__array_setitemca52
LENGTH = _vorn.f90wrap_fieldline_mod__flock_of_fieldlines_t__array_len__fidbe7


class HasHandle:
    def __init__(self, handle):
        self._handle = handle


class BadHandle:
    _handle = 5


def test_module_definition():
    assert _vorn.__doc__ == "Direct-C wrapper for _vorn module"
    assert _vorn.f90wrap_error_handling__set_unsafe_mode.__doc__ == "Toggle unsafe mode for sanity checks.\n\n"
    assert B_MOD.__doc__ == "Binding         alias for compute_b_mod"
    assert GET_XI0.__doc__ == SET_XI0.__doc__ == "Module helper for xi_0"


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda f: B_MOD(f, "a", 0.0), TypeError, "Argument theta must be a scalar number or NumPy array"),
        (lambda f: B_MOD(f, np.array([0.0, 1.0]), 0.0), ValueError, "Argument theta must have exactly one element"),
        (lambda f: B_MOD(1.5, 0.0, 0.0), TypeError, "Argument self must be a Fortran derived-type instance"),
        (lambda f: B_MOD([1, 2, 3], 0.0, 0.0), ValueError, "Argument self has an invalid handle length"),
        (lambda f: B_MOD(BadHandle(), 0.0, 0.0), TypeError, "Failed to access handle sequence"),
        (lambda f: B_AND_DB(f, 0.0, 0.0, [0.0, 0.0, 0.0]), TypeError, "Argument db_dx must be a NumPy array"),
        (lambda f: GET_XI0(5), TypeError, "Handle must be a sequence"),
        (lambda f: GET_XI0([1, 2, 3, 4, 5]), ValueError, "Unexpected handle length"),
        (lambda f: SET_XI0(NEW_LINE(), "x"), TypeError, None),
        (lambda f: _vorn.f90wrap_error_handling__set_unsafe_mode(None), TypeError,
         "Argument value must be a scalar number or NumPy array"),
        (lambda f: NU_STAR([0, 0, 0, 0], 1.0), ValueError, "Argument flock is not a handle of a live flock_of_fieldlines_t"),
        (lambda f: NU_STAR(f, 1.0), TypeError,
         "Argument flock is a handle of a fourier_field_t instance, expected flock_of_fieldlines_t"),
        (lambda f: B_MOD(NEW_LINE(), 0.0, 0.0), TypeError, "expected fourier_field_t or boozer_field_t"),
    ],
)
def test_argument_errors(mirror, call, exc, text):
    with pytest.raises(exc) as info:
        call(mirror)
    if text is not None:
        assert text in str(info.value)


def test_scalars_accept_numbers_and_one_element_arrays(mirror):
    expected = B_MOD(mirror, 0.3, 0.7)
    for theta in (0.3, np.float32(0.3).item(), np.array(0.3), np.array([[0.3]]), np.array([0.3], dtype=np.float32)):
        assert B_MOD(mirror, theta, 0.7) == pytest.approx(expected, rel=1e-6)
    # A Python float for an integer argument is the interpreter's error.
    with pytest.raises(TypeError):
        _vorn.f90wrap_shaing_callen_mod__calc_lambda_lc(mirror, mirror, 10.5, 1.0)


def test_output_array_is_filled_in_place_and_returned(mirror):
    db = np.zeros(3)
    b, same = B_AND_DB(mirror, 0.0, 1.0, db)
    assert same is db and db[2] != 0.0
    # A converted copy (integer array) is written back; a longer array keeps
    # its tail.
    db_long = np.full(5, 7.0)
    B_AND_DB(mirror, 0.0, 1.0, db_long)
    assert db_long[:3] == pytest.approx(db) and list(db_long[3:]) == [7.0, 7.0]
    db_f32 = np.zeros(3, dtype=np.float32)
    B_AND_DB(mirror, 0.0, 1.0, db_f32)
    assert db_f32 == pytest.approx(db, rel=1e-6)


def test_split_maxima_copied_back_into_integer_array(mirror):
    flag = np.array([7], dtype=np.int64)  # converted to int32 and copied back
    flock, split = _vorn.f90wrap_make_fieldline__make_flock_of_fieldlines(8, 0.4, mirror, 0.0, 1.0, 1.0, flag)
    assert split in (0, 1) and flag[0] == split
    in_place = np.array([7], dtype=np.int32)
    _, split = _vorn.f90wrap_make_fieldline__make_flock_of_fieldlines(8, 0.4, mirror, 0.0, 1.0, 1.0, in_place)
    assert in_place[0] == split
    _, split = _vorn.f90wrap_make_fieldline__make_flock_of_fieldlines(8, 0.4, mirror, 0.0, 1.0, 1.0)
    assert split in (0, 1)
    _vorn.f90wrap_fieldline_mod__flock_of_fieldlines_t_finalise(flock)


def test_handles_round_trip_and_are_checked_against_live_objects():
    line = NEW_LINE()
    assert len(line) == 4 and line[2:] == [0, 0]
    SET_XI0(line, 1.25)
    # Lists, tuples and objects with _handle all designate the same object;
    # words are taken modulo 2**32.
    assert GET_XI0(tuple(line)) == 1.25
    assert NU_STAR.__name__  # module functions are plain builtins
    wrapped = [w + 2**32 if w < 0 else w for w in line]
    assert GET_XI0(wrapped) == 1.25
    DEL_LINE(HasHandle(line))
    with pytest.raises(ValueError, match="not a handle of a live fieldline_t"):
        GET_XI0(line)
    with pytest.raises(ValueError, match="not a handle of a live"):
        DEL_LINE(line)
    with pytest.raises(ValueError):
        GET_XI0([123456, 0, 0, 0])


def test_flock_elements_are_shared_and_setitem_copies(mirror_flock):
    n = LENGTH(mirror_flock)
    assert n >= 2
    last = GETITEM(mirror_flock, n)
    with pytest.raises(RuntimeError, match="array index out of range"):
        GETITEM(mirror_flock, 0)
    with pytest.raises(RuntimeError, match="array index out of range"):
        GETITEM(mirror_flock, n + 1)
    first = GETITEM(mirror_flock, 1)
    old = GET_XI0(first)
    SET_XI0(first, 42.0)
    assert GET_XI0(GETITEM(mirror_flock, 1)) == 42.0
    SET_XI0(first, old)
    # An element belongs to its flock: its destructor refuses it.
    with pytest.raises(TypeError, match="released together with its flock"):
        DEL_LINE(first)
    # setitem copies the whole value of the source line into the element.
    backup = GET_XI0(last)
    source = NEW_LINE()
    SET_XI0(source, 3.5)
    SETITEM(mirror_flock, n, HasHandle(source))
    assert GET_XI0(last) == 3.5
    SET_XI0(source, 9.0)
    assert GET_XI0(last) == 3.5
    SET_XI0(last, backup)
    with pytest.raises(TypeError, match="Value must be a handle sequence or object with _handle"):
        SETITEM(mirror_flock, 1, 3.0)
    for h in (source,):
        DEL_LINE(h)


def test_element_handles_die_with_their_flock(mirror):
    flock, _ = _vorn.f90wrap_make_fieldline__make_flock_of_fieldlines(4, 0.4, mirror, 0.0, 1.0, 1.0)
    line = GETITEM(flock, 1)
    _vorn.f90wrap_fieldline_mod__flock_of_fieldlines_t_finalise(flock)
    with pytest.raises(ValueError):
        GET_XI0(line)
    with pytest.raises(ValueError):
        LENGTH(flock)


def test_array_helper_address_views_the_component():
    line = NEW_LINE()
    ndim, code, shape, address = _vorn.f90wrap_fieldline_mod__fieldline_t__array__b_max(line)
    assert (ndim, code, shape) == (1, 11, (2,))
    view = np.ctypeslib.as_array((ctypes.c_double * 2).from_address(address))
    view[:] = [1.5, 2.5]
    # b_max sits after xi_0, theta_0, phi_0, iota, phi_max(2), phi_max_error(2).
    _, _, _, phi_max_address = _vorn.f90wrap_fieldline_mod__fieldline_t__array__phi_max(line)
    assert address - phi_max_address == 4 * 8
    view[:] = 0.0
    maxima = _vorn.f90wrap_make_fieldline__maxima_t_initialise()
    assert _vorn.f90wrap_make_fieldline__maxima_t__array__phi(maxima) == (1, 11, (0,), 0)
    with pytest.raises(ValueError):
        _vorn.f90wrap_make_fieldline__maxima_t__array__phi()
    _vorn.f90wrap_make_fieldline__maxima_t_finalise(maxima)
    DEL_LINE(line)


def test_unsafe_mode_methods():
    sm = _vorn.f90wrap_error_handling__set_unsafe_mode
    did = _vorn.f90wrap_error_handling__did_fail_any_sanity_check
    _vorn.f90wrap_error_handling__reset_failed_check_counter("ignored", extra=1)
    assert did(1, 2, 3) is False
    sm(np.array([2], dtype=np.int32))
    sm(value=False)
    with pytest.raises(ValueError, match="Argument value must have exactly one element"):
        sm(np.array([1, 2]))


def test_fatal_stop_ends_the_process_after_flushing_python_output():
    result = run_python(
        """
        import numpy as np, _vorn
        from conftest import mirror_field
        f = mirror_field()
        print("before the stop")
        _vorn.f90wrap_fourier_field__compute_b_sqrtg_db_dx__binding__four1e51(f, 0.0, 0.0, np.zeros(3))
        print("not reached")
        """,
        cwd=str(__import__("pathlib").Path(__file__).parent),
    )
    assert result.returncode == 1
    assert result.stderr == "ERROR STOP \n"
    # What the script printed comes first, then the library's record.
    assert result.stdout == (
        "before the stop\n"
        " fourier_field_t does not provide sqrtg. Use compute_B_mod or compute_B_and_dB_dx instead!\n"
    )
