"""Writes the Boozer spectra of this folder with booz_xform.

Run from the repository root with the benchmark environment, which holds
booz_xform (`make bench/.venv/.installed`):

    bench/.venv/bin/python tests/data/boozmn/make_boozmn.py

Each file holds a few half-grid surfaces of one VMEC file of tests/data/vmec
at a modest Boozer resolution, so that it stays small.
"""
from pathlib import Path

import booz_xform

HERE = Path(__file__).resolve().parent
VMEC = HERE.parent / "vmec"

# output name: (VMEC file, 0-based half-grid surface indices, mboz, nboz)
CASES = {
    "boozmn_li383_low_res.nc": ("wout_li383_low_res.nc", [4, 6, 7, 8, 10], 16, 12),
    "boozmn_LandremanPaul2021_QA_lowres.nc": ("wout_LandremanPaul2021_QA_lowres.nc",
                                              [30, 34, 36, 37, 38, 40, 44], 24, 16),
    "boozmn_LandremanPaul2021_QA_lowres_single.nc": ("wout_LandremanPaul2021_QA_lowres.nc", [36], 24, 16),
    "boozmn_10x10_asym.nc": ("wout_10x10_asym.nc", [40], 12, 2),
}


def main() -> None:
    for name, (wout, surfaces, mboz, nboz) in CASES.items():
        b = booz_xform.Booz_xform()
        b.verbose = 0
        b.read_wout(str(VMEC / wout))
        b.mboz = mboz
        b.nboz = nboz
        b.compute_surfs = surfaces
        b.run()
        b.write_boozmn(str(HERE / name))
        print(name, "s =", [round(float(s), 6) for s in b.s_b])


if __name__ == "__main__":
    main()
