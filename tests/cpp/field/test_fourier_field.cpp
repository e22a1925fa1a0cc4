/*
 * Checks a field-strength model built from a list of cosine modes in two angles, comparing it with
 * a direct sum over the same modes. A shared mode table feeds both the direct sum and the helper
 * that initialises the field, so the two sides describe one function. The first tests cover
 * values, derivatives, periodicity and stored parameters; a later one covers cloning and repeated
 * initialisation. The death tests at the end expect the process to exit with code 1 and an exact
 * message on bad arguments, use before initialisation, or a request for sqrtg.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <numbers>
#include <vector>

#include "field/fourier_field.hpp"
#include "support.hpp"

using vorn::fourier_field::fourier_field_init;
using vorn::fourier_field::fourier_field_t;

namespace {

constexpr double pi = std::numbers::pi;

// One term b * cos(m * theta - n * nfp * phi). n counts field periods, so the factor nfp is
// applied where the phase is formed and must not be folded into the table.
struct Mode {
  std::int32_t m;
  std::int32_t n;
  double b;
};

// A three-period field with a few modes, as a stellarator |B| might look.
const std::vector<Mode> kModes = {
    {0, 0, 1.0}, {1, 0, -0.1}, {0, 1, -0.05}, {1, 1, 0.02}, {2, -1, 0.01}, {3, 2, 0.004}};
constexpr std::int32_t kNfp = 3;

// Reference value, summed term by term with analytic derivatives. The phase falls with phi, so the
// minus sign from the cosine cancels there: the theta derivative is subtracted and the phi
// derivative added. For mode (1, 1) with three periods, a = theta - 3 phi, giving -b sin(a) and +3
// b sin(a).
double mode_sum(double theta, double phi, double& db_dtheta, double& db_dphi) {
  double b = 0.0;
  db_dtheta = 0.0;
  db_dphi = 0.0;
  for (const auto& md : kModes) {
    const double a = md.m * theta - md.n * kNfp * phi;
    b += md.b * std::cos(a);
    db_dtheta -= md.m * md.b * std::sin(a);
    db_dphi += md.n * kNfp * md.b * std::sin(a);
  }
  return b;
}

// Splits the mode table into the three parallel arrays the initialiser takes, which must have
// equal lengths. Without n_grid, the initialiser picks its default resolution.
fourier_field_t make_field(std::optional<std::int32_t> n_grid = std::nullopt) {
  std::vector<std::int32_t> m, n;
  std::vector<double> b;
  for (const auto& md : kModes) {
    m.push_back(md.m);
    n.push_back(md.n);
    b.push_back(md.b);
  }
  fourier_field_t field;
  fourier_field_init(field, m, n, b, 0.3, 1.7, kNfp, n_grid);
  return field;
}

TEST(FourierField, ConstantField) {
  fourier_field_t field;
  fourier_field_init(field, std::vector<std::int32_t>{0}, std::vector<std::int32_t>{0},
                     std::vector<double>{2.5}, 0.0, 1.0, std::nullopt, 20);
  for (double theta : {0.0, 1.1, -4.0, 13.0}) {
    for (double phi : {0.0, 0.7, -2.2, 9.0}) {
      double b = 0.0;
      // Nonzero starting values show that the call itself writes all three derivatives, rather
      // than leaving the caller's zeros in place.
      std::array<double, 3> db{1.0, 1.0, 1.0};
      field.compute_b_and_db_dx(theta, phi, b, db);
      EXPECT_NEAR(b, 2.5, 1e-13);
      // The modes do not depend on the radial coordinate, so this component is compared exactly;
      // the angular ones get a tolerance.
      EXPECT_EQ(db[0], 0.0);
      EXPECT_NEAR(db[1], 0.0, 1e-11);
      EXPECT_NEAR(db[2], 0.0, 1e-11);
    }
  }
}

TEST(FourierField, MatchesModeSumWithDerivatives) {
  const fourier_field_t field = make_field();
  // Several points lie outside one period, such as theta = -20 or phi = 7.5 against a phi period
  // of 2 pi / 3, so the angles must be wrapped correctly for negative and large input.
  const double points[][2] = {{0.0, 0.0},  {0.3, 0.1},  {2.0, 1.9},   {-1.3, 0.45},
                              {5.9, -0.8}, {12.0, 7.5}, {-20.0, -3.3}, {pi, pi / kNfp}};
  for (const auto& p : points) {
    double dth = 0.0, dph = 0.0;
    const double exact = mode_sum(p[0], p[1], dth, dph);
    double b = 0.0, b_mod = 0.0;
    std::array<double, 3> db{};
    field.compute_b_and_db_dx(p[0], p[1], b, db);
    field.compute_b_mod(p[0], p[1], b_mod);
    // Both entry points must agree to the last bit, while agreement with the direct sum is only
    // approximate. The derivatives are allowed a larger error than the value.
    EXPECT_EQ(b, b_mod);
    EXPECT_NEAR(b, exact, 1e-10) << p[0] << " " << p[1];
    EXPECT_EQ(db[0], 0.0);
    EXPECT_NEAR(db[1], dth, 1e-7);
    EXPECT_NEAR(db[2], dph, 1e-7);
  }
}

TEST(FourierField, PeriodicInBothAngles) {
  const fourier_field_t field = make_field();
  for (double theta : {0.2, 2.9, -1.0}) {
    for (double phi : {0.05, 1.3, -0.6}) {
      double b = 0.0, b_theta = 0.0, b_phi = 0.0;
      field.compute_b_mod(theta, phi, b);
      field.compute_b_mod(theta + 2 * pi, phi, b_theta);
      // A shift of 2 pi / nfp changes the phase by 2 pi n, a whole number of turns for integer n.
      field.compute_b_mod(theta, phi + 2 * pi / kNfp, b_phi);
      EXPECT_NEAR(b_theta, b, 1e-13);
      EXPECT_NEAR(b_phi, b, 1e-13);
    }
  }
}

TEST(FourierField, DerivativeAlongFieldLineMatchesFiniteDifference) {
  const fourier_field_t field = make_field();
  const double iota = 0.43, theta0 = 0.7, phi0 = 0.2, h = 1e-5;
  for (double phi : {-0.4, 0.1, 0.9}) {
    // Field strength along the line theta = theta0 + iota * (p - phi0), as a function of p alone.
    const auto b_at = [&](double p) {
      double b = 0.0;
      field.compute_b_mod(theta0 + iota * (p - phi0), p, b);
      return b;
    };
    double b = 0.0;
    std::array<double, 3> db{};
    field.compute_b_and_db_dx(theta0 + iota * (phi - phi0), phi, b, db);
    // By the chain rule the slope along the line is iota * dB/dtheta + dB/dphi. With h = 1e-5 the
    // central difference has a truncation error of order h squared, about 1e-10, well below the
    // tolerance.
    EXPECT_NEAR(iota * db[1] + db[2], (b_at(phi + h) - b_at(phi - h)) / (2 * h), 1e-7);
  }
}

TEST(FourierField, ComponentsDefaultsAndAccuracy) {
  fourier_field_t field;
  fourier_field_init(field, std::vector<std::int32_t>{0, 3, -2}, std::vector<std::int32_t>{0, 1, -10},
                     std::vector<double>{1.0, 0.1, 0.01}, -0.4, 2.2);
  EXPECT_TRUE(field.initialized);
  EXPECT_EQ(field.nfp, 1.0);
  EXPECT_EQ(field.n_grid, 200);
  // The largest absolute mode number counts, here from n = -10, so the sign must be dropped before
  // comparing.
  EXPECT_EQ(field.mn_max, 10);
  EXPECT_EQ(field.b_theta_covariant, -0.4);
  EXPECT_EQ(field.b_phi_covariant, 2.2);
  // Equals (mn_max / n_grid) to the sixth power: (10 / 200)^6 = 1.5625e-8.
  EXPECT_DOUBLE_EQ(field.rel_accuracy_b(), 1.5625e-8);
  double b_theta = 0.0, b_phi = 0.0, nabla_s = 0.0;
  field.get_covariant_components(b_theta, b_phi);
  EXPECT_EQ(b_theta, -0.4);
  EXPECT_EQ(b_phi, 2.2);
  field.compute_nabla_s(0.4, 0.1, nabla_s);
  EXPECT_EQ(nabla_s, 1.0);
}

TEST(FourierField, UninitialisedAccuracyIsNotFinite) {
  EXPECT_FALSE(std::isfinite(fourier_field_t{}.rel_accuracy_b()));
}

TEST(FourierField, CloneIsIndependentAndReinitReplacesSpline) {
  fourier_field_t field = make_field(60);
  const std::unique_ptr<vorn::field_base::field_t> copy = field.clone();
  // Confirms that the clone keeps its concrete type behind the base pointer; a null result ends
  // the test before the copy is used.
  ASSERT_NE(dynamic_cast<fourier_field_t*>(copy.get()), nullptr);
  double before = 0.0;
  field.compute_b_mod(0.4, 0.3, before);

  fourier_field_init(field, std::vector<std::int32_t>{0}, std::vector<std::int32_t>{0},
                     std::vector<double>{7.0}, 0.0, 1.0, 2, 40);
  double after = 0.0, from_copy = 0.0;
  field.compute_b_mod(0.4, 0.3, after);
  copy->compute_b_mod(0.4, 0.3, from_copy);
  EXPECT_NEAR(after, 7.0, 1e-13);
  // Exact equality shows that the copy still evaluates the old modes after the source was
  // initialised again, so the two share no spline data that the second call changes.
  EXPECT_EQ(from_copy, before);
  EXPECT_EQ(field.n_grid, 40);
  EXPECT_EQ(field.nfp, 2.0);
}

TEST(FourierFieldDeathTest, InvalidInitArguments) {
  const std::vector<std::int32_t> m{0}, n{0};
  const std::vector<double> b{1.0};
  // The body runs in a child process, and the pattern is matched against its stderr only. Joining
  // stdout to it lets one anchored pattern cover the error text and the stop line in order.
  EXPECT_EXIT(
      {
        vorn_test::join_stdout_to_stderr();
        fourier_field_t f;
        fourier_field_init(f, m, n, b, 0.0, 1.0, 0);
      },
      testing::ExitedWithCode(1), "^ Error: nfp must be positive!\nERROR STOP \n$");
  EXPECT_EXIT(
      {
        vorn_test::join_stdout_to_stderr();
        fourier_field_t f;
        fourier_field_init(f, m, n, b, 0.0, 1.0, 2, 1);
      },
      testing::ExitedWithCode(1), "^ Error: n_grid must be at least 2!\nERROR STOP \n$");
  // The message ends with the three lengths in the order m, n, b_mn, here 2, 1 and 1.
  EXPECT_EXIT(
      {
        vorn_test::join_stdout_to_stderr();
        fourier_field_t f;
        fourier_field_init(f, std::vector<std::int32_t>{0, 1}, n, b, 0.0, 1.0);
      },
      testing::ExitedWithCode(1),
      "^ Error: m, n and b_mn must have equal lengths! .* 2 +1 +1\nERROR STOP \n$");
}

TEST(FourierFieldDeathTest, UninitialisedOperationsStop) {
  const fourier_field_t field;
  double b = 0.0, sqrtg = 0.0, x = 0.0, y = 0.0;
  std::array<double, 3> db{};
  EXPECT_EXIT(field.compute_b_and_db_dx(0.0, 0.0, b, db), testing::ExitedWithCode(1),
              "^ERROR STOP compute_B_and_dB_dx: fourier_field_t not initialized\n$");
  // The value-only call reports the name of the combined routine, so the expected text is the same
  // as above.
  EXPECT_EXIT(field.compute_b_mod(0.0, 0.0, b), testing::ExitedWithCode(1),
              "^ERROR STOP compute_B_and_dB_dx: fourier_field_t not initialized\n$");
  EXPECT_EXIT(field.compute_b_sqrtg_db_dx(0.0, 0.0, b, sqrtg, db), testing::ExitedWithCode(1),
              "^ERROR STOP compute_B_sqrtg_dB_dx: fourier_field_t not initialized\n$");
  EXPECT_EXIT(field.get_covariant_components(x, y), testing::ExitedWithCode(1),
              "^ERROR STOP get_covariant_components: fourier_field_t not initialized\n$");
  EXPECT_EXIT(field.compute_nabla_s(0.0, 0.0, x), testing::ExitedWithCode(1),
              "^ERROR STOP compute_nabla_s: fourier_field_t not initialized\n$");
}

// Here the field is initialised, so the stop comes from the unsupported quantity and carries a
// different message from the uninitialised case.
TEST(FourierFieldDeathTest, NoSqrtg) {
  const fourier_field_t field = make_field(30);
  double b = 0.0, sqrtg = 0.0;
  std::array<double, 3> db{};
  EXPECT_EXIT(
      {
        vorn_test::join_stdout_to_stderr();
        field.compute_b_sqrtg_db_dx(0.0, 0.0, b, sqrtg, db);
      },
      testing::ExitedWithCode(1),
      "^ fourier_field_t does not provide sqrtg. Use compute_B_mod or compute_B_and_dB_dx "
      "instead!\nERROR STOP \n$");
}

}  // namespace
