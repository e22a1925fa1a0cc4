// Floating-point environment guard for computations that must not leak
// exception flags into, or inherit them from, their caller: on entry the
// caller's environment is saved and the flags are cleared; on exit the saved
// environment is restored and the flags raised during the computation are
// raised again on top of it.
#pragma once

#include <cfenv>

namespace vorn {

class FloatingPointGuard {
 public:
  FloatingPointGuard() { std::feholdexcept(&saved_); }
  ~FloatingPointGuard() { std::feupdateenv(&saved_); }
  FloatingPointGuard(const FloatingPointGuard&) = delete;
  FloatingPointGuard& operator=(const FloatingPointGuard&) = delete;

 private:
  std::fenv_t saved_;
};

}  // namespace vorn
