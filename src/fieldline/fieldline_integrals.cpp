#include "fieldline/fieldline_integrals.hpp"

#include "fieldline/fieldline_integrands.hpp"
#include "utils/fp_guard.hpp"
#include "utils/integrate.hpp"

namespace vorn::fieldline_integrals {

void calc_fieldline_integrals(const field_base::field_t& field,
                              fieldline_mod::fieldline_t& fieldline) {
  const FloatingPointGuard fp_guard;
  namespace fi = fieldline_integrands;
  const fieldline_mod::fieldline_t& line = fieldline;
  const double a = line.phi_max[0];
  const double b = line.phi_max[1];
  const double eta = line.eta_b;

  // The endpoint substitution keeps the integration robust where
  // 1 - eta_b*B is smallest, at the bounding maxima.
  const auto radial_drift = [&](double phi) {
    return fi::local_radial_drift(field, line.get_theta_scalar(phi), phi, eta);
  };
  const auto lambda_over_b2 = [&](double phi) {
    return fi::lambda_over_b_squared(field, line.get_theta_scalar(phi), phi, eta);
  };
  const auto one_over_b2 = [&](double phi) {
    return 1.0 / fi::b_squared(field, line.get_theta_scalar(phi), phi);
  };
  const auto nabla_s_over_b2 = [&](double phi) {
    return fi::nabla_s_over_b_squared(field, line.get_theta_scalar(phi), phi);
  };

  fieldline.radial_drift = integrate::integrate_1d_substituted(radial_drift, a, b);
  fieldline.integral_lambda_b_over_b_squared =
      integrate::integrate_1d_substituted(lambda_over_b2, a, b);
  fieldline.integral_one_over_b_squared = integrate::integrate_1d_substituted(one_over_b2, a, b);
  fieldline.integral_nabla_s_over_b_squared =
      integrate::integrate_1d_substituted(nabla_s_over_b2, a, b);
}

}  // namespace vorn::fieldline_integrals
