// Cost of a Fourier field's initialisation (default 200 x 200 grid, 20 modes)
// and of a 64-line flock built on it. Reports wall times (best of several
// runs) and the number of |B| evaluations per field line.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "field/fourier_field.hpp"
#include "fieldline/make_fieldline.hpp"
#include "utils/report.hpp"

namespace {

using vorn::field_base::field_t;
using clock_type = std::chrono::steady_clock;

// Forwards to a field and counts the |B| evaluations.
class counting_field_t : public field_t {
 public:
  explicit counting_field_t(const field_t& inner) : inner_(inner) {}
  void compute_b_and_db_dx(double theta, double phi, double& b,
                           std::array<double, 3>& db_dx) const override {
    ++count;
    inner_.compute_b_and_db_dx(theta, phi, b, db_dx);
  }
  void compute_b_mod(double theta, double phi, double& b) const override {
    ++count;
    inner_.compute_b_mod(theta, phi, b);
  }
  void compute_b_sqrtg_db_dx(double theta, double phi, double& b, double& sqrtg,
                             std::array<double, 3>& db_dx) const override {
    inner_.compute_b_sqrtg_db_dx(theta, phi, b, sqrtg, db_dx);
  }
  double rel_accuracy_b() const override { return inner_.rel_accuracy_b(); }
  void get_covariant_components(double& b_theta, double& b_phi) const override {
    inner_.get_covariant_components(b_theta, b_phi);
  }
  void compute_nabla_s(double theta, double phi, double& nabla_s) const override {
    inner_.compute_nabla_s(theta, phi, nabla_s);
  }
  std::unique_ptr<field_t> clone() const override { return inner_.clone(); }

  mutable std::int64_t count = 0;

 private:
  const field_t& inner_;
};

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

}  // namespace

int main() {
  // A five-period mirror field (minimum at the origin, maxima at
  // phi = +-pi/5) with 18 small helical modes: 20 modes in all.
  std::vector<std::int32_t> m = {0, 0};
  std::vector<std::int32_t> n = {0, 1};
  std::vector<double> b_mn = {1.0, -0.1};
  for (std::int32_t mm = 1; mm <= 3; ++mm) {
    for (std::int32_t nn = -2; nn <= 3; ++nn) {
      m.push_back(mm);
      n.push_back(nn);
      b_mn.push_back(0.003 / (1.0 + mm + std::abs(nn)));
    }
  }
  constexpr int runs = 5;

  double t_init = 1e300;
  vorn::fourier_field::fourier_field_t field;
  for (int r = 0; r < runs; ++r) {
    const auto start = clock_type::now();
    vorn::fourier_field::fourier_field_init(field, m, n, b_mn, 0.05, 1.2, 5);
    t_init = std::min(t_init, seconds_since(start));
  }

  // iota_p/(2 pi) = iota/10 = 3/32: all 64 labels are used.
  const double iota = 0.9375;
  constexpr std::int32_t n_lines = 64;
  double t_flock = 1e300;
  std::int64_t evaluations = 0;
  std::size_t lines = 0;
  std::int32_t split = 0;
  for (int r = 0; r < runs; ++r) {
    counting_field_t counting(field);
    vorn::fieldline_mod::flock_of_fieldlines_t flock;
    const auto start = clock_type::now();
    vorn::make_fieldline::make_flock_of_fieldlines(flock, n_lines, iota, counting, 0, 5, 5, &split);
    t_flock = std::min(t_flock, seconds_since(start));
    evaluations = counting.count;
    lines = flock.fieldlines.size();
  }

  vorn::report::write("bench_flock: Fourier field with modes: ",
                      static_cast<std::int32_t>(b_mn.size()), " n_grid: ", field.n_grid);
  vorn::report::write("field initialisation [ms]: ", t_init * 1e3, " (target <= 50)");
  vorn::report::write("flock of lines: ", static_cast<std::int32_t>(lines),
                      " split_maxima: ", split);
  vorn::report::write("flock construction [ms]: ", t_flock * 1e3, " (target <= 100)");
  vorn::report::write("|B| evaluations per line: ",
                      static_cast<double>(evaluations) / static_cast<double>(lines));
  return 0;
}
