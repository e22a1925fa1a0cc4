// Pointwise bounce integrands at (theta, phi) of a field, with pitch eta in
// units of 1/B and lambda = sqrt(1 - eta*B).
#pragma once

#include "field/field_base.hpp"

namespace vorn::fieldline_integrands {

// B^2.
double b_squared(const field_base::field_t& field, double theta, double phi);

// |grad s| / B^2.
double nabla_s_over_b_squared(const field_base::field_t& field, double theta, double phi);

// 1 - B*eta. Zero is accepted; a negative value writes its records and stops.
double calc_lambda_squared(double b, double eta);

// sqrt(1 - eta*B) / B^2 for a given |B| (the same operations as below).
double lambda_over_b_squared(double b, double eta);

// sqrt(1 - eta*B) / B^2.
double lambda_over_b_squared(const field_base::field_t& field, double theta, double phi,
                             double eta);

// Local radial drift 0.5 * lambda * (lambda^2 + 3) * (dB/dtheta) / B^3.
double local_radial_drift(const field_base::field_t& field, double theta, double phi,
                          double eta);

}  // namespace vorn::fieldline_integrands
