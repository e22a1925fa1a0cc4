#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <vector>

#include "support.hpp"
#include "utils/diophantine.hpp"
#include "utils/utils.hpp"

using vorn_test::stop_after;
namespace utils = vorn::utils;
namespace dio = vorn::diophantine;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct CompareCase {
  double a, b;
  std::optional<double> rtol, atol;
  bool expected;
};

TEST(NotSameScalar, ToleranceRules) {
  const CompareCase cases[] = {
      {1.0, 1.0, {}, {}, false},
      {kNaN, kNaN, {}, {}, true},
      {1.0, kNaN, {}, {}, true},
      {0.0, 4e-16, {}, 4.440892098500626e-16, false},
      {0.0, 5e-16, {}, 4.440892098500626e-16, true},
      // With only rtol given, atol takes the same value.
      {1.0, 1.1, 0.2, {}, false},
      {0.0, 0.15, 0.2, {}, false},
      {0.0, 0.25, 0.2, {}, true},
      {0.0, 0.15, 0.2, 0.0, true},
      // The scale is |a| alone.
      {2.0, 1.0, 0.5, 0.0, false},
      {1.0, 2.0, 0.5, 0.0, true},
      // The bound itself counts as the same.
      {1.0, 1.5, 0.5, 0.0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utils::not_same_scalar(c.a, c.b, c.rtol, c.atol), c.expected)
        << c.a << " " << c.b << " rtol " << c.rtol.value_or(-1) << " atol "
        << c.atol.value_or(-1);
  }
}

TEST(NotSameArray, ElementsAndNaN) {
  const std::vector<double> a{1.0, 2.0, 3.0};
  EXPECT_FALSE(utils::not_same_array(a, std::vector<double>{1.0, 2.0, 3.0}));
  EXPECT_TRUE(utils::not_same_array(a, std::vector<double>{1.0, 2.0, 3.1}));
  EXPECT_FALSE(utils::not_same_array(a, std::vector<double>{1.1, 2.2, 3.3}, 0.1));
  EXPECT_TRUE(utils::not_same_array(a, std::vector<double>{1.1, 2.2, 3.3}, 0.01));
  // Only the length of a is compared, but a NaN anywhere in b counts.
  EXPECT_FALSE(utils::not_same_array(a, std::vector<double>{1.0, 2.0, 3.0, 7.0}));
  EXPECT_TRUE(utils::not_same_array(a, std::vector<double>{1.0, 2.0, 3.0, kNaN}));
  EXPECT_FALSE(utils::not_same_array({}, std::vector<double>{5.0}));
  EXPECT_TRUE(utils::not_same_array({}, std::vector<double>{kNaN}));
}

TEST(NotSameArrayDeathTest, ShorterSecondArrayStops) {
  const std::vector<double> a{1.0, 2.0}, b{1.0};
  VORN_EXPECT_STOP(utils::not_same_array(a, b),
                   stop_after({" Error in not_same_array: b must have at least as many "
                               "elements as a."}));
}

TEST(ContainsNan, FindsAnyNaN) {
  EXPECT_FALSE(utils::contains_nan({}));
  EXPECT_FALSE(utils::contains_nan(std::vector<double>{1.0, std::numeric_limits<double>::infinity()}));
  EXPECT_TRUE(utils::contains_nan(std::vector<double>{1.0, 2.0, kNaN}));
}

TEST(Linspace, GridsWithAndWithoutEndpoint) {
  EXPECT_EQ(utils::linspace(0.0, 1.0, 5), (std::vector<double>{0.0, 0.25, 0.5, 0.75, 1.0}));
  const auto open = utils::linspace(0.0, 1.0, 5, false);
  const double expected[] = {0.0, 0.2, 0.4, 0.6, 0.8};
  for (int i = 0; i < 5; ++i) EXPECT_DOUBLE_EQ(open[i], expected[i]);
  // Downward grids, and elements beyond n are left alone.
  std::vector<double> x(4, 42.0);
  utils::linspace(1.0, -1.0, 3, x);
  EXPECT_EQ(x, (std::vector<double>{1.0, 0.0, -1.0, 42.0}));
  // The last point is the formula's value, not forced to stop.
  std::vector<double> y(3);
  utils::linspace(0.1, 0.7, 3, y);
  EXPECT_EQ(y[2], 2.0 * ((0.7 - 0.1) / 2.0) + 0.1);
}

TEST(LinspaceDeathTest, BadSizesStop) {
  std::vector<double> x(3);
  VORN_EXPECT_STOP(utils::linspace(0.0, 1.0, 1, x),
                   stop_after({" Error in linspace: n must be at least 2."}));
  VORN_EXPECT_STOP(utils::linspace(0.0, 1.0, 4, x),
                   stop_after({" Error in linspace: output array size must be at least n."}));
}

struct RationalCase {
  double x;
  std::int32_t max_denom, p, q;
};

TEST(RationalApprox, ConvergentsWithinTheBound) {
  constexpr std::int32_t big = std::numeric_limits<std::int32_t>::max();
  const RationalCase cases[] = {
      {0.5, 10, 1, 2},
      {-0.75, 10, -3, 4},
      {std::numbers::pi, 7, 22, 7},
      // 333/106 exceeds the bound; no intermediate fraction like 311/99.
      {std::numbers::pi, 100, 22, 7},
      {std::numbers::pi, 106, 333, 106},  // a denominator equal to the bound is accepted
      {2.0, 1, 2, 1},
      {0.0, 5, 0, 1},
      {1.0 / 3.0, 1000, 1, 3},
      {0.618033988749895, 100, 55, 89},
      // Fractional parts below ~4.7e-10 give a 32-bit-overflowing quotient;
      // the expansion must end at the integer part.
      {3.0 + 1e-10, big, 3, 1},
      {-5.0 - 2e-10, big, -5, 1},
      // The quotient fits, but the numerator of the next convergent would not.
      {3.0 + 1e-9, big, 3, 1},
  };
  for (const auto& c : cases) {
    std::int32_t p = -99, q = -99;
    dio::rational_approx(c.x, c.max_denom, p, q);
    EXPECT_EQ(p, c.p) << c.x << " bound " << c.max_denom;
    EXPECT_EQ(q, c.q) << c.x << " bound " << c.max_denom;
  }
  // Negative zero carries its sign into the numerator (which stays 0).
  const auto f = dio::rational_approx(-0.0, 3);
  EXPECT_EQ(f.p, 0);
  EXPECT_EQ(f.q, 1);
}

TEST(RationalApproxDeathTest, NonPositiveBoundStops) {
  EXPECT_EXIT(dio::rational_approx(0.5, 0), testing::ExitedWithCode(1),
              "^ERROR STOP max_denom must be positive\n$");
  VORN_EXPECT_STOP(dio::rational_approx(kNaN, 10),
                   stop_after({" Error in rational_approx: x must not be NaN."}));
}

TEST(GcdLcm, SignsAndZeros) {
  EXPECT_EQ(dio::gcd(-12, 18), 6);
  EXPECT_EQ(dio::gcd(5, 0), 5);
  EXPECT_EQ(dio::gcd(0, -7), 7);
  EXPECT_EQ(dio::gcd(0, 0), 0);
  EXPECT_EQ(dio::gcd(17, 5), 1);
  EXPECT_EQ(dio::lcm(4, -6), 12);
  EXPECT_EQ(dio::lcm(0, 5), 0);
  EXPECT_EQ(dio::lcm(0, 0), 0);
  EXPECT_EQ(dio::lcm(21, 6), 42);
}

}  // namespace
