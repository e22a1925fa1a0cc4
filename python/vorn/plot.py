"""Pictures of a field and its flock (needs matplotlib: ``pip install 'vorn[plot]'``)."""
from __future__ import annotations

import os
import re
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np

from .fields import BoozerField, Field
from .flock import Flock

__all__ = ["plot_surface", "plot_fieldline_quantities", "plot_profile", "plot_current", "axis_label", "math_symbol"]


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


def _source_name(obj: Any) -> str:
    """The file name of a field, a profile or a current ("" when it came from no file)."""
    for attr in ("vmec_file", "source", "path"):
        value = getattr(obj, attr, None)
        if value:
            return os.path.basename(str(value))
    return ""


def _angle_text(value: float, period: float) -> str:
    """An angle as a multiple of pi where it is one (0, pi, pi/5), else in rad."""
    if value == 0.0:
        return "0"
    for denominator in range(1, 13):
        k = value * denominator / np.pi
        if abs(k - round(k)) < 1e-9:
            k = int(round(k))
            num = r"\pi" if k == 1 else rf"{k}\pi"
            return f"${num}$" if denominator == 1 else f"${num}/{denominator}$"
    return f"{value:.4g}"


def _halo(texts: Any) -> None:
    """Dark text with a light rim: readable on every colour of the map, yellow included."""
    from matplotlib import patheffects

    for text in texts:
        text.set_path_effects([patheffects.withStroke(linewidth=1.6, foreground="white")])


def plot_surface(field: Field, flock: Optional[Flock] = None, ax: Any = None, n_theta: int = 96,
                 n_phi: int = 96, max_lines: int = 4, cmap: str = "viridis",
                 b_unit: Optional[str] = None, *, origin: Tuple[float, float] = (0.0, 0.0),
                 reflected: bool = False, surface_iota: Optional[float] = None,
                 source: Optional[str] = None, s: Optional[float] = None) -> Any:
    """|B| over one field period of the surface, with field lines and their maxima.

    The map spans one poloidal turn of the Boozer poloidal angle theta and
    one field period of the Boozer toroidal angle phi; the thin contour
    lines are |B| levels, labelled with their value. Each field line of the
    flock starts on the |B|-minimum contour through the origin; its label
    xi_0 (in [0, 2 pi)) says where along that contour it starts. It is drawn
    from its left to its right bounding |B| maximum (triangles pointing left
    and right). The legend sits below the map, where it covers nothing.

    A flock built in shifted or reflected angles (a quasi-isodynamic field
    such as W7-X, whose |B| minimum lies at (pi, pi/nfp) and whose toroidal
    flux is negative) is drawn in those angles: pass the field it was built
    on, the ``origin`` (theta_0, phi_0) and ``reflected``; the axes are then
    labelled theta', phi' and the title states the origin.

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
    origin : (float, float)
        (theta_0, phi_0) in rad of the equilibrium's angles at the origin of
        the angles drawn: theta' = theta - theta_0, phi' = phi - phi_0.
    reflected : bool
        The angles drawn are reflected as well: theta' = -(theta - theta_0),
        phi' = -(phi - phi_0).
    surface_iota : float, optional
        The surface's rotational transform, shown in the title beside the
        rational value the flock's lines follow; default the field's.
    source : str, optional
        File name for the title; default the field's file.
    s : float, optional
        Flux surface for the title; default the flock's or the field's.

    Returns
    -------
    matplotlib.axes.Axes
    """
    plt = _pyplot()
    if ax is None:
        _, ax = plt.subplots(figsize=(7.6, 6.4), layout="constrained")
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
    contours = ax.contour(phi_c, theta_c, b_c, levels=10, colors="0.15", linewidths=0.4, alpha=0.6)
    _halo(ax.clabel(contours, contours.levels[::2], fmt="%.4g", fontsize=7, colors="black"))
    ax.figure.colorbar(mesh, ax=ax, label=f"$|B|$ [{unit}]")

    shifted = tuple(origin) != (0.0, 0.0) or reflected
    prime = "'" if shifted else ""
    name = os.path.basename(str(source)) if source else _source_name(field)
    if s is None:
        s = surface if surface is not None else moved_from
    where = " of ".join(part for part in (f"s = {s:g}" if s is not None else "", name) if part)
    head = f"$|B|$ on {where}" if where else "$|B|$ over one field period"
    if surface_iota is None:
        surface_iota = getattr(field, "iota", None)
    lines_drawn = 0
    if flock is not None:
        lines = flock.lines
        step = max(1, int(np.ceil(len(lines) / max_lines)))
        for k, line in enumerate(lines[::step]):
            left, right = line.phi_max
            ph = np.linspace(left, right, 400)
            t, p = _wrapped_path(line.theta(ph), ph, period)
            colour = plt.cm.tab10(k % 10)
            ax.plot(p, t, color=colour, linewidth=1.6, label=rf"line $\xi_0$ = {line.xi_0:.2f} rad")
            for ph_m, marker in ((left, "<"), (right, ">")):
                ax.plot(np.mod(ph_m, period), np.mod(line.theta(ph_m), 2 * np.pi), marker=marker,
                        color=colour, markeredgecolor="black", markersize=9, linestyle="none")
            lines_drawn += 1
        # Legend-only entries explaining the markers.
        ax.plot([], [], marker="<", color="grey", markeredgecolor="black", linestyle="none",
                label="left bounding $|B|$ maximum")
        ax.plot([], [], marker=">", color="grey", markeredgecolor="black", linestyle="none",
                label="right bounding $|B|$ maximum")
        ax.legend(loc="upper center", bbox_to_anchor=(0.5, -0.11), ncol=2, fontsize="small", frameon=False,
                  title=r"$\xi_0$: where a line starts on the $|B|$-minimum contour through the origin",
                  title_fontsize="small")
        iota_text = rf"$\iota$ = {surface_iota:.5g} (lines follow $\iota_r$ = {flock.iota:.5g})" \
            if surface_iota is not None else rf"$\iota_r$ = {flock.iota:.5g}"
        detail = (f"helicity (M, N) = ({flock.m_pol}, {flock.n_tor}), {iota_text}\n"
                  f"{lines_drawn} of the {len(lines)} field lines of the flock, each between its bounding maxima")
    else:
        detail = rf"$\iota$ = {surface_iota:.5g}" if surface_iota is not None else ""
    if shifted:
        theta_0, phi_0 = origin
        how = "reflected about and shifted to" if reflected else "shifted to"
        detail += (f"\nangles {how} the origin $(\\theta_0, \\varphi_0)$ = "
                   f"({_angle_text(theta_0, period)}, {_angle_text(phi_0, period)})")
    ax.set_title(head + ("\n" + detail if detail else ""), fontsize="medium")
    ax.set_xlim(0, period)
    ax.set_ylim(0, 2 * np.pi)
    if shifted:
        sign = "-" if reflected else ""
        ax.set_xlabel(rf"$\varphi' = {sign}(\varphi - \varphi_0)$, Boozer toroidal angle [rad]")
        ax.set_ylabel(rf"$\theta' = {sign}(\theta - \theta_0)$, Boozer poloidal angle [rad]")
    else:
        ax.set_xlabel(r"Boozer toroidal angle $\varphi$ [rad]")
        ax.set_ylabel(r"Boozer poloidal angle $\theta$ [rad]")
    return ax


