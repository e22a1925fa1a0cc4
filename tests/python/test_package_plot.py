"""vorn.plot: what is drawn, and the folding of field lines into one period."""
import numpy as np
import pytest

import vorn
from vorn.demo import DEMO_CONSTANTS, demo_field

matplotlib = pytest.importorskip("matplotlib")
matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

from vorn import plot  # noqa: E402


@pytest.fixture(scope="module")
def field_and_flock():
    with demo_field(n_grid=64) as field, vorn.Flock(field, DEMO_CONSTANTS["iota"], 1, 0, max_fieldlines=8) as flock:
        yield field, flock


def test_wrapped_path_breaks_where_the_line_leaves_the_period():
    period = np.pi
    phi = np.linspace(0.5, 4.0, 200)
    theta = 5.0 + 0.4 * (phi - 0.5)  # from 5.0 to 6.4
    t, p = plot._wrapped_path(theta, phi, period)
    finite = ~np.isnan(p)
    assert np.all((p[finite] >= 0) & (p[finite] < period)) and np.all((t[finite] >= 0) & (t[finite] < 2 * np.pi))
    # phi passes pi once and theta passes 2*pi once: two breaks.
    assert np.count_nonzero(np.isnan(p)) == 2 and np.array_equal(np.isnan(p), np.isnan(t))


def test_surface_plot_draws_lines_and_their_maxima(field_and_flock):
    field, flock = field_and_flock
    ax = plot.plot_surface(field, flock, n_theta=16, n_phi=16, max_lines=3)
    lines = [ln for ln in ax.get_lines() if len(ln.get_xdata())]  # without legend-only entries
    paths = [ln for ln in lines if ln.get_linestyle() != "None"]
    markers = [ln for ln in lines if ln.get_linestyle() == "None"]
    step = int(np.ceil(len(flock) / 3))
    drawn = flock.lines[::step]
    assert len(paths) == len(drawn) and len(markers) == 2 * len(drawn)
    # The markers sit at the folded positions of each line's bounding maxima.
    first = drawn[0]
    period = np.pi / field.nfp * 2
    x, y = markers[0].get_xdata()[0], markers[0].get_ydata()[0]
    assert x == pytest.approx(np.mod(first.phi_max[0], period))
    assert y == pytest.approx(np.mod(first.theta(first.phi_max[0]), 2 * np.pi))
    assert ax.get_xlim() == (0, period)
    # A reader sees which angles, which unit, what the markers and labels are.
    assert ax.get_xlabel().startswith("Boozer toroidal angle") and ax.get_ylabel().startswith("Boozer poloidal")
    colorbar = ax.figure.axes[-1]
    assert colorbar.get_ylabel() == "$|B|$ [unit of b_mn]"
    legend = [t.get_text() for t in ax.get_legend().get_texts()]
    assert "left bounding $|B|$ maximum" in legend and "minimum contour" in ax.get_legend().get_title().get_text()
    assert ax.texts  # the |B| contours carry their values
    assert f"of the {len(flock)} field lines" in ax.get_title()
    plt.close(ax.figure)


def test_per_line_plot(field_and_flock):
    _, flock = field_and_flock
    fig = plot.plot_fieldline_quantities(flock, ["delta_eta", "b_max"])
    delta_eta_ax, b_max_ax = fig.axes
    np.testing.assert_array_equal(delta_eta_ax.get_lines()[0].get_ydata(), flock.delta_eta)
    assert len(b_max_ax.get_lines()) == 2  # left and right maximum
    plt.close(fig)
    with pytest.raises(ValueError, match="unknown per-line quantity"):
        plot.plot_fieldline_quantities(flock, ["bogus"])


def test_surface_plot_shows_the_flocks_surface_after_the_field_moved():
    # The lines were traced on the flock's surface: the map behind them must be
    # |B| there, not wherever the field was moved since; the field stays put.
    from package_helpers import SHARED_S, shared_boozer_field
    from vorn._helicity import choose_helicity

    field = shared_boozer_field()  # the session's field: moved back, never closed here
    field.fix_to_surface(SHARED_S)
    try:
        with vorn.Flock(field, field.iota, *choose_helicity(field), max_fieldlines=4) as flock:
            _, _, b_flock = field.sample(8, 8)
            field.fix_to_surface(0.3)
            ax = plot.plot_surface(field, flock, n_theta=8, n_phi=8)
            shown = ax.collections[0].get_array().reshape(9, 9)[:-1, :-1]
            np.testing.assert_array_equal(shown, b_flock)
            assert field.s == 0.3
            plt.close(ax.figure)
    finally:
        field.fix_to_surface(SHARED_S)


@pytest.fixture(scope="module")
def demo_result():
    from vorn.demo import DEMO_CONSTANTS, demo_field

    c = DEMO_CONSTANTS
    with demo_field() as field:
        return vorn.bootstrap_coefficients(field, 1, 0, iota=c["iota"], max_fieldlines=16, n_eta=20, r=c["r"],
                                           psi_tor_edge=c["psi_tor_edge"], dr_datheta=c["dr_datheta"])


