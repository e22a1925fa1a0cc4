#include "utils/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <cfenv>
#include <charconv>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "utils/error_handling.hpp"
#include "utils/report.hpp"

namespace vorn::parallel {

namespace {

// True on a thread while it runs tasks of a threaded loop: a loop started
// there runs serially.
thread_local bool t_in_loop = false;

// The calling thread's own thread count (0: none, use the environment).
thread_local int t_threads = 0;

// Everything a task leaves behind besides the results it wrote itself.
struct task_outcome {
  report::captured_output output;
  std::exception_ptr error;
};

// The loop's shared state. Indices are handed out in increasing order, so
// when index k has been handed out, so has every index below k.
struct loop_state {
  std::size_t n;
  function_ref<void(std::size_t)> task;
  std::vector<task_outcome> outcomes;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> halt{false};
  std::fenv_t caller_env{};
};

// Runs tasks until none are left or a failure halts the handing out; returns
// the floating-point exception flags the tasks raised.
int work(loop_state& state) {
  t_in_loop = true;
  std::feclearexcept(FE_ALL_EXCEPT);
  while (!state.halt.load(std::memory_order_acquire)) {
    const std::size_t i = state.next.fetch_add(1, std::memory_order_relaxed);
    if (i >= state.n) break;
    task_outcome& outcome = state.outcomes[i];
    const report::capture_scope capture(outcome.output);
    try {
      state.task(i);
    } catch (const report::stop_request&) {
      state.halt.store(true, std::memory_order_release);
    } catch (...) {
      outcome.error = std::current_exception();
      state.halt.store(true, std::memory_order_release);
    }
  }
  t_in_loop = false;
  return std::fetestexcept(FE_ALL_EXCEPT);
}

void worker_main(loop_state& state, int& raised) {
  // A new thread starts from the default environment; the tasks see the
  // caller's rounding mode and trap settings, with clear flags.
  std::fesetenv(&state.caller_env);
  raised = work(state);
}

}  // namespace

int threads_from_setting(std::optional<std::string_view> value, int cores) {
  std::string_view v = value.value_or("");
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  if (v.empty()) return cores > 0 ? cores : 1;
  // Anything but a positive integer keeps today's serial run rather than
  // guessing what was meant.
  int parsed = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), parsed);
  if (ec != std::errc() || end != v.data() + v.size() || parsed < 1) return 1;
  return parsed;
}

int num_threads() {
  if (t_threads > 0) return t_threads;
  static const int threads = [] {
    const char* value = std::getenv("VORN_NUM_THREADS");
    const unsigned cores = std::thread::hardware_concurrency();
    return threads_from_setting(value ? std::optional<std::string_view>(value) : std::nullopt,
                                static_cast<int>(cores));
  }();
  return threads;
}

scoped_num_threads::scoped_num_threads(int threads) : previous_(t_threads) {
  t_threads = threads > 1 ? threads : 1;
}
scoped_num_threads::~scoped_num_threads() { t_threads = previous_; }

void for_each_index(std::size_t n, function_ref<void(std::size_t)> task,
                    std::size_t min_parallel) {
  const int threads = n >= min_parallel ? num_threads() : 1;
  for_each_index_on(threads, n, task);
}

void for_each_index_on(int threads, std::size_t n, function_ref<void(std::size_t)> task) {
  const std::size_t workers =
      std::min<std::size_t>(threads > 1 ? static_cast<std::size_t>(threads) : 1, n);
  if (workers <= 1 || t_in_loop) {
    for (std::size_t i = 0; i < n; ++i) task(i);
    return;
  }

  loop_state state{n, task, std::vector<task_outcome>(n)};
  std::fegetenv(&state.caller_env);
  const int caller_flags = std::fetestexcept(FE_ALL_EXCEPT);
  std::vector<int> raised(workers, 0);
  {
    std::vector<std::thread> pool;
    pool.reserve(workers - 1);
    try {
      for (std::size_t w = 1; w < workers; ++w) {
        pool.emplace_back(worker_main, std::ref(state), std::ref(raised[w]));
      }
    } catch (...) {
      // No more threads to be had: the ones started and the caller do the work.
    }
    raised[0] = work(state);
    for (auto& thread : pool) thread.join();
  }

  // Flags raised by any task, on top of the caller's own (set, not raised,
  // so that an enabled trap does not fire outside the computation).
  int flags = caller_flags;
  for (int r : raised) flags |= r;
  if (flags) {
    std::fenv_t env;
    std::feholdexcept(&env);  // non-stop mode while the flags are made
    std::feraiseexcept(flags);
    std::fexcept_t held;
    std::fegetexceptflag(&held, flags);
    std::fesetenv(&env);
    std::fesetexceptflag(&held, flags);
  }

  // The serial order: everything of each index up to the first failure.
  for (std::size_t i = 0; i < n; ++i) {
    const task_outcome& outcome = state.outcomes[i];
    if (outcome.output.failed_checks > 0) {
      if (auto* outer = report::active_capture()) {
        outer->failed_checks += outcome.output.failed_checks;
      } else {
        error_handling::add_failed_checks(outcome.output.failed_checks);
      }
    }
    report::release(outcome.output);  // ends the process after a stop
    if (outcome.error) std::rethrow_exception(outcome.error);
  }
}

}  // namespace vorn::parallel
