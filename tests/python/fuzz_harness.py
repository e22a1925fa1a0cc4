"""Fuzzing of every method of the extension module.

Each case is one call of one method with generated arguments. Arguments are
described by small picklable recipes (see ``build``), so that a case
can be sent to a child process, rebuilt there with the exact layout it asks
for (non-contiguous views, read-only arrays, handles of live, destroyed or
made-up objects) and printed again when it fails.

Cases run in a child process (the "zygote") that imports the module and
builds a small world of library objects once, then forks a worker per batch.
A worker announces every case on a pipe before calling it and reports the
outcome after it, so that whatever ends the worker is attributed to the case
it was running; the zygote then forks a fresh worker for the remaining cases.
An expected stop (exit status 1 with "ERROR STOP" on standard error) thus
costs one fork, not the rest of the batch.

Outcomes:
  - a return, or a Python exception: fine;
  - exit status 1 with "ERROR STOP" on standard error: fine (a library stop);
  - exit status 255 only for the VMEC file with a single toroidal point;
  - a signal, any other exit status, or no progress within the bound of a
    case: a failure, reported with its arguments and the calls before it in
    the same worker.

Usage as a program (the long run of ``make fuzz``):
    python tests/python/fuzz_harness.py --per-method 900 [--seed N]
"""
from __future__ import annotations

import argparse
import collections
import json
import os
import pickle
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path

HERE = Path(__file__).resolve().parent
TEST_DATA = HERE.parent / "data"
VMEC_DIR = TEST_DATA / "vmec"
LI383 = str(VMEC_DIR / "wout_li383_low_res.nc")
CIRCULAR = str(VMEC_DIR / "wout_circular_tokamak.nc")
ASYM = str(VMEC_DIR / "wout_10x10_asym.nc")

# ---------------------------------------------------------------------------
# Catalogue: every method with its keyword arguments and their kinds.
# ---------------------------------------------------------------------------
FOURIER, BOOZER, LINE, FLOCK, SURF, MAXIMA = "fourier", "boozer", "line", "flock", "surf", "maxima"
ANY_FIELD = (FOURIER, BOOZER)

# Argument kinds (mirroring the module's argument classes).
INSTANCE, REAL, INT, LOGICAL = "instance", "real", "int", "logical"
REAL_IN, REAL_OUT, INT_IN, STRING = "real_in", "real_out", "int_in", "string"
HANDLE, VALUE_HANDLE = "handle", "value_handle"
P_DOUBLE, P_INT, P_BOOL, UNUSED = "p_double", "p_int", "p_bool", "unused"


@dataclass(frozen=True)
class A:
    name: str
    kind: str
    types: tuple = ()
    optional: bool = False
    role: str = ""  # meaning of a number, for the generator ("size", "order", ...)


@dataclass
class M:
    name: str
    args: list = field(default_factory=list)
    worlds: tuple = ("plain", "boozer")


