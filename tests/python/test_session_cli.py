"""The command line computes in a worker: mistakes and library stops end with
exit status 2, a message that names the fix, and the records on stderr."""
import pytest

from package_helpers import LP_QA, VMEC_DIR, run_cli

SMALL = ["--fieldlines", "16", "--n-eta", "20", "--grid-refinement", "3"]


@pytest.mark.parametrize("wout, extra, words", [
    (VMEC_DIR.parent / "boozmn" / "boozmn_LandremanPaul2021_QA_lowres.nc", [], ["not a VMEC wout file", "boozmn"]),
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


def test_library_stop_ends_with_status_2_the_records_and_a_hint():
    proc = run_cli("compute", str(LP_QA), "--s", "0.5", "--helicity", "1", "2", *SMALL)
    assert proc.returncode == 2 and proc.stdout == ""
    err = proc.stderr.splitlines()
    assert " Transforming to Boozer coordinates" in err  # records as printed
    assert " Found less than two maxima in provided interval!" in err
    assert any(line.startswith("vorn: error: the library stopped the worker in compute(s=0.5, helicity=(1, 2))")
               for line in err)
    hints = [line for line in err if line.startswith("vorn: hint: ")]
    assert hints and "--helicity auto" in hints[0] and "helicity=" not in hints[0]
