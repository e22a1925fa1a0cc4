// Spline construction of a VMEC equilibrium and its evaluation at a point.
//
// spline_vmec_data turns the Fourier data of the store into
//   - sa_phi: the radial spline of the covariant vector potential A_phi(s),
//   - sr, sz, slam: tensor-product splines of R, Z and lambda over
//     (rho = sqrt(s), theta, phi), theta and phi the VMEC angles, phi over
//     one field period.
// The evaluation routines below read them; they allocate nothing and are
// meant for the innermost loops of the Boozer transformation.
//
// Units: cm, Gauss, G cm^2. Matrices are indexed [row][column] with index
// 0 = s, 1 = poloidal angle, 2 = phi.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "new_vmec_stuff_mod.hpp"

namespace vorn::spline_vmec_sub {

using new_vmec_stuff_mod::EquilibriumStore;
using Matrix3 = std::array<std::array<double, 3>, 3>;

// Reads the file named in store.netcdffile and builds all splines. Prints
// the progress records. A file with a single toroidal grid point (an
// axisymmetric equilibrium) ends the process with exit code -1.
void spline_vmec_data(EquilibriumStore& store);

// The same construction in two stages: spline_vmec_data_by_layers keeps
// the data of one pass over all points (store.rzl_radial, or rzl_angles
// for an order the kernels reject) and leaves store.rzl empty;
// spline_vmec_layers then builds the radial layers first .. last-1
// (0-based) into store.rzl, replacing the previous window. The data of a
// layer are those of spline_vmec_data bit for bit.
void spline_vmec_data_by_layers(EquilibriumStore& store);
void spline_vmec_layers(EquilibriumStore& store, std::int32_t first, std::int32_t last);
// Gives back the memory of the radial-pass data of layers 0 .. below-1,
// which no later spline_vmec_layers may then ask for (a transformation that
// goes outwards has passed them). Nothing for an order the kernels reject.
void release_layers_below(EquilibriumStore& store, std::int32_t below);

// Radial cell (0-based) that splint_vmec_data reads at s: it uses the
// layers radial_cell and radial_cell + 1.
std::int32_t radial_cell(const EquilibriumStore& store, double s);

// Clean-up of the axis-healing side file, called by the Boozer
// transformation after spline_vmec_data: removes "healaxis.dat" from the
// current directory only if the last construction created it, and keeps the
// records of the smoothness-test healing (old_axis_healing_boundary false)
// for the user. With the default healing no file is created, so nothing in
// the current directory is created or removed.
void remove_healaxis_file(EquilibriumStore& store);

// ---- axis healing of one Fourier coefficient profile ----------------------
// Number of inner points to replace, from a smoothness test of
// values(1..n) / rho^m.
void determine_nheal_for_axis(std::int32_t m, std::int32_t n, std::span<const double> values,
                              std::int32_t& nheal);
// Divides out rho^m, replaces the nheal innermost points by an extrapolation,
// splines over s (order store.ns_s) and resamples on nrho equidistant rho
// points, multiplying rho^m back in. y_out needs at least max(n, nrho) entries.
void s_to_rho_healaxis(const EquilibriumStore& store, std::int32_t m, std::int32_t n,
                       std::int32_t nrho, std::int32_t nheal, std::span<const double> y_in,
                       std::span<double> y_out);

// ---- evaluation -----------------------------------------------------------
struct SplintVmecResult {
  double A_phi, A_theta, dA_phi_ds, dA_theta_ds, aiota;
  double R, Z, alam;
  double dR_ds, dR_dt, dR_dp;
  double dZ_ds, dZ_dt, dZ_dp;
  double dl_ds, dl_dt, dl_dp;
};

struct FieldComponents {
  double sqg;                              // Jacobian of (s, vartheta, phi)
  double Bctrvr_vartheta, Bctrvr_varphi;   // contravariant B^vartheta, B^phi
  double Bcovar_r, Bcovar_vartheta, Bcovar_varphi;  // covariant B_s, B_vartheta, B_phi
};

struct VmecFieldResult {
  double A_theta, A_phi, dA_theta_ds, dA_phi_ds, aiota;
  double sqg;
  double alam, dl_ds, dl_dt, dl_dp;
  double Bctrvr_vartheta, Bctrvr_varphi;
  double Bcovar_r, Bcovar_vartheta, Bcovar_varphi;
};

// Vector potential, iota, R, Z, lambda and their first derivatives at
// (s, theta, phi) in VMEC coordinates. Builds the splines first if the store
// has none yet (reading store.netcdffile). s must be > 0 for the s-derivatives.
// A store holding a window of radial layers stops with a record when s lies
// in a radial cell outside it.
void splint_vmec_data(EquilibriumStore& store, double s, double theta, double varphi,
                      SplintVmecResult& out);

// Metric tensor and Jacobian of the VMEC coordinates (s, theta, phi).
void metric_tensor_vmec(double R, double dR_ds, double dR_dt, double dR_dp, double dZ_ds,
                        double dZ_dt, double dZ_dp, Matrix3& gV, double& sqrtgV);

// Metric tensor and Jacobian of the symmetry-flux coordinates
// (s, vartheta = theta + lambda, phi).
void metric_tensor_symflux(double R, double dR_ds, double dR_dt, double dR_dp, double dZ_ds,
                           double dZ_dt, double dZ_dp, double dl_ds, double dl_dt,
                           double dl_dp, Matrix3& gS, double& sqrtgS);

// Contravariant and covariant field components in symmetry-flux coordinates.
void compute_field_components(double R, double dR_ds, double dR_dt, double dR_dp,
                              double dZ_ds, double dZ_dt, double dZ_dp, double dA_theta_ds,
                              double dA_phi_ds, double dl_ds, double dl_dt, double dl_dp,
                              FieldComponents& out);

// splint_vmec_data followed by compute_field_components.
void vmec_field(EquilibriumStore& store, double s, double theta, double varphi,
                VmecFieldResult& out);

}  // namespace vorn::spline_vmec_sub
