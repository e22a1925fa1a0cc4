// Cost of lambda_LC on a Fourier field: n_eta = 100 on a 64-line flock of a
// 20-mode field with the default spline grid. Reports the wall time, the
// number of |B| evaluations and the share of the time spent evaluating |B|
// (the same number of evaluations timed on their own, at points along the
// lines of the flock).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "field/fourier_field.hpp"
#include "fieldline/make_fieldline.hpp"
#include "shaing_callen/shaing_callen.hpp"
#include "utils/report.hpp"

#include "bench_support.hpp"

using vorn::bench::counting_field_t;
using vorn::field_base::field_t;
using vorn::bench::seconds_since;
using clock_type = vorn::bench::clock_type;

int main() {
  // A mirror field of 5 periods (minimum at the origin, maxima at
  // phi = +-pi/5) with 18 small helical modes that break omnigeneity.
  const auto [m, n, b_mn] = vorn::bench::twenty_mode_field(0.004);
  vorn::fourier_field::fourier_field_t field;
  vorn::fourier_field::fourier_field_init(field, m, n, b_mn, 0.05, 1.2, 5);

  // iota_p/(2 pi) = iota/10 = 3/32: the label grid of 64 lines is exact.
  vorn::fieldline_mod::flock_of_fieldlines_t flock;
  vorn::make_fieldline::make_flock_of_fieldlines(flock, 64, 0.9375, field, 0.0, 5.0, 5.0);

  const std::int32_t n_eta = 100;
  const double dr_datheta = 1.0;

  auto count = std::make_shared<vorn::bench::evaluation_count>(0);
  const counting_field_t counting(field, count);
  const double counted = vorn::shaing_callen_mod::calc_lambda_lc(flock, counting, n_eta, dr_datheta);

  double best = 1e300;
  double lambda_lc = 0.0;
  for (int run = 0; run < 3; ++run) {
    const auto start = clock_type::now();
    lambda_lc = vorn::shaing_callen_mod::calc_lambda_lc(flock, field, n_eta, dr_datheta);
    best = std::min(best, seconds_since(start));
  }

  // The same number of |B| evaluations alone, spread along the lines.
  const field_t& base = field;
  const std::int64_t evaluations = count->load();
  const std::int64_t per_line = evaluations / static_cast<std::int64_t>(flock.fieldlines.size());
  double best_b = 1e300;
  double sink = 0.0;
  for (int run = 0; run < 3; ++run) {
    const auto start = clock_type::now();
    for (const auto& line : flock.fieldlines) {
      const double step = (line.phi_max[1] - line.phi_max[0]) / static_cast<double>(per_line);
      for (std::int64_t i = 0; i < per_line; ++i) {
        const double phi = line.phi_max[0] + (static_cast<double>(i) + 0.5) * step;
        double b = 0.0;
        base.compute_b_mod(line.get_theta_scalar(phi), phi, b);
        sink += b;
      }
    }
    best_b = std::min(best_b, seconds_since(start));
  }

  // The remainder integrates every line twice per pitch value.
  const auto start_remainder = clock_type::now();
  const double remainder =
      vorn::shaing_callen_mod::get_non_omnigenous_remainder(flock, field, n_eta, dr_datheta);
  const double time_remainder = seconds_since(start_remainder);

  namespace report = vorn::report;
  report::write("field lines:", static_cast<std::int32_t>(flock.fieldlines.size()),
                " n_eta:", n_eta);
  report::write("lambda_LC:", lambda_lc, " (counting run:", counted, ")");
  report::write("time of calc_lambda_lc [s]:", best);
  report::write("|B| evaluations:", static_cast<double>(evaluations));
  report::write("|B| evaluations per second of integration:",
                static_cast<double>(evaluations) / best);
  report::write("time of the |B| evaluations alone [s]:", best_b);
  report::write("share of the time spent evaluating |B|:", best_b / best);
  report::write("non-omnigenous remainder:", remainder, " time [s]:", time_remainder);
  report::write("checksum:", sink);
  return 0;
}
