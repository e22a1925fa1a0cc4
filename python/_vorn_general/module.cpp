// _vorn_general: the collisionless Shaing-Callen coefficient of a general
// (not necessarily omnigenous) flux surface, for the package's own use. It is
// a module of its own so that _vorn keeps exactly its documented methods.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <numpy/arrayobject.h>

#include <exception>
#include <new>
#include <span>
#include <stdexcept>
#include <string>

#include "shaing_callen/general_coefficient.hpp"

namespace {

// Parses the arguments, turns b into a two-dimensional double array, runs the computation without
// the GIL and returns either a dict or a Python exception matching the C++ one.
PyObject* general_shaing_callen(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"b",         "nfp",          "g",           "i",
                                   "iota",      "max_grid",     "points_per_width",
                                   "gauss_points", "estimate_error", nullptr};
  PyObject* b_obj = nullptr;
  int nfp = 0;
  double g = 0, i = 0, iota = 0;
  vorn::general_sc::options_t opt;
  int estimate = 1;
  // Arguments after the bar are optional: an omitted one leaves its variable untouched, so the
  // defaults already in opt apply. The p format writes an int, hence the separate estimate
  // variable.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "Oiddd|idip", const_cast<char**>(keywords), &b_obj, &nfp, &g,
                                   &i, &iota, &opt.max_grid, &opt.points_per_width, &opt.gauss_points,
                                   &estimate))
    return nullptr;
  opt.estimate_error = estimate != 0;
  // Yields a new reference, converting other dtypes or layouts if needed, so the span below can
  // treat the data as one contiguous row-major block.
  PyArrayObject* b = reinterpret_cast<PyArrayObject*>(
      PyArray_FROMANY(b_obj, NPY_DOUBLE, 2, 2, NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED));
  if (!b) return nullptr;
  const npy_intp nt = PyArray_DIM(b, 0), nz = PyArray_DIM(b, 1);
  // With both dimensions at most 2^20, the casts to int below cannot overflow and nt * nz stays
  // within 2^40.
  if (nt > (1 << 20) || nz > (1 << 20)) {
    Py_DECREF(b);
    PyErr_SetString(PyExc_ValueError, "the |B| grid is too large");
    return nullptr;
  }
  const std::span<const double> values(static_cast<const double*>(PyArray_DATA(b)),
                                       static_cast<size_t>(nt * nz));
  vorn::general_sc::result_t r;
  // Exceptions are only recorded while the GIL is released, since setting a Python error needs it.
  const char* failure = nullptr;
  PyObject* kind = PyExc_ValueError;
  std::string message;
  // The macro pair opens and closes a brace scope, so whatever is needed afterwards is declared
  // above. The reference to b is held throughout because values points into its memory.
  Py_BEGIN_ALLOW_THREADS
  try {
    r = vorn::general_sc::compute(values, static_cast<int>(nt), static_cast<int>(nz), nfp, g, i, iota, opt);
  } catch (const std::invalid_argument& e) {
    message = e.what();
    failure = "value";
  } catch (const std::bad_alloc&) {
    failure = "memory";
  } catch (const std::exception& e) {
    message = e.what();
    failure = "runtime";
  }
  Py_END_ALLOW_THREADS
  Py_DECREF(b);
  // The first letter selects the exception: m for MemoryError, r for RuntimeError, otherwise kind
  // stays ValueError.
  if (failure) {
    if (failure[0] == 'm') return PyErr_NoMemory();
    if (failure[0] == 'r') kind = PyExc_RuntimeError;
    PyErr_SetString(kind, message.c_str());
    return nullptr;
  }
  // The format is matched to the variadic arguments by position and type, unchecked by the
  // compiler; (dd) and (ii) each take two values after their key.
  return Py_BuildValue(
      "{s:d,s:d,s:d,s:d,s:d,s:d,s:d,s:d,s:d,s:(dd),s:(dd),s:d,s:(ii),s:d,s:d,s:i,s:i,s:i,s:d}",
      "lambda_bb", r.lambda_bb, "y_part", r.y_part, "w_part", r.w_part, "error", r.error, "trapped_fraction",
      r.trapped_fraction, "avg_b_squared", r.avg_b_squared, "avg_inv_b", r.avg_inv_b, "b_min", r.b_min, "b_max",
      r.b_max, "max_point", r.theta_max, r.zeta_max, "min_point", r.theta_min, r.zeta_min, "sigma_local",
      r.sigma_local, "resonance", r.resonance_m, r.resonance_n, "resonance_contribution",
      r.resonance_contribution, "resonance_share", r.resonance_share, "n_theta", r.n_theta, "n_zeta", r.n_zeta,
      "n_pitch", r.n_pitch, "t_resolved", r.t_resolved);
}

PyMethodDef methods[] = {
    {"general_shaing_callen", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(general_shaing_callen)),
     METH_VARARGS | METH_KEYWORDS,
     "general_shaing_callen(b, nfp, g, i, iota, max_grid=512, points_per_width=2.0, gauss_points=8, "
     "estimate_error=True) -> dict\n\nThe collisionless Shaing-Callen coefficient of the surface whose |B| is "
     "sampled in b (theta over one turn, zeta over one field period)."},
    {nullptr, nullptr, 0, nullptr}};

PyModuleDef module = {PyModuleDef_HEAD_INIT, "_vorn_general",
                      "The general Shaing-Callen coefficient (used by vorn.shaing_callen).", -1, methods,
                      nullptr, nullptr, nullptr, nullptr};

}  // namespace

// import_array fills the NumPy function table that the PyArray calls go through, and returns from
// this function with an exception set if that fails.
PyMODINIT_FUNC PyInit__vorn_general(void) {
  import_array();
  return PyModule_Create(&module);
}
