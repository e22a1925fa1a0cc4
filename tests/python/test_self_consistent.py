"""Self-consistent bootstrap current with VMEC++: the link between <j·B> and
the enclosed toroidal current (checked against VMEC's own jdotb in real
files), the pressure handed to VMEC++, the loop itself on a low-resolution
reactor-scale QA, its failure modes and Ctrl-C, and the mismatch objectives."""
import shutil
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import vorn
from vorn._toroidal_current import (FINE_GRID, current_from_j_dot_b, interpolate_in_rho, pressure_fields,
                                    read_equilibrium_profiles)
from vorn.objectives import bootstrap_mismatch, mismatch_residuals
from package_helpers import ROOT, VMEC_DIR, package_env

pytestmark = pytest.mark.filterwarnings("ignore::vorn.LibraryWarning")

QA_INPUT = VMEC_DIR / "input.LandremanPaul2021_QA_reactorScale_lowres"
QA_WOUT = VMEC_DIR / "wout_LandremanPaul2021_QA_reactorScale_lowres_reference.nc"
E = 1.602176634e-19


def reference_profiles(n0=1e20, t0=12e3):
    """The drift-kinetic reference's shapes: n_e = n0 (1 - s^5), T_e = T_i = t0 (1 - s)."""
    return vorn.KineticProfiles(ne=[n0, 0, 0, 0, 0, -n0], Te=[t0, -t0])


# -- <j·B> <-> enclosed current, on VMEC's own files ------------------------------------------

@pytest.mark.parametrize("name, axis, tol", [
    ("wout_li383_low_res.nc", 0.0, 5e-3),          # stellarator, 16 surfaces
    ("wout_ITERModel_reference.nc", None, 2e-3),   # tokamak with current on the axis, 51 surfaces
    ("wout_circular_tokamak.nc", None, 6e-3),      # 17 surfaces
])
def test_current_carrying_vmec_jdotb_is_the_current_vmec_holds(name, axis, tol):
    # VMEC's jdotb comes from its prescribed current; turning it back into an
    # enclosed current must give that current (buco), sign and size.
    eq = read_equilibrium_profiles(VMEC_DIR / name)
    cur = current_from_j_dot_b(eq, eq.s_full[1:-1], eq.j_dot_b[1:-1], axis=axis)
    assert abs(eq.ctor) > 1e5
    assert cur.change_from(eq.enclosed_current, eq.s_half) < tol
    assert cur.total == pytest.approx(eq.ctor, rel=0.02)
    # The spline data VMEC++ takes: dI/ds at the knots, integrating to the total.
    fields = cur.vmec_fields()
    assert fields["ncurr"] == 1 and fields["pcurr_type"] == "cubic_spline_ip"
    assert fields["ac_aux_s"][0] == 0.0 and fields["ac_aux_s"][-1] == 1.0
    integral = np.trapezoid(np.interp(FINE_GRID, fields["ac_aux_s"], fields["ac_aux_f"]), FINE_GRID)
    assert integral == pytest.approx(fields["curtor"], rel=0.02)


def test_interpolation_in_rho_is_exact_for_cubics_in_rho_and_does_not_overshoot():
    nodes = np.linspace(0.15, 1.0, 12) ** 2
    s = np.linspace(0.0, 1.0, 301)
    # Linear in rho: reproduced everywhere, also beyond the nodes and through the axis value.
    np.testing.assert_allclose(interpolate_in_rho(nodes, 3 * np.sqrt(nodes), s, axis=0.0), 3 * np.sqrt(s),
                               atol=1e-12)
    np.testing.assert_allclose(interpolate_in_rho(nodes, 2 - np.sqrt(nodes), s), 2 - np.sqrt(s), atol=1e-12)
    # A step stays within its values (a natural spline would ring).
    step = np.where(nodes < 0.4, 1.0, 0.0)
    y = interpolate_in_rho(nodes, step, s[s >= nodes[0]])
    assert y.min() >= -1e-12 and y.max() <= 1.0 + 1e-12
    # A smooth profile with a sqrt(s) onset: close to it between the nodes.
    f = lambda x: np.sqrt(x) * (1 - x) ** 2
    inner = s[(s > 0) & (s < nodes[-1])]
    np.testing.assert_allclose(interpolate_in_rho(nodes, f(nodes), inner, axis=0.0), f(inner), atol=4e-3)


