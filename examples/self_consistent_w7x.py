"""Wendelstein 7-X at finite beta carrying its own bootstrap current, in safe mode.

The boundary is the W7-X standard configuration
(tests/data/vmec/input.W7-X_standard_configuration), a quasi-isodynamic
field (helicity (0, 5), found by helicity="auto"), with the kinetic profiles

    n_e = n0 (1 - s),  T_e = T_i = 5 keV (1 - s),  Z_eff = 1,

at n0 = 1e20 m^-3. VMEC++ solves the equilibrium with their pressure, vorn
computes <j·B> on 12 surfaces with the collisionless Shaing-Callen
coefficient of the field as it is (lambda_bB, not the omnigenous -I f_t,
which vanishes for W7-X), the enclosed toroidal current goes back to VMEC++,
and so on until the current changes by less than 1 %. Surfaces whose
coefficient a near-resonant mode dominates are flagged and reported. The
figure shows the converged <j·B> beside VMEC's own jdotb.

Run:  python examples/self_consistent_w7x.py [--out FIGURE.png]
(without --out the figure goes into a new temporary folder, whose name is printed)
Needs: vorn[vmec] (VMEC++) and matplotlib.
"""
import argparse
import tempfile
import time
from pathlib import Path

import numpy as np

import vorn

ROOT = Path(__file__).resolve().parents[1]
INPUT = ROOT / "tests" / "data" / "vmec" / "input.W7-X_standard_configuration"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default=None,
                        help="the figure (PNG); default: self_consistent_w7x.png in a new temporary folder")
    parser.add_argument("--n0", type=float, default=1e20, help="central density in m^-3")
    args = parser.parse_args()
    if args.out is None:
        args.out = str(Path(tempfile.mkdtemp(prefix="vorn-example-")) / "self_consistent_w7x.png")
    elif not Path(args.out).expanduser().resolve().parent.is_dir():
        parser.error(f"--out: folder {str(Path(args.out).parent)!r} does not exist; create it first")

    import vmecpp

    vmec_input = vmecpp.VmecInput.from_file(INPUT)
    n0, t0 = args.n0, 5e3
    profiles = vorn.KineticProfiles(ne=[n0, -n0],   # n0 (1 - s), m^-3
                                    Te=[t0, -t0])   # 5 keV (1 - s); T_i = T_e

    start = time.perf_counter()
    converged = True
    try:
        result = vorn.self_consistent_bootstrap(vmec_input, profiles, tol=1e-2, helicity="auto")
    except vorn.self_consistent.SelfConsistencyError as exc:
        # The collisionless coefficient of a field that is not omnigenous is
        # dominated by near-resonant modes on many surfaces; as iota moves with
        # the current between solves, so do the resonances, and the loop may
        # not settle. Show where it got to.
        print(f"NOT converged: {exc}")
        result, converged = exc.partial, False
    seconds = time.perf_counter() - start
    with result:
        bs = result.bootstrap
        s = bs.s
        j_vmec = result.vmec_j_dot_b(s)
        vmec = result.vmec_profiles  # VMEC's radial profiles of the final equilibrium
        beta = vmec.beta
        s_vmec, jdotb = vmec.s_full[1:-1], vmec.j_dot_b[1:-1]  # its first and last points are extrapolated

        print(f"beta {100 * beta:.2f} %, {result.solves} VMEC++ solves in {seconds:.0f} s"
              + ("" if converged else " (not converged)"))
        print("solve  change of I_tor(s)  total current [A]  VMEC++ solve [s]  <j·B> [s]")
        for it in result.history:
            print(f"{it.index + 1:5d}  {it.change:18.2e}  {it.next_current.total:17.4e}  "
                  f"{it.solve_seconds:16.1f}  {it.current_seconds:9.1f}")
        print(f"iota from {vmec.iota[0]:.4f} (s = {vmec.s_half[0]:.3f}) to {vmec.iota[-1]:.4f} "
              f"(s = {vmec.s_half[-1]:.3f}); total toroidal current {result.current.total / 1e3:.2f} kA")
        print("     s   vorn <j·B> [T A/m^2]   VMEC jdotb [T A/m^2]   difference")
        for k in range(s.size):
            if np.isfinite(bs.j_dot_b[k]):
                print(f"{s[k]:6.3f}   {bs.j_dot_b[k]:20.4e}   {j_vmec[k]:20.4e}   "
                      f"{100 * (j_vmec[k] / bs.j_dot_b[k] - 1):+9.2f} %")
        inside = (s >= 0.1) & (s <= 0.9)
        worst = np.max(np.abs(j_vmec[inside] / bs.j_dot_b[inside] - 1))
        print(f"largest difference on s in [0.1, 0.9]: {100 * worst:.2f} %")
        flagged = [f"{s[k]:.3f}" for k in range(s.size) if bs.coefficients[k] is not None
                   and bs.coefficients[k].resonance_dominates]
        print("surfaces where a near-resonant mode dominates lambda_bB: " + (", ".join(flagged) or "none"))

        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt

        fig, ax = plt.subplots(figsize=(6.4, 4.6), layout="constrained")
        ax.plot(s_vmec, jdotb / 1e3, "-", color="C0", lw=1.5, label="VMEC++ jdotb (from the prescribed current)")
        ok = np.isfinite(bs.j_dot_b)
        ax.plot(s[ok], bs.j_dot_b[ok] / 1e3, "o", color="C3", ms=5, label=r"vorn $\langle j\cdot B\rangle$ (1/$\nu$, Redl's fits)")
        ax.set_xlabel(r"$s$ (normalised toroidal flux)")
        ax.set_ylabel(r"$\langle j\cdot B\rangle$ [kA T/m$^2$]")
        ax.set_title(f"Self-consistent bootstrap current, W7-X standard configuration\n"
                     f"$n_0$ = {n0:.2g} m$^{{-3}}$, $T_0$ = 5 keV, $\\beta$ = {100 * beta:.2f} %, "
                     f"$I_{{tor}}$ = {result.current.total / 1e3:.1f} kA, {result.solves} solves"
                     + ("" if converged else " (not converged)"), fontsize="medium")
        ax.axhline(0, color="0.6", lw=0.5)
        ax.grid(alpha=0.3)
        ax.legend(loc="upper center", bbox_to_anchor=(0.5, -0.16), ncol=1, fontsize="small", frameon=False)
        fig.savefig(args.out, dpi=120)
        print(f"figure: {args.out}")


if __name__ == "__main__":
    main()