def _catalogue():
    ms = []
    eh = "f90wrap_error_handling__"
    ms.append(M(eh + "set_unsafe_mode", [A("value", LOGICAL)]))
    ms.append(M(eh + "reset_failed_check_counter"))
    ms.append(M(eh + "did_fail_any_sanity_check"))

    ms.append(M("f90wrap_fourier_field__fourier_field_init", [
        A("f90wrap_n0", INT, optional=True), A("f90wrap_n1", INT, optional=True),
        A("f90wrap_n2", INT, optional=True), A("m", INT_IN, optional=True, role="mode"),
        A("n", INT_IN, optional=True, role="mode"), A("b_mn", REAL_IN, optional=True, role="amp"),
        A("b_theta_covariant", REAL, optional=True), A("b_phi_covariant", REAL, optional=True),
        A("nfp", INT, optional=True, role="nfp"), A("n_grid", INT, optional=True, role="n_grid")]))

    def field_ops(prefix, names):
        s = A("self", INSTANCE, ANY_FIELD)
        th, ph = A("theta", REAL, role="angle"), A("phi", REAL, role="angle")
        out = A("db_dx", REAL_OUT)
        return [M(prefix + names[0], [s, th, ph]), M(prefix + names[1], [s, th, ph, out]),
                M(prefix + names[2], [s, th, ph, out]), M(prefix + names[3], [s, th, ph]),
                M(prefix + names[4], [s]), M(prefix + names[5], [s])]

    ms += field_ops("f90wrap_fourier_field__", [
        "compute_b_mod__binding__fourier_field_t", "compute_b_and_db_dx__binding__fourie42a9",
        "compute_b_sqrtg_db_dx__binding__four1e51", "compute_nabla_s__binding__fourier_fi8d29",
        "rel_accuracy_b__binding__fourier_field_t", "get_covariant_components__binding__f0a87"])

    fl = A("flock", INSTANCE, (FLOCK,))
    fd = A("field", INSTANCE, ANY_FIELD)
    ms += [
        M("f90wrap_make_fieldline__make_flock_of_fieldlines", [
            A("max_n_fieldlines", INT, role="n_lines"), A("iota", REAL, role="iota"), fd,
            A("m_pol", REAL, role="helicity"), A("n_tor", REAL, role="helicity"),
            A("nfp", REAL, role="nfp"), A("split_maxima", INT, optional=True)]),
        M("f90wrap_surface_average_mod__calc_surface_averages", [fl]),
        M("f90wrap_shaing_callen_mod__calc_lambda_lc",
          [fl, fd, A("n_eta", INT, role="n_eta"), A("dr_datheta", REAL)]),
        M("f90wrap_shaing_callen_mod__get_non_omnigenous_remainder",
          [fl, fd, A("n_eta", INT, role="n_eta"), A("dr_datheta", REAL)]),
        M("f90wrap_coefficients__calc_nu_star_crit", [fl, A("r", REAL)]),
        M("f90wrap_coefficients__calc_offset_coefficients", [fl, A("r", REAL), A("dr_datheta", REAL)]),
        M("f90wrap_coefficients__calc_gradient_scaling_factor_r_eff",
          [fl, A("psi_tor_edge", REAL), A("sign_sqrtg", INT, role="sign")]),
        M("f90wrap_coefficients__calc_finite_boundary_layer_correction",
          [fl, fd, A("r", REAL), A("dr_datheta", REAL)]),
        M("f90wrap_deviation__calc_deviation", [fl]),
    ]

    ms += [M("f90wrap_fieldline_mod__fieldline_t_initialise"),
           M("f90wrap_surface_average_mod__surface_average_t_initialise"),
           M("f90wrap_make_fieldline__maxima_t_initialise")]
    for name, t in [("f90wrap_fourier_field__fourier_field_t_finalise", FOURIER),
                    ("f90wrap_fieldline_mod__flock_of_fieldlines_t_finalise", FLOCK),
                    ("f90wrap_fieldline_mod__fieldline_t_finalise", LINE),
                    ("f90wrap_surface_average_mod__surface_average_t_finalise", SURF),
                    ("f90wrap_make_fieldline__maxima_t_finalise", MAXIMA),
                    ("f90wrap_boozer_field__boozer_field_t_finalise", BOOZER)]:
        ms.append(M(name, [A("this", INSTANCE, (t,))]))
    ms.append(M("f90wrap_boozer_field__boozer_field_t_initialise"))

    def comps(prefix, t, items):
        out = []
        for comp, kind, getter_suffix, setter_suffix in items:
            g = prefix + "__get__" + (getter_suffix or comp)
            s = prefix + "__set__" + (setter_suffix or comp)
            out.append(M(g, [A("handle", HANDLE, (t,))]))
            out.append(M(s, [A("handle", HANDLE, (t,)), A(comp, kind, role=comp)]))
        return out

    R, I, B = P_DOUBLE, P_INT, P_BOOL
    ms += comps("f90wrap_fourier_field__fourier_field_t", FOURIER, [
        ("initialized", B, None, None), ("nfp", R, None, None), ("b_theta_covariant", R, None, None),
        ("b_phi_covariant", R, None, None), ("n_grid", I, None, None), ("mn_max", I, None, None)])
    ms += comps("f90wrap_fieldline_mod__flock_of_fieldlines_t", FLOCK, [
        (c, R, None, None) for c in ("iota", "m_pol", "n_tor", "nfp", "iota_p", "i_ref", "eta_b")])
    ms += comps("f90wrap_fieldline_mod__fieldline_t", LINE, [
        ("xi_0", R, None, None), ("theta_0", R, None, None), ("phi_0", R, None, None),
        ("iota", R, None, None), ("eta_b", R, None, None), ("delta_eta", R, None, None),
        ("integral_lambda_b_over_b_squared", R, "integral_lambda_b_35fa", "integral_lambda_b_3ad8"),
        ("delta_aspect_ratio", R, None, None),
        ("integral_one_over_b_squared", R, "integral_one_over_a7fb", "integral_one_over_c570"),
        ("radial_drift", R, None, None),
        ("integral_nabla_s_over_b_squared", R, "integral_nabla_s_o78e4", "integral_nabla_s_o728f")])
    ms += comps("f90wrap_surface_average_mod__surface_average_t", SURF, [
        ("normalization", R, "normalb3be", "normal3fe3"), ("b_squared", R, None, None),
        ("lambda_b", R, None, None), ("nabla_s", R, None, None)])
    ms += comps("f90wrap_make_fieldline__maxima_t", MAXIMA, [("n", I, None, None)])
    ms += comps("f90wrap_boozer_field__boozer_field_t", BOOZER, [
        ("fixed_to_surface", B, None, None), ("fixed_stor", R, None, None), ("nfp", R, None, None),
        ("psi_tor_edge", R, None, None), ("r", R, None, None)])

    for comp in ("phi_max", "phi_max_error", "b_max"):
        ms.append(M("f90wrap_fieldline_mod__fieldline_t__array__" + comp,
                    [A("handle", HANDLE, (LINE,), optional=True)]))
    for comp in ("phi", "b", "b_error", "phi_error"):
        ms.append(M("f90wrap_make_fieldline__maxima_t__array__" + comp,
                    [A("handle", HANDLE, (MAXIMA,), optional=True)]))
    fp = "f90wrap_fieldline_mod__flock_of_fieldlines_t__array_"
    ms += [M(fp + "len__fidbe7", [A("handle", HANDLE, (FLOCK,))]),
           M(fp + "getitem1fb5", [A("handle", HANDLE, (FLOCK,)), A("index", P_INT, role="index")]),
           M(fp + "setitemca52", [A("handle", HANDLE, (FLOCK,)), A("index", P_INT, role="index"),
                                  A("value", VALUE_HANDLE, (LINE,))])]

    ms += field_ops("f90wrap_boozer_field__", [
        "compute_b_mod__binding__boozer_field_t", "compute_b_and_db_dx__binding__boozer_95ea",
        "compute_b_sqrtg_db_dx__binding__booze2b3f", "compute_nabla_s__binding__boozer_field_t",
        "rel_accuracy_b__binding__boozer_field_t", "get_covariant_components__binding__bo0dee"])
    bz = A("self", INSTANCE, (BOOZER,))
    ms += [
        M("f90wrap_boozer_field__boozer_field_init__binding__boozer_fic826", [
            bz, A("vmec_file", STRING), A("radial_spline_order", INT, optional=True, role="order"),
            A("angular_spline_order", INT, optional=True, role="order"),
            A("grid_refinement", INT, optional=True, role="refinement")], worlds=("plain",)),
        M("f90wrap_boozer_field__fix_to_surface__binding__boozer_field_t", [bz, A("stor", REAL, role="stor")]),
        M("f90wrap_boozer_field__get_iota__binding__boozer_field_t", [bz, A("stor", REAL, role="stor")]),
        M("f90wrap_boozer_field__evaluate__binding__boozer_field_t", [
            bz, A("x", REAL_IN, role="x"), A("bder", REAL_OUT), A("hcovar", REAL_OUT),
            A("hctrvr", REAL_OUT), A("hcurl", REAL_OUT)]),
    ]
    return {m.name: m for m in ms}


CATALOGUE = _catalogue()
# Declared optional for the parser, required by the method itself.
BODY_REQUIRED = ("m", "n", "b_mn", "b_theta_covariant", "b_phi_covariant")

