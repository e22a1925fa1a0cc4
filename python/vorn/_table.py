"""Text tables of results: one surface (``vorn compute``, ``print(c)``) and a
profile (``vorn profile``, ``print(profile)``).

Both follow the fields of :class:`vorn.BootstrapCoefficients` in their
order and take symbols and units from ``COEFFICIENT_INFO``, so a new field
shows up in every table without a change here.
"""
from __future__ import annotations

import math
import textwrap
from dataclasses import fields
from typing import Any, Dict, List, Optional, Sequence

__all__ = ["format_value", "format_table", "format_profile_table", "unit_label"]

# Section titles, placed before the field that opens the section.
_SECTION_STARTS = {"m_pol": "Case", "avg_b_squared": "Surface averages", "dr_datheta": "Coefficients",
                   "lambda_bb": "The surface as it is (any field)", "avg_inv_b": "Surface extremes",
                   "split_maxima": "Diagnostics"}

_WIDTH = 100  # columns of a profile table before it continues in another block


def format_value(value: Any, digits: int = 10) -> str:
    """A value as the tables write it: yes/no, "-" for None, "n/a" for NaN."""
    if isinstance(value, bool) or value is None:
        return {True: "yes", False: "no", None: "-"}[value]
    if isinstance(value, int):
        return str(value)
    if isinstance(value, float):
        return "n/a" if math.isnan(value) else f"{value: .{digits}g}"
    if isinstance(value, tuple):  # the origin (theta_0, phi_0)
        return "(" + ", ".join(format_value(v, 5).strip() for v in value) + ")"
    return str(value)


def unit_label(unit: str) -> str:
    """``[unit]``, or ``[1]`` for a pure number."""
    return f"[{unit or '1'}]"


def _info(name: str) -> Any:
    from .coefficients import COEFFICIENT_INFO

    return COEFFICIENT_INFO.get(name)


def format_table(result: Any, title: Optional[str] = None) -> str:
    """One surface as a readable text table: symbol, value, unit, meaning."""
    values = result.as_dict()
    infos = [_info(f.name) for f in fields(result)]
    unit_width = max([len(f"[{i.unit}]") for i in infos if i is not None and i.unit] or [0])
    lines: List[str] = []
    if title:
        lines += [title, "=" * len(title)]
    for f in fields(result):
        section = _SECTION_STARTS.get(f.name)
        if section:
            if lines:
                lines.append("")
            lines.append(section)
        info = _info(f.name)
        symbol, unit, meaning = (info.symbol, info.unit, info.definition) if info else (f.name, "", "")
        unit_text = f"[{unit}]" if unit else ""
        lines.append(f"  {symbol:<16} {format_value(values[f.name]):>18} {unit_text:<{unit_width}}  {meaning}".rstrip())
    nabla = values.get("avg_nabla_s")
    if isinstance(nabla, float) and math.isnan(nabla):
        lines += ["", "n/a: not available for this field (a Fourier field carries no |grad s|)."]
    if values.get("split_maxima"):
        lines += ["", "Note: some field line had more than two |B| maxima in its window; the deviation",
                  "from omnigeneity and the offset coefficients cannot be trusted."]
    return "\n".join(lines)


def _is_number_column(values: Sequence[Any]) -> bool:
    present = [v for v in values if v is not None]
    return bool(present) and all(isinstance(v, (int, float)) and not isinstance(v, bool) for v in present)


def format_profile_table(s: Sequence[float], results: Sequence[Optional[Any]], status: Sequence[str],
                         title: str = "") -> str:
    """Surfaces as rows, quantities as columns (blocks of at most 100
    characters, each starting with s); quantities equal on every surface are
    listed once above the table."""
    done = [r for r in results if r is not None]
    lines = [title] if title else []
    if not done:
        lines += [f"failed: s = {x:g}: {st}" for x, st in zip(s, status)]
        return "\n".join(lines)
    columns: Dict[str, List[Any]] = {}
    constant: List[str] = []
    for f in fields(done[0]):
        values = [getattr(r, f.name) if r is not None else None for r in results]
        present = [v for v in values if v is not None]
        if not _is_number_column(values):
            if len(set(map(repr, present))) > 1:
                columns[f.name] = values
            elif present:
                constant.append(f"{f.name} = {format_value(present[0], 6).strip()}")
            continue
        if len(done) > 1 and all(repr(v) == repr(present[0]) for v in present):
            info = _info(f.name)
            unit = f" {info.unit}" if info and info.unit else ""
            text = format_value(present[0], 6).strip()
            constant.append(f"{f.name} = {text}{unit if text != 'n/a' else ''}")
            continue
        columns[f.name] = values
    if constant:
        lines += textwrap.wrap("on every surface: " + ", ".join(constant), _WIDTH, subsequent_indent="  ",
                               break_on_hyphens=False)

    def cell(v: Any) -> str:
        return "-" if v is None else format_value(v, 6).strip()

    cells = {name: [cell(v) for v in values] for name, values in columns.items()}
    widths = {name: max(len(name), len(unit_label(getattr(_info(name), "unit", ""))),
                        *(len(c) for c in cells[name])) for name in cells}
    s_cells = [f"{x:.4g}" for x in s]
    s_width = max(3, *(len(c) for c in s_cells))
    blocks: List[List[str]] = [[]]
    used = s_width
    for name in cells:
        if blocks[-1] and used + 2 + widths[name] > _WIDTH:
            blocks.append([])
            used = s_width
        blocks[-1].append(name)
        used += 2 + widths[name]
    for block in blocks:
        lines.append("")
        lines.append("s".rjust(s_width) + "".join("  " + n.rjust(widths[n]) for n in block))
        lines.append("".rjust(s_width) + "".join(
            "  " + unit_label(getattr(_info(n), "unit", "")).rjust(widths[n]) for n in block))
        for k, sc in enumerate(s_cells):
            lines.append(sc.rjust(s_width) + "".join("  " + cells[n][k].rjust(widths[n]) for n in block))
    failed = [(x, st) for x, st, r in zip(s, status, results) if r is None]
    if failed:
        lines.append("")
        lines += [f"failed: s = {x:g}: {st}" for x, st in failed]
    return "\n".join(lines)
