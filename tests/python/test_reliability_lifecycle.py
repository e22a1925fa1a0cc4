"""Creating and destroying library objects many times keeps the resident
memory of the process flat: nothing is left behind by a destructor, by the
handle registry, or by field-line handles taken from a flock."""
import os
import re

import pytest

from conftest import run_python

ROUNDS = 100_000
# Growth allowed over the measured rounds (allocator and interpreter noise).
LIMIT_KB = 4096

pytestmark = pytest.mark.skipif(
    "asan" in os.environ.get("LD_PRELOAD", ""),
    reason="the address sanitizer keeps freed memory in quarantine; its leak checker covers this")

PRELUDE = """
import os
import numpy as np
import _vorn as v

def rss_kb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024

def mirror(n_grid=8):
    return v.f90wrap_fourier_field__fourier_field_init(
        m=np.array([0, 0], dtype=np.int32), n=np.array([0, 1], dtype=np.int32),
        b_mn=np.array([1.0, -0.2]), b_theta_covariant=0.0, b_phi_covariant=1.0, nfp=1, n_grid=n_grid)

def measure(step, rounds):
    for _ in range(max(rounds // 20, 100)):
        step()
    before = rss_kb()
    for _ in range(rounds):
        step()
    print("GROWTH_KB", rss_kb() - before, "RSS_KB", rss_kb())
"""

STEPS = {
    "fourier_field": """
def step():
    v.f90wrap_fourier_field__fourier_field_t_finalise(mirror())
""",
    "boozer_field": """
def step():
    h = v.f90wrap_boozer_field__boozer_field_t_initialise()
    v.f90wrap_boozer_field__boozer_field_t__set__r(h, 1.5)
    v.f90wrap_boozer_field__boozer_field_t_finalise(h)
""",
    "fieldline": """
def step():
    h = v.f90wrap_fieldline_mod__fieldline_t_initialise()
    v.f90wrap_fieldline_mod__fieldline_t__set__xi_0(h, 0.5)
    v.f90wrap_fieldline_mod__fieldline_t_finalise(h)
""",
    "maxima": """
def step():
    h = v.f90wrap_make_fieldline__maxima_t_initialise()
    v.f90wrap_make_fieldline__maxima_t__array__phi(h)
    v.f90wrap_make_fieldline__maxima_t_finalise(h)
""",
    "surface_average": """
field = mirror(32)
flock, _ = v.f90wrap_make_fieldline__make_flock_of_fieldlines(2, 0.4, field, 0.0, 1.0, 1.0)
def step():
    v.f90wrap_surface_average_mod__surface_average_t_finalise(
        v.f90wrap_surface_average_mod__calc_surface_averages(flock))
    v.f90wrap_surface_average_mod__surface_average_t_finalise(
        v.f90wrap_surface_average_mod__surface_average_t_initialise())
""",
    # A flock and handles of all its field lines, then the flock destroyed.
    "flock": """
field = mirror(32)
def step():
    flock, _ = v.f90wrap_make_fieldline__make_flock_of_fieldlines(2, 0.4, field, 0.0, 1.0, 1.0)
    n = v.f90wrap_fieldline_mod__flock_of_fieldlines_t__array_len__fidbe7(flock)
    lines = [v.f90wrap_fieldline_mod__flock_of_fieldlines_t__array_getitem1fb5(flock, k)
             for k in range(1, n + 1)]
    v.f90wrap_fieldline_mod__fieldline_t__get__xi_0(lines[-1])
    v.f90wrap_fieldline_mod__flock_of_fieldlines_t_finalise(flock)
""",
    # Element handles of one flock taken and dropped again and again.
    "element_handles": """
field = mirror(32)
flock, _ = v.f90wrap_make_fieldline__make_flock_of_fieldlines(8, 0.4, field, 0.0, 1.0, 1.0)
n = v.f90wrap_fieldline_mod__flock_of_fieldlines_t__array_len__fidbe7(flock)
count = [0]
def step():
    count[0] += 1
    h = v.f90wrap_fieldline_mod__flock_of_fieldlines_t__array_getitem1fb5(flock, 1 + count[0] % n)
    v.f90wrap_fieldline_mod__fieldline_t__get__iota(h)
    del h
""",
    # A call whose scalar cannot be copied back into the caller's read-only
    # array fails after creating its object: the object must not stay behind.
    "failed_copy_back": """
read_only = np.array(0, dtype=np.int64)
read_only.flags.writeable = False
def step():
    try:
        v.f90wrap_fourier_field__fourier_field_init(
            m=np.array([0, 0], dtype=np.int32), n=np.array([0, 1], dtype=np.int32),
            b_mn=np.array([1.0, -0.2]), b_theta_covariant=read_only, b_phi_covariant=1.0, n_grid=8)
    except ValueError:
        return
    raise AssertionError("the failed copy-back was not reported")
""",
    # The flock's field lines overwritten in place from new field lines.
    "rebuild_in_place": """
field = mirror(32)
flock, _ = v.f90wrap_make_fieldline__make_flock_of_fieldlines(4, 0.4, field, 0.0, 1.0, 1.0)
n = v.f90wrap_fieldline_mod__flock_of_fieldlines_t__array_len__fidbe7(flock)
count = [0]
def step():
    count[0] += 1
    line = v.f90wrap_fieldline_mod__fieldline_t_initialise()
    v.f90wrap_fieldline_mod__fieldline_t__set__xi_0(line, 0.1 * count[0])
    v.f90wrap_fieldline_mod__flock_of_fieldlines_t__array_setitemca52(flock, 1 + count[0] % n, line)
    v.f90wrap_fieldline_mod__fieldline_t_finalise(line)
""",
}


@pytest.mark.parametrize("kind", sorted(STEPS))
def test_resident_memory_stays_flat(kind):
    rounds = ROUNDS
    proc = run_python(PRELUDE + STEPS[kind] + f"\nmeasure(step, {rounds})\n", timeout=900)
    assert proc.returncode == 0, proc.stdout[-1500:] + proc.stderr[-1500:]
    growth = int(re.search(r"GROWTH_KB (-?\d+)", proc.stdout).group(1))
    print(kind, "growth", growth, "kB over", rounds, "rounds")
    assert growth < LIMIT_KB, f"{kind}: resident memory grew by {growth} kB over {rounds} rounds"


def test_the_measurement_sees_a_leak():
    # Objects created and never destroyed must show up as growth.
    proc = run_python(PRELUDE + """
kept = []
def step():
    kept.append(v.f90wrap_fourier_field__fourier_field_init(
        m=np.array([0], dtype=np.int32), n=np.array([0], dtype=np.int32), b_mn=np.array([1.0]),
        b_theta_covariant=0.0, b_phi_covariant=1.0, n_grid=8))
measure(step, 3000)
""", timeout=600)
    growth = int(re.search(r"GROWTH_KB (-?\d+)", proc.stdout).group(1))
    assert growth > LIMIT_KB
