/*
 * Checks spline construction and evaluation in one, two and three dimensions against functions
 * whose values and derivatives can be computed directly. The numerical tests sample such a
 * function on an equidistant grid, first index fastest, let a construct routine turn the samples
 * into a coefficient table, and compare what the evaluate routines read back from it. Non-periodic
 * tables are judged by polynomials they have to reproduce up to rounding, periodic ones by shifts
 * of whole periods and by the seams. Copying, rebuilding, the printed summary and the fatal stops
 * are covered too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "interpolate/interpolate.hpp"
#include "utils/report.hpp"

namespace ip = vorn::interpolate;

namespace {

// A polynomial of degree `deg` in one variable with its derivatives.
struct Poly {
  // Coefficient c[m] belongs to the power x^m, so the degree is c.size() - 1.
  std::vector<double> c;
  // Sums the terms differentiated der times: x^m turns into m(m-1)...(m-der+1) x^(m-der), and
  // powers below der drop out. With c = {1, 2, 3}, x = 2 and der = 1 the terms are 2*3*2 = 12 and
  // 1*2 = 2, giving 14. When der exceeds the degree the loop does not run and the result is 0.
  double operator()(double x, int der = 0) const {
    double s = 0.0;
    for (int m = static_cast<int>(c.size()) - 1; m >= der; --m) {
      double f = 1.0;
      for (int j = 0; j < der; ++j) f *= m - j;
      s += f * c[m] * std::pow(x, m - der);
    }
    return s;
  }
};

// The coefficients follow from the seed alone, so a failure repeats identically; different seeds
// give the factors of a product different shapes.
Poly poly_of_degree(int deg, double seed) {
  Poly p;
  for (int m = 0; m <= deg; ++m) p.c.push_back(std::sin(seed + 1.7 * m) + 0.2);
  return p;
}

// Has period 2 pi in each argument. With c left at 0 the last term is only the constant 0.1, which
// leaves a function of two variables.
double smooth_periodic(double a, double b, double c = 0.0) {
  return std::exp(std::sin(a)) * (1.0 + 0.3 * std::cos(b - 0.4)) + 0.2 * std::sin(a + b + c) +
         0.1 * std::cos(2.0 * c);
}

// The bound is absolute for small expected values and relative for large ones: rel = 1e-10 allows
// about 1e-10 near want = 0 and 1e-8 at want = 99.
void expect_close(double got, double want, double rel, const std::string& what) {
  EXPECT_NEAR(got, want, rel * (1.0 + std::abs(want))) << what;
}

// Points inside, on the ends of and outside a non-periodic grid [lo, hi].
std::vector<double> probe_points(double lo, double hi) {
  // For [-0.7, 1.3] the width is 2 and the points are -0.7, -0.674, 0.04, 0.3, 1.298, 1.3, -0.8
  // and 1.4. The last two lie outside, where the end pieces have to continue the polynomial.
  const double w = hi - lo;
  return {lo, lo + 0.013 * w, lo + 0.37 * w, lo + 0.5 * w, hi - 1e-3 * w, hi, lo - 0.05 * w,
          hi + 0.05 * w};
}

TEST(SplineData1D, ReproducesPolynomialsWithDerivatives) {
  // Order 3 would not pass here: the regular cubic kernel has zero second derivative at both ends,
  // which a general cubic does not satisfy.
  for (int order : {4, 5}) {
    SCOPED_TRACE(order);
    const Poly p = poly_of_degree(order, 0.3);
    const double lo = -0.7, hi = 1.3;
    const int n = 9;
    std::vector<double> y(n);
    // Dividing by n - 1 puts samples on both ends: 9 points over a width of 2 are 0.25 apart.
    for (int i = 0; i < n; ++i) y[i] = p(lo + i * (hi - lo) / (n - 1));
    ip::SplineData1D spl;
    ip::construct_splines_1d(lo, hi, y, order, false, spl);
    for (double x : probe_points(lo, hi)) {
      double v, d1, d2;
      ip::evaluate_splines_1d_der2(spl, x, v, d1, d2);
      // The bound grows tenfold with each derivative, since differentiating brings in divisions by
      // the step and so enlarges rounding errors.
      expect_close(v, p(x), 1e-11, "value");
      expect_close(d1, p(x, 1), 1e-10, "d1");
      expect_close(d2, p(x, 2), 1e-9, "d2");
    }
  }
}

// At x_max the last cell is used with t = h; NaN gives NaN without touching
// memory outside the table.
TEST(SplineData1D, UpperEndUsesLastCellAndNaNPropagates) {
  std::vector<double> y{0.3, -0.2, 1.1, 0.4, 0.9, -0.5, 0.2};
  ip::SplineData1D spl;
  ip::construct_splines_1d(1.0, 2.5, y, 5, false, spl);
  const double h = spl.h_step;
  double direct = 0.0;
  // Evaluates the last piece by Horner's rule straight from the table. Seven points make six
  // pieces, numbered 0 to 5, and order 5 stores six coefficients per point with the power running
  // fastest, so piece 5 occupies entries 30 to 35.
  for (int m = 5; m >= 0; --m) direct = direct * h + spl.coeff[6 * 5 + m];
  double v;
  ip::evaluate_splines_1d(spl, 2.5, v);
  EXPECT_DOUBLE_EQ(v, direct);
  // At t = h the last piece has to arrive at the last sample, which its own constant term does not
  // hold.
  EXPECT_NEAR(v, y.back(), 1e-13);

  ip::evaluate_splines_1d(spl, std::numeric_limits<double>::quiet_NaN(), v);
  EXPECT_TRUE(std::isnan(v));
  // Powers of so large an offset may overflow, hence only NaN is excluded.
  ip::evaluate_splines_1d(spl, 1e300, v);  // far outside: last cell, finite or inf
  EXPECT_FALSE(std::isnan(v));
}

// A product p(x1) q(x2) lies within what a tensor-product spline of these orders can represent, so
// values and first derivatives have to match up to rounding. Unequal orders, point counts and
// ranges make a mix-up of the two dimensions visible.
TEST(SplineData2D, ReproducesBivariatePolynomials) {
  struct Case {
    int o1, o2;
  };
  for (Case c : {Case{4, 5}, Case{5, 4}, Case{5, 5}}) {
    SCOPED_TRACE(testing::Message() << c.o1 << "," << c.o2);
    const Poly p = poly_of_degree(c.o1, 0.1), q = poly_of_degree(c.o2, 2.0);
    const std::array<double, 2> lo{0.2, -1.0}, hi{1.4, 0.5};
    const std::array<std::int32_t, 2> n{8, 11};
    // The first index runs fastest: with 8 points in dimension 1, sample (i, j) = (2, 3) is entry
    // 2 + 8*3 = 26.
    std::vector<double> y(n[0] * n[1]);
    for (int j = 0; j < n[1]; ++j)
      for (int i = 0; i < n[0]; ++i)
        y[i + n[0] * j] =
            p(lo[0] + i * (hi[0] - lo[0]) / (n[0] - 1)) * q(lo[1] + j * (hi[1] - lo[1]) / (n[1] - 1));
    ip::SplineData2D spl;
    ip::construct_splines_2d(lo, hi, y, n, {c.o1, c.o2}, {false, false}, spl);
    for (double x1 : probe_points(lo[0], hi[0]))
      for (double x2 : probe_points(lo[1], hi[1])) {
        double v;
        std::array<double, 2> dy;
        ip::evaluate_splines_2d_der(spl, {x1, x2}, v, dy);
        expect_close(v, p(x1) * q(x2), 1e-10, "value");
        expect_close(dy[0], p(x1, 1) * q(x2), 1e-9, "d1");
        expect_close(dy[1], p(x1) * q(x2, 1), 1e-9, "d2");
        double v0;
        // The value-only routine has to agree with the one that also returns derivatives, to
        // within the few last-place units EXPECT_DOUBLE_EQ allows.
        ip::evaluate_splines_2d(spl, {x1, x2}, v0);
        EXPECT_DOUBLE_EQ(v0, v);
      }
  }
}

// The periodic 2D spline of the field-strength kind: shift invariance by the
// periods and continuity of value and derivatives across the seams.
class PeriodicSpline2D : public testing::Test {
 protected:
  // Runs before each test of the fixture, so a test may destroy or change spl without affecting
  // the others. The grid includes both ends of each period, so the first and last samples describe
  // the same point. Dimension 2 has period 2 pi/5; the factor 5 in the sampled argument maps it
  // onto the 2 pi period of smooth_periodic.
  void SetUp() override {
    const std::array<std::int32_t, 2> n{33, 25};
    p1 = 2.0 * M_PI;
    p2 = 2.0 * M_PI / 5.0;
    std::vector<double> y(n[0] * n[1]);
    for (int j = 0; j < n[1]; ++j)
      for (int i = 0; i < n[0]; ++i)
        y[i + n[0] * j] = smooth_periodic(i * p1 / (n[0] - 1), 5.0 * j * p2 / (n[1] - 1));
    ip::construct_splines_2d({0.0, 0.0}, {p1, p2}, y, n, {5, 5}, {true, true}, spl);
  }
  void eval(double a, double b, double& v, std::array<double, 2>& dy) const {
    ip::evaluate_splines_2d_der(spl, {a, b}, v, dy);
  }
  ip::SplineData2D spl;
  double p1 = 0, p2 = 0;
};

TEST_F(PeriodicSpline2D, InvariantUnderShiftByPeriod) {
  // The zeros put the base point on the seam itself, where a shifted coordinate may land on either
  // side after rounding.
  for (double a : {0.0, 0.3, 2.9, 6.1})
    for (double b : {0.0, 0.05, 0.9, 1.2}) {
      double v0, v;
      std::array<double, 2> d0, d;
      eval(a, b, v0, d0);
      // Shifts by one period each way in each dimension, then by several periods in both at once.
      // The results are compared with a tolerance because a + sa * p1 is already rounded.
      for (auto [sa, sb] : {std::pair{1, 0}, {-1, 0}, {0, 1}, {0, -1}, {3, -2}}) {
        eval(a + sa * p1, b + sb * p2, v, d);
        EXPECT_NEAR(v, v0, 1e-12);
        EXPECT_NEAR(d[0], d0[0], 1e-10);
        EXPECT_NEAR(d[1], d0[1], 1e-10);
      }
      // Accuracy against the sampled function.
      EXPECT_NEAR(v0, smooth_periodic(a, 5.0 * b), 1e-5);
    }
}

TEST_F(PeriodicSpline2D, ContinuousAcrossSeams) {
  // The two sides are 2e-9 apart, so a smooth function with slopes of order one changes by a few
  // 1e-9, far below the 1e-7 allowed; a jump at the seam would stand out.
  const double eps = 1e-9;
  for (double other : {0.1, 0.77}) {
    double vl, vr;
    std::array<double, 2> dl, dr;
    eval(p1 - eps, other, vl, dl);  // last cell of dimension 1
    eval(eps, other, vr, dr);       // first cell
    EXPECT_NEAR(vl, vr, 1e-7);
    EXPECT_NEAR(dl[0], dr[0], 1e-7);
    EXPECT_NEAR(dl[1], dr[1], 1e-7);
    eval(other, p2 - eps, vl, dl);
    eval(other, eps, vr, dr);
    EXPECT_NEAR(vl, vr, 1e-7);
    EXPECT_NEAR(dl[0], dr[0], 1e-7);
    // In dimension 2 the argument is multiplied by 5, so the second derivative carries a factor 25
    // and the slope changes faster over the same gap; the bound is wider to match.
    EXPECT_NEAR(dl[1], dr[1], 1e-6);
  }
}

TEST_F(PeriodicSpline2D, ManyPointFormMatchesSinglePoint) {
  // Points are stored as consecutive pairs: (0.1, 0.2), (-3.0, 7.5), (6.2, 0.0). The middle one
  // lies outside the base period in both dimensions.
  const std::vector<double> x{0.1, 0.2, -3.0, 7.5, 6.2, 0.0};
  // The caller sizes the results: one value per point and two derivatives per point, in the same
  // pairing as x.
  std::vector<double> y(3), dy(6);
  ip::evaluate_splines_2d_many_der(spl, x, y, dy);
  for (int j = 0; j < 3; ++j) {
    double v;
    std::array<double, 2> d;
    eval(x[2 * j], x[2 * j + 1], v, d);
    // Exact equality: both forms have to produce identical doubles, not merely close ones.
    EXPECT_EQ(y[j], v);
    EXPECT_EQ(dy[2 * j], d[0]);
    EXPECT_EQ(dy[2 * j + 1], d[1]);
  }
}

// Value semantics: a copy survives the destruction of its source; building
// again into a used object replaces its table.
TEST_F(PeriodicSpline2D, CopyIsIndependentAndRebuildReplaces) {
  ip::SplineData2D copy = spl;
  double v0, v;
  std::array<double, 2> d;
  // The reference value is taken before spl is destroyed; the copy has to return exactly the same
  // double afterwards.
  eval(1.0, 0.5, v0, d);
  ip::destroy_splines_2d(spl);
  EXPECT_TRUE(spl.coeff.empty());
  EXPECT_EQ(spl.num_points[0], 33);  // scalars stay
  ip::evaluate_splines_2d_der(copy, {1.0, 0.5}, v, d);
  EXPECT_EQ(v, v0);

  std::vector<double> flat(6 * 7, 1.5);
  ip::construct_splines_2d({0, 0}, {1, 1}, flat, {6, 7}, {3, 4}, {false, true}, copy);
  // Each grid point holds (3+1)*(4+1) = 20 coefficients, and 6*7 = 42 points make 840 in total. A
  // size left over from the earlier quintic table would differ.
  EXPECT_EQ(copy.coeff.size(), std::size_t{4 * 5 * 6 * 7});
  ip::evaluate_splines_2d_der(copy, {0.3, 0.6}, v, d);
  EXPECT_NEAR(v, 1.5, 1e-14);
  EXPECT_NEAR(d[0], 0.0, 1e-13);
}

// The same product argument in three variables, now including the six second derivatives. The
// point counts 7, 6 and 8 satisfy the kernels' minimum of order + 1 points, which is 6, 5 and 6.
TEST(SplineData3D, ReproducesTrivariatePolynomialsWithSecondDerivatives) {
  const std::array<std::int32_t, 3> order{5, 4, 5};
  const Poly p = poly_of_degree(5, 0.4), q = poly_of_degree(4, 1.1), r = poly_of_degree(5, 2.3);
  const std::array<double, 3> lo{0.0, -0.5, 1.0}, hi{1.0, 0.7, 2.2};
  const std::array<std::int32_t, 3> n{7, 6, 8};
  std::array<double, 3> h;
  for (int d = 0; d < 3; ++d) h[d] = (hi[d] - lo[d]) / (n[d] - 1);
  // Dimension 1 runs fastest and dimension 3 slowest: sample (1, 2, 3) is entry 1 + 7*(2 + 6*3) =
  // 141 of 336.
  std::vector<double> y(n[0] * n[1] * n[2]);
  for (int k = 0; k < n[2]; ++k)
    for (int j = 0; j < n[1]; ++j)
      for (int i = 0; i < n[0]; ++i)
        y[i + n[0] * (j + n[1] * k)] = p(lo[0] + i * h[0]) * q(lo[1] + j * h[1]) * r(lo[2] + k * h[2]);
  ip::SplineData3D spl;
  ip::construct_splines_3d(lo, hi, y, n, order, {false, false, false}, spl);
  // The lower corner, an interior point, the upper corner, and a point outside the grid in all
  // three dimensions.
  const double pts[][3] = {{0.0, -0.5, 1.0}, {0.33, 0.1, 1.7}, {1.0, 0.7, 2.2}, {-0.05, 0.75, 0.95}};
  for (const auto& x : pts) {
    double v;
    std::array<double, 3> dy;
    std::array<double, 6> d2;
    ip::evaluate_splines_3d_der2(spl, {x[0], x[1], x[2]}, v, dy, d2);
    const double P = p(x[0]), Q = q(x[1]), R = r(x[2]);
    const double P1 = p(x[0], 1), Q1 = q(x[1], 1), R1 = r(x[2], 1);
    expect_close(v, P * Q * R, 1e-10, "value");
    expect_close(dy[0], P1 * Q * R, 1e-9, "d1");
    expect_close(dy[1], P * Q1 * R, 1e-9, "d2");
    expect_close(dy[2], P * Q * R1, 1e-9, "d3");
    // Fixes the order of the second derivatives: 11, 12, 13, 22, 23, 33, the upper triangle row by
    // row.
    const double want[6] = {p(x[0], 2) * Q * R, P1 * Q1 * R, P1 * Q * R1,
                            P * q(x[1], 2) * R, P * Q1 * R1, P * Q * r(x[2], 2)};
    for (int j = 0; j < 6; ++j) expect_close(d2[j], want[j], 1e-8, "d2y " + std::to_string(j));
    double v0, v1;
    std::array<double, 3> dy1;
    ip::evaluate_splines_3d(spl, {x[0], x[1], x[2]}, v0);
    ip::evaluate_splines_3d_der(spl, {x[0], x[1], x[2]}, v1, dy1);
    EXPECT_DOUBLE_EQ(v0, v);
    EXPECT_DOUBLE_EQ(v1, v);
    EXPECT_DOUBLE_EQ(dy1[2], dy[2]);
  }
}

TEST(SplineData3D, PeriodicShiftAndDisplay) {
  // Dimension 3 is a periodic quartic with 10 points. An even count matters there: the kernel
  // tests check the smooth seam of order 4 for even counts only.
  const std::array<std::int32_t, 3> n{6, 9, 10};
  const double p2 = 2 * M_PI, p3 = 2 * M_PI;
  std::vector<double> y(n[0] * n[1] * n[2]);
  for (int k = 0; k < n[2]; ++k)
    for (int j = 0; j < n[1]; ++j)
      for (int i = 0; i < n[0]; ++i)
        y[i + n[0] * (j + n[1] * k)] = (1.0 + 0.1 * i) * smooth_periodic(j * p2 / 8, k * p3 / 9);
  ip::SplineData3D spl;
  ip::construct_splines_3d({0.0, 0.0, 0.0}, {0.7, p2, p3}, y, n, {3, 5, 4}, {false, true, true}, spl);
  double v0, v;
  std::array<double, 3> d0, d;
  std::array<double, 6> s0, s;
  ip::evaluate_splines_3d_der2(spl, {0.3, 1.1, 5.9}, v0, d0, s0);
  // One period down in dimension 2 and two up in dimension 3; dimension 1 is not periodic and
  // stays put.
  ip::evaluate_splines_3d_der2(spl, {0.3, 1.1 - p2, 5.9 + 2 * p3}, v, d, s);
  EXPECT_NEAR(v, v0, 1e-12);
  for (int j = 0; j < 3; ++j) EXPECT_NEAR(d[j], d0[j], 1e-10);
  for (int j = 0; j < 6; ++j) EXPECT_NEAR(s[j], s0[j], 1e-8);

  using vorn::report::Item;
  auto rec = [](std::initializer_list<Item> items) {
    return vorn::report::format_record(std::span<const Item>(items.begin(), items.size())) + "\n";
  };
  testing::internal::CaptureStdout();
  ip::disp_3d(spl);
  const std::string out = testing::internal::GetCapturedStdout();
  // The text is compared character by character, so x_max is formed as (points - 1) * h_step, the
  // lower ends being 0. That product may differ from the 0.7 passed in by a last digit.
  const std::string want =
      rec({"SplineData3D"}) + rec({"  order = ", 3, 5, 4}) + rec({"  num_points = ", 6, 9, 10}) +
      rec({"  periodic = ", false, true, true}) + rec({"  x_min = ", 0.0, 0.0, 0.0}) +
      rec({"  x_max = ", 5 * spl.h_step[0], 8 * spl.h_step[1], 9 * spl.h_step[2]}) +
      rec({"  h_step = ", spl.h_step[0], spl.h_step[1], spl.h_step[2]});
  EXPECT_EQ(out, want);
}

// Each statement runs in its own child process, so spl and s1 stay unbuilt in the parent. The
// cases also fix the order of the checks, because some of them break two rules at once.
TEST(SplineDataDeathTest, ConstructionChecks) {
  ip::SplineData2D spl;
  std::vector<double> y(5, 1.0);
  EXPECT_EXIT(ip::construct_splines_2d({0, 0}, {1, 1}, y, {5, 1}, {3, 3}, {false, false}, spl),
              testing::ExitedWithCode(1),
              "^ERROR STOP construct_splines_2d: Need at least 2 points in each dimension");
  // Both the point count and the order 6 are wrong here; the point count has to be reported first.
  EXPECT_EXIT(ip::construct_splines_2d({0, 0}, {1, 1}, y, {5, 1}, {3, 6}, {false, false}, spl),
              testing::ExitedWithCode(1), "^ERROR STOP construct_splines_2d: Need at least 2");
  std::vector<double> y10(10, 1.0);
  EXPECT_EXIT(ip::construct_splines_2d({0, 0}, {1, 1}, y10, {5, 2}, {3, 6}, {false, false}, spl),
              testing::ExitedWithCode(1),
              "^ERROR STOP construct_splines_2d: Orders must be between 3 and 5");
  // The grid asks for 15 values but 10 are given.
  EXPECT_EXIT(ip::construct_splines_2d({0, 0}, {1, 1}, y10, {5, 3}, {3, 3}, {false, false}, spl),
              testing::ExitedWithCode(1), "^ERROR STOP construct_splines_2d: number of values 10");
  // Passes the checks of the construct routine, since 5 points and order 5 are each acceptable
  // alone; the stop comes from the quintic kernel, which needs 6 points.
  EXPECT_EXIT(ip::construct_splines_2d({0, 0}, {1, 1}, y10, {5, 2}, {5, 3}, {false, false}, spl),
              testing::ExitedWithCode(1), "^ERROR STOP spl_five_reg: need at least 6 points, got 5");
  ip::SplineData1D s1;
  EXPECT_EXIT(ip::construct_splines_1d(0, 1, std::span<const double>(y).first(1), 3, false, s1),
              testing::ExitedWithCode(1), "^ERROR STOP construct_splines_1d: Need at least 2 points");
  EXPECT_EXIT(ip::construct_splines_1d(0, 1, y, 2, false, s1), testing::ExitedWithCode(1),
              "^ERROR STOP construct_splines_1d: Order must be between 3 and 5");
  double v;
  std::array<double, 2> d;
  // No construction has succeeded on spl in this process, so evaluation meets an order outside 3
  // to 5 and has to stop.
  EXPECT_EXIT(ip::evaluate_splines_2d_der(spl, {0.5, 0.5}, v, d), testing::ExitedWithCode(1),
              "^ERROR STOP evaluate_splines_2d: order must be between 3 and 5");
}

}  // namespace
