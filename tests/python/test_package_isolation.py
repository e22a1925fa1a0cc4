"""run_isolated: results, exceptions and fatal library stops of a worker process."""
import pickle

import pytest

import vorn
from package_helpers import (LI383, LP_QA, add, deviation_after_unsafe_mode, flock_with_negative_covariant_factor,
                             load_boozer, raise_key_error, run_python)


def test_result_and_python_exceptions_come_back():
    assert vorn.run_isolated(add, 2, 3, scale=10) == 50
    with pytest.raises(KeyError, match="missing"):
        vorn.run_isolated(raise_key_error, "missing")


def test_fatal_stop_becomes_an_exception_with_the_records(capsys):
    with pytest.raises(vorn.FatalLibraryError) as info:
        vorn.run_isolated(flock_with_negative_covariant_factor)
    err = info.value
    assert err.exit_code == 1
    assert "error: covariant factor B_phi + iota*B_theta must be positive." in err.records
    assert any(r.startswith("B_phi_covariant =") for r in err.records)
    assert "ERROR STOP" in err.stderr
    assert "exit status 1" in str(err) and "B_phi_covariant" in str(err)
    # The exception survives pickling (it crosses process boundaries in scans).
    again = pickle.loads(pickle.dumps(err))
    assert again.records == err.records and again.exit_code == 1


def test_sanity_check_is_fatal_again_after_unsafe_mode():
    with pytest.raises(vorn.FatalLibraryError) as info:
        vorn.run_isolated(deviation_after_unsafe_mode)
    err = info.value
    assert "survived unsafe mode" in err.stdout
    tail = err.stdout.split("survived unsafe mode", 1)[1]
    assert "error: non-vanishing sin part of delta aspect ratio:" in tail
    assert err.stop_message == ""  # a plain error stop


def test_each_isolated_run_may_load_its_own_equilibrium(capsys, caplog):
    assert vorn.run_isolated(load_boozer, str(LP_QA), 0.5, echo=False)[0] == 2
    with caplog.at_level("INFO", logger="vorn"):
        nfp, iota = vorn.run_isolated(load_boozer, str(LI383), 0.5)
    assert nfp == 3 and 0.41 < iota < 0.66
    # echo=True relays the worker's library records as this process's own calls do:
    # to the "vorn" logger (silenced by its level), never on standard output.
    assert any("Transforming to Boozer coordinates" in r.getMessage() for r in caplog.records)
    assert "Transforming to Boozer coordinates" not in capsys.readouterr().out


def test_functions_of_the_running_script_and_interactive_refusal(tmp_path):
    script = tmp_path / "script.py"
    script.write_text(
        "import vorn\n"
        "def square(x):\n"
        "    print('INSIDE', x)\n"
        "    return x * x\n"
        "if __name__ == '__main__':\n"
        "    print('RESULT', vorn.run_isolated(square, 7))\n")
    proc = run_python(f"import runpy; runpy.run_path({str(script)!r}, run_name='__main__')")
    assert proc.returncode == 0, proc.stderr
    assert "RESULT 49" in proc.stdout and "INSIDE 7" in proc.stdout  # what the function prints is echoed
    proc = run_python("""
        import vorn
        def f():
            return 1
        try:
            vorn.run_isolated(f)
        except ValueError as exc:
            print("REFUSED", exc)
    """)
    assert "REFUSED" in proc.stdout and "interactive" in proc.stdout
