// Sanity checks of physics assumptions. By default a failed check ends the
// process (after the caller wrote its explanation); in unsafe mode it is only
// counted, so that a caller can run a computation and ask afterwards.
#pragma once

namespace vorn::error_handling {

void set_unsafe_mode(bool value);
bool unsafe_mode();
void reset_failed_check_counter();
bool did_fail_any_sanity_check();
int failed_check_count();
// Called by a check that failed, after it wrote its explanation. Safe to
// call from the worker threads of a parallel loop.
void failed_sanity_check();
// Adds checks that failed in a task of the parallel loop, counted there and
// handed on in the serial order.
void add_failed_checks(int count);

// The mode and the counter together, so that a host running calls for
// several threads of its own can give each of them its own state: it sets
// the caller's state before a call and saves it afterwards.
struct SanityState {
  bool unsafe_mode = false;
  int failed_checks = 0;
};
SanityState sanity_state();
void set_sanity_state(SanityState state);

}  // namespace vorn::error_handling
