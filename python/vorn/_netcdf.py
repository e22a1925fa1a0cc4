"""Reading variables of small NetCDF files without extra packages.

VMEC and booz_xform write the classic NetCDF format (32- or 64-bit
offsets): a header listing dimensions, attributes and variables, then each
variable as one contiguous big-endian block. This module reads that format
with NumPy alone; files in the HDF5-based NetCDF-4 format are read through
the ``netCDF4`` package when it is installed (``pip install 'vorn[netcdf]'``).
"""
from __future__ import annotations

import struct
from pathlib import Path
from typing import Any, BinaryIO, Dict, Iterable, Optional, Tuple

import numpy as np

__all__ = ["NetCDFFormatError", "read_netcdf"]

_HDF5_SIGNATURE = b"\x89HDF\r\n\x1a\n"
_TYPES = {1: ">i1", 2: "S1", 3: ">i2", 4: ">i4", 5: ">f4", 6: ">f8"}
_DIMENSION, _VARIABLE, _ATTRIBUTE = 0x0A, 0x0B, 0x0C


class NetCDFFormatError(ValueError):
    """The file is not a NetCDF file, or is truncated or damaged."""


class _Header:
    def __init__(self, stream: BinaryIO, path: Path, size: int) -> None:
        self.stream, self.path, self.size = stream, path, size
        magic = self._take(4)
        if magic[:3] != b"CDF" or magic[3] not in (1, 2):
            raise NetCDFFormatError(f"{path} is not a classic NetCDF file")
        self.offset_size = 4 if magic[3] == 1 else 8
        self._int()  # number of records
        self.dims = [(self._name(), self._int()) for _ in range(self._list(_DIMENSION))]
        self._attributes()
        self.variables: Dict[str, Tuple[Tuple[int, ...], str, int, bool]] = {}
        for _ in range(self._list(_VARIABLE)):
            name = self._name()
            dim_ids = [self._int() for _ in range(self._int())]
            self._attributes()
            nc_type = self._int()
            self._int()  # vsize
            begin = self._int(self.offset_size)
            if nc_type not in _TYPES:
                raise NetCDFFormatError(f"{path}: variable {name!r} has an unknown type {nc_type}")
            if any(i >= len(self.dims) for i in dim_ids):
                raise NetCDFFormatError(f"{path}: variable {name!r} names a missing dimension")
            shape = tuple(self.dims[i][1] for i in dim_ids)
            record = bool(dim_ids) and self.dims[dim_ids[0]][1] == 0
            self.variables[name] = (shape, _TYPES[nc_type], begin, record)
            if not record:
                nbytes = (int(np.prod(shape)) if shape else 1) * np.dtype(_TYPES[nc_type]).itemsize
                if begin < 0 or begin + nbytes > size:
                    raise NetCDFFormatError(f"{path} is truncated (variable {name!r} lies past its end)")

    def _take(self, n: int) -> bytes:
        data = self.stream.read(n)
        if len(data) != n:
            raise NetCDFFormatError(f"{self.path} is truncated (its header ends early)")
        return data

    def _int(self, size: int = 4) -> int:
        return struct.unpack(">i" if size == 4 else ">q", self._take(size))[0]

    def _name(self) -> str:
        n = self._int()
        raw = self._take(n + (-n) % 4)
        return raw[:n].decode("utf-8", "replace")

    def _list(self, tag: int) -> int:
        kind, count = self._int(), self._int()
        if kind == 0 and count == 0:
            return 0
        if kind != tag or count < 0:
            raise NetCDFFormatError(f"{self.path}: damaged NetCDF header")
        return count

    def _attributes(self) -> None:
        for _ in range(self._list(_ATTRIBUTE)):
            self._name()
            nc_type, count = self._int(), self._int()
            if nc_type not in _TYPES or count < 0:
                raise NetCDFFormatError(f"{self.path}: damaged NetCDF header")
            n = count * np.dtype(_TYPES[nc_type]).itemsize
            self._take(n + (-n) % 4)

    def read(self, name: str) -> np.ndarray:
        shape, dtype, begin, record = self.variables[name]
        if record:
            raise NetCDFFormatError(f"{self.path}: record variable {name!r} is not supported")
        count = int(np.prod(shape)) if shape else 1
        nbytes = count * np.dtype(dtype).itemsize
        if begin < 0 or begin + nbytes > self.size:
            raise NetCDFFormatError(f"{self.path} is truncated (variable {name!r} lies past its end)")
        self.stream.seek(begin)
        data = np.frombuffer(self.stream.read(nbytes), dtype=dtype, count=count)
        return data.reshape(shape).astype(dtype.replace(">", "="), copy=True)


def _read_with_netcdf4(path: Path, names: Iterable[str]) -> Dict[str, np.ndarray]:
    try:
        import netCDF4
    except ImportError:
        raise NetCDFFormatError(
            f"{path} is in the NetCDF-4 (HDF5) format, which needs the netCDF4 package: "
            "pip install 'vorn[netcdf]'") from None
    out = {}
    with netCDF4.Dataset(str(path)) as ds:
        ds.set_auto_mask(False)
        for name in names:
            if name in ds.variables:
                out[name] = np.array(ds.variables[name][...])
    return out


def read_netcdf(path: Any, names: Iterable[str], required: Optional[Iterable[str]] = None,
                what: str = "NetCDF file") -> Dict[str, np.ndarray]:
    """Variables of a NetCDF file by name; names the file lacks are left out.

    Parameters
    ----------
    path : str or os.PathLike
    names : iterable of str
        Variables to read, whole.
    required : iterable of str, optional
        Variables whose absence is an error; the message calls the file a
        ``what``.

    Raises
    ------
    FileNotFoundError, NetCDFFormatError (a ValueError)
    """
    path = Path(path)
    names = list(names)
    with open(path, "rb") as stream:
        size = path.stat().st_size
        start = stream.read(8)
        stream.seek(0)
        if start == _HDF5_SIGNATURE:
            out = _read_with_netcdf4(path, names)
        else:
            header = _Header(stream, path, size)
            out = {name: header.read(name) for name in names if name in header.variables}
    missing = [name for name in (required or ()) if name not in out]
    if missing:
        raise NetCDFFormatError(f"{path} is not a {what}: it lacks {', '.join(missing)}")
    return out
