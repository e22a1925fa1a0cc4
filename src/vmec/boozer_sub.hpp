// Transformation of a VMEC equilibrium to Boozer coordinates and the
// interpolation of the result.
//
// get_boozer_coordinates reads and splines the VMEC file, then, on every
// radial point of the VMEC grid, computes the field on the VMEC angular grid,
// the flux functions I and G, the periodic potential of the covariant
// components and from it the Boozer angle shifts, and inverts the shifts by
// local Lagrange interpolation (first along theta, then along phi). It
// tabulates |B|, |grad s| and the covariant radial component B_rho on the
// Boozer grid and builds three batch splines from the tables:
//   - A_phi over s,
//   - I and G over rho = sqrt(s),
//   - |B|, |grad s| and B_rho over (rho, theta_B, phi_B).
// splint_boozer_coord evaluates them at a point (s, theta_B, phi_B), with
// radial derivatives converted to d/ds.
//
// Units: cm, Gauss, G cm^2 (fluxes), G cm (covariant components).
//
// All of it, the VMEC equilibrium store included, is one BoozerState object
// that the caller owns and passes in; nothing here is global. (The Boozer
// field allows one loaded equilibrium per process, see boozer_field.hpp.)
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "interpolate/batch_interpolate.hpp"
#include "new_vmec_stuff_mod.hpp"
#include "vmec/boozer_coordinates_mod.hpp"

namespace vorn::boozer_sub {

// Intermediate tables of the transformation on one radial point, kept on
// request for inspection. Angular arrays are (n_theta, n_phi), theta index
// fastest: element (j, k) (0-based) at j + n_theta*k.
struct SurfaceTables {
  std::int32_t radial_index = 0;  // one-based radial point
  double s = 0.0;                 // normalised toroidal flux of the point
  double iota = 0.0;
  double bcovar_theta = 0.0;  // I
  double bcovar_phi = 0.0;    // G
  std::int32_t n_theta = 0, n_phi = 0;
  double h_theta = 0.0, h_phi = 0.0;
  // On the VMEC grid (VMEC angles theta_j, phi_k):
  std::vector<double> lambda, dlambda_dtheta, dlambda_dphi;
  std::vector<double> bcovar_theta_vmec, bcovar_phi_vmec;  // B_theta^V, B_phi^V
  std::vector<double> potential;                           // w
  std::vector<double> dtheta, dphi;  // Boozer angle shifts: theta_B = theta + dtheta, ...
  std::vector<double> bmod;
  // On the Boozer grid (Boozer angles theta_j, phi_k):
  std::vector<double> boozer_dtheta, boozer_dphi, boozer_bmod;
};

// One Boozer equilibrium: the VMEC store, the Boozer grid data and the batch
// splines built from them.
struct BoozerState {
  new_vmec_stuff_mod::EquilibriumStore store;
  boozer_coordinates_mod::BoozerCoordinates coords;

  batch_interpolate::BatchSplineData1D aphi_batch_spline;
  bool aphi_batch_spline_ready = false;
  batch_interpolate::BatchSplineData1D bcovar_tp_batch_spline;
  bool bcovar_tp_batch_spline_ready = false;
  // |B|, |grad s| and B_r (with use_B_r) on the Boozer grid, in this order:
  // the transformation writes its samples straight into the spline data,
  // radial point by radial point (field3d_samples_written then), and the
  // passes along the grid lines turn them into the spline.
  batch_interpolate::BatchSplineData3D field3d_batch_spline;
  bool field3d_samples_written = false;
  bool field3d_batch_spline_ready = false;
  std::int32_t field3d_num_quantities = 0;

  // Radial points per window of the transformation: each window builds the
  // radial layers of the VMEC splines its points read (two more than its
  // points) from the radial pass kept for all points, running the angular
  // passes of those layers only. The splines therefore take a fixed size,
  // whatever ns, at the cost of the angular passes of two extra layers per
  // window (an eighth more at 16 points). Any size gives the same results.
  std::int32_t points_per_window = 16;

