#include "call_state.hpp"

#include <chrono>
#include <mutex>

#include "utils/interrupt.hpp"

namespace vorn::python {

namespace {

std::timed_mutex g_call_mutex;
thread_local bool t_in_call = false;

// The calling thread's own sanity-check state, kept between its calls.
thread_local error_handling::SanityState t_sanity{};

}  // namespace

bool CallLock::acquire() {
  if (t_in_call) {
    PyErr_SetString(PyExc_RuntimeError, "vorn: a library call is already running in this thread");
    return false;
  }
  // Another thread runs a call (and may need the interpreter lock for its
  // flush hook): wait without holding it, in slices, so that a Ctrl-C of the
  // waiting main thread is seen within a fraction of a second. The lock
  // counts as held from the moment it is taken: a thread that the
  // interpreter ends at shutdown while taking the interpreter lock back
  // unwinds through here and releases it.
  while (!g_call_mutex.try_lock()) {
    bool taken = false;
    Py_BEGIN_ALLOW_THREADS
    taken = g_call_mutex.try_lock_for(std::chrono::milliseconds(50));
    if (taken) {
      held_ = true;
      t_in_call = true;
    }
    Py_END_ALLOW_THREADS
    if (taken) break;
    if (PyErr_CheckSignals() != 0) return false;
  }
  held_ = true;
  t_in_call = true;
  return true;
}

void CallLock::unlock() {
  if (!held_) return;
  held_ = false;
  t_in_call = false;
  g_call_mutex.unlock();
}

SanityScope::SanityScope() { error_handling::set_sanity_state(t_sanity); }
SanityScope::~SanityScope() { t_sanity = error_handling::sanity_state(); }

PendingInterrupt g_pending_interrupt;

void PendingInterrupt::keep_current() {
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  if (t == nullptr) return;
  if (type != nullptr) {
    // The first interrupt wins; later ones are the same request.
    Py_XDECREF(t);
    Py_XDECREF(v);
    Py_XDECREF(tb);
    return;
  }
  type = t;
  value = v;
  traceback = tb;
}

void PendingInterrupt::restore_or_keyboard_interrupt() {
  if (type == nullptr) {
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    return;
  }
  PyErr_Restore(type, value, traceback);
  type = value = traceback = nullptr;
}

bool python_interrupt_pending() {
  // A method body that already reported an error ends soon anyway; the
  // handlers run after the call.
  if (PyErr_Occurred()) return false;
  if (PyErr_CheckSignals() == 0) return false;
  g_pending_interrupt.keep_current();
  return true;
}

}  // namespace vorn::python
