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
    c = DEMO_CONSTANTS
    with demo_field() as field:
        res = vorn.bootstrap_coefficients(field, 1, 0, iota=c["iota"], max_fieldlines=16, n_eta=20, r=c["r"],
                                          psi_tor_edge=c["psi_tor_edge"], sign_sqrtg=c["sign_sqrtg"],
                                          dr_datheta=c["dr_datheta"])
    values = res.as_dict()
    assert set(doc) == set(values) | {"title", "helicity", "helicity_source", "units"}
    assert doc["units"] == {name: vorn.COEFFICIENT_INFO[name].unit for name in values}
    for name, value in values.items():
        assert _same(doc[name], value), name
    assert "LandremanPaul2021_QA" in doc["title"]
    assert doc["split_maxima"] is False and doc["sanity_check_failed"] is None


def test_compute_json_equals_the_python_computation():
    proc = run_cli("compute", str(LI383), "--s", str(SHARED_S), "--helicity", "1", "0", "--fieldlines", "16",
                   "--n-eta", "20", "--unsafe", "--json")
    assert proc.returncode == 0, proc.stderr
    doc = json.loads(proc.stdout)
    # The library's progress lines went to standard error instead.
    assert "Transforming to Boozer coordinates" in proc.stderr
    res = vorn.bootstrap_coefficients(shared_boozer_field(), 1, 0, max_fieldlines=16, n_eta=20, unsafe=True)
    for name, value in res.as_dict().items():
        assert _same(doc[name], value), name
    assert doc["sanity_check_failed"] in (True, False)  # reported in unsafe mode


def test_demo_table_and_plot(tmp_path):
    pytest.importorskip("matplotlib")
    png = tmp_path / "surface.png"
    proc = run_cli("demo", "--fieldlines", "16", "--n-eta", "10", "--plot", str(png))
    assert proc.returncode == 0, proc.stderr
    for symbol in ("lambda_LC", "Lambda_A", "Lambda_B", "Lambda_S", "nu*_crit", "dr/dA_theta", "f_t", "<B^2>"):
        assert symbol in proc.stdout
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


@pytest.mark.parametrize("args, text", [
    (["compute", "no/such/wout.nc", "--s", "0.5", "--helicity", "1", "0"], "no such file"),
    (["compute", str(LI383), "--s", "1.5", "--helicity", "1", "0"], "must lie in (0, 1]"),
    (["compute", str(LI383), "--s", "0.5", "--helicity", "2", "0"], "(2, 0) is not possible for this field with nfp = 3"),
    (["compute", str(LI383), "--s", "0.5", "--helicity", "1", "0", "--n-eta", "1"], "n_eta must be at least 2"),
    (["compute", __file__, "--s", "0.5", "--helicity", "1", "0"], "not a NetCDF file"),
])
def test_bad_input_is_reported_without_a_library_stop(args, text):
    proc = run_cli(*args)
    assert proc.returncode == 2
    assert text in proc.stderr and "ERROR STOP" not in proc.stderr


def test_usage_errors():
    proc = run_cli("compute", str(LI383), "--helicity", "1", "0")
    assert proc.returncode == 2 and "--s" in proc.stderr
    proc = run_cli("--version")
    assert proc.returncode == 0 and vorn.__version__ in proc.stdout