  // Radial points (one-based) whose intermediate tables are kept, and the
  // tables kept by the last transformation.
  std::vector<std::int32_t> kept_radial_indices;
  std::vector<SurfaceTables> kept_tables;
};

// Reads vmec_file (used whole, blank means "wout.nc"), splines it with radial
// order ns_s, angular order ns_tp and angular refinement multharm (defaults
// 5, 5, 3), transforms it to Boozer coordinates and builds the batch splines.
// The VMEC tensor-product splines are released once the transformation no
// longer needs them.
void get_boozer_coordinates(BoozerState& st, const std::string& vmec_file,
                            std::optional<std::int32_t> ns_s = std::nullopt,
                            std::optional<std::int32_t> ns_tp = std::nullopt,
                            std::optional<std::int32_t> multharm = std::nullopt);

// Binary search in the increasing table p(imin..imax) (p[0] is p(imin)):
// returns i in imin+1..imax with p(i-1) <= x < p(i); imin+1 if x <= p(imin),
// imax if x >= p(imax).
std::int32_t binsrc(std::span<const double> p, std::int32_t imin, std::int32_t imax, double x);

// Lagrange interpolation coefficients on the npoi nodes xp at x:
// coef[0 + (nder+1)*i] weights the value at node i; with nder >= 1,
// coef[1 + (nder+1)*i] is the derivative of the i-th basis polynomial.
// Higher derivatives are not computed. coef holds (nder+1)*npoi values.
void plag_coeff(std::int32_t npoi, std::int32_t nder, double x, std::span<const double> xp,
                std::span<double> coef);

// Releases the three batch splines and the Boozer tables. Safe at any time.
void reset_boozer_batch_splines(BoozerState& st);

// Which derivatives splint_boozer_coord computes.
enum class DerivativeMode : std::int32_t {
  first = 0,     // first derivatives only
  second_ss = 1, // adds the s-s second derivatives
  second = 2,    // all second derivatives
};

// Everything splint_boozer_coord returns at one point. Derivatives are with
// respect to (s, theta_B, phi_B); second derivatives in the order
// (ss, s theta, s phi, theta theta, theta phi, phi phi).
struct BoozerPoint {
  double A_theta = 0.0, A_phi = 0.0;
  double dA_theta_ds = 0.0, dA_phi_ds = 0.0, d2A_phi_ds2 = 0.0, d3A_phi_ds3 = 0.0;
  double Bth = 0.0, dBth = 0.0, d2Bth = 0.0;  // I and its s-derivatives
  double Bph = 0.0, dBph = 0.0, d2Bph = 0.0;  // G and its s-derivatives
  double Bmod = 0.0;
  std::array<double, 3> dBmod{};
  std::array<double, 6> d2Bmod{};
  double sqrt_g_ss = 0.0;  // |grad s|
  double Br = 0.0;         // covariant s-component of B at fixed Boozer angles
  std::array<double, 3> dBr{};
  std::array<double, 6> d2Br{};
};

// Evaluates the Boozer equilibrium at (s, theta_B, phi_B); s <= 0 is
// reflected to |s|. Ends the process when the splines are not built.
void splint_boozer_coord(const BoozerState& st, double s, double theta_b, double phi_b,
                         DerivativeMode mode, BoozerPoint& out);
inline void splint_boozer_coord(const BoozerState& st, double s, double theta_b, double phi_b,
                                std::int32_t mode, BoozerPoint& out) {
  splint_boozer_coord(st, s, theta_b, phi_b, static_cast<DerivativeMode>(mode), out);
}

// The radial profiles (A_phi, I, G and their s-derivatives) at s alone,
// the angular part of out left as it is.
void splint_boozer_profiles(const BoozerState& st, double s, DerivativeMode mode,
                            BoozerPoint& out);

// |B|, |grad s| and B_rho contracted along rho at one flux surface: |B| and
// its derivatives on the surface then cost a two-dimensional evaluation.
struct SurfaceSlice {
  double s = 0.0;
  BoozerPoint profiles;  // the radial profiles at s
  batch_interpolate::BatchSliceData2D field;
};
// Builds the slice of st at s (> 0; s <= 0 is reflected to |s|).
void slice_boozer_surface(const BoozerState& st, double s, SurfaceSlice& slice);
// What an evaluation on the slice computes of the three-dimensional
// quantities (the radial profiles are always set): |B| alone, |B| and its
// derivatives, |B| and |grad s|, or everything.
enum class SurfaceNeeds { bmod, bmod_derivatives, bmod_nabla_s, all };
// Evaluation on the slice with DerivativeMode::first: what `needs` asks for
// agrees with splint_boozer_coord(st, slice.s, theta_b, phi_b, first, out)
// up to rounding; the rest of the angular part is zero.
void splint_boozer_surface(const BoozerState& st, const SurfaceSlice& slice, double theta_b,
                           double phi_b, BoozerPoint& out, SurfaceNeeds needs = SurfaceNeeds::all);

// Intermediate tables: request them for some radial points (one-based)
// before the transformation runs (st.kept_radial_indices), read them
// afterwards (st.kept_tables).

}  // namespace vorn::boozer_sub
