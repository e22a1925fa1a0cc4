"""A reactor-scale quasi-axisymmetric equilibrium that carries its own bootstrap current.

The boundary is the precise QA of Landreman & Paul (2021) scaled to reactor
size (tests/data/vmec/input.LandremanPaul2021_QA_reactorScale_lowres). The
kinetic profiles have the shapes of the drift-kinetic reference values
(tests/data/reference/sfincs_bootstrap.json),

    n_e = n0 (1 - s^5),  T_e = T_i = 12 keV (1 - s),  Z_eff = 1,

at n0 = 1e20 m^-3 (volume-averaged beta 1.35 %). VMEC++ solves the
equilibrium with their pressure, vorn computes <j·B> on 12 surfaces, the
enclosed toroidal current that carries it is handed back to VMEC++, and so
on until the current changes by less than 1 %. The figure shows the
converged <j·B> beside VMEC's own jdotb, which VMEC computes from the
current it was given.

Run:  python examples/self_consistent_bootstrap.py [--out FIGURE.png]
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
INPUT = ROOT / "tests" / "data" / "vmec" / "input.LandremanPaul2021_QA_reactorScale_lowres"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default=None,
                        help="the figure (PNG); default: self_consistent_bootstrap.png in a new temporary folder")
    parser.add_argument("--n0", type=float, default=1e20, help="central density in m^-3")
    args = parser.parse_args()
    if args.out is None:
        args.out = str(Path(tempfile.mkdtemp(prefix="vorn-example-")) / "self_consistent_bootstrap.png")
    elif not Path(args.out).expanduser().resolve().parent.is_dir():
        parser.error(f"--out: folder {str(Path(args.out).parent)!r} does not exist; create it first")

    import vmecpp

    vmec_input = vmecpp.VmecInput.from_file(INPUT)
    # The file's pressure is a scale factor on a zero profile (pres_scale = 34.5); the loop
    # replaces the pressure by that of the profiles, with pres_scale = 1. The force residual
    # 1e-12 of both multigrid steps keeps a solve to seconds.
    vmec_input.ftol_array = np.full(len(vmec_input.ns_array), 1e-12)
    n0, t0 = args.n0, 12e3
    profiles = vorn.KineticProfiles(ne=[n0, 0, 0, 0, 0, -n0],  # n0 (1 - s^5), m^-3
                                    Te=[t0, -t0])               # 12 keV (1 - s); T_i = T_e

    start = time.perf_counter()
    # The factor of the helicity, (M G + N I)/(iota M - N): this boundary is nearly
    # quasi-axisymmetric, and the collisionless coefficient of the field as it
    # is (the default, coefficient="general") moves by several per cent as iota
    # crosses rational values between solves (see "Fields that are not omnigenous").
    result = vorn.self_consistent_bootstrap(vmec_input, profiles, tol=1e-2, helicity=(1, 0),
                                            coefficient="omnigenous")
    seconds = time.perf_counter() - start
    with result:
        bs = result.bootstrap
        s = bs.s
        j_vmec = result.vmec_j_dot_b(s)
        vmec = result.vmec_profiles  # VMEC's radial profiles of the final equilibrium
        beta = vmec.beta
        s_vmec, jdotb = vmec.s_full[1:-1], vmec.j_dot_b[1:-1]  # its first and last points are extrapolated

        print(f"beta {100 * beta:.2f} %, {result.solves} VMEC++ solves in {seconds:.0f} s")
        print("solve  change of I_tor(s)  total current [A]  VMEC++ solve [s]  <j·B> [s]")
        for it in result.history:
            print(f"{it.index + 1:5d}  {it.change:18.2e}  {it.next_current.total:17.4e}  "
                  f"{it.solve_seconds:16.1f}  {it.current_seconds:9.1f}")
        print(f"iota from {vmec.iota[0]:.4f} (s = {vmec.s_half[0]:.3f}) to {vmec.iota[-1]:.4f} "
              f"(s = {vmec.s_half[-1]:.3f}); total toroidal current {result.current.total / 1e6:.3f} MA")
        print("     s   vorn <j·B> [T A/m^2]   VMEC jdotb [T A/m^2]   difference")
        for k in range(s.size):
            if np.isfinite(bs.j_dot_b[k]):
                print(f"{s[k]:6.3f}   {bs.j_dot_b[k]:20.4e}   {j_vmec[k]:20.4e}   "
                      f"{100 * (j_vmec[k] / bs.j_dot_b[k] - 1):+9.2f} %")
        inside = (s >= 0.1) & (s <= 0.9)
        worst = np.max(np.abs(j_vmec[inside] / bs.j_dot_b[inside] - 1))
        print(f"largest difference on s in [0.1, 0.9]: {100 * worst:.2f} %")

        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt

        fig, ax = plt.subplots(figsize=(6.4, 4.6), layout="constrained")
        ax.plot(s_vmec, jdotb / 1e6, "-", color="C0", lw=1.5, label="VMEC++ jdotb (from the prescribed current)")
        ok = np.isfinite(bs.j_dot_b)
        ax.plot(s[ok], bs.j_dot_b[ok] / 1e6, "o", color="C3", ms=5, label=r"vorn $\langle j\cdot B\rangle$ (1/$\nu$, Redl's fits)")
        ax.set_xlabel(r"$s$ (normalised toroidal flux)")
        ax.set_ylabel(r"$\langle j\cdot B\rangle$ [MA T/m$^2$]")
        ax.set_title(f"Self-consistent bootstrap current, reactor-scale QA\n"
                     f"$n_0$ = {n0:.2g} m$^{{-3}}$, $T_0$ = 12 keV, $\\beta$ = {100 * beta:.2f} %, "
                     f"$I_{{tor}}$ = {result.current.total / 1e6:.2f} MA, {result.solves} solves", fontsize="medium")
        ax.axhline(0, color="0.6", lw=0.5)
        ax.grid(alpha=0.3)
        ax.legend(loc="upper center", bbox_to_anchor=(0.5, -0.16), ncol=1, fontsize="small", frameon=False)
        fig.savefig(args.out, dpi=120)
        print(f"figure: {args.out}")


if __name__ == "__main__":
    main()
