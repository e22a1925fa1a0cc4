/*
 * Evaluates the integrands at single points, each with its own field call. The two that take a
 * pitch pass 1 - B*eta through calc_lambda_squared before any square root.
 */
#include "fieldline/fieldline_integrands.hpp"

#include <cmath>

#include "utils/report.hpp"

namespace vorn::fieldline_integrands {

double b_squared(const field_base::field_t& field, double theta, double phi) {
  double b = 0.0;
  field.compute_b_mod(theta, phi, b);
  return b * b;
}

double nabla_s_over_b_squared(const field_base::field_t& field, double theta, double phi) {
  double b = 0.0;
  double nabla_s = 0.0;
  field.compute_b_mod(theta, phi, b);
  field.compute_nabla_s(theta, phi, nabla_s);
  return nabla_s / (b * b);
}

// Reached from calc_lambda_squared: B = 2 with eta = 0.6 gives -0.2 and ends here.
void stop_negative_lambda_squared(double b, double eta, double lambda_squared) {
  report::write("Square of pitch parameter (1 - B*eta) is negative!");
  report::write("B: ", b);
  report::write("eta: ", eta);
  report::write("(1 - B*eta): ", lambda_squared);
  report::error_stop();
}

double lambda_over_b_squared(const field_base::field_t& field, double theta, double phi,
                             double eta) {
  double b = 0.0;
  field.compute_b_mod(theta, phi, b);
  // The overload taking |B| holds the pitch check and the formula for both forms.
  return lambda_over_b_squared(b, eta);
}

double local_radial_drift(const field_base::field_t& field, double theta, double phi,
                          double eta) {
  double b = 0.0;
  std::array<double, 3> db_dx{};
  field.compute_b_and_db_dx(theta, phi, b, db_dx);
  const double lambda_squared = calc_lambda_squared(b, eta);
  const double lambda = std::sqrt(lambda_squared);
  // Zero where 1 - B*eta is zero. At B = 1 and eta = 0.75, lambda is 0.5 and the factor on
  // db_dx[1] is 0.5 * 0.5 * 3.25 = 0.8125.
  return 0.5 * lambda * (lambda_squared + 3.0) * db_dx[1] / (b * b * b);
}

}  // namespace vorn::fieldline_integrands
