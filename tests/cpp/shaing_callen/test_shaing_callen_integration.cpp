#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "shaing_callen/shaing_callen_integration.hpp"
#include "test_support.hpp"

namespace sci = vorn::shaing_callen_integration;
using vorn_test::record_line;

namespace {

TEST(EtaGrid, ClustersTowardsEtaB) {
  // eta_i = eta_b * (1 - (1 - i/n)^4): exact in binary for eta_b = 1, n = 4.
  const std::vector<double> grid = sci::get_eta_integration_grid(1.0, 4);
  EXPECT_EQ(grid, (std::vector<double>{0.0, 0.68359375, 0.9375, 0.99609375}));

  const std::vector<double> scaled = sci::get_eta_integration_grid(0.3, 7);
  ASSERT_EQ(scaled.size(), 7u);
  EXPECT_NEAR(scaled.front(), 0.0, 1e-15);  // eta_b - (eta_b^(1/4))^4, rounded
  EXPECT_NEAR(scaled.back(), 0.3 * (1.0 - std::pow(7.0, -4)), 1e-16);
  for (std::size_t i = 1; i < scaled.size(); ++i) EXPECT_GT(scaled[i], scaled[i - 1]);
}

TEST(EtaGrid, RuleIsTrapezoidalInT) {
  // For a constant integrand the rule sums 4 t^3 dt with the trapezoidal
  // rule; its error for a cubic is exactly h^2/12 * (f'(T) - f'(0)), so the
  // result is eta_b * (1 + 1/n^2).
  for (const int n : {2, 5, 40}) {
    const double eta_b = 0.7;
    const std::vector<double> grid = sci::get_eta_integration_grid(eta_b, n);
    const std::vector<double> ones(grid.size(), 1.0);
    EXPECT_NEAR(sci::integrate_over_eta_grid(grid, ones), eta_b * (1.0 + 1.0 / (n * n)), 1e-14)
        << "n = " << n;
  }
  // A smooth integrand converges to the integral over [0, eta_b]:
  // int_0^b eta^2 d eta = b^3/3.
  const double eta_b = 1.3;
  double previous_error = 1.0;
  for (const int n : {25, 50, 100}) {
    const std::vector<double> grid = sci::get_eta_integration_grid(eta_b, n);
    std::vector<double> f(grid.size());
    for (std::size_t i = 0; i < grid.size(); ++i) f[i] = grid[i] * grid[i];
    const double error = std::fabs(sci::integrate_over_eta_grid(grid, f) - eta_b * eta_b * eta_b / 3);
    EXPECT_LT(error, 0.3 * previous_error);
    previous_error = error;
  }
  EXPECT_LT(previous_error, 1e-3);
}

TEST(EtaGrid, ForeignGridWithLargestLastEntryIsAccepted) {
  // Not made by get_eta_integration_grid: eta_b = 0.5 * 81/80 is larger than
  // all entries, so the rule runs with that reconstruction.
  const std::vector<double> grid = {0.0, 0.1, 0.5};
  const std::vector<double> f = {1.0, 2.0, 3.0};
  const double eta_b = 0.5 * 81.0 / 80.0;
  const double expected =
      std::pow(eta_b, 0.25) / 3.0 *
      (0.5 * 1.0 * 4.0 * std::pow(eta_b, 0.75) + 2.0 * 4.0 * std::pow(eta_b - 0.1, 0.75) +
       3.0 * 4.0 * std::pow(eta_b - 0.5, 0.75));
  EXPECT_NEAR(sci::integrate_over_eta_grid(grid, f), expected, 1e-15);
}

using GridRuleDeathTest = testing::Test;

TEST(GridRuleDeathTest, StopsWithItsRecords) {
  const std::string head = "Error in integrate_over_eta_grid: ";
  const std::vector<double> one = {0.0};
  VORN_EXPECT_STOP_EXACTLY(record_line({head, "need at least 2 eta points."}), sci::integrate_over_eta_grid(one, one));

  const std::vector<double> grid = sci::get_eta_integration_grid(1.0, 4);
  const std::vector<double> three(3, 1.0);
  VORN_EXPECT_STOP_EXACTLY(record_line({head, "size mismatch between eta_grid and integrand."}),
              sci::integrate_over_eta_grid(grid, three));

  // The largest entry sits before the end: reconstructed 0.5*81/80 < 0.9.
  const std::vector<double> unordered = {0.0, 0.9, 0.5};
  const std::vector<double> f3(3, 1.0);
  const double eta_b = 0.5 * 81.0 / 80.0;
  VORN_EXPECT_STOP_EXACTLY(record_line({head, "reconstructed eta_b not larger than all eta_grid."}) +
                  record_line({"eta_b = ", eta_b, ", max(eta_grid) = ", 0.9}),
              sci::integrate_over_eta_grid(unordered, f3));

  // A last entry of zero or below reconstructs eta_b <= 0, never above the
  // last entry, so the test on the largest entry catches it first.
  const std::vector<double> below_zero = {-0.5, -0.3, 0.0};
  VORN_EXPECT_STOP_EXACTLY(record_line({head, "reconstructed eta_b not larger than all eta_grid."}) +
                  record_line({"eta_b = ", 0.0, ", max(eta_grid) = ", 0.0}),
              sci::integrate_over_eta_grid(below_zero, f3));

  const std::vector<double> starts_negative = {-0.1, 0.2, 0.5};
  VORN_EXPECT_STOP_EXACTLY(record_line({head, "eta_grid must be non-negativ."}) + record_line({"eta_grid = ", -0.1, 0.2, 0.5}),
              sci::integrate_over_eta_grid(starts_negative, f3));

  VORN_EXPECT_STOP_EXACTLY(record_line({"Error in linspace: n must be at least 2."}),
              sci::get_eta_integration_grid(1.0, 0));

  // The phi rule hands an integrand of the wrong length on to the
  // trapezoidal sum, which rejects it instead of reading past its end.
  vorn::fieldline_mod::fieldline_t line;
  line.phi_max = {-0.4, 1.0};
  const std::vector<double> phi_grid = sci::get_phi_integration_grid(line, 5);
  VORN_EXPECT_STOP_EXACTLY(record_line({"Error in sum_trapez_1d: x and y need to have same length!"}),
              sci::integrate_over_phi_grid(phi_grid, three));
}

TEST(PhiGrid, CosineGridBetweenTheMaxima) {
  vorn::fieldline_mod::fieldline_t line;
  line.phi_max = {-0.4, 1.0};
  const std::vector<double> three = sci::get_phi_integration_grid(line, 3);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_DOUBLE_EQ(three[0], -0.4);
  EXPECT_NEAR(three[1], 0.3, 1e-15);
  EXPECT_DOUBLE_EQ(three[2], 1.0);

  // int phi^2 dphi over [-0.4, 1]; the rule is second order in s.
  const std::vector<double> grid = sci::get_phi_integration_grid(line);
  ASSERT_EQ(grid.size(), 200u);
  std::vector<double> f(grid.size());
  for (std::size_t i = 0; i < grid.size(); ++i) f[i] = grid[i] * grid[i];
  EXPECT_NEAR(sci::integrate_over_phi_grid(grid, f), (1.0 + 0.064) / 3.0, 1e-4);
}

}  // namespace
