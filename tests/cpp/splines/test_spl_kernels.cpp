/*
 * Tests the one-dimensional kernels that turn samples into spline coefficients. A table holds ns +
 * 1 numbers per point: entry 0 is the sample, and spl_reg (open ends) or spl_per (periodic) fills
 * entries 1 to ns in place. The helpers build such tables, read single coefficients and evaluate
 * pieces, and the tests compare the results with fixed numbers, polynomials and continuity
 * conditions. The remaining cases cover constant data, rejected input and the strided form that
 * handles many lines in one call.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "spl_three_to_five.hpp"

namespace sp = vorn::spl_three_to_five_sub;

namespace {

// Table with row 0 = values, power fastest.
std::vector<double> table(int ns, const std::vector<double>& values) {
  // Entries 1 to ns of each point start at zero and are left for the kernel to fill. With ns = 4,
  // the sample of point k = 3 goes to entry 15.
  std::vector<double> t(values.size() * (ns + 1), 0.0);
  for (std::size_t k = 0; k < values.size(); ++k) t[k * (ns + 1)] = values[k];
  return t;
}

// For ns = 4, power 2 at point 7 is entry 6*5 + 2 = 32.
double coef(const std::vector<double>& t, int ns, int m, int k1) {  // k1 is 1-based
  return t[(k1 - 1) * (ns + 1) + m];
}

// Evaluates piece k (0-based) of a table at offset t and derivative order der.
double piece(const std::vector<double>& tab, int ns, int k, double t, int der) {
  // Term m contributes m(m-1)...(m-der+1) times its coefficient times t^(m-der). At t = 0 only m =
  // der survives, because std::pow(0, 0) is 1.
  double s = 0.0;
  for (int m = der; m <= ns; ++m) {
    double f = 1.0;
    for (int j = 0; j < der; ++j) f *= m - j;
    s += f * tab[k * (ns + 1) + m] * std::pow(t, m - der);
  }
  return s;
}

TEST(SplineKernels, QuarticRegularExample) {
  // A single 1 at the fourth of seven points, step 1.
  auto t = table(4, {0, 0, 0, 1, 0, 0, 0});
  sp::spl_reg(4, 7, 1.0, t);
  const double tol = 1e-9;
  // The four coefficients of the first piece have to carry it from sample 0 to sample 0 over one
  // step: 2.583333333 - 2.338014981 - 1.323970037 + 1.078651685 = 0. The constants have about nine
  // decimals, which the tolerance of 1e-9 matches.
  EXPECT_NEAR(coef(t, 4, 1, 1), 2.583333333, tol);
  EXPECT_NEAR(coef(t, 4, 2, 1), -2.338014981, tol);
  EXPECT_NEAR(coef(t, 4, 3, 1), -1.323970037, tol);
  EXPECT_NEAR(coef(t, 4, 4, 1), 1.078651685, tol);
  // The last point has coefficients as well, although no piece follows it inside the grid.
  EXPECT_NEAR(coef(t, 4, 1, 7), -1.338014981, tol);
  EXPECT_NEAR(coef(t, 4, 2, 7), -2.338014981, tol);
  EXPECT_NEAR(coef(t, 4, 3, 7), -1.166666667, tol);
  EXPECT_NEAR(coef(t, 4, 4, 7), -0.1666666667, tol);
}

TEST(SplineKernels, QuinticRegularExample) {
  auto t = table(5, {0, 0, 0, 0, 1, 0, 0, 0});
  sp::spl_reg(5, 8, 1.0, t);
  const double tol = 1e-9;
  EXPECT_NEAR(coef(t, 5, 1, 1), -1.312189163, tol);
  EXPECT_NEAR(coef(t, 5, 2, 1), 2.542250107, tol);
  EXPECT_NEAR(coef(t, 5, 3, 1), -1.627462159, tol);
  EXPECT_NEAR(coef(t, 5, 4, 1), 0.4583333333, tol);
  EXPECT_NEAR(coef(t, 5, 5, 1), -0.0609321191, tol);
  EXPECT_NEAR(coef(t, 5, 4, 8), -1.0, tol);
  EXPECT_NEAR(coef(t, 5, 5, 8), -0.1049311256, tol);
}

// Expected coefficients of powers 1 to 5, one vector per power and one entry per point. A cubic
// case leaves e and f empty.
struct PeriodicCase {
  int ns;
  std::vector<double> b, c, d, e, f;
};

TEST(SplineKernels, CubicRegularExampleAndNaturalEnds) {
  auto t = table(3, {0, 1, 0});
  sp::spl_reg(3, 3, 1.0, t);
  // Rows are powers and columns are points. The first piece is 1.5t - 0.5t^3, which reaches 1 at t
  // = 1; the second is 1 - 1.5t^2 + 0.5t^3, which returns to 0 there.
  const double want[3][3] = {{1.5, 0, 0}, {0, -1.5, 0}, {-0.5, 0.5, 0}};
  for (int m = 1; m <= 3; ++m)
    for (int k = 1; k <= 3; ++k) EXPECT_NEAR(coef(t, 3, m, k), want[m - 1][k - 1], 1e-14);

  // Natural ends and nothing carried at the last point, whatever the data.
  auto u = table(3, {0.3, -1.2, 2.5, 0.7, 4.1, -0.9});
  sp::spl_reg(3, 6, 0.37, u);
  EXPECT_EQ(coef(u, 3, 2, 1), 0.0);
  EXPECT_EQ(coef(u, 3, 2, 6), 0.0);
  EXPECT_EQ(coef(u, 3, 1, 6), 0.0);
  EXPECT_EQ(coef(u, 3, 3, 6), 0.0);
}

// Periodic examples on N = 5, a = (0, 1, 0, -1, 0).
TEST(SplineKernels, PeriodicExamples) {
  // The quintic's first piece gives 1.5625 - 0.625 + 0.0625 = 1 at t = 1, the second sample. In
  // each vector the fifth entry repeats the first, since the fifth point is the first one a period
  // later.
  const PeriodicCase cases[] = {
      {3, {1.5, 0, -1.5, 0, 1.5}, {0, -1.5, 0, 1.5, 0}, {-0.5, 0.5, 0.5, -0.5, -0.5}, {}, {}},
      {5,
       {1.5625, 0, -1.5625, 0, 1.5625},
       {0, -1.25, 0, 1.25, 0},
       {-0.625, 0, 0.625, 0, -0.625},
       {0, 0.3125, 0, -0.3125, 0},
       {0.0625, -0.0625, -0.0625, 0.0625, 0.0625}},
  };
  for (const auto& pc : cases) {
    SCOPED_TRACE(pc.ns);
    auto t = table(pc.ns, {0, 1, 0, -1, 0});
    sp::spl_per(pc.ns, 5, 1.0, t);
    const std::vector<double>* rows[] = {&pc.b, &pc.c, &pc.d, &pc.e, &pc.f};
    // Stopping at pc.ns keeps the cubic case from reading the empty vectors.
    for (int m = 1; m <= pc.ns; ++m)
      for (int k = 1; k <= 5; ++k) EXPECT_NEAR(coef(t, pc.ns, m, k), (*rows[m - 1])[k - 1], 1e-12);
  }
}

// Regular quartic and quintic splines reproduce polynomials of their degree
// on every piece, including the first and last, with all derivatives.
TEST(SplineKernels, RegularPolynomialReproduction) {
  for (int ns : {4, 5}) {
    // The smallest count the kernels accept, where the conditions at the two ends meet, and a
    // longer grid.
    for (int n : {ns + 1, 11}) {
      SCOPED_TRACE(testing::Message() << "ns=" << ns << " n=" << n);
      const double x0 = -0.4, h = 0.23;
      auto p = [&](double x, int der) {  // 0.7 - 1.1x + 0.5x^2 + 0.3x^3 - 0.8x^4 + 0.45x^5 (degree ns)
        // For the quartic the x^5 coefficient is 0; otherwise the data would lie outside what the
        // spline can reproduce.
        const double c[6] = {0.7, -1.1, 0.5, 0.3, -0.8, ns == 5 ? 0.45 : 0.0};
        double s = 0.0;
        for (int m = der; m <= 5; ++m) {
          double f = 1.0;
          for (int j = 0; j < der; ++j) f *= m - j;
          s += f * c[m] * std::pow(x, m - der);
        }
        return s;
      };
      std::vector<double> v(n);
      for (int k = 0; k < n; ++k) v[k] = p(x0 + k * h, 0);
      auto t = table(ns, v);
      sp::spl_reg(ns, n, h, t);
      for (int k = 0; k < n - 1; ++k) {
        // Testing both ends of each piece also checks every interior knot from its two sides.
        for (double frac : {0.0, 0.37, 1.0}) {
          const double x = x0 + (k + frac) * h;
          for (int der = 0; der <= ns; ++der) {
            EXPECT_NEAR(piece(t, ns, k, frac * h, der), p(x, der), 1e-9 * (1 + std::abs(p(x, der))))
                << "piece " << k << " frac " << frac << " der " << der;
          }
        }
      }
    }
  }
}

// Periodic splines join smoothly across every knot including the seam between
// the last piece and the first: orders 3 and 5 for any N, order 4 for even N.
TEST(SplineKernels, PeriodicSeamContinuity) {
  struct Case {
    int ns, n;
  };
  for (Case c : {Case{3, 9}, Case{3, 4}, Case{4, 10}, Case{4, 4}, Case{5, 9}, Case{5, 6},
                 Case{5, 3}}) {
    SCOPED_TRACE(testing::Message() << "ns=" << c.ns << " n=" << c.n);
    // The n points span the period with both ends included, so there are n - 1 pieces.
    const double h = 2.0 * M_PI / (c.n - 1);
    std::vector<double> v(c.n);
    for (int k = 0; k < c.n; ++k) {
      const double x = k * h;
      v[k] = std::exp(std::sin(x)) + 0.3 * std::cos(3 * x);
    }
    // sin(2 pi) does not round to exactly 0, so the last sample is set to the first to make the
    // data strictly periodic.
    v[c.n - 1] = v[0];
    auto t = table(c.ns, v);
    sp::spl_per(c.ns, c.n, h, t);
    for (int k = 0; k < c.n - 1; ++k) {
      // The piece after the last one is the first: with n = 9 and k = 7, next is 8 % 8 = 0.
      const int next = (k + 1) % (c.n - 1);
      // A spline of order ns joins in value and in derivatives up to ns - 1; the derivative of
      // order ns may jump at a knot, so it is left out.
      for (int der = 0; der < c.ns; ++der) {
        EXPECT_NEAR(piece(t, c.ns, k, h, der), piece(t, c.ns, next, 0.0, der), 1e-10)
            << "knot after piece " << k << " der " << der;
      }
    }
    // The last point carries the piece that starts a new period.
    for (int m = 1; m <= c.ns; ++m) EXPECT_NEAR(coef(t, c.ns, m, c.n), coef(t, c.ns, m, 1), 1e-12);
  }
}

TEST(SplineKernels, ConstantInputGivesZeroCoefficients) {
  // 0.8 is not a dyadic number: 3*0.8 and 4*0.8 round, so only differences of
  // differences cancel exactly.
  for (double value : {2.5, 0.8, 1.0 / 3.0}) {
    for (int ns : {3, 4, 5}) {
      for (bool periodic : {false, true}) {
        auto t = table(ns, std::vector<double>(8, value));
        if (periodic) {
          sp::spl_per(ns, 8, 0.3, t);
        } else {
          sp::spl_reg(ns, 8, 0.3, t);
        }
        for (int k = 1; k <= 8; ++k) {
          // The kernel must leave the samples themselves untouched.
          EXPECT_EQ(coef(t, ns, 0, k), value);
          for (int m = 1; m <= ns; ++m) {
            EXPECT_EQ(coef(t, ns, m, k), 0.0) << value << " " << ns << periodic << m << k;
          }
        }
      }
    }
  }
}

TEST(SplineKernels, WrongOrderLeavesTableAndGoesOn) {
  for (int ns : {2, 6}) {
    // Large enough for ns = 6 with 8 points, 7*8 = 56 entries, so the table is not too small in
    // either case.
    std::vector<double> t(7 * 8, 0.25);
    const auto before = t;
    testing::internal::CaptureStdout();
    sp::spl_reg(ns, 8, 1.0, t);
    sp::spl_per(ns, 8, 1.0, t);
    // One message from each of the two calls, and control returns to the caller instead of the
    // process ending.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), " wrong spline order\n wrong spline order\n");
    EXPECT_EQ(t, before);
  }
}

TEST(SplineKernelsDeathTest, TooFewPointsStop) {
  // Room for a quintic table of 8 points. The first four calls fit into it and fail on the point
  // count; the last one needs 6*9 = 54 entries and fails on the size.
  std::vector<double> t(6 * 8, 0.0);
  EXPECT_EXIT(sp::spl_reg(4, 4, 1.0, t), testing::ExitedWithCode(1),
              "^ERROR STOP spl_four_reg: need at least 5 points, got 4");
  EXPECT_EXIT(sp::spl_reg(5, 5, 1.0, t), testing::ExitedWithCode(1),
              "^ERROR STOP spl_five_reg: need at least 6 points, got 5");
  EXPECT_EXIT(sp::spl_per(3, 2, 1.0, t), testing::ExitedWithCode(1),
              "^ERROR STOP splper: need at least 3 points, got 2");
  EXPECT_EXIT(sp::spl_per(5, 2, 1.0, t), testing::ExitedWithCode(1),
              "^ERROR STOP spl_five_per: need at least 3 points, got 2");
  EXPECT_EXIT(sp::spl_reg(5, 9, 1.0, t), testing::ExitedWithCode(1),
              "^ERROR STOP spl_reg: coefficient table too small for 9 points");
}

}  // namespace

TEST(SplineKernels, ManyLinesAtOnceEqualLineByLine) {
  // 11 lines (not a multiple of the group size) of 9 points, interleaved the
  // way a multi-dimensional table holds them: line stride 1, points far apart.
  constexpr int kLines = 11, kPoints = 9;
  for (int ns : {3, 4, 5}) {
    // Power m of point k on line l is entry l + m * power_stride + k * point_stride. For ns = 3, l
    // = 2, m = 1 and k = 3 that is 2 + 11 + 3*44 = 145.
    const std::ptrdiff_t power_stride = kLines, point_stride = kLines * (ns + 1);
    std::vector<double> table(static_cast<std::size_t>(point_stride * kPoints), 0.0);
    for (int l = 0; l < kLines; ++l) {
      for (int k = 0; k < kPoints; ++k) {
        // The terms with l make the lines differ, so coefficients written to the wrong line are
        // noticed.
        table[l + k * point_stride] = std::sin(0.7 * k + 0.3 * l) + 0.01 * k * k * l;
      }
    }
    auto expected = table;
    // One work object serves every call, so a result must not depend on what an earlier line left
    // in it.
    sp::SplineWork work;
    for (int l = 0; l < kLines; ++l) {
      sp::spl_reg(ns, kPoints, 0.25, expected.data() + l, power_stride, point_stride, work);
    }
    sp::spl_reg_lines(ns, kPoints, 0.25, table.data(), power_stride, point_stride, 1, kLines,
                      work);
    // Compared bit for bit: handling lines in groups, including the incomplete last group, may not
    // change the rounding.
    EXPECT_EQ(table, expected) << "order " << ns;
  }
}
