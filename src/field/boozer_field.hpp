// The magnetic field of a VMEC equilibrium, transformed to Boozer
// coordinates, on one flux surface.
//
// boozer_field_init reads the VMEC file, splines it, transforms it to Boozer
// angles and builds the batch splines (vmec/boozer_sub.hpp) into an
// equilibrium object that the field holds; every copy of a boozer_field_t
// shares it (read-only). Only one Boozer field can be initialised per process
// (the one check of that rule is in boozer_field_init); a field object that
// is not initialised itself evaluates the equilibrium loaded in the process. fix_to_surface
// contracts the three-dimensional splines along the radius at the chosen
// surface, so that |B| and its derivatives on the surface cost a
// two-dimensional evaluation.
//
// Public inputs and outputs are in SI units (tesla, metres, webers); s is the
// normalised toroidal flux, angles are Boozer angles in radians.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "field/field_base.hpp"

namespace vorn::boozer_sub {
struct BoozerState;
struct SurfaceSlice;
}  // namespace vorn::boozer_sub

namespace vorn::boozer_field {

class boozer_field_t : public field_base::field_t {
 public:
  bool fixed_to_surface = false;  // a flux surface has been chosen
  double fixed_stor = 0.0;        // the chosen surface, normalised toroidal flux
  double nfp = 0.0;               // number of field periods
  double psi_tor_edge = 0.0;      // boundary toroidal flux / (2 pi) in Wb, sign of the file's
  double r = 0.0;                 // major radius in m

  boozer_field_t() = default;
  boozer_field_t(const boozer_field_t&) = default;
  boozer_field_t& operator=(const boozer_field_t&) = default;

  // field_t operations on the chosen surface.
  void compute_b_and_db_dx(double theta, double phi, double& b,
                           std::array<double, 3>& db_dx) const override;
  void compute_b_mod(double theta, double phi, double& b) const override;
  void compute_b_sqrtg_db_dx(double theta, double phi, double& b, double& sqrtg,
                             std::array<double, 3>& db_dx) const override;
  double rel_accuracy_b() const override;
  // The larger of rel_accuracy_b and the interpolation error of the angular
  // Boozer grid on the chosen surface (see the definition).
  double symmetry_tolerance() const override;
  void get_covariant_components(double& b_theta, double& b_phi) const override;
  void compute_nabla_s(double theta, double phi, double& nabla_s) const override;
  std::unique_ptr<field_base::field_t> clone() const override;

  // Loads the equilibrium (once per process) with the given radial and
  // angular spline orders and angular grid refinement (defaults 5, 5, 3).
  virtual void boozer_field_init(const std::string& vmec_file,
                                 std::optional<std::int32_t> radial_spline_order = std::nullopt,
                                 std::optional<std::int32_t> angular_spline_order = std::nullopt,
                                 std::optional<std::int32_t> grid_refinement = std::nullopt);

  // Field data at x = (s, theta, phi):
  //   bmod   |B| in T;  sqrtg  Jacobian of (s, theta, phi) in m^3;
  //   bder   (d/ds, d/dtheta, d/dphi) of |B|, divided by |B|;
  //   hcovar covariant components of b = B/|B| in m;
  //   hctrvr contravariant components of b per m;
  //   hcurl  contravariant components of curl b per m^2.
  virtual void evaluate(const std::array<double, 3>& x, double& bmod, double& sqrtg,
                        std::array<double, 3>& bder, std::array<double, 3>& hcovar,
                        std::array<double, 3>& hctrvr, std::array<double, 3>& hcurl) const;

  // Chooses the flux surface s of the field_t operations and builds its
  // slice of the splines (redone on every call).
  virtual void fix_to_surface(double s);

  // Intermediate tables of the transformation to keep for these radial
  // points (one-based); set before boozer_field_init.
  void keep_surface_tables(std::vector<std::int32_t> radial_indices) {
    kept_radial_indices_ = std::move(radial_indices);
  }
  // The equilibrium this field loaded; ends the process when it loaded none.
  const boozer_sub::BoozerState& state() const;
  // The equilibrium it evaluates: its own, or for a field that was not
  // initialised itself the one loaded in this process (nullptr if none).
  std::shared_ptr<const boozer_sub::BoozerState> equilibrium() const;

  // Rotational transform at s.
  virtual void get_iota(double s, double& iota) const;
  double get_iota(double s) const {
    double iota = 0.0;
    get_iota(s, iota);
    return iota;
  }

 private:
  std::shared_ptr<const boozer_sub::BoozerState> state_;
  std::shared_ptr<const boozer_sub::SurfaceSlice> slice_;
  std::vector<std::int32_t> kept_radial_indices_;
  // The surface quantities of the field_t operations, from the slice.
  void surface_point(double theta, double phi, double& b, double& sqrtg,
                     std::array<double, 3>& db_dx, bool derivatives, const char* caller) const;
};

// True once a Boozer field has been initialised in this process.
bool boozer_field_loaded();

}  // namespace vorn::boozer_field
