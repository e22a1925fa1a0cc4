"""The command line computes in a worker: mistakes end with exit status 2 and
a library stop fails the surface (status 1), each with a message that names
the fix on stderr; the library's records only with --verbose."""
import json

import pytest

from package_helpers import LP_QA, VMEC_DIR, run_cli

SMALL = ["--fieldlines", "16", "--n-eta", "20", "--grid-refinement", "3"]


@pytest.mark.parametrize("wout, extra, words", [
    (VMEC_DIR.parent / "boozmn" / "boozmn_LandremanPaul2021_QA_lowres.nc", [], ["major radius", "--r"]),
    (VMEC_DIR / "wout_10x10_asym.nc", [], ["lasym = T", "stellarator-symmetric"]),
    (str(LP_QA) + " ", [], ["ends with blanks"]),
    (LP_QA, ["--helicity", "1", "3"], ["not possible for this field with nfp = 2"]),
])
def test_mistakes_end_with_status_2_before_any_load(wout, extra, words):
    proc = run_cli("compute", str(wout), "--s", "0.5", *extra, *SMALL)
    assert proc.returncode == 2 and proc.stdout == ""
    assert proc.stderr.startswith("vorn: error: ")
    for w in words:
        assert w in proc.stderr
    assert "Transforming to Boozer" not in proc.stderr


def test_library_stop_fails_the_surface_with_status_1_and_a_hint():
    proc = run_cli("compute", str(LP_QA), "--s", "0.5", "--helicity", "1", "2", *SMALL)
    assert proc.returncode == 1 and proc.stdout == ""
    err = proc.stderr.splitlines()
    # The message first, no raw records before it (they come with --verbose).
    assert err[0].startswith("vorn: surface s = 0.5 failed: LibraryStop: the library stopped the worker in "
                             "compute(s=0.5, helicity=(1, 2))"), err
    assert "Found less than two maxima" in err[0] and " Transforming to Boozer coordinates" not in err
    hints = [line for line in err if line.startswith("vorn: hint: ")]
    assert hints and "--helicity auto" in hints[0] and "helicity=" not in hints[0]
    proc = run_cli("compute", str(LP_QA), "--s", "0.5", "--helicity", "1", "2", "--json", "--verbose", *SMALL)
    assert proc.returncode == 1
    [row] = json.loads(proc.stdout)["surfaces"]
    assert row["error"].startswith("LibraryStop: ") and row["trapped_fraction"] is None
    assert "Transforming to Boozer coordinates" in proc.stderr  # the records, with --verbose


def test_profile_gives_one_row_per_surface_in_every_output(tmp_path):
    pytest.importorskip("matplotlib")
    pd = pytest.importorskip("pandas")
    csv_path, png = tmp_path / "p.csv", tmp_path / "p.png"
    proc = run_cli("profile", str(LP_QA), "--s-range", "0.2", "0.8", "4", "--helicity", "1", "0", "--workers", "2",
                   "--csv", str(csv_path), "--plot", str(png), "--json", *SMALL)
    assert proc.returncode == 0, proc.stderr
    doc = json.loads(proc.stdout)  # standard output holds the JSON alone
    assert [row["s"] for row in doc["surfaces"]] == [0.2, 0.4, 0.6, 0.8] and doc["file"] == str(LP_QA.resolve())
    assert all(row["error"] is None and row["m_pol"] == 1 and row["lambda_lc"] < 0 for row in doc["surfaces"])
    assert doc["units"]["avg_b_squared"] == "T^2"
    df = pd.read_csv(csv_path)
    assert list(df["s [1]"]) == [row["s"] for row in doc["surfaces"]]
    assert list(df["lambda_lc [1]"]) == [row["lambda_lc"] for row in doc["surfaces"]]
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert "surfaces done" in proc.stderr  # the progress line


def test_profile_table_lists_failed_surfaces_and_ends_with_status_1():
    proc = run_cli("profile", str(LP_QA), "--s", "0.5", "0.7", "--helicity", "1", "2", "--workers", "1",
                   "--no-progress", *SMALL)
    assert proc.returncode == 1, proc.stderr
    lines = proc.stdout.splitlines()
    failed = [line for line in lines if line.startswith("failed: s = ")]
    assert len(failed) == 2 and all("LibraryStop" in line for line in failed)
    assert "surfaces done" not in proc.stderr
    assert proc.stderr.count("vorn: surface s = ") == 2  # and named on standard error
    proc = run_cli("profile", str(LP_QA), "--s", "0.3", "0.6", "--no-progress", *SMALL)
    assert proc.returncode == 0, proc.stderr
    rows = [line.split() for line in proc.stdout.splitlines() if line.strip().startswith(("0.3 ", "0.6 "))]
    assert [r[0] for r in rows[:2]] == ["0.3", "0.6"]  # one row per surface (first block of columns)
