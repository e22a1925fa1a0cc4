/*
 * Checks the field line integrals from the bottom up: integrands at single points, then their
 * integrals along one line, then the surface averages over a flock. The integral tests set a
 * line's start, slope, end points and pitch, let calc_fieldline_integrals fill in the results and
 * compare them with closed forms or an independent quadrature. The average tests fill those
 * results by hand instead, so they do not depend on the integrator. Both stages must also leave
 * the caller's floating-point exception flags raised.
 */
#include <cfenv>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "fieldline/fieldline_integrals.hpp"
#include "fieldline/fieldline_integrands.hpp"
#include "fieldline/surface_average.hpp"
#include "test_support.hpp"

namespace fi = vorn::fieldline_integrands;
using vorn::fieldline_mod::fieldline_t;
using vorn::fieldline_mod::flock_of_fieldlines_t;
using vorn::surface_average_mod::calc_surface_averages;
using vorn_test::make_fourier_field;
using vorn_test::mode_field_t;
using vorn_test::pi;

namespace {

// The function returns 1 - B*eta itself, not its root: 1 - 2*0.25 = 0.5. At 1 - 2*0.5 the result
// is exactly zero, the lowest value that passes; these inputs are exact in binary, so equality can
// be tested.
TEST(CalcLambdaSquared, ZeroIsAccepted) {
  EXPECT_EQ(fi::calc_lambda_squared(2.0, 0.5), 0.0);
  EXPECT_EQ(fi::calc_lambda_squared(2.0, 0.25), 0.5);
}

TEST(CalcLambdaSquaredDeathTest, NegativeStopsWithFourRecords) {
  // Here 1 - 2*0.6 = -0.2. Neither 0.6 nor the result is exact in binary, so the record prints
  // runs of nines, which the patterns expect.
  VORN_EXPECT_STOP(fi::calc_lambda_squared(2.0, 0.6),
              "^ Square of pitch parameter \\(1 - B\\*eta\\) is negative!\n"
              " B: +2\\.0+ *\n eta: +0\\.59+8 *\n \\(1 - B\\*eta\\): +-0\\.19+6 *\n"
              "ERROR STOP \n$");
}

TEST(Integrands, PointwiseValues) {
  // B = 1 - 0.2 cos(theta), |grad s| = 1.5.
  const mode_field_t field({{0, 0, 1.0}, {1, 0, -0.2}}, 2, 0.0, 1.0, 1.5);
  const double theta = 0.7, phi = 0.3, eta = 0.4;
  const double b = 1 - 0.2 * std::cos(theta);
  EXPECT_NEAR(fi::b_squared(field, theta, phi), b * b, 1e-15);
  EXPECT_NEAR(fi::nabla_s_over_b_squared(field, theta, phi), 1.5 / (b * b), 1e-15);
  EXPECT_NEAR(fi::lambda_over_b_squared(field, theta, phi, eta),
              std::sqrt(1 - eta * b) / (b * b), 1e-15);
  const double l2 = 1 - eta * b;
  // The last factors are dB/dtheta = 0.2 sin(theta) over B^3. B is even in theta, so going to
  // -theta flips only the sign of the drift.
  EXPECT_NEAR(fi::local_radial_drift(field, theta, phi, eta),
              0.5 * std::sqrt(l2) * (l2 + 3) * 0.2 * std::sin(theta) / (b * b * b), 1e-15);
  // The drift follows the sign of dB/dtheta and vanishes where it does.
  EXPECT_LT(fi::local_radial_drift(field, -theta, phi, eta), 0.0);
  EXPECT_EQ(fi::local_radial_drift(field, 0.0, phi, eta), 0.0);
}

// Sets only what the integration reads; the integral members are left for calc_fieldline_integrals
// to fill.
fieldline_t line_between(double phi_left, double phi_right, double eta_b) {
  fieldline_t line;
  line.theta_0 = 0.2;
  line.phi_0 = 0.1;
  line.iota = 0.5;
  line.phi_max = {phi_left, phi_right};
  line.eta_b = eta_b;
  return line;
}

// With B = 2 and length 1.5 both plain integrals are 1.5/4 = 0.375, and the pitch factor is sqrt(1
// - 0.3*2) = sqrt(0.4). The drift is zero because B does not depend on theta.
TEST(FieldlineIntegrals, ConstantFieldClosedForms) {
  const double b0 = 2.0, eta = 0.3, length = 1.5;
  const auto field = make_fourier_field({0}, {0}, {b0}, 1);
  fieldline_t line = line_between(-0.5, 1.0, eta);
  vorn::fieldline_integrals::calc_fieldline_integrals(field, line);
  EXPECT_NEAR(line.integral_one_over_b_squared, length / (b0 * b0), 1e-13);
  EXPECT_NEAR(line.integral_nabla_s_over_b_squared, length / (b0 * b0), 1e-13);
  EXPECT_NEAR(line.integral_lambda_b_over_b_squared,
              length * std::sqrt(1 - eta * b0) / (b0 * b0), 1e-13);
  EXPECT_NEAR(line.radial_drift, 0.0, 1e-10);
}

TEST(FieldlineIntegrals, EachIntegralInItsComponent) {
  // |grad s| = 3 and a theta-dependent B tell the four integrals apart.
  const mode_field_t field({{0, 0, 1.0}, {1, 0, -0.2}}, 1, 0.0, 1.0, 3.0);
  // B reaches at most 1.2, so 1 - eta B stays at or above 1 - 0.8*1.2 = 0.04 and the square root
  // is smooth. The same 0.8 must be passed to the reference integrands below.
  fieldline_t line = line_between(0.0, 2.0, 0.8);
  vorn::fieldline_integrals::calc_fieldline_integrals(field, line);
  // Reference values by composite Simpson on a fine grid (smooth integrands
  // since 1 - eta B > 0 everywhere on the line).
  const int n = 20000;
  double s[4] = {0, 0, 0, 0};
  for (int i = 0; i <= n; ++i) {
    const double phi = 2.0 * i / n;
    // Simpson weights 1, 4, 2, ..., 4, 1, which need an even n.
    const double w = (i == 0 || i == n) ? 1 : (i % 2 ? 4 : 2);
    const double theta = line.get_theta_scalar(phi);
    s[0] += w * fi::local_radial_drift(field, theta, phi, 0.8);
    s[1] += w * fi::lambda_over_b_squared(field, theta, phi, 0.8);
    // b_squared returns B^2, not its inverse, hence the division.
    s[2] += w / fi::b_squared(field, theta, phi);
    s[3] += w * fi::nabla_s_over_b_squared(field, theta, phi);
  }
  // Simpson's factor h/3 with step h = 2.0/n.
  for (double& v : s) v *= 2.0 / n / 3;
  EXPECT_NEAR(line.radial_drift, s[0], 1e-6 * std::abs(s[0]));
  EXPECT_NEAR(line.integral_lambda_b_over_b_squared, s[1], 1e-6 * s[1]);
  EXPECT_NEAR(line.integral_one_over_b_squared, s[2], 1e-6 * s[2]);
  EXPECT_NEAR(line.integral_nabla_s_over_b_squared, s[3], 1e-6 * s[3]);
  // |grad s| is constant, so it comes out of the integral as a plain factor of 3.
  EXPECT_NEAR(line.integral_nabla_s_over_b_squared, 3 * line.integral_one_over_b_squared, 1e-12);
}

TEST(FieldlineIntegrals, KeepsCallersFloatingPointFlags) {
  const auto field = make_fourier_field({0}, {0}, {2.0}, 1);
  fieldline_t line = line_between(0.0, 1.0, 0.2);
  std::feclearexcept(FE_ALL_EXCEPT);
  // Raised before the call, so a routine that cleared the flags without restoring them would fail
  // the check.
  std::feraiseexcept(FE_DIVBYZERO);
  vorn::fieldline_integrals::calc_fieldline_integrals(field, line);
  EXPECT_TRUE(std::fetestexcept(FE_DIVBYZERO));
  EXPECT_TRUE(std::fetestexcept(FE_INEXACT));  // raised inside, raised again
  // The flags belong to the thread, so they are cleared again for the tests that follow.
  std::feclearexcept(FE_ALL_EXCEPT);
}

// A flock of n lines of length `length` each carrying the constant-field
// integrals of B0 at pitch eta.
flock_of_fieldlines_t constant_flock(int n, double b0, double eta, double length) {
  flock_of_fieldlines_t flock;
  flock.eta_b = eta;
  for (int k = 0; k < n; ++k) {
    fieldline_t line;
    line.xi_0 = 2 * pi * k / n;
    // Each line is shifted by 0.1 but keeps the same length, so the averages must depend on the
    // length and not on the position.
    line.phi_max = {k * 0.1, k * 0.1 + length};
    line.integral_one_over_b_squared = length / (b0 * b0);
    line.integral_nabla_s_over_b_squared = length / (b0 * b0);
    line.integral_lambda_b_over_b_squared = length * std::sqrt(1 - eta * b0) / (b0 * b0);
    flock.fieldlines.push_back(line);
  }
  return flock;
}

TEST(SurfaceAverages, ConstantFieldClosedForms) {
  for (int n : {2, 3, 7}) {
    const auto avg = calc_surface_averages(constant_flock(n, 2.0, 0.3, 1.5));
    const double dxi = 2 * pi / n;
    // dxi * n is 2 pi for every n, so the normalization is 2 pi * 0.375 whatever the number of
    // lines.
    EXPECT_NEAR(avg.normalization, dxi * n * 1.5 / 4.0, 1e-14) << n;
    // B^2 cancels its own 1/B^2 weight, leaving the length over the integral: 1.5/0.375 = 4.
    EXPECT_NEAR(avg.b_squared, 4.0, 1e-14);
    EXPECT_NEAR(avg.nabla_s, 1.0, 1e-15);
    EXPECT_NEAR(avg.lambda_b, std::sqrt(1 - 0.6), 1e-15);
  }
}

TEST(SurfaceAverages, KeepsCallersFloatingPointFlags) {
  const flock_of_fieldlines_t flock = constant_flock(3, 2.0, 0.3, 1.5);
  std::feclearexcept(FE_ALL_EXCEPT);
  std::feraiseexcept(FE_OVERFLOW);
  calc_surface_averages(flock);
  EXPECT_TRUE(std::fetestexcept(FE_OVERFLOW));
  EXPECT_TRUE(std::fetestexcept(FE_INEXACT));  // raised inside, raised again
  std::feclearexcept(FE_ALL_EXCEPT);
}

TEST(SurfaceAverages, InvariantUnderCommonScaling) {
  flock_of_fieldlines_t flock = constant_flock(4, 1.3, 0.5, 0.9);
  // Makes the lines differ, so the averages are not just the common value of identical lines.
  flock.fieldlines[1].integral_nabla_s_over_b_squared *= 1.7;
  flock.fieldlines[2].integral_lambda_b_over_b_squared *= 0.6;
  const auto ref = calc_surface_averages(flock);
  for (auto& line : flock.fieldlines) {
    // The average of B^2 takes its numerator from the interval length, so the end points must be
    // tripled along with the integrals. The averages are ratios and keep their values, while the
    // normalization is a plain sum and triples.
    line.phi_max = {3 * line.phi_max[0], 3 * line.phi_max[1]};
    line.integral_one_over_b_squared *= 3;
    line.integral_nabla_s_over_b_squared *= 3;
    line.integral_lambda_b_over_b_squared *= 3;
  }
  const auto scaled = calc_surface_averages(flock);
  EXPECT_NEAR(scaled.b_squared, ref.b_squared, 1e-14);
  EXPECT_NEAR(scaled.lambda_b, ref.lambda_b, 1e-14);
  EXPECT_NEAR(scaled.nabla_s, ref.nabla_s, 1e-14);
  EXPECT_NEAR(scaled.normalization, 3 * ref.normalization, 1e-13);
}

TEST(SurfaceAveragesDeathTest, Failures) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  const auto stops = [](flock_of_fieldlines_t flock, const std::string& record) {
    VORN_EXPECT_STOP(calc_surface_averages(flock), "^ " + record + "\nERROR STOP \n$");
  };
  stops(constant_flock(1, 2.0, 0.3, 1.5),
        "error: at least two fieldlines are required to calculate surface averages\\.");
  stops(flock_of_fieldlines_t{}, "error: at least two fieldlines are required to calculate "
                                 "surface averages\\.");
  flock_of_fieldlines_t f = constant_flock(3, 2.0, 0.3, 1.5);
  for (auto& line : f.fieldlines) line.integral_one_over_b_squared = 0.0;
  stops(f, "error: surface average normalization is zero\\.");
  // lambda_b is checked before B^2, and the NaN test of nabla_s comes last.
  f = constant_flock(3, 2.0, 0.3, 1.5);
  // Three faults are set at once and then repaired one by one, so each stop shows which check
  // comes first among those still failing.
  for (auto& line : f.fieldlines) {
    line.integral_lambda_b_over_b_squared = 0.0;
    line.phi_max = {0.0, 0.0};
    line.integral_nabla_s_over_b_squared = nan;
  }
  stops(f, "error: average lambda_b <= 0\\.");
  for (auto& line : f.fieldlines) line.integral_lambda_b_over_b_squared = 1.0;
  stops(f, "error: average B_squared <= 0\\.");
  // A length of 1 makes the average of B^2 positive, leaving only the NaN to be caught.
  for (auto& line : f.fieldlines) line.phi_max = {0.0, 1.0};
  stops(f, "error: average sqrt_g11 is NaN\\.");
}

}  // namespace
