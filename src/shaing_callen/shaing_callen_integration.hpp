// Quadrature grids for the Shaing-Callen integrals.
//
// The pitch integrals run over eta from 0 to the boundary pitch eta_b, just
// below 1/B_max. Close to eta_b the bounce integrals develop a square-root
// behaviour, so eta is sampled on a grid that is uniform in
// t = (eta_b - eta)^(1/4); the trapezoidal rule in t (d eta = -4 t^3 dt) then
// integrates the tabulated values. The analogous cosine-clustered grid in phi
// between the two bounding maxima of a field line is provided with its rule.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "fieldline/fieldline_mod.hpp"

namespace vorn::shaing_callen_integration {

// eta(i) = eta_b - t_i^4 with t_i = eta_b^(1/4) * (1 - i/n_eta),
// i = 0..n_eta-1: starts at 0, clusters towards eta_b and leaves eta_b itself
// out (its weight in the rule is zero). n_eta < 1 is fatal.
std::vector<double> get_eta_integration_grid(double eta_b, std::int32_t n_eta);

// Trapezoidal rule in t for the integral of the tabulated integrand over
// [0, eta_b], on a grid made by get_eta_integration_grid (eta_b is
// reconstructed from the last grid point). Fatal for fewer than 2 points, a
// size mismatch, or a grid inconsistent with the reconstructed eta_b.
double integrate_over_eta_grid(std::span<const double> eta_grid,
                               std::span<const double> integrand);

// phi(i) = mid + half * cos(s_i), s_i equidistant on [0, pi]: runs from
// phi_max(1) to phi_max(2) of the line, clustered towards both ends.
std::vector<double> get_phi_integration_grid(const fieldline_mod::fieldline_t& fieldline,
                                             std::int32_t n_phi = 200);

// Trapezoidal rule in s for the integral over phi from the first to the last
// point of a grid made by get_phi_integration_grid.
double integrate_over_phi_grid(std::span<const double> phi_grid,
                               std::span<const double> integrand);

}  // namespace vorn::shaing_callen_integration
