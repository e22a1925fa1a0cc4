"""NaN and infinite inputs to the computations: each returns the value its
rule gives or ends with its explanation record; none hangs and none crashes.

Every case runs in its own forked worker of the fuzz harness, on a mirror
field (Fourier) or on the Boozer field of the small VMEC file, and may first
write a non-finite value into a flock or one of its field lines.
"""
import math

import pytest

import fuzz_harness as fh

NAN, INF = float("nan"), float("inf")

FL, F, E1 = ("h", "flock", "list"), ("h", "fourier", "list"), ("h", "element", "list")
BFL, B = ("h", "boozer_flock", "list"), ("h", "boozer", "list")

P = "f90wrap_fieldline_mod__"
SET_FLOCK = P + "flock_of_fieldlines_t__set__"
SET_LINE = P + "fieldline_t__set__"
LINE_SETTER = {"integral_one_over_b_squared": "integral_one_over_c570",
               "integral_lambda_b_over_b_squared": "integral_lambda_b_3ad8",
               "integral_nabla_s_over_b_squared": "integral_nabla_s_o728f"}

MAKE_FLOCK = "f90wrap_make_fieldline__make_flock_of_fieldlines"
SURFACE = "f90wrap_surface_average_mod__calc_surface_averages"
LAMBDA_LC = "f90wrap_shaing_callen_mod__calc_lambda_lc"
REMAINDER = "f90wrap_shaing_callen_mod__get_non_omnigenous_remainder"
NU_STAR = "f90wrap_coefficients__calc_nu_star_crit"
OFFSET = "f90wrap_coefficients__calc_offset_coefficients"
GRADIENT = "f90wrap_coefficients__calc_gradient_scaling_factor_r_eff"
LAYER = "f90wrap_coefficients__calc_finite_boundary_layer_correction"
DEVIATION = "f90wrap_deviation__calc_deviation"


def v(x):
    return ("v", x)


def call(method, *args, world="plain", pre=()):
    return {"method": method, "world": world, "args": [("pos", f"a{k}", a) for k, a in enumerate(args)],
            "pre": list(pre)}


def set_flock(component, value):
    return ("_", call(SET_FLOCK + component, FL, v(value)))


def set_line(component, value, role=E1):
    return ("_", call(SET_LINE + LINE_SETTER.get(component, component), role, v(value)))


def set_field(component, value):
    return ("_", call("f90wrap_fourier_field__fourier_field_t__set__" + component, F, v(value)))


def fourier_field_with(fill, b_phi):
    """A Fourier field made from amplitudes of the given kind, kept as "f_bad"."""
    return ("f_bad", call("f90wrap_fourier_field__fourier_field_init", v(None), v(None), v(None),
                          ("arr", "int32", [3], "zeros", "c", False), ("arr", "int32", [3], "arange", "c", False),
                          ("arr", "float64", [3], fill, "c", False), v(0.0), v(b_phi), v(1), v(16)))


def poke_line(component, index, value):
    return ("poke", (P + "fieldline_t__array__" + component, "element", index, value))


# The computations on a flock, with finite arguments.
def computations(flock=FL, field=F, world="plain"):
    return {
        "surface": call(SURFACE, flock, world=world),
        "lambda_lc": call(LAMBDA_LC, flock, field, v(10), v(1.0), world=world),
        "remainder": call(REMAINDER, flock, field, v(10), v(1.0), world=world),
        "nu_star": call(NU_STAR, flock, v(1.0), world=world),
        "offset": call(OFFSET, flock, v(1.0), v(1.0), world=world),
        "gradient": call(GRADIENT, flock, v(1.0), v(1), world=world),
        "layer": call(LAYER, flock, field, v(1.0), v(1.0), world=world),
        "deviation": call(DEVIATION, flock, world=world),
    }


# Non-finite arguments, with the outcome the rules give where they give one:
# ("stop", text) for a stop whose record contains text, ("return", check) for
# a result, None where any clean outcome is acceptable.
def returns(check):
    return ("return", check)


