// The magnetic field on one flux surface, as all field-line code sees it:
// |B| and a few flux-surface constants as functions of the straight-field-line
// angles theta (poloidal) and phi (toroidal), in radians. Implementations are
// 2*pi periodic in theta and 2*pi/nfp periodic in phi.
//
// The derivative vector db_dx holds (dB/ds, dB/dtheta, dB/dphi).
#pragma once

#include <array>
#include <memory>

namespace vorn::field_base {

class field_t {
 public:
  virtual ~field_t() = default;

  // Slot order of the operations.
  virtual void compute_b_and_db_dx(double theta, double phi, double& b,
                                   std::array<double, 3>& db_dx) const = 0;
  virtual void compute_b_mod(double theta, double phi, double& b) const = 0;
  virtual void compute_b_sqrtg_db_dx(double theta, double phi, double& b, double& sqrtg,
                                     std::array<double, 3>& db_dx) const = 0;
  virtual double rel_accuracy_b() const = 0;
  // First output B_theta, second B_phi (covariant components, constant on the surface).
  virtual void get_covariant_components(double& b_theta, double& b_phi) const = 0;
  virtual void compute_nabla_s(double theta, double phi, double& nabla_s) const = 0;

  // Largest relative difference |B(theta, phi) - B(-theta, -phi)| / B that a
  // stellarator-symmetric field can show through its representation alone:
  // the symmetry check of flock construction allows this much. By default
  // the accuracy of |B|.
  virtual double symmetry_tolerance() const { return rel_accuracy_b(); }

  // An independent deep copy of the dynamic type.
  virtual std::unique_ptr<field_t> clone() const = 0;

 protected:
  field_t() = default;
  field_t(const field_t&) = default;
  field_t& operator=(const field_t&) = default;
};

}  // namespace vorn::field_base
