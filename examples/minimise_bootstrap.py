"""Lower the bootstrap coefficient of a quasi-axisymmetric stellarator.

Starts from the boundary of the Landreman-Paul QA equilibrium
(tests/data/vmec), frees two boundary coefficients of the rotating ellipse
(rbc and zbs with m = 1, n = 1), keeps the aspect ratio, and lets
scipy.optimize.least_squares lower |lambda_LC| on the surfaces
s = 0.25, 0.5, 0.75. Every evaluation solves the equilibrium with VMEC++
(16 then 31 surfaces) in a vorn worker and computes lambda_LC on the three
surfaces in parallel. Writes a plot of lambda_LC(s) before and after.

The precise QA boundary itself is a kink minimum of |lambda_LC| in these
coefficients: any change breaks the quasi-axisymmetry, the largest |B|
maximum of the surface rises linearly with the change, and with it the
trapped fraction and |lambda_LC|. The example therefore starts from the
boundary detuned by 3 mm in both coefficients and lets the optimiser find
its way back, within +-6 mm of the start, at the aspect ratio of the QA
boundary. At a kink the trust region shrinks around the minimum until the
step falls below xtol (0.1 mm here): least_squares then reports
convergence ("`xtol` termination condition is satisfied"), and the example
reports the iterate it returns, with its status.

Run:  python examples/minimise_bootstrap.py [--max-nfev 20] [--output FIGURE.png]
(without --output the figure goes into a new temporary folder, whose name is printed)
Needs the extras vmec and plot:  pip install 'vorn[vmec,plot]'
"""
import argparse
import logging
import tempfile
import time
import warnings
from pathlib import Path

import numpy as np
from scipy.optimize import least_squares

import vorn
from vorn.objectives import BootstrapObjective, aspect_ratio

WOUT = Path(__file__).resolve().parents[1] / "tests" / "data" / "vmec" / "wout_LandremanPaul2021_QA_lowres.nc"
SURFACES = [0.25, 0.5, 0.75]
HELICITY = (1, 0)  # quasi-axisymmetric |B| contours
DOFS = [("rbc", 1, 1), ("zbs", 1, 1)]
DETUNE = 0.003  # m, added to both free coefficients at the start
BOX = 0.006  # m, largest change from the start
SETTINGS = dict(max_fieldlines=32, n_eta=50)


def lambda_profile(vmec_input, s):
    with vorn.Equilibrium.from_vmec_input(vmec_input) as eq:
        return eq.profile(s, HELICITY, progress=False, **SETTINGS).lambda_lc


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--max-nfev", type=int, default=20,
                        help="largest number of least_squares evaluations, not counting the Jacobian's "
                             "(default 20; it converges in fewer)")
    parser.add_argument("--output", default=None,
                        help="plot of lambda_LC(s) (PNG); default: minimise_bootstrap.png in a new temporary folder")
    args = parser.parse_args()
    if args.output is None:
        args.output = str(Path(tempfile.mkdtemp(prefix="vorn-example-")) / "minimise_bootstrap.png")
    elif not Path(args.output).expanduser().resolve().parent.is_dir():
        parser.error(f"--output: folder {str(Path(args.output).parent)!r} does not exist; create it first")

    # The deviation-from-omnigeneity warnings of detuned boundaries do not
    # concern lambda_LC, and the objective's own line per evaluation says
    # what the VMEC++ progress lines of each solve would: both are silenced.
    warnings.filterwarnings("ignore", category=vorn.LibraryWarning)
    logging.getLogger("vorn").setLevel(logging.WARNING)
    start = time.perf_counter()
    qa = vorn.vmec_input_from_wout(WOUT, ns_array=[16, 31])
    start_x = [qa.rbc[1, qa.ntor + 1] + DETUNE, qa.zbs[1, qa.ntor + 1] + DETUNE]
    detuned = BootstrapObjective(qa, SURFACES, DOFS).vmec_input(start_x)
    # Keep the QA aspect ratio (VMEC's definition, from the boundary alone).
    objective = BootstrapObjective(detuned, SURFACES, DOFS, helicity=HELICITY, aspect_ratio=aspect_ratio(qa),
                                   aspect_weight=10.0, on_failure=100.0, verbose=True, **SETTINGS)
    x0 = objective.x0
    print(f"free coefficients {DOFS}: start x = {x0} m (QA + {DETUNE} m); "
          f"aspect ratio kept at {objective.aspect_target:.4f}")
    # Finite-difference step 1 % of the coefficients (about 1 mm); converged
    # when a step is below 0.1 mm (xtol relative to |x| = 0.13 m) or lowers
    # the cost by less than 0.1 %.
    result = least_squares(objective, x0, bounds=(x0 - BOX, x0 + BOX), x_scale=0.01, diff_step=1e-2,
                           xtol=1e-3, ftol=1e-3, max_nfev=args.max_nfev, verbose=2)
    first = objective.history[0]
    print(f"least_squares status {result.status}: {result.message}")
    print(f"cost {first.cost:.6e} -> {result.cost:.6e} after {result.nfev} evaluations "
          f"({len(objective.history)} with the Jacobian's, {time.perf_counter() - start:.0f} s)")
    print(f"x = {x0} -> {result.x} m")
    print("lambda_LC at s =", SURFACES, ":", first.residuals[:3], "->", result.fun[:3])
    if not result.success:
        print("least_squares did not converge: raise --max-nfev")

    s = np.linspace(0.1, 0.9, 9)
    before = lambda_profile(objective.vmec_input(x0), s)
    after = lambda_profile(objective.vmec_input(result.x), s)
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(6, 4))
    ax.plot(s, before, "o-", label="start (QA boundary detuned by 3 mm)")
    ax.plot(s, after, "s-", label=f"least_squares result ({result.nfev} evaluations)")
    ax.plot(SURFACES, result.fun[:3], "k+", markersize=12, label="surfaces of the objective")
    ax.axhline(0.0, color="grey", lw=0.5)
    ax.set_xlabel("s (normalised toroidal flux)")
    ax.set_ylabel(r"$\lambda_{LC}$ (dimensionless)")
    ax.set_title("Bootstrap coefficient before and after least_squares")
    ax.legend()
    fig.tight_layout()
    fig.savefig(args.output, dpi=120)
    print(f"wrote {args.output} ({time.perf_counter() - start:.0f} s in all)")
    return result


if __name__ == "__main__":
    main()
