"""Ctrl-C during the long computations: the call stops within half a second
at a safe point, raises KeyboardInterrupt, leaves every object consistent and
the process able to go on (also to load an equilibrium again)."""
import json
import signal
import subprocess
import sys
import time

import pytest

from package_helpers import ROOT, package_env, run_python

# The child announces on stderr when the long call starts; the parent sends
# it SIGINT half a second later, as a terminal's Ctrl-C would (from outside
# the process, whatever thread holds the interpreter lock), and times the
# announcement of the KeyboardInterrupt. The child then checks that its
# objects still give the results they gave before.
HARNESS = r"""
import json, os, sys, time
sys.path.insert(0, {tests!r})
import vorn
from package_helpers import LI383, VMEC_DIR, qa_modes

def interrupted(fn):
    sys.stderr.write("started\n"); sys.stderr.flush()
    try:
        fn()
    except KeyboardInterrupt:
        sys.stderr.write("interrupted\n"); sys.stderr.flush()
        return True
    sys.stderr.write("finished\n"); sys.stderr.flush()
    return False

m, n, b = qa_modes()
field = vorn.FourierField(m, n, b, 0.0, 1.0, nfp=2, n_grid=64)
flock = vorn.Flock(field, 0.42, 1, 0, max_fieldlines=64)
out = {{}}
"""


def run_and_interrupt(code, cwd, delay=0.5):
    """Runs code, sends SIGINT `delay` s after it announced the long call;
    returns (seconds from SIGINT to KeyboardInterrupt, exit status, stdout, stderr)."""
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, cwd=cwd, env=package_env())
    try:
        line = proc.stderr.readline()
        assert line == "started\n", line + proc.stderr.read()
        time.sleep(delay)
        sent = time.perf_counter()
        proc.send_signal(signal.SIGINT)
        line = proc.stderr.readline()
        latency = time.perf_counter() - sent
        assert line == "interrupted\n", line + proc.stderr.read()
        stdout, stderr = proc.communicate(timeout=300)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    return latency, proc.returncode, stdout, stderr


CASES = {
    # The interrupted integrals run on a flock of about 300 lines, so that they
    # last seconds however fast the machine (64 lines finish within 0.6 s).
    "lambda_lc": """
big = vorn.Flock(field, 0.42, 1, 0, max_fieldlines=320)
before = big.lambda_lc(50, 1.0)
out["interrupted"] = interrupted(lambda: big.lambda_lc(6000, 1.0))
out["same"] = big.lambda_lc(50, 1.0) == before
""",
    "remainder": """
big = vorn.Flock(field, 0.42, 1, 0, max_fieldlines=320)
before = big.non_omnigenous_remainder(50, 1.0)
out["interrupted"] = interrupted(lambda: big.non_omnigenous_remainder(6000, 1.0))
out["same"] = big.non_omnigenous_remainder(50, 1.0) == before
""",
    "flock": """
before = flock.lambda_lc(50, 1.0)
out["interrupted"] = interrupted(lambda: vorn.Flock(field, 0.42, 1, 0, max_fieldlines=40000))
out["same"] = flock.lambda_lc(50, 1.0) == before and not field.closed
""",
    "boozer_load": """
# A load that lasts seconds (201 surfaces on a fine angular grid), so that
# the interrupt surely comes while it runs.
big = VMEC_DIR / "wout_QA_ns201_vmecpp.nc"
out["interrupted"] = interrupted(lambda: vorn.BoozerField(big, 0.5, grid_refinement=8))
# The interrupted load left nothing behind: the same file loads in full.
booz = vorn.BoozerField(big, 0.5)
out["same"] = booz.nfp == 2 and abs(booz.iota) > 0
""",
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_ctrl_c_stops_the_call_within_half_a_second(case, tmp_path):
    code = HARNESS.format(tests=str(ROOT / "tests" / "python")) + CASES[case] + "print(json.dumps(out))\n"
    delay = 0.3 if case == "boozer_load" else 0.5
    latency, status, stdout, stderr = run_and_interrupt(code, tmp_path, delay)
    assert status == 0, stdout[-2000:] + stderr[-2000:]
    out = json.loads(stdout.strip().splitlines()[-1])
    assert latency < 0.5, latency
    assert out["interrupted"] and out["same"], out
    # Nothing is left in the working directory by the interrupted call.
    assert list(tmp_path.iterdir()) == []


def test_signal_raised_inside_a_stream_flush_is_not_swallowed():
    # A KeyboardInterrupt raised by the flush the library triggers before
    # each of its records ends the call instead of vanishing.
    code = r"""
import sys, io
import vorn

class Interrupting(io.TextIOWrapper):
    def flush(self):
        super().flush()
        raise KeyboardInterrupt

sys.stdout = Interrupting(io.BytesIO(), encoding="utf-8")
field = vorn.FourierField([0, 0, 0], [0, 1, 3], [1.0, -0.2, 0.05], 0.0, 1.0, n_grid=64)
try:
    vorn.Flock(field, 0.4, 0, 1, max_fieldlines=8)   # writes a split-maxima warning
except KeyboardInterrupt:
    sys.stderr.write("interrupted\n")
else:
    sys.stderr.write("swallowed\n")
sys.stderr.write(f"field alive {not field.closed} {field.nfp}\n")
sys.stdout = sys.__stdout__
"""
    proc = run_python(code, timeout=120)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert "interrupted" in proc.stderr and "field alive True 1" in proc.stderr, proc.stderr