@pytest.mark.parametrize("profiles, kind", [
    (vorn.KineticProfiles(ne=[1e20, 0, 0, 0, 0, -1e20], Te=[12e3, -12e3]), "power series"),
    (vorn.KineticProfiles(ne=[2e20, -1e20], Te=[5e3, -5e3], Ti=[4e3, 0, -4e3], zeff=2.0), "power series"),
    (vorn.KineticProfiles(ne=lambda s: 1e20 * np.sqrt(1.01 - s), Te=[9e3, -9e3]), "cubic spline"),
    (vorn.KineticProfiles(ne=[1e20, -9e19], Te=[8e3, -8e3], zeff=[1.5, 0.5]), "cubic spline"),
])
def test_pressure_is_that_of_the_profiles(profiles, kind):
    fields, how = pressure_fields(profiles)
    assert how == kind and fields["pres_scale"] == 1.0 and fields["gamma"] == 0.0
    s = np.linspace(0.0, 1.0, 201)
    ne, te, ti, z = (np.asarray(v) for v in profiles.values(s))
    expected = E * ne * (te + ti / z)  # p = n_e T_e e + n_i T_i e, n_i = n_e / Z
    if how == "power series":
        np.testing.assert_allclose(np.polynomial.polynomial.polyval(s, fields["am"]), expected,
                                   rtol=1e-12, atol=1e-9 * expected.max())
    else:
        np.testing.assert_allclose(fields["am_aux_f"], E * np.interp(fields["am_aux_s"], s, ne * (te + ti / z)),
                                   rtol=2e-3)


def test_mismatch_residuals_are_scale_free_and_refuse_what_has_no_meaning():
    jb = np.array([-1e6, -2e6, -1.5e6])
    assert np.all(mismatch_residuals(jb, jb) == 0)
    r = mismatch_residuals(np.zeros(3), jb)  # no current in the equilibrium
    assert float(r @ r) == pytest.approx(1.0) and np.all(r > 0)
    np.testing.assert_allclose(mismatch_residuals(1.1 * jb, jb), mismatch_residuals(1.1e-3 * jb, 1e-3 * jb))
    np.testing.assert_allclose(mismatch_residuals(1.1 * jb, jb), 0.1 * jb / np.linalg.norm(2.1 * jb))
    for args, text in (((jb, jb[:2]), "one value per surface"), ((jb, [np.nan, 1, 2]), "finite"),
                       ((np.zeros(3), np.zeros(3)), "both zero")):
        with pytest.raises(ValueError, match=text):
            mismatch_residuals(*args)


def test_mismatch_of_a_file_is_vmec_jdotb_against_the_bootstrap_current(tmp_path):
    # The reference QA file carries no current: its jdotb is round-off, and the
    # residuals are those of J_vmec = 0 (sum of squares 1).
    import netCDF4

    s = [0.2, 0.5, 0.8]
    profiles = reference_profiles()
    wout = tmp_path / QA_WOUT.name
    shutil.copyfile(QA_WOUT, wout)
    with vorn.Equilibrium(wout) as eq:
        r = bootstrap_mismatch(eq, profiles, s, helicity=(1, 0), max_fieldlines=16, n_eta=40)
        j_bs = eq.bootstrap_current(s, profiles, (1, 0), max_fieldlines=16, n_eta=40, progress=False).j_dot_b
        with pytest.raises(TypeError, match="built already"):
            bootstrap_mismatch(eq, profiles, s, max_threads=1)
        # An optimiser rewrites the file under the same name: the warm workers hold the
        # old equilibrium, whose current must not be compared with the new file's jdotb.
        with netCDF4.Dataset(wout, "a") as d:
            d["jdotb"][:] = 1e6
        with pytest.raises(vorn.EquilibriumChangedError, match="no longer the file"):
            bootstrap_mismatch(eq, profiles, s, helicity=(1, 0), max_fieldlines=16, n_eta=40)
    with netCDF4.Dataset(QA_WOUT) as d:
        jdotb = np.asarray(d["jdotb"][:])
    ns = jdotb.size
    j_vmec = np.interp(s, np.linspace(0, 1, ns)[1:-1], jdotb[1:-1])
    np.testing.assert_allclose(r, (j_vmec - j_bs) / np.sqrt(np.sum((j_vmec + j_bs) ** 2)), rtol=1e-12)
    assert float(r @ r) == pytest.approx(1.0, abs=1e-6)


