"""VMEC++ inputs: built from a wout file, checked before any solve, and the
mistakes a caller can make, each an exception in the caller (no solve runs)."""
import os

import netCDF4
import numpy as np
import pytest

import vorn
from vorn import _vmecpp
from vorn.objectives import BootstrapObjective
from package_helpers import ASYM, LI383, LP_QA, VMEC_DIR, run_python

vmecpp = pytest.importorskip("vmecpp")


def _wout(path):
    with netCDF4.Dataset(path) as d:
        d.set_auto_mask(False)
        return {k: np.array(d[k][...]) for k in ("nfp", "xm", "xn", "rmnc", "zmns", "phi", "presf", "ctor",
                                                 "aspect", "ntor")}


@pytest.mark.parametrize("path", [LP_QA, LI383, ASYM], ids=["QA", "li383", "asym"])
def test_input_from_wout_takes_the_boundary_flux_and_profiles(path):
    w = _wout(path)
    vi = vorn.vmec_input_from_wout(path)
    ntor = int(w["ntor"])
    n = np.rint(w["xn"] / w["nfp"]).astype(int) + ntor
    m = w["xm"].astype(int)
    np.testing.assert_array_equal(np.asarray(vi.rbc)[m, n], w["rmnc"][-1])
    np.testing.assert_array_equal(np.asarray(vi.zbs)[m, n], w["zmns"][-1])
    assert vi.phiedge == w["phi"][-1] and vi.nfp == w["nfp"]
    assert list(vi.ns_array) == list(_vmecpp.DEFAULT_NS_ARRAY) and vi.ncurr == 1
    # VMEC's aspect ratio, computed from the boundary alone.
    assert _vmecpp.aspect_ratio(vi) == pytest.approx(float(w["aspect"]), rel=1e-8)
    if np.any(w["presf"] != 0):
        assert vi.pmass_type == "line_segment"
        np.testing.assert_array_equal(vi.am_aux_f, w["presf"])
        # The enclosed current: zero on the axis, the file's total at the edge, in A.
        assert vi.pcurr_type == "line_segment_i" and vi.curtor == w["ctor"]
        assert vi.ac_aux_f[0] == 0 and vi.ac_aux_f[-1] == w["ctor"]
        assert np.all(np.sign(vi.ac_aux_f[1:]) == np.sign(w["ctor"]))
    else:  # the QA file: zero pressure and a current of round-off size are no current
        assert vi.curtor == 0 and not np.any(vi.am)


def test_changes_override_the_input_and_set_the_step_arrays():
    vi = vorn.vmec_input_from_wout(LI383, ns_array=[12, 25, 41], phiedge=0.4, mpol=3)
    assert list(vi.ns_array) == [12, 25, 41] and len(vi.ftol_array) == len(vi.niter_array) == 3
    assert vi.phiedge == 0.4 and np.shape(vi.rbc) == (3, 2 * vi.ntor + 1)
    with pytest.raises(TypeError, match="unknown VmecInput field.*nsarray"):
        vorn.vmec_input_from_wout(LI383, nsarray=[12])


@pytest.mark.parametrize("path, error, match", [
    (VMEC_DIR / "no_such_wout.nc", FileNotFoundError, "does not exist"),
    (VMEC_DIR.parent / "boozmn" / "boozmn_li383_low_res.nc", ValueError, "not a VMEC wout file"),
    (123, TypeError, "must be a path"),
], ids=["missing", "boozmn", "not-a-path"])
def test_input_from_wout_refuses_what_is_not_a_wout_file(path, error, match):
    with pytest.raises(error, match=match):
        vorn.vmec_input_from_wout(path)


def _li383(**changes):
    return vorn.vmec_input_from_wout(LI383, ns_array=[16], **changes)


def _with(vi, name, m, n, value):
    arr = np.array(getattr(vi, name))
    arr[m, n + vi.ntor] = value
    setattr(vi, name, arr)
    return vi


@pytest.mark.parametrize("change, error, match", [
    (lambda vi: _with(vi, "rbc", 2, 0, 0.8), vorn.BoundaryError, "intersects itself"),
    (lambda vi: _with(vi, "rbc", 0, 0, 0.1), vorn.BoundaryError, "R = .* <= 0"),
    (lambda vi: setattr(vi, "phiedge", 0.0) or vi, ValueError, "phiedge"),
    (lambda vi: setattr(vi, "lfreeb", True) or vi, ValueError, "fixed-boundary"),
    (lambda vi: vorn.vmec_input_from_wout(LI383, ntor=0), ValueError, "axisymmetric"),
    (lambda vi: setattr(vi, "ncurr", 3) or vi, ValueError, "(?s)VMEC\\+\\+ rejects the input.*ncurr"),
    (lambda vi: setattr(vi, "nfp", 0) or vi, ValueError, "nfp .*at least 1, got nfp = 0"),
], ids=["self-intersecting", "R<=0", "no-flux", "free-boundary", "axisymmetric", "rejected", "nfp=0"])
def test_bad_inputs_raise_in_the_caller_before_any_solve(change, error, match):
    vi = change(_li383())
    with pytest.raises(error, match=match):
        vorn.Equilibrium.from_vmec_input(vi)
    with pytest.raises(error, match=match):
        vorn.objectives.bootstrap_residuals(vi, [0.5])


