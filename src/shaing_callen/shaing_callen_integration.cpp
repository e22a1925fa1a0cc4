#include "shaing_callen/shaing_callen_integration.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "utils/integrate.hpp"
#include "utils/report.hpp"
#include "utils/single_precision.hpp"
#include "utils/utils.hpp"

namespace vorn::shaing_callen_integration {

namespace {

// Entries may undershoot zero by this fraction of eta_b (rounding of
// eta_b - t^4 at t = eta_b^(1/4)).
constexpr double negative_eta_tolerance = single_precision::tol_1e_15;

double fourth_power(double t) {
  const double t2 = t * t;
  return t2 * t2;
}

[[noreturn]] void stop_eta_rule(std::string_view message) {
  report::fatal("Error in integrate_over_eta_grid: ", message);
}

}  // namespace

std::vector<double> get_eta_integration_grid(double eta_b, std::int32_t n_eta) {
  // One more t point than eta points: the last one (t = 0, eta = eta_b) has
  // zero weight in the rule and is dropped.
  // n_eta + 1 points must be a 32-bit count; the grid, its t values and the
  // integrands over it must fit the memory.
  if (n_eta == std::numeric_limits<std::int32_t>::max()) {
    report::fatal("Error in get_eta_integration_grid: n_eta too large: ", n_eta);
  }
  utils::check_storage("n_eta", 5.0 * static_cast<double>(n_eta));
  const std::vector<double> t = utils::linspace(std::pow(eta_b, 0.25), 0.0, n_eta + 1);
  std::vector<double> eta_grid(static_cast<std::size_t>(n_eta));
  for (std::size_t i = 0; i < eta_grid.size(); ++i) eta_grid[i] = eta_b - fourth_power(t[i]);
  return eta_grid;
}

double integrate_over_eta_grid(std::span<const double> eta_grid,
                               std::span<const double> integrand) {
  const std::size_t n = eta_grid.size();
  if (n < 2) stop_eta_rule("need at least 2 eta points.");
  if (integrand.size() != n) stop_eta_rule("size mismatch between eta_grid and integrand.");

  // The last grid point is eta_b * (1 - n^-4); invert that.
  const double n4 = fourth_power(static_cast<double>(n));
  const double eta_b = eta_grid[n - 1] * n4 / (n4 - 1.0);

  const double eta_max = *std::max_element(eta_grid.begin(), eta_grid.end());
  if (eta_max >= eta_b) {
    report::write("Error in integrate_over_eta_grid: ",
                  "reconstructed eta_b not larger than all eta_grid.");
    report::fatal("eta_b = ", eta_b, ", max(eta_grid) = ", eta_max);
  }
  if (eta_b <= 0.0) {
    report::write("Error in integrate_over_eta_grid: ", "reconstructed eta_b must be postitiv.");
    report::fatal("eta_b = ", eta_b);
  }
  const double lowest_allowed = -eta_b * negative_eta_tolerance;
  if (std::any_of(eta_grid.begin(), eta_grid.end(),
                  [lowest_allowed](double eta) { return eta < lowest_allowed; })) {
    report::write("Error in integrate_over_eta_grid: ", "eta_grid must be non-negativ.");
    report::fatal("eta_grid = ", eta_grid);
  }

  // d eta = 4 t^3 dt with t^3 = (eta_b - eta)^(3/4); the first point (eta = 0)
  // is an end point of the t interval and gets half weight, the other end
  // (t = 0) has weight zero.
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    sum += integrand[i] * (4.0 * std::pow(eta_b - eta_grid[i], 0.75));
  }
  const double first_weight = 4.0 * std::pow(eta_b - eta_grid[0], 0.75);
  sum -= 0.5 * integrand[0] * first_weight;
  return std::pow(eta_b, 0.25) / static_cast<double>(n) * sum;
}

std::vector<double> get_phi_integration_grid(const fieldline_mod::fieldline_t& fieldline,
                                             std::int32_t n_phi) {
  const std::vector<double> s = utils::linspace(0.0, std::numbers::pi, n_phi);
  const double mid = (fieldline.phi_max[0] + fieldline.phi_max[1]) / 2.0;
  const double half = (fieldline.phi_max[0] - fieldline.phi_max[1]) / 2.0;
  std::vector<double> phi_grid(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) phi_grid[i] = half * std::cos(s[i]) + mid;
  return phi_grid;
}

double integrate_over_phi_grid(std::span<const double> phi_grid,
                               std::span<const double> integrand) {
  const auto n = static_cast<std::int32_t>(phi_grid.size());
  const std::vector<double> s = utils::linspace(0.0, std::numbers::pi, n);
  const double half = (phi_grid.front() - phi_grid.back()) / 2.0;
  // dphi/ds = -half * sin(s). An integrand of another length than the grid
  // keeps its length here, so that the trapezoidal sum rejects it.
  std::vector<double> y(integrand.size());
  for (std::size_t i = 0; i < std::min(y.size(), s.size()); ++i) {
    y[i] = integrand[i] * (-std::sin(s[i]) * half);
  }
  return integrate::sum_trapez_1d(s, y);
}

}  // namespace vorn::shaing_callen_integration