# -- the loop ---------------------------------------------------------------------------------

def small_qa_input(ns=25, mpol=5, ntor=4):
    """The reactor-scale QA boundary at a resolution that solves in seconds."""
    vmecpp = pytest.importorskip("vmecpp")
    vi = vmecpp.VmecInput.from_file(QA_INPUT)
    n0 = int(vi.ntor)
    keep = slice(n0 - ntor, n0 + ntor + 1)
    return vi.model_copy(update=dict(
        mpol=mpol, ntor=ntor, rbc=np.asarray(vi.rbc)[:mpol, keep], zbs=np.asarray(vi.zbs)[:mpol, keep],
        raxis_c=np.asarray(vi.raxis_c)[:ntor + 1], zaxis_s=np.asarray(vi.zaxis_s)[:ntor + 1],
        ns_array=np.array([12, ns]), ftol_array=np.array([1e-11, 1e-11]), niter_array=np.array([2000, 4000])))


# Five surfaces up to the boundary, few field lines, one VMEC++ thread: the loop
# in a few solves of seconds each on an idle machine. At this resolution the
# boundary is far from quasi-symmetric: its collisionless coefficient swings by
# tens of per cent as iota moves near 1/2 between solves, so the loop takes the
# quasi-symmetric factor.
LOOP = dict(surfaces=np.linspace(0.3, 1.0, 5) ** 2, helicity=(1, 0), max_fieldlines=12, n_eta=40, max_threads=1,
            coefficient="omnigenous")


@pytest.fixture(scope="module")
def loop():
    seen = []
    result = vorn.self_consistent_bootstrap(small_qa_input(), reference_profiles(), progress=seen.append, **LOOP)
    with result:
        yield result, seen


def test_loop_converges_in_few_solves_and_vmec_jdotb_is_the_bootstrap_current(loop):
    result, seen = loop
    assert result.converged and result.complete and result.change < 1e-2
    assert 2 <= result.solves <= 6
    assert seen == result.history  # the progress callable saw every solve
    assert [it.index for it in result.history] == list(range(result.solves))
    assert result.history[0].current.total == 0.0  # the first solve has no current
    # Every solve after the first starts from the last equilibrium; each reports its cost.
    assert [it.restarted for it in result.history] == [False] + [True] * (result.solves - 1)
    assert all(it.vmec_iterations > 0 and it.solve_seconds > 0 and it.current_seconds > 0 for it in result.history)
    changes = [it.change for it in result.history]
    assert all(b < a for a, b in zip(changes, changes[1:]))  # each solve closer
    # VMEC's own <j·B>, from the current the loop prescribed, is vorn's <j·B>
    # of the same equilibrium.
    s = result.bootstrap.s
    inside = (s >= 0.1) & (s <= 0.9)
    j_vorn = result.bootstrap.j_dot_b[inside]
    j_vmec = result.vmec_j_dot_b()[inside]
    assert np.all(j_vorn < 0)  # these profiles drive a negative <j·B>
    np.testing.assert_allclose(j_vmec, j_vorn, rtol=0.03)
    # The equilibrium holds what the loop set: its enclosed current and the pressure of the profiles.
    eq_profiles = read_equilibrium_profiles(result.equilibrium.source.wout_path)
    assert eq_profiles.ctor == pytest.approx(result.current.total, rel=1e-2)  # VMEC sums its own field
    assert result.current.change_from(eq_profiles.enclosed_current, eq_profiles.s_half) < 2e-2
    profiles = reference_profiles()
    # VMEC's full-grid pressure averages its half-grid values: equal to the profiles' to O(ds^2).
    p = profiles.pressure(eq_profiles.s_full)
    np.testing.assert_allclose(eq_profiles.pressure, p, rtol=0, atol=1e-2 * p.max())
    assert result.vmec_input.ncurr == 1 and result.vmec_input.pres_scale == 1.0


