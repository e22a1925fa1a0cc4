// The equilibrium store: one VMEC equilibrium as read from its NetCDF "wout"
// file and as splined for evaluation at arbitrary points.
//
// Units inside the store: centimetres, Gauss, Gauss*cm^2 (fluxes), lambda
// dimensionless. Arrays are column-major with the first index fastest, as
// documented per member; all indices in the comments are the physics indices
// (radial surface 0..kpar, mode 1..nstrm), the C++ offset is given as a
// formula.
//
// Life cycle of one load:
//   1. new_allocate_vmec_stuff  sizes and scalars (nper, rmajor, nstrm, ...)
//   2. vmecin                   Fourier data, flux profiles, torflux
//   3. spline_vmec_data         sa_phi, sr, sz, slam and the grid sizes, then
//                               releases the raw Fourier data again
// The caller (the Boozer transformation) owns exactly one store per process
// and passes it by reference; nothing here is global.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "interpolate/compact_spline.hpp"
#include "utils/large_array.hpp"

namespace vorn::new_vmec_stuff_mod {

// A coefficient table; use assign(n, 0.0) for zeros, resize(n) for storage
// that is written completely afterwards.
using CoefficientArray = memory::LargeArray;

// Returns the storage of a coefficient table to the operating system.
inline void release(CoefficientArray& table) { CoefficientArray().swap(table); }

using memory::release_pages;

struct EquilibriumStore {
  // ---- settings ---------------------------------------------------------
  // Path of the VMEC file. Trailing blanks are ignored; a blank path means
  // "wout.nc" in the current directory. The path is used whole, whatever its
  // length.
  std::string netcdffile;
  double vmec_rz_scale = 1.0;  // extra factor on all lengths (R, Z, Rmajor_p)
  double vmec_b_scale = 1.0;   // extra factor on the magnetic field
  std::int32_t ns_a = 5;       // order of the radial spline of A_phi
  std::int32_t ns_s = 5;       // order of the radial splines of R, Z, lambda
  std::int32_t ns_tp = 5;      // order of the angular splines of R, Z, lambda
  std::int32_t multharm = 5;   // angular grid points per highest harmonic
  bool old_axis_healing = true;           // quadratic (true) / linear axis extrapolation
  bool old_axis_healing_boundary = true;  // nheal from m (true) / smoothness test (false)

  // ---- quantities from the file ----------------------------------------
  std::int32_t nper = 1;    // number of field periods
  double rmajor = 1.0;      // major radius in metres (times vmec_rz_scale)
  std::int32_t nstrm = 0;   // number of Fourier modes
  std::int32_t nsurfm = 0;  // number of radial surfaces
  std::int32_t kpar = 0;    // nsurfm - 1

  std::vector<double> axm, axn;  // mode numbers m, n (n includes nper), size nstrm
  std::vector<double> aiota;     // iota on the full grid, size kpar+1
  std::vector<double> phi;       // toroidal flux / (-2 pi) in G cm^2, size kpar+1
  std::vector<double> s;         // normalised toroidal flux phi/torflux, size kpar+1
  std::vector<double> sps;       // 0, 1, 2, ... (work array of the reader)
  // Fourier coefficients, element (mode l = 1..nstrm, surface j = 0..kpar) at
  // offset (l-1) + nstrm*j:
  //   R = sum rmnc cos(m theta - n phi) + rmns sin(...)           [cm]
  //   Z = sum zmns sin(m theta - n phi) + zmnc cos(...)           [cm]
  //   lambda = sum almns sin(m theta - n phi) + almnc cos(...)    (full grid)
  // The non-symmetric arrays rmns, zmnc, almnc are zero for a
  // stellarator-symmetric file.
  std::vector<double> rmnc, zmns, rmns, zmnc, almns, almnc;

  // ---- vector potential ------------------------------------------------
  double torflux = 0.0;  // boundary toroidal flux / (-2 pi), G cm^2
  std::int32_t ns = 0;   // number of radial points, kpar + 1
  double hs = 0.0;       // radial step s(2) - s(1), also the step in rho
  // A_phi(s) on interval j (1..ns): sum_k sa_phi(k+1, j) (s - s_j)^k,
  // element (k+1, j) at offset k + (ns_a+1)*(j-1).
  std::vector<double> sa_phi;

  // ---- tensor-product splines of R, Z, lambda over (rho, theta, phi) -----
  std::int32_t n_theta = 0, n_phi = 0;
  double h_theta = 0.0, h_phi = 0.0;
  // Compact Taylor data of the three splines (q = 0 R, 1 Z, 2 lambda) at
  // every grid point (interpolate/compact_spline.hpp): r_s Taylor
  // coefficients over rho times r_tp over theta and over phi, per quantity,
  //   rzl[q + 3*(m1 + r_s*(m2 + r_tp*m3)) + data_per_point()*(i + ns*(j + n_theta*k))]
  // with 0-based grid indices; point_offset() gives the start of a point.
  //
  // rzl may hold a window of radial layers only: i = rzl_first ..
  // rzl_first + rzl_layers - 1, the first of them at offset 0 (the Boozer
  // transformation builds the layers it is about to read from rzl_radial, so
  // that the full table never exists). A plain construction holds all ns.
  CoefficientArray rzl;
  std::int32_t rzl_first = 0, rzl_layers = 0;
  // The input of the windows, when the construction was asked to keep it:
  // with orders the kernels take, the radial pass alone (r_s Taylor
  // coefficients per quantity and grid point, rzl_radial[q + 3*m1 +
  // 3*r_s*p], p = i + ns*(j + n_theta*k)), from which a window runs the
  // angular passes on its layers only; with an order they reject, the
  // angular passes alone (m1 = 0, r_tp*r_tp Taylor coefficients per quantity
  // and grid point, rzl_angles), from which a window runs the radial pass in
  // the order the kernels report it. At most one of the two is filled.
  CoefficientArray rzl_radial;
  CoefficientArray rzl_angles;

  // ---- side file of the axis healing -----------------------------------
  // True when the last spline construction created "healaxis.dat" in the
  // current directory (only the smoothness-test healing writes it, and only
  // then is the file opened). The clean-up
  // (spline_vmec_sub::remove_healaxis_file) never deletes a file this load
  // did not create, so a user's own file of that name is never touched.
  bool created_healaxis_file = false;

  // Numbers of rzl per grid point (three quantities).
  std::size_t data_per_point() const {
    return 3 * compact_spline::kept_per_point({ns_s, ns_tp, ns_tp});
  }
  // Offset of grid point (i, j, k) (0-based, i within the window) in rzl.
  std::size_t point_offset(std::int32_t i, std::int32_t j, std::int32_t k) const {
    return data_per_point() *
           (static_cast<std::size_t>(i - rzl_first) +
            static_cast<std::size_t>(rzl_layers) *
                (static_cast<std::size_t>(j) +
                 static_cast<std::size_t>(n_theta) * static_cast<std::size_t>(k)));
  }
};

}  // namespace vorn::new_vmec_stuff_mod

namespace vorn::vmec {
using EquilibriumStore = new_vmec_stuff_mod::EquilibriumStore;
}  // namespace vorn::vmec
