// Fields and helpers shared by the field-line tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <numbers>
#include <vector>

#include "field/field_base.hpp"
#include "field/fourier_field.hpp"
#include "support.hpp"

namespace vorn_test {

inline constexpr double pi = std::numbers::pi;

// A field evaluated directly from its modes, with exact derivatives:
//   B = sum_k c_k cos(a_k) + s_k sin(a_k),  a_k = m_k theta - n_k nfp phi.
// Sine amplitudes break stellarator symmetry; nabla_s is a constant.
struct mode_t {
  int m;
  // Counted per field period: the phase uses n * nfp.
  int n;
  double cos_amp;
  double sin_amp = 0.0;
};

// Nothing changes after construction, so evaluations do not depend on their order. The covariant
// components and nabla_s are free constants, not derived from the modes.
class mode_field_t : public vorn::field_base::field_t {
 public:
  mode_field_t(std::vector<mode_t> modes, double nfp, double b_theta = 0.0, double b_phi = 1.0,
               double nabla_s = 1.0)
      : modes_(std::move(modes)), nfp_(nfp), b_theta_(b_theta), b_phi_(b_phi),
        nabla_s_(nabla_s) {}

  void compute_b_and_db_dx(double theta, double phi, double& b,
                           std::array<double, 3>& db_dx) const override {
    b = 0.0;
    // Slot 0 stays zero because B does not vary across surfaces; slots 1 and 2 collect the theta
    // and phi derivatives.
    db_dx = {0.0, 0.0, 0.0};
    for (const auto& md : modes_) {
      const double nn = md.n * nfp_;
      const double a = md.m * theta - nn * phi;
      // Derivative with respect to the phase, which the chain rule then scales by m and -nn. For
      // the mode {0, 1, -0.2} with nfp = 5 the phi slope is -5 * 0.2 sin(-5 phi) = sin(5 phi).
      const double da = -md.cos_amp * std::sin(a) + md.sin_amp * std::cos(a);
      b += md.cos_amp * std::cos(a) + md.sin_amp * std::sin(a);
      db_dx[1] += md.m * da;
      db_dx[2] += -nn * da;
    }
  }
  void compute_b_mod(double theta, double phi, double& b) const override {
    std::array<double, 3> d{};
    // Sharing one evaluation makes B identical to the last bit in every variant, which the exact
    // comparisons in the tests rely on.
    compute_b_and_db_dx(theta, phi, b, d);
  }
  void compute_b_sqrtg_db_dx(double theta, double phi, double& b, double& sqrtg,
                             std::array<double, 3>& db_dx) const override {
    compute_b_and_db_dx(theta, phi, b, db_dx);
    sqrtg = 1.0;
  }
  double rel_accuracy_b() const override { return 1e-10; }
  void get_covariant_components(double& b_theta, double& b_phi) const override {
    b_theta = b_theta_;
    b_phi = b_phi_;
  }
  void compute_nabla_s(double, double, double& nabla_s) const override { nabla_s = nabla_s_; }
  std::unique_ptr<vorn::field_base::field_t> clone() const override {
    // The copy owns its own mode list and may outlive the original.
    return std::make_unique<mode_field_t>(*this);
  }

 private:
  std::vector<mode_t> modes_;
  double nfp_;
  double b_theta_;
  double b_phi_;
  double nabla_s_;
};

// A Fourier field from (m, n, amplitude) triples.
inline vorn::fourier_field::fourier_field_t make_fourier_field(
    const std::vector<std::int32_t>& m, const std::vector<std::int32_t>& n,
    const std::vector<double>& b_mn, std::int32_t nfp, double b_theta = 0.0,
    double b_phi = 1.0) {
  vorn::fourier_field::fourier_field_t field;
  // nfp comes last here but before the covariant components in this helper's own parameters.
  vorn::fourier_field::fourier_field_init(field, m, n, b_mn, b_theta, b_phi, nfp);
  return field;
}

}  // namespace vorn_test
