// The collisionless (1/nu) Shaing-Callen coefficient of a flux surface that
// need not be omnigenous, from |B| on the surface in Boozer angles.
//
//   lambda_bB = 2 <B^2 y> + (3 <B^2> / 8) int_0^eta_b eta^2 <lambda w> / <lambda> d eta,
//
// lambda = sqrt(1 - eta B), eta_b = 1/B_max, with y and w the solutions of
// the magnetic differential equations
//   (iota d_theta + d_zeta) y = 1/2 (G d_theta - I d_zeta) B^-2,
//   (iota d_theta + d_zeta) w = -(2/eta) (G d_theta - I d_zeta) (1/lambda),
// both vanishing at the maximum of |B|. In Fourier space the operator that
// maps a source to its solution is the multiplier
//   sigma(m, n) = (G m - I n) / (iota m + n),
// so every term is a spectral sum over products of transforms on a uniform
// grid (FFTW, real-to-complex).
//
// The pitch integral runs over t with eta = eta_b (1 - t^2). Near t = 0,
// 1/lambda has a peak of width ~ t at the |B| maximum; its leading part,
// sigma_local / t with sigma_local the direction average of sigma in the
// metric of the Hessian of |B| at the maximum, is subtracted and integrated
// in closed form. The rest is integrated on panels [t, 2t] whose grids are
// refined as t falls so that the peak is resolved (a fixed number of grid
// points across its narrowest half-width); below the finest panel the
// integrand is continued with its fitted a + b ln t form. The result at half
// the largest grid gives the error estimate.
#pragma once

#include <span>

namespace vorn::general_sc {

struct options_t {
  double points_per_width = 2.0;  // grid points across the half-width of the 1/lambda peak
  int max_grid = 512;             // largest number of points per angle on any panel
  int gauss_points = 8;           // Gauss-Legendre nodes per pitch panel
  double t_floor = 1e-3;          // no panel below this t
  double resonance_detuning = 0.05;  // |iota + n/m| below which a mode counts as near-resonant
  bool estimate_error = true;     // repeat at half the largest grid
};

struct result_t {
  double lambda_bb = 0;         // T m (the unit of G and I)
  double y_part = 0;            // 2 <B^2 y>
  double w_part = 0;            // the pitch integral
  double error = 0;             // |lambda_bb - lambda_bb at half the largest grid|
  double trapped_fraction = 0;  // 1 - (3/4) <B^2> int_0^eta_b eta d eta / <lambda>
  double avg_b_squared = 0;     // <B^2>
  double avg_inv_b = 0;         // <1/B>
  double b_min = 0, b_max = 0;
  double theta_max = 0, zeta_max = 0, theta_min = 0, zeta_min = 0;
  double sigma_local = 0;       // direction average of sigma at the |B| maximum
  int resonance_m = 0, resonance_n = 0;  // near-resonant mode contributing most (n = toroidal mode number)
  double resonance_contribution = 0;     // its contribution to lambda_bb
  double resonance_share = 0;            // |contribution| / sum of |mode contributions|
  int n_theta = 0, n_zeta = 0;  // finest grid
  int n_pitch = 0;              // pitch nodes
  double t_resolved = 0;        // smallest t on a resolving grid
};

// b holds |B| on an n_theta x n_zeta uniform grid (theta index slow) over
// theta in [0, 2 pi) and one field period zeta in [0, 2 pi / nfp); it must
// resolve |B|'s spectrum. g = B_phi (G) and i = B_theta (I) are the
// covariant components. Throws std::invalid_argument on bad input.
result_t compute(std::span<const double> b, int n_theta, int n_zeta, int nfp, double g, double i,
                 double iota, const options_t& options = {});

}  // namespace vorn::general_sc
