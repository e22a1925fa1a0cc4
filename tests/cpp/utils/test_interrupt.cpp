// Interrupt requests reach every thread of a computation at its next safe
// point; only the thread that entered the call asks the host.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "utils/interrupt.hpp"

namespace {

// The hook is a plain function without arguments, so the tests talk to it through these globals.
std::atomic<int> g_hook_calls{0};
std::atomic<bool> g_host_pending{false};

// The exchange reports a pending host request once and clears it, so later stops must come from
// the library's own flag.
bool counting_hook() {
  ++g_hook_calls;
  return g_host_pending.exchange(false);
}

class InterruptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vorn::interrupt::set_hook(&counting_hook);
    vorn::interrupt::clear();
    g_hook_calls = 0;
    g_host_pending = false;
  }
  // The hook is process-wide and would otherwise stay installed for later tests.
  void TearDown() override {
    vorn::interrupt::set_hook(nullptr);
    vorn::interrupt::clear();
  }
};

TEST_F(InterruptTest, PollOutsideACallNeverAsksTheHost) {
  EXPECT_NO_THROW(vorn::interrupt::poll());
  EXPECT_EQ(g_hook_calls, 0);
}

TEST_F(InterruptTest, HostInterruptSeenByTheCallingThreadStopsEveryThread) {
  vorn::interrupt::CallScope scope;
  EXPECT_NO_THROW(vorn::interrupt::poll());
  EXPECT_EQ(g_hook_calls, 1);
  g_host_pending = true;
  EXPECT_THROW(vorn::interrupt::poll(), vorn::interrupt::Interrupted);
  EXPECT_TRUE(vorn::interrupt::requested());
  // Worker threads only read the flag: they stop too, without the host.
  std::vector<std::thread> workers;
  std::atomic<int> stopped{0};
  // The host was already asked twice, so the workers are judged by the change in the count.
  const int calls_before = g_hook_calls;
  for (int k = 0; k < 4; ++k) {
    workers.emplace_back([&stopped] {
      // An exception leaving a thread function would terminate the process, so it is caught and
      // counted here.
      try {
        vorn::interrupt::poll();
      } catch (const vorn::interrupt::Interrupted&) {
        ++stopped;
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(stopped, 4);
  EXPECT_EQ(g_hook_calls, calls_before);
}

TEST_F(InterruptTest, WorkerThreadsNeverRunTheHook) {
  vorn::interrupt::CallScope scope;
  std::thread worker([] {
    // The scope belongs to the test thread, so these polls must leave the counter at 0.
    for (int k = 0; k < 1000; ++k) vorn::interrupt::poll();
  });
  worker.join();
  EXPECT_EQ(g_hook_calls, 0);
}

TEST_F(InterruptTest, ANewCallStartsWithoutTheOldRequest) {
  // Made before the scope opens, this request must be dropped on entry.
  vorn::interrupt::request();
  {
    vorn::interrupt::CallScope scope;
    EXPECT_FALSE(vorn::interrupt::requested());
    EXPECT_NO_THROW(vorn::interrupt::poll());
  }
}

}  // namespace
