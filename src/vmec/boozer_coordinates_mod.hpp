// Grid description of the Boozer-coordinate tables and the two flux
// functions I(rho) = B_vartheta and G(rho) = B_phi (covariant components in
// Boozer angles, Gauss cm).
//
// The Boozer tables live on the grid of the VMEC splines they are computed
// from: radial points rho_i = (i-1)*hs_B (the first one moved off the axis to
// rho = 0.001 when it is evaluated), poloidal points theta_j = (j-1)*h_theta_B
// over [0, 2 pi] and toroidal points phi_k = (k-1)*h_phi_B over one field
// period, the last angular point repeating the first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vorn::boozer_coordinates_mod {

struct BoozerCoordinates {
  std::int32_t ns_s_B = 0;   // radial spline order of the Boozer data
  std::int32_t ns_tp_B = 0;  // angular spline order, also fixes the Lagrange stencil
  std::int32_t ns_B = 0, n_theta_B = 0, n_phi_B = 0;  // grid sizes
  double hs_B = 0.0, h_theta_B = 0.0, h_phi_B = 0.0;  // grid steps
  // Compute the covariant radial component B_rho of the field at fixed
  // Boozer angles; set by the Boozer field before every transformation.
  bool use_B_r = false;
  // Shape (2, ns_s_B+1, ns_B), first index fastest. Entry (1, 1, i) holds I
  // and (2, 1, i) holds G at radial point i; the other entries are unused.
  std::vector<double> s_Bcovar_tp_B;

  std::size_t bcovar_offset(std::int32_t component, std::int32_t i) const {
    return static_cast<std::size_t>(component - 1) +
           2 * static_cast<std::size_t>(ns_s_B + 1) * static_cast<std::size_t>(i - 1);
  }
  // I and G at radial point i (one-based).
  double bcovar_theta(std::int32_t i) const { return s_Bcovar_tp_B[bcovar_offset(1, i)]; }
  double bcovar_phi(std::int32_t i) const { return s_Bcovar_tp_B[bcovar_offset(2, i)]; }
};

}  // namespace vorn::boozer_coordinates_mod
