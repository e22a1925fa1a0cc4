// The four bounce integrals of one field line, over phi from phi_max[0] to
// phi_max[1] along theta(phi), at the line's boundary pitch eta_b.
#pragma once

#include "field/field_base.hpp"
#include "fieldline/fieldline_mod.hpp"

namespace vorn::fieldline_integrals {

// Fills radial_drift, integral_lambda_b_over_b_squared,
// integral_one_over_b_squared and integral_nabla_s_over_b_squared (computed
// in this order) with the endpoint-substituted adaptive integration. The
// caller's floating-point environment is kept; flags raised here are raised
// again on exit.
void calc_fieldline_integrals(const field_base::field_t& field,
                              fieldline_mod::fieldline_t& fieldline);

}  // namespace vorn::fieldline_integrals
