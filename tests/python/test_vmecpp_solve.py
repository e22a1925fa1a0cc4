"""Equilibria solved by VMEC++ in the worker, the objectives built on them, and
the simsopt objective. Solves are low resolution (li383, 16 surfaces) and
shared through module fixtures; one test solves the QA case of the issue."""
import os
import time

import numpy as np
import pytest

import vorn
from vorn.objectives import BootstrapObjective, bootstrap_residuals
from package_helpers import LI383, LP_QA

vmecpp = pytest.importorskip("vmecpp")

pytestmark = pytest.mark.filterwarnings("ignore::vorn.LibraryWarning")

SMALL = dict(max_fieldlines=16, n_eta=20)
S = [0.25, 0.5, 0.75]
QA_HELICITY = (1, 0)


def li383_input(**changes):
    return vorn.vmec_input_from_wout(LI383, ns_array=[16], **changes)


@pytest.fixture(scope="module")
def solved():
    """li383's boundary solved once; the file's own equilibrium beside it."""
    with vorn.Equilibrium.from_vmec_input(li383_input()) as eq, vorn.Equilibrium(LI383) as original:
        yield eq, original


def test_solved_equilibrium_is_served_like_a_file_and_matches_the_original(solved):
    eq, original = solved
    c = eq.coefficients(0.5, QA_HELICITY, **SMALL)
    wout = eq.source.wout_path
    assert wout.is_file() and str(wout.parent) == eq.source.workdir
    with vorn.Equilibrium(wout, grid_refinement=eq.grid_refinement) as from_file:
        assert from_file.coefficients(0.5, QA_HELICITY, **SMALL) == c
    ref = original.coefficients(0.5, QA_HELICITY, **SMALL)
    # The same boundary, flux, pressure and current: the same physics to the
    # resolution of the 16-surface solve.
    assert c.iota == pytest.approx(ref.iota, rel=2e-2)
    assert c.trapped_fraction == pytest.approx(ref.trapped_fraction, rel=1e-2)
    assert c.lambda_lc == pytest.approx(ref.lambda_lc, rel=3e-2)
    assert c.psi_tor_edge == pytest.approx(ref.psi_tor_edge, rel=1e-12)
    profile = eq.profile(S, QA_HELICITY, progress=False, **SMALL)
    assert profile.lambda_lc[1] == c.lambda_lc and not profile.errors


def test_bootstrap_residuals_weight_and_shift_lambda_lc(solved):
    eq, _ = solved
    lam = eq.profile(S, QA_HELICITY, progress=False, **SMALL).lambda_lc
    target, weights = [-5.0, -4.0, -3.0], [1.0, 2.0, 0.5]
    r = bootstrap_residuals(li383_input(), S, helicity=QA_HELICITY, target=target, weights=weights, **SMALL)
    np.testing.assert_allclose(r, np.multiply(weights, lam - np.asarray(target)), rtol=1e-9, atol=1e-12)


def test_objective_evaluates_the_changed_boundary_and_keeps_its_history():
    obj = BootstrapObjective(li383_input(), [0.5], dofs=[("rbc", 1, 1)], helicity=QA_HELICITY,
                             aspect_ratio="keep", aspect_weight=10.0, **SMALL)
    at_x0 = obj(obj.x0)
    assert at_x0.shape == (2,) and abs(at_x0[1]) < 1e-9  # the aspect ratio is the starting one
    moved = obj(obj.x0 * 1.1)
    assert moved[0] != at_x0[0] and moved[1] != 0
    assert [e.error for e in obj.history] == [None, None]
    assert obj.history[1].cost == pytest.approx(0.5 * float(moved @ moved))


def test_non_converged_solve_is_vmecpp_own_message_and_others_go_on(solved):
    eq, _ = solved
    bad = vorn.Equilibrium.from_vmec_input(li383_input(niter_array=[5]))
    with bad:
        for _ in range(2):  # the failure is kept: the second call raises at once
            start = time.perf_counter()
            with pytest.raises(vorn.VmecSolveError, match="did not converge.*ftol") as info:
                bad.coefficients(0.5, QA_HELICITY, **SMALL)
        assert time.perf_counter() - start < 5.0
        assert "fsqr" in info.value.vmecpp_message
    assert not os.path.exists(bad.source.workdir)
    # An input VMEC++ refuses only when it runs.
    with pytest.raises(vorn.VmecSolveError):
        bootstrap_residuals(vorn.vmec_input_from_wout(LI383, ns_array=[2]), [0.5], helicity=QA_HELICITY, **SMALL)
    penalised = BootstrapObjective(li383_input(niter_array=[5]), [0.5], dofs=[("zbs", 1, 1)],
                                   on_failure=1e3, **SMALL)
    assert penalised(penalised.x0).tolist() == [1e3]
    assert "did not converge" in penalised.history[0].error
    assert eq.coefficients(0.5, QA_HELICITY, **SMALL).lambda_lc < 0  # the other equilibrium goes on


def test_qa_boundary_reproduces_the_file_at_half_radius():
    # The case: the QA boundary with zero pressure and current on 16
    # then 51 surfaces; f_t and lambda_LC at s = 0.5 as from the original file
    # (f_t 0.408630, lambda_LC -7.19345 with 64 lines and 100 pitch points).
    with vorn.Equilibrium.from_wout_boundary(LP_QA) as eq:
        c = eq.coefficients(0.5, QA_HELICITY)
    assert c.trapped_fraction == pytest.approx(0.408630, rel=5e-4)
    assert c.lambda_lc == pytest.approx(-7.19345, rel=2e-3)


def test_simsopt_objective_follows_the_boundary(tmp_path):
    simsopt_compat = pytest.importorskip("vmecpp.simsopt_compat")
    from simsopt._core.util import ObjectiveFailure
    from vorn.simsopt import BootstrapLambda

    path = tmp_path / "input.li383.json"
    li383_input().save(path)
    vmec = simsopt_compat.Vmec(str(path), verbose=False)
    obj = BootstrapLambda(vmec, [0.5], helicity=QA_HELICITY, target=-4.0, **SMALL)
    first = obj.J()
    expected = bootstrap_residuals(li383_input(), [0.5], helicity=QA_HELICITY, target=-4.0, **SMALL)
    # VMEC++ run here (simsopt) or in the worker: the same input, converged to ftol.
    np.testing.assert_allclose(first, expected, atol=5e-3)
    runs = vmec.iter
    assert obj.J().tolist() == first.tolist() and vmec.iter == runs  # cached until the boundary moves
    vmec.boundary.fix_all()
    vmec.boundary.unfix("rc(1,1)")
    vmec.x = vmec.x * 1.1
    assert obj.J()[0] != first[0] and vmec.iter == runs + 1
    vmec.indata.niter_array = np.array([5])
    vmec.x = vmec.x * 1.01
    with pytest.raises(ObjectiveFailure):
        obj.J()
