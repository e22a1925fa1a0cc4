// Python and NumPy C interfaces for the extension module. The NumPy function
// table is imported once, by hand, in module.cpp (which defines
// VORN_NUMPY_IMPORT before including this header).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define PY_ARRAY_UNIQUE_SYMBOL vorn_ARRAY_API
#ifndef VORN_NUMPY_IMPORT
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>
