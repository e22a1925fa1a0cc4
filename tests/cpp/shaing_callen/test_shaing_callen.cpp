#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <vector>

#include "field/fourier_field.hpp"
#include "shaing_callen/shaing_callen.hpp"
#include "test_support.hpp"

namespace sc = vorn::shaing_callen_mod;
using vorn::fieldline_mod::flock_of_fieldlines_t;
using vorn::fourier_field::fourier_field_t;
using vorn_test::constant_flock;
using vorn_test::record_line;

namespace {

constexpr double pi = std::numbers::pi;

fourier_field_t make_field(std::vector<std::int32_t> m, std::vector<std::int32_t> n,
                           std::vector<double> b_mn, double b_theta, double b_phi,
                           std::int32_t nfp = 1) {
  fourier_field_t field;
  vorn::fourier_field::fourier_field_init(field, m, n, b_mn, b_theta, b_phi, nfp);
  return field;
}

// Exact trapped fraction of a constant field B0 up to the boundary pitch
// eta_b: with u = 1 - eta B0,
//   3/4 B0^2 int_0^eta_b eta / sqrt(1 - eta B0) d eta
//     = 3/4 (4/3 - 2 sqrt(u_b) + 2/3 u_b^(3/2)),
// so f_t = 3/2 sqrt(u_b) - 1/2 u_b^(3/2).
double exact_constant_field_ft(double b0, double eta_b) {
  const double u_b = 1.0 - eta_b * b0;
  return 1.5 * std::sqrt(u_b) - 0.5 * u_b * std::sqrt(u_b);
}

class ConstantField : public testing::Test {
 protected:
  static constexpr double b0 = 2.0;
  fourier_field_t field = make_field({0}, {0}, {b0}, 0.1, 1.5);
};

TEST_F(ConstantField, BounceRatioIsInverseLambda) {
  const flock_of_fieldlines_t flock = constant_flock(4, b0, 0.45, 2.0, 0.0, 1.0, 1.0, 0.42);
  const std::vector<double> eta = {0.0, 0.2, 0.45};
  const std::vector<double> ratio = sc::calc_avg_b_squared_over_avg_lambda(field, flock, eta);
  ASSERT_EQ(ratio.size(), eta.size());
  for (std::size_t i = 0; i < eta.size(); ++i) {
    EXPECT_NEAR(ratio[i], b0 * b0 / std::sqrt(1.0 - eta[i] * b0), 1e-12) << "eta = " << eta[i];
  }
}

TEST_F(ConstantField, TrappedFractionConvergesToClosedForm) {
  // Boundary pitch well inside (u_b = 0.1) and at the flock's own choice just
  // below 1/B0, where the exact f_t vanishes to 3e-8.
  for (const double eta_b : {0.9 / b0, 0.9999999999999996 / b0}) {
    const flock_of_fieldlines_t flock = constant_flock(3, b0, eta_b, 1.3, 0.0, 1.0, 1.0, 0.42);
    const double exact = exact_constant_field_ft(b0, eta_b);
    const double error_50 = std::fabs(sc::calc_trapped_fraction(flock, field, 50) - exact);
    const double error_100 = std::fabs(sc::calc_trapped_fraction(flock, field, 100) - exact);
    EXPECT_LT(error_100, 2e-4) << "eta_b = " << eta_b;
    // Second order in the step of t.
    EXPECT_NEAR(error_50 / error_100, 4.0, 0.5) << "eta_b = " << eta_b;
  }
}

TEST_F(ConstantField, RemainderOfConstantLeftMaximumShift) {
  // phi_max(1) = phi_0 + const with phi_0 = xi_0 M/nfp: d phi_max(1)/d xi_0 =
  // M/nfp on every line. On a constant field both averages then reduce to
  // M/nfp, and X = -(M/nfp) * f_t with the same eta quadrature as f_t.
  const double iota = 0.42;
  const double m_pol = 1.0;
  const double n_tor = 0.0;
  const double nfp = 2.0;
  const flock_of_fieldlines_t flock = constant_flock(6, b0, 0.49, 1.1, m_pol, n_tor, nfp, iota);
  EXPECT_NEAR(sc::calc_avg_normalized_b_squared_dphimax_dxi0(flock), 0.5, 1e-14);

  const double f_t = sc::calc_trapped_fraction(flock, field, 30);
  const double dr_datheta = 0.7;
  const double expected =
      -0.5 * f_t * nfp / (iota * m_pol - n_tor) * (iota * 0.1 + 1.5) * dr_datheta;
  EXPECT_NEAR(sc::get_non_omnigenous_remainder(flock, field, 30, dr_datheta), expected,
              1e-12 * std::fabs(expected));

  // Without any shift of the left maximum over the label (M = 0) the
  // remainder vanishes.
  const flock_of_fieldlines_t fixed = constant_flock(6, b0, 0.49, 1.1, 0.0, 2.0, 2.0, iota);
  EXPECT_EQ(sc::get_non_omnigenous_remainder(fixed, field, 30, dr_datheta), 0.0);
}

TEST(LambdaLc, ScalesWithDrDathetaAndIgnoresHelicitySign) {
  // A rippled field with hand-made lines: only the prefactor depends on
  // dr_datheta and on the sign of the helicity.
  const fourier_field_t field = make_field({0, 0, 1}, {0, 1, 1}, {1.0, -0.1, 0.05}, 0.1, 1.5);
  flock_of_fieldlines_t flock = constant_flock(4, 1.15, 0.8, 2.0 * pi, 0.0, 1.0, 1.0, 0.42);
  const double lambda_lc = sc::calc_lambda_lc(flock, field, 40, 0.3);
  const double f_t = sc::calc_trapped_fraction(flock, field, 40);
  EXPECT_DOUBLE_EQ(lambda_lc, f_t * 0.3 * (0.0 * 1.5 + 1.0 * 0.1) / (0.42 * 0.0 - 1.0));
  EXPECT_GT(f_t, 0.0);
  EXPECT_LT(f_t, 1.0);

  EXPECT_DOUBLE_EQ(sc::calc_lambda_lc(flock, field, 40, 0.6), 2.0 * lambda_lc);
  flock.m_pol = -flock.m_pol;
  flock.n_tor = -flock.n_tor;
  EXPECT_EQ(sc::calc_lambda_lc(flock, field, 40, 0.3), lambda_lc);
}

TEST(TrappedFraction, MirrorFieldAgainstReference) {
  // B = 1 - 0.1 cos(5 phi), omnigenous with (M, N) = (0, nfp): every line of
  // the flock sees the same well between phi = -pi/5 and pi/5. Reference
  // f_t = 1 - 3/4 L int_0^(1/1.1) eta / int sqrt(1 - eta B)/B^2 dphi d eta
  // (L = 2 pi/5) from nested scipy.integrate.quad at relative tolerance
  // 1e-11, with the substitutions eta = eta_b - t^4 and phi = pi/5 - s^2.
  const double reference = 0.4492094106532556;
  const fourier_field_t field = make_field({0, 0}, {0, 1}, {1.0, -0.1}, 0.0, 1.0, 5);
  // Lines from maximum to maximum, boundary pitch just below 1/B_max.
  const flock_of_fieldlines_t flock =
      constant_flock(8, 1.1, 0.9999999999999996 / 1.1, 2.0 * pi / 5.0, 0.0, 5.0, 5.0, 0.9375);
  const double f_50 = sc::calc_trapped_fraction(flock, field, 50);
  const double f_100 = sc::calc_trapped_fraction(flock, field, 100);
  EXPECT_NEAR(f_100, reference, 1e-4);
  // The eta rule is second order: Richardson extrapolation removes the
  // leading error.
  EXPECT_NEAR((4.0 * f_100 - f_50) / 3.0, reference, 5e-8);
}

// Delegates to a Fourier field and records which instance evaluates |B|:
// the original or one of its clones. The lines may be integrated on several
// threads, so the counts are atomic.
class tracing_field_t : public vorn::field_base::field_t {
 public:
  struct counts_t {
    std::atomic<int> clones = 0;
    std::atomic<long> original_evaluations = 0;
    std::atomic<long> clone_evaluations = 0;
    void reset() {
      clones = 0;
      original_evaluations = 0;
      clone_evaluations = 0;
    }
  };
  tracing_field_t(const fourier_field_t& inner, counts_t& counts, bool is_clone = false)
      : inner_(inner), counts_(counts), is_clone_(is_clone) {}
  void compute_b_and_db_dx(double theta, double phi, double& b,
                           std::array<double, 3>& db_dx) const override {
    count();
    inner_.compute_b_and_db_dx(theta, phi, b, db_dx);
  }
  void compute_b_mod(double theta, double phi, double& b) const override {
    count();
    inner_.compute_b_mod(theta, phi, b);
  }
  void compute_b_sqrtg_db_dx(double theta, double phi, double& b, double& sqrtg,
                             std::array<double, 3>& db_dx) const override {
    inner_.compute_b_sqrtg_db_dx(theta, phi, b, sqrtg, db_dx);
  }
  double rel_accuracy_b() const override { return inner_.rel_accuracy_b(); }
  void get_covariant_components(double& b_theta, double& b_phi) const override {
    inner_.get_covariant_components(b_theta, b_phi);
  }
  void compute_nabla_s(double theta, double phi, double& nabla_s) const override {
    inner_.compute_nabla_s(theta, phi, nabla_s);
  }
  std::unique_ptr<vorn::field_base::field_t> clone() const override {
    ++counts_.clones;
    return std::make_unique<tracing_field_t>(inner_, counts_, true);
  }