_DEFAULT_QUANTITIES = ("delta_eta", "delta_aspect_ratio", "radial_drift", "b_max", "phi_max",
                       "integral_one_over_b_squared")

# Title, symbol and unit of each per-line quantity; "{B}" stands for the unit of |B|.
_LINE_LABELS: Dict[str, Tuple[str, str, str]] = {
    "theta_0": ("poloidal angle where the line starts", r"$\theta_0$", "rad"),
    "phi_0": ("toroidal angle where the line starts", r"$\varphi_0$", "rad"),
    "delta_eta": ("boundary-pitch deviation", r"$\delta\eta = 1/B_{max,left} - \eta_b$", "{B}^-1"),
    "delta_aspect_ratio": ("bounce-measure deviation", r"$\delta_A$, relative to the flock", ""),
    "radial_drift": ("bounce-integrated radial drift",
                     r"$\int \frac{1}{2}\lambda_b(\lambda_b^2+3)\,\partial_\theta B\,/B^3\,d\varphi$", "{B}^-2"),
    "integral_lambda_b_over_b_squared": ("bounce integral of the boundary pitch",
                                         r"$\int \lambda_b\,d\varphi/B^2$", "{B}^-2"),
    "integral_one_over_b_squared": ("bounce measure", r"$\int d\varphi/B^2$", "{B}^-2"),
    "integral_nabla_s_over_b_squared": ("bounce integral of $|\\nabla s|$", r"$\int |\nabla s|\,d\varphi/B^2$",
                                        "m^-1 {B}^-2"),
    "phi_max": ("toroidal angles of the bounding maxima", r"$\varphi_{max}$", "rad"),
    "phi_max_error": ("error estimate of the maxima's angles", r"$\Delta\varphi_{max}$", "rad"),
    "b_max": ("$|B|$ at the bounding maxima", r"$B_{max}$", "{B}"),
}


