// Flux-surface averages from the per-line integrals of a flock, with the
// weight dphi/B^2:
//   <Q> = sum_k dxi * int_k Q dphi/B^2 / sum_k dxi * int_k dphi/B^2.
#pragma once

#include "fieldline/fieldline_mod.hpp"

namespace vorn::surface_average_mod {

struct surface_average_t {
  double normalization = 0.0;  // dxi * sum_k integral_one_over_b_squared
  double b_squared = 0.0;      // <B^2>
  double lambda_b = 0.0;       // <sqrt(1 - eta_b B)>
  double nabla_s = 0.0;        // <|grad s|>
};

// Needs at least two field lines; stops on a zero normalization, on averages
// lambda_b or B^2 not above machine epsilon and on a NaN <|grad s|>. The
// caller's floating-point environment is kept; flags raised here are raised
// again on exit.
surface_average_t calc_surface_averages(const fieldline_mod::flock_of_fieldlines_t& flock);

}  // namespace vorn::surface_average_mod
