"""Cost of one objective evaluation: VMEC++ solve against vorn's share.

One call of vorn.objectives.bootstrap_residuals on the Landreman-Paul QA
boundary (ns_array [16, 51], lambda_LC at s = 0.25, 0.5, 0.75, helicity
(1, 0), 64 field lines, 100 pitch points) costs one VMEC++ solve in the
worker, one Boozer load per profile worker and the three surfaces. The
solve's own time is taken from the worker's report line; vorn's share is
the rest of the wall time (worker start, imports, loads, surfaces). The
same solve run in this process (vmecpp.run) is timed for comparison.

Run:  .venv/bin/python bench/objective_vmecpp.py [--repeat 2]
Target: vorn's share below the VMEC++ solve's time.
"""
import argparse
import logging
import os
import re
import statistics
import sys
import tempfile
import time
from pathlib import Path

import vorn
from vorn import _vmecpp
from vorn.objectives import bootstrap_residuals

WOUT = Path(__file__).resolve().parents[1] / "tests" / "data" / "vmec" / "wout_LandremanPaul2021_QA_lowres.nc"
SURFACES = [0.25, 0.5, 0.75]


class SolveTimes(logging.Handler):
    """Collects the solve times the worker reports through the logger "vorn"."""

    def __init__(self):
        super().__init__(logging.INFO)
        self.seconds = []

    def emit(self, record):
        found = re.search(r"equilibrium solved in ([0-9.]+) s", record.getMessage())
        if found:
            self.seconds.append(float(found.group(1)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=2, help="evaluations to time (default 2)")
    args = parser.parse_args()
    threads = _vmecpp.num_threads()
    vmec_input = vorn.vmec_input_from_wout(WOUT, ns_array=[16, 51])

    with tempfile.TemporaryDirectory() as tmp:
        start = time.perf_counter()
        _vmecpp.solve(vmec_input, Path(tmp) / "wout_bench.nc", max_threads=threads, report=lambda _: None)
        in_process = time.perf_counter() - start

    handler = SolveTimes()
    logger = logging.getLogger("vorn")
    logger.addHandler(handler)
    logger.setLevel(logging.INFO)
    walls = []
    for _ in range(args.repeat):
        start = time.perf_counter()
        residuals = bootstrap_residuals(vmec_input, SURFACES, helicity=(1, 0))
        walls.append(time.perf_counter() - start)
    logger.removeHandler(handler)
    solves = handler.seconds[-args.repeat:]
    shares = [w - s for w, s in zip(walls, solves)]

    print(f"QA boundary, ns_array [16, 51], {threads} VMEC++ thread(s), {os.cpu_count()} cores; "
          f"lambda_LC at s = {SURFACES}: {residuals}")
    print(f"VMEC++ solve in this process            {in_process:7.1f} s")
    print(f"objective evaluation (wall, median)      {statistics.median(walls):7.1f} s   {walls}")
    print(f"  VMEC++ solve in the worker (median)    {statistics.median(solves):7.1f} s   {solves}")
    print(f"  vorn's share (median)                  {statistics.median(shares):7.1f} s   {shares}")
    ratio = statistics.median(shares) / statistics.median(solves)
    print(f"vorn's share / VMEC++ solve              {ratio:7.2f}   (target < 1)")
    sys.path.insert(0, str(Path(__file__).resolve().parent))
    from _results import update_results

    update_results("objective_vmecpp", {
        "surfaces": SURFACES, "vmecpp_threads": threads, "cpus": os.cpu_count(),
        "load_average_1min": os.getloadavg()[0], "solve_in_process_s": in_process,
        "evaluation_wall_s": walls, "solve_in_worker_s": solves, "vorn_share_s": shares,
        "vorn_share_over_solve": ratio})
    return 0 if ratio < 1.0 else 1


if __name__ == "__main__":
    raise SystemExit(main())