def _line_unit(template: str, b_unit: str) -> str:
    """The unit of a per-line quantity for a field whose |B| is in ``b_unit``."""
    if not template:
        return "(dimensionless)"
    b = b_unit if " " not in b_unit else f"({b_unit})"
    return f"[{_unit_text(template.replace('{B}', b))}]"


def plot_fieldline_quantities(flock: Flock, quantities: Sequence[str] = _DEFAULT_QUANTITIES,
                              fig: Any = None, b_unit: Optional[str] = None) -> Any:
    """Per-line quantities of a flock against the field-line label xi_0.

    One panel per quantity, titled with what it is and labelled with its
    symbol and unit; the two-valued ones (phi_max, b_max, phi_max_error) are
    drawn as left and right maximum.

    Parameters
    ----------
    flock : Flock
    quantities : sequence of str
        Names from :attr:`Flock.PER_LINE_QUANTITIES` (without ``xi_0``).
    fig : matplotlib.figure.Figure, optional
    b_unit : str, optional
        Unit of |B|; default T for a Boozer field or a field read from a
        Boozer spectrum, else "unit of b_mn".

    Returns
    -------
    matplotlib.figure.Figure
    """
    plt = _pyplot()
    for q in quantities:
        if q not in _LINE_LABELS:
            raise ValueError(f"unknown per-line quantity {q!r}; choose from {', '.join(_LINE_LABELS)}")
    if len(flock) == 0:
        raise ValueError("the flock has no field lines: nothing to plot")
    unit = b_unit or _field_unit(flock.field)
    n = len(quantities)
    cols = 2 if n > 1 else 1
    rows = (n + cols - 1) // cols
    if fig is None:
        fig = plt.figure(figsize=(5.4 * cols, 1.0 + 2.9 * rows), layout="constrained")
    xi = flock.xi_0
    pairs = False
    for k, q in enumerate(quantities):
        ax = fig.add_subplot(rows, cols, k + 1)
        values = getattr(flock, q)
        title, symbol, unit_template = _LINE_LABELS[q]
        if values.ndim == 2:
            ax.plot(xi, values[:, 0], "o-", color="C0", markersize=3, label="left maximum")
            ax.plot(xi, values[:, 1], "s-", color="C1", markersize=3, label="right maximum")
            pairs = True
        else:
            ax.plot(xi, values, "o-", color="C0", markersize=3)
        ax.ticklabel_format(axis="y", useOffset=False)
        ax.set_title(title[0].upper() + title[1:], fontsize="medium")
        ax.set_ylabel(f"{symbol} {_line_unit(unit_template, unit)}")
        ax.set_xlabel(r"label $\xi_0$ [rad]")
        ax.grid(alpha=0.3)
    surface = getattr(flock, "s", None)
    name = _source_name(flock.field)
    where = " of ".join(part for part in (f"s = {surface:g}" if surface is not None else "", name) if part)
    if pairs:  # one legend for the two maxima, below the panels where it covers nothing
        from matplotlib.lines import Line2D

        fig.legend(handles=[Line2D([], [], color="C0", marker="o", markersize=3, label="left maximum"),
                            Line2D([], [], color="C1", marker="s", markersize=3, label="right maximum")],
                   loc="outside lower center", ncol=2, fontsize="small", frameon=False)
    fig.suptitle(f"Field lines of the flock{' on ' + where if where else ''}: {len(flock)} lines, "
                 f"helicity ({flock.m_pol}, {flock.n_tor}), $\\iota_r$ = {flock.iota:.5g}", fontsize="medium")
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


# SI prefixes for quantities whose unit carries amperes or pascals (MA, kPa):
# the axis reads in plain numbers, without an offset text such as "1e6".
_PREFIXES = ((1e9, "G"), (1e6, "M"), (1e3, "k"))


def _prefixed(values: np.ndarray, unit: str) -> Tuple[float, str]:
    """(scale, unit): values / scale are read in the returned unit."""
    finite = np.abs(values[np.isfinite(values)])
    if not finite.size or not re.match(r"^(T )?(A|Pa)\b", unit):
        return 1.0, unit
    top = finite.max()
    for scale, prefix in _PREFIXES:
        if top >= scale:
            return scale, re.sub(r"(A|Pa)", prefix + r"\1", unit, count=1)
    return 1.0, unit


