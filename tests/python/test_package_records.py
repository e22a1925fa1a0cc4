"""The library's records of in-process calls: standard output stays the
program's own; progress lines reach the "vorn" logger, warnings become
vorn.LibraryWarning at the caller's line, and a fatal stop still shows its
records. Every case runs as a script in a fresh interpreter."""
import pytest

from package_helpers import LI383, LP_QA, run_python

PROGRESS = "Transforming to Boozer coordinates"
STOP_RECORD = " Found less than two maxima in provided interval!"


def test_a_boozer_field_and_its_coefficients_write_nothing_to_standard_output():
    proc = run_python(f"""
        import numpy as np
        import vorn
        with vorn.BoozerField({str(LP_QA)!r}, s=0.5, grid_refinement=3) as field:
            c = vorn.bootstrap_coefficients(field, max_fieldlines=16, n_eta=20)
            field.b_mod(np.linspace(0, 1, 7), 0.3)
            with vorn.Flock(field, None, 1, 0, max_fieldlines=16) as flock:
                flock.surface_averages(); flock.deviation(); flock.phi_max
        field = vorn.FourierField(m=[0, 1], n=[0, 0], b_mn=[1.0, -0.08], b_theta_covariant=0.0,
                                  b_phi_covariant=1.07, nfp=2)
        vorn.bootstrap_coefficients(field, 1, 0, iota=0.42, r=1.0, psi_tor_edge=0.013, max_fieldlines=16, n_eta=20)
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == ""
    assert PROGRESS not in proc.stderr  # INFO records are the logger's: not shown unless asked for


def test_records_reach_the_logger_in_order_and_prints_keep_their_place():
    proc = run_python(f"""
        import logging, sys
        import vorn
        logging.basicConfig(level=logging.INFO, stream=sys.stdout, format="LOG %(name)s %(message)s")
        print("before", flush=False)
        with vorn.BoozerField({str(LP_QA)!r}, s=0.5, grid_refinement=3) as field:
            print("iota", round(field.iota, 6))
    """)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[0] == "before"  # printed before the call, not swallowed by the capture
    assert f"LOG vorn library: {PROGRESS}" in lines
    assert lines.index(f"LOG vorn library: {PROGRESS}") < len(lines) - 1 and lines[-1].startswith("iota 0.4")
    assert proc.stderr == ""


def test_warnings_are_library_warnings_at_the_callers_line():
    proc = run_python(f"""
        import warnings
        import vorn
        warnings.simplefilter("always")
        with vorn.BoozerField({str(LI383)!r}, s=0.5, grid_refinement=3) as field:
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                c = vorn.bootstrap_coefficients(field, 1, 0, max_fieldlines=16, n_eta=20, unsafe=True)  # line 8
            w = [x for x in caught if issubclass(x.category, vorn.LibraryWarning)]
            print(len(w) > 0, c.split_maxima, {{(x.filename, x.lineno) for x in w}})
            warnings.simplefilter("ignore", vorn.LibraryWarning)
            vorn.bootstrap_coefficients(field, 1, 0, max_fieldlines=16, n_eta=20, unsafe=True)
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "True True {('<string>', 8)}"
    assert "Warning" not in proc.stderr  # silenced by the filter


@pytest.mark.parametrize("mode", ["plain", "stdout_closed"])
def test_a_fatal_stop_still_shows_the_records_of_its_call(mode):
    setup = "import os; os.close(1)" if mode == "stdout_closed" else ""
    proc = run_python(f"""
        {setup}
        import vorn
        with vorn.BoozerField({str(LP_QA)!r}, s=0.5, grid_refinement=3) as field:
            vorn.bootstrap_coefficients(field, 1, 2, max_fieldlines=16, n_eta=20)
        print("not reached")
    """)
    assert proc.returncode == 1
    assert "not reached" not in proc.stdout and STOP_RECORD not in proc.stdout
    err = proc.stderr.splitlines()
    assert "ERROR STOP " in err
    if mode == "plain":
        # The records of the call that stopped, once, after a line saying what they are; the
        # progress lines of the earlier, finished load went to the logger and are not repeated.
        head = err.index("vorn: the library stopped the process during a call; the records of that call:")
        assert err.count(STOP_RECORD) == 1 and err.index(STOP_RECORD) > head
        assert f" {PROGRESS}" not in err
    else:
        assert STOP_RECORD in err


def test_threads_calling_in_turn_keep_standard_output_clean():
    proc = run_python("""
        import sys, threading
        import vorn
        from vorn.demo import demo_field
        field = demo_field(n_grid=64)
        errors = []
        def work(k):
            try:
                for _ in range(100):
                    sys.stdout.write(f"thread {k}\\n")  # one write: whole lines
                    field.b_mod([0.1, 0.2], 0.3)
                    with vorn.Flock(field, 0.42, 1, 0, max_fieldlines=4) as flock:
                        flock.surface_averages()
            except Exception as exc:
                errors.append(exc)
        threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
        for t in threads: t.start()
        for t in threads: t.join()
        print("errors", errors)
    """)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[-1] == "errors []"
    assert sorted(lines[:-1]) == sorted(f"thread {k}" for k in range(4) for _ in range(100))


def test_c_output_of_another_thread_during_library_calls_stays_on_standard_output():
    # The records are captured through the library's own record stream: a line that
    # another thread writes with C printf while a call runs is that thread's output,
    # not a record (it used to reach the "vorn" logger as "library: USER-LINE n").
    proc = run_python("""
        import ctypes, logging, threading, time
        import vorn
        from vorn.demo import demo_field
        logged = []
        class Keep(logging.Handler):
            def emit(self, record):
                logged.append(record.getMessage())
        logging.getLogger("vorn").addHandler(Keep())
        logging.getLogger("vorn").setLevel(logging.INFO)
        libc = ctypes.CDLL(None)
        field = demo_field(n_grid=64)
        done = threading.Event()
        def printer():
            for k in range(300):
                libc.printf(b"USER-LINE %d\\n", ctypes.c_int(k))
                libc.fflush(None)
                time.sleep(0.0005)
            done.set()
        def caller():
            while not done.is_set():
                field.b_mod([0.1, 0.2, 0.3], 0.3)
        threads = [threading.Thread(target=printer), threading.Thread(target=caller)]
        for t in threads: t.start()
        for t in threads: t.join()
        with vorn.BoozerField(WOUT, s=0.5, grid_refinement=3):  # a call that writes records
            pass
        print("logged", sum("USER-LINE" in m for m in logged), any("Boozer" in m for m in logged), flush=True)
    """.replace("WOUT", repr(str(LP_QA))))
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[-1] == "logged 0 True"
    assert lines[:-1] == [f"USER-LINE {k}" for k in range(300)]
    assert "USER-LINE" not in proc.stderr


@pytest.mark.parametrize("logging_setup, shown_on_stderr, logged", [
    ("", True, False),                                                     # default: shown, like a profile's progress
    ("logging.basicConfig(level=logging.INFO)", False, True),             # logging shows it instead
    ("logging.getLogger('vorn').setLevel(logging.WARNING)", False, False),  # silenced
])
def test_solver_progress_is_shown_by_default(logging_setup, shown_on_stderr, logged):
    # The lines a worker writes while VMEC++ solves, relayed as the parent relays them.
    proc = run_python(f"""
        import logging
        {logging_setup}
        from vorn._stops import OutputRelay
        relay = OutputRelay("VMEC++ equilibrium 1234")
        relay.feed(["VMEC++: solving the fixed-boundary equilibrium (ns [16], mpol 5, ntor 5, 2 thread(s))",
                    " Splining VMEC data"])
        relay.end()
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == ""
    assert ("vorn: VMEC++: solving the fixed-boundary equilibrium" in proc.stderr) == shown_on_stderr
    assert ("INFO:vorn:VMEC++ equilibrium 1234: VMEC++: solving" in proc.stderr) == logged
    assert "Splining" not in proc.stderr or logged


def test_a_forked_child_relays_its_own_records_and_its_stop_shows_them():
    proc = run_python(f"""
        import os, sys
        import vorn
        with vorn.BoozerField({str(LP_QA)!r}, s=0.5, grid_refinement=3) as field:
            pid = os.fork()
            if pid == 0:  # the child stops in the library; its records must not reach the parent's file
                vorn.bootstrap_coefficients(field, 1, 2, max_fieldlines=16, n_eta=20)
                os._exit(0)
            _, status = os.waitpid(pid, 0)
            print("child", os.waitstatus_to_exitcode(status))
            c = vorn.bootstrap_coefficients(field, 1, 0, max_fieldlines=16, n_eta=20)
            print("parent", c.m_pol)
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["child 1", "parent 1"]
    err = proc.stderr.splitlines()
    assert err.count(STOP_RECORD) == 1 and "ERROR STOP " in err
