/*
 * Compares one-dimensional integration routines with closed-form values and checks what they print
 * when they stop. integrate_1d and its substituted variant return a plain number and end the
 * process on bad input, while qag hands back result, error estimate and status, so failures can be
 * examined through it and the records expected from integrate_1d can be built from it. Two tests
 * install a counting GSL error handler around their integrations and put the previous one back at
 * the end.
 */
#include <gtest/gtest.h>
#include <gsl/gsl_errno.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "support.hpp"
#include "utils/integrate.hpp"
#include "utils/parallel.hpp"

using vorn_test::record;
using vorn_test::stop_after;
namespace integ = vorn::integrate;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Divides by the exact value, which therefore must not be zero.
double relative_error(double value, double exact) { return std::abs(value - exact) / std::abs(exact); }

TEST(Integrate1d, SmoothIntegrandsAndReversedLimits) {
  EXPECT_LT(relative_error(integ::integrate_1d([](double x) { return std::exp(x); }, 0.0, 1.0),
                           std::exp(1.0) - 1.0),
            1e-12);
  EXPECT_DOUBLE_EQ(integ::integrate_1d([](double) { return 1.0; }, 2.0, 1.0), -1.0);
  // A closure over caller data, and a plain function.
  const double k = 3.0;
  EXPECT_NEAR(integ::integrate_1d([k](double x) { return k * x * x; }, 0.0, 2.0), 8.0, 1e-12);
  // std::sin is overloaded, so the cast is needed to pick the version for double.
  EXPECT_NEAR(integ::integrate_1d(static_cast<double (*)(double)>(std::sin), 0.0, std::numbers::pi),
              2.0, 1e-12);
}

TEST(Integrate1d, IntegrandMayIntegrateItself) {
  // Each nesting depth has its own workspace, so the outer integration's
  // subinterval list survives the inner ones.
  const auto inner = [](double x) {
    return integ::integrate_1d([x](double y) { return std::exp(x * y); }, 0.0, 1.0);
  };
  // int_0^1 int_0^1 exp(xy) dy dx = sum_n 1/(n! (n+1)^2)
  double exact = 0.0, factorial = 1.0;
  // Expanding exp(xy) in powers, each (xy)^n / n! integrates to 1/(n+1) in x and again in y. The
  // terms start 1, 0.25, 0.056, and what is left after 25 of them is far below the tolerance of
  // 1e-10.
  for (int n = 0; n < 25; ++n) {
    if (n > 0) factorial *= n;
    exact += 1.0 / (factorial * (n + 1) * (n + 1));
  }
  EXPECT_LT(relative_error(integ::integrate_1d(inner, 0.0, 1.0), exact), 1e-10);
  // An outer integrand with many subintervals, whose inner integral is trivial.
  const auto bumpy = [](double x) {
    const double w = integ::integrate_1d([](double) { return 1.0; }, 0.0, 1.0);
    return w / std::sqrt(std::abs(x - 0.3));
  };
  // The antiderivative is 2 sqrt(|x - 0.3|) on either side of the singularity, which gives 2 *
  // (0.548 + 0.837) = 2.77.
  const double exact_bumpy = 2.0 * (std::sqrt(0.3) + std::sqrt(0.7));
  EXPECT_LT(relative_error(integ::integrate_1d(bumpy, 0.0, 1.0), exact_bumpy), 1e-5);
}

TEST(Qag, FailingStatusComesBackWithoutAbort) {
  // GSL's default handler aborts; it must be off during the integration and
  // the caller's handler must be back afterwards.
  static int handler_calls = 0;
  // GSL takes a plain function pointer, so the lambda cannot capture and the counter has to be
  // static.
  gsl_error_handler_t* own = [](const char*, const char*, int, int) { ++handler_calls; };
  gsl_error_handler_t* before = gsl_set_error_handler(own);
  const auto divergent = integ::qag([](double x) { return 1.0 / x; }, 0.0, 1.0);
  EXPECT_EQ(divergent.ier, 1);  // subdivision limit
  EXPECT_GT(divergent.abserr, 1e-6 * std::abs(divergent.result));
  EXPECT_EQ(integ::qag([](double x) { return x > 0.5 ? kNaN : 1.0; }, 0.0, 1.0).ier, 4);
  EXPECT_EQ(integ::qag([](double x) { return x; }, 0.0, 1.0).ier, 0);
  EXPECT_EQ(handler_calls, 0);
  // gsl_set_error_handler returns the handler it replaces, so this one call restores the earlier
  // handler and shows that own was back in place after the integrations.
  EXPECT_EQ(gsl_set_error_handler(before), own);
}

// Integrations side by side on two threads: nested integrals give the serial
// results bit for bit (each thread has its own workspaces), and failing ones
// never meet GSL's handler switched back on by a neighbour that finished.
TEST(Qag, ThreadsIntegrateSideBySide) {
  static std::atomic<int> handler_calls = 0;
  gsl_error_handler_t* own = [](const char*, const char*, int, int) { ++handler_calls; };
  gsl_error_handler_t* before = gsl_set_error_handler(own);
  const auto task = [](std::size_t i) {
    // Every fourth task diverges. It goes through qag because integrate_1d would end the process
    // here; its result still takes part in the comparison.
    if (i % 4 == 3) return integ::qag([](double x) { return 1.0 / x; }, 0.0, 1.0).result;
    const double k = 0.01 * static_cast<double>(i);
    return integ::integrate_1d(
        [k](double x) {
          return integ::integrate_1d([k, x](double y) { return std::exp(k * x * y); }, 0.0, 1.0);
        },
        0.0, 1.0);
  };
  const std::size_t n = 64;
  std::vector<double> serial(n), threaded(n);
  // A single thread gives the reference values for the threaded rounds.
  vorn::parallel::for_each_index_on(1, n, [&](std::size_t i) { serial[i] = task(i); });
  // Whether one thread finishes while the other is failing depends on timing, so the comparison is
  // repeated many times.
  for (int round = 0; round < 100; ++round) {
    vorn::parallel::for_each_index_on(2, n, [&](std::size_t i) { threaded[i] = task(i); });
    ASSERT_EQ(threaded, serial) << "round " << round;
  }
  EXPECT_EQ(handler_calls.load(), 0);
  EXPECT_EQ(gsl_set_error_handler(before), own);
}