# ---------------------------------------------------------------------------
# Building arguments from their recipes (runs in the worker).
# ---------------------------------------------------------------------------


class _WithHandle:
    def __init__(self, handle):
        self._handle = handle

    def __repr__(self):
        return f"WithHandle({self._handle!r})"


class _RaisingHandle:
    @property
    def _handle(self):
        raise RuntimeError("handle attribute fails")


class _BadSequence:
    """A sequence whose items cannot be read."""

    def __len__(self):
        return 4

    def __getitem__(self, i):
        raise IndexError(i) if i >= 4 else ZeroDivisionError("item")


class _BadNumber:
    def __float__(self):
        raise ArithmeticError("float")

    def __index__(self):
        raise ArithmeticError("index")

    def __int__(self):
        raise ArithmeticError("int")


class _Indexable:
    def __index__(self):
        return 3

    def __float__(self):
        return 0.25


class _FalsyRaising:
    def __bool__(self):
        raise ValueError("truth")

    def __float__(self):
        return 1.0


_WEIRD = {
    "dict": lambda: {"a": 1},
    "set": lambda: {1, 2, 3, 4},
    "object": lambda: object(),
    "raising_handle": lambda: _RaisingHandle(),
    "bad_sequence": lambda: _BadSequence(),
    "bad_number": lambda: _BadNumber(),
    "indexable": lambda: _Indexable(),
    "falsy_raising": lambda: _FalsyRaising(),
    "range4": lambda: range(4),
    "generator": lambda: (i for i in range(4)),
    "bytearray": lambda: bytearray(b"abcd"),
    "memoryview": lambda: memoryview(b"abcd"),
    "complex": lambda: 1 + 2j,
    "fraction": lambda: __import__("fractions").Fraction(1, 3),
    "decimal_nan": lambda: __import__("decimal").Decimal("NaN"),
    "surrogate_str": lambda: "bad\udcff",
    "nul_str": lambda: "a\x00b",
    "dir": lambda: "/tmp",
    "missing_file": lambda: "/nonexistent/wout.nc",
    "li383": lambda: LI383,
    "circular": lambda: CIRCULAR,
    "asym": lambda: ASYM,
}


def _array(np, dtype, shape, fill, layout, readonly):
    dt = np.dtype(dtype)
    size = 1
    for s in shape:
        size *= s
    if dt.kind in "SU":
        base = np.array([f"{k % 7}.5" if fill != "special" else "x" for k in range(size)], dtype=dt)
    elif dt.kind == "O":
        base = np.array([[1, 2.5, None, "a"][k % 4] for k in range(size)] + [None], dtype=object)[:size]
    else:
        pool = {
            "zeros": [0.0], "ones": [1.0], "arange": None,
            "special": [float("nan"), float("inf"), -float("inf"), -0.0, 5e-324, 1e308, -1.0],
            "huge": [2.0**31, -2.0**31 - 1, 1e300, 2.0**63],
            "small": [0.0, 1.0, -1.0, 2.0, 0.2, -0.2],
        }[fill]
        vals = [float(k) for k in range(size)] if pool is None else [pool[k % len(pool)] for k in range(size)]
        with np.errstate(all="ignore"):
            if dt.kind in "iub":
                safe = [0.0 if (v != v or abs(v) == float("inf")) else v for v in vals]
                info = np.iinfo(dt) if dt.kind in "iu" else None
                if info is not None:
                    safe = [min(max(v, float(info.min)), float(info.max)) for v in safe]
                    base = np.array([int(v) for v in safe], dtype=object).astype(dt)
                else:
                    base = np.array(safe, dtype=float).astype(dt)
            elif dt.kind in "mM":
                base = np.arange(size).astype(dt)
            else:
                base = np.array(vals, dtype=float).astype(dt)
    shape = tuple(shape)
    if layout == "strided" and len(shape) >= 1:
        big_shape = shape[:-1] + (2 * shape[-1],)
        big = np.zeros(big_shape, dtype=dt) if dt.kind != "O" else np.empty(big_shape, dtype=object)
        big[..., ::2] = base.reshape(shape)
        a = big[..., ::2]
    elif layout == "reversed" and len(shape) >= 1:
        a = base.reshape(shape)[::-1]
    elif layout == "fortran":
        a = np.asfortranarray(base.reshape(shape))
    elif layout == "broadcast" and len(shape) >= 1 and size > 0:
        a = np.broadcast_to(base.reshape(shape)[:1], shape)
    else:
        a = base.reshape(shape)
    if readonly and a.flags.writeable:
        a.flags.writeable = False
    return a


def build(recipe, world):
    """Builds the Python object a recipe describes."""
    import numpy as np

    tag = recipe[0]
    if tag == "v":
        return recipe[1]
    if tag == "list":
        return [build(s, world) for s in recipe[1]]
    if tag == "tuple":
        return tuple(build(s, world) for s in recipe[1])
    if tag == "np_scalar":
        with np.errstate(all="ignore"):
            return np.dtype(recipe[1]).type(recipe[2])
    if tag == "arr":
        return _array(np, *recipe[1:])
    if tag == "h":
        role, form = recipe[1], recipe[2]
        h = world.get(role, [0, 0, 0, 0])
        if form == "tuple":
            return tuple(h)
        if form == "obj":
            return _WithHandle(list(h))
        if form == "ndarray":
            return np.array(h, dtype=np.int64)
        if form == "obj_tuple":
            return _WithHandle(tuple(h))
        return list(h)
    if tag == "obj":
        return _WithHandle(build(recipe[1], world))
    if tag == "weird":
        return _WEIRD[recipe[1]]()
    raise ValueError(f"unknown recipe {recipe!r}")


def describe(recipe):
    """A compact, readable form of a recipe for reports."""
    tag = recipe[0]
    if tag == "v":
        return repr(recipe[1])
    if tag in ("list", "tuple"):
        inner = ", ".join(describe(s) for s in recipe[1])
        return f"[{inner}]" if tag == "list" else f"({inner})"
    if tag == "np_scalar":
        return f"np.{recipe[1]}({recipe[2]!r})"
    if tag == "arr":
        _, dtype, shape, fill, layout, ro = recipe
        return f"array({dtype}, shape={tuple(shape)}, fill={fill}, layout={layout}{', readonly' if ro else ''})"
    if tag == "h":
        return f"handle<{recipe[1]}:{recipe[2]}>"
    if tag == "obj":
        return f"WithHandle({describe(recipe[1])})"
    if tag == "weird":
        return f"<{recipe[1]}>"
    return repr(recipe)