def test_mismatch_objective_vanishes_on_the_self_consistent_equilibrium(loop):
    result, _ = loop
    s = [0.2, 0.5, 0.8]
    r = bootstrap_mismatch(result.equilibrium, reference_profiles(), s, helicity=(1, 0), max_fieldlines=12,
                           n_eta=40, coefficient="omnigenous")
    assert np.max(np.abs(r)) < 0.02  # against 1/sqrt(3) per surface for no current at all


def test_the_solver_starts_each_solve_from_its_last_equilibrium(tmp_path):
    from vorn._vmecpp import VmecSolver, VmecSource

    vi = small_qa_input(ns=16)
    sources = []
    for name in ("a", "b"):
        (tmp_path / name).mkdir()
        sources.append(VmecSource(vi.model_dump_json(), str(tmp_path / name), 3, max_threads=1))
    solver = VmecSolver()
    try:
        first, again = (solver.solve(src) for src in sources)
    finally:
        solver.close()
    assert not first["restarted"] and again["restarted"]
    assert again["iterations"] < first["iterations"] / 5  # already in equilibrium
    a, b = (read_equilibrium_profiles(src.wout_path) for src in sources)
    np.testing.assert_allclose(b.iota, a.iota, rtol=1e-5)
    np.testing.assert_allclose(b.b_phi, a.b_phi, rtol=1e-6)


def test_too_few_solves_raise_with_the_last_equilibrium_and_history():
    with pytest.raises(vorn.SelfConsistencyError, match="raise max_iterations") as info:
        vorn.self_consistent_bootstrap(small_qa_input(ns=16), reference_profiles(), max_iterations=1,
                                       progress=False, **LOOP)
    partial = info.value.partial
    with partial:
        assert partial.solves == 1 and not partial.converged and partial.change == pytest.approx(1.0)
        assert partial.equilibrium is not None and partial.equilibrium.load()["nfp"] == 2
        assert partial.history[0].next_current.total < 0


@pytest.mark.parametrize("kwargs, error, text", [
    (dict(surfaces=[0.5]), ValueError, "at least 2"),
    (dict(surfaces=[0.5, 0.5]), ValueError, "twice"),
    (dict(surfaces=[0.0, 0.5]), ValueError, "surfaces\\[0\\]"),
    (dict(tol=0.0), ValueError, "tol"),
    # The zero-current first solve changes I_tor by exactly 1: tol >= 1 stopped there "converged".
    (dict(tol=2), ValueError, r"tol must lie in \(0, 1\).*got 2"),
    (dict(tol=1.0), ValueError, r"tol must lie in \(0, 1\)"),
    (dict(max_iterations=0), ValueError, "max_iterations"),
    (dict(knots=200), ValueError, "101"),
])
def test_bad_arguments_are_refused_before_any_solve(kwargs, error, text):
    solves = []  # the progress callable hears of every finished solve
    with pytest.raises(error, match=text):
        vorn.self_consistent_bootstrap(small_qa_input(), reference_profiles(), progress=solves.append, **kwargs)
    with pytest.raises(TypeError, match="KineticProfiles"):
        vorn.self_consistent_bootstrap(small_qa_input(), {"ne": 1e20}, progress=solves.append)
    assert solves == []


INTERRUPTED = """
import os, sys, time, warnings
import numpy as np
sys.path.insert(0, {tests!r})
import vorn
from test_self_consistent import LOOP, reference_profiles, small_qa_input
warnings.simplefilter("ignore")

def children():
    out = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{{pid}}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == os.getpid():
            out.append(int(pid))
    return out

def progress(it):
    print("solved", it.index, flush=True)

try:
    vorn.self_consistent_bootstrap(small_qa_input(ns=16), reference_profiles(), progress=progress, **LOOP)
    print("finished", flush=True)
except KeyboardInterrupt as exc:
    print("interrupted", time.monotonic(), flush=True)
    p = exc.partial
    print("partial", p.solves, p.complete, p.equilibrium is None, flush=True)
    print("children", children(), flush=True)
    print("workdirs", sorted(d for d in os.listdir({tmp!r}) if d.startswith("vorn-vmecpp-")), flush=True)
"""


