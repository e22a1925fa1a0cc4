#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cfenv>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support.hpp"
#include "utils/error_handling.hpp"
#include "utils/parallel.hpp"
#include "utils/report.hpp"

namespace parallel = vorn::parallel;
namespace report = vorn::report;

namespace {

// Uneven task lengths, so that threads overtake each other.
void jitter(std::size_t i) {
  if (i % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50 * (i % 7)));
}

struct setting_case {
  const char* value;  // nullptr: unset
  int cores;
  int expected;
};

}  // namespace

TEST(ParallelSetting, ValueOrCores) {
  const setting_case cases[] = {
      // Unset or empty: the cores (at least one).
      {nullptr, 4, 4}, {nullptr, 0, 1}, {"", 4, 4}, {"  ", 3, 3},
      // A positive integer, blanks around it allowed.
      {"1", 4, 1}, {"2", 1, 2}, {" 3 ", 4, 3},
      // Anything else: serial.
      {"0", 4, 1}, {"-2", 4, 1}, {"two", 4, 1}, {"2x", 4, 1}, {"1e3", 4, 1},
      {"99999999999", 4, 1},
  };
  for (const auto& c : cases) {
    const auto value = c.value ? std::optional<std::string_view>(c.value) : std::nullopt;
    EXPECT_EQ(parallel::threads_from_setting(value, c.cores), c.expected)
        << (c.value ? c.value : "(unset)") << " cores " << c.cores;
  }
  EXPECT_GE(parallel::num_threads(), 1);
}

// Every index runs exactly once and writes its own slot, for any thread count
// and range, including more threads than indices and an empty range.
TEST(ParallelLoop, EveryIndexOnce) {
  for (int threads : {1, 2, 3, 8}) {
    for (std::size_t n : {0u, 1u, 2u, 5u, 64u, 1000u}) {
      std::vector<std::atomic<int>> runs(n);
      std::vector<double> out(n, 0.0);
      parallel::for_each_index_on(threads, n, [&](std::size_t i) {
        runs[i].fetch_add(1);
        out[i] = 0.1 * static_cast<double>(i) + 1.0 / (1.0 + static_cast<double>(i));
      });
      for (std::size_t i = 0; i < n; ++i) {
        ASSERT_EQ(runs[i].load(), 1) << "threads " << threads << " n " << n << " i " << i;
        ASSERT_EQ(out[i], 0.1 * static_cast<double>(i) + 1.0 / (1.0 + static_cast<double>(i)));
      }
    }
  }
}

// Records of the tasks come out in index order, however the threads run.
TEST(ParallelLoop, RecordsInIndexOrder) {
  std::string expected;
  for (std::int32_t i = 0; i < 40; ++i) expected += report::format_record(
      std::vector<report::Item>{"line", i, 0.5 * i}) + "\n";
  for (int round = 0; round < 200; ++round) {
    testing::internal::CaptureStdout();
    parallel::for_each_index_on(2 + round % 3, 40, [](std::size_t i) {
      jitter(i);
      report::write("line", static_cast<std::int32_t>(i), 0.5 * static_cast<double>(i));
    });
    ASSERT_EQ(testing::internal::GetCapturedStdout(), expected) << "round " << round;
  }
}

// The first exception in index order reaches the caller, after the records
// of the indices before it and its own; nothing of later indices is written.
TEST(ParallelLoop, FirstExceptionInIndexOrder) {
  for (int round = 0; round < 300; ++round) {
    const std::size_t first = 5 + round % 20;
    std::atomic<std::size_t> started_beyond{0};
    testing::internal::CaptureStdout();
    try {
      parallel::for_each_index_on(2, 200, [&](std::size_t i) {
        if (i > first + 40) started_beyond.fetch_add(1);
        report::write("task", static_cast<std::int32_t>(i));
        jitter(i + round);
        // Two failing indices; the later one may well finish first.
        if (i == first || i == first + 3) throw std::runtime_error("task " + std::to_string(i));
      });
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "task " + std::to_string(first));
    }
    std::string expected;
    for (std::size_t i = 0; i <= first; ++i) {
      expected += report::format_record(
                      std::vector<report::Item>{"task", static_cast<std::int32_t>(i)}) + "\n";
    }
    ASSERT_EQ(testing::internal::GetCapturedStdout(), expected) << "round " << round;
    // The handing out stopped soon after the failure.
    EXPECT_LT(started_beyond.load(), 150u);
  }
}

