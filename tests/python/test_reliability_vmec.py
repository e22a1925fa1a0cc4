"""Malformed VMEC files end the Boozer field's load with an explanation and
exit status 1 (or load, where the file is still valid); never a signal, an
overrun of the arrays sized from the file, or a hang."""
import shutil
from pathlib import Path

import numpy as np
import pytest

from conftest import VMEC_DIR, run_python

netCDF4 = pytest.importorskip("netCDF4")

LI383 = VMEC_DIR / "wout_li383_low_res.nc"


def load(path, timeout=180, then=""):
    """Loads the file into a Boozer field in a fresh interpreter."""
    path = Path(path)
    return run_python(f"""
        import _vorn
        b = _vorn.f90wrap_boozer_field__boozer_field_t_initialise()
        _vorn.f90wrap_boozer_field__boozer_field_init__binding__boozer_fic826(b, {str(path)!r})
        _vorn.f90wrap_boozer_field__fix_to_surface__binding__boozer_field_t(b, 0.5)
        print("B =", _vorn.f90wrap_boozer_field__compute_b_mod__binding__boozer_field_t(b, 0.1, 0.2))
        {then}
    """, cwd=str(path.parent), timeout=timeout)


def assert_stopped(proc):
    assert proc.returncode == 1, (proc.returncode, proc.stdout[-1500:], proc.stderr[-1500:])
    assert "ERROR STOP" in proc.stderr
    # The explanation is a record on standard output before the stop.
    assert proc.stdout.strip(), proc.stderr


def assert_loaded_or_stopped(proc):
    if proc.returncode == 0:
        assert "B =" in proc.stdout
    else:
        assert_stopped(proc)


def rewrite(src, dst, change):
    """Copies a NetCDF file variable by variable; `change(name, var)` may
    return None (copy as is), "drop", or (dtype, dimensions, data)."""
    with netCDF4.Dataset(src) as s, netCDF4.Dataset(dst, "w", format="NETCDF3_64BIT_OFFSET") as d:
        for name, dim in s.dimensions.items():
            d.createDimension(name, len(dim))
        for name, var in s.variables.items():
            var.set_auto_maskandscale(False)
            new = change(name, var)
            if new == "drop":
                continue
            if new is None:
                new = (var.dtype, var.dimensions, var[...])
            dtype, dims, data = new
            for k, dim in enumerate(dims):
                if dim not in d.dimensions:
                    d.createDimension(dim, np.shape(data)[k])
            out = d.createVariable(name, dtype, dims)
            out[...] = data


@pytest.mark.parametrize("make", ["empty", "text", "directory", "missing"])
def test_not_a_netcdf_file(tmp_path, make):
    path = tmp_path / "wout_bad.nc"
    if make == "empty":
        path.write_bytes(b"")
    elif make == "text":
        path.write_text("this is not a VMEC file\n" * 50)
    elif make == "directory":
        path.mkdir()
    assert_stopped(load(path))


@pytest.mark.parametrize("fraction", [0.0001, 0.003, 0.05, 0.3, 0.6, 0.95, 0.9999])
def test_truncated_copy(tmp_path, fraction):
    data = LI383.read_bytes()
    path = tmp_path / "wout_truncated.nc"
    path.write_bytes(data[: int(len(data) * fraction)])
    assert_stopped(load(path))


def _grow_modes(var):
    """The variable with three extra Fourier modes (a shape the other
    variables do not share)."""
    if "mn_mode" not in var.dimensions:
        return None
    data = var[...]
    axis = var.dimensions.index("mn_mode")
    pad = [(0, 0)] * data.ndim
    pad[axis] = (0, 3)
    dims = tuple("mn_mode_wide" if d == "mn_mode" else d for d in var.dimensions)
    return var.dtype, dims, np.pad(data, pad)


@pytest.mark.parametrize(
    "variable, change",
    [
        # Wrong types: text where numbers are read.
        ("rmnc", lambda v: ("S1", v.dimensions, np.full(v.shape, b"x"))),
        ("nfp", lambda v: ("S1", ("one_char",), np.array([b"3"]))),
        ("phi", lambda v: ("S1", v.dimensions, np.full(v.shape, b"p"))),
        # Wrong shapes: more modes or surfaces than "lmns" announces, fewer
        # dimensions, a scalar for an array, an array for a scalar.
        ("rmnc", _grow_modes),
        ("xm", _grow_modes),
        ("iotaf", lambda v: (v.dtype, ("radius_wide",), np.zeros(40))),
        ("lmns", lambda v: (v.dtype, ("mn_mode",), np.zeros(v.shape[1]))),
        ("rmnc", lambda v: (v.dtype, (), np.float64(1.0))),
        ("nfp", lambda v: (v.dtype, ("radius",), np.full(16, 3, dtype=np.int32))),
        ("zmns", lambda v: (v.dtype, ("mn_mode", "radius"), v[...].T.copy())),
        # A missing variable.
        ("zmns", lambda v: "drop"),
    ],
    ids=["rmnc-text", "nfp-text", "phi-text", "rmnc-more-modes", "xm-more-modes", "iotaf-more-surfaces",
         "lmns-1d", "rmnc-scalar", "nfp-array", "zmns-transposed", "zmns-missing"],
)
def test_variable_of_wrong_type_or_shape(tmp_path, variable, change):
    path = tmp_path / "wout_changed.nc"
    rewrite(LI383, path, lambda name, var: change(var) if name == variable else None)
    proc = load(path)
    # A transposed array of the same size reads as another (valid) layout.
    if variable == "zmns" and proc.returncode == 0:
        return
    assert_stopped(proc)


@pytest.mark.parametrize("variable", ["rmnc", "iotaf", "phi", "xm"])
def test_nan_filled_variable(tmp_path, variable):
    path = tmp_path / "wout_nan.nc"
    rewrite(LI383, path, lambda name, var: (var.dtype, var.dimensions, np.full(var.shape, np.nan))
            if name == variable else None)
    # Whatever the load makes of it, the computations after it stop or return.
    proc = load(path, then="_vorn.f90wrap_make_fieldline__make_flock_of_fieldlines(4, 0.42, b, 1.0, 0.0, 3.0)")
    assert_loaded_or_stopped(proc)


def test_unchanged_copy_still_loads(tmp_path):
    # The copying itself keeps a valid file valid.
    path = tmp_path / "wout_copy.nc"
    rewrite(LI383, path, lambda name, var: None)
    proc = load(path)
    assert proc.returncode == 0, proc.stdout[-1500:] + proc.stderr[-1500:]
    reference = load(shutil.copy(LI383, tmp_path / "wout_ref.nc"))
    assert proc.stdout.splitlines()[-1] == reference.stdout.splitlines()[-1]