TEST(Integrate1dSubstituted, InverseSquareRootEnds) {
  struct Case {
    double a, b;
  };
  // The integral is pi for every a < b: with x = (a+b)/2 + (b-a)/2 * sin(t) the integrand becomes
  // 1 over a range of length pi. One expected value thus serves widths from 0.001 to 2000.
  for (const Case c : {Case{0.0, 1.0}, Case{-3.0, 2.0}, Case{10.0, 10.001}, Case{-1e3, 1e3}}) {
    // Infinite at both limits; never evaluated there.
    const auto f = [c](double x) {
      EXPECT_GT(x, c.a);
      EXPECT_LT(x, c.b);
      return 1.0 / std::sqrt((x - c.a) * (c.b - x));
    };
    EXPECT_LT(relative_error(integ::integrate_1d_substituted(f, c.a, c.b), std::numbers::pi),
              1e-6)
        << c.a << " " << c.b;
  }
  // Smooth integrand: the substitution is exact.
  EXPECT_NEAR(integ::integrate_1d_substituted([](double x) { return x * x; }, -1.0, 2.0), 3.0,
              1e-12);
}

// Equal limits are accepted and print nothing, whereas b < a stops.
TEST(Integrate1dSubstituted, EmptyIntervalIsSilentZero) {
  testing::internal::CaptureStdout();
  const double r = integ::integrate_1d_substituted([](double x) { return x + 1.0; }, 0.5, 0.5);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(r, 0.0);
}

TEST(Integrate1dDeathTest, StopsWithTheirRecords) {
  VORN_EXPECT_STOP(integ::integrate_1d([](double) { return 1.0; }, kNaN, 1.0),
                   stop_after({" Integration limits must not be NaN!", record({"a =", kNaN, " b =", 1.0})}));
  // A NaN from the integrand first shows as status 4, and the stop follows from the NaN result, so
  // two records are expected.
  VORN_EXPECT_STOP(integ::integrate_1d([](double x) { return x > 0.5 ? kNaN : 1.0; }, 0.0, 1.0),
                   stop_after({record({"Integration warning: error =", std::int32_t{4}}),
                               " Integration result is NaN!"}));
  VORN_EXPECT_STOP(integ::integrate_1d_substituted([](double) { return 1.0; }, 1.0, 0.0),
                   stop_after({" Error in integrate_1d_substituted: b < a"}));
}

TEST(Integrate1dDeathTest, ErrorEstimateAndStatusRecordsInOrder) {
  const auto f = [](double x) { return 1.0 / x; };
  // Running qag on the same integrand and limits supplies the numbers for the expected text, which
  // relies on both runs giving identical values.
  const auto q = integ::qag(f, 0.0, 1.0);
  ASSERT_NE(q.ier, 0);
  // The factor is slightly below 1e-6 and has to be exactly this one, since the product is
  // compared as printed text.
  const double required = std::abs(q.result) * 9.999999974752427e-07;
  VORN_EXPECT_STOP(integ::integrate_1d(f, 0.0, 1.0),
                   stop_after({record({"Integration warning: absolute error =", q.abserr}),
                               record({"bigger than required ", required}),
                               record({"relative error", q.abserr / std::abs(q.result)}),
                               record({"Integration warning: error =", q.ier})}));
}

TEST(SumTrapez1d, UnevenAndUnorderedAbscissas) {
  EXPECT_EQ(integ::sum_trapez_1d(std::vector<double>{0.0, 1.0, 3.0}, std::vector<double>{1.0, 1.0, 1.0}),
            3.0);
  // Exact for linear data on any grid; backwards steps subtract.
  EXPECT_DOUBLE_EQ(integ::sum_trapez_1d(std::vector<double>{0.0, 0.5, 2.0},
                                        std::vector<double>{1.0, 2.0, 5.0}),
                   6.0);
  // The step from 0 to 2 adds 2 * 1 = 2 and the step back to 1 adds -1 * 1.5, leaving 0.5.
  EXPECT_DOUBLE_EQ(integ::sum_trapez_1d(std::vector<double>{0.0, 2.0, 1.0},
                                        std::vector<double>{0.0, 2.0, 1.0}),
                   0.5);
}

TEST(SumTrapez1dDeathTest, BadLengthsStop) {
  const std::vector<double> two{0.0, 1.0}, three{0.0, 1.0, 2.0}, one{1.0};
  VORN_EXPECT_STOP(integ::sum_trapez_1d(two, three),
                   stop_after({" Error in sum_trapez_1d: x and y need to have same length!"}));
  // Passing the same vector twice gets past the length comparison, so the minimum of two points is
  // what stops it.
  VORN_EXPECT_STOP(integ::sum_trapez_1d(one, one),
                   stop_after({" Error in sum_trapez_1d: len(x) must be at least 2!"}));
}

}  // namespace