 private:
  void count() const {
    ++(is_clone_ ? counts_.clone_evaluations : counts_.original_evaluations);
  }
  const fourier_field_t& inner_;
  counts_t& counts_;
  bool is_clone_;
};

TEST(PrivateField, EachComputationIntegratesOnItsOwnClone) {
  const fourier_field_t field = make_field({0, 0, 1}, {0, 1, 1}, {1.0, -0.1, 0.05}, 0.1, 1.5);
  const flock_of_fieldlines_t flock = constant_flock(4, 1.15, 0.8, 2.0, 1.0, 0.0, 1.0, 0.42);
  tracing_field_t::counts_t counts;
  const tracing_field_t traced(field, counts);

  // lambda_LC integrates on one clone; |B| is evaluated at least once per
  // point of one 61-point rule on each half of every line, and remembered
  // along the line for the other pitch values.
  const double direct = sc::calc_lambda_lc(flock, field, 10, 1.0);
  const flock_of_fieldlines_t fresh = flock;
  EXPECT_EQ(sc::calc_lambda_lc(fresh, traced, 10, 1.0), direct);
  EXPECT_EQ(counts.clones, 1);
  EXPECT_EQ(counts.original_evaluations, 0);
  EXPECT_GE(counts.clone_evaluations.load(), 4L * 2 * 61);
  EXPECT_LT(counts.clone_evaluations.load(), 4L * 10 * 2 * 61);

  // The remainder on a flock without a kept table integrates once, on a
  // fresh clone; on the flock that keeps lambda_LC's table it only checks
  // that table against the field, again on a clone of its own.
  for (const bool kept : {false, true}) {
    SCOPED_TRACE(kept);
    const flock_of_fieldlines_t other = flock;
    if (kept) sc::calc_lambda_lc(other, field, 10, 1.0);
    counts.reset();
    sc::get_non_omnigenous_remainder(other, traced, 10, 1.0);
    EXPECT_EQ(counts.clones, 1);
    EXPECT_EQ(counts.original_evaluations, 0);
  }
}

TEST(PeriodicDerivative, CentralDifferencesOfASine) {
  const int n = 8;
  const double h = 2.0 * pi / n;
  std::vector<double> x(n);
  std::vector<double> y(n);
  for (int i = 0; i < n; ++i) {
    x[i] = 0.3 + i * h;
    y[i] = std::sin(x[i]);
  }
  const std::vector<double> dydx = sc::calc_periodic_dydx(x, y);
  ASSERT_EQ(dydx.size(), x.size());
  for (int i = 0; i < n; ++i) {
    EXPECT_NEAR(dydx[i], std::sin(h) / h * std::cos(x[i]), 1e-14) << "i = " << i;
  }

  const std::vector<double> x3 = {0.0, 2.0 * pi / 3, 4.0 * pi / 3};
  const std::vector<double> y3 = {1.0, 2.0, 4.0};
  const std::vector<double> d3 = sc::calc_periodic_dydx(x3, y3);
  const double h3 = 2.0 * pi / 3;
  EXPECT_DOUBLE_EQ(d3[0], (2.0 - 4.0) * 0.5 / h3);
  EXPECT_DOUBLE_EQ(d3[1], (4.0 - 1.0) * 0.5 / h3);
  EXPECT_DOUBLE_EQ(d3[2], (1.0 - 2.0) * 0.5 / h3);
}

using ShaingCallenDeathTest = ConstantField;

TEST_F(ShaingCallenDeathTest, StopsWithItsRecords) {
  const std::vector<double> x2 = {0.0, pi};
  VORN_EXPECT_STOP_EXACTLY(record_line({"calc_periodic_dydx needs n > 3 points!"}) +
                  record_line({"provided n: ", static_cast<std::int32_t>(2)}),
              sc::calc_periodic_dydx(x2, x2));

  // A line of zero length has a vanishing bounce integral.
  flock_of_fieldlines_t flock = constant_flock(1, b0, 0.45, 1.0, 0.0, 1.0, 1.0, 0.42);
  flock.fieldlines[0].phi_max = {0.2, 0.2};
  const std::vector<double> eta = {0.1, 0.3};
  VORN_EXPECT_STOP_EXACTLY(record_line({"Error in calc_avg_B_squared_over_avg_lambda: ",
                   "average lambda/B^2 is not positiv"}) +
                  record_line({"avg_lambda_over_B_squared: ", 0.0, 0.0}),
              sc::calc_avg_b_squared_over_avg_lambda(field, flock, eta));

  const flock_of_fieldlines_t good = constant_flock(3, b0, 0.45, 1.0, 0.0, 1.0, 1.0, 0.42);
  VORN_EXPECT_STOP_EXACTLY(record_line({"Error in integrate_over_eta_grid: ", "need at least 2 eta points."}),
              sc::calc_lambda_lc(good, field, 1, 1.0));

  // Two lines are too few to difference the left maxima over the label.
  const flock_of_fieldlines_t two = constant_flock(2, b0, 0.45, 1.0, 1.0, 0.0, 1.0, 0.42);
  VORN_EXPECT_STOP_EXACTLY(record_line({"calc_periodic_dydx needs n > 3 points!"}) +
                  record_line({"provided n: ", static_cast<std::int32_t>(2)}),
              sc::get_non_omnigenous_remainder(two, field, 10, 1.0));
}

}  // namespace
