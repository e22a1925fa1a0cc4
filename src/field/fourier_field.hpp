// |B| on one flux surface given directly as a flat list of cosine modes in
// the straight-field-line angles,
//   B(theta, phi) = sum_k b_mn(k) * cos(m(k)*theta - n(k)*nfp*phi),
// with n counted per field period, plus the two covariant field components
// (constants on the surface). The mode sum is sampled once on a regular grid
// over one poloidal turn and one field period and replaced by a periodic
// order-5 two-dimensional spline; every evaluation is one spline evaluation,
// independent of the number of modes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "field/field_base.hpp"
#include "interpolate/interpolate.hpp"

namespace vorn::fourier_field {

class fourier_field_t : public field_base::field_t {
 public:
  fourier_field_t() = default;
  fourier_field_t(const fourier_field_t&) = default;
  fourier_field_t& operator=(const fourier_field_t&) = default;
  ~fourier_field_t() override = default;

  bool initialized = false;
  interpolate::SplineData2D spline;  // dimension 1 theta, dimension 2 phi
  double nfp = 0.0;                  // number of field periods
  double b_theta_covariant = 0.0;
  double b_phi_covariant = 0.0;
  std::int32_t n_grid = 0;  // grid points per angle of the spline
  std::int32_t mn_max = 0;  // largest |m| or |n| of the modes

  void compute_b_and_db_dx(double theta, double phi, double& b,
                           std::array<double, 3>& db_dx) const override;
  void compute_b_mod(double theta, double phi, double& b) const override;
  // A Fourier field has no Jacobian: stops (after its record when initialised).
  void compute_b_sqrtg_db_dx(double theta, double phi, double& b, double& sqrtg,
                             std::array<double, 3>& db_dx) const override;
  // (mn_max / n_grid)^6.
  double rel_accuracy_b() const override;
  void get_covariant_components(double& b_theta, double& b_phi) const override;
  // No metric: |grad s| = 1.
  void compute_nabla_s(double theta, double phi, double& nabla_s) const override;

  std::unique_ptr<field_base::field_t> clone() const override;
};

// Initialises self from the mode lists m, n, b_mn (equal lengths; a mismatch
// stops with a record). nfp defaults to 1, n_grid to 200 sample points per
// angle. The covariant components are stored before any check.
void fourier_field_init(fourier_field_t& self, std::span<const std::int32_t> m,
                        std::span<const std::int32_t> n, std::span<const double> b_mn,
                        double b_theta_covariant, double b_phi_covariant,
                        std::optional<std::int32_t> nfp = std::nullopt,
                        std::optional<std::int32_t> n_grid = std::nullopt);

}  // namespace vorn::fourier_field
