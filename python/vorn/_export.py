"""What the command line and the files write: one layout for every result over surfaces.

Every command that computes flux surfaces (``compute``, ``profile``,
``current``, ``selfconsistent``) describes its result as *rows*, one per
surface, each a dict of plain values by export name, with ``s`` first and
``error`` (None or the reason the surface failed) second; numbers carry a
unit in ``units``, flags (yes/no) and texts none. From the rows:

- JSON: one object ``{"command", "vorn", "title", "file", "units",
  "surfaces": [row, ...], ...}`` (non-finite numbers as null);
- CSV: one line per surface; the header of a number is ``name [unit]``,
  ``[1]`` for a pure number; a flag (written 1/0) or a text keeps its bare
  name; a pair takes two columns: the origin (theta_0, phi_0) ``origin_theta``
  and ``origin_phi``, the near-resonant mode (m, n) ``resonance_m`` and
  ``resonance_n``.

Names are those of the Python attributes except ``r``, the major radius,
written ``major_radius`` (a lone r reads as a minor radius).
"""
from __future__ import annotations

import csv
import json
import math
import os
from typing import Any, Dict, Iterable, List, Optional, Sequence

import numpy as np

__all__ = ["EXPORT_NAMES", "export_name", "coefficient_rows", "current_rows", "json_document", "write_csv",
           "json_value", "csv_header"]

EXPORT_NAMES = {"r": "major_radius"}

# The two columns a pair of numbers takes in a CSV file, by the pair's name.
PAIR_COLUMNS = {"origin": ("theta", "phi"), "resonance": ("m", "n")}

# Per-surface diagnostics of the coefficients: yes/no flags and the reason the offsets were withheld.
COEFFICIENT_FLAGS = ("split_maxima", "sanity_check_failed", "offsets_withheld")


def export_name(name: str) -> str:
    """The name of a quantity in files and JSON."""
    return EXPORT_NAMES.get(name, name)


def json_value(v: Any) -> Any:
    """A value as JSON holds it: tuples and arrays as lists, NaN and infinities as null."""
    if isinstance(v, (np.bool_, bool)):
        return bool(v)
    if isinstance(v, (np.integer,)):
        return int(v)
    if isinstance(v, (float, np.floating)):
        v = float(v)
        return v if math.isfinite(v) else None
    if isinstance(v, (tuple, list, np.ndarray)):
        return [json_value(x) for x in v]
    return v


def _error_text(err: Optional[BaseException]) -> Optional[str]:
    if err is None:
        return None
    text = str(err).splitlines()[0] if str(err) else ""
    return f"{type(err).__name__}: {text}"


def coefficient_rows(s_values: Sequence[float], results: Sequence[Any],
                     errors: Dict[int, BaseException]) -> List[Dict[str, Any]]:
    """Rows of BootstrapCoefficients (None where the surface failed)."""
    from dataclasses import fields

    from .coefficients import BootstrapCoefficients

    names = [f.name for f in fields(BootstrapCoefficients)]
    rows = []
    for k, s in enumerate(s_values):
        result = results[k]
        err = errors.get(k)
        row: Dict[str, Any] = {"s": float(s), "error": _error_text(err) if err is not None else
                               (None if result is not None else "not computed")}
        for name in names:
            row[export_name(name)] = getattr(result, name) if result is not None else None
        rows.append(row)
    return rows


def coefficient_units() -> Dict[str, str]:
    from .coefficients import COEFFICIENT_INFO

    return {"s": "", **{export_name(n): i.unit for n, i in COEFFICIENT_INFO.items() if n not in COEFFICIENT_FLAGS}}


def _flag_arrays(result: Any, n: int) -> Dict[str, np.ndarray]:
    """Every per-surface yes/no array the result exposes (``ok`` aside: that is ``error``)."""
    found = {}
    for name in dir(result):
        if name.startswith("_") or name in ("ok",):
            continue
        try:
            value = getattr(result, name)
        except Exception:  # a property that cannot be computed on this result
            continue
        if isinstance(value, np.ndarray) and value.dtype == bool and value.shape == (n,):
            found[name] = value
    return found


def current_rows(result: Any) -> List[Dict[str, Any]]:
    """Rows of a BootstrapCurrent: every column, the helicity, every flag and the error."""
    n = len(result.s)
    cols = result.columns()
    flags = _flag_arrays(result, n)
    rows = []
    for k in range(n):
        c = result.coefficients[k]
        err = result.errors.get(k)
        row: Dict[str, Any] = {"s": float(result.s[k]),
                               "error": _error_text(err) if err is not None else
                               (None if c is not None else "not computed")}
        for name, values in cols.items():
            if name != "s":
                row[export_name(name)] = float(values[k])
        row["m_pol"], row["n_tor"] = int(result.helicity[k, 0]), int(result.helicity[k, 1])
        for name, values in flags.items():
            row[name] = bool(values[k])
        # Where the collisionless coefficient does not hold (nu_e* >= 1, below nu*_crit, a resonance, units).
        for name, values in getattr(result, "flags", {}).items():
            row[name] = bool(values[k])
        for name in COEFFICIENT_FLAGS:
            if name not in row:
                row[name] = getattr(c, name) if c is not None else None
        rows.append(row)
    return rows


