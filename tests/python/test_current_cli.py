"""``vorn current``: the bootstrap current from the command line (JSON, CSV,
plot, exit status, bad profiles)."""
import json

import numpy as np
import pytest

import vorn
from package_helpers import LP_QA, run_cli

# n_e = 1e20 (1 - s^2) m^-3, T_e = 3 keV (1 - s), T_i = 2 keV (1 - s^2): the
# negative coefficients must reach the program as numbers, not options.
PROFILE_ARGS = ["--ne", "1e20", "0", "-1e20", "--te", "3e3", "-3e3", "--ti", "2e3", "0", "-2.0e+3",
                "--zeff", "1.5"]
SMALL = ["--fieldlines", "16", "--n-eta", "20", "--helicity", "1", "0", "--workers", "1"]


def test_json_holds_every_surface_with_units_and_the_cold_edge():
    proc = run_cli("current", str(LP_QA), *PROFILE_ARGS, "--s", "0.3", "0.6", "1", *SMALL, "--json")
    assert proc.returncode == 0, proc.stderr
    doc = json.loads(proc.stdout)
    rows = doc["surfaces"]
    cols = {name: [row[name] for row in rows] for name in ("s", "j_dot_b", "nu_i_star", "error")}
    assert cols["s"] == [0.3, 0.6, 1.0] and doc["units"]["j_dot_b"] == "T A/m^2"
    assert doc["units"]["geometric_factor"] == "T m" and doc["collisionality"] == "finite"
    assert all(isinstance(v, float) for v in cols["j_dot_b"])
    assert cols["j_dot_b"][2] == 0.0  # no plasma at s = 1: no current, and nothing to flag
    assert cols["error"] == [None, None, None]
    assert all("collisionless" in row and "offsets_withheld" in row and "collisional" in row for row in rows)
    assert "vorn: warning" not in proc.stderr
    # The same numbers as the Python interface.
    profiles = vorn.KineticProfiles(ne=[1e20, 0, -1e20], Te=[3e3, -3e3], Ti=[2e3, 0, -2e3], zeff=1.5)
    with vorn.Equilibrium(LP_QA) as eq:
        ref = eq.bootstrap_current([0.3, 0.6], profiles, (1, 0), max_fieldlines=16, n_eta=20, progress=False)
    np.testing.assert_array_equal(cols["j_dot_b"][:2], ref.j_dot_b)
    np.testing.assert_array_equal(cols["nu_i_star"][:2], ref.nu_i_star)


def test_a_failed_surface_exits_1_with_its_reason():
    # Contours closing poloidally (0, 2) do not fit this quasi-axisymmetric field: the library stops.
    proc = run_cli("current", str(LP_QA), *PROFILE_ARGS, "--s", "0.5", "--fieldlines", "16", "--n-eta", "20",
                   "--helicity", "0", "2", "--workers", "1", "--json")
    assert proc.returncode == 1, proc.stderr
    doc = json.loads(proc.stdout)
    [row] = doc["surfaces"]
    assert row["s"] == 0.5 and row["error"].startswith("LibraryStop: ") and row["j_dot_b"] is None
    assert "vorn: surface s = 0.5 failed: LibraryStop" in proc.stderr


def test_csv_plot_and_collisionless(tmp_path):
    pd = pytest.importorskip("pandas")
    pytest.importorskip("matplotlib")
    csv, png = tmp_path / "current.csv", tmp_path / "current.png"
    proc = run_cli("current", str(LP_QA), *PROFILE_ARGS, "--s", "0.5", *SMALL,
                   "--collisionality", "collisionless", "--csv", str(csv), "--plot", str(png))
    assert proc.returncode == 0, proc.stderr
    assert f"CSV written to {csv} (1/1 surfaces)" in proc.stderr and f"plot written to {png}" in proc.stderr
    assert "<j·B>" in proc.stdout  # the table stays on standard output
    table = pd.read_csv(csv)
    assert table["j_dot_b [T A/m^2]"].dtype == float and table["nu_e_star [1]"].tolist() == [0.0]
    assert table["collisionless"].tolist() == [1]
    assert png.stat().st_size > 1000


@pytest.mark.parametrize("args, message", [
    (["--ne", "1e20", "-2e20", "--te", "1e3", "--s", "0.5"], "profile ne is 0 m^-3 at s = 0.5"),
    (["--ne", "1e20", "--te", "1e3", "--zeff", "0.8", "--s", "0.5"], "profile zeff is 0.8 at s = 0"),
    (["--ne", "1e20", "--te", "1e3", "--s", "0.5", "1.5"], "--s must lie in (0, 1]"),
    (["--ne", "1e20", "--te", "1e3", "--s", "0.5", "--helicity", "1"], "--helicity takes 'auto' or two integers"),
])
def test_bad_input_exits_2_with_the_reason(args, message):
    proc = run_cli("current", str(LP_QA), *args)
    assert proc.returncode == 2 and proc.stdout == ""
    assert message in proc.stderr


def test_surfaces_as_in_every_command():
    proc = run_cli("current", str(LP_QA), "--ne", "1e20", "--te", "1e3", "--s-range", "0.2", "0.8", "2.5")
    assert proc.returncode == 2 and "COUNT must be a positive whole number" in proc.stderr
