/*
 * Sums the integrals of all lines in a flock and divides by the summed dphi/B^2 weight. The flock
 * must be complete, with its end points and integrals already set by the construction.
 */
#include "fieldline/surface_average.hpp"

#include <cmath>

#include "utils/fp_guard.hpp"
#include "utils/report.hpp"

namespace vorn::surface_average_mod {

namespace {
constexpr double machine_epsilon = 2.220446049250313e-16;
}

surface_average_t calc_surface_averages(const fieldline_mod::flock_of_fieldlines_t& flock) {
  const FloatingPointGuard fp_guard;
  const auto& lines = flock.fieldlines;
  const std::size_t n = lines.size();
  if (n < 2) {
    report::fatal("error: at least two fieldlines are required to calculate surface averages.");
  }
  // Mean label spacing, which treats the labels as evenly spaced: 0, pi/2, pi and 3*pi/2 give
  // pi/2. It cancels in the averages and remains only in the normalization.
  const double dxi = (lines[n - 1].xi_0 - lines[0].xi_0) / static_cast<double>(n - 1);

  double sum_one_over_b2 = 0.0;
  double sum_length = 0.0;
  double sum_lambda_over_b2 = 0.0;
  double sum_nabla_s_over_b2 = 0.0;
  for (const auto& line : lines) {
    sum_one_over_b2 += line.integral_one_over_b_squared;
    sum_length += line.phi_max[1] - line.phi_max[0];
    sum_lambda_over_b2 += line.integral_lambda_b_over_b_squared;
    sum_nabla_s_over_b2 += line.integral_nabla_s_over_b_squared;
  }

  surface_average_t avg;
  avg.normalization = dxi * sum_one_over_b2;
  // Checked before the divisions below; coinciding first and last labels also end here, since dxi
  // is then zero.
  if (std::abs(avg.normalization) < machine_epsilon) {
    report::fatal("error: surface average normalization is zero.");
  }
  // With the weight dphi/B^2, <B^2> is the line length over the normalization.
  avg.b_squared = dxi * sum_length / avg.normalization;
  avg.lambda_b = dxi * sum_lambda_over_b2 / avg.normalization;
  avg.nabla_s = dxi * sum_nabla_s_over_b2 / avg.normalization;

  if (avg.lambda_b < machine_epsilon) report::fatal("error: average lambda_b <= 0.");
  if (avg.b_squared < machine_epsilon) report::fatal("error: average B_squared <= 0.");
  if (std::isnan(avg.nabla_s)) report::fatal("error: average sqrt_g11 is NaN.");
  return avg;
}

}  // namespace vorn::surface_average_mod