def test_profile_figure_for_a_paper(demo_result):
    import dataclasses

    s = np.array([0.1, 0.3, 0.5, 0.7, 0.9])
    nu = [1e-7, 3e-6, 2e-5, None, 4e-4]  # spans decades; the fourth surface failed
    results = [None if v is None else dataclasses.replace(demo_result, nu_star_crit=v, iota=0.4 + 0.1 * k,
                                                          split_maxima=(k == 2))
               for k, v in enumerate(nu)]
    profile = vorn.Profile(s, results, source="wout_test.nc")
    fig = profile.plot()
    assert isinstance(fig, matplotlib.figure.Figure)
    lam, f_t, nu_ax, iota_ax = fig.axes
    assert nu_ax.get_yscale() == "log" and lam.get_yscale() == "linear"
    assert nu_ax.get_ylabel() == r"$\nu^*_{crit}$ (dimensionless)"
    assert iota_ax.get_ylabel() == r"$\iota$ (dimensionless)"
    # iota drawn through the surfaces' values, as a line (not a step)
    line = iota_ax.get_lines()[0]
    assert line.get_drawstyle() == "default"
    np.testing.assert_allclose(line.get_ydata(), [0.4, 0.5, 0.6, 0.8])
    legend = {t.get_text() for t in lam.get_legend().get_texts()}
    assert legend == {"computed", "split $|B|$ maxima (deviation untrustworthy)", "surface failed"}
    hollow = [ln for ln in nu_ax.get_lines() if ln.get_label().startswith("split")][0]
    assert list(hollow.get_xdata()) == [0.5] and hollow.get_markerfacecolor() == "white"
    # The failed surface is a grey band on every panel, apart from the data: no marker
    # sits at a made-up value, and the legend stays outside the panels.
    for ax in fig.axes:
        bands = [p for p in ax.patches if p.get_label() == "surface failed"]
        assert len(bands) == 1 and bands[0].get_x() < 0.7 < bands[0].get_x() + bands[0].get_width()
        assert all(0.7 not in ln.get_xdata() for ln in ax.get_lines())
    fig.canvas.draw()
    assert lam.get_legend().get_window_extent().y0 >= lam.get_window_extent().y1 - 1
    assert "wout_test.nc" in fig.get_suptitle() and "s = 0.1 to 0.9" in fig.get_suptitle()
    fig.canvas.draw()  # every label renders as mathtext
    plt.close(fig)


@pytest.mark.parametrize("symbol, tex", [
    ("lambda_LC", r"$\lambda_{LC}$"),
    ("nu*_crit", r"$\nu^*_{crit}$"),
    ("<B^2>", r"$\langle B^{2}\rangle$"),
    ("dr/dA_theta", r"$dr/dA_{\theta}$"),
    ("delta lambda_LC", r"$\delta \lambda_{LC}$"),
    ("R", "$R$"),
    ("nfp", "nfp"),
])
def test_symbols_become_mathtext(symbol, tex):
    assert plot.math_symbol(symbol) == tex


def test_every_coefficient_has_a_label_that_renders():
    fig, ax = plt.subplots()
    for name, info in vorn.COEFFICIENT_INFO.items():
        label = plot.axis_label(name)
        assert label.endswith("(dimensionless)") == (info.unit == "")
        ax.set_ylabel(label)
        fig.canvas.draw()
    plt.close(fig)


def test_nothing_to_draw_raises_instead_of_an_empty_figure(demo_result):
    profile = vorn.Profile(np.array([0.3, 0.5]), [None, None], errors={0: ValueError("a"), 1: ValueError("b")},
                           source="wout_test.nc")
    with pytest.raises(ValueError, match=r"every surface of the profile failed \(2 of 2\): nothing to plot; "
                                         r"s = 0.3: a"):
        profile.plot()


def test_surface_map_in_shifted_and_reflected_angles(field_and_flock):
    # A flock built in shifted, reflected angles (W7-X) is drawn in them: the axes
    # name the angles drawn, the title the origin and the surface's own iota.
    field, flock = field_and_flock
    ax = plot.plot_surface(field, flock, n_theta=16, n_phi=16, origin=(np.pi, np.pi / 5), reflected=True,
                           surface_iota=0.8953, source="/data/wout_W7X.nc", s=0.5)
    assert ax.get_xlabel().startswith(r"$\varphi' = -(\varphi - \varphi_0)$")
    assert ax.get_ylabel().startswith(r"$\theta' = -(\theta - \theta_0)$")
    title = ax.get_title()
    assert "s = 0.5 of wout_W7X.nc" in title and r"$\iota$ = 0.8953" in title
    assert r"= ($\pi$, $\pi/5$)" in title
    ax.figure.canvas.draw()  # the mathtext renders
    plt.close(ax.figure)


def test_every_column_of_a_current_has_a_label_that_renders():
    from vorn.current import CURRENT_UNITS

    fig, ax = plt.subplots()
    for name, (symbol, unit) in CURRENT_UNITS.items():
        label = plot._current_label(name, symbol, unit)
        assert label.endswith("(dimensionless)") == (unit == "") and "_" not in label.replace("_{", "")
        ax.set_ylabel(label)
        fig.canvas.draw()
    plt.close(fig)
