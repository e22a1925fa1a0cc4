/*
 * Reduces a flock of field lines to scalar coefficients: a critical collisionality, two offset
 * coefficients, a radial scaling factor and a boundary-layer correction. The public functions
 * share no state and can be called in any order, but the offset and boundary-layer ones take a
 * dr/dA_theta as an argument, the quantity calc_gradient_scaling_factor_r_eff computes. Flock-wide
 * averages and deviations come from other modules; here they are only combined and checked.
 */
#include "offset/coefficients.hpp"

#include <cmath>
#include <limits>

#include "fieldline/surface_average.hpp"
#include "offset/deviation.hpp"
#include "utils/fp_guard.hpp"
#include "utils/report.hpp"

namespace vorn::coefficients {

namespace {

using fieldline_mod::flock_of_fieldlines_t;

// Used as an absolute threshold, about 2.2e-16, not relative to the size of the tested value.
constexpr double epsilon = std::numeric_limits<double>::epsilon();
constexpr double pi = 3.141592653589793;
constexpr double two_pi = 6.283185307179586;
// 1.2825 / sqrt(pi), the factor of the boundary-layer solution.
constexpr double boundary_layer_factor = 0.7235731408999975;

void check_major_radius(double r) {
  // A NaN radius compares false and passes; both callers catch it through the NaN check on their
  // result.
  if (r < epsilon) {
    report::write("error: major radius R must be positive.");
    report::fatal("R =", r);
  }
}

// Smallest left maximum over the lines; NaN entries are skipped, all NaN
// gives NaN, no lines gives the largest finite double.
double smallest_left_maximum(const flock_of_fieldlines_t& flock) {
  double b_min = std::numeric_limits<double>::max();
  // Starting true for an empty flock separates "no lines" from "all NaN". The comparison below
  // would ignore a NaN anyway; the early continue matters because it leaves this flag unset.
  bool any_number = flock.fieldlines.empty();
  for (const auto& line : flock.fieldlines) {
    const double b = line.b_max[0];
    if (std::isnan(b)) continue;
    any_number = true;
    if (b < b_min) b_min = b;
  }
  return any_number ? b_min : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace

double calc_nu_star_crit(const flock_of_fieldlines_t& flock, double r) {
  const FloatingPointGuard fp_guard;
  check_major_radius(r);
  const double b_min = smallest_left_maximum(flock);
  // Relative width in pitch of the layer between the boundary pitch and the
  // pitch reflected at the lowest bounding maximum.
  const double delta = (flock.eta_b - 1.0 / b_min) / flock.eta_b;
  // With eta_b = 0.5 and b_min = 2.5, delta is (0.5 - 0.4) / 0.5 = 0.2 and delta^2 / 8 is 0.005; a
  // divisor of 0.01 then gives 0.5. Squaring drops the sign of delta.
  const double nu_star_crit = delta * delta * 0.125 / (flock.i_ref / flock.eta_b / (two_pi * r));
  if (std::isnan(nu_star_crit)) report::fatal("error: nu_star_crit is NaN.");
  return nu_star_crit;
}

void calc_offset_coefficients(const flock_of_fieldlines_t& flock, double r, double dr_datheta,
                              double& lambda_a, double& lambda_b) {
  const FloatingPointGuard fp_guard;
  double deviation_a = 0.0;
  double deviation_b = 0.0;
  deviation::calc_deviation(flock, deviation_a, deviation_b);
  // Lambda_A grows with the square root of r and Lambda_B linearly, so a fourfold r doubles one
  // and quadruples the other.
  lambda_a = deviation_a * dr_datheta * std::sqrt(r * 0.5 * pi);
  lambda_b = 0.5 * deviation_b * r * pi * dr_datheta;
}

double calc_gradient_scaling_factor_r_eff(const flock_of_fieldlines_t& flock,
                                          double psi_tor_edge, std::int32_t sign_sqrtg) {
  const FloatingPointGuard fp_guard;
  if (sign_sqrtg != 1 && sign_sqrtg != -1) {
    report::write("error: sign_sqrtg must be +1 or -1.");
    report::fatal("sign_sqrtg =", sign_sqrtg);
  }
  const surface_average_mod::surface_average_t averages =
      surface_average_mod::calc_surface_averages(flock);
  const double d = averages.nabla_s * psi_tor_edge;
  // A NaN d passes this test and is caught below.
  if (std::fabs(d) < epsilon) {
    report::write("error: nabla_s * psi_tor_edge is zero.");
    report::write("nabla_s =", averages.nabla_s);
    report::fatal("psi_tor_edge =", psi_tor_edge);
  }
  // The sign follows both sign_sqrtg and the edge flux: nabla_s = 2, psi_tor_edge = -0.5 and
  // sign_sqrtg = 1 give -1.
  const double dr_datheta = static_cast<double>(sign_sqrtg) / d;
  if (std::isnan(dr_datheta)) report::fatal("error: dr_dAtheta is NaN.");
  return dr_datheta;
}

double calc_finite_boundary_layer_correction(const flock_of_fieldlines_t& flock,
                                             const field_base::field_t& field, double r,
                                             double dr_datheta) {
  const FloatingPointGuard fp_guard;
  check_major_radius(r);
  // Testing inputs one by one names the culprit; otherwise a NaN would only surface as Lambda_S.
  if (std::isnan(dr_datheta)) report::fatal("error: dr_dAtheta is NaN.");
  double b_theta = 0.0;
  double b_phi = 0.0;
  field.get_covariant_components(b_theta, b_phi);
  if (std::isnan(b_theta)) report::fatal("error: B_theta_covariant is NaN.");
  if (std::isnan(b_phi)) report::fatal("error: B_phi_covariant is NaN.");
  const surface_average_mod::surface_average_t averages =
      surface_average_mod::calc_surface_averages(flock);

  const double iota = flock.iota;
  const double m = flock.m_pol;
  const double n = flock.n_tor;
  // The denominator changes sign where iota crosses n/m, and G grows without bound towards that
  // point.
  const double g = (b_phi * m + b_theta * n) / (m * iota - n) * dr_datheta;
  const double f = std::sqrt(flock.i_ref / flock.eta_b / (r * two_pi)) * averages.b_squared *
                   (flock.eta_b * flock.eta_b) / averages.lambda_b * boundary_layer_factor;
  const double lambda_s = -(g * f);
  if (std::isnan(lambda_s)) report::fatal("error: Lambda_S is NaN.");
  return lambda_s;
}

}  // namespace vorn::coefficients
