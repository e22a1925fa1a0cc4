#include "fieldline/field_checks.hpp"

#include <cmath>
#include <numbers>
#include <vector>

#include "fieldline/field_along_fieldline.hpp"
#include "fieldline/fieldline_mod.hpp"
#include "utils/find_extrema.hpp"
#include "utils/report.hpp"
#include "utils/single_precision.hpp"

namespace vorn::field_checks {

namespace {
constexpr double pi = std::numbers::pi;
constexpr double helicity_tol = single_precision::tol_1e_8;
constexpr double max_rel_height = 0.3;                 // of the total B range
}  // namespace

bool suspect_omnigenous_origin_not_minimum(const field_base::field_t& field, double m_pol,
                                           double n_tor, std::optional<double> rel_accuracy) {
  // On the probe line below (iota = pi) the helical angle M*theta - N*phi
  // advances by x = M*pi - N per unit phi, so the window |phi| < pi/|x|
  // spans exactly one period of the |B| contours around the origin.
  const double x = m_pol * pi - n_tor;
  if (std::abs(x) < helicity_tol) {
    report::write("Error: (M_pol*pi - N_tor) must not be (close) zero.");
    report::write("abs(M_pol*iota - N_tor) = ", std::abs(x));
    report::error_stop();
  }

  // Probe line through the origin with an irrational rotational transform,
  // scanned upwards over one period of the helical angle around the origin
  // (an upward scan keeps the error estimates of the extrema positive).
  fieldline_mod::fieldline_t probe;
  probe.theta_0 = 0.0;
  probe.phi_0 = 0.0;
  probe.iota = pi;
  const double half_width = pi / std::abs(x);
  const find_extrema::x_range_t window{-half_width, half_width};

  const auto b_of_phi = [&](std::span<const double> phi, std::span<double> b) {
    field_along_fieldline::b_mod_along_fieldline(field, probe, phi, b);
  };
  const auto b_and_slope = [&](std::span<const double> phi, std::vector<double>& b,
                               std::vector<double>& db) {
    b.resize(phi.size());
    db.resize(phi.size());
    field_along_fieldline::b_mod_along_fieldline(field, probe, phi, b);
    field_along_fieldline::db_dphi_along_fieldline(field, probe, phi, db);
  };

  std::vector<double> minima;
  std::vector<double> minima_error;
  find_extrema::find_local_minima(b_of_phi, window, minima, &minima_error);
  if (minima.empty()) {
    report::warning("Warning in suspect_omnigenous_origin_not_minimum: ",
                    "No local dB_dphifound in well around origin! ");
    return true;
  }

  std::vector<double> b;
  std::vector<double> db;
  b_and_slope(minima, b, db);
  std::size_t i_min = b.size();
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (std::isnan(b[i])) continue;
    if (i_min == b.size() || b[i] < b[i_min]) i_min = i;
  }
  if (i_min == b.size()) i_min = 0;
  const double b_min = b[i_min];
  const double err_min = std::abs(db[i_min]) * minima_error[i_min];

  const double step = 2.0 * half_width * 0.001;
  const std::array<double, 2> extrema = find_extrema::find_global_extrema(b_of_phi, window, step);
  b_and_slope(extrema, b, db);
  const std::size_t j_max = (b[1] > b[0]) ? 1 : 0;
  const double b_max = b[j_max];
  const double err_max = std::abs(db[j_max]) * step;

  const double range = b_max - b_min;
  const double range_err = err_max + err_min;

  double b_origin = 0.0;
  field.compute_b_mod(0.0, 0.0, b_origin);
  const double diff = b_origin - b_min;
  const double err = rel_accuracy ? b_origin * *rel_accuracy + err_min : err_min;

  if (diff - err > max_rel_height * (range + range_err)) {
    report::write("Detected that B at origin of provided field is");
    report::write("significantly above the minimum B i.e. difference > ");
    report::write(30.0, "% of the total B range!");
    report::write("(B_at_origin - B_min) = ", diff);
    report::write("with estimated error = ", err);
    report::write("B_max = ", b_max, " B_min = ", b_min);
    report::write("(B_max-B_min) = ", range);
    report::write("with estimated error = ", range_err);
    return true;
  }
  return false;
}

}  // namespace vorn::field_checks
