// A parallel loop over an index range for the independent pieces of a
// computation (field lines, radial points).
//
// The number of threads comes from the environment variable
// VORN_NUM_THREADS, read once per process: a positive integer; the cores of
// the machine when it is unset or empty; 1 for anything else. With one
// thread (or fewer indices than the caller asks for) the loop is the plain
// serial loop on the calling thread and no thread is created.
//
// With several threads the results stay those of the serial loop:
// - every task writes its results to its own index of caller-owned storage,
//   so a caller that sums them does so afterwards in index order;
// - the records a task writes are held back and written by the calling
//   thread in index order once the loop is over;
// - indices are handed out in increasing order; the first failure (an
//   exception, or a stop of the reporting module) stops the handing out, the
//   tasks already running finish, and the failure that comes first in index
//   order acts on the calling thread as it would have in the serial loop:
//   the records of every earlier index and of the failing one are written,
//   then the exception is rethrown or the process stops with the same
//   records and status. Nothing of later indices is written;
// - floating-point exception flags raised by a task are raised on the
//   calling thread; tasks run with the caller's rounding mode.
// A loop started inside a task runs serially on that task's thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "utils/function_ref.hpp"

namespace vorn::parallel {

// Threads of the loops started on the calling thread: its
// scoped_num_threads if one is alive, else VORN_NUM_THREADS as read at the
// first call.
int num_threads();

// The thread count a value of VORN_NUM_THREADS asks for (nullopt: unset),
// given the cores of the machine; exposed for tests.
int threads_from_setting(std::optional<std::string_view> value, int cores);

// Runs task(i) for every i in [0, n). Threads are used only when there are at
// least min_parallel indices (a loop over few cheap items is not worth
// starting threads for).
void for_each_index(std::size_t n, function_ref<void(std::size_t)> task,
                    std::size_t min_parallel = 2);

// Sets the thread count of the loops started on the calling thread for its
// lifetime, in place of VORN_NUM_THREADS (a comparison of thread counts in
// one process, a host that divides its cores). Values below 1 mean 1.
class scoped_num_threads {
 public:
  explicit scoped_num_threads(int threads);
  ~scoped_num_threads();
  scoped_num_threads(const scoped_num_threads&) = delete;
  scoped_num_threads& operator=(const scoped_num_threads&) = delete;

 private:
  int previous_;
};

// The same with an explicit thread count (tests, benchmarks).
void for_each_index_on(int threads, std::size_t n, function_ref<void(std::size_t)> task);

}  // namespace vorn::parallel
