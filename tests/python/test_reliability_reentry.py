"""One process, several threads and Python code running inside a call:
arguments converted before handles are checked, the call lock, handles that
stay released, accessor handles, per-thread sanity reports and threads that
the interpreter ends at shutdown. Everything that could crash runs in a
child interpreter."""
import textwrap

import pytest

from package_helpers import ROOT, run_python

PRELUDE = """
import sys, threading, time
import numpy as np
import _vorn
import vorn

def mirror(amp=0.0):
    return _vorn.f90wrap_fourier_field__fourier_field_init(
        m=np.array([0, 0, 0], dtype=np.int32), n=np.array([0, 1, 3], dtype=np.int32),
        b_mn=np.array([1.0, -0.2, amp]), b_theta_covariant=0.0, b_phi_covariant=1.0, nfp=1, n_grid=64)

def flock_of(field):
    return _vorn.f90wrap_make_fieldline__make_flock_of_fieldlines(8, 0.4, field, 0.0, 1.0, 1.0)[0]

DEL_FIELD = _vorn.f90wrap_fourier_field__fourier_field_t_finalise
DEL_FLOCK = _vorn.f90wrap_fieldline_mod__flock_of_fieldlines_t_finalise
NEW_LINE = _vorn.f90wrap_fieldline_mod__fieldline_t_initialise
DEL_LINE = _vorn.f90wrap_fieldline_mod__fieldline_t_finalise
GET_XI0 = _vorn.f90wrap_fieldline_mod__fieldline_t__get__xi_0
SET_XI0 = _vorn.f90wrap_fieldline_mod__fieldline_t__set__xi_0
"""


def run(code, timeout=300):
    proc = run_python(PRELUDE + textwrap.dedent(code), timeout=timeout)
    return proc


# Each case frees the flock from Python code that runs while a later argument
# is converted; the call must then refuse the freed handle.
CONVERSION_CASES = {
    "__float__ of a later argument": """
class Freeing:
    def __float__(self):
        DEL_FLOCK(this=flock)
        return 1.0
call = lambda: _vorn.f90wrap_coefficients__calc_nu_star_crit(flock=flock, r=Freeing())
""",
    "_handle property of a later argument": """
class FieldFreeingFlock:
    @property
    def _handle(self):
        DEL_FLOCK(this=flock)
        return field
call = lambda: _vorn.f90wrap_shaing_callen_mod__calc_lambda_lc(flock=flock, field=FieldFreeingFlock(),
                                                               n_eta=10, dr_datheta=1.0)
""",
    "object-dtype array": """
class Freeing:
    def __float__(self):
        DEL_FIELD(this=field)
        return 0.0
db = np.array([Freeing(), 0.0, 0.0], dtype=object)
call = lambda: _vorn.f90wrap_fourier_field__compute_b_and_db_dx__binding__fourie42a9(
    self=field, theta=0.1, phi=0.2, db_dx=db)
""",
}


@pytest.mark.parametrize("case", sorted(CONVERSION_CASES))
def test_object_freed_while_arguments_are_converted_is_refused(case):
    proc = run("""
field = mirror()
flock = flock_of(field)
""" + CONVERSION_CASES[case] + """
try:
    call()
except ValueError as exc:
    print("refused:", exc)
""")
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert "refused: Argument" in proc.stdout and "is not a handle of a live" in proc.stdout, proc.stdout


def test_reentry_from_a_flush_raises_and_the_running_call_keeps_its_objects():
    # The flock construction writes a warning; the flush before each record
    # tries to free the field the construction is using.
    proc = run("""
import io
errors = []
armed = [True]
class Meddling(io.TextIOWrapper):
    def flush(self):
        super().flush()
        try:
            if armed[0]:
                DEL_FIELD(this=field)
        except RuntimeError as exc:
            errors.append(str(exc))
field = mirror(0.05)
sys.stdout = Meddling(io.BytesIO(), encoding="utf-8")
flock, split = _vorn.f90wrap_make_fieldline__make_flock_of_fieldlines(8, 0.4, field, 0.0, 1.0, 1.0)
armed[0] = False
sys.stdout = sys.__stdout__
print("split", split, "errors", len(errors), set(errors))
print("nfp", _vorn.f90wrap_fourier_field__fourier_field_t__get__nfp(handle=field))
""")
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert "split 1 errors" in proc.stdout
    assert "{'vorn: a library call is already running in this thread'}" in proc.stdout
    assert "nfp 1" in proc.stdout


