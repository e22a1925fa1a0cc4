// State of the one library call running in the process: the call lock,
// the calling thread's sanity-check state, and an interrupt that arrived
// while the call ran.
#pragma once

#include "numpy_api.hpp"

#include "utils/error_handling.hpp"

namespace vorn::python {

// The library keeps process-wide state (the Boozer equilibrium, the sanity
// counter) and its objects are reached through one registry, so one call
// runs at a time. A call from another thread waits for the lock with the
// interpreter lock released; a call from the thread that holds it (from a
// stream's flush, a signal handler or a finalizer run during the call)
// raises RuntimeError instead of deadlocking or pulling objects out from
// under the running call.
class CallLock {
 public:
  CallLock() = default;
  CallLock(const CallLock&) = delete;
  CallLock& operator=(const CallLock&) = delete;
  ~CallLock() { unlock(); }
  // Returns false with RuntimeError set on re-entry.
  bool acquire();
  void unlock();

 private:
  bool held_ = false;
};

// Swaps the calling thread's sanity-check mode and counter into the library
// for the duration of a call, and its counter back out afterwards, so that
// unsafe-mode blocks in different threads see only their own checks.
class SanityScope {
 public:
  SanityScope();
  ~SanityScope();
  SanityScope(const SanityScope&) = delete;
  SanityScope& operator=(const SanityScope&) = delete;
};

// An interrupt (KeyboardInterrupt, or what a signal handler raised) that the
// interrupt hook or the flush hook took out of the interpreter during a
// call; the frame raises it when the call has unwound.
struct PendingInterrupt {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  // Takes the exception currently set (the GIL is held).
  void keep_current();
  // Sets the kept exception, or KeyboardInterrupt when none was kept.
  void restore_or_keyboard_interrupt();
};
extern PendingInterrupt g_pending_interrupt;

// The interrupt hook: runs Python's pending signal handlers on the calling
// thread (it holds the GIL); true when one raised.
bool python_interrupt_pending();

}  // namespace vorn::python
