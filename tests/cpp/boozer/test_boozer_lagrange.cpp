// Bisection and Lagrange weights used by the inversion of the Boozer angles.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

#include "vmec/boozer_sub.hpp"

namespace {

using vorn::boozer_sub::binsrc;
using vorn::boozer_sub::plag_coeff;

TEST(Binsrc, FindsBracketingIndexWithOffsetIndexRange) {
  // Table p(-3..4), as the extended angle grids of the inversion start
  // below index 1.
  const std::vector<double> p{-3.0, -2.0, -1.5, 0.0, 0.5, 2.0, 2.5, 7.0};
  const std::int32_t imin = -3, imax = 4;
  struct Case {
    double x;
    std::int32_t i;
  };
  const Case cases[] = {
      {-10.0, -2}, {-3.0, -2}, {-2.5, -2}, {-2.0, -1},  // p(i-1) <= x < p(i)
      {-1.6, -1},  {-1.5, 0},  {0.0, 1},   {0.2, 1},    {0.5, 2},
      {1.9, 2},    {2.0, 3},   {6.99, 4},  {7.0, 4},    {100.0, 4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(binsrc(p, imin, imax, c.x), c.i) << "x = " << c.x;
  }
}

// The weights reproduce every polynomial of degree npoi-1 and its first
// derivative, on unevenly spaced nodes.
TEST(PlagCoeff, ReproducesPolynomialsAndDerivatives) {
  for (std::int32_t npoi : {2, 5, 6}) {
    std::vector<double> xp(static_cast<std::size_t>(npoi));
    for (std::int32_t i = 0; i < npoi; ++i) xp[static_cast<std::size_t>(i)] = 0.3 * i + 0.05 * i * i;
    std::vector<double> poly(static_cast<std::size_t>(npoi));
    for (std::int32_t m = 0; m < npoi; ++m) poly[static_cast<std::size_t>(m)] = 1.0 / (m + 1.5) * (m % 2 ? -1 : 1);
    auto f = [&](double x) {
      double v = 0.0;
      for (std::int32_t m = npoi - 1; m >= 0; --m) v = v * x + poly[static_cast<std::size_t>(m)];
      return v;
    };
    auto df = [&](double x) {
      double v = 0.0;
      for (std::int32_t m = npoi - 1; m >= 1; --m) v = v * x + m * poly[static_cast<std::size_t>(m)];
      return v;
    };
    for (double x : {-0.2, 0.0, 0.41, 1.3, 2.7}) {
      std::vector<double> coef(static_cast<std::size_t>(2 * npoi));
      plag_coeff(npoi, 1, x, xp, coef);
      double v = 0.0, dv = 0.0;
      for (std::int32_t i = 0; i < npoi; ++i) {
        v += coef[static_cast<std::size_t>(2 * i)] * f(xp[static_cast<std::size_t>(i)]);
        dv += coef[static_cast<std::size_t>(2 * i + 1)] * f(xp[static_cast<std::size_t>(i)]);
      }
      EXPECT_NEAR(v, f(x), 1e-12) << "npoi " << npoi << " x " << x;
      EXPECT_NEAR(dv, df(x), 1e-11) << "npoi " << npoi << " x " << x;

      // Values only: a table of one row per node.
      std::vector<double> c0(static_cast<std::size_t>(npoi));
      plag_coeff(npoi, 0, x, xp, c0);
      for (std::int32_t i = 0; i < npoi; ++i) {
        EXPECT_DOUBLE_EQ(c0[static_cast<std::size_t>(i)], coef[static_cast<std::size_t>(2 * i)]);
      }
    }
  }
}

}  // namespace
