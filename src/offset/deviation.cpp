#include "offset/deviation.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <span>

#include "fieldline/surface_average.hpp"
#include "offset/fit_functions.hpp"
#include "utils/error_handling.hpp"
#include "utils/report.hpp"
#include "utils/single_precision.hpp"

namespace vorn::deviation {

namespace {

using fieldline_labels::modes_t;

constexpr double sin_part_floor = single_precision::tol_1e_8;
constexpr double sin_part_ratio = single_precision::tol_1e_3;
constexpr double symmetric_part_ratio = single_precision::tol_1e_12;
// Of the symmetric sum against the rounding of its factors (symmetric_rounding).
constexpr double symmetric_part_floor = single_precision::tol_1e_12;

double sum_abs(std::span<const double> values) {
  double sum = 0.0;
  for (double v : values) sum += std::fabs(v);
  return sum;
}

void write_sin_part(const char* quantity, const modes_t& modes) {
  report::write("error: non-vanishing sin part of ", quantity, ": ");
  report::write("sin part: ", sum_abs(modes.sin_coef));
  report::write("cos part: ", sum_abs(modes.cos_coef));
}

// pi * sum_k weight(iota_p m_k) * first_k * second_k over the entries of
// first; first and second are the drift and the partner coefficient arrays.
template <class Weight>
double weighted_sum(Weight weight, double iota_p, std::span<const double> mode_numbers,
                    std::span<const double> first, std::span<const double> second) {
  double sum = 0.0;
  for (std::size_t k = 0; k < first.size(); ++k) {
    sum += weight(iota_p * mode_numbers[k]) * first[k] * second[k];
  }
  return std::numbers::pi * sum;
}

// The rounding a symmetric sum pi * sum_k weight(iota_p m_k) drift.cos_k *
// partner.sin_k can carry, up to the factor symmetric_part_floor: each factor
// is known to a fraction of its own size, the drift to that of its whole
// spectrum, the partner to its natural size (one for the aspect ratio, eta_b
// for delta_eta).
template <class Weight>
double symmetric_rounding(Weight weight, double iota_p, const modes_t& drift, const modes_t& partner,
                          double partner_size) {
  double drift_size = 0.0;
  for (std::size_t k = 0; k < drift.cos_coef.size(); ++k) {
    drift_size += std::fabs(drift.cos_coef[k]) + std::fabs(drift.sin_coef[k]);
  }
  double sum = 0.0;
  const std::size_t n = std::min({drift.cos_coef.size(), partner.sin_coef.size(), partner.mode_numbers.size()});
  for (std::size_t k = 0; k < n; ++k) {
    sum += std::fabs(weight(iota_p * partner.mode_numbers[k])) *
           (drift_size * std::fabs(partner.sin_coef[k]) + std::fabs(drift.cos_coef[k]) * partner_size);
  }
  return std::numbers::pi * sum;
}

// The antisymmetric sum carries the deviation; the symmetric one vanishes
// for a stellarator-symmetric field. It is reported when it is a visible
// fraction of the antisymmetric sum and above the rounding of its factors:
// on an omnigenous surface (a tokamak) both sums are products of rounding
// errors (1e-34 against partners of size one) and their ratio says nothing.
// Where the partner has an odd part the check above has reported it; the
// symmetric sum then only echoes it (times the drift's quadrature error)
// and is not reported again.
void warn_symmetric_part(const char* name, double symmetric, double antisymmetric, double rounding,
                         bool partner_is_odd) {
  if (partner_is_odd) return;
  const double ratio = symmetric / antisymmetric;
  if (std::fabs(ratio) > symmetric_part_ratio && std::fabs(symmetric) > symmetric_part_floor * rounding) {
    report::warning("warning: non-vanishing symmetric part of deviation ", name, ": ");
    report::warning("symmetric: ", symmetric);
    report::warning("antisymmetric: ", antisymmetric);
    report::warning("ratio: ", ratio);
  }
}

}  // namespace

bool has_sin_modes(const modes_t& modes) {
  const double sin_part = sum_abs(modes.sin_coef);
  const double cos_part = sum_abs(modes.cos_coef);
  if (cos_part > sin_part_floor) return sin_part / cos_part > sin_part_ratio;
  return sin_part > sin_part_floor;
}

void calc_deviation(const fieldline_mod::flock_of_fieldlines_t& flock, double& deviation_a,
                    double& deviation_b) {
  const fieldline_labels::fieldline_modes_t modes =
      fieldline_labels::fourier_transform_over_label(flock);
  const modes_t& drift = modes.radial_drift;
  const modes_t& eta = modes.delta_eta;
  const modes_t& aspect = modes.delta_aspect_ratio;

  // Odd parts over the label: both explanations are written, one check fails.
  const bool aspect_is_odd = has_sin_modes(aspect);
  const bool eta_is_odd = has_sin_modes(eta);
  if (aspect_is_odd) {
    write_sin_part("delta aspect ratio", aspect);
    if (eta_is_odd) write_sin_part("delta eta", eta);
    error_handling::failed_sanity_check();
  } else if (eta_is_odd) {
    write_sin_part("delta eta", eta);
    error_handling::failed_sanity_check();
  }

  const surface_average_mod::surface_average_t averages =
      surface_average_mod::calc_surface_averages(flock);
  const double iota_p = flock.iota_p;

  const double antisymmetric_a = weighted_sum(fit_functions::s_a, iota_p, aspect.mode_numbers,
                                              drift.sin_coef, aspect.cos_coef);
  const double symmetric_a = weighted_sum(fit_functions::s_a, iota_p, aspect.mode_numbers,
                                          drift.cos_coef, aspect.sin_coef);
  // delta_aspect_ratio = sqrt(i_ref / i_j) - 1 is measured against one.
  warn_symmetric_part("A", symmetric_a, antisymmetric_a,
                      symmetric_rounding(fit_functions::s_a, iota_p, drift, aspect, 1.0), aspect_is_odd);
  deviation_a = antisymmetric_a * averages.b_squared / averages.lambda_b *
                std::sqrt(flock.eta_b) * std::sqrt(flock.i_ref) / averages.normalization;

  const double antisymmetric_b = weighted_sum(fit_functions::s_b, iota_p, eta.mode_numbers,
                                              drift.sin_coef, eta.cos_coef);
  const double symmetric_b = weighted_sum(fit_functions::s_b, iota_p, eta.mode_numbers,
                                          drift.cos_coef, eta.sin_coef);
  // delta_eta = 1/B_max - eta_b is measured against eta_b.
  warn_symmetric_part("B", symmetric_b, antisymmetric_b,
                      symmetric_rounding(fit_functions::s_b, iota_p, drift, eta, flock.eta_b), eta_is_odd);
  deviation_b =
      averages.b_squared * antisymmetric_b / averages.lambda_b * 0.5 / averages.normalization;
}

}  // namespace vorn::deviation
