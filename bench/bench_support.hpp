// Pieces shared by the benchmark programs: a field wrapper that counts the
// |B| evaluations, the 20-mode test field, and a stopwatch.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "field/fourier_field.hpp"

namespace vorn::bench {

using field_base::field_t;
using clock_type = std::chrono::steady_clock;

inline double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

// Forwards to (a clone of) a field and counts the |B| evaluations; clones
// share the count, so evaluations on a computation's private copy count too.
// The count is atomic: the lines of a computation may be evaluated on
// several threads at once.
using evaluation_count = std::atomic<std::int64_t>;

class counting_field_t : public field_t {
 public:
  explicit counting_field_t(const field_t& inner, std::shared_ptr<evaluation_count> count =
                                                      std::make_shared<evaluation_count>(0))
      : inner_(inner.clone()), count_(std::move(count)) {}

  void compute_b_and_db_dx(double theta, double phi, double& b,
                           std::array<double, 3>& db_dx) const override {
    count_->fetch_add(1, std::memory_order_relaxed);
    inner_->compute_b_and_db_dx(theta, phi, b, db_dx);
  }
  void compute_b_mod(double theta, double phi, double& b) const override {
    count_->fetch_add(1, std::memory_order_relaxed);
    inner_->compute_b_mod(theta, phi, b);
  }
  void compute_b_sqrtg_db_dx(double theta, double phi, double& b, double& sqrtg,
                             std::array<double, 3>& db_dx) const override {
    inner_->compute_b_sqrtg_db_dx(theta, phi, b, sqrtg, db_dx);
  }
  double rel_accuracy_b() const override { return inner_->rel_accuracy_b(); }
  void get_covariant_components(double& b_theta, double& b_phi) const override {
    inner_->get_covariant_components(b_theta, b_phi);
  }
  void compute_nabla_s(double theta, double phi, double& nabla_s) const override {
    inner_->compute_nabla_s(theta, phi, nabla_s);
  }
  std::unique_ptr<field_t> clone() const override {
    return std::make_unique<counting_field_t>(*inner_, count_);
  }

  std::int64_t count() const { return count_->load(); }

 private:
  std::unique_ptr<field_t> inner_;
  std::shared_ptr<evaluation_count> count_;
};

// Mode lists of a five-period mirror field (minimum at the origin, maxima at
// phi = +-pi/5) with 18 small helical modes of amplitude ~ `helical`: 20
// modes in all.
struct ModeLists {
  std::vector<std::int32_t> m{0, 0};
  std::vector<std::int32_t> n{0, 1};
  std::vector<double> b_mn{1.0, -0.1};
};

inline ModeLists twenty_mode_field(double helical) {
  ModeLists modes;
  for (std::int32_t mm = 1; mm <= 3; ++mm) {
    for (std::int32_t nn = -2; nn <= 3; ++nn) {
      modes.m.push_back(mm);
      modes.n.push_back(nn);
      modes.b_mn.push_back(helical / (1.0 + mm + std::abs(nn)));
    }
  }
  return modes;
}

}  // namespace vorn::bench
