#include "fieldline/fieldline_labels.hpp"

#include <cmath>
#include <numbers>

#include "utils/diophantine.hpp"
#include "utils/fourier.hpp"
#include "utils/report.hpp"
#include "utils/utils.hpp"

namespace vorn::fieldline_labels {

namespace {
constexpr double pi = std::numbers::pi;
constexpr double two_pi = 2.0 * std::numbers::pi;
}  // namespace

double calc_iota_p(double iota, double m_pol, double n_tor, double nfp) {
  const double d = iota * m_pol - n_tor;
  if (std::abs(d) < 1e-10) report::error_stop("iota*M_pol - N_tor must not be zero (resonant)!");
  const double e = m_pol * m_pol + n_tor * n_tor;
  if (e < 1e-10) report::error_stop("M_pol**2 + N_tor**2 must not be zero!");
  return std::copysign(pi, d) / e * (m_pol + nfp * (n_tor * iota + m_pol) / d);
}

double calc_iota(double iota_p, double m_pol, double n_tor, double nfp, double sign) {
  // calc_iota_p solved for iota on the branch where sign(iota*M - N) = sign:
  // with D = (M^2 + N^2)*iota_p/pi, sign*D = M + nfp*(N*iota + M)/(iota*M - N).
  const double d_scaled = std::copysign(1.0, sign) * (m_pol * m_pol + n_tor * n_tor) * iota_p / pi;
  return (n_tor * (d_scaled - m_pol) + nfp * m_pol) / (m_pol * (d_scaled - m_pol) - nfp * n_tor);
}

double calc_iota(double iota_p, double m_pol, double n_tor, double nfp) {
  // Without the sign of iota*M - N: try the positive branch first; when its
  // result contradicts that sign, the branch of the negative sign holds.
  const double iota = calc_iota(iota_p, m_pol, n_tor, nfp, 1.0);
  if (m_pol * iota - n_tor < 0.0) return calc_iota(iota_p, m_pol, n_tor, nfp, -1.0);
  return iota;
}

void get_labels(std::int32_t n, double iota, double m_pol, double n_tor, double nfp,
                std::vector<double>& xi_0, double& iota_out) {
  const double iota_p = calc_iota_p(iota, m_pol, n_tor, nfp);
  std::int32_t p = 0;
  std::int32_t q = 1;
  diophantine::rational_approx(iota_p / two_pi, n, p, q);
  // Invert on the branch of the iota given: for M = 1, N = 0 and iota < 0
  // both branches pass the sign test of the sign-free inverse, which would
  // return a positive iota of another magnitude.
  const double sign = iota * m_pol - n_tor;
  iota_out = calc_iota(two_pi * static_cast<double>(p) / static_cast<double>(q), m_pol, n_tor, nfp,
                       sign);
  const std::int32_t n_lab = n - n % q;
  // The labels and the field lines of the flock (17 reals each).
  utils::check_storage("max_n_fieldlines", 18.0 * static_cast<double>(n_lab));
  xi_0 = utils::linspace(0.0, two_pi, n_lab, false);
}

void allocate_modes(modes_t& modes, std::int32_t n) {
  const auto size = static_cast<std::size_t>(n > 0 ? n : 0);
  modes.cos_coef.assign(size, 0.0);
  modes.sin_coef.assign(size, 0.0);
  modes.mode_numbers.resize(size);
  for (std::size_t k = 0; k < size; ++k) modes.mode_numbers[k] = static_cast<double>(k);
}

void fourier_transform_over_label(const fieldline_mod::flock_of_fieldlines_t& flock,
                                  fieldline_modes_t& modes) {
  const std::size_t n = flock.fieldlines.size();
  const auto n_modes = static_cast<std::int32_t>(n / 2 + 1);
  allocate_modes(modes.radial_drift, n_modes);
  allocate_modes(modes.delta_eta, n_modes);
  allocate_modes(modes.delta_aspect_ratio, n_modes);

  std::vector<double> x(n), y(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = flock.fieldlines[i].xi_0;

  for (std::size_t i = 0; i < n; ++i) y[i] = flock.fieldlines[i].radial_drift;
  fourier::real_ft(x, y, modes.radial_drift.cos_coef, modes.radial_drift.sin_coef);

  for (std::size_t i = 0; i < n; ++i) y[i] = flock.fieldlines[i].delta_aspect_ratio;
  fourier::real_ft(x, y, modes.delta_aspect_ratio.cos_coef, modes.delta_aspect_ratio.sin_coef);

  // delta_eta belongs to the left maximum of a line, which is shared with
  // the line shifted by iota_p in label.
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = flock.fieldlines[i].xi_0 - flock.iota_p;
    y[i] = flock.fieldlines[i].delta_eta;
  }
  fourier::real_ft(x, y, modes.delta_eta.cos_coef, modes.delta_eta.sin_coef);
}

fieldline_modes_t fourier_transform_over_label(const fieldline_mod::flock_of_fieldlines_t& flock) {
  fieldline_modes_t modes;
  fourier_transform_over_label(flock, modes);
  return modes;
}

bool is_multiple_of_2pi(double x, double tol) {
  const double r = x - two_pi * std::trunc(x / two_pi);
  return std::abs(r) < tol || std::abs(std::abs(r) - two_pi) < tol;
}

}  // namespace vorn::fieldline_labels
