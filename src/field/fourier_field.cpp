#include "field/fourier_field.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <numbers>
#include <vector>

#include "utils/report.hpp"
#include "utils/utils.hpp"

namespace vorn::fourier_field {

namespace {
constexpr double two_pi = 2.0 * std::numbers::pi;
constexpr std::int32_t default_n_grid = 200;
constexpr std::int32_t spline_order = 5;
}  // namespace

void fourier_field_t::compute_b_and_db_dx(double theta, double phi, double& b,
                                          std::array<double, 3>& db_dx) const {
  if (!initialized) report::error_stop("compute_B_and_dB_dx: fourier_field_t not initialized");
  std::array<double, 2> dy{};
  interpolate::evaluate_splines_2d_der(spline, {theta, phi}, b, dy);
  // The field lives on one flux surface: no radial dependence.
  db_dx = {0.0, dy[0], dy[1]};
}

void fourier_field_t::compute_b_mod(double theta, double phi, double& b) const {
  std::array<double, 3> scratch{};
  compute_b_and_db_dx(theta, phi, b, scratch);
}

void fourier_field_t::compute_b_sqrtg_db_dx(double, double, double&, double&,
                                            std::array<double, 3>&) const {
  if (!initialized) report::error_stop("compute_B_sqrtg_dB_dx: fourier_field_t not initialized");
  report::fatal(
      "fourier_field_t does not provide sqrtg. Use compute_B_mod or compute_B_and_dB_dx instead!");
}

double fourier_field_t::rel_accuracy_b() const {
  // The order-5 spline converges like h^6 for modes resolved by the grid.
  return std::pow(static_cast<double>(mn_max) / static_cast<double>(n_grid), 6);
}

void fourier_field_t::get_covariant_components(double& b_theta, double& b_phi) const {
  if (!initialized) report::error_stop("get_covariant_components: fourier_field_t not initialized");
  b_theta = b_theta_covariant;
  b_phi = b_phi_covariant;
}

void fourier_field_t::compute_nabla_s(double, double, double& nabla_s) const {
  if (!initialized) report::error_stop("compute_nabla_s: fourier_field_t not initialized");
  nabla_s = 1.0;
}

std::unique_ptr<field_base::field_t> fourier_field_t::clone() const {
  return std::make_unique<fourier_field_t>(*this);
}

void fourier_field_init(fourier_field_t& self, std::span<const std::int32_t> m,
                        std::span<const std::int32_t> n, std::span<const double> b_mn,
                        double b_theta_covariant, double b_phi_covariant,
                        std::optional<std::int32_t> nfp, std::optional<std::int32_t> n_grid) {
  self.b_theta_covariant = b_theta_covariant;
  self.b_phi_covariant = b_phi_covariant;

  if (nfp && *nfp <= 0) report::fatal("Error: nfp must be positive!");
  self.nfp = static_cast<double>(nfp.value_or(1));

  if (n_grid && *n_grid < 2) report::fatal("Error: n_grid must be at least 2!");
  self.n_grid = n_grid.value_or(default_n_grid);

  if (m.size() != b_mn.size() || n.size() != b_mn.size()) {
    report::fatal("Error: m, n and b_mn must have equal lengths! Lengths of m, n, b_mn: ",
                  static_cast<std::int32_t>(m.size()), static_cast<std::int32_t>(n.size()),
                  static_cast<std::int32_t>(b_mn.size()));
  }

  // |m| of the most negative 32-bit integer does not fit 32 bits; the
  // largest mode number is taken in 64 bits and kept within the 32-bit range.
  std::int64_t mn_max = 0;
  for (std::int32_t v : m) mn_max = std::max(mn_max, std::abs(static_cast<std::int64_t>(v)));
  for (std::int32_t v : n) mn_max = std::max(mn_max, std::abs(static_cast<std::int64_t>(v)));
  self.mn_max = static_cast<std::int32_t>(
      std::min<std::int64_t>(mn_max, std::numeric_limits<std::int32_t>::max()));

  const std::int32_t n_pts = self.n_grid;
  const auto np = static_cast<std::size_t>(n_pts);
  // The samples and the (order+1)^2 coefficients of the 2D spline per grid
  // point.
  utils::check_storage("n_grid", (1.0 + (spline_order + 1) * (spline_order + 1)) *
                                     static_cast<double>(n_pts) * static_cast<double>(n_pts));
  const double period_phi = two_pi / self.nfp;
  const std::vector<double> theta = utils::linspace(0.0, two_pi, n_pts);
  const std::vector<double> phi = utils::linspace(0.0, period_phi, n_pts);

  // Samples y(i, j), theta fastest. Each mode is separated into
  //   cos(m theta - n nfp phi) = cos(m theta) cos(n nfp phi) + sin(m theta) sin(n nfp phi),
  // so the cost is one trigonometric table per mode and angle plus a
  // multiply-add per grid point, instead of a cosine per grid point.
  std::vector<double> y(np * np, 0.0);
  std::vector<double> cos_t(np), sin_t(np), cos_p(np), sin_p(np);
  for (std::size_t k = 0; k < b_mn.size(); ++k) {
    const double mk = static_cast<double>(m[k]);
    const double nk = static_cast<double>(n[k]) * self.nfp;
    for (std::size_t i = 0; i < np; ++i) {
      cos_t[i] = std::cos(mk * theta[i]);
      sin_t[i] = std::sin(mk * theta[i]);
      cos_p[i] = b_mn[k] * std::cos(nk * phi[i]);
      sin_p[i] = b_mn[k] * std::sin(nk * phi[i]);
    }
    for (std::size_t j = 0; j < np; ++j) {
      double* column = y.data() + j * np;
      const double cp = cos_p[j];
      const double sp = sin_p[j];
      for (std::size_t i = 0; i < np; ++i) column[i] += cos_t[i] * cp + sin_t[i] * sp;
    }
  }
  // The sum is periodic: the closing row and column repeat the first ones
  // exactly, as the periodic spline requires.
  for (std::size_t j = 0; j < np; ++j) y[j * np + (np - 1)] = y[j * np];
  for (std::size_t i = 0; i < np; ++i) y[(np - 1) * np + i] = y[i];

  interpolate::construct_splines_2d({0.0, 0.0}, {two_pi, period_phi}, y, {n_pts, n_pts},
                                    {spline_order, spline_order}, {true, true}, self.spline);
  self.initialized = true;
}

}  // namespace vorn::fourier_field
