// Interrupting long computations (Ctrl-C in an interactive session).
//
// A host that wants the user to be able to stop a long computation installs
// a hook that looks for pending interrupts (for Python: a SIGINT whose
// handler has not run yet). The long loops of the library call poll() at
// safe points: between field lines, between pitch values, between radial
// points of the equilibrium transformation — never inside an integrand or
// an ODE right-hand side, so that the exception it throws unwinds only
// through the library's own C++ frames (no C library frames of GSL).
//
// Threads: the hook may only be run by the thread that entered the library
// call (the host's state, e.g. the Python interpreter lock, belongs to it).
// That thread marks itself with a CallScope. Worker threads of a parallel
// loop only read the atomic "interrupt requested" flag, which the calling
// thread raises when its hook finds an interrupt; so every thread of the
// computation stops at its next poll.
#pragma once

#include <atomic>
#include <exception>

namespace vorn::interrupt {

// Thrown by poll() when an interrupt was requested. It is not derived from
// std::exception, so that generic handlers of runtime errors do not mistake
// it for one.
struct Interrupted {};

// Returns true when the host has an interrupt pending. Runs on the calling
// thread of the library call only.
using Hook = bool (*)();
void set_hook(Hook hook);

// Raises the flag from any thread (a signal handler may use it too: it is a
// lock-free atomic store).
void request() noexcept;
bool requested() noexcept;
// Lowers the flag; the host does it when the call that saw it has ended.
void clear() noexcept;

// Marks the current thread as the one that entered the library call, for
// its lifetime; the flag is cleared at the start of the scope.
class CallScope {
 public:
  CallScope() noexcept;
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

 private:
  bool outer_;
};

// Safe point of a long loop: throws Interrupted when an interrupt is
// requested (or, on the calling thread, when the hook finds one pending).
void poll();

}  // namespace vorn::interrupt
