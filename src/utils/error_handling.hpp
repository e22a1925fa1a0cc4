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
// Called by a check that failed, after it wrote its explanation.
void failed_sanity_check();
// Adds checks that failed in a task of the parallel loop, counted there and
// handed on in the serial order.
void add_failed_checks(int count);

}  // namespace vorn::error_handling