def test_threads_calling_during_a_yielding_flush_wait_for_the_call():
    # The flush lets other threads run in the middle of a flock construction;
    # they free and create objects and read the flock's lines. A few hundred
    # rounds, every result checked.
    proc = run("""
class Yielding:
    def write(self, text):
        return len(text)
    def flush(self):
        time.sleep(0)
sys.stdout = Yielding()
field = mirror(0.05)
failures = []
stop = threading.Event()

def churn():
    while not stop.is_set():
        line = NEW_LINE()
        SET_XI0(line, 2.5)
        if GET_XI0(line) != 2.5:
            failures.append("line value")
        DEL_LINE(this=line)

def build():
    for _ in range(300):
        flock, split = _vorn.f90wrap_make_fieldline__make_flock_of_fieldlines(8, 0.4, field, 0.0, 1.0, 1.0)
        n = _vorn.f90wrap_fieldline_mod__flock_of_fieldlines_t__array_len__fidbe7(handle=flock)
        if split != 1 or n < 2:
            failures.append(("flock", split, n))
        DEL_FLOCK(this=flock)

others = [threading.Thread(target=churn) for _ in range(2)]
for t in others:
    t.start()
builder = threading.Thread(target=build)
builder.start()
builder.join()
stop.set()
for t in others:
    t.join()
sys.stdout = sys.__stdout__
print("failures", failures[:5])
""")
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert "failures []" in proc.stdout


def test_daemon_thread_in_a_call_at_interpreter_exit_ends_quietly():
    proc = run("""
class Yielding:
    def write(self, text):
        return len(text)
    def flush(self):
        time.sleep(0.001)
field = mirror(0.05)
sys.stdout = Yielding()
def forever():
    while True:
        _vorn.f90wrap_make_fieldline__make_flock_of_fieldlines(8, 0.4, field, 0.0, 1.0, 1.0)
def waiting():
    while True:
        _vorn.f90wrap_fourier_field__fourier_field_t__get__nfp(handle=field)
for target in (forever, waiting, waiting):
    threading.Thread(target=target, daemon=True).start()
time.sleep(0.5)
sys.__stderr__.write("main thread done\\n")
""")
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert "unexpected exception" not in proc.stdout + proc.stderr
    assert "main thread done" in proc.stderr


def test_released_handles_stay_released_when_memory_is_reused():
    proc = run("""
old = NEW_LINE()
SET_XI0(old, 1.0)
DEL_LINE(this=old)
bad = []
for k in range(400):
    new = NEW_LINE()
    SET_XI0(new, float(k))
    if new == old:
        bad.append("serial reused")
    for fn in (lambda: GET_XI0(old), lambda: DEL_LINE(this=old)):
        try:
            fn()
            bad.append("stale handle honoured")
        except ValueError:
            pass
    if GET_XI0(new) != float(k):
        bad.append("new object touched")
    # Words 3 and 4 not zero name no object; words are taken modulo 2**32.
    try:
        GET_XI0(new[:2] + [1, 0])
        bad.append("high words honoured")
    except ValueError:
        pass
    if GET_XI0([w + 2**32 for w in new[:2]] + [0, 0]) != float(k):
        bad.append("modulo rule")
    DEL_LINE(this=new)
print("bad", sorted(set(bad)))
""")
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert "bad []" in proc.stdout, proc.stdout


