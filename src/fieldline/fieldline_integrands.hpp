// Pointwise bounce integrands at (theta, phi) of a field, with pitch eta in
// units of 1/B and lambda = sqrt(1 - eta*B).
#pragma once

#include <cmath>

#include "field/field_base.hpp"

namespace vorn::fieldline_integrands {

// B^2.
double b_squared(const field_base::field_t& field, double theta, double phi);

// |grad s| / B^2.
double nabla_s_over_b_squared(const field_base::field_t& field, double theta, double phi);

// Writes the records of a negative 1 - B*eta and stops.
[[noreturn]] void stop_negative_lambda_squared(double b, double eta, double lambda_squared);

// 1 - B*eta. Zero is accepted; a negative value writes its records and stops.
// Inline: the bounce integrands call it for every point and pitch.
inline double calc_lambda_squared(double b, double eta) {
  const double lambda_squared = 1.0 - b * eta;
  if (lambda_squared < 0.0) stop_negative_lambda_squared(b, eta, lambda_squared);
  return lambda_squared;
}

// sqrt(1 - eta*B) / B^2 for a given |B| (the same operations as below).
inline double lambda_over_b_squared(double b, double eta) {
  return std::sqrt(calc_lambda_squared(b, eta)) / (b * b);
}

// sqrt(1 - eta*B) / B^2.
double lambda_over_b_squared(const field_base::field_t& field, double theta, double phi,
                             double eta);

// Local radial drift 0.5 * lambda * (lambda^2 + 3) * (dB/dtheta) / B^3.
double local_radial_drift(const field_base::field_t& field, double theta, double phi,
                          double eta);

}  // namespace vorn::fieldline_integrands