def describe_case(case):
    parts = []
    for mode, name, recipe in case["args"]:
        if mode == "pos":
            parts.append(describe(recipe))
        else:
            parts.append(f"{name}={describe(recipe)}")
    text = f"[{case['world']}] {case['method']}({', '.join(parts)})"
    pre = [describe_case(c) if n != "poke" else f"poke{c!r}" for n, c in case.get("pre", [])]
    return (" then ".join(pre) + " then " + text) if pre else text


# ---------------------------------------------------------------------------
# The world of library objects a worker starts from.
# ---------------------------------------------------------------------------


def mirror_field(v, np, n_grid=32):
    return v.f90wrap_fourier_field__fourier_field_init(
        m=np.array([0, 0], dtype=np.int32), n=np.array([0, 1], dtype=np.int32),
        b_mn=np.array([1.0, -0.2]), b_theta_covariant=0.0, b_phi_covariant=1.0, nfp=1, n_grid=n_grid)


def build_world(kind):
    """Live objects of every type, destroyed ones, and made-up handles."""
    import numpy as np
    import _vorn as v

    w = {}
    w[FOURIER] = mirror_field(v, np)
    w[FLOCK], _ = v.f90wrap_make_fieldline__make_flock_of_fieldlines(4, 0.4, w[FOURIER], 0.0, 1.0, 1.0)
    w["element"] = v.f90wrap_fieldline_mod__flock_of_fieldlines_t__array_getitem1fb5(w[FLOCK], 1)
    w[LINE] = v.f90wrap_fieldline_mod__fieldline_t_initialise()
    w[MAXIMA] = v.f90wrap_make_fieldline__maxima_t_initialise()
    w[SURF] = v.f90wrap_surface_average_mod__calc_surface_averages(w[FLOCK])
    w[BOOZER] = v.f90wrap_boozer_field__boozer_field_t_initialise()
    if kind == "boozer":
        sys.stdout.flush()
        v.f90wrap_boozer_field__boozer_field_init__binding__boozer_fic826(w[BOOZER], LI383)
        v.f90wrap_boozer_field__fix_to_surface__binding__boozer_field_t(w[BOOZER], 0.5)
        iota = v.f90wrap_boozer_field__get_iota__binding__boozer_field_t(w[BOOZER], 0.5)
        w["boozer_flock"], _ = v.f90wrap_make_fieldline__make_flock_of_fieldlines(
            4, iota, w[BOOZER], 1.0, 0.0, 3.0)
    # Destroyed objects of every type.
    old_field = mirror_field(v, np, n_grid=8)
    old_flock, _ = v.f90wrap_make_fieldline__make_flock_of_fieldlines(2, 0.4, w[FOURIER], 0.0, 1.0, 1.0)
    w["stale_element"] = v.f90wrap_fieldline_mod__flock_of_fieldlines_t__array_getitem1fb5(old_flock, 1)
    old_line = v.f90wrap_fieldline_mod__fieldline_t_initialise()
    old_max = v.f90wrap_make_fieldline__maxima_t_initialise()
    old_surf = v.f90wrap_surface_average_mod__surface_average_t_initialise()
    old_booz = v.f90wrap_boozer_field__boozer_field_t_initialise()
    v.f90wrap_fourier_field__fourier_field_t_finalise(old_field)
    v.f90wrap_fieldline_mod__flock_of_fieldlines_t_finalise(old_flock)
    v.f90wrap_fieldline_mod__fieldline_t_finalise(old_line)
    v.f90wrap_make_fieldline__maxima_t_finalise(old_max)
    v.f90wrap_surface_average_mod__surface_average_t_finalise(old_surf)
    v.f90wrap_boozer_field__boozer_field_t_finalise(old_booz)
    w.update({"stale_" + FOURIER: old_field, "stale_" + FLOCK: old_flock, "stale_" + LINE: old_line,
              "stale_" + MAXIMA: old_max, "stale_" + SURF: old_surf, "stale_" + BOOZER: old_booz})
    # Made-up handles: zero, a neighbour of a live address, words 3 and 4 set.
    w["zero"] = [0, 0, 0, 0]
    f = w[FOURIER]
    w["neighbour"] = [f[0] + 8, f[1], 0, 0]
    w["high_words"] = [f[0], f[1], 1, 0]
    w["made_up"] = [0x1234, 0x7F00, 0, 0]
    return w


ROLES_OF = {FOURIER: [FOURIER], BOOZER: [BOOZER], LINE: [LINE, "element"], FLOCK: [FLOCK, "boozer_flock"],
            SURF: [SURF], MAXIMA: [MAXIMA]}
BAD_ROLES = ["zero", "neighbour", "high_words", "made_up", "stale_element"] + [
    "stale_" + t for t in (FOURIER, BOOZER, LINE, FLOCK, SURF, MAXIMA)]

# ---------------------------------------------------------------------------
# Worker and zygote (run in child processes).
# ---------------------------------------------------------------------------


def _outcome_of_exception(exc):
    return {"kind": "exception", "type": type(exc).__name__, "text": str(exc)[:200]}


def _run_case(v, world, case):
    # Calls that prepare the state of the world first (their results are
    # kept in the world under the given names).
    for name, pre in case.get("pre", []):
        if name == "poke":
            # Writes a value through the address an array helper reports,
            # as a NumPy view of the component would.
            import ctypes

            helper, role, index, value = pre
            _, _, extent, address = getattr(v, helper)(world[role])
            if not 0 <= index < extent[0]:
                raise IndexError(index)
            ctypes.c_double.from_address(address + 8 * index).value = value
            continue
        world[name] = _run_case(v, world, pre)
    fn = getattr(v, case["method"])
    pos, kw = [], {}
    for mode, name, recipe in case["args"]:
        value = build(recipe, world)
        if mode == "pos":
            pos.append(value)
        else:
            kw[name] = value
    return fn(*pos, **kw)


