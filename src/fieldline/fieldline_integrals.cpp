#include "fieldline/fieldline_integrals.hpp"

#include "fieldline/b_memo.hpp"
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
  // The last three integrands need |B| itself at the same points (each
  // integration starts with the same rule on the same halves): it is
  // evaluated once per distinct phi and remembered.
  thread_local fieldline_mod::b_memo_t b_memo;
  b_memo.reset(field, line);
  const auto lambda_over_b2 = [&](double phi) { return fi::lambda_over_b_squared(b_memo(phi), eta); };
  const auto one_over_b2 = [&](double phi) {
    const double b = b_memo(phi);
    return 1.0 / (b * b);
  };
  const auto nabla_s_over_b2 = [&](double phi) {
    const double b = b_memo(phi);
    double nabla_s = 0.0;
    field.compute_nabla_s(line.get_theta_scalar(phi), phi, nabla_s);
    return nabla_s / (b * b);
  };

  fieldline.radial_drift = integrate::integrate_1d_substituted(radial_drift, a, b);
  fieldline.integral_lambda_b_over_b_squared =
      integrate::integrate_1d_substituted(lambda_over_b2, a, b);
  fieldline.integral_one_over_b_squared = integrate::integrate_1d_substituted(one_over_b2, a, b);
  fieldline.integral_nabla_s_over_b_squared =
      integrate::integrate_1d_substituted(nabla_s_over_b2, a, b);
}

}  // namespace vorn::fieldline_integrals
