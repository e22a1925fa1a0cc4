"""Files and objects in one long-lived process: no process-wide chdir and no
temporary folders left behind, a rewritten equilibrium file is not mistaken
for the loaded one, a flock keeps its surface, package objects refuse to be
pickled or copied, and paths in any encoding are taken."""
import copy
import os
import pickle
import shutil

import pytest

import vorn
from package_helpers import LI383, LP_QA, ROOT, SHARED_S, qa_modes, run_cli, run_python, shared_boozer_field


def test_loading_changes_no_directory_and_leaves_no_temporary_folders(tmp_path):
    # A thread writes files by relative path while another loads an
    # equilibrium; a worker that the library stops leaves nothing either.
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    work = tmp_path / "work"
    work.mkdir()
    code = f"""
import os, sys, threading
sys.path.insert(0, {str(ROOT / 'tests' / 'python')!r})
import vorn
from package_helpers import LI383, flock_with_negative_covariant_factor
seen, written = set(), []
done = threading.Event()
def writer():
    k = 0
    while not done.is_set():
        seen.add(os.getcwd())
        name = f"out_{{k}}.txt"
        with open(name, "w") as f:
            f.write("x")
        written.append(name)
        k += 1
t = threading.Thread(target=writer)
t.start()
try:
    vorn.BoozerField(LI383, 0.5)
finally:
    done.set()
    t.join()
try:
    vorn.run_isolated(flock_with_negative_covariant_factor, echo=False)
except vorn.FatalLibraryError:
    pass
print("cwds", len(seen), "lost", sum(not os.path.exists(n) for n in written))
"""
    env_tmp = {"TMPDIR": str(scratch)}
    old = {k: os.environ.get(k) for k in env_tmp}
    os.environ.update(env_tmp)
    try:
        proc = run_python(code, cwd=work, timeout=300)
    finally:
        for k, v in old.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert "cwds 1 lost 0" in proc.stdout, proc.stdout[-500:]
    assert list(scratch.iterdir()) == []
    assert all(p.name.startswith("out_") for p in work.iterdir())


def test_rewritten_equilibrium_file_is_refused_not_mistaken(tmp_path):
    wout = tmp_path / "wout_opt.nc"
    shutil.copyfile(LI383, wout)
    code = f"""
import shutil, vorn
path = {str(wout)!r}
first = vorn.BoozerField(path, 0.5)
again = vorn.BoozerField(path, 0.3)      # unchanged file: shares the loaded equilibrium
print("shared", again.nfp == first.nfp)
shutil.copyfile({str(LP_QA)!r}, path)    # an optimisation loop rewrites the file
try:
    vorn.BoozerField(path, 0.5)
    print("reused stale equilibrium")
except vorn.BoozerFieldLimitError as exc:
    print("refused:", exc)
"""
    proc = run_python(code, timeout=300)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert "shared True" in proc.stdout
    assert "refused:" in proc.stdout and "changed on disk" in proc.stdout
    assert "vorn.Equilibrium" in proc.stdout


def test_flock_computes_on_its_own_surface_after_the_field_moved():
    field = shared_boozer_field()
    assert field.s == SHARED_S
    flock = vorn.Flock(field, None, 0, field.nfp, max_fieldlines=8)
    psi = field.psi_tor_edge
    before = (flock.lambda_lc(50, 1.0), flock.boundary_layer_correction(field.r, 1.0),
              flock.non_omnigenous_remainder(50, 1.0), flock.trapped_fraction(50))
    try:
        field.fix_to_surface(0.3)
        after = (flock.lambda_lc(50, 1.0), flock.boundary_layer_correction(field.r, 1.0),
                 flock.non_omnigenous_remainder(50, 1.0), flock.trapped_fraction(50))
        assert after == before
        assert flock.s == SHARED_S
        assert field.s == 0.3  # moved back to where the caller put it
        assert psi == field.psi_tor_edge
    finally:
        field.fix_to_surface(SHARED_S)


def _package_objects():
    m, n, b = qa_modes()
    field = vorn.FourierField(m, n, b, 0.0, 1.0, nfp=2, n_grid=32)
    flock = vorn.Flock(field, 0.42, 1, 0, max_fieldlines=8)
    return {"FourierField": field, "BoozerField": shared_boozer_field(), "Flock": flock,
            "FieldLine": flock[0], "SurfaceAverage": flock.surface_averages()}


@pytest.mark.parametrize("how", ["pickle", "copy", "deepcopy"])
def test_package_objects_refuse_pickling_and_copying(how):
    action = {"pickle": pickle.dumps, "copy": copy.copy, "deepcopy": copy.deepcopy}[how]
    for name, obj in _package_objects().items():
        with pytest.raises(TypeError, match="cannot be pickled or copied"):
            action(obj)
        assert not getattr(obj, "closed", False), name


def test_bytes_and_undecodable_paths_are_taken(tmp_path):
    # bytes naming the loaded file share its equilibrium in this process.
    field = vorn.BoozerField(os.fsencode(LI383), SHARED_S)
    assert field.nfp == shared_boozer_field().nfp
    # A file name that is not valid UTF-8 reaches the library intact.
    name = os.path.join(os.fsencode(tmp_path), b"wout_\xff.nc")
    shutil.copyfile(LI383, name)
    code = f"""
import os, vorn
name = {name!r}
print("nfp", vorn.BoozerField(name, 0.5).nfp, vorn.BoozerField(os.fsdecode(name), 0.5).nfp)
"""
    proc = run_python(code, timeout=300)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert "nfp 3 3" in proc.stdout


def test_cli_plot_into_missing_directory_fails_before_computing(tmp_path):
    pytest.importorskip("matplotlib")
    target = tmp_path / "missing" / "x.png"
    proc = run_cli("compute", str(LI383), "--s", "0.5", "--plot", str(target), timeout=120)
    assert proc.returncode == 2
    assert "does not exist" in proc.stderr
    assert "Transforming to Boozer coordinates" not in proc.stdout + proc.stderr


def test_threads_opening_one_file_at_once_share_one_load():
    # The flush before each library record lets the other threads run in the
    # middle of the load; all of them must end with the one equilibrium.
    code = f"""
import sys, threading, time
import vorn
class Yielding:
    def write(self, text):
        return len(text)
    def flush(self):
        time.sleep(0.001)
sys.stdout = Yielding()
results, errors = [], []
def open_field():
    try:
        results.append(vorn.BoozerField({str(LI383)!r}, 0.5).nfp)
    except BaseException as exc:
        errors.append(repr(exc))
threads = [threading.Thread(target=open_field) for _ in range(4)]
for t in threads:
    t.start()
for t in threads:
    t.join()
sys.stdout = sys.__stdout__
print("results", results, "errors", errors)
"""
    proc = run_python(code, timeout=300)
    assert proc.returncode == 0, proc.stdout[-2000:] + proc.stderr[-3000:]
    assert "results [3, 3, 3, 3] errors []" in proc.stdout, proc.stdout[-2000:]
