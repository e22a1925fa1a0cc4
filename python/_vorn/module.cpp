// Module initialisation: the NumPy C interface is imported and checked by
// hand, then the module is created from the collected method tables.
#define VORN_NUMPY_IMPORT
#include "frame.hpp"

#include <utility>
#include <vector>

#include "call_state.hpp"
#include "utils/interrupt.hpp"
#include "utils/report.hpp"

namespace vorn::python {
namespace {

// Every entry of the module's method table needs its own C function; the
// trampolines forward to the generic dispatcher with their index.
constexpr std::size_t kMaxMethods = 128;

std::vector<const Method*>& all_methods() {
  static std::vector<const Method*> methods;
  return methods;
}

template <std::size_t I>
PyObject* trampoline(PyObject*, PyObject* args, PyObject* kwargs) {
  return dispatch(*all_methods()[I], args, kwargs);
}

template <std::size_t... I>
constexpr std::array<PyCFunction, sizeof...(I)> make_trampolines(std::index_sequence<I...>) {
  return {reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&trampoline<I>))...};
}

const auto kTrampolines = make_trampolines(std::make_index_sequence<kMaxMethods>{});

std::vector<PyMethodDef>& method_defs() {
  static std::vector<PyMethodDef> defs;
  return defs;
}

PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT,
    "vorn",
    "Direct-C wrapper for _vorn module",
    -1,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Flushes Python's own sys.stdout and sys.stderr, so that what a script
// printed appears before the library's records and is not lost when the
// library ends the process. A flush may run Python code (a stream of the
// user's, signal handlers); a KeyboardInterrupt or other non-Exception it
// raises is not swallowed but kept, and it interrupts the running call.
void flush_python_streams() {
  if (!Py_IsInitialized()) return;
  PyGILState_STATE gil = PyGILState_Ensure();
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  for (const char* name : {"stdout", "stderr"}) {
    PyObject* stream = PySys_GetObject(name);  // borrowed
    if (stream != nullptr && stream != Py_None) {
      Py_INCREF(stream);
      PyObject* r = PyObject_CallMethod(stream, "flush", nullptr);
      Py_DECREF(stream);
      if (r == nullptr) {
        if (PyErr_ExceptionMatches(PyExc_Exception)) {
          PyErr_Clear();
        } else {
          g_pending_interrupt.keep_current();
          vorn::interrupt::request();
        }
      }
      Py_XDECREF(r);
    }
  }
  PyErr_Restore(type, value, traceback);
  PyGILState_Release(gil);
}

bool collect_methods() {
  auto& methods = all_methods();
  if (!methods.empty()) return true;
  for (auto table : {error_handling_methods(), fourier_field_methods(), computation_methods(),
                     type_methods(), boozer_methods()}) {
    for (const Method& m : table) methods.push_back(&m);
  }
  if (methods.size() > kMaxMethods) {
    PyErr_SetString(PyExc_SystemError, "method table larger than the trampoline table");
    return false;
  }
  auto& defs = method_defs();
  for (std::size_t k = 0; k < methods.size(); ++k) {
    defs.push_back(PyMethodDef{methods[k]->name, kTrampolines[k], METH_VARARGS | METH_KEYWORDS,
                               methods[k]->doc});
  }
  defs.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
  g_module.m_methods = defs.data();
  return true;
}

// Imports NumPy's C-API table and checks that the running NumPy can serve
// this module. Returns false with an exception set.
bool import_numpy() {
  PyObject* numpy = PyImport_ImportModule("numpy._core._multiarray_umath");
  if (numpy == nullptr && PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) {
    PyErr_Clear();
    numpy = PyImport_ImportModule("numpy.core._multiarray_umath");
  }
  if (numpy == nullptr) return false;
  PyObject* capsule = PyObject_GetAttrString(numpy, "_ARRAY_API");
  Py_DECREF(numpy);
  if (capsule == nullptr) return false;
  if (!PyCapsule_CheckExact(capsule)) {
    PyErr_SetString(PyExc_RuntimeError, "_ARRAY_API is not PyCapsule object");
    Py_DECREF(capsule);
    return false;
  }
  PyArray_API = static_cast<void**>(PyCapsule_GetPointer(capsule, nullptr));
  Py_DECREF(capsule);
  if (PyArray_API == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "_ARRAY_API is NULL pointer");
    return false;
  }
  constexpr unsigned kAbiVersion = 0x2000000;
  if (PyArray_GetNDArrayCVersion() > kAbiVersion) {
    PyErr_Format(PyExc_RuntimeError, "module compiled against ABI version 0x%x but this version of numpy is 0x%x",
                 kAbiVersion, PyArray_GetNDArrayCVersion());
    return false;
  }
  PyArray_RUNTIME_VERSION = static_cast<int>(PyArray_GetNDArrayCFeatureVersion());
  g_numpy_feature_version = PyArray_RUNTIME_VERSION;
  constexpr int kOldestFeatureVersion = 0xd;  // NumPy 1.16
  if (g_numpy_feature_version < kOldestFeatureVersion) {
    PyErr_Format(PyExc_RuntimeError,
                 "module was compiled against NumPy C-API version 0x%x (NumPy 1.16) but the running "
                 "NumPy has C-API version 0x%x. Check the section C-API incompatibility at the "
                 "Troubleshooting ImportError section of the NumPy documentation for indications "
                 "on how to solve this problem.",
                 kOldestFeatureVersion, g_numpy_feature_version);
    return false;
  }
  const int endian = PyArray_GetEndianness();
  if (endian != NPY_CPU_LITTLE) {
    PyErr_SetString(PyExc_RuntimeError,
                    endian == NPY_CPU_UNKNOWN_ENDIAN
                        ? "FATAL: module compiled as unknown endian"
                        : "FATAL: module compiled as little endian, but detected different endianness at runtime");
    return false;
  }
  return true;
}

}  // namespace
}  // namespace vorn::python

// The record stream of the library (see vorn::report::set_record_stream),
// for the package's record capture (vorn._records, through ctypes): it is no
// method of the module, and takes a C stream (FILE *), or NULL for standard
// output. Called with the package's capture lock held, around each block of
// library calls.
extern "C" __attribute__((visibility("default"))) void vorn_set_record_stream(void* stream) {
  vorn::report::set_record_stream(static_cast<std::FILE*>(stream));
}

extern "C" __attribute__((visibility("default"))) void* vorn_record_stream() {
  return vorn::report::record_stream();
}

PyMODINIT_FUNC PyInit__vorn(void) {
  using namespace vorn::python;
  if (!import_numpy()) {
    PyErr_Print();
    PyErr_SetString(PyExc_ImportError, "numpy._core.multiarray failed to import");
    return nullptr;
  }
  if (!collect_methods()) return nullptr;
  vorn::report::set_flush_hook(&flush_python_streams);
  vorn::interrupt::set_hook(&python_interrupt_pending);
  return PyModule_Create2(&g_module, 1013);
}
