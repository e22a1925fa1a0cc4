// The general Shaing-Callen coefficient against its closed-form limits:
// a tokamak (G f_t / iota), a quasi-helically symmetric field
// (f_t (M G + N I)/(iota M - N)) and an exactly omnigenous, poloidally closed
// field (-I f_t), with f_t checked against a direct quadrature; and the
// refusals of bad input.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <stdexcept>
#include <vector>

#include "shaing_callen/general_coefficient.hpp"

namespace gsc = vorn::general_sc;

namespace {

constexpr double pi = std::numbers::pi;

std::vector<double> sample(int nt, int nz, int nfp, const std::function<double(double, double)>& b) {
  std::vector<double> v(static_cast<size_t>(nt) * nz);
  for (int a = 0; a < nt; ++a)
    for (int j = 0; j < nz; ++j) v[static_cast<size_t>(a) * nz + j] = b(2 * pi * a / nt, 2 * pi / nfp * j / nz);
  return v;
}

// f_t of a field that depends on one angle x only, by a fine midpoint rule
// in x and Gauss-free trapezoids in t (independent of the library's grids).
double one_angle_trapped_fraction(const std::function<double(double)>& b) {
  const int nx = 4096, nt = 20000;
  std::vector<double> bx(nx);
  double b_max = 0, mean_u = 0;
  for (int k = 0; k < nx; ++k) {
    bx[k] = b(2 * pi * (k + 0.5) / nx);
    b_max = std::max(b_max, bx[k]);
    mean_u += 1 / (bx[k] * bx[k]) / nx;
  }
  for (int k = 0; k < 64 * nx; ++k) b_max = std::max(b_max, b(2 * pi * k / (64.0 * nx)));
  double integral = 0;
  for (int q = 0; q < nt; ++q) {
    const double t = (q + 0.5) / nt, eta = (1 - t * t) / b_max;
    double mean_l = 0;
    for (int k = 0; k < nx; ++k) mean_l += std::sqrt(std::max(1 - eta * bx[k], 0.0)) / (bx[k] * bx[k]) / nx;
    integral += 2 * t / b_max * eta * mean_u / mean_l / nt;
  }
  return 1 - 0.75 / mean_u * integral;
}

struct limit_case {
  const char* name;
  int nfp;
  std::function<double(double)> profile;  // |B| as a function of x
  int m, n;                               // x = m theta - n zeta
  double expected_factor;                 // lambda_bB / f_t
};

TEST(GeneralShaingCallen, ClosedFormLimits) {
  const double g = 3.1, i = 0.27, iota = 0.43;
  const std::vector<limit_case> cases = {
      {"tokamak", 1, [](double x) { return 1 / (1 + 0.3 * std::cos(x)); }, 1, 0, g / iota},
      {"quasi-helical", 4, [](double x) { return 2.0 * (1 - 0.12 * std::cos(x) + 0.02 * std::cos(2 * x)); }, 1, 4,
       (g + 4 * i) / (iota - 4)},
      {"poloidally closed", 5, [](double x) { return 2.5 * (1 - 0.1 * std::cos(x)); }, 0, -5, -i},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int nt = 32, nz = 32;
    const auto b = sample(nt, nz, c.nfp, [&](double th, double ze) { return c.profile(c.m * th - c.n * ze); });
    const auto r = gsc::compute(b, nt, nz, c.nfp, g, i, iota);
    const double f_t = one_angle_trapped_fraction(c.profile);
    EXPECT_NEAR(r.trapped_fraction, f_t, 2e-5);
    EXPECT_NEAR(r.lambda_bb / (r.trapped_fraction * c.expected_factor), 1.0, 3e-4);
    EXPECT_NEAR(r.y_part + r.w_part, r.lambda_bb, 1e-14 * std::abs(r.lambda_bb));
    EXPECT_LT(r.error, 3e-4 * std::abs(r.lambda_bb));
  }
}

TEST(GeneralShaingCallen, ReversingTheFieldReversesTheCoefficient) {
  // B -> -B flips G and I and keeps |B| and iota: lambda_bB changes sign.
  const int nt = 32, nz = 24, nfp = 5;
  const auto b = sample(nt, nz, nfp, [](double th, double ze) {
    return 2.5 * (1 - 0.1 * std::cos(5 * ze) + 0.015 * std::cos(th) * (1 - std::cos(5 * ze)));
  });
  const auto a = gsc::compute(b, nt, nz, nfp, -16.0, 0.3, 0.87);
  const auto r = gsc::compute(b, nt, nz, nfp, 16.0, -0.3, 0.87);
  EXPECT_DOUBLE_EQ(a.lambda_bb, -r.lambda_bb);
  EXPECT_DOUBLE_EQ(a.trapped_fraction, r.trapped_fraction);
  // Not omnigenous: the coefficient is not -I f_t.
  EXPECT_GT(std::abs(a.lambda_bb + 0.3 * a.trapped_fraction), 0.05);
}

TEST(GeneralShaingCallen, RefusesBadInput) {
  const auto good = sample(16, 8, 1, [](double th, double) { return 1 + 0.1 * std::cos(th); });
  auto with_nan = good;
  with_nan[3] = std::nan("");
  auto negative = good;
  negative[5] = -1;
  EXPECT_THROW(gsc::compute(good, 16, 4, 1, 1, 0, 0.4), std::invalid_argument);  // size mismatch
  EXPECT_THROW(gsc::compute(good, 16, 8, 0, 1, 0, 0.4), std::invalid_argument);  // nfp
  EXPECT_THROW(gsc::compute(with_nan, 16, 8, 1, 1, 0, 0.4), std::invalid_argument);
  EXPECT_THROW(gsc::compute(negative, 16, 8, 1, 1, 0, 0.4), std::invalid_argument);
  EXPECT_THROW(gsc::compute(good, 16, 8, 1, 0, 0, 0.4), std::invalid_argument);  // G = I = 0
  EXPECT_THROW(gsc::compute(good, 16, 8, 1, 1, 0, std::nan("")), std::invalid_argument);
}

}  // namespace