def stops(text):
    return ("stop", text)


ARGUMENT_CASES = {
    "iota NaN": (call(MAKE_FLOCK, v(4), v(NAN), F, v(0.0), v(1.0), v(1.0)), stops("NaN")),
    "iota inf": (call(MAKE_FLOCK, v(4), v(INF), F, v(0.0), v(1.0), v(1.0)), None),
    "iota -inf, Boozer": (call(MAKE_FLOCK, v(4), v(-INF), B, v(1.0), v(0.0), v(3.0), world="boozer"), None),
    "iota NaN, Boozer": (call(MAKE_FLOCK, v(4), v(NAN), B, v(1.0), v(0.0), v(3.0), world="boozer"), stops("NaN")),
    "m_pol NaN": (call(MAKE_FLOCK, v(4), v(0.4), F, v(NAN), v(1.0), v(1.0)), None),
    "nfp inf": (call(MAKE_FLOCK, v(4), v(0.4), F, v(0.0), v(1.0), v(INF)), None),
    "nu_star r NaN": (call(NU_STAR, FL, v(NAN)), stops("NaN")),
    "nu_star r -inf": (call(NU_STAR, FL, v(-INF)), stops("error: major radius R must be positive.")),
    "nu_star r inf": (call(NU_STAR, FL, v(INF)), returns(lambda x: x == INF)),
    "offset r NaN": (call(OFFSET, FL, v(NAN), v(1.0)), returns(lambda x: all(map(math.isnan, x)))),
    "offset dr_datheta inf": (call(OFFSET, FL, v(1.0), v(INF)), returns(lambda x: True)),
    "gradient psi_tor_edge NaN": (call(GRADIENT, FL, v(NAN), v(1)), stops("error: dr_dAtheta is NaN.")),
    "gradient psi_tor_edge inf": (call(GRADIENT, FL, v(INF), v(1)), returns(lambda x: x == 0.0)),
    "gradient psi_tor_edge -inf": (call(GRADIENT, FL, v(-INF), v(-1)), returns(lambda x: x == 0.0)),
    "layer r NaN": (call(LAYER, FL, F, v(NAN), v(1.0)), stops("error: Lambda_S is NaN.")),
    "layer r inf": (call(LAYER, FL, F, v(INF), v(1.0)), None),
    "layer dr_datheta NaN": (call(LAYER, FL, F, v(1.0), v(NAN)), stops("error: dr_dAtheta is NaN.")),
    "layer dr_datheta inf": (call(LAYER, FL, F, v(1.0), v(INF)), None),
    "lambda_lc dr_datheta NaN": (call(LAMBDA_LC, FL, F, v(10), v(NAN)), None),
    "lambda_lc dr_datheta inf": (call(LAMBDA_LC, FL, F, v(10), v(INF)), None),
    "remainder dr_datheta NaN": (call(REMAINDER, FL, F, v(10), v(NAN)), None),
    "layer B_theta NaN": (call(LAYER, FL, F, v(1.0), v(1.0), pre=[set_field("b_theta_covariant", NAN)]),
                          stops("error: B_theta_covariant is NaN.")),
    "layer B_phi NaN": (call(LAYER, FL, F, v(1.0), v(1.0), pre=[set_field("b_phi_covariant", NAN)]),
                        stops("error: B_phi_covariant is NaN.")),
    "field b_mn NaN -> flock": (call(MAKE_FLOCK, v(4), v(0.4), ("h", "f_bad", "list"), v(0.0), v(1.0), v(1.0),
                                    pre=[fourier_field_with("special", 1.0)]), None),
    "field b_mn huge -> flock": (call(MAKE_FLOCK, v(4), v(0.4), ("h", "f_bad", "list"), v(0.0), v(1.0), v(1.0),
                                     pre=[fourier_field_with("huge", 1.0)]), None),
    "field b_phi inf -> layer": (call(LAYER, FL, ("h", "f_bad", "list"), v(1.0), v(1.0),
                                      pre=[fourier_field_with("small", INF)]), None),
    "layer dr_datheta NaN, Boozer": (call(LAYER, BFL, B, v(1.0), v(NAN), world="boozer"),
                                     stops("error: dr_dAtheta is NaN.")),
    "gradient psi_tor_edge NaN, Boozer": (call(GRADIENT, BFL, v(NAN), v(1), world="boozer"),
                                          stops("error: dr_dAtheta is NaN.")),
}

