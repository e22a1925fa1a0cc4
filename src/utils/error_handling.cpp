#include "utils/error_handling.hpp"

#include <atomic>

#include "utils/report.hpp"

namespace vorn::error_handling {

namespace {
std::atomic<bool> g_unsafe_mode = false;
std::atomic<int> g_failed_checks = 0;
}  // namespace

void set_unsafe_mode(bool value) { g_unsafe_mode = value; }
bool unsafe_mode() { return g_unsafe_mode; }
void reset_failed_check_counter() { g_failed_checks = 0; }
bool did_fail_any_sanity_check() { return g_failed_checks > 0; }
int failed_check_count() { return g_failed_checks; }

void failed_sanity_check() {
  if (!g_unsafe_mode) report::error_stop();
  // In a task of the parallel loop the count waits for the loop, which adds
  // it only when the serial loop would have reached this task.
  if (auto* capture = report::active_capture()) {
    ++capture->failed_checks;
  } else {
    ++g_failed_checks;
  }
}

void add_failed_checks(int count) { g_failed_checks += count; }

}  // namespace vorn::error_handling
