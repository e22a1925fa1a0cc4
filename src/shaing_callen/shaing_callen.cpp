#include "shaing_callen/shaing_callen.hpp"

#include <cmath>
#include <memory>

#include "fieldline/fieldline_integrands.hpp"
#include "shaing_callen/shaing_callen_integration.hpp"
#include "utils/fourier.hpp"
#include "utils/fp_guard.hpp"
#include "utils/integrate.hpp"
#include "utils/parallel.hpp"
#include "utils/report.hpp"

namespace vorn::shaing_callen_mod {

namespace {

using field_base::field_t;
using fieldline_mod::fieldline_t;
using fieldline_mod::flock_of_fieldlines_t;

// d phi_max(1) / d xi_0 for every line of the flock. The left maximum moves
// with the starting angle phi_0 = xi_0 * M/nfp; that linear part is taken
// out before differencing so that the remainder is periodic in the label.
std::vector<double> calc_dphimax_dxi0(const flock_of_fieldlines_t& flock) {
  const double slope = flock.m_pol / flock.nfp;
  const std::size_t n = flock.fieldlines.size();
  std::vector<double> xi_0(n);
  std::vector<double> u(n);
  for (std::size_t k = 0; k < n; ++k) {
    const fieldline_t& line = flock.fieldlines[k];
    xi_0[k] = line.xi_0;
    u[k] = line.phi_max[0] - line.xi_0 * slope;
  }
  std::vector<double> d = calc_periodic_dydx(xi_0, u);
  for (double& d_k : d) d_k += slope;
  return d;
}

double sum_integral_one_over_b_squared(const flock_of_fieldlines_t& flock) {
  double sum = 0.0;
  for (const fieldline_t& line : flock.fieldlines) sum += line.integral_one_over_b_squared;
  return sum;
}

}  // namespace

void calc_avg_lambda_over_b_squared(const field_t& field, std::span<const double> eta,
                                    const fieldline_t& fieldline, std::span<double> result) {
  double eta_i = 0.0;
  // sqrt(1 - eta B)/B^2 along the line; one |B| evaluation per call.
  auto integrand = [&field, &fieldline, &eta_i](double phi) {
    return fieldline_integrands::lambda_over_b_squared(field, fieldline.get_theta_scalar(phi),
                                                       phi, eta_i);
  };
  for (std::size_t i = 0; i < result.size(); ++i) {
    eta_i = eta[i];
    // lambda vanishes like a square root at a maximum for eta close to
    // 1/b_max; the endpoint substitution keeps the integrand smooth there.
    result[i] = integrate::integrate_1d_substituted(integrand, fieldline.phi_max[0],
                                                    fieldline.phi_max[1]);
  }
}

std::vector<double> calc_avg_b_squared_over_avg_lambda(const field_t& field,
                                                       const flock_of_fieldlines_t& flock,
                                                       std::span<const double> eta) {
  const std::size_t n_eta = eta.size();
  // The lines are integrated in parallel when threads are available, all on
  // one private clone of the field (evaluation only reads it); each writes
  // its own row, and the rows are summed in line order afterwards.
  const std::size_t n_lines = flock.fieldlines.size();
  std::vector<double> line_integrals(n_lines * n_eta);
  {
    const std::unique_ptr<field_t> private_field = field.clone();
    parallel::for_each_index(n_lines, [&](std::size_t k) {
      calc_avg_lambda_over_b_squared(*private_field, eta, flock.fieldlines[k],
                                     std::span<double>(line_integrals.data() + k * n_eta, n_eta));
    });
  }
  std::vector<double> avg_lambda_over_b_squared(n_eta, 0.0);
  double total = 0.0;
  for (std::size_t k = 0; k < n_lines; ++k) {
    const fieldline_t& line = flock.fieldlines[k];
    for (std::size_t i = 0; i < n_eta; ++i) {
      avg_lambda_over_b_squared[i] += line_integrals[k * n_eta + i];
    }
    total += line.phi_max[1] - line.phi_max[0];
  }

  for (double value : avg_lambda_over_b_squared) {
    if (value <= 0.0) {
      report::write("Error in calc_avg_B_squared_over_avg_lambda: ",
                    "average lambda/B^2 is not positiv");
      report::fatal("avg_lambda_over_B_squared: ", avg_lambda_over_b_squared);
    }
  }

  // The label step is the same for every line and cancels in the ratio of
  // the two surface averages <B^2> and <lambda>.
  std::vector<double> result(n_eta);
  for (std::size_t i = 0; i < n_eta; ++i) result[i] = total / avg_lambda_over_b_squared[i];
  return result;
}

double calc_trapped_fraction(const flock_of_fieldlines_t& flock, const field_t& field,
                             std::int32_t n_eta) {
  const std::vector<double> eta_grid =
      shaing_callen_integration::get_eta_integration_grid(flock.eta_b, n_eta);
  const std::vector<double> avg_b_squared_over_avg_lambda =
      calc_avg_b_squared_over_avg_lambda(field, flock, eta_grid);
  std::vector<double> integrand(eta_grid.size());
  for (std::size_t i = 0; i < eta_grid.size(); ++i) {
    integrand[i] = eta_grid[i] * avg_b_squared_over_avg_lambda[i];
  }
  return 1.0 - 0.75 * shaing_callen_integration::integrate_over_eta_grid(eta_grid, integrand);
}

double calc_lambda_lc(const flock_of_fieldlines_t& flock, const field_t& field,
                      std::int32_t n_eta, double dr_datheta) {
  const double f_t = calc_trapped_fraction(flock, field, n_eta);
  double b_theta = 0.0;
  double b_phi = 0.0;
  field.get_covariant_components(b_theta, b_phi);
  // iota*M - N != 0 is guaranteed by the flock construction.
  return f_t * dr_datheta * (flock.m_pol * b_phi + flock.n_tor * b_theta) /
         (flock.iota * flock.m_pol - flock.n_tor);
}

std::vector<double> calc_periodic_dydx(std::span<const double> x, std::span<const double> y) {
  fourier::check_is_equidistant(x);
  fourier::check_has_correct_endpoints(x);
  const std::size_t n = x.size();
  if (n < 3) {
    report::write("calc_periodic_dydx needs n > 3 points!");
    report::fatal("provided n: ", static_cast<std::int32_t>(n));
  }
  const double h = x[1] - x[0];
  std::vector<double> dydx(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double y_next = (i + 1 < n) ? y[i + 1] : y[0];
    const double y_prev = (i > 0) ? y[i - 1] : y[n - 1];
    dydx[i] = (y_next - y_prev) * 0.5 / h;
  }
  return dydx;
}

double calc_avg_normalized_b_squared_dphimax_dxi0(const flock_of_fieldlines_t& flock) {
  const std::vector<double> d = calc_dphimax_dxi0(flock);
  double sum = 0.0;
  for (std::size_t k = 0; k < d.size(); ++k) {
    const fieldline_t& line = flock.fieldlines[k];
    sum += (line.phi_max[1] - line.phi_max[0]) * d[k] / (line.b_max[0] * line.b_max[0]);
  }
  return sum / sum_integral_one_over_b_squared(flock);
}

std::vector<double> calc_avg_normalized_lambda_dphimax_dxi0(const field_t& field,
                                                            const flock_of_fieldlines_t& flock,
                                                            std::span<const double> eta) {
  const std::vector<double> d = calc_dphimax_dxi0(flock);
  const std::size_t n_eta = eta.size();
  // Per line: lambda at the left maximum, then the line's integrals, in the
  // order of the serial loop (both may stop); the terms are summed over the
  // lines in line order afterwards.
  std::vector<double> terms(d.size() * n_eta);
  {
    const std::unique_ptr<field_t> private_field = field.clone();
    parallel::for_each_index(d.size(), [&](std::size_t k) {
      const fieldline_t& line = flock.fieldlines[k];
      const std::span<double> row(terms.data() + k * n_eta, n_eta);
      std::vector<double> lambda_at_left_max(n_eta);
      for (std::size_t i = 0; i < n_eta; ++i) {
        lambda_at_left_max[i] =
            std::sqrt(fieldline_integrands::calc_lambda_squared(line.b_max[0], eta[i]));
      }
      calc_avg_lambda_over_b_squared(*private_field, eta, line, row);
      for (std::size_t i = 0; i < n_eta; ++i) row[i] = row[i] * d[k] / lambda_at_left_max[i];
    });
  }
  std::vector<double> result(n_eta, 0.0);
  for (std::size_t k = 0; k < d.size(); ++k) {
    for (std::size_t i = 0; i < n_eta; ++i) result[i] += terms[k * n_eta + i];
  }
  const double normalization = sum_integral_one_over_b_squared(flock);
  for (double& value : result) value /= normalization;
  return result;
}

double get_non_omnigenous_remainder(const flock_of_fieldlines_t& flock, const field_t& field,
                                    std::int32_t n_eta, double dr_datheta) {
  const FloatingPointGuard fp_guard;
  const std::vector<double> eta_grid =
      shaing_callen_integration::get_eta_integration_grid(flock.eta_b, n_eta);
  const std::vector<double> avg_b_squared_over_avg_lambda =
      calc_avg_b_squared_over_avg_lambda(field, flock, eta_grid);
  const std::vector<double> a = calc_avg_normalized_lambda_dphimax_dxi0(field, flock, eta_grid);
  std::vector<double> integrand(eta_grid.size());
  for (std::size_t i = 0; i < eta_grid.size(); ++i) {
    integrand[i] = a[i] * avg_b_squared_over_avg_lambda[i] * eta_grid[i];
  }
  const double b2 = calc_avg_normalized_b_squared_dphimax_dxi0(flock);
  const double integral = shaing_callen_integration::integrate_over_eta_grid(eta_grid, integrand);
  const double x = -(b2 - 0.75 * integral);

  double b_theta = 0.0;
  double b_phi = 0.0;
  field.get_covariant_components(b_theta, b_phi);
  return x * flock.nfp / (flock.iota * flock.m_pol - flock.n_tor) *
         (flock.iota * b_theta + b_phi) * dr_datheta;
}

}  // namespace vorn::shaing_callen_mod