def test_a_boundary_that_only_bulges_is_accepted():
    # A large but legal shaping (D-shaped, no crossing) passes the check.
    vi = _with(_li383(), "rbc", 2, 0, 0.08)
    assert _vmecpp.check_input(vi).nfp == 3


def test_from_vmec_input_reads_input_files_and_refuses_other_objects(tmp_path):
    vi = _li383()
    path = tmp_path / "input.json"
    vi.save(path)
    eq = vorn.Equilibrium.from_vmec_input(path)
    try:
        assert eq.nfp == 3 and eq.worker_pid is None  # checked, not solved yet
        assert os.path.isdir(eq.source.workdir)
        assert oct(os.stat(eq.source.workdir).st_mode & 0o777) == "0o700"
    finally:
        eq.close()
    assert not os.path.exists(eq.source.workdir)
    with pytest.raises(FileNotFoundError, match="does not exist"):
        vorn.Equilibrium.from_vmec_input(tmp_path / "input.none")
    (tmp_path / "input.bad").write_text("this is not an input\n")
    with pytest.raises(ValueError, match="cannot read"):
        vorn.Equilibrium.from_vmec_input(tmp_path / "input.bad")
    with pytest.raises(TypeError, match="vmecpp.VmecInput or the path"):
        vorn.Equilibrium.from_vmec_input({"nfp": 3})


@pytest.mark.parametrize("value, expected", [("3", 3), (" 1 ", 1), ("", None), ("0", ValueError),
                                             ("two", ValueError)])
def test_vorn_num_threads_sets_the_vmecpp_threads(monkeypatch, value, expected):
    monkeypatch.setenv("VORN_NUM_THREADS", value)
    if expected is ValueError:
        with pytest.raises(ValueError, match="VORN_NUM_THREADS must be a positive integer"):
            _vmecpp.num_threads()
        return
    cores = len(os.sched_getaffinity(0))
    assert _vmecpp.num_threads() == (expected or cores)
    eq = vorn.Equilibrium.from_vmec_input(_li383())
    with eq:
        assert eq.source.max_threads == (expected or cores)


def test_objective_dofs_aspect_ratio_and_penalty_without_a_solve():
    vi = _li383()
    obj = BootstrapObjective(vi, [0.5], dofs=[("rbc", 1, 1), ("zbs", 1, 1)], aspect_ratio="keep",
                             on_failure=10.0)
    assert obj.x0.tolist() == [vi.rbc[1, vi.ntor + 1], vi.zbs[1, vi.ntor + 1]]
    changed = obj.vmec_input(obj.x0 + [0.01, 0.0])
    assert changed.rbc[1, vi.ntor + 1] == obj.x0[0] + 0.01 and vi.rbc[1, vi.ntor + 1] == obj.x0[0]
    assert obj.aspect_target == pytest.approx(4.354967596750808, rel=1e-9)
    # A boundary that crosses itself: the penalty (no solve), the aspect residual after it.
    bad = obj(obj.x0 + [1.0, 0.0])
    assert bad[0] == 10.0 and bad[1] != 0.0 and "BoundaryError" in obj.history[-1].error
    raising = BootstrapObjective(vi, [0.5], dofs=[("rbc", 1, 1)])
    with pytest.raises(vorn.BoundaryError):
        raising([1.0])
    for dofs, match in [([("rbx", 1, 1)], "dof name"), ([("rbc", 9, 0)], "m must lie"),
                        ([("zbs", 0, 0)], "no effect"), ([("rbc", 1, 1), ("rbc", 1, 1)], "twice"),
                        ([], "empty")]:
        with pytest.raises(ValueError, match=match):
            BootstrapObjective(vi, [0.5], dofs=dofs)
    with pytest.raises(ValueError, match="one per surface"):
        BootstrapObjective(vi, [0.5, 0.6], dofs=[("rbc", 1, 1)], weights=[1, 2, 3])
    with pytest.raises(TypeError, match="unknown option"):
        vorn.objectives.bootstrap_residuals(vi, [0.5], ns_array=[16])


def test_without_vmecpp_the_error_names_the_extra():
    # The interpreter has no vmecpp (an import of it fails as for a missing package).
    result = run_python(f"""
        import sys
        sys.modules["vmecpp"] = None
        import vorn
        for call in (lambda: vorn.vmec_input_from_wout({str(LI383)!r}),
                     lambda: vorn.Equilibrium.from_wout_boundary({str(LI383)!r}),
                     lambda: vorn.objectives.bootstrap_residuals("input.json", [0.5])):
            try:
                call()
            except ImportError as exc:
                print("ImportError:", exc)
        print(vorn.Equilibrium({str(LI383)!r}).nfp)
    """)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert sum("pip install 'vorn[vmec]'" in line for line in lines) == 3, result.stdout
    assert lines[-1] == "3"
