"""Pictures of a field and its flock (needs matplotlib: ``pip install 'vorn[plot]'``)."""
from __future__ import annotations

from typing import Any, Optional, Sequence

import numpy as np

from .fields import Field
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


def plot_surface(field: Field, flock: Optional[Flock] = None, ax: Any = None, n_theta: int = 96,
                 n_phi: int = 96, max_lines: int = 4, cmap: str = "viridis") -> Any:
    """|B| over one field period of the surface, with field lines and their maxima.

    Parameters
    ----------
    field : Field
        The field to draw (theta over one poloidal turn, phi over one field period).
    flock : Flock, optional
        Its field lines are drawn between their bounding maxima, which are
        marked (left maximum: triangle pointing left, right: pointing right).
    ax : matplotlib.axes.Axes, optional
        Where to draw; a new figure when None.
    n_theta, n_phi : int
        Resolution of the |B| map.
    max_lines : int
        Draw at most this many field lines, evenly spread over the labels.
    cmap : str
        Colour map of |B|.

    Returns
    -------
    matplotlib.axes.Axes
    """
    plt = _pyplot()
    if ax is None:
        _, ax = plt.subplots(figsize=(7.5, 5.5))
    period = 2 * np.pi / field.nfp
    theta, phi, b = field.sample(n_theta, n_phi)
    # Close the periodic grid so that the map covers the full period.
    theta_c = np.append(theta, 2 * np.pi)
    phi_c = np.append(phi, period)
    b_c = np.pad(b, ((0, 1), (0, 1)), mode="wrap")
    mesh = ax.pcolormesh(phi_c, theta_c, b_c, shading="gouraud", cmap=cmap)
    ax.contour(phi_c, theta_c, b_c, levels=12, colors="white", linewidths=0.4, alpha=0.6)
    ax.figure.colorbar(mesh, ax=ax, label="|B|")
    if flock is not None:
        lines = flock.lines
        step = max(1, int(np.ceil(len(lines) / max_lines)))
        for k, line in enumerate(lines[::step]):
            left, right = line.phi_max
            ph = np.linspace(left, right, 400)
            t, p = _wrapped_path(line.theta(ph), ph, period)
            colour = plt.cm.tab10(k % 10)
            ax.plot(p, t, color=colour, linewidth=1.4, label=rf"$\xi_0$ = {line.xi_0:.2f}")
            for ph_m, marker in ((left, "<"), (right, ">")):
                ax.plot(np.mod(ph_m, period), np.mod(line.theta(ph_m), 2 * np.pi), marker=marker,
                        color=colour, markeredgecolor="black", markersize=9, linestyle="none")
        ax.legend(loc="upper right", fontsize="small", framealpha=0.8)
        ax.set_title(f"|B| over one field period: {len(lines[::step])} of {len(lines)} field lines,\n"
                     "each between its bounding maxima (< left, > right)", fontsize="medium")
    else:
        ax.set_title("|B| over one field period")
    ax.set_xlim(0, period)
    ax.set_ylim(0, 2 * np.pi)
    ax.set_xlabel(r"toroidal angle $\varphi$ [rad]")
    ax.set_ylabel(r"poloidal angle $\theta$ [rad]")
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
