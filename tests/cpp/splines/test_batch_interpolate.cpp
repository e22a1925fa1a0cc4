#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cmath>
#include <string>
#include <vector>

#include "interpolate/batch_interpolate.hpp"
#include "interpolate/interpolate.hpp"

namespace bi = vorn::batch_interpolate;
namespace ip = vorn::interpolate;

namespace {

// Sample of quantity q at grid point (a, b, c) (radius-like a, angles b, c).
double sample(int q, double a, double b, double c) {
  return (1.0 + 0.3 * q + a * a) * std::exp(0.4 * std::sin(b + 0.2 * q)) *
             (1.0 + 0.2 * std::cos(c - 0.3 * q)) +
         0.1 * q * std::sin(b + c);
}

struct Grid3 {
  std::array<std::int32_t, 3> n{7, 9, 8};
  std::array<double, 3> lo{0.0, 0.0, 0.0};
  std::array<double, 3> hi{1.0, 2 * M_PI, 2 * M_PI / 3};
  std::vector<double> values(int q_first, int nq) const {
    std::vector<double> y(static_cast<std::size_t>(n[0] * n[1] * n[2] * nq));
    std::size_t idx = 0;
    for (int q = q_first; q < q_first + nq; ++q)
      for (int k = 0; k < n[2]; ++k)
        for (int j = 0; j < n[1]; ++j)
          for (int i = 0; i < n[0]; ++i)
            y[idx++] = sample(q, i * hi[0] / (n[0] - 1), j * hi[1] / (n[1] - 1),
                              3.0 * k * hi[2] / (n[2] - 1));
    return y;
  }
};

const std::array<std::array<double, 3>, 4> kPoints3{{{0.0, 0.0, 0.0},
                                                     {0.41, 2.2, 1.9},
                                                     {1.0, -0.7, 0.5},
                                                     {1.03, 9.0, -3.3}}};

// Each quantity of a batch equals the batch built from it alone, also for
// more quantities than the evaluator handles in one chunk.
TEST(BatchSplines3D, BatchEqualsEachQuantityAlone) {
  const Grid3 g;
  const std::array<std::int32_t, 3> order{5, 5, 4};
  const std::array<bool, 3> periodic{false, true, true};
  for (int nq : {2, 11}) {
    SCOPED_TRACE(nq);
    bi::BatchSplineData3D batch;
    bi::construct_batch_splines_3d(g.lo, g.hi, g.values(0, nq), g.n, nq, order, periodic, batch);
    std::vector<double> y(nq), dy(3 * nq), d2y(6 * nq), y1(nq), dy1(3 * nq);
    for (const auto& x : kPoints3) {
      bi::evaluate_batch_splines_3d_der2(batch, x, y, dy, d2y);
      bi::evaluate_batch_splines_3d_der(batch, x, y1, dy1);
      for (int q = 0; q < nq; ++q) {
        bi::BatchSplineData3D one;
        bi::construct_batch_splines_3d(g.lo, g.hi, g.values(q, 1), g.n, 1, order, periodic, one);
        std::vector<double> ys(1), dys(3), d2ys(6);
        bi::evaluate_batch_splines_3d_der2(one, x, ys, dys, d2ys);
        // Batches above the vectorised size are summed in another order.
        auto same = [](double a, double b) { EXPECT_NEAR(a, b, 1e-12 * (1.0 + std::abs(b))); };
        same(y[q], ys[0]);
        same(y1[q], ys[0]);
        for (int d = 0; d < 3; ++d) {
          same(dy[3 * q + d], dys[d]);
          same(dy1[3 * q + d], dys[d]);
        }
        for (int j = 0; j < 6; ++j) same(d2y[6 * q + j], d2ys[j]);
      }
    }
  }
}

// The compact batch spline is the power-form spline of the single-quantity
// object (the same kernels, every cell polynomial stored in full), up to
// rounding: values to 1e-12 of their largest magnitude, first derivatives to
// 2e-12 (reached only outside the grid), second derivatives to 1e-10 (near
// the end of a regular quintic
// both forms carry rounding of the large high coefficients of its end
// pieces, about 1e-11 relative in the second derivatives), for every
// combination of orders, at points all over the grid, on the grid lines, in
// the last cells and outside the regular dimension (extrapolation).
// Periodic quartic splines on an odd number of points are not smooth (the
// kernel leaves an alternating mode free) and have no compact form; the
// theta grid here has 9 points, so angular order 4 is taken on phi only.
TEST(BatchSplines3D, CompactStorageIsThePowerFormSpline) {
  const Grid3 g;
  std::vector<std::array<double, 3>> points(kPoints3.begin(), kPoints3.end());
  for (int i = 0; i < 60; ++i) {
    points.push_back({1.05 * std::fmod(0.37 * i, 1.0) - 0.02, 2 * M_PI * std::fmod(0.61 * i, 1.0),
                      2 * M_PI / 3 * std::fmod(0.23 * i + 0.5, 1.0)});
  }
  points.push_back({1.0, 2 * M_PI * 8 / 8, 2 * M_PI / 3 * 6 / 7});  // grid points
  points.push_back({5.0 / 6.0, 2 * M_PI * 3 / 8, 0.0});
  for (int o = 0; o < 27; ++o) {
    {
      {
        const std::array<std::int32_t, 3> order{3 + o % 3, 3 + (o / 3) % 3, 3 + o / 9};
        if (order[1] == 4) continue;
        const std::array<bool, 3> periodic{false, true, true};
        SCOPED_TRACE(testing::Message() << "orders " << order[0] << order[1] << order[2]);
        // Periodic data need equal end samples: quantity 0 is periodic in all three.
        auto y = g.values(0, 1);
        bi::BatchSplineData3D batch;
        bi::construct_batch_splines_3d(g.lo, g.hi, y, g.n, 1, order, periodic, batch);
        // Both angles periodic of order 3 or 5: the angular B-spline form,
        // the first dimension's Taylor data only; otherwise all Taylor data.
        auto kept = [](std::int32_t o) -> std::size_t { return o == 3 ? 2 : 3; };
        const bool angular = order[2] != 4;
        EXPECT_EQ(batch.angular_bspline, angular);
        EXPECT_EQ(batch.data.size(), y.size() * kept(order[0]) *
                                         (angular ? 1 : kept(order[1]) * kept(order[2])));
        ip::SplineData3D single;
        ip::construct_splines_3d(g.lo, g.hi, y, g.n, order, periodic, single);
        // Scales of the value and of each derivative over the points.
        double sv = 0.0, sd[3] = {}, s2[6] = {};
        std::vector<std::array<double, 10>> ref;
        for (const auto& x : points) {
          double v;
          std::array<double, 3> d;
          std::array<double, 6> s;
          ip::evaluate_splines_3d_der2(single, x, v, d, s);
          ref.push_back({v, d[0], d[1], d[2], s[0], s[1], s[2], s[3], s[4], s[5]});
          sv = std::max(sv, std::abs(v));
          for (int j = 0; j < 3; ++j) sd[j] = std::max(sd[j], std::abs(d[j]));
          for (int j = 0; j < 6; ++j) s2[j] = std::max(s2[j], std::abs(s[j]));
        }
        for (std::size_t k = 0; k < points.size(); ++k) {
          std::vector<double> yb(1), dyb(3), d2yb(6);
          bi::evaluate_batch_splines_3d_der2(batch, points[k], yb, dyb, d2yb);
          const auto& x = points[k];
          EXPECT_NEAR(yb[0], ref[k][0], 1e-12 * sv) << x[0] << " " << x[1] << " " << x[2];
          for (int j = 0; j < 3; ++j) {
            EXPECT_NEAR(dyb[j], ref[k][1 + j], 2e-12 * sd[j]) << x[0] << " " << x[1] << " " << x[2];
          }
          for (int j = 0; j < 6; ++j) {
            EXPECT_NEAR(d2yb[j], ref[k][4 + j], 1e-10 * s2[j]) << x[0] << " " << x[1] << " " << x[2];
          }
        }
      }
    }
  }
}

TEST(BatchSplines3D, ReproducesPolynomialsAndSecondDerivativeOrder) {
  // q0 = x1^4 x2^5 x3^3 + x1 x2 - 2 x2^2 ; q1 = (1 - x1)^5 x3^5 + 3 x1 x3
  auto f = [](int q, const std::array<double, 3>& x, int a, int b, int c) {
    // Partial derivative of order (a, b, c) of a monomial term c0 x1^p x2^r x3^s.
    auto term = [&](double c0, int p, int r, int s) {
      auto dpow = [](double v, int e, int k) {
        if (k > e) return 0.0;
        double f = 1.0;
        for (int j = 0; j < k; ++j) f *= e - j;
        return f * std::pow(v, e - k);
      };
      return c0 * dpow(x[0], p, a) * dpow(x[1], r, b) * dpow(x[2], s, c);
    };
    if (q == 0) return term(1, 4, 5, 3) + term(1, 1, 1, 0) + term(-2, 0, 2, 0);
    // (1 - x1)^5 expanded: 1 - 5x + 10x^2 - 10x^3 + 5x^4 - x^5
    const double bin[6] = {1, -5, 10, -10, 5, -1};
    double s = term(3, 1, 0, 1);
    for (int m = 0; m <= 5; ++m) s += term(bin[m], m, 0, 5);
    return s;
  };
  const std::array<std::int32_t, 3> n{8, 9, 7}, order{5, 5, 5};
  const std::array<double, 3> lo{-0.3, 0.1, -1.0}, hi{0.9, 1.2, 0.4};
  std::vector<double> y;
  for (int q = 0; q < 2; ++q)
    for (int k = 0; k < n[2]; ++k)
      for (int j = 0; j < n[1]; ++j)
        for (int i = 0; i < n[0]; ++i) {
          const std::array<double, 3> x{lo[0] + i * (hi[0] - lo[0]) / (n[0] - 1),
                                        lo[1] + j * (hi[1] - lo[1]) / (n[1] - 1),
                                        lo[2] + k * (hi[2] - lo[2]) / (n[2] - 1)};
          y.push_back(f(q, x, 0, 0, 0));
        }
  for (auto ord : {order, std::array<std::int32_t, 3>{5, 5, 4}}) {
    // With order 4 in x3 only quantity 0 (degree 3 in x3) is reproduced.
    bi::BatchSplineData3D spl;
    bi::construct_batch_splines_3d(lo, hi, y, n, 2, ord, {false, false, false}, spl);
    const int nq_exact = ord[2] == 5 ? 2 : 1;
    const std::array<std::array<double, 3>, 3> pts{{{0.2, 0.5, -0.2}, {0.9, 1.2, 0.4}, {-0.35, 0.05, -1.1}}};
    const int d2idx[6][3] = {{2, 0, 0}, {1, 1, 0}, {1, 0, 1}, {0, 2, 0}, {0, 1, 1}, {0, 0, 2}};
    for (const auto& x : pts) {
      std::vector<double> v(2), dv(6), d2v(12);
      bi::evaluate_batch_splines_3d_der2(spl, x, v, dv, d2v);
      for (int q = 0; q < nq_exact; ++q) {
        EXPECT_NEAR(v[q], f(q, x, 0, 0, 0), 1e-10);
        EXPECT_NEAR(dv[3 * q + 0], f(q, x, 1, 0, 0), 1e-9);
        EXPECT_NEAR(dv[3 * q + 1], f(q, x, 0, 1, 0), 1e-9);
        EXPECT_NEAR(dv[3 * q + 2], f(q, x, 0, 0, 1), 1e-9);
        for (int j = 0; j < 6; ++j) {
          EXPECT_NEAR(d2v[6 * q + j], f(q, x, d2idx[j][0], d2idx[j][1], d2idx[j][2]), 1e-8)
              << "q " << q << " second derivative " << j;
        }
      }
    }
  }
}

TEST(BatchSplines3D, PeriodicShiftAndStorageReuse) {
  const Grid3 g;
  bi::BatchSplineData3D spl;
  bi::construct_batch_splines_3d(g.lo, g.hi, g.values(0, 3), g.n, 3, {5, 5, 5},
                                 {false, true, true}, spl);
  std::vector<double> y0(3), d0(9), s0(18), y(3), d(9), s(18);
  const std::array<double, 3> x{0.6, 1.3, 0.2};
  bi::evaluate_batch_splines_3d_der2(spl, x, y0, d0, s0);
  bi::evaluate_batch_splines_3d_der2(spl, {x[0], x[1] + 2 * M_PI, x[2] - 2 * M_PI / 3}, y, d, s);
  for (int q = 0; q < 3; ++q) EXPECT_NEAR(y[q], y0[q], 1e-12);
  for (int j = 0; j < 9; ++j) EXPECT_NEAR(d[j], d0[j], 1e-10);
  for (int j = 0; j < 18; ++j) EXPECT_NEAR(s[j], s0[j], 1e-8);

  // Rebuilding with the same shape keeps the storage; the values are the new ones.
  const double* before = spl.data.data();
  bi::construct_batch_splines_3d(g.lo, g.hi, g.values(3, 3), g.n, 3, {5, 5, 5},
                                 {false, true, true}, spl);
  EXPECT_EQ(spl.data.data(), before);
  bi::BatchSplineData3D fresh;
  bi::construct_batch_splines_3d(g.lo, g.hi, g.values(3, 3), g.n, 3, {5, 5, 5},
                                 {false, true, true}, fresh);
  EXPECT_EQ(spl.data, fresh.data);
  // Another shape is rebuilt to its own size: 2, 3 and 3 Taylor coefficients
  // per point for orders 3, 4 and 5.
  bi::construct_batch_splines_3d(g.lo, g.hi, g.values(0, 2), g.n, 2, {3, 4, 5},
                                 {false, true, true}, spl);
  EXPECT_EQ(spl.data.size(), std::size_t{2 * 2 * 3 * 3 * 7 * 9 * 8});
  bi::destroy_batch_splines_3d(spl);
  EXPECT_TRUE(spl.data.empty());
  EXPECT_EQ(spl.num_quantities, 2);
}

TEST(BatchSplines1D, BatchEqualsEachAloneAndThirdDerivative) {
  const int n = 12;
  auto val = [](int q, double x) { return std::cos(2.0 * x + q) + 0.5 * q * x * x * x; };
  for (bool periodic : {false, true}) {
    for (int order : {3, 4, 5}) {
      SCOPED_TRACE(testing::Message() << "order " << order << " periodic " << periodic);
      const double lo = 0.0, hi = M_PI;  // cos(2x + q) is pi-periodic; used for q = 0 only
      std::vector<double> y(2 * n);
      for (int q = 0; q < 2; ++q)
        for (int i = 0; i < n; ++i) y[i + n * q] = val(periodic ? 0 : q, lo + i * (hi - lo) / (n - 1));
      if (periodic) {
        for (int i = 0; i < n; ++i) y[i + n] = std::sin(2.0 * (lo + i * (hi - lo) / (n - 1)));
        y[2 * n - 1] = y[n];
      }
      bi::BatchSplineData1D both;
      bi::construct_batch_splines_1d(lo, hi, y, n, 2, order, periodic, both);
      for (double x : {-0.2, 0.0, 0.77, 1.9, hi, hi + 0.1}) {
        std::vector<double> v(2), d1(2), d2(2), d3(2), w(2), e1(2), e2(2);
        bi::evaluate_batch_splines_1d_der3(both, x, v, d1, d2, d3);
        bi::evaluate_batch_splines_1d_der2(both, x, w, e1, e2);
        for (int q = 0; q < 2; ++q) {
          bi::BatchSplineData1D one;
          bi::construct_batch_splines_1d(lo, hi, std::span<const double>(y).subspan(q * n, n), n, 1,
                                         order, periodic, one);
          double a, b, c, d;
          bi::evaluate_batch_splines_1d_der3(one, x, {&a, 1}, {&b, 1}, {&c, 1}, {&d, 1});
          EXPECT_DOUBLE_EQ(v[q], a);
          EXPECT_DOUBLE_EQ(d1[q], b);
          EXPECT_DOUBLE_EQ(d2[q], c);
          EXPECT_DOUBLE_EQ(d3[q], d);
          EXPECT_EQ(w[q], v[q]);
          EXPECT_EQ(e1[q], d1[q]);
          EXPECT_EQ(e2[q], d2[q]);
          ip::SplineData1D single;
          ip::construct_splines_1d(lo, hi, std::span<const double>(y).subspan(q * n, n), order,
                                   periodic, single);
          double sv, sd1, sd2;
          ip::evaluate_splines_1d_der2(single, x, sv, sd1, sd2);
          EXPECT_DOUBLE_EQ(sv, a);
          EXPECT_DOUBLE_EQ(sd1, b);
          EXPECT_DOUBLE_EQ(sd2, c);
        }
        if (order == 3) {  // third derivative constant in the cell: 6 * coeff(q, 3, cell)
          double u = x - lo;
          if (periodic && (u < 0 || u >= both.period)) {
            u = std::fmod(u, both.period);
            if (u < 0) u += both.period;
          }
          int cell = static_cast<int>(u / both.h_step);
          cell = std::max(0, std::min(cell, n - 2));
          for (int q = 0; q < 2; ++q) EXPECT_DOUBLE_EQ(d3[q], 6.0 * both.coeff[q + 2 * (3 + 4 * cell)]);
        }
      }
      if (periodic) {  // shift by the period
        std::vector<double> v(2), d1(2), d2(2), d3(2), w(2), e1(2), e2(2), e3(2);
        bi::evaluate_batch_splines_1d_der3(both, 0.4, v, d1, d2, d3);
        bi::evaluate_batch_splines_1d_der3(both, 0.4 - 2 * M_PI, w, e1, e2, e3);
        for (int q = 0; q < 2; ++q) {
          EXPECT_NEAR(w[q], v[q], 1e-12);
          EXPECT_NEAR(e1[q], d1[q], 1e-10);
          EXPECT_NEAR(e2[q], d2[q], 1e-8);
        }
      }
    }
  }
}

// A record filled directly from existing coefficients (no step inverse, no
// period) evaluates like a constructed one.
TEST(BatchSplines1D, DirectlyFilledRecord) {
  const int n = 9;
  std::vector<double> y(n);
  for (int i = 0; i < n; ++i) y[i] = std::sqrt(0.1 + i * 0.125);
  bi::BatchSplineData1D built;
  bi::construct_batch_splines_1d(0.0, 1.0, y, n, 1, 5, false, built);
  bi::BatchSplineData1D filled;
  filled.order = 5;
  filled.num_points = n;
  filled.periodic = false;
  filled.x_min = 0.0;
  filled.h_step = 0.125;
  filled.num_quantities = 1;
  filled.coeff = built.coeff;
  double a, b, c, a2, b2, c2;
  bi::evaluate_batch_splines_1d_der2(built, 0.61, {&a, 1}, {&b, 1}, {&c, 1});
  bi::evaluate_batch_splines_1d_der2(filled, 0.61, {&a2, 1}, {&b2, 1}, {&c2, 1});
  EXPECT_EQ(a, a2);
  EXPECT_EQ(b, b2);
  EXPECT_EQ(c, c2);
  bi::destroy_batch_splines_1d(filled);
  EXPECT_TRUE(filled.coeff.empty());
  EXPECT_EQ(filled.order, 5);
}

TEST(BatchSplinesDeathTest, ConstructionStops) {
  bi::BatchSplineData1D s1;
  std::vector<double> y(64, 1.0);
  const char* m1 = "^ERROR STOP construct_batch_splines_1d: ";
  EXPECT_EXIT(bi::construct_batch_splines_1d(0, 1, std::span<const double>(y).first(3), 1, 3, 6,
                                             false, s1),
              testing::ExitedWithCode(1), std::string(m1) + "Need at least 2 points");
  EXPECT_EXIT(bi::construct_batch_splines_1d(0, 1, {}, 4, 0, 6, false, s1),
              testing::ExitedWithCode(1), std::string(m1) + "Need at least 1 quantity");
  EXPECT_EXIT(bi::construct_batch_splines_1d(0, 1, std::span<const double>(y).first(8), 8, 1, 6,
                                             false, s1),
              testing::ExitedWithCode(1), std::string(m1) + "Order must be between 3 and 5");

  bi::BatchSplineData3D s3;
  const char* m3 = "^ERROR STOP construct_batch_splines_3d: ";
  EXPECT_EXIT(bi::construct_batch_splines_3d({0, 0, 0}, {1, 1, 1}, std::span<const double>(y).first(8),
                                             {4, 1, 2}, 1, {6, 3, 3}, {false, false, false}, s3),
              testing::ExitedWithCode(1),
              std::string(m3) + "Need at least 2 points in each dimension");
  EXPECT_EXIT(bi::construct_batch_splines_3d({0, 0, 0}, {1, 1, 1}, {}, {2, 2, 2}, 0, {6, 3, 3},
                                             {false, false, false}, s3),
              testing::ExitedWithCode(1), std::string(m3) + "Need at least 1 quantity");
  EXPECT_EXIT(bi::construct_batch_splines_3d({0, 0, 0}, {1, 1, 1}, std::span<const double>(y).first(8),
                                             {2, 2, 2}, 1, {3, 6, 3}, {false, false, false}, s3),
              testing::ExitedWithCode(1), std::string(m3) + "Orders must be between 3 and 5");
}

#if !defined(__SANITIZE_ADDRESS__)
// A coefficient table that does not fit in memory stops with its message
// instead of an uncaught exception. The samples are small; the data of a
// (5, 5, 5) spline are 27 times larger than them.
TEST(BatchSplinesDeathTest, AllocationFailureStops) {
  const std::array<std::int32_t, 3> n{128, 128, 128};
  std::vector<double> y(128 * 128 * 128, 1.0);
  auto limited_build = [&] {
    rlimit lim{};
    lim.rlim_cur = lim.rlim_max = 256ull << 20;  // 256 MB of address space
    setrlimit(RLIMIT_AS, &lim);
    bi::BatchSplineData3D s3;
    bi::construct_batch_splines_3d({0, 0, 0}, {1, 1, 1}, y, n, 1, {5, 5, 5},
                                   {false, false, false}, s3);
  };
  EXPECT_EXIT(limited_build(), testing::ExitedWithCode(1),
              "^ERROR STOP construct_batch_splines_3d: Allocation failed for the spline data");
}
#endif

TEST(BatchSplinesDeathTest, EvaluationGuards) {
  bi::BatchSplineData3D s3;
  std::vector<double> y(2 * 2 * 2 * 2, 1.0);
  bi::construct_batch_splines_3d({0, 0, 0}, {1, 1, 1}, y, {2, 2, 2}, 2, {3, 3, 3},
                                 {false, false, false}, s3);
  std::vector<double> v(2), dv(5), d2v(12);
  EXPECT_EXIT(bi::evaluate_batch_splines_3d_der(s3, {0.5, 0.5, 0.5}, v, dv),
              testing::ExitedWithCode(1),
              "^ERROR STOP evaluate_batch_splines_3d_der: dy holds 5 values, needs 6");
  bi::destroy_batch_splines_3d(s3);
  dv.resize(6);
  EXPECT_EXIT(bi::evaluate_batch_splines_3d_der2(s3, {0.5, 0.5, 0.5}, v, dv, d2v),
              testing::ExitedWithCode(1),
              "^ERROR STOP evaluate_batch_splines_3d_der2: data holds 0 values");
}

}  // namespace
