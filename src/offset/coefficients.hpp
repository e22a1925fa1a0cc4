// Scalar coefficients of the bootstrap-current model besides lambda_LC: the
// critical collisionality below which the asymptotic 1/nu model holds, the
// offset coefficients Lambda_A and Lambda_B, the scaling factor dr/dA_theta
// of a chosen effective radius and the finite boundary-layer correction
// Lambda_S. Each is a closed formula guarded by input and NaN checks, all of
// them fatal. Every operation keeps the caller's floating-point environment;
// flags raised inside are raised again on exit.
#pragma once

#include <cstdint>

#include "field/field_base.hpp"
#include "fieldline/fieldline_mod.hpp"

namespace vorn::coefficients {

// nu*_crit = delta^2/8 * 2 pi r eta_b / i_ref, delta = (eta_b - 1/B_min)/eta_b
// with B_min the smallest left maximum b_max(1) of the flock; r is the major
// radius R.
double calc_nu_star_crit(const fieldline_mod::flock_of_fieldlines_t& flock, double r);

// Lambda_A = A dr_datheta sqrt(r pi/2), Lambda_B = B r pi/2 dr_datheta with
// the deviations A and B of the flock.
void calc_offset_coefficients(const fieldline_mod::flock_of_fieldlines_t& flock, double r,
                              double dr_datheta, double& lambda_a, double& lambda_b);

// dr/dA_theta = sign_sqrtg / (<|grad s|> psi_tor_edge); sign_sqrtg is +1 or -1.
double calc_gradient_scaling_factor_r_eff(const fieldline_mod::flock_of_fieldlines_t& flock,
                                          double psi_tor_edge, std::int32_t sign_sqrtg);

// Lambda_S = -G F with
//   G = (B_phi M + B_theta N)/(M iota - N) dr_datheta,
//   F = sqrt(i_ref/eta_b/(2 pi r)) <B^2> eta_b^2 / <lambda_b> * 1.2825/sqrt(pi).
double calc_finite_boundary_layer_correction(const fieldline_mod::flock_of_fieldlines_t& flock,
                                             const field_base::field_t& field, double r,
                                             double dr_datheta);

}  // namespace vorn::coefficients
