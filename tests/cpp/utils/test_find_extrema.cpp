/*
 * Tests the search for local and global extrema of functions that are evaluated on whole grids at
 * once. Sampled wraps an ordinary function of one variable into that form and logs the size of
 * each grid, which lets the tests check the course of the search as well as its result. Local
 * searches scan a coarse grid and then refine around each candidate; the global search makes one
 * scan and returns grid points. Reversed, NaN and unresolvable input is covered, as are the small
 * helpers that decide when values can no longer be told apart.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <span>
#include <vector>

#include "support.hpp"
#include "utils/find_extrema.hpp"
#include "utils/utils.hpp"

using vorn_test::stop_after;
namespace fx = vorn::find_extrema;

namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A grid function from a pointwise one, recording the grid sizes it is
// called with.
template <class F>
struct Sampled {
  F f;
  // One entry per evaluation, in order: the coarse scan comes first, the refinements after it.
  std::vector<std::size_t> calls;
  void operator()(std::span<const double> x, std::span<double> y) {
    calls.push_back(x.size());
    EXPECT_EQ(x.size(), y.size());
    for (std::size_t i = 0; i < x.size(); ++i) y[i] = f(x[i]);
  }
};
template <class F>
Sampled<F> sampled(F f) {
  // Deduces the type of the lambda, so that the tests need not name it.
  return Sampled<F>{f, {}};
}

TEST(FindLocalMaxima, CosineInsideAndAtTheEnds) {
  // Kept as a named object so that its log can be read after the search.
  auto g = sampled([](double x) { return std::cos(x); });
  const auto found = fx::find_local_maxima(g, {-kPi, kPi});
  ASSERT_EQ(found.location.size(), 1u);
  EXPECT_LE(std::abs(found.location[0]), 1e-15);
  // cos is flat to 2^-51 within ~2e-8 of its top: the refinement ends there.
  EXPECT_GT(found.errors[0], 0.0);
  EXPECT_LE(found.errors[0], 1e-7);
  EXPECT_EQ(found.value[0], 1.0);
  // One coarse scan, then 11-point refinements bounded by the bracket limit.
  ASSERT_GE(g.calls.size(), 2u);
  EXPECT_EQ(g.calls[0], 1001u);
  // Keeping two of the ten fine steps shrinks a bracket fivefold, and 5^23 is about 1.2e16,
  // roughly the relative resolution of a double, which fits this bound.
  EXPECT_LE(g.calls.size() - 1, 23u);
  for (std::size_t i = 1; i < g.calls.size(); ++i) EXPECT_EQ(g.calls[i], 11u);

  // On [0, 2 pi] the cosine peaks only at the two ends, and ends are not reported as local maxima.
  EXPECT_TRUE(fx::find_local_maxima(sampled([](double x) { return std::cos(x); }), {0.0, 2.0 * kPi})
                  .location.empty());
}

TEST(FindLocalMaxima, SeveralMaximaInCoarseOrder) {
  // sin(5x) on [0, 2 pi]: maxima at (pi/2 + 2 pi m)/5.
  const auto found = fx::find_local_maxima(sampled([](double x) { return std::sin(5.0 * x); }),
                                           {0.0, 2.0 * kPi});
  ASSERT_EQ(found.location.size(), 5u);
  for (int m = 0; m < 5; ++m) {
    // From about 0.314 for m = 0 to 5.341 for m = 4, in ascending order like the coarse grid.
    EXPECT_NEAR(found.location[m], (kPi / 2.0 + 2.0 * kPi * m) / 5.0, 1e-7) << m;
    EXPECT_NEAR(found.value[m], 1.0, 1e-15);
  }
}

// Equal neighbours count as a maximum, so each of the 999 interior points of the 1001-point scan
// opens a bracket. For j = 0 it spans 0 to 0.002, the reported location is its start, and the
// error is one fine step of 0.0002.
TEST(FindLocalMaxima, ConstantFunctionGivesEveryInteriorBracketStart) {
  const auto found = fx::find_local_maxima(sampled([](double) { return 2.0; }), {0.0, 1.0});
  ASSERT_EQ(found.location.size(), 999u);
  const auto coarse = vorn::utils::linspace(0.0, 1.0, 1001);
  for (std::size_t j = 0; j < 999; ++j) {
    ASSERT_EQ(found.location[j], coarse[j]) << j;
    // The first refinement finds k = 1: the bracket is one fine step.
    const auto fine = vorn::utils::linspace(coarse[j], coarse[j + 2], 11);
    ASSERT_EQ(found.errors[j], fine[1] - fine[0]) << j;
  }
}

TEST(FindLocalMaxima, UnresolvableValuesStopRefiningEarly) {
  // Near the top, -(x - 0.3)^2 changes by less than 2^-51 over ~2e-8: the
  // refinement stops there, long before the double-precision spacing.
  const auto found =
      fx::find_local_maxima(sampled([](double x) { return -(x - 0.3) * (x - 0.3); }), {0.0, 1.0});
  ASSERT_EQ(found.location.size(), 1u);
  EXPECT_NEAR(found.location[0], 0.3, 1e-7);
  EXPECT_GT(found.errors[0], 1e-12);
  EXPECT_LT(found.errors[0], 1e-6);
}

TEST(FindLocalMaxima, DownwardRangeRefinesOnce) {
  auto g = sampled([](double x) { return -x * x; });
  const auto found = fx::find_local_maxima(g, {1.0, -1.0});
  ASSERT_EQ(found.location.size(), 1u);
  EXPECT_EQ(g.calls.size(), 2u);
  // Two coarse steps, signed because the range runs downward: 2*(-0.002) = -0.004. After the
  // single refinement a fifth remains, so the reported error is -0.0008.
  const double coarse_bracket = 2.0 * (-2.0 / 1000.0);
  EXPECT_LE(std::abs(found.location[0]), std::abs(coarse_bracket) / 5.0);
  EXPECT_LT(found.errors[0], 0.0);
  EXPECT_NEAR(found.errors[0], coarse_bracket / 5.0, 1e-15);
}

TEST(FindLocalMaxima, CallerVectorsAreReplaced) {
  std::vector<double> location{7.0, 8.0, 9.0};
  std::vector<double> errors{1.0};
  fx::find_local_maxima(sampled([](double x) { return std::cos(x); }), {-kPi, kPi}, location,
                        &errors);
  ASSERT_EQ(location.size(), 1u);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_LE(std::abs(location[0]), 1e-15);
  // The minima of the cosine lie on the ends of this range, so the result is empty; the entry left
  // from the previous call has to disappear. The error vector is optional.
  fx::find_local_minima(sampled([](double x) { return std::cos(x); }), {-kPi, kPi}, location);
  EXPECT_TRUE(location.empty());
}

TEST(FindLocalMinima, ParabolaAndValuesOfTheFunctionItself) {
  const auto found = fx::find_local_minima(sampled([](double x) { return x * x + 1.0; }), {-1.0, 1.0});
  ASSERT_EQ(found.location.size(), 1u);
  EXPECT_NEAR(found.location[0], 0.0, 1e-7);
  // The value belongs to the function as given: 1, not the -1 that a maximum search on the negated
  // function would see.
  EXPECT_NEAR(found.value[0], 1.0, 1e-15);
  EXPECT_GT(found.errors[0], 0.0);
}

TEST(FindLocalMaximaDeathTest, NaNRangeStops) {
  // The refinement cannot shrink a NaN bracket; it must end, then stop.
  VORN_EXPECT_STOP(fx::find_local_maxima(sampled([](double) { return 1.0; }), {kNaN, 1.0}),
                   stop_after({" error in find_local_maxima: NaN in location"}));
}

TEST(FindGlobalExtrema, GridPointsOfLargestAndSmallest) {
  auto g = sampled([](double x) { return std::sin(x); });
  const auto e = fx::find_global_extrema(g, {0.0, 2.0 * kPi}, 0.1);
  // A range of 2 pi with step 0.1 needs 62.8 intervals, rounded up to 63, hence 64 points in a
  // single evaluation.
  ASSERT_EQ(g.calls, std::vector<std::size_t>{64});
  const auto x = vorn::utils::linspace(0.0, 2.0 * kPi, 64);
  EXPECT_EQ(e[0], x[16]);  // nearest pi/2
  EXPECT_EQ(e[1], x[47]);  // nearest 3 pi/2

  // NaN below 0.5 and falling above it. Without a step argument the grid has 1000 points, and
  // x1000[500] = 500/999, about 0.5005, is the first one with a number; -x is largest there and
  // smallest at 1.
  auto h = sampled([](double x) { return std::isnan(x) ? 0.0 : (x < 0.5 ? kNaN : -x); });
  const auto f = fx::find_global_extrema(h, {0.0, 1.0});
  EXPECT_EQ(h.calls, std::vector<std::size_t>{1000});
  const auto x1000 = vorn::utils::linspace(0.0, 1.0, 1000);
  EXPECT_EQ(f[0], x1000[500]);  // NaN values skipped
  EXPECT_EQ(f[1], 1.0);

  // With no usable value at all, both results are the start of the range.
  const auto all_nan = fx::find_global_extrema(sampled([](double) { return kNaN; }), {2.0, 3.0});
  EXPECT_EQ(all_nan[0], 2.0);
  EXPECT_EQ(all_nan[1], 2.0);
}

TEST(FindGlobalExtremaDeathTest, ZeroStepStops) {
  VORN_EXPECT_STOP(fx::find_global_extrema(sampled([](double x) { return x; }), {0.0, 1.0}, 0.0),
                   stop_after({" Error in find_global_extrema: dx gives no valid number of grid "
                               "points."}));
}

TEST(Resolution, TestsAndSpacing) {
  // 1.0 + 4e-16 is stored as 1 + 2^-51, a difference of about 4.44e-16, which still counts as
  // unresolvable; 5e-16 in the next check does not.
  EXPECT_TRUE(fx::cannot_resolve_at_edge(1.0, 1.0 + 4e-16));
  EXPECT_FALSE(fx::cannot_resolve_at_edge(0.0, 5e-16));
  EXPECT_FALSE(fx::cannot_resolve_at_edge(kNaN, kNaN));
  // The middle value is unresolved as soon as it equals either neighbour; it has to differ from
  // both.
  EXPECT_TRUE(fx::cannot_resolve(1.0, 2.0, 2.0));
  EXPECT_TRUE(fx::cannot_resolve(2.0, 2.0, 1.0));
  EXPECT_FALSE(fx::cannot_resolve(1.0, 2.0, 1.0));

  // The distance between doubles at the magnitude of the argument: 2^-52 from 1 up to 2, halved
  // just below 1, doubled from 2, regardless of sign. Zero and subnormal numbers give the smallest
  // normal number, 2^-1022, while infinity and NaN give NaN.
  EXPECT_EQ(fx::spacing(1.0), std::ldexp(1.0, -52));
  EXPECT_EQ(fx::spacing(0.75), std::ldexp(1.0, -53));
  EXPECT_EQ(fx::spacing(-2.0), std::ldexp(1.0, -51));
  EXPECT_EQ(fx::spacing(0.0), 2.2250738585072014e-308);
  EXPECT_EQ(fx::spacing(1e-310), std::ldexp(1.0, -1022));
  EXPECT_TRUE(std::isnan(fx::spacing(std::numeric_limits<double>::infinity())));
  EXPECT_TRUE(std::isnan(fx::spacing(kNaN)));
}

}  // namespace
