"""The command line: JSON and table output, plots, bad input."""
import json
import math

import pytest

import vorn
from package_helpers import LI383, SHARED_S, run_cli, shared_boozer_field
from vorn.demo import DEMO_CONSTANTS, demo_field


def _same(json_value, value):
    if isinstance(value, float) and not math.isfinite(value):
        return json_value is None
    if isinstance(value, tuple):  # the origin (theta_0, phi_0) is a JSON list
        return json_value == list(value)
    return json_value == value


def test_demo_json_equals_the_python_computation():
    proc = run_cli("demo", "--json", "--fieldlines", "16", "--n-eta", "20")
    assert proc.returncode == 0, proc.stderr
    doc = json.loads(proc.stdout)  # standard output holds the JSON alone
    assert set(doc) == {"command", "vorn", "title", "file", "source", "helicity", "helicity_source", "units",
                        "surfaces"}
    [row] = doc["surfaces"]
    c = DEMO_CONSTANTS
    with demo_field() as field:
        res = vorn.bootstrap_coefficients(field, 1, 0, iota=c["iota"], max_fieldlines=16, n_eta=20, r=c["r"],
                                          psi_tor_edge=c["psi_tor_edge"], sign_sqrtg=c["sign_sqrtg"],
                                          dr_datheta=c["dr_datheta"])
    values = {("major_radius" if k == "r" else k): v for k, v in res.as_dict().items()}
    flags = {"split_maxima", "sanity_check_failed", "offsets_withheld"}
    assert set(row) == set(values) | {"s", "error"}
    assert row["s"] == 0.5 and row["error"] is None and doc["file"] is None
    assert "LandremanPaul2021_QA" in doc["source"] and doc["command"] == "demo"
    assert doc["units"] == {"s": "", **{name: vorn.COEFFICIENT_INFO["r" if name == "major_radius" else name].unit
                                        for name in values if name not in flags}}
    for name, value in values.items():
        assert _same(row[name], value), name
    assert "LandremanPaul2021_QA" in doc["title"]
    assert row["split_maxima"] is False and row["sanity_check_failed"] is None and row["offsets_withheld"] is None


def test_compute_json_equals_the_python_computation():
    proc = run_cli("compute", str(LI383), "--s", str(SHARED_S), "--helicity", "1", "0", "--fieldlines", "16",
                   "--n-eta", "20", "--unsafe", "--json")
    assert proc.returncode == 0, proc.stderr
    doc = json.loads(proc.stdout)
    [row] = doc["surfaces"]
    # Quiet by default: the library's progress records only with --verbose.
    assert "Transforming to Boozer coordinates" not in proc.stderr
    res = vorn.bootstrap_coefficients(shared_boozer_field(), 1, 0, max_fieldlines=16, n_eta=20, unsafe=True)
    for name, value in res.as_dict().items():
        assert _same(row["major_radius" if name == "r" else name], value), name
    assert row["sanity_check_failed"] in (True, False)  # reported in unsafe mode
    assert row["s"] == SHARED_S and doc["file"] == str(LI383.resolve()) and doc["command"] == "compute"


def test_demo_table_and_plot(tmp_path):
    pytest.importorskip("matplotlib")
    png = tmp_path / "surface.png"
    proc = run_cli("demo", "--fieldlines", "16", "--n-eta", "10", "--plot", str(png))
    assert proc.returncode == 0, proc.stderr
    for symbol in ("lambda_LC", "Lambda_A", "Lambda_B", "Lambda_S", "nu*_crit", "dr/dA_theta", "f_t", "<B^2>"):
        assert symbol in proc.stdout
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert f"plot written to {png}" in proc.stderr and "plot written" not in proc.stdout


@pytest.mark.parametrize("args, text", [
    (["compute", "no/such/wout.nc", "--s", "0.5", "--helicity", "1", "0"], "no such file"),
    (["compute", str(LI383), "--s", "1.5", "--helicity", "1", "0"], "must lie in (0, 1]"),
    (["compute", str(LI383), "--s", "0.5", "--helicity", "2", "0"], "(2, 0) is not possible for this field with nfp = 3"),
    (["compute", str(LI383), "--s", "0.5", "--helicity", "1", "0", "--n-eta", "1"], "--n-eta must be at least 2"),
    (["compute", str(LI383), "--s", "0.5", "--fieldlines", "2"], "--fieldlines must be at least 3"),
    (["profile", str(LI383), "--s-range", "0.2", "0.8", "2.5"], "COUNT must be a positive whole number"),
    (["profile", str(LI383), "--s", "0.5", "0"], "--s must lie in (0, 1]"),
    (["compute", __file__, "--s", "0.5", "--helicity", "1", "0"], "not a NetCDF file"),
])
def test_bad_input_is_reported_without_a_library_stop(args, text):
    proc = run_cli(*args)
    assert proc.returncode == 2
    assert text in proc.stderr and "ERROR STOP" not in proc.stderr
    # The command line's option names, never the Python ones.
    assert not any(name in proc.stderr for name in ("max_fieldlines", "n_eta ", "s_values", "unsafe=True"))


def test_usage_errors():
    proc = run_cli("compute", str(LI383), "--helicity", "1", "0")
    assert proc.returncode == 2 and "--s" in proc.stderr
    proc = run_cli("profile", str(LI383), "--s", "0.5", "--s-range", "0.1", "0.9", "3")
    assert proc.returncode == 2 and "not allowed with argument" in proc.stderr
    # Several surfaces are a profile: the message says which command takes them.
    proc = run_cli("compute", str(LI383), "--s", "0.5", "0.6")
    assert proc.returncode == 2 and "vorn profile" in proc.stderr and "--s 0.5 0.6" in proc.stderr
    proc = run_cli("--version")
    assert proc.returncode == 0 and vorn.__version__ in proc.stdout


def test_print_of_a_result_is_the_table_of_the_command():
    proc = run_cli("demo", "--fieldlines", "16", "--n-eta", "20")
    assert proc.returncode == 0, proc.stderr
    c = DEMO_CONSTANTS
    with demo_field() as field:
        res = vorn.bootstrap_coefficients(field, 1, 0, iota=c["iota"], max_fieldlines=16, n_eta=20, r=c["r"],
                                          psi_tor_edge=c["psi_tor_edge"], sign_sqrtg=c["sign_sqrtg"],
                                          dr_datheta=c["dr_datheta"])
    text = str(res)
    assert text in proc.stdout  # one table code: print(c) is the command's table under its title
    lines = text.splitlines()
    for name, value in res.as_dict().items():  # every field, with its symbol and unit
        info = vorn.COEFFICIENT_INFO[name]
        row = [line for line in lines if line.startswith(f"  {info.symbol} ")]
        assert row, name
        if info.unit:
            assert f"[{info.unit}]" in row[0], name
    assert repr(res).startswith("BootstrapCoefficients(")  # the repr stays the dataclass's
