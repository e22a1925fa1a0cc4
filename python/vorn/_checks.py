"""Argument checks made in Python before a call reaches the library.

The library ends the process on bad input; these checks turn the mistakes a
caller can make into ordinary Python exceptions with a clear text.
"""
from __future__ import annotations

import math
import numbers
import os
from pathlib import Path
from typing import Any, Union

import numpy as np

INT32_MAX = 2**31 - 1


def real(name: str, value: Any, *, positive: bool = False, allow_zero: bool = True) -> float:
    """A finite real number (a Python or NumPy scalar, not a bool)."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        if isinstance(value, np.ndarray) and value.size == 1 and np.issubdtype(value.dtype, np.number):
            value = value.reshape(()).item()
        else:
            raise TypeError(f"{name} must be a real number, got {type(value).__name__}")
    x = float(value)
    if not math.isfinite(x):
        raise ValueError(f"{name} must be finite, got {x}")
    if positive and not (x > 0 or (allow_zero and x == 0)):
        raise ValueError(f"{name} must be positive, got {x}")
    return x


def integer(name: str, value: Any, *, minimum: Union[int, None] = None) -> int:
    """An integer value; a float is accepted when it holds a whole number."""
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be an integer, got bool")
    if isinstance(value, numbers.Integral):
        k = int(value)
    elif isinstance(value, numbers.Real) and math.isfinite(float(value)) and float(value).is_integer():
        k = int(value)
    else:
        raise TypeError(f"{name} must be an integer, got {value!r}")
    if abs(k) > INT32_MAX:
        raise ValueError(f"{name} = {k} does not fit a 32-bit integer")
    if minimum is not None and k < minimum:
        raise ValueError(f"{name} must be at least {minimum}, got {k}")
    return k


def flux_surface(name: str, s: Any) -> float:
    """A normalised toroidal flux s in (0, 1]."""
    x = real(name, s)
    if not 0.0 < x <= 1.0:
        raise ValueError(f"{name} must lie in (0, 1] (normalised toroidal flux), got {x}")
    return x


def library_file_name(name: str) -> str:
    """A file name the library opens exactly as given.

    The library drops trailing blanks from a file name: "wout_x.nc " would
    open another file, "wout_x.nc", or end the process when there is none.
    """
    if name != name.rstrip():
        raise ValueError(
            f"the file name {name!r} ends with blanks: the library drops trailing blanks and would open "
            f"{name.rstrip()!r} instead. Rename the file or pass the name without the blanks")
    if not name.strip():
        raise ValueError("the VMEC file name is empty")
    return name


# First bytes of the two NetCDF container formats: classic/64-bit offset
# ("CDF\x01", "CDF\x02", "CDF\x05") and NetCDF-4 (an HDF5 file).
_NETCDF_MAGIC = (b"CDF\x01", b"CDF\x02", b"CDF\x05", b"\x89HDF\r\n\x1a\n")


def netcdf_file(name: str, path: Any) -> Path:
    """An existing, readable NetCDF file; returned as an absolute path."""
    if not isinstance(path, (str, bytes, os.PathLike)):
        raise TypeError(f"{name} must be a path, got {type(path).__name__}")
    # bytes paths (and str paths holding undecodable bytes as surrogates) are
    # taken in the file system's encoding, as the operating system sees them.
    p = Path(os.fsdecode(os.fspath(path))).expanduser()
    if not p.exists():
        raise FileNotFoundError(f"{name}: no such file: {str(p)!r}")
    if not p.is_file():
        raise ValueError(f"{name}: not a regular file: {str(p)!r}")
    try:
        with open(p, "rb") as f:
            head = f.read(8)
    except OSError as exc:
        raise OSError(f"{name}: cannot read {str(p)!r}: {exc.strerror}") from exc
    if not any(head.startswith(magic) for magic in _NETCDF_MAGIC):
        raise ValueError(f"{name}: {str(p)!r} is not a NetCDF file (a VMEC 'wout' file is expected)")
    return p.resolve()


def helicity(m_pol: Any, n_tor: Any, nfp: Any) -> tuple:
    """The helicity (M_pol, N_tor) of the |B| contours and nfp, as integers.

    The library follows field lines for the two helicities it supports:
    quasi-helical-like contours with N_tor = nfp (any M_pol), and the
    quasi-axisymmetric case (M_pol, N_tor) = (1, 0).
    """
    m = integer("m_pol", m_pol)
    n = integer("n_tor", n_tor)
    k = integer("nfp", nfp, minimum=1)
    if n != 0 and n != k:
        raise ValueError(f"n_tor must be 0 or equal to nfp = {k}, got n_tor = {n}")
    if n == 0 and m != 1:
        raise ValueError(f"with n_tor = 0 (quasi-axisymmetry) m_pol must be 1, got m_pol = {m}")
    return m, n, k


def not_resonant(iota: float, m_pol: int, n_tor: int) -> None:
    """Refuses iota*M_pol - N_tor = 0: the |B| contours would be field lines."""
    d = iota * m_pol - n_tor
    if abs(d) < 1e-10:
        raise ValueError(
            f"resonant helicity: iota*m_pol - n_tor = {d:g} (iota = {iota}, m_pol = {m_pol}, n_tor = {n_tor})"
        )


def spline_orders(radial: Any, angular: Any) -> tuple:
    """The radial and angular spline orders of a Boozer load, each 3, 4 or 5."""
    orders = []
    for name, order in (("radial_spline_order", radial), ("angular_spline_order", angular)):
        k = integer(name, order)
        if not 3 <= k <= 5:
            raise ValueError(f"{name} must be 3, 4 or 5, got {k}")
        orders.append(k)
    return tuple(orders)


def warn_on_threads_setting() -> None:
    """Warns when VORN_NUM_THREADS is set to something the library does not
    take as a thread count: it then computes on one thread, without a word
    of its own."""
    value = os.environ.get("VORN_NUM_THREADS")
    if value is None:
        return
    v = value.strip(" \t")
    if v == "" or (v.isascii() and v.isdigit() and 1 <= int(v) <= INT32_MAX):
        return
    import warnings

    warnings.warn(f"VORN_NUM_THREADS={value!r} is not a positive whole number of threads, so vorn "
                  "computes on one thread: set it to a number such as 2, or unset it to use every core",
                  RuntimeWarning, stacklevel=3)
