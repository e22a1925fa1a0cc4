"""The command line's outputs: one JSON and CSV layout for every command, output targets
checked before the first surface, the input file never overwritten, a closed standard
output, and Ctrl-C with the finished surfaces written first."""
import hashlib
import json
import re
import signal
import subprocess
import sys
import time

import pytest

from package_helpers import LP_QA, VMEC_DIR, package_env, run_cli

SMALL = ["--fieldlines", "16", "--n-eta", "20", "--grid-refinement", "3", "--helicity", "1", "0"]
PROFILES = ["--ne", "1e20", "0", "-1e20", "--te", "3e3", "-3e3"]
W7X = VMEC_DIR / "wout_W7X_standard_vmecpp.nc"


def _digest(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


@pytest.mark.parametrize("command", ["compute", "profile", "current"])
@pytest.mark.parametrize("target, words", [
    (["--plot", "{tmp}/missing/p.png"], "does not exist"),
    (["--plot", "{tmp}/p.xyz"], "cannot write '.xyz' files"),
    (["--csv", "{tmp}"], "is a folder"),
    (["--csv", "{wout}"], "is the input file"),
    (["--plot", "{wout}"], "is the input file"),
])
def test_output_targets_are_refused_before_the_first_surface(tmp_path, command, target, words):
    pytest.importorskip("matplotlib")
    before = _digest(LP_QA)
    extra = PROFILES if command == "current" else []
    args = [a.format(tmp=tmp_path, wout=LP_QA) for a in target]
    start = time.perf_counter()
    proc = run_cli(command, str(LP_QA), "--s", "0.5", *extra, *SMALL, *args)
    assert proc.returncode == 2, proc.stderr
    assert words in proc.stderr and proc.stdout == "" and "Traceback" not in proc.stderr
    assert "surfaces done" not in proc.stderr and _digest(LP_QA) == before
    assert time.perf_counter() - start < 60  # nothing was loaded or computed


def test_one_layout_for_compute_profile_and_current(tmp_path):
    """Every command: an object with file, units and a row per surface (s, error, every flag);
    CSV headers 'name [unit]' with [1] for pure numbers, bare names for flags and texts."""
    docs, headers = {}, {}
    for command, extra in (("compute", []), ("profile", ["--workers", "1"]), ("current", PROFILES + ["--workers", "1"])):
        csv_path = tmp_path / f"{command}.csv"
        proc = run_cli(command, str(LP_QA), "--s", "0.5", *SMALL, *extra, "--json", "--csv", str(csv_path),
                       "--no-progress")
        assert proc.returncode == 0, proc.stderr
        docs[command] = json.loads(proc.stdout)
        headers[command] = csv_path.read_text().splitlines()[0].split(",")
        assert f"CSV written to {csv_path}" in proc.stderr and "written" not in proc.stdout
    for command, doc in docs.items():
        assert doc["command"] == command and doc["file"] == str(LP_QA.resolve())
        [row] = doc["surfaces"]
        assert list(row)[:2] == ["s", "error"] and row["s"] == 0.5 and row["error"] is None
        for flag in ("split_maxima", "sanity_check_failed", "offsets_withheld"):
            assert flag in row, (command, flag)
        assert "r" not in row and doc["units"]["major_radius"] == "m", command
        assert row["major_radius"] > 0 and row["m_pol"] == 1
        head = headers[command]
        assert head[:2] == ["s [1]", "error"] and "major_radius [m]" in head and "trapped_fraction [1]" in head
        assert "split_maxima" in head and "offsets_withheld" in head
    assert "j_dot_b [T A/m^2]" in headers["current"] and "collisionless" in headers["current"]
    assert docs["current"]["surfaces"][0]["collisionless"] is False
    # The same surface gives the same coefficients in every command.
    assert docs["compute"]["surfaces"][0]["trapped_fraction"] == docs["profile"]["surfaces"][0]["trapped_fraction"]


def test_a_failed_deviation_check_withholds_only_the_offsets():
    """W7-X at s = 0.5: the deviation's odd part fails its check; f_t, lambda_LC, Lambda_S and
    nu*_crit stand, A, B, Lambda_A, Lambda_B are n/a, and the check is named."""
    proc = run_cli("compute", str(W7X), "--s", "0.5", "--fieldlines", "32", "--n-eta", "20", "--json")
    assert proc.returncode == 0, proc.stderr
    [row] = json.loads(proc.stdout)["surfaces"]
    assert all(row[n] is None for n in ("deviation_a", "deviation_b", "lambda_a", "lambda_b"))
    assert all(isinstance(row[n], float) for n in ("trapped_fraction", "lambda_lc", "lambda_s", "nu_star_crit"))
    assert "non-vanishing sin part of delta eta" in row["offsets_withheld"]
    assert "offsets withheld" in proc.stderr and "s = 0.5" in proc.stderr
    # Each record once, with its file and surface; no raw records before the message.
    warnings_seen = [line for line in proc.stderr.splitlines() if line.startswith("vorn: warning: ")]
    assert len(warnings_seen) == len(set(warnings_seen))
    assert all("wout_W7X_standard_vmecpp.nc, s = 0.5:" in line for line in warnings_seen)
    assert not any(line.startswith(" ---") or line.startswith(" error:") for line in proc.stderr.splitlines())
    # --unsafe keeps the raw values and flags the failed check instead.
    proc = run_cli("compute", str(W7X), "--s", "0.5", "--fieldlines", "32", "--n-eta", "20", "--json", "--unsafe")
    [row] = json.loads(proc.stdout)["surfaces"]
    assert row["sanity_check_failed"] is True and row["offsets_withheld"] is None
    assert isinstance(row["lambda_a"], float)


def test_tokamak_surface_is_quiet():
    proc = run_cli("compute", str(VMEC_DIR / "wout_ITERModel_reference.nc"), "--s", "0.5")
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == "", proc.stderr


@pytest.mark.parametrize("args", [
    ["demo", "--fieldlines", "16", "--n-eta", "10"],
    ["profile", str(LP_QA), "--s", "0.4", "0.6", *SMALL, "--workers", "1", "--csv", "{tmp}/p.csv"],
])
def test_closed_stdout_finishes_quietly_with_the_status(tmp_path, args):
    args = [a.format(tmp=tmp_path) for a in args]
    cmd = " ".join(f"'{a}'" for a in [sys.executable, "-m", "vorn", *args])
    proc = subprocess.run(["/bin/sh", "-c", cmd + " >&-"], capture_output=True, text=True, env=package_env(),
                          timeout=600)
    assert proc.returncode == 0, proc.stderr
    assert "Traceback" not in proc.stderr
    if "--csv" in args:  # the CSV file, opened after descriptor 1 was closed, holds the rows alone
        text = (tmp_path / "p.csv").read_text()
        assert text.startswith("s [1],error,") and len(text.splitlines()) == 3


def test_ctrl_c_writes_the_finished_surfaces_then_exits_130(tmp_path):
    s = [f"{x:.2f}" for x in (0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9)]
    csv_path = tmp_path / "partial.csv"
    proc = subprocess.Popen([sys.executable, "-m", "vorn", "profile", str(LP_QA), "--s", *s, *SMALL, "--workers",
                             "1", "--json", "--csv", str(csv_path)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, env=package_env())
    try:
        for line in proc.stderr:
            if "1/8 surfaces done" in line:
                break
        proc.send_signal(signal.SIGINT)
        stdout, stderr = proc.communicate(timeout=300)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 130, stderr
    doc = json.loads(stdout)
    done = [row for row in doc["surfaces"] if row["error"] is None]
    assert doc["complete"] is False and 1 <= len(done) < 8 and done[0]["s"] == 0.2
    assert "interrupted after" in stderr and "Traceback" not in stderr
    assert len(csv_path.read_text().splitlines()) == 9


def test_compute_reads_a_boozmn_file_with_what_it_lacks_given():
    boozmn = VMEC_DIR.parent / "boozmn" / "boozmn_LandremanPaul2021_QA_lowres.nc"
    proc = run_cli("compute", str(boozmn), "--s", "0.5", "--fieldlines", "16", "--n-eta", "20", "--r", "1.0",
                   "--dr-datheta", "-6.9", "--json")
    assert proc.returncode == 0, proc.stderr
    doc = json.loads(proc.stdout)
    [row] = doc["surfaces"]
    assert doc["file"] == str(boozmn.resolve()) and (row["m_pol"], row["n_tor"]) == (1, 0)
    assert row["major_radius"] == 1.0 and row["dr_datheta"] == -6.9 and 0.2 < row["trapped_fraction"] < 0.6


def _profile_and_current():
    import vorn

    profiles = vorn.KineticProfiles(ne=[1e20, 0, -1e20], Te=[3e3, -3e3])
    with vorn.Equilibrium(LP_QA, grid_refinement=3) as eq:
        p = eq.profile([0.3, 0.6], (1, 0), workers=1, progress=False, max_fieldlines=16, n_eta=20)
        c = eq.bootstrap_current([0.3, 0.6], profiles, (1, 0), workers=1, progress=False, max_fieldlines=16,
                                 n_eta=20)
    return p, c


def test_profile_and_current_as_xarray_datasets():
    pytest.importorskip("xarray")
    import numpy as np

    p, c = _profile_and_current()
    ds = p.as_dataset()
    np.testing.assert_array_equal(ds["s"].values, p.s)
    np.testing.assert_array_equal(ds["lambda_lc"].values, p.lambda_lc)
    assert ds["major_radius"].attrs["units"] == "m" and ds["trapped_fraction"].attrs["units"] == "1"
    assert ds["origin_theta"].attrs["units"] == "rad" and ds["split_maxima"].dtype == bool
    np.testing.assert_array_equal(np.stack([ds["resonance_m"].values, ds["resonance_n"].values], axis=1),
                                  p.resonance)
    dc = c.as_dataset()
    np.testing.assert_array_equal(dc["j_dot_b"].values, c.j_dot_b)
    assert dc["j_dot_b"].attrs["units"] == "T A/m^2" and dc["collisionless"].dtype == bool
    assert dc.attrs["collisionality"] == "finite"


def test_as_dataset_without_xarray_names_the_install(monkeypatch):
    p, c = _profile_and_current()
    monkeypatch.setitem(sys.modules, "xarray", None)  # import xarray now fails as on a machine without it
    for result, what in ((p, "Profile"), (c, "BootstrapCurrent")):
        with pytest.raises(ImportError, match=f"{what}.as_dataset needs xarray: pip install xarray"):
            result.as_dataset()


def test_selfconsistent_reports_each_solve_and_keeps_its_files(tmp_path):
    """One solve of a small QA (too few to converge): the solve line on stderr, the <j·B> table
    of the last equilibrium on stdout, its wout, current and iterations in --output-dir, status 1."""
    vmecpp = pytest.importorskip("vmecpp")
    import numpy as np

    vi = vmecpp.VmecInput.from_file(VMEC_DIR / "input.LandremanPaul2021_QA_reactorScale_lowres")
    mpol, ntor, n0 = 5, 4, int(vi.ntor)
    keep = slice(n0 - ntor, n0 + ntor + 1)
    vi = vi.model_copy(update=dict(
        mpol=mpol, ntor=ntor, rbc=np.asarray(vi.rbc)[:mpol, keep], zbs=np.asarray(vi.zbs)[:mpol, keep],
        raxis_c=np.asarray(vi.raxis_c)[:ntor + 1], zaxis_s=np.asarray(vi.zaxis_s)[:ntor + 1],
        ns_array=np.array([12, 16]), ftol_array=np.array([1e-11, 1e-11]), niter_array=np.array([2000, 4000])))
    small = tmp_path / "small_qa.json"
    small.write_text(vi.to_json())
    out_dir = tmp_path / "loop"
    proc = run_cli("selfconsistent", str(small), "--ne", "1e20", "0", "0", "0", "0", "-1e20", "--te", "12e3", "-12e3",
                   "--s", "0.09", "0.3", "0.6", "1.0", "--helicity", "1", "0", "--fieldlines", "12", "--n-eta", "40",
                   "--max-iterations", "1", "--output-dir", str(out_dir), "--json")
    assert proc.returncode == 1, proc.stderr
    assert re.search(r"vorn self-consistent bootstrap: solve 1 \(\d+ VMEC\+\+ iterations from scratch\) in "
                     r"[\d.]+ s, <j·B> in [\d.]+ s", proc.stderr), proc.stderr
    assert "raise --max-iterations" in proc.stderr
    assert "surface s = 1 failed" not in proc.stderr  # the cold edge (n = T = 0) carries no current, no error
    doc = json.loads(proc.stdout)
    assert doc["command"] == "selfconsistent" and doc["converged"] is False and doc["solves"] == 1
    assert [row["s"] for row in doc["surfaces"]] == [0.09, 0.3, 0.6, 1.0]
    assert all(row["j_dot_b"] < 0 for row in doc["surfaces"][:3])
    assert doc["surfaces"][3]["j_dot_b"] == 0 and doc["surfaces"][3]["error"] is None
    assert sorted(p.name for p in out_dir.iterdir()) == ["bootstrap_current.csv", "iterations.csv",
                                                         "wout_small_qa_selfconsistent.nc"]
    assert len((out_dir / "iterations.csv").read_text().splitlines()) == 2