ACCESSORS = {
    "getter": "_vorn.f90wrap_fieldline_mod__fieldline_t__get__xi_0(handle=None)",
    "setter": "_vorn.f90wrap_fieldline_mod__fieldline_t__set__xi_0(handle=None, xi_0=1.0)",
    "flock length": "_vorn.f90wrap_fieldline_mod__flock_of_fieldlines_t__array_len__fidbe7(handle=None)",
    "flock element": "_vorn.f90wrap_fieldline_mod__flock_of_fieldlines_t__array_getitem1fb5(handle=None, index=1)",
}


@pytest.mark.parametrize("name", sorted(ACCESSORS))
def test_accessor_with_none_handle_is_a_type_error(name):
    import _vorn  # noqa: F401  (the expressions name it)

    with pytest.raises(TypeError, match="^Handle must be a sequence$"):
        eval(ACCESSORS[name])


def test_array_helper_without_handle_names_no_object():
    import _vorn

    helper = _vorn.f90wrap_fieldline_mod__fieldline_t__array__phi_max
    for call in (lambda: helper(), lambda: helper(handle=None)):
        with pytest.raises(ValueError, match="not a handle of a live fieldline_t"):
            call()


def test_unsafe_mode_reports_of_two_threads_stay_apart():
    # One thread's flock fails the deviation's sanity check every time, the
    # other's never does; each block must report only its own.
    proc = run(f"sys.path.insert(0, {str(ROOT / 'tests' / 'python')!r})" + """
from package_helpers import inject_odd_part, qa_modes
m, n, b = qa_modes()
field = vorn.FourierField(m, n, b, 0.0, 1.0, nfp=2, n_grid=32)
good = vorn.Flock(field, 0.42, 1, 0, max_fieldlines=16)
bad = vorn.Flock(field, 0.42, 1, 0, max_fieldlines=16)
inject_odd_part(bad, 1e-2)

class Quiet:
    def write(self, text):
        return len(text)
    def flush(self):
        time.sleep(0)
sys.stdout = Quiet()
wrong = []
def worker(flock, expect):
    for _ in range(300):
        with vorn.unsafe_mode() as report:
            flock.deviation()
        if report.failed != expect:
            wrong.append(expect)
threads = [threading.Thread(target=worker, args=(bad, True)), threading.Thread(target=worker, args=(good, False))]
for t in threads:
    t.start()
for t in threads:
    t.join()
sys.stdout = sys.__stdout__
print("wrong", len(wrong))
""")
    assert proc.returncode == 0, proc.stdout[-2000:] + proc.stderr[-3000:]
    assert "wrong 0" in proc.stdout


def test_object_collected_during_a_call_is_released_after_it():
    # The last reference to a package object goes away inside a running
    # call (in the flush before a library record): its release waits for the
    # call to end instead of failing or being lost.
    proc = run("""
import io
doomed = [vorn.FourierField([0, 1], [0, 0], [1.0, -0.1], 0.0, 1.0, n_grid=8)]
handle = list(doomed[0]._handle)
class Dropping(io.TextIOWrapper):
    def flush(self):
        super().flush()
        doomed.clear()
field = mirror(0.05)
sys.stdout = Dropping(io.BytesIO(), encoding="utf-8")
_vorn.f90wrap_make_fieldline__make_flock_of_fieldlines(8, 0.4, field, 0.0, 1.0, 1.0)
sys.stdout = sys.__stdout__
alive_after_call = _vorn.f90wrap_fourier_field__fourier_field_t__get__nfp(handle=handle) == 1
vorn.FourierField([0], [0], [1.0], 0.0, 1.0, n_grid=8)   # the next object releases it
try:
    _vorn.f90wrap_fourier_field__fourier_field_t__get__nfp(handle=handle)
    print("leaked")
except ValueError:
    print("released", alive_after_call)
""")
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert "released True" in proc.stdout, proc.stdout + proc.stderr[-2000:]
    assert "Exception ignored" not in proc.stderr
