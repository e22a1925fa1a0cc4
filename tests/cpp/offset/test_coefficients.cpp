/*
 * Compares the offset coefficients with closed forms written out in each test. The flocks carry
 * constant B and prescribed per-line values, so every average is known beforehand. The scaling
 * test obtains its deviations from calc_deviation and then checks only the factors that turn them
 * into coefficients. The last test feeds bad radii, signs, fluxes and NaN values and compares the
 * complete stop records.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <vector>

#include "shaing_callen/test_support.hpp"
#include "field/fourier_field.hpp"
#include "offset/coefficients.hpp"
#include "offset/deviation.hpp"

namespace co = vorn::coefficients;
using vorn::fieldline_mod::flock_of_fieldlines_t;
using vorn::fourier_field::fourier_field_t;
using vorn_test::constant_flock;
using vorn_test::record_line;

namespace {

constexpr double pi = std::numbers::pi;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// A single (0, 0) mode gives B = b0 everywhere. The covariant components are passed through
// unchanged, so the stop tests can put NaN in them.
fourier_field_t constant_field(double b0, double b_theta, double b_phi) {
  fourier_field_t field;
  const std::vector<std::int32_t> zero = {0};
  const std::vector<double> b = {b0};
  vorn::fourier_field::fourier_field_init(field, zero, zero, b, b_theta, b_phi);
  return field;
}

// Four lines on B0 = 1.25 (1/B0 = 0.8 exactly), each of length 2.
flock_of_fieldlines_t base_flock() {
  // Here eta_b * B0 = 0.7 * 1.25 = 0.875 stays below 1, so sqrt(1 - eta_b B0) is real and nonzero.
  return constant_flock(4, 1.25, 0.7, 2.0, 0.0, 1.0, 1.0, 0.42);
}

TEST(NuStarCrit, SmallestLeftMaximumSetsTheLayer) {
  flock_of_fieldlines_t flock = base_flock();
  flock.i_ref = 4.0;
  flock.eta_b = 0.8;
  // Only the left maxima count; NaN entries are skipped.
  flock.fieldlines[0].b_max = {1.2, 0.5};
  // The right maxima of 0.5 are lower than any left one; counting them would turn delta from
  // -0.136 into (0.8 - 2) / 0.8 = -1.5.
  flock.fieldlines[1].b_max = {nan, 0.5};
  flock.fieldlines[2].b_max = {1.1, 0.5};
  flock.fieldlines[3].b_max = {1.3, 0.5};
  // The lowest finite left maximum is 1.1. Delta is negative here, but only its square enters.
  const double delta = (0.8 - 1.0 / 1.1) / 0.8;
  EXPECT_NEAR(co::calc_nu_star_crit(flock, 3.0), delta * delta / 8.0 * 2.0 * pi * 3.0 * 0.8 / 4.0,
              1e-15);

  // eta_b * B_min = 1: the boundary pitch sits on the lowest maximum.
  flock.fieldlines[0].b_max[0] = 1.3;
  flock.fieldlines[2].b_max[0] = 1.25;
  EXPECT_EQ(co::calc_nu_star_crit(flock, 3.0), 0.0);
}

TEST(OffsetCoefficients, ScaleWithMajorRadius) {
  // Eight lines whose radial drift has a sine part over the label.
  flock_of_fieldlines_t flock = constant_flock(8, 1.0, 0.81, 2.0, 0.0, 1.0, 1.0, 0.42);
  flock.iota_p = 0.7;
  flock.i_ref = 4.0;
  for (auto& line : flock.fieldlines) {
    line.radial_drift = 0.2 * std::sin(line.xi_0);
    line.delta_aspect_ratio = 0.01 * std::cos(line.xi_0);
    // The shift by iota_p matches the label over which the deviation expands delta_eta, so this is
    // a pure cosine there.
    line.delta_eta = 0.03 * std::cos(line.xi_0 - flock.iota_p);
  }
  double dev_a = 0.0;
  double dev_b = 0.0;
  vorn::deviation::calc_deviation(flock, dev_a, dev_b);
  // Without these guards, zero deviations would let all the scaling checks below pass as 0 = 0.
  ASSERT_NE(dev_a, 0.0);
  ASSERT_NE(dev_b, 0.0);

  const double dr_datheta = 0.37;
  double lambda_a = 0.0;
  double lambda_b = 0.0;
  co::calc_offset_coefficients(flock, 2.0, dr_datheta, lambda_a, lambda_b);
  // The leading 2.0 is the major radius: the factor is sqrt(R pi / 2), here sqrt(pi).
  EXPECT_DOUBLE_EQ(lambda_a, dev_a * dr_datheta * std::sqrt(2.0 * 0.5 * pi));
  EXPECT_DOUBLE_EQ(lambda_b, 0.5 * dev_b * 2.0 * pi * dr_datheta);

  // Lambda_A grows with sqrt(R), Lambda_B linearly.
  double lambda_a4 = 0.0;
  double lambda_b4 = 0.0;
  // R grows from 2 to 8, a factor of 4, so the expected ratios are 2 and 4.
  co::calc_offset_coefficients(flock, 8.0, dr_datheta, lambda_a4, lambda_b4);
  EXPECT_DOUBLE_EQ(lambda_a4, 2.0 * lambda_a);
  EXPECT_DOUBLE_EQ(lambda_b4, 4.0 * lambda_b);
}

TEST(GradientScalingFactor, InverseOfFluxGradient) {
  // |grad s| = 1 on every line: dr/dA_theta = sign / psi_tor_edge.
  const flock_of_fieldlines_t flock = base_flock();
  EXPECT_DOUBLE_EQ(co::calc_gradient_scaling_factor_r_eff(flock, 0.5, 1), 2.0);
  EXPECT_DOUBLE_EQ(co::calc_gradient_scaling_factor_r_eff(flock, 0.5, -1), -2.0);
  // The sign of the flux and sign_sqrtg both enter, so a negative flux flips the result: 1 / (-4)
  // = -0.25.
  EXPECT_DOUBLE_EQ(co::calc_gradient_scaling_factor_r_eff(flock, -4.0, 1), -0.25);
}

TEST(BoundaryLayerCorrection, ClosedFormOnConstantField) {
  const double b0 = 1.25;
  const double eta_b = 0.7;
  const flock_of_fieldlines_t flock = constant_flock(4, b0, eta_b, 2.0, 2.0, 3.0, 3.0, 0.42);
  const fourier_field_t field = constant_field(b0, 0.1, 1.5);
  const double r = 5.0;
  const double dr_datheta = 0.3;
  // <B^2> = B0^2 and <lambda_b> = sqrt(1 - eta_b B0) for a constant field.
  const double g = (1.5 * 2.0 + 0.1 * 3.0) / (2.0 * 0.42 - 3.0) * dr_datheta;
  // The root in the denominator is sqrt(1 - 0.875) = 0.354. Since 2 * 0.42 - 3 = -2.16 makes g
  // negative, the expected correction -g * f is positive.
  const double f = std::sqrt(flock.i_ref / eta_b / (2.0 * pi * r)) * b0 * b0 * eta_b * eta_b /
                   std::sqrt(1.0 - eta_b * b0) * 1.2825 / std::sqrt(pi);
  EXPECT_NEAR(co::calc_finite_boundary_layer_correction(flock, field, r, dr_datheta), -g * f,
              1e-14 * std::fabs(g * f));

  // A resonant denominator M iota - N = 0 is not an error: the result is
  // infinite, not NaN.
  flock_of_fieldlines_t resonant = flock;
  // 1 * 0.5 - 0.5 is exactly zero in binary, while the numerator 1.5 * 1 + 0.1 * 0.5 = 1.55 is
  // not, so the division gives infinity.
  resonant.m_pol = 1.0;
  resonant.n_tor = 0.5;
  resonant.iota = 0.5;
  EXPECT_TRUE(std::isinf(co::calc_finite_boundary_layer_correction(resonant, field, r, dr_datheta)));
}

using CoefficientsDeathTest = testing::Test;

TEST(CoefficientsDeathTest, StopsWithItsRecords) {
  flock_of_fieldlines_t flock = base_flock();
  const fourier_field_t field = constant_field(1.25, 0.1, 1.5);
  const std::string radius = record_line({"error: major radius R must be positive."});
  // 1e-17 is positive but must be refused like zero, so the check needs a small threshold and not
  // just a sign test.
  for (const double r : {0.0, 1e-17, -1.0}) {
    VORN_EXPECT_STOP_EXACTLY(radius + record_line({"R =", r}), co::calc_nu_star_crit(flock, r));
    VORN_EXPECT_STOP_EXACTLY(radius + record_line({"R =", r}),
                co::calc_finite_boundary_layer_correction(flock, field, r, 1.0));
  }
  for (const std::int32_t sign : {0, 2, -2}) {
    VORN_EXPECT_STOP_EXACTLY(record_line({"error: sign_sqrtg must be +1 or -1."}) + record_line({"sign_sqrtg =", sign}),
                co::calc_gradient_scaling_factor_r_eff(flock, 1.0, sign));
  }
  // A flux of 1e-17 counts as zero too, and both factors are printed to show which one is to
  // blame.
  VORN_EXPECT_STOP_EXACTLY(record_line({"error: nabla_s * psi_tor_edge is zero."}) + record_line({"nabla_s =", 1.0}) +
                  record_line({"psi_tor_edge =", 1e-17}),
              co::calc_gradient_scaling_factor_r_eff(flock, 1e-17, 1));
  // A NaN flux passes the zero test and is caught as a NaN result.
  VORN_EXPECT_STOP_EXACTLY(record_line({"error: dr_dAtheta is NaN."}),
              co::calc_gradient_scaling_factor_r_eff(flock, nan, 1));

  VORN_EXPECT_STOP_EXACTLY(record_line({"error: dr_dAtheta is NaN."}),
              co::calc_finite_boundary_layer_correction(flock, field, 1.0, nan));
  // Both components are NaN but only the theta record is expected, which fixes the order of the
  // checks. The phi message needs a field with a valid theta component.
  const fourier_field_t nan_theta = constant_field(1.25, nan, nan);
  VORN_EXPECT_STOP_EXACTLY(record_line({"error: B_theta_covariant is NaN."}),
              co::calc_finite_boundary_layer_correction(flock, nan_theta, 1.0, 1.0));
  const fourier_field_t nan_phi = constant_field(1.25, 0.1, nan);
  VORN_EXPECT_STOP_EXACTLY(record_line({"error: B_phi_covariant is NaN."}),
              co::calc_finite_boundary_layer_correction(flock, nan_phi, 1.0, 1.0));
  // A NaN i_ref has no record of its own and is caught only in the final result.
  flock_of_fieldlines_t nan_ref = flock;
  nan_ref.i_ref = nan;
  VORN_EXPECT_STOP_EXACTLY(record_line({"error: Lambda_S is NaN."}),
              co::calc_finite_boundary_layer_correction(nan_ref, field, 1.0, 1.0));

  // Single NaN maxima are skipped, so every left one must be NaN to reach this stop. It changes
  // the shared flock and therefore comes after the cases that use it.
  for (auto& line : flock.fieldlines) line.b_max[0] = nan;
  VORN_EXPECT_STOP_EXACTLY(record_line({"error: nu_star_crit is NaN."}), co::calc_nu_star_crit(flock, 1.0));
}

}  // namespace