def _worker(world, cases, start, stop, wfd):
    import _vorn as v

    out = os.fdopen(wfd, "w", buffering=1)
    for j in range(start, stop):
        out.write(f"S {j}\n")
        out.flush()
        try:
            value = _run_case(v, world, cases[j])
            res = {"kind": "return", "value": repr(value)[:200]}
        except BaseException as exc:  # noqa: BLE001 - every exception is a fine outcome
            res = _outcome_of_exception(exc)
        out.write(f"D {j} {json.dumps(res)}\n")
        out.flush()
    out.close()
    # Leave without running finalisers of the world: the zygote owns it.
    os._exit(0)


def _tail(path, n=1200):
    try:
        data = Path(path).read_bytes()
    except OSError:
        return ""
    return data[-n:].decode("utf-8", "replace")


def argument(case, name):
    """The built value of a named argument of a case, or None when absent."""
    m = CATALOGUE[case["method"]]
    for k, (mode, n, recipe) in enumerate(case["args"]):
        if n == name:
            try:
                return build(recipe, {})
            except Exception:  # noqa: BLE001 - unbuildable outside a worker
                return None
    return None


BOOZER_INIT = "f90wrap_boozer_field__boozer_field_init__binding__boozer_fic826"


def allowed_255(case):
    """Exit status 255 belongs to the VMEC file with one toroidal point."""
    if case["method"] != BOOZER_INIT:
        return False
    path = argument(case, "vmec_file")
    if isinstance(path, bytes):
        path = path.decode("utf-8", "replace")
    return isinstance(path, str) and path.endswith("wout_circular_tokamak.nc")


def _int_arg(case, name):
    x = argument(case, name)
    try:
        import numpy as np

        if isinstance(x, np.ndarray) and x.size == 1:
            x = x.reshape(-1)[0]
        return int(x) if not isinstance(x, (str, bytes)) else None
    except Exception:  # noqa: BLE001
        return None


# Faults that are known and not yet fixed: a failure that matches one of
# these is counted as "known" instead of failing the run. Each one should
# have its own strict expected-failure test next to the fuzz test.
KNOWN_FAULTS = {
    # "description": lambda case, why: True when the failure is this fault,
}


def known_fault(case, why):
    for text, matches in KNOWN_FAULTS.items():
        try:
            if matches(case, why):
                return text
        except Exception:  # noqa: BLE001
            pass
    return None


