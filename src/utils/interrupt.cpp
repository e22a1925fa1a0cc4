/*
 * Combines a process-wide request flag and hook with a per-thread mark, so that poll() can end a
 * computation by exception.
 */
#include "utils/interrupt.hpp"

namespace vorn::interrupt {

namespace {
std::atomic<bool> g_requested{false};
std::atomic<Hook> g_hook{nullptr};
static_assert(std::atomic<bool>::is_always_lock_free);
thread_local bool t_call_thread = false;
}  // namespace

void set_hook(Hook hook) { g_hook.store(hook); }

void request() noexcept { g_requested.store(true, std::memory_order_relaxed); }
bool requested() noexcept { return g_requested.load(std::memory_order_relaxed); }
void clear() noexcept { g_requested.store(false, std::memory_order_relaxed); }

CallScope::CallScope() noexcept : outer_(t_call_thread) {
  t_call_thread = true;
  // A nested scope must not drop a request already raised during the outer call.
  if (!outer_) clear();
}

CallScope::~CallScope() { t_call_thread = outer_; }

void poll() {
  if (!requested() && t_call_thread) {
    if (Hook hook = g_hook.load(); hook != nullptr && hook()) request();
  }
  // Throwing leaves the flag up, so polls on other threads throw too until clear() runs.
  if (requested()) throw Interrupted{};
}

}  // namespace vorn::interrupt
