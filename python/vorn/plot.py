"""Pictures of a field and its flock (needs matplotlib: ``pip install 'vorn[plot]'``)."""
from __future__ import annotations

from typing import Any, Optional, Sequence

import numpy as np

from .fields import BoozerField, Field
from .flock import Flock

__all__ = ["plot_surface", "plot_fieldline_quantities"]


def _pyplot():
    try:
        import matplotlib.pyplot as plt
    except ImportError as exc:  # pragma: no cover - depends on the installation
        raise ImportError("vorn.plot needs matplotlib: pip install 'vorn[plot]'") from exc
    return plt


def _wrapped_path(theta: np.ndarray, phi: np.ndarray, period: float):
    """Folds a path into [0, 2pi) x [0, period), with breaks (NaN) where it wraps."""
    t = np.mod(theta, 2 * np.pi)
    p = np.mod(phi, period)
    jump = (np.abs(np.diff(t)) > np.pi) | (np.abs(np.diff(p)) > period / 2)
    cut = np.flatnonzero(jump) + 1
    return np.insert(t, cut, np.nan), np.insert(p, cut, np.nan)


def _field_unit(field: Field) -> str:
    """Unit of |B|: tesla for a Boozer field or a Boozer spectrum, else the unit of the modes."""
    if isinstance(field, BoozerField) or getattr(field, "iota", None) is not None:
        return "T"
    return "unit of b_mn"


def plot_surface(field: Field, flock: Optional[Flock] = None, ax: Any = None, n_theta: int = 96,
                 n_phi: int = 96, max_lines: int = 4, cmap: str = "viridis",
                 b_unit: Optional[str] = None) -> Any:
    """|B| over one field period of the surface, with field lines and their maxima.

    The map spans one poloidal turn of the Boozer poloidal angle theta and
    one field period of the Boozer toroidal angle phi; the thin contour
    lines are |B| levels, labelled with their value. Each field line of the
    flock starts on the |B|-minimum contour through the origin; its label
    xi_0 (in [0, 2 pi)) says where along that contour it starts. It is drawn
    from its left to its right bounding |B| maximum (triangles pointing left
    and right).

    Parameters
    ----------
    field : Field
        The field to draw.
    flock : Flock, optional
        The flock whose lines are drawn; pass the flock of the results
        being shown.
    ax : matplotlib.axes.Axes, optional
        Where to draw; a new figure when None.
    n_theta, n_phi : int
        Resolution of the |B| map.
    max_lines : int
        Draw at most this many field lines, evenly spread over the labels.
    cmap : str
        Colour map of |B|.
    b_unit : str, optional
        Unit of |B| on the colour bar; default T for a Boozer field or a
        field read from a Boozer spectrum, else "unit of b_mn".

    Returns
    -------
    matplotlib.axes.Axes
    """
    plt = _pyplot()
    if ax is None:
        _, ax = plt.subplots(figsize=(8.0, 5.8))
    unit = b_unit or _field_unit(field)
    period = 2 * np.pi / field.nfp
    surface = getattr(flock, "s", None)
    moved_from = getattr(field, "s", None)
    if surface is None or moved_from is None or moved_from == surface:
        theta, phi, b = field.sample(n_theta, n_phi)
    else:
        # The map shows |B| on the flock's surface, where its lines were
        # traced, even if the field has moved since.
        field.fix_to_surface(surface)
        try:
            theta, phi, b = field.sample(n_theta, n_phi)
        finally:
            field.fix_to_surface(moved_from)
    # Close the periodic grid so that the map covers the full period.
    theta_c = np.append(theta, 2 * np.pi)
    phi_c = np.append(phi, period)
    b_c = np.pad(b, ((0, 1), (0, 1)), mode="wrap")
    mesh = ax.pcolormesh(phi_c, theta_c, b_c, shading="gouraud", cmap=cmap)
    contours = ax.contour(phi_c, theta_c, b_c, levels=10, colors="white", linewidths=0.4, alpha=0.7)
    ax.clabel(contours, contours.levels[::2], fmt="%.4g", fontsize=6, colors="white")
    ax.figure.colorbar(mesh, ax=ax, label=f"|B| [{unit}]")
    if flock is not None:
        lines = flock.lines
        step = max(1, int(np.ceil(len(lines) / max_lines)))
        for k, line in enumerate(lines[::step]):
            left, right = line.phi_max
            ph = np.linspace(left, right, 400)
            t, p = _wrapped_path(line.theta(ph), ph, period)
            colour = plt.cm.tab10(k % 10)
            ax.plot(p, t, color=colour, linewidth=1.4, label=rf"line $\xi_0$ = {line.xi_0:.2f} rad")
            for ph_m, marker in ((left, "<"), (right, ">")):
                ax.plot(np.mod(ph_m, period), np.mod(line.theta(ph_m), 2 * np.pi), marker=marker,
                        color=colour, markeredgecolor="black", markersize=9, linestyle="none")
        # Legend-only entries explaining the markers and the label.
        ax.plot([], [], marker="<", color="grey", markeredgecolor="black", linestyle="none",
                label="left bounding |B| maximum")
        ax.plot([], [], marker=">", color="grey", markeredgecolor="black", linestyle="none",
                label="right bounding |B| maximum")
        ax.legend(loc="upper right", fontsize="x-small", framealpha=0.85,
                  title=r"$\xi_0$: start on the |B|-minimum contour", title_fontsize="x-small")
        ax.set_title(f"|B| over one field period, helicity (M, N) = ({flock.m_pol}, {flock.n_tor}), "
                     f"iota = {flock.iota:.4g}:\n{len(lines[::step])} of the {len(lines)} field lines of the "
                     "flock, each between its bounding maxima", fontsize="medium")
    else:
        ax.set_title("|B| over one field period")
    ax.set_xlim(0, period)
    ax.set_ylim(0, 2 * np.pi)
    ax.set_xlabel(r"Boozer toroidal angle $\varphi$ [rad]")
    ax.set_ylabel(r"Boozer poloidal angle $\theta$ [rad]")
    return ax