# Components overwritten with non-finite values before every computation.
FLOCK_PERTURBATIONS = {
    f"flock {c} {x}": [set_flock(c, x)]
    for c in ("iota", "m_pol", "n_tor", "nfp", "iota_p", "i_ref", "eta_b") for x in (NAN, INF)
}
LINE_PERTURBATIONS = {
    f"line {c} {x}": [set_line(c, x)]
    for c in ("xi_0", "theta_0", "phi_0", "iota", "eta_b", "delta_eta", "integral_lambda_b_over_b_squared",
              "delta_aspect_ratio", "integral_one_over_b_squared", "radial_drift",
              "integral_nabla_s_over_b_squared") for x in (NAN, INF)
}
ARRAY_PERTURBATIONS = {
    f"line {c}[{k}] {x}": [poke_line(c, k, x)]
    for c in ("phi_max", "b_max", "phi_max_error") for k in (0, 1) for x in (NAN, -INF)
}


# Outcomes the rules fix for a perturbed component.
COMPONENT_EXPECTATIONS = {
    "line integral_nabla_s_over_b_squared nan -> surface": stops("error: average sqrt_g11 is NaN."),
    "line integral_nabla_s_over_b_squared nan -> gradient": stops("error: average sqrt_g11 is NaN."),
    # NaN b_max entries are skipped in the minimum over the lines.
    "line b_max[0] nan -> nu_star": returns(math.isfinite),
    "flock eta_b nan -> nu_star": stops("error: nu_star_crit is NaN."),
    "flock i_ref nan -> nu_star": stops("error: nu_star_crit is NaN."),
    "flock iota nan -> layer": stops("error: Lambda_S is NaN."),
}


def _check(name, rec, expect):
    kind = rec["kind"]
    assert kind in ("return", "exception", "stop"), f"{name}: {rec}"
    if expect is None:
        return
    want, what = expect
    if want == "stop":
        assert kind == "stop", f"{name}: expected a stop with {what!r}, got {rec}"
        assert what in rec["stop_text"], f"{name}: {rec['stop_text']!r}"
    else:
        assert kind == "return", f"{name}: expected a result, got {rec}"
        assert what(eval(rec["value"], {"nan": NAN, "inf": INF})), f"{name}: {rec['value']}"


def _run(cases):
    names = list(cases)
    report = fh.run([cases[n][0] for n in names], batch=1, case_timeout=120.0, jobs=2)
    assert not report.failures, report.failure_text()
    for k, name in enumerate(names):
        assert k in report.records, f"{name}: no outcome"
    return names, report


def test_non_finite_arguments():
    names, report = _run(ARGUMENT_CASES)
    for k, name in enumerate(names):
        _check(name, report.records[k], ARGUMENT_CASES[name][1])


@pytest.mark.parametrize("perturbations", [FLOCK_PERTURBATIONS, LINE_PERTURBATIONS, ARRAY_PERTURBATIONS],
                         ids=["flock", "line", "line-arrays"])
def test_non_finite_components_before_every_computation(perturbations):
    cases = {}
    for pname, pre in perturbations.items():
        for cname, c in computations().items():
            c = dict(c, pre=pre)
            name = f"{pname} -> {cname}"
            cases[name] = (c, COMPONENT_EXPECTATIONS.get(name))
    names, report = _run(cases)
    for k, name in enumerate(names):
        _check(name, report.records[k], cases[name][1])
    outcomes = {report.records[k]["kind"] for k in range(len(names))}
    assert "stop" in outcomes and "return" in outcomes
