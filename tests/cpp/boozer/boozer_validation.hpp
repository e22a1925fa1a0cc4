// Checks of a loaded Boozer field against quantities VMEC itself wrote into
// the equilibrium file, shared by the in-process tests (li383) and the
// tests that load another file in a child process.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "field/boozer_field.hpp"
#include "support.hpp"
#include "vmec/boozer_sub.hpp"

namespace boozer_test {

inline std::string vmec_path(const char* name) { return vorn_test::data_path("vmec/") + name; }

// Profiles and |B| spectrum of a VMEC file, as stored (SI units).
struct WoutData {
  std::int32_t ns = 0, nfp = 0, mnmax_nyq = 0;
  double rmajor = 0.0;
  std::vector<double> iotaf, buco, bvco, phi, presf;
  std::vector<double> xm_nyq, xn_nyq;
  std::vector<double> bmnc, bmns;  // (mode, surface), mode fastest; bmns zero if symmetric
};
WoutData read_wout(const std::string& path);

// |B| from the file's spectrum on half-grid surface j (1..ns-1), VMEC angles.
double wout_bmod(const WoutData& w, std::int32_t j, double theta, double phi);

// Largest deviations found, each relative to the scale named.
struct Figures {
  double iota = 0.0;          // |iota - iotaf| on the full-grid surfaces
  double bcovar_theta = 0.0;  // |B_theta - buco| / max|bvco|, half-grid surfaces
  double bcovar_phi = 0.0;    // |B_phi - bvco| / max|bvco|
  double unit_vector = 0.0;   // |hcovar . hctrvr - 1| at random points
  double periodicity = 0.0;   // theta + 2 pi, phi + 2 pi/nfp, -s; relative
  double bmod_extremes = 0.0; // extremes of |B| on a surface vs. the file's spectrum, relative
  // Radial force balance along the field lines (a check of B_s):
  //   (d/dphi + iota d/dtheta) B_s = G' + iota I' + mu0 p' (G + iota I)/B^2,
  // largest residual relative to |G|, on three surfaces. It checks B_s and
  // its angular derivatives against the other outputs, to the accuracy with
  // which the equilibrium in the file is converged.
  double force_balance = 0.0;
};

// Runs all checks; the field is initialised and the tables of some radial
// points have been kept by the transformation.
Figures validate(const vorn::boozer_field::boozer_field_t& field, const WoutData& wout);

// The Boozer angles theta_B = theta + lambda + iota p, phi_B = phi + p
// (p the toroidal shift) rest on
//   B_theta^V = I (1 + dlambda/dtheta + iota dp/dtheta) + G dp/dtheta,
//   B_phi^V   = G (1 + dp/dphi) + I (dlambda/dphi + iota dp/dphi).
// Largest residuals over the VMEC grids of the kept surface tables, relative
// to |G|, with dp from periodic splines through the tabulated shifts. In the
// toroidal one, B_phi^V is taken relative to its mean along each toroidal
// line: that mean differs from G by the radial current the discrete
// equilibrium carries (line_mean), which no choice of angles removes.
// The signals are the largest |I dlambda/dtheta| and |I dlambda/dphi|: the
// residuals a shift that leaves out the local lambda term would show.
struct Identity {
  double theta = 0.0, phi = 0.0;
  double theta_signal = 0.0, phi_signal = 0.0;
  double line_mean = 0.0;
};
Identity covariant_identity(const vorn::boozer_sub::BoozerState& st);

// Number of operator new calls of this process so far (the test program
// replaces the global operator new to count them).
long allocation_count();

// Radial points whose tables the checks use.
std::vector<std::int32_t> kept_points(std::int32_t ns);

}  // namespace boozer_test