def zygote(world_kind, cases_path, results_path, batch, case_timeout, mem_limit):
    import resource

    import numpy  # noqa: F401 - imported before forking
    import _vorn  # noqa: F401

    if mem_limit:
        resource.setrlimit(resource.RLIMIT_AS, (mem_limit, mem_limit))
    with open(cases_path, "rb") as f:
        cases = pickle.load(f)
    world = build_world(world_kind)
    results = open(results_path, "w", buffering=1)
    tmpdir = tempfile.mkdtemp(prefix="worker-", dir=os.getcwd())
    i = 0
    while i < len(cases):
        stop = min(i + batch, len(cases))
        r, wfd = os.pipe()
        out_path = os.path.join(tmpdir, "stdout")
        err_path = os.path.join(tmpdir, "stderr")
        sys.stdout.flush()
        sys.stderr.flush()
        pid = os.fork()
        if pid == 0:
            try:
                os.close(r)
                fo = os.open(out_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
                fe = os.open(err_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
                os.dup2(fo, 1)
                os.dup2(fe, 2)
                os.chdir(tmpdir)  # side files of the Boozer load land here
                _worker(world, cases, i, stop, wfd)
            finally:
                os._exit(70)
        os.close(wfd)
        reader = os.fdopen(r, "r")
        running, done = None, set()
        hung = False
        buf = ""
        while True:
            ready, _, _ = select.select([reader], [], [], case_timeout)
            if not ready:
                hung = True
                os.kill(pid, signal.SIGKILL)
                break
            chunk = os.read(reader.fileno(), 65536).decode()
            if not chunk:
                break
            buf += chunk
            while "\n" in buf:
                line, buf = buf.split("\n", 1)
                if line.startswith("S "):
                    running = int(line[2:])
                elif line.startswith("D "):
                    j, payload = line[2:].split(" ", 1)
                    j = int(j)
                    rec = json.loads(payload)
                    rec["index"] = j
                    results.write(json.dumps(rec) + "\n")
                    done.add(j)
                    running = None
        reader.close()
        _, status = os.waitpid(pid, 0)
        if running is not None:
            case = cases[running]
            rec = {"index": running}
            if hung:
                rec.update(kind="failure", why=f"no progress within {case_timeout} s (hang)")
            elif os.WIFSIGNALED(status):
                rec.update(kind="failure", why=f"signal {os.WTERMSIG(status)}")
            else:
                code = os.WEXITSTATUS(status)
                err = _tail(err_path)
                if code == 1 and "ERROR STOP" in err:
                    rec.update(kind="stop")
                elif code == 255 and allowed_255(case):
                    rec.update(kind="exit255")
                else:
                    rec.update(kind="failure", why=f"exit status {code}")
            if rec["kind"] == "failure":
                rec["stdout"] = _tail(out_path)
                rec["stderr"] = _tail(err_path)
                rec["history"] = list(range(i, running))
            else:
                rec["stop_text"] = _tail(out_path, 600)
            results.write(json.dumps(rec) + "\n")
            i = running + 1
        elif len(done) < stop - i or os.WIFSIGNALED(status) or os.WEXITSTATUS(status) != 0:
            # Died between cases: attribute to the last completed one.
            last = max(done) if done else i
            results.write(json.dumps({"index": last, "kind": "failure", "after": True,
                                      "why": f"worker ended with status {status} between cases",
                                      "stderr": _tail(err_path)}) + "\n")
            i = (max(done) + 1) if done else i + 1
        else:
            i = stop
    results.close()
    os._exit(0)


# ---------------------------------------------------------------------------
# Case generation (hypothesis) and the run (in the parent).
# ---------------------------------------------------------------------------

INT32_EDGES = [0, 1, 2, -1, 2**31 - 1, -(2**31), 2**31, 2**32, 2**32 + 3, 2**63, -(2**63) - 1,
               2**64 + 1, 10**30]
NUMERIC_DTYPES = ["bool", "int8", "uint8", "int16", "uint16", "int32", "uint32", "int64", "uint64",
                  "float16", "float32", "float64", "longdouble", "complex64", "complex128"]
OTHER_DTYPES = ["S6", "U6", "O", "datetime64[s]", "timedelta64[s]"]


def strategies():
    """Hypothesis strategies, built lazily so that workers need no hypothesis."""
    from hypothesis import strategies as st

    def v(x):
        return ("v", x)

    floats = st.one_of(
        st.floats(allow_nan=True, allow_infinity=True, allow_subnormal=True),
        st.sampled_from([float("nan"), float("inf"), -float("inf"), -0.0, 5e-324, 2.2250738585072014e-308,
                         1e308, -1e308, 0.0, 1.0, 0.5, -1.0, 1e-12])).map(v)
    big_ints = st.one_of(st.integers(-10, 64), st.sampled_from(INT32_EDGES),
                         st.integers(-(2**70), 2**70)).map(v)

    def numpy_scalar():
        return st.tuples(st.sampled_from(["float64", "float32", "int32", "int64", "uint8", "bool",
                                          "complex128", "float16"]),
                         st.sampled_from([0, 1, -1, 3, 2**31 - 1])).map(lambda t: ("np_scalar", *t))

    def arrays(dtypes=None, shapes=None, fills=None):
        dtypes = st.sampled_from(NUMERIC_DTYPES + OTHER_DTYPES) if dtypes is None else dtypes
        shapes = st.lists(st.integers(0, 4), min_size=0, max_size=4) if shapes is None else shapes
        fills = st.sampled_from(["zeros", "ones", "arange", "special", "huge", "small"]) if fills is None else fills
        return st.tuples(dtypes, shapes, fills,
                         st.sampled_from(["c", "c", "fortran", "strided", "reversed", "broadcast"]),
                         st.booleans()).map(lambda t: ("arr", *t))

    weird = st.sampled_from(sorted(_WEIRD)).map(lambda n: ("weird", n))
    junk = st.one_of(
        st.just(v(None)), st.text(max_size=8).map(v), st.binary(max_size=8).map(v),
        st.lists(st.integers(-3, 3), max_size=5).map(v), weird, arrays(), numpy_scalar(),
        floats, big_ints, st.booleans().map(v))

    def handle_for(types):
        good = [r for t in types for r in ROLES_OF[t]]
        wrong = [r for t in ROLES_OF for r in ROLES_OF[t] if t not in types]
        forms = st.sampled_from(["list", "list", "tuple", "obj", "obj_tuple", "ndarray"])
        made_words = st.lists(st.one_of(st.integers(-(2**31), 2**31 - 1), st.sampled_from(INT32_EDGES)),
                              min_size=0, max_size=6).map(lambda ws: ("list", [v(w) for w in ws]))
        odd_words = st.lists(junk, min_size=4, max_size=4).map(lambda ws: ("list", ws))
        return st.one_of(
            st.tuples(st.sampled_from(good), forms).map(lambda t: ("h", *t)),
            st.tuples(st.sampled_from(good), forms).map(lambda t: ("h", *t)),
            st.tuples(st.sampled_from(wrong + BAD_ROLES), forms).map(lambda t: ("h", *t)),
            made_words, odd_words, made_words.map(lambda s: ("obj", s)), junk)

    def good_number(a):
        """Plausible values for a scalar of the given role, with its edges."""
        role = a.role
        if role in ("n_lines",):
            return st.sampled_from([4, 1, 2, 3, 5, 8, 0, -1, -5, 2**31 - 1, -(2**31)]).map(v)
        if role == "n_eta":
            return st.sampled_from([10, 0, 1, 2, 3, 50, -1, -(2**31), 2**31 - 1]).map(v)
        if role == "n_grid":
            return st.sampled_from([16, 0, 1, 2, 3, 5, 33, -1, -(2**31), 2**31 - 1, 100000]).map(v)
        if role in ("order",):
            return st.sampled_from([5, 3, 4, 0, 1, 2, 6, 7, -1, 2**31 - 1, -(2**31)]).map(v)
        if role == "refinement":
            return st.sampled_from([3, 1, 2, 0, -1, 2**31 - 1, -(2**31)]).map(v)
        if role in ("nfp",):
            return st.sampled_from([1, 2, 3, 0, -1, 0.5, float("nan"), float("inf"), 2**31 - 1]).map(v)
        if role == "helicity":
            return st.sampled_from([0.0, 1.0, -1.0, 2.0, 0.5, float("nan"), float("inf"), 1e308]).map(v)
        if role == "iota":
            return st.sampled_from([0.4, 0.41, -0.3, 0.0, 1.0, 1e-11, float("nan"), float("inf"),
                                    -float("inf"), 1e308, 5e-324]).map(v)
        if role == "sign":
            return st.sampled_from([1, -1, 0, 2**31 - 1]).map(v)
        if role in ("stor",):
            return st.sampled_from([0.5, 0.0, 1.0, 1e-3, -0.1, 1.5, float("nan"), float("inf")]).map(v)
        if role == "index":
            return st.sampled_from([1, 2, 4, 0, -1, 5, 2**31 - 1, -(2**31)]).map(v)
        if a.kind in (INT, P_INT, LOGICAL, P_BOOL):
            return big_ints
        return floats

    # Sizes of work (grid points, field lines, pitch points, spline orders):
    # a valid but large size is legitimately slow, so only small values and
    # the 32-bit edges are drawn for them, never arbitrary large integers.
    size_roles = ("n_lines", "n_eta", "n_grid", "order", "refinement")
    edge_ints = st.one_of(st.integers(-10, 64), st.sampled_from(INT32_EDGES)).map(v)
    small_edge_ints = st.one_of(st.integers(-10, 10), st.sampled_from(INT32_EDGES)).map(v)

    def number_for(a):
        scalar_arrays = arrays(dtypes=st.sampled_from(NUMERIC_DTYPES),
                               shapes=st.sampled_from([[], [1], [1, 1], [2], [0], [1, 1, 1]]),
                               fills=st.sampled_from(["zeros", "ones", "special", "small"]))
        good = good_number(a)
        # Spline orders and grid refinement multiply the Boozer load's storage
        # by their square: only the 32-bit edges beyond a few units.
        ints = (small_edge_ints if a.role in ("order", "refinement")
                else edge_ints if a.role in size_roles else big_ints)
        return st.one_of(good, good, floats, ints, scalar_arrays, numpy_scalar(), junk)

    def out_array():
        return st.one_of(
            arrays(dtypes=st.sampled_from(["float64", "float64", "float32", "int32", "complex128", "int8"]),
                   shapes=st.sampled_from([[3], [3], [4], [2], [0], [1], [3, 1], [1, 3], [2, 2]])),
            arrays(), junk)

    def in_array(a):
        if a.role == "mode":
            dt = st.sampled_from(["int32", "int32", "int64", "float64", "uint8", "int16", "bool"])
            fill = st.sampled_from(["zeros", "ones", "arange", "small", "huge"])
        else:
            dt = st.sampled_from(["float64", "float64", "float32", "int32", "complex128"])
            fill = st.sampled_from(["zeros", "ones", "arange", "small", "special", "huge"])
        shapes = st.sampled_from([[2], [2], [3], [1], [0], [5], [2, 1], [1, 2], [4]])
        return st.one_of(arrays(dtypes=dt, shapes=shapes, fills=fill), arrays(dtypes=dt, shapes=shapes,
                                                                               fills=fill), arrays(), junk)

    def string_arg():
        files = st.sampled_from(["li383", "circular", "asym", "missing_file", "dir", "nul_str",
                                 "surrogate_str"]).map(lambda n: ("weird", n))
        return st.one_of(
            files, files,
            st.sampled_from([LI383, CIRCULAR, "", "/", "/etc/hostname", LI383 + "x"]).map(v),
            st.sampled_from([LI383.encode(), b"", b"\xff\xfe", b"/tmp"]).map(v),
            arrays(dtypes=st.sampled_from(["S6", "U6", "S1", "float64"]),
                   shapes=st.sampled_from([[], [0], [1], [2], [1, 1]])), junk)

    def value_for(a):
        """Any value: plausible ones, edges and junk."""
        if a.kind in (INSTANCE, HANDLE, VALUE_HANDLE):
            return handle_for(a.types)
        if a.kind in (REAL, INT, LOGICAL, P_DOUBLE, P_INT, P_BOOL):
            return number_for(a)
        if a.kind == REAL_OUT:
            return out_array()
        if a.kind in (REAL_IN, INT_IN):
            return in_array(a)
        if a.kind == STRING:
            return string_arg()
        return junk

    def valid_for(a):
        """A value of the right kind (scalars may still be edge values)."""
        if a.kind in (INSTANCE, HANDLE, VALUE_HANDLE):
            good = [r for t in a.types for r in ROLES_OF[t]]
            return st.tuples(st.sampled_from(good), st.sampled_from(["list", "tuple", "obj"])).map(
                lambda t: ("h", *t))
        if a.kind in (INT, P_INT) and not a.role:
            return st.integers(-10, 64).map(v)
        if a.kind in (REAL, INT, LOGICAL, P_DOUBLE, P_INT, P_BOOL):
            return good_number(a)
        if a.kind == REAL_OUT:
            return st.just(("arr", "float64", [3], "zeros", "c", False))
        if a.kind in (REAL_IN, INT_IN):
            dt = "int32" if a.role == "mode" else "float64"
            if a.role == "x":
                return st.sampled_from([0.5, 0.0, 1.0]).map(lambda s0: ("arr", dt, [3], "small", "c", False))
            return st.sampled_from([[2], [2], [3], [1], [0]]).map(
                lambda shape: ("arr", dt, shape, "small" if dt == "float64" else "arange", "c", False))
        if a.kind == STRING:
            return st.sampled_from(["li383", "missing_file", "circular", "asym"]).map(lambda n: ("weird", n))
        return st.just(v(None))

    @st.composite
    def case(draw, m):
        # Mostly calls that reach the library: every argument of the right
        # kind but at most one drawn from everything; sometimes all hostile.
        n = len(m.args)
        hostile = draw(st.integers(0, 4)) == 4
        perturbed = draw(st.integers(-1, n - 1)) if n else -1
        args = []
        keyword_from = draw(st.integers(0, n))
        # The mode lists of a Fourier field share one length when valid.
        modes = draw(st.sampled_from([1, 2, 3, 5]))
        for k, a in enumerate(m.args):
            if a.optional and a.name not in BODY_REQUIRED and draw(st.integers(0, 3)) == 3:
                continue
            if a.name in BODY_REQUIRED and draw(st.integers(0, 60)) == 60:
                continue
            if not a.optional and draw(st.integers(0, 60)) == 60:
                continue  # a missing required argument
            mode = "pos" if k < keyword_from and len(args) == k else "kw"
            strat = value_for(a) if hostile or k == perturbed else valid_for(a)
            if strat is not value_for and a.role in ("mode", "amp") and not hostile and k != perturbed:
                dt = "int32" if a.role == "mode" else "float64"
                strat = st.just(("arr", dt, [modes], "arange" if a.role == "mode" else "small", "c", False))
            args.append((mode, a.name, draw(strat)))
        if draw(st.integers(0, 40)) == 40:
            args.append(("kw", "unexpected", draw(junk)))
        world = draw(st.sampled_from(m.worlds))
        return {"method": m.name, "world": world, "args": args}

    return case


def generate(per_method, seed=None, methods=None):
    """Draws ``per_method`` cases for every method, with hypothesis."""
    from hypothesis import HealthCheck, Phase, given, settings

    case = strategies()
    names = methods or sorted(CATALOGUE)
    out = []
    for k, name in enumerate(names):
        collected = []
        m = CATALOGUE[name]

        @settings(max_examples=per_method, database=None, phases=[Phase.generate], deadline=None,
                  derandomize=seed is None, suppress_health_check=list(HealthCheck))
        @given(c=case(m))
        def draw(c):
            collected.append(c)

        if seed is not None:
            from hypothesis import seed as hseed

            draw = hseed(seed + k)(draw)
        draw()
        out += collected[:per_method]
    return out


@dataclass
class Report:
    counts: dict
    failures: list
    total: int
    known: collections.Counter = field(default_factory=collections.Counter)
    records: dict = field(default_factory=dict)  # outcome of each case, by its position

    def summary(self):
        lines = [f"{self.total} cases, {len(self.failures)} failures"]
        agg = collections.Counter()
        for kinds in self.counts.values():
            agg.update(kinds)
        lines.append("outcomes: " + ", ".join(f"{k}={n}" for k, n in sorted(agg.items())))
        for text, n in self.known.items():
            lines.append(f"known fault ({n} cases): {text}")
        return "\n".join(lines)

    def per_method(self):
        rows = []
        for name in sorted(self.counts):
            c = self.counts[name]
            rows.append(f"{sum(c.values()):6d}  {name}  " + " ".join(f"{k}={n}" for k, n in sorted(c.items())))
        return "\n".join(rows)

    def failure_text(self, limit=20):
        out = []
        for f in self.failures[:limit]:
            out.append(f"FAILURE: {f['why']}\n  case: {f['case']}")
            for h in f.get("history", [])[-5:]:
                out.append(f"  after: {h}")
            if f.get("stderr"):
                out.append("  stderr: " + f["stderr"].strip().replace("\n", "\n          ")[-800:])
            if f.get("stdout"):
                out.append("  stdout: " + f["stdout"].strip().replace("\n", "\n          ")[-400:])
        return "\n".join(out)


def run(cases, batch=50, case_timeout=60.0, total_timeout=None, env=None, mem_limit=3 << 30, jobs=1):
    """Runs the cases in zygote processes (one per world, ``jobs`` at a time)."""
    by_world = collections.defaultdict(list)
    for c in cases:
        by_world[c["world"]].append(c)
    env = dict(os.environ if env is None else env)
    env.setdefault("OPENBLAS_NUM_THREADS", "1")
    env["PYTHONUNBUFFERED"] = "1"
    if "asan" in env.get("LD_PRELOAD", ""):
        mem_limit = 0  # the sanitizer reserves a large address space
    counts = collections.defaultdict(collections.Counter)
    failures = []
    known = []
    records = {}
    tmp = tempfile.mkdtemp(prefix="vorn-fuzz-run-")
    procs = []
    chunks = []
    for world, cs in sorted(by_world.items()):
        size = (len(cs) + jobs - 1) // jobs
        for k in range(0, len(cs), size):
            chunks.append((world, cs[k:k + size]))
    pending = list(enumerate(chunks))
    running = []
    deadline = None if total_timeout is None else time.monotonic() + total_timeout
    while pending or running:
        while pending and len(running) < jobs:
            idx, (world, cs) = pending.pop(0)
            cpath = os.path.join(tmp, f"cases{idx}.pkl")
            rpath = os.path.join(tmp, f"results{idx}.jsonl")
            with open(cpath, "wb") as f:
                pickle.dump(cs, f)
            p = subprocess.Popen(
                [sys.executable, str(Path(__file__).resolve()), "--zygote", world, cpath, rpath,
                 str(batch), str(case_timeout), str(mem_limit)],
                env=env, stdout=subprocess.DEVNULL, stderr=open(os.path.join(tmp, f"zygote{idx}.err"), "w"),
                cwd=tmp)
            running.append((p, cs, rpath, idx))
        time.sleep(0.05)
        for item in list(running):
            p, cs, rpath, idx = item
            if p.poll() is None:
                if deadline is not None and time.monotonic() > deadline:
                    p.kill()
                    p.wait()
                else:
                    continue
            running.remove(item)
            seen = set()
            if os.path.exists(rpath):
                for line in open(rpath):
                    rec = json.loads(line)
                    c = cs[rec["index"]]
                    seen.add(rec["index"])
                    records[id(c)] = rec
                    kind = rec["kind"] if rec["kind"] != "exception" else "exception"
                    counts[c["method"]][kind] += 1
                    if rec["kind"] == "failure" and known_fault(c, rec["why"]):
                        counts[c["method"]]["failure"] -= 1
                        counts[c["method"]]["known"] += 1
                        known.append(known_fault(c, rec["why"]))
                    elif rec["kind"] == "failure":
                        failures.append({
                            "why": rec["why"], "case": describe_case(c),
                            "history": [describe_case(cs[h]) for h in rec.get("history", [])],
                            "stderr": rec.get("stderr", ""), "stdout": rec.get("stdout", "")})
            if p.returncode != 0 or len(seen) < len(cs):
                err = _tail(os.path.join(tmp, f"zygote{idx}.err"), 2000)
                failures.append({"why": f"zygote ended with {p.returncode} after {len(seen)} of {len(cs)} "
                                        f"cases", "case": "(world set-up or run)", "stderr": err})
    shutil.rmtree(tmp, ignore_errors=True)
    for c in counts.values():
        if c.get("failure") == 0:
            del c["failure"]
    return Report(counts=dict(counts), failures=failures, total=len(cases),
                  known=collections.Counter(known),
                  records={k: records[id(c)] for k, c in enumerate(cases) if id(c) in records})


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--per-method", type=int, default=900)
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--batch", type=int, default=50)
    ap.add_argument("--case-timeout", type=float, default=60.0)
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("--method", action="append", help="only these methods")
    ap.add_argument("--zygote", nargs=6, help=argparse.SUPPRESS)
    ns = ap.parse_args(argv)
    if ns.zygote:
        world, cpath, rpath, batch, tmo, mem = ns.zygote
        zygote(world, cpath, rpath, int(batch), float(tmo), int(mem))
        return 0
    t0 = time.monotonic()
    seed = ns.seed if ns.seed is not None else int(time.time()) % 100000
    print(f"generating {ns.per_method} cases per method (seed {seed}) ...", flush=True)
    cases = generate(ns.per_method, seed=seed, methods=ns.method)
    print(f"running {len(cases)} cases ...", flush=True)
    rep = run(cases, batch=ns.batch, case_timeout=ns.case_timeout, jobs=ns.jobs)
    print(rep.per_method())
    print(rep.summary())
    print(f"time: {time.monotonic() - t0:.0f} s")
    if rep.failures:
        print(rep.failure_text(limit=50))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