def _failed_marks(ax: Any, s_failed: np.ndarray, width: float, label: Optional[str]) -> None:
    """Grey vertical bands at the failed surfaces: apart from the data, on every panel."""
    for k, x in enumerate(s_failed):
        ax.axvspan(x - width, x + width, color="0.8", alpha=0.8, linewidth=0, zorder=0,
                   label=label if k == 0 else None)


def _title_lines(name: str, s: np.ndarray, extra: str = "", width: int = 56) -> str:
    """"file: s = a to b (n surfaces)", on two lines when it would not fit above a panel."""
    finite = s[np.isfinite(s)]
    span = f"s = {finite.min():g} to {finite.max():g}" if finite.size > 1 else f"s = {finite[0]:g}"
    span = f"{span} ({len(s)} surfaces{', ' + extra if extra else ''})"
    if not name:
        return span
    one_line = f"{name}: {span}"
    return one_line if len(one_line) <= width else f"{name}\n{span}"


def _surface_panels(s: np.ndarray, ok: np.ndarray, columns: Sequence[Tuple[np.ndarray, str, bool]],
                    axes: Any, title: str, hollow: Optional[np.ndarray] = None,
                    hollow_label: str = "", hollow_marker: str = "o") -> Any:
    """One panel per column (values, y label, allow a log axis) against s.

    Computed surfaces are points joined by a line; ``hollow`` ones are drawn
    hollow; failed ones are grey vertical bands. The legend sits above the
    first panel, outside the data. Returns the axes.
    """
    plt = _pyplot()
    if axes is None:
        fig, grid = plt.subplots(len(columns), 1, sharex=True, figsize=(6.0, 1.6 + 1.9 * len(columns)),
                                 squeeze=False, layout="constrained")
        axes = list(grid[:, 0])
    else:
        axes = list(np.ravel(axes))
        if len(axes) != len(columns):
            raise ValueError(f"give one axes per name: {len(columns)} names, {len(axes)} axes")
    fig = axes[0].figure
    hollow = np.zeros(s.shape, dtype=bool) if hollow is None else (hollow & ok)
    clean = ok & ~hollow
    order = np.argsort(s[ok])
    finite_s = s[np.isfinite(s)]
    span = float(np.ptp(finite_s)) if finite_s.size > 1 else 1.0
    width = 0.006 * (span or 1.0)
    marks: List[Tuple[str, Any]] = []
    for k, (ax, (y, label, log_ok)) in enumerate(zip(axes, columns)):
        ax.plot(s[ok][order], y[ok][order], "-", color="C0", linewidth=1.2)
        if clean.any():
            ax.plot(s[clean], y[clean], "o", color="C0", markersize=4, label="computed")
        if hollow.any():
            ax.plot(s[hollow], y[hollow], hollow_marker, markerfacecolor="white", markeredgecolor="C1",
                    markersize=6, label=hollow_label)
        if (~ok).any():
            _failed_marks(ax, s[~ok], width, "surface failed")
        if log_ok and _spans_decades(y[ok]):
            ax.set_yscale("log" if (y[ok][np.isfinite(y[ok])] > 0).all() else "symlog")
        if ax.get_yscale() == "linear":
            ax.ticklabel_format(axis="y", useOffset=False)
        ax.set_ylabel(label)
        ax.grid(alpha=0.3, which="both" if ax.get_yscale() == "log" else "major")
    if hollow.any() or (~ok).any():
        axes[0].legend(loc="lower center", bbox_to_anchor=(0.5, 1.02), ncol=3, fontsize="small", frameon=False)
    axes[-1].set_xlabel(r"$s$ (normalised toroidal flux)")
    fig.suptitle(title, fontsize="medium")
    fig.align_ylabels(axes)
    return axes


def _nothing_to_draw(what: str, s: np.ndarray, errors: Dict[int, Any]) -> ValueError:
    first = next(iter(errors.items()), None)
    why = f"; s = {s[first[0]]:g}: {first[1]}" if first is not None else ""
    return ValueError(f"every surface of the {what} failed ({len(s)} of {len(s)}): nothing to plot{why}")


