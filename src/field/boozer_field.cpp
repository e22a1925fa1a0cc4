#include "field/boozer_field.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <mutex>

#include "spline_vmec_data.hpp"
#include "utils/interrupt.hpp"
#include "utils/report.hpp"
#include "vmec/boozer_sub.hpp"

namespace vorn::boozer_field {

namespace {

// Internal units are cm and Gauss: 1 G = 1e-4 T, 1 cm = 0.01 m.
constexpr double kGauss = 1.0e-4;
constexpr double kCm = 0.01;
constexpr double kCm3ToM3 = 0.01 * 1.0e-4;  // the Jacobian factor as used throughout

// The one-field-per-process rule and the equilibrium it admits: set once, by
// the initialisation that completed, never reset. A field object without an
// initialisation of its own evaluates this equilibrium (further objects of
// the same file share it instead of loading it again).
std::mutex loaded_mutex;
std::shared_ptr<const boozer_sub::BoozerState> loaded_state;

std::shared_ptr<const boozer_sub::BoozerState> process_equilibrium() {
  std::lock_guard<std::mutex> lock(loaded_mutex);
  return loaded_state;
}

}  // namespace

bool boozer_field_loaded() { return process_equilibrium() != nullptr; }

std::shared_ptr<const boozer_sub::BoozerState> boozer_field_t::equilibrium() const {
  return state_ ? state_ : process_equilibrium();
}

const boozer_sub::BoozerState& boozer_field_t::state() const {
  if (!state_) {
    report::error_stop("boozer_field_evaluate: field not initialized. Call boozer_field_init first!");
  }
  return *state_;
}

namespace {

// The equilibrium for the radial profiles: without one, the stop names the
// missing profile spline, as the evaluation itself reports it.
const boozer_sub::BoozerState& profile_state(
    const std::shared_ptr<const boozer_sub::BoozerState>& st) {
  if (!st) report::error_stop("splint_boozer_coord: Aphi batch spline not initialized");
  return *st;
}

}  // namespace

void boozer_field_t::boozer_field_init(const std::string& vmec_file,
                                       std::optional<std::int32_t> radial_spline_order,
                                       std::optional<std::int32_t> angular_spline_order,
                                       std::optional<std::int32_t> grid_refinement) {
  if (boozer_field_loaded()) {
    report::error_stop(
        "boozer_field_init: a Boozer field is already loaded; only one can be active at a "
        "time (singleton).");
  }
  auto st = std::make_shared<boozer_sub::BoozerState>();
  st->coords.use_B_r = true;
  st->kept_radial_indices = kept_radial_indices_;
  try {
    boozer_sub::get_boozer_coordinates(*st, vmec_file, radial_spline_order, angular_spline_order,
                                       grid_refinement);
  } catch (const interrupt::Interrupted&) {
    // An interrupted load leaves nothing behind: the half-built state goes
    // with this frame, the side file is removed, and the field stays
    // unloaded, so the next load starts afresh.
    spline_vmec_sub::remove_healaxis_file(st->store);
    throw;
  }
  {
    std::lock_guard<std::mutex> lock(loaded_mutex);
    loaded_state = st;
  }
  state_ = st;
  slice_.reset();
  if (fixed_to_surface) fix_to_surface(fixed_stor);
  nfp = static_cast<double>(st->store.nper);
  psi_tor_edge = -st->store.torflux * 1.0e-4 * 1.0e-4;
  r = st->store.rmajor;
}

void boozer_field_t::evaluate(const std::array<double, 3>& x, double& bmod, double& sqrtg,
                              std::array<double, 3>& bder, std::array<double, 3>& hcovar,
                              std::array<double, 3>& hctrvr,
                              std::array<double, 3>& hcurl) const {
  const auto eq = equilibrium();
  if (!eq) {
    report::error_stop("boozer_field_evaluate: field not initialized. Call boozer_field_init first!");
  }
  boozer_sub::BoozerPoint p;
  boozer_sub::splint_boozer_coord(*eq, x[0], x[1], x[2], boozer_sub::DerivativeMode::first, p);

  const double b = p.Bmod;
  const double psi_prime = p.dA_theta_ds;
  const double iota = -p.dA_phi_ds / p.dA_theta_ds;
  const double bth = p.Bth, bph = p.Bph;
  // Boozer Jacobian of (s, theta, phi) in cm^3.
  const double sqrtg_cgs = psi_prime * (bph + iota * bth) / (b * b);

  bmod = b * kGauss;
  sqrtg = sqrtg_cgs * kCm3ToM3;
  bder = {p.dBmod[0] / b, p.dBmod[1] / b, p.dBmod[2] / b};
  hcovar = {p.Br / b * kCm, bth / b * kCm, bph / b * kCm};
  hctrvr = {0.0, iota * psi_prime / (sqrtg_cgs * b) / kCm, psi_prime / (sqrtg_cgs * b) / kCm};
  // curl b = curl(B/|B|): with b_i = B_i/B the covariant components,
  // (curl b)^i = eps^{ijk} d_j b_k / sqrt(g).
  const double d1 = bder[0], d2 = bder[1], d3 = bder[2];
  const double bg = b * sqrtg_cgs;
  hcurl = {(bth * d3 - bph * d2) / bg / kGauss,
           (bph * d1 - p.Br * d3 + p.dBr[2] - p.dBph) / bg / kGauss,
           (p.Br * d2 - bth * d1 + p.dBth - p.dBr[1]) / bg / kGauss};
}

void boozer_field_t::fix_to_surface(double s) {
  fixed_to_surface = true;
  fixed_stor = s;
  slice_.reset();
  if (!state_) state_ = process_equilibrium();
  if (state_ && std::isfinite(s)) {
    auto slice = std::make_shared<boozer_sub::SurfaceSlice>();
    boozer_sub::slice_boozer_surface(*state_, s, *slice);
    slice_ = std::move(slice);
  }
}

// On the chosen surface: |B| in T, the Jacobian in m^3 and the derivatives
// of |B| in T. The slice serves when it belongs to the surface (fixed_stor
// can also be set directly); otherwise the full evaluation does.
void boozer_field_t::surface_point(double theta, double phi, double& b, double& sqrtg,
                                   std::array<double, 3>& db_dx, bool derivatives,
                                   const char* caller) const {
  if (!fixed_to_surface) report::error_stop(std::string(caller) + ": call fix_stor first");
  if (!slice_ || slice_->s != std::abs(fixed_stor)) {
    std::array<double, 3> bder{}, hcovar{}, hctrvr{}, hcurl{};
    evaluate({fixed_stor, theta, phi}, b, sqrtg, bder, hcovar, hctrvr, hcurl);
    db_dx = {b * bder[0], b * bder[1], b * bder[2]};
    return;
  }
  boozer_sub::BoozerPoint p;
  boozer_sub::splint_boozer_surface(
      *state_, *slice_, theta, phi, p,
      derivatives ? boozer_sub::SurfaceNeeds::bmod_derivatives : boozer_sub::SurfaceNeeds::bmod);
  const double bg = p.Bmod;
  const double psi_prime = p.dA_theta_ds;
  const double iota = -p.dA_phi_ds / p.dA_theta_ds;
  const double sqrtg_cgs = psi_prime * (p.Bph + iota * p.Bth) / (bg * bg);
  b = bg * kGauss;
  sqrtg = sqrtg_cgs * kCm3ToM3;
  db_dx = {b * (p.dBmod[0] / bg), b * (p.dBmod[1] / bg), b * (p.dBmod[2] / bg)};
}

void boozer_field_t::get_iota(double s, double& iota) const {
  boozer_sub::BoozerPoint p;
  boozer_sub::splint_boozer_coord(profile_state(equilibrium()), s, 0.0, 0.0,
                                  boozer_sub::DerivativeMode::first, p);
  iota = -p.dA_phi_ds / p.dA_theta_ds;
}

void boozer_field_t::compute_b_mod(double theta, double phi, double& b) const {
  double sqrtg = 0.0;
  std::array<double, 3> db_dx{};
  surface_point(theta, phi, b, sqrtg, db_dx, false, "compute_B_mod");
}

void boozer_field_t::compute_b_and_db_dx(double theta, double phi, double& b,
                                         std::array<double, 3>& db_dx) const {
  double sqrtg = 0.0;
  surface_point(theta, phi, b, sqrtg, db_dx, true, "compute_B_and_dB_dx");
}

void boozer_field_t::compute_b_sqrtg_db_dx(double theta, double phi, double& b, double& sqrtg,
                                           std::array<double, 3>& db_dx) const {
  surface_point(theta, phi, b, sqrtg, db_dx, true, "compute_B_sqrtg_dB_dx");
}

double boozer_field_t::rel_accuracy_b() const { return 1e-9; }

double boozer_field_t::symmetry_tolerance() const {
  // |B| on the surface comes from samples on the angular Boozer grid, which
  // were themselves interpolated (Lagrange stencils of order+1 points at the
  // grid step h) when VMEC angles were turned into Boozer angles. A stencil
  // and its mirror image pick different points, so a symmetric field carries
  // an asymmetry up to the interpolation error, about h^6 |B^(6)| / 6!; it
  // grows towards the boundary, where the radial splines end. The sixth
  // difference of |B| at the grid step estimates h^6 B^(6); its largest value
  // over a coarse set of points on the surface, relative to |B|, is what the
  // grid resolves. A genuinely non-symmetric equilibrium violates symmetry by
  // far more (wout_10x10_asym.nc: 2.5e-3 at s = 0.5, 70 times this).
  if (!fixed_to_surface) report::error_stop("symmetry_tolerance: call fix_stor first");
  const auto eq = equilibrium();
  if (!eq) report::error_stop("symmetry_tolerance: field not initialized");
  const double h_theta = eq->coords.h_theta_B;
  const double h_phi = eq->coords.h_phi_B;
  constexpr std::array<double, 7> binomial{1.0, -6.0, 15.0, -20.0, 15.0, -6.0, 1.0};
  constexpr int n_base = 8;
  const double period = 2.0 * std::numbers::pi / nfp;
  double worst = 0.0;
  for (int i = 0; i < n_base; ++i) {
    for (int j = 0; j < n_base; ++j) {
      const double theta = 2.0 * std::numbers::pi * (i + 0.5) / n_base;
      const double phi = period * (j + 0.5) / n_base;
      double d_theta = 0.0, d_phi = 0.0, b0 = 0.0;
      compute_b_mod(theta, phi, b0);
      for (int k = 0; k < 7; ++k) {
        double b = 0.0;
        compute_b_mod(theta + (k - 3) * h_theta, phi, b);
        d_theta += binomial[static_cast<std::size_t>(k)] * b;
        compute_b_mod(theta, phi + (k - 3) * h_phi, b);
        d_phi += binomial[static_cast<std::size_t>(k)] * b;
      }
      worst = std::max(worst, std::max(std::abs(d_theta), std::abs(d_phi)) / b0);
    }
  }
  return std::max(rel_accuracy_b(), worst / 720.0);
}

void boozer_field_t::get_covariant_components(double& b_theta, double& b_phi) const {
  if (!fixed_to_surface) report::error_stop("get_covariant_components: call fix_stor first");
  boozer_sub::BoozerPoint p;
  if (slice_ && slice_->s == std::abs(fixed_stor)) {
    p = slice_->profiles;
  } else {
    boozer_sub::splint_boozer_coord(profile_state(equilibrium()), fixed_stor, 0.0, 0.0,
                                    boozer_sub::DerivativeMode::first, p);
  }
  b_theta = p.Bth * kCm * kGauss;
  b_phi = p.Bph * kCm * kGauss;
}

void boozer_field_t::compute_nabla_s(double theta, double phi, double& nabla_s) const {
  if (!fixed_to_surface) report::error_stop("compute_nabla_s: call fix_to_surface first");
  boozer_sub::BoozerPoint p;
  if (slice_ && slice_->s == std::abs(fixed_stor)) {
    boozer_sub::splint_boozer_surface(*state_, *slice_, theta, phi, p,
                                      boozer_sub::SurfaceNeeds::bmod_nabla_s);
  } else {
    boozer_sub::splint_boozer_coord(profile_state(equilibrium()), fixed_stor, theta, phi,
                                    boozer_sub::DerivativeMode::first, p);
  }
  nabla_s = p.sqrt_g_ss / kCm;
}

std::unique_ptr<field_base::field_t> boozer_field_t::clone() const {
  auto copy = std::make_unique<boozer_field_t>(*this);
  if (!copy->state_) copy->state_ = process_equilibrium();
  return copy;
}

}  // namespace vorn::boozer_field