_DEFAULT_QUANTITIES = ("delta_eta", "delta_aspect_ratio", "radial_drift", "b_max", "phi_max",
                       "integral_one_over_b_squared")


def plot_fieldline_quantities(flock: Flock, quantities: Sequence[str] = _DEFAULT_QUANTITIES,
                              fig: Any = None) -> Any:
    """Per-line quantities of a flock against the field-line label xi_0.

    Parameters
    ----------
    flock : Flock
    quantities : sequence of str
        Names from :attr:`Flock.PER_LINE_QUANTITIES`; the two-valued ones
        (phi_max, b_max, phi_max_error) are drawn as left and right maximum.
    fig : matplotlib.figure.Figure, optional

    Returns
    -------
    matplotlib.figure.Figure
    """
    plt = _pyplot()
    for q in quantities:
        if q not in Flock.PER_LINE_QUANTITIES or q == "xi_0":
            raise ValueError(f"unknown per-line quantity {q!r}; choose from {Flock.PER_LINE_QUANTITIES[1:]}")
    n = len(quantities)
    cols = 2 if n > 1 else 1
    rows = (n + cols - 1) // cols
    if fig is None:
        fig = plt.figure(figsize=(5.0 * cols, 2.8 * rows))
    xi = flock.xi_0
    for k, q in enumerate(quantities):
        ax = fig.add_subplot(rows, cols, k + 1)
        values = getattr(flock, q)
        if values.ndim == 2:
            ax.plot(xi, values[:, 0], "o-", markersize=3, label="left maximum")
            ax.plot(xi, values[:, 1], "s-", markersize=3, label="right maximum")
            ax.legend(fontsize="small")
        else:
            ax.plot(xi, values, "o-", markersize=3)
        ax.set_title(q)
        ax.set_xlabel(r"label $\xi_0$ [rad]")
        ax.grid(alpha=0.3)
    fig.tight_layout()
    return fig
