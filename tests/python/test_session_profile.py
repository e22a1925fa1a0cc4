"""Equilibrium.profile: one load per worker, errors per surface, files and
plots with units, progress, and Ctrl-C that ends every worker."""
import csv
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import vorn
from package_helpers import LI383, LP_QA, interrupt_and_collect

SMALL = dict(max_fieldlines=16, n_eta=20)
# Next to the axis li383's |B| turns mirror-like: at s = 1e-4 its contours
# close poloidally ("auto" takes (0, 3), the flock starts at (0, pi/3)), at
# s = 1e-3 no contour family, harmonic or extreme decides ("auto" refuses).
# A library stop inside a profile: test_quasi_isodynamic.py (W7-X).
SURFACES = [1e-4, 1e-3, 0.3, 0.5, 0.7]

pytestmark = pytest.mark.filterwarnings("ignore::vorn.LibraryWarning")


@pytest.fixture(scope="module")
def li383_profile():
    with vorn.Equilibrium(LI383) as eq:
        seen = []
        profile = eq.profile(SURFACES, workers=2, progress=lambda done, total: seen.append((done, total)),
                             **SMALL)
    assert seen == [(k, len(SURFACES)) for k in range(1, len(SURFACES) + 1)]
    return profile


def test_failed_surfaces_become_errors_and_the_others_go_on(li383_profile):
    p = li383_profile
    assert list(p.s) == SURFACES and p.complete
    assert list(p.ok) == [True, False, True, True, True]
    assert set(p.errors) == {1}  # by position in s
    assert isinstance(p.errors[1], vorn.NoDominantHelicityError)
    assert (p.results[0].m_pol, p.results[0].n_tor) == (0, 3)
    assert np.allclose(p.origin[0], (0.0, np.pi / 3)) and np.isnan(p.origin[1]).all()
    assert (p.origin[2:] == 0.0).all()
    lam = p.lambda_lc
    assert lam.shape == (5,) and np.isnan(lam[1]) and (lam[2:] < 0).all()
    assert len(set(p.iota[2:])) == 3
    assert [r.m_pol for r in p.results[2:]] == [1, 1, 1]
    with pytest.raises(AttributeError, match="coefficients: m_pol"):
        p.lambda_xx


def test_csv_dataframe_and_plot_carry_units(li383_profile, tmp_path):
    p = li383_profile
    path = tmp_path / "profile.csv"
    p.to_csv(path)
    with open(path, newline="") as f:
        rows = list(csv.reader(f))
    header, body = rows[0], rows[1:]
    # The layout of every command: s and error first, numbers with units, flags and texts bare.
    assert header[:2] == ["s [1]", "error"] and len(body) == 5
    assert "avg_b_squared [T^2]" in header and "major_radius [m]" in header and "dr_datheta [1/(T m)]" in header
    assert header[-3:] == ["split_maxima", "sanity_check_failed", "offsets_withheld"]
    assert body[0][1] == ""
    assert body[0][header.index("origin_theta [rad]")] == "0.0"
    assert body[0][header.index("origin_phi [rad]")] == repr(np.pi / 3)
    assert body[1][1].startswith("NoDominantHelicityError")
    assert float(body[3][header.index("lambda_lc [1]")]) == p.lambda_lc[3]  # written in full precision

    pd = pytest.importorskip("pandas")
    table = pd.read_csv(path)  # no options: the units are in the names, every number is a number
    names = [name for name in p.columns()
             if name not in ("split_maxima", "sanity_check_failed", "offsets_withheld", "origin", "resonance",
                             "resonance_dominates")]
    for name in names:
        unit = vorn.COEFFICIENT_INFO[name].unit if name != "s" else ""
        column = table[f"{'major_radius' if name == 'r' else name} [{unit or '1'}]"]
        assert column.dtype.kind == "f", name  # the failed surfaces are NaN
        np.testing.assert_array_equal(column.to_numpy(), np.asarray(getattr(p, name), dtype=float))
    assert table["split_maxima"].iloc[2:].isin([0, 1]).all()
    assert table["resonance_dominates"].iloc[2:].isin([0, 1]).all() and np.isnan(table["resonance_dominates"][1])
    # The near-resonant mode (m, n) in two integer columns, empty on the failed surface.
    resonance = table[["resonance_m [1]", "resonance_n [1]"]].to_numpy()
    np.testing.assert_array_equal(resonance, p.resonance)
    assert np.isnan(resonance[1]).all() and (resonance[2:] == np.round(resonance[2:])).all()
    assert table["origin_theta [rad]"].dtype.kind == "f" and table["origin_phi [rad]"].iloc[0] == np.pi / 3
    df = p.as_dataframe()
    assert isinstance(df, pd.DataFrame) and df.index.name == "s"
    assert df.loc[0.5, "lambda_lc"] == p.lambda_lc[3]
    assert df.attrs["units"]["avg_nabla_s"] == "1/m" and df["error"].notna().sum() == 1
    assert df.loc[0.5, "origin"] == (0.0, 0.0)

    import matplotlib

    matplotlib.use("Agg")
    fig = p.plot(["lambda_lc", "avg_b_squared", "nu_star_crit"])
    axes = fig.axes
    assert isinstance(fig, matplotlib.figure.Figure) and len(axes) == 3
    assert axes[0].get_ylabel() == r"$\lambda_{LC}$ (dimensionless)"
    assert axes[1].get_ylabel() == r"$\langle B^{2}\rangle$ [T$^{2}$]"
    assert axes[-1].get_xlabel().startswith("$s$")
    labels = {text.get_text() for text in axes[0].get_legend().get_texts()}
    assert "surface failed" in labels  # the failed surface is marked
    fig.canvas.draw()  # the mathtext labels render
    with pytest.raises(KeyError, match="unknown coefficient"):
        p.plot(["lambda_xx"])
    text = str(p)
    assert text.splitlines()[0] == repr(p) and "failed: s = 0.001: NoDominantHelicityError" in text
    assert sum(line.lstrip().startswith("0.5 ") for line in text.splitlines()) >= 1


