/*
 * Checks a real Fourier transform on one-period grids, comparing its coefficients with known ones
 * or summing the series back to the samples. The helpers build the abscissas and evaluate a
 * function on them; both vectors then go to real_ft, which returns the coefficients or fills
 * arrays of the caller. The death tests pass grids or array lengths that must be refused and
 * compare the text printed before the stop.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "support.hpp"
#include "utils/fourier.hpp"

using vorn_test::record;
using vorn_test::stop_after;
namespace fourier = vorn::fourier;

namespace {

constexpr double kPi = std::numbers::pi;

// The point x0 + 2 pi is left out because it repeats the first one: n = 4 gives 0, pi/2, pi and 3
// pi/2.
std::vector<double> period_grid(int n, double x0 = 0.0) {
  std::vector<double> x(n);
  for (int j = 0; j < n; ++j) x[j] = x0 + 2.0 * kPi * j / n;
  return x;
}

// Measures each step against the first one. With fewer than two points the loop body does not run,
// so x[1] is not read and the result is 0.
double largest_step_deviation(const std::vector<double>& x) {
  double largest = 0.0;
  for (std::size_t i = 0; i + 1 < x.size(); ++i) {
    largest = std::max(largest, std::abs((x[i + 1] - x[i]) - (x[1] - x[0])));
  }
  return largest;
}

template <class F>
std::vector<double> sample(const std::vector<double>& x, F f) {
  std::vector<double> y;
  for (double v : x) y.push_back(f(v));
  return y;
}

TEST(RealFt, FourPointTransformAndNyquistHalving) {
  const auto x = period_grid(4);
  // The samples are 2, 2, 0, 0. Their mean 1 is a[0], and a[1] = 2/4 * (2 - 0) = 1.
  auto c = fourier::real_ft(x, sample(x, [](double t) { return 1.0 + std::cos(t) + std::sin(t); }));
  ASSERT_EQ(c.a.size(), 3u);
  const double a[] = {1.0, 1.0, 0.0}, b[] = {0.0, 1.0, 0.0};
  for (int k = 0; k < 3; ++k) {
    EXPECT_NEAR(c.a[k], a[k], 1e-15) << k;
    EXPECT_NEAR(c.b[k], b[k], 1e-15) << k;
  }
  // The samples alternate 1, -1, 1, -1. The factor 2/n of the lower modes would give 2/4 * 4 = 2,
  // so this last mode takes half of it.
  c = fourier::real_ft(x, sample(x, [](double t) { return std::cos(2.0 * t); }));
  EXPECT_NEAR(c.a[2], 1.0, 1e-15);
  EXPECT_EQ(c.b[2], 0.0);
}

TEST(RealFt, PhasesUseTheActualAbscissas) {
  const auto x = period_grid(5, 1.0);
  // Phases counted from the first sample would give a[1] = cos(1) = 0.54 and b[1] = -sin(1) =
  // -0.84 here.
  const auto c = fourier::real_ft(x, sample(x, [](double t) { return std::cos(t); }));
  EXPECT_NEAR(c.a[1], 1.0, 1e-14);
  EXPECT_NEAR(c.b[1], 0.0, 1e-14);
  EXPECT_NEAR(c.a[0], 0.0, 1e-15);
}

TEST(RealFt, ReconstructsRandomSamplesOddAndEven) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  // Odd grids may start anywhere. For even grids the alternating mode is kept
  // as a pure cosine, which reproduces the samples when sin(N/2 * x(1)) = 0,
  // as for a grid that starts at 0.
  for (int n : {2, 7, 8, 33}) {
    const auto x = period_grid(n, n % 2 == 1 ? 0.4 : 0.0);
    std::vector<double> y(n);
    for (double& v : y) v = u(rng);
    // Caller-supplied arrays: only the first n/2 + 1 elements are written.
    std::vector<double> a(n / 2 + 2, 99.0), b(n / 2 + 2, 99.0);
    fourier::real_ft(x, y, a, b);
    EXPECT_EQ(a.back(), 99.0);
    EXPECT_EQ(b[0], 0.0);
    for (int j = 0; j < n; ++j) {
      double s = 0.0;
      for (int k = 0; k <= n / 2; ++k) s += a[k] * std::cos(k * x[j]) + b[k] * std::sin(k * x[j]);
      EXPECT_NEAR(s, y[j], 1e-13) << "n = " << n << " j = " << j;
    }
  }
}

TEST(RealFtDeathTest, GridChecksStop) {
  const std::vector<double> one{0.3};
  VORN_EXPECT_STOP(fourier::real_ft(one, one),
                   stop_after({" Input x has wrong endpoints!", record({"actual: ", 0.3, 0.3}),
                               record({"required: ", 0.3, 0.3})}));
  // The closed period (both 0 and 2 pi) is one point too many.
  std::vector<double> closed(5);
  for (int j = 0; j < 5; ++j) closed[j] = 2.0 * kPi * j / 4;
  // One period less one step: with n = 5 the last point has to lie at 0.8 * 2 pi = 5.03, but
  // closed[4] is 6.28.
  const double length = (1.0 - 1.0 / 5.0) * 6.283185307179586;
  VORN_EXPECT_STOP(fourier::check_has_correct_endpoints(closed),
                   stop_after({" Input x has wrong endpoints!", record({"actual: ", 0.0, closed[4]}),
                               record({"required: ", 0.0, length})}));
  // Decreasing grids fail the equidistance test, before the endpoint test.
  std::vector<double> down = period_grid(4);
  std::reverse(down.begin(), down.end());
  VORN_EXPECT_STOP(fourier::real_ft(down, down),
                   stop_after({" Input x has to be equidistant!",
                               record({"violation by ", largest_step_deviation(down)})}));
  std::vector<double> uneven = period_grid(4);
  uneven[2] += 1e-6;
  const double largest = largest_step_deviation(uneven);
  ASSERT_GT(largest, 1e-7);
  VORN_EXPECT_STOP(fourier::check_is_equidistant(uneven),
                   stop_after({" Input x has to be equidistant!", record({"violation by ", largest})}));
}

TEST(RealFtDeathTest, MismatchedArraysStop) {
  const auto x = period_grid(4);
  const std::vector<double> y(6, 1.0);
  VORN_EXPECT_STOP(fourier::real_ft(x, y),
                   stop_after({" Error in real_ft: x and y need to have same length!"}));
  // Four samples need 4/2 + 1 = 3 elements in both arrays; b has them, so the short a alone causes
  // the stop.
  std::vector<double> a(2), b(3);
  VORN_EXPECT_STOP(fourier::real_ft(x, x, a, b),
                   stop_after({" Error in real_ft: a and b need at least len(y)/2 + 1 elements!"}));
}

TEST(GridChecks, AcceptOnePeriodStartingAnywhere) {
  for (double x0 : {0.0, -2.0, 100.0}) {
    const auto x = period_grid(12, x0);
    // A failed check ends the process, so returning from both calls is what is tested.
    fourier::check_is_equidistant(x);
    fourier::check_has_correct_endpoints(x);
  }
  fourier::check_is_equidistant(std::vector<double>{5.0});
  SUCCEED();
}

}  // namespace