// A loop inside a task runs serially there; results as in the serial run.
TEST(ParallelLoop, NestedLoopRunsSerially) {
  std::vector<double> out(16 * 16, 0.0);
  parallel::for_each_index_on(2, 16, [&](std::size_t i) {
    parallel::for_each_index_on(2, 16, [&](std::size_t j) { out[16 * i + j] = double(i) - double(j); });
  });
  for (std::size_t i = 0; i < 16; ++i)
    for (std::size_t j = 0; j < 16; ++j) EXPECT_EQ(out[16 * i + j], double(i) - double(j));
}

// Floating-point flags raised in a task are visible to the caller.
TEST(ParallelLoop, ExceptionFlagsReachCaller) {
  std::feclearexcept(FE_ALL_EXCEPT);
  volatile double zero = 0.0;
  std::vector<double> out(8);
  parallel::for_each_index_on(2, 8, [&](std::size_t i) {
    jitter(i);
    out[i] = i == 7 ? 1.0 / zero : 1.0;
  });
  EXPECT_TRUE(std::fetestexcept(FE_DIVBYZERO));
  std::feclearexcept(FE_ALL_EXCEPT);
}

// In unsafe mode, failed checks count as in the serial run: those of every
// index up to a failure, none beyond.
TEST(ParallelLoop, FailedChecksCountedUpToFailure) {
  namespace eh = vorn::error_handling;
  eh::set_unsafe_mode(true);
  for (int threads : {1, 2}) {
    eh::reset_failed_check_counter();
    parallel::for_each_index_on(threads, 50, [](std::size_t i) {
      if (i % 5 == 0) eh::failed_sanity_check();
    });
    EXPECT_EQ(eh::failed_check_count(), 10);
    eh::reset_failed_check_counter();
    EXPECT_THROW(parallel::for_each_index_on(threads, 50,
                                             [](std::size_t i) {
                                               jitter(i);
                                               eh::failed_sanity_check();
                                               if (i == 9) throw std::runtime_error("stop");
                                             }),
                 std::runtime_error);
    EXPECT_EQ(eh::failed_check_count(), 10) << "threads " << threads;
  }
  eh::reset_failed_check_counter();
  eh::set_unsafe_mode(false);
}

// A stop in a task ends the process with exactly the output of the serial
// run: the records of every index before it, its own, then ERROR STOP. The
// stop is taken at a different index in every run, and a later index stops
// too (it must not win).
namespace {
void run_with_stop(int threads, std::size_t stop_at) {
  parallel::for_each_index_on(threads, 120, [&](std::size_t i) {
    report::write("line", static_cast<std::int32_t>(i));
    jitter(i);
    if (i == stop_at) report::fatal("Error: stopped at", static_cast<std::int32_t>(i));
    if (i == stop_at + 2) report::error_stop("later stop");
  });
  report::exit_process(0);
}
}  // namespace

TEST(ParallelLoopDeathTest, StopGivesSerialOutput) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (std::size_t stop_at : {0u, 1u, 7u, 30u, 61u, 117u}) {
    std::string all;
    for (std::int32_t i = 0; i <= static_cast<std::int32_t>(stop_at); ++i) {
      all += vorn_test::record({"line", i}) + "\n";
    }
    all += vorn_test::record({"Error: stopped at", static_cast<std::int32_t>(stop_at)}) + "\n";
    std::string expected = "^";
    expected += vorn_test::escape_regex(all + "ERROR STOP \n");
    expected += '$';
    for (int threads : {1, 2, 4}) {
      VORN_EXPECT_STOP(run_with_stop(threads, stop_at), expected);
    }
  }
}

TEST(ParallelSetting, ScopedCountOnThisThreadOnly) {
  const int from_environment = parallel::num_threads();
  {
    const parallel::scoped_num_threads two(2);
    EXPECT_EQ(parallel::num_threads(), 2);
    {
      const parallel::scoped_num_threads none(0);
      EXPECT_EQ(parallel::num_threads(), 1);
    }
    int elsewhere = 0;
    std::thread([&] { elsewhere = parallel::num_threads(); }).join();
    EXPECT_EQ(elsewhere, from_environment);
  }
  EXPECT_EQ(parallel::num_threads(), from_environment);
}

// The environment is read by a freshly started process (each death test of
// the threadsafe style runs in one).
TEST(ParallelSettingDeathTest, ReadFromTheEnvironment) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* before = std::getenv("VORN_NUM_THREADS");
  const std::string saved = before ? before : "";
  for (const char* value : {"3", "1", "lots"}) {
    setenv("VORN_NUM_THREADS", value, 1);
    const int expected = parallel::threads_from_setting(value, 0);
    EXPECT_EXIT(std::_Exit(parallel::num_threads()), testing::ExitedWithCode(expected), "")
        << value;
  }
  if (before) {
    setenv("VORN_NUM_THREADS", saved.c_str(), 1);
  } else {
    unsetenv("VORN_NUM_THREADS");
  }
}