def plot_profile(profile: Any, names: Sequence[str] = ("lambda_lc", "trapped_fraction", "nu_star_crit", "iota"),
                 axes: Any = None) -> Any:
    """Coefficients of a :class:`vorn.Profile` against s, one panel each
    (see :meth:`vorn.Profile.plot`). Returns the figure.

    Raises ValueError when no surface of the profile was computed (the
    error names the first failure): there is nothing to draw."""
    from .coefficients import COEFFICIENT_INFO

    names = list(names)
    for n in names:
        COEFFICIENT_INFO[n]  # a KeyError that names the known ones
    s = np.asarray(profile.s, dtype=float)
    ok = np.asarray(profile.ok, dtype=bool)
    if not ok.any():
        raise _nothing_to_draw("profile", s, dict(profile.errors))
    split = np.array([bool(r is not None and getattr(r, "split_maxima", False)) for r in profile.results])
    columns = [(np.asarray(getattr(profile, n), dtype=float), axis_label(n), True) for n in names]
    failed = int((~ok).sum())
    title = _title_lines(_source_name(profile), s, f"{failed} failed" if failed else "")
    axes = _surface_panels(s, ok, columns, axes, title, hollow=split,
                           hollow_label="split $|B|$ maxima (deviation untrustworthy)")
    return axes[0].figure


def _current_label(name: str, symbol: str, unit: str) -> str:
    """Axis label of a column of a bootstrap current: mathtext symbol and unit."""
    text = symbol.replace("·", r"\cdot ").replace("I = B_theta", "I").replace("G = B_phi", "G")
    text = {"L31": "L_{31}", "L32": "L_{32}", "L34": "L_{34}"}.get(text, text)
    if text.startswith("L_{"):
        mathtext = f"${text}$"
    else:
        mathtext = math_symbol(text.replace("nu_e*", "nu*_e").replace("nu_i*", "nu*_i"))
    if mathtext == text and re.search(r"[\\_^]", text):
        mathtext = f"${text}$"
    return f"{mathtext} [{_unit_text(unit)}]" if unit else f"{mathtext} (dimensionless)"


def plot_current(current: Any, names: Sequence[str] = ("j_dot_b", "trapped_fraction", "nu_e_star"),
                 axes: Any = None) -> Any:
    """Columns of a :class:`vorn.BootstrapCurrent` against s, one panel each
    (see :meth:`vorn.BootstrapCurrent.plot`). Returns the axes.

    Currents are drawn in MA (<j·B> in MA T/m^2) and pressures in kPa or
    MPa, so that the axes read in plain numbers. Failed surfaces are grey
    bands. Raises ValueError when no surface was computed."""
    from .current import CURRENT_UNITS

    names = list(names)
    for n in names:
        if n not in CURRENT_UNITS:
            raise KeyError(f"unknown quantity {n!r}; known: {', '.join(CURRENT_UNITS)}")
    s = np.asarray(current.s, dtype=float)
    ok = np.asarray(current.ok, dtype=bool)
    if not ok.any():
        raise _nothing_to_draw("bootstrap current", s, dict(current.errors))
    columns = []
    for n in names:
        symbol, unit = CURRENT_UNITS[n]
        y = np.asarray(getattr(current, n), dtype=float)
        scale, shown = _prefixed(y[ok], unit)
        columns.append((y / scale, _current_label(n, symbol, shown), n.startswith("nu")))
    notes = []
    failed = int((~ok).sum())
    if failed:
        notes.append(f"{failed} failed")
    collisionless = np.asarray(current.collisionless, dtype=bool)
    if collisionless.any():
        notes.append("collisionless limit" if collisionless[ok].all()
                     else f"collisionless limit on {int(collisionless[ok].sum())} surfaces")
    title = _title_lines(_source_name(current), s, ", ".join(notes))
    # Surfaces computed but outside the validity of the 1/nu coefficient
    # (the result's validity flags, where it has them): hollow diamonds.
    flags = getattr(current, "flags", None)
    flagged, label = None, ""
    if isinstance(flags, dict) and flags:
        flagged = np.zeros(s.shape, dtype=bool)
        names_set = []
        for name, values in flags.items():
            values = np.asarray(values, dtype=bool) & ok
            if values.any():
                flagged |= values
                names_set.append(name.replace("_", " "))
        label = "flagged: " + ", ".join(sorted(names_set)) if names_set else ""
    return np.asarray(_surface_panels(s, ok, columns, axes, title, hollow=flagged, hollow_label=label,
                                      hollow_marker="D"), dtype=object)