def current_units() -> Dict[str, str]:
    from .current import CURRENT_UNITS

    return {**{export_name(n): unit for n, (_, unit) in CURRENT_UNITS.items()}, "m_pol": "", "n_tor": ""}


def json_document(command: str, title: str, file: Optional[str], units: Dict[str, str],
                  rows: Sequence[Dict[str, Any]], **extra: Any) -> Dict[str, Any]:
    """The one JSON layout of the command line."""
    from . import __version__

    doc = {"command": command, "vorn": __version__, "title": title, "file": file}
    doc.update({k: json_value(v) for k, v in extra.items()})
    doc["units"] = units
    doc["surfaces"] = [{k: json_value(v) for k, v in row.items()} for row in rows]
    return doc


def dumps(doc: Dict[str, Any]) -> str:
    return json.dumps(doc, indent=2, allow_nan=False)


def _is_number(v: Any) -> bool:
    return isinstance(v, (int, float, np.integer, np.floating)) and not isinstance(v, (bool, np.bool_))


def csv_header(name: str, unit: Optional[str]) -> str:
    """``name [unit]`` for a number (``[1]`` for a pure number); None: a flag or a text, bare."""
    return name if unit is None else f"{name} [{unit or '1'}]"


def _column_kinds(rows: Sequence[Dict[str, Any]]) -> Dict[str, str]:
    kinds: Dict[str, str] = {}
    for row in rows:
        for name, v in row.items():
            if v is None:
                kinds.setdefault(name, "")
                continue
            if isinstance(v, (bool, np.bool_)):
                kind = "flag"
            elif isinstance(v, tuple):
                kind = "pair"
            elif _is_number(v):
                kind = "number"
            else:
                kind = "text"
            if kinds.get(name) in (None, ""):
                kinds[name] = kind
    return kinds


def _csv_cell(v: Any) -> Any:
    if v is None:
        return ""
    if isinstance(v, (bool, np.bool_)):
        return int(v)
    if isinstance(v, (float, np.floating)):
        return "" if math.isnan(v) else repr(float(v))  # every digit: the file reads back exactly
    if isinstance(v, (int, np.integer)):
        return int(v)
    return v


def write_csv(path: Any, rows: Sequence[Dict[str, Any]], units: Dict[str, str],
              text_columns: Iterable[str] = ("error", "offsets_withheld")) -> None:
    """One line per surface, in the layout of the module's docstring."""
    kinds = _column_kinds(rows)
    texts = set(text_columns)
    names = list(kinds)
    header: List[str] = []
    for name in names:
        kind = kinds[name]
        if kind == "pair":  # the origin (theta_0, phi_0), the near-resonant mode (m, n)
            unit = units.get(name, "")
            first, second = PAIR_COLUMNS.get(name, ("0", "1"))
            header += [csv_header(f"{name}_{first}", unit), csv_header(f"{name}_{second}", unit)]
        elif kind == "number" or (kind == "" and name in units and name not in texts):
            header.append(csv_header(name, units.get(name, "")))
        else:
            header.append(name)
    with open(os.fspath(path), "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(header)
        for row in rows:
            cells = []
            for name in names:
                v = row.get(name)
                if kinds[name] == "pair":
                    cells += ["", ""] if v is None else [_csv_cell(x) for x in v]
                else:
                    cells.append(_csv_cell(v))
            w.writerow(cells)


def _xarray(what: str) -> Any:
    try:
        import xarray
    except ImportError:
        raise ImportError(f"{what}.as_dataset needs xarray: pip install xarray") from None
    return xarray


def dataset(columns: Dict[str, Any], units: Dict[str, str], attrs: Dict[str, Any], what: str) -> Any:
    """An xarray Dataset over s from columns by name (``s`` among them)."""
    xr = _xarray(what)
    s = np.asarray(columns["s"], dtype=float)
    data = {}
    for name, values in columns.items():
        if name == "s":
            continue
        arr = np.asarray(values)
        if arr.dtype == object:  # flags with None (not asked for) or texts
            present = [v for v in arr if v is not None]
            if present and all(isinstance(v, (bool, np.bool_)) for v in present):
                arr = np.array([bool(v) if v is not None else False for v in arr])
            else:
                arr = np.array(["" if v is None else str(v) for v in arr], dtype=str)
        variable = xr.DataArray(arr, dims=("s",))
        if name in units and arr.dtype.kind in "fiu":
            variable.attrs["units"] = units[name] or "1"
        data[export_name(name)] = variable
    ds = xr.Dataset(data, coords={"s": ("s", s, {"units": "1", "long_name": "normalised toroidal flux"})})
    ds.attrs.update(attrs)
    return ds


def dataset_from_rows(rows: Sequence[Dict[str, Any]], units: Dict[str, str], attrs: Dict[str, Any],
                      what: str) -> Any:
    """An xarray Dataset over s from rows in the export layout."""
    _xarray(what)
    names: List[str] = []
    for row in rows:
        names += [n for n in row if n not in names]
    columns = {n: np.array([row.get(n) for row in rows], dtype=object) for n in names}
    for n, values in columns.items():
        present = [v for v in values if v is not None]
        if present and all(_is_number(v) for v in present):
            columns[n] = np.array([math.nan if v is None else v for v in values], dtype=float)
    columns["s"] = np.array([row["s"] for row in rows], dtype=float)
    return dataset(columns, units, attrs, what)
