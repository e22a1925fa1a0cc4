"""Pictures of a field and its flock (needs matplotlib: ``pip install 'vorn[plot]'``)."""
from __future__ import annotations

import os
import re
from typing import Any, Optional, Sequence

import numpy as np

from .fields import BoozerField, Field
from .flock import Flock

__all__ = ["plot_surface", "plot_fieldline_quantities", "plot_profile", "axis_label", "math_symbol"]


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


# Greek letters and operators of the plain-text symbols of COEFFICIENT_INFO.
_GREEK = ("alpha", "beta", "gamma", "delta", "epsilon", "eta", "theta", "iota", "kappa", "lambda", "mu", "nu",
          "xi", "pi", "rho", "sigma", "tau", "phi", "chi", "psi", "omega", "Gamma", "Delta", "Theta", "Lambda",
          "Xi", "Pi", "Sigma", "Phi", "Psi", "Omega")


def math_symbol(symbol: str) -> str:
    r"""A plain-text symbol of ``COEFFICIENT_INFO`` as matplotlib mathtext:
    ``lambda_LC`` -> ``$\lambda_{LC}$``, ``nu*_crit`` -> ``$\nu^*_{crit}$``,
    ``<B^2>`` -> ``$\langle B^{2} \rangle$``."""
    greek = r"(?<![A-Za-z\\])(" + "|".join(_GREEK) + r")(?![A-Za-z])"
    if re.fullmatch(r"[A-Za-z]", symbol):
        return f"${symbol}$"  # one letter: a variable, in italics
    if not re.search(r"[_^<*|]", symbol) and not re.search(greek, symbol):
        return symbol  # a name in words ("nfp", "split maxima") stays text
    text = symbol.replace("|grad s|", r"|\nabla s|").replace("sqrt(g)", r"\sqrt{g}")
    text = re.sub(greek, r"\\\1", text)
    text = re.sub(r"_(\\?[A-Za-z0-9]+)", r"_{\1}", text)
    text = re.sub(r"\^(\w+)", r"^{\1}", text)
    text = text.replace("*", "^*").replace("<", r"\langle ").replace(">", r"\rangle")
    text = re.sub(r"\bsgn\b", r"\\mathrm{sgn}", text)
    return f"${text.strip()}$"


def _unit_text(unit: str) -> str:
    """A unit with its powers raised: ``T^2`` -> ``T$^{2}$``, ``T m^(1/2)`` -> ``T m$^{1/2}$``."""
    unit = re.sub(r"\^\(([^)]*)\)", r"$^{\1}$", unit)
    return re.sub(r"\^(-?\w+)", r"$^{\1}$", unit)


def axis_label(name: str) -> str:
    r"""Symbol and unit of a coefficient for an axis label: ``$\lambda_{LC}$ (dimensionless)``,
    ``$\langle B^{2}\rangle$ [T$^{2}$]``; "(dimensionless)" for a pure number."""
    from .coefficients import COEFFICIENT_INFO

    info = COEFFICIENT_INFO[name]
    unit = f"[{_unit_text(info.unit)}]" if info.unit else "(dimensionless)"
    return f"{math_symbol(info.symbol)} {unit}"


def _spans_decades(values: np.ndarray) -> bool:
    """True for values of one sign whose magnitudes span more than two decades."""
    finite = values[np.isfinite(values)]
    if finite.size < 2 or not ((finite > 0).all() or (finite < 0).all()):
        return False
    mags = np.abs(finite)
    return mags.max() / mags.min() > 100.0


def plot_profile(profile: Any, names: Sequence[str] = ("lambda_lc", "trapped_fraction", "nu_star_crit", "iota"),
                 axes: Any = None) -> Any:
    """Coefficients of a :class:`vorn.Profile` against s, one panel each
    (see :meth:`vorn.Profile.plot`). Returns the figure."""
    from .coefficients import COEFFICIENT_INFO

    plt = _pyplot()
    names = list(names)
    for n in names:
        COEFFICIENT_INFO[n]  # a KeyError that names the known ones
    if axes is None:
        fig, grid = plt.subplots(len(names), 1, sharex=True, figsize=(5.5, 1.2 + 1.7 * len(names)),
                                 squeeze=False)
        axes = list(grid[:, 0])
    else:
        axes = list(np.ravel(axes))
        if len(axes) != len(names):
            raise ValueError(f"give one axes per name: {len(names)} names, {len(axes)} axes")
        fig = axes[0].figure
    s = np.asarray(profile.s, dtype=float)
    ok = np.asarray(profile.ok, dtype=bool)
    split = np.array([bool(r is not None and getattr(r, "split_maxima", False)) for r in profile.results])
    clean = ok & ~split
    for ax, n in zip(axes, names):
        y = np.asarray(getattr(profile, n), dtype=float)
        order = np.argsort(s[ok])
        ax.plot(s[ok][order], y[ok][order], "-", color="C0", linewidth=1.2)
        if clean.any():
            ax.plot(s[clean], y[clean], "o", color="C0", markersize=4, label="computed")
        if split.any():
            ax.plot(s[split], y[split], "o", markerfacecolor="white", markeredgecolor="C1", markersize=6,
                    label="split |B| maxima (deviation untrustworthy)")
        if (~ok).any():
            ax.plot(s[~ok], np.full(int((~ok).sum()), 0.04), "x", color="C3", markersize=7, clip_on=False,
                    transform=ax.get_xaxis_transform(), label="surface failed")
        if _spans_decades(y[ok]):
            ax.set_yscale("log" if (y[ok][np.isfinite(y[ok])] > 0).all() else "symlog")
        ax.set_ylabel(axis_label(n))
        ax.grid(alpha=0.3, which="both" if ax.get_yscale() == "log" else "major")
    if split.any() or (~ok).any():
        axes[0].legend(loc="best", fontsize="small")
    axes[-1].set_xlabel(r"$s$ (normalised toroidal flux)")
    title = os.path.basename(str(getattr(profile, "source", "")))
    if title:
        axes[0].set_title(title, fontsize="medium")
    fig.align_ylabels(axes)
    fig.tight_layout()
    return fig