def test_each_worker_loads_once_and_results_match_single_calls(caplog, capsys):
    surfaces = [0.2, 0.35, 0.5, 0.65, 0.8, 0.95]
    with vorn.Equilibrium(LP_QA, grid_refinement=3) as eq:
        with caplog.at_level("INFO", logger="vorn"):
            p = eq.profile(surfaces, (1, 0), workers=2, **SMALL)
        single = eq.coefficients(0.65, (1, 0), **SMALL)
    loads = [r for r in caplog.records if "Transforming to Boozer coordinates" in r.getMessage()]
    assert len(loads) == 2
    assert p.results[3] == single
    err = capsys.readouterr().err  # the plain progress line (tqdm is not a test dependency)
    assert "6/6 surfaces done" in err and "left" in err


@pytest.mark.parametrize("args, error, text", [
    (([0.0, 0.5],), ValueError, r"s_values\[0\] must lie in \(0, 1\]"),
    (("0.5",), TypeError, "sequence of flux surfaces"),
    (([0.5],), ValueError, "workers must be at least 1"),
    (([0.5], (1, 5)), ValueError, "not possible for this field with nfp = 2"),
])
def test_profile_mistakes_are_refused_before_any_work(args, error, text):
    eq = vorn.Equilibrium(LP_QA)
    kwargs = {"workers": 0} if "workers" in text else {}
    with pytest.raises(error, match=text):
        eq.profile(*args, **kwargs)
    assert eq.worker_pid is None
    assert eq.profile([], progress=False).s.size == 0


INTERRUPTED = f"""
import os, time, numpy as np, warnings
import vorn
warnings.simplefilter("ignore")
eq = vorn.Equilibrium({str(LP_QA)!r}, grid_refinement=3)
eq.load()
def children():
    out = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{{pid}}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == os.getpid():
            out.append(int(pid))
    return out
def progress(done, total):
    print("done", done, flush=True)
try:
    eq.profile(np.linspace(0.05, 1.0, 400), (1, 0), workers=2, progress=progress, max_fieldlines=16, n_eta=20)
except KeyboardInterrupt as exc:
    print("interrupted", time.monotonic(), flush=True)
    print("partial", int(exc.partial.ok.sum()) + len(exc.partial.errors), exc.partial.complete, len(exc.partial.s), flush=True)
    print("children", children(), flush=True)
    print("after", eq.coefficients(0.5, (1, 0), max_fieldlines=16, n_eta=20).m_pol, flush=True)
"""


def test_ctrl_c_stops_the_profile_within_two_seconds_and_ends_every_worker():
    proc = subprocess.Popen([sys.executable, "-c", INTERRUPTED], stdout=subprocess.PIPE, text=True)
    try:
        while True:
            line = proc.stdout.readline()
            assert line, "the profile ended before it could be interrupted"
            if line.split() == ["done", "3"]:
                break
        sent, lines = interrupt_and_collect(proc)
    finally:
        proc.kill()
    assert float(lines["interrupted"]) - sent < 2.0
    done, complete, total = lines["partial"].split()
    assert int(done) >= 3 and complete == "False" and total == "400"
    assert lines["children"].strip() == "[]"
    assert lines["after"].strip() == "1"  # the equilibrium works again afterwards