def test_ctrl_c_during_a_solve_ends_it_and_keeps_the_finished_solves(tmp_path):
    code = INTERRUPTED.format(tests=str(ROOT / "tests" / "python"), tmp=str(tmp_path))
    env = {**package_env(), "TMPDIR": str(tmp_path)}
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True, env=env)
    try:
        line = proc.stdout.readline()
        assert line.split() == ["solved", "0"], line
        time.sleep(0.3)  # inside the second VMEC++ solve (a hot restart: it may be short), in its worker
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        out = proc.communicate(timeout=300)[0].splitlines()
        lines = dict(l.split(" ", 1) for l in out)
    finally:
        proc.kill()
    assert "finished" not in lines
    assert float(lines["interrupted"]) - sent < 5.0
    # The finished solves are kept: the one before the interrupt, and the second
    # one too when the interrupt came after it, while its current was computed.
    reported = 1 + sum(l.startswith("solved ") for l in out)
    solves, complete, no_equilibrium = lines["partial"].split()
    assert int(solves) in (reported, reported + 1)
    assert (complete, no_equilibrium) == ("False", "True")
    assert lines["children"].strip() == "[]"  # the solve's worker and the profile's workers are gone
    assert lines["workdirs"].strip() == "[]"  # and the working files of each equilibrium


def test_simsopt_mismatch_follows_the_vmec_object(tmp_path, monkeypatch):
    simsopt_compat = pytest.importorskip("vmecpp.simsopt_compat")
    monkeypatch.setenv("VORN_NUM_THREADS", "1")  # VMEC++ in this process: one thread beside the workers
    from simsopt._core.util import ObjectiveFailure
    from vorn.simsopt import BootstrapMismatch

    from package_helpers import LI383

    path = tmp_path / "input.li383.json"
    vorn.vmec_input_from_wout(LI383, ns_array=[16]).save(path)
    vmec = simsopt_compat.Vmec(str(path), verbose=False)
    s = [0.3, 0.6]
    obj = BootstrapMismatch(vmec, reference_profiles(), s, helicity=(1, 0), max_fieldlines=12, n_eta=40)
    first = obj.J()
    j_vmec, j_bs = obj.j_dot_b_vmec(), obj.j_dot_b_bootstrap()
    # VMEC's jdotb of the run, against vorn's current of the same wout.
    jdotb = np.asarray(vmec.wout.jdotb)
    np.testing.assert_allclose(j_vmec, np.interp(s, np.linspace(0, 1, jdotb.size)[1:-1], jdotb[1:-1]))
    np.testing.assert_allclose(first, (j_vmec - j_bs) / np.linalg.norm(j_vmec + j_bs))
    assert np.all(j_bs != 0) and np.all(np.isfinite(first))
    runs = vmec.iter
    assert obj.J().tolist() == first.tolist() and vmec.iter == runs  # cached until the boundary moves
    # New profiles: the same equilibrium, a new current (the cache of the old profiles used to stay).
    obj.profiles = reference_profiles(n0=2e20)
    assert obj.j_dot_b_bootstrap()[0] == pytest.approx(2 * j_bs[0], rel=0.2) and vmec.iter == runs
    obj.profiles = reference_profiles()
    assert obj.J().tolist() == first.tolist()
    with pytest.raises(TypeError, match="KineticProfiles"):
        obj.profiles = {"ne": 1e20}
    vmec.boundary.fix_all()
    vmec.boundary.unfix("rc(1,1)")
    vmec.x = vmec.x * 1.05
    assert obj.J()[0] != first[0] and vmec.iter == runs + 1
    vmec.indata.niter_array = np.array([5])
    vmec.x = vmec.x * 1.01
    with pytest.raises(ObjectiveFailure):
        obj.J()
    with pytest.raises(TypeError, match="KineticProfiles"):
        BootstrapMismatch(vmec, None, s)
